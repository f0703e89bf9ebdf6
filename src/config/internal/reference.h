// The settings table written out for users: the reference docs/config.yaml
// (every setting at its default, one comment line each) and
// docs/configuration.md (every key, variable, default and meaning). Both are
// made from the rows of config/settings.h alone, so the files printed here
// and the table cannot disagree; a test compares the shipped files with them.
#pragma once

#include <string>

namespace brindlow::config {

// The YAML file with every setting of the table at its default, grouped by
// section in the table's order. It loads to exactly the default Config.
std::string ReferenceYAML();

// The Markdown page listing every setting, with how files, variables and
// defaults layer and what happens to unknown keys.
std::string ReferenceMarkdown();

}  // namespace brindlow::config
