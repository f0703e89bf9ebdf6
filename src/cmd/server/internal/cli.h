// The command line of the server program: one option, "config".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace brindlow::cmd {

// The configuration file's path. The default is env_config trimmed, or
// "./configs/config.yaml" when blank; "-config PATH", "--config PATH" and
// "-config=PATH" override it. Parsing stops at the first argument that is
// not an option, at "--", or at a problem: an undefined option or one
// without its value writes a one-line error and the usage to *diagnostics,
// "-h"/"-help" writes the usage; the path is then what was parsed before.
// Nothing here ends the process.
std::string ResolveConfigPath(const std::string& program, const std::vector<std::string>& args,
                              std::string_view env_config, std::string* diagnostics);

}  // namespace brindlow::cmd
