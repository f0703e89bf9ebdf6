// The shipped reference files are what the generator prints from the
// settings table, and the shipped configuration file is the defaults.
#include "config/internal/reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "config/config.h"
#include "config/settings.h"

namespace brindlow::config {
namespace {

std::string SourcePath(std::string_view relative) { return std::string(BRINDLOW_SOURCE_DIR) + "/" + std::string(relative); }

std::string ReadSourceFile(std::string_view relative) {
  std::ifstream in(SourcePath(relative), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

Env NoEnvironment() {
  return [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
}

TEST(ReferenceFiles, ShippedConfigIsWhatTheGeneratorPrints) {
  EXPECT_TRUE(ReadSourceFile("configs/config.yaml") == ReferenceYAML())
      << "configs/config.yaml differs from the settings table; regenerate it with\n"
         "  build/test/src/config/brindlow-config-docs --yaml > configs/config.yaml";
}

TEST(ReferenceFiles, ConfigurationPageIsWhatTheGeneratorPrints) {
  EXPECT_TRUE(ReadSourceFile("docs/configuration.md") == ReferenceMarkdown())
      << "docs/configuration.md differs from the settings table; regenerate it with\n"
         "  build/test/src/config/brindlow-config-docs --markdown > docs/configuration.md";
}

TEST(ReferenceFiles, ShippedConfigLoadsToTheDefaults) {
  Result<Config> shipped = Load(SourcePath("configs/config.yaml"), NoEnvironment());
  ASSERT_TRUE(shipped.ok()) << shipped.error().message();
  Result<Config> defaults = Load(SourcePath("configs/no-such-file.yaml"), NoEnvironment());
  ASSERT_TRUE(defaults.ok()) << defaults.error().message();
  EXPECT_TRUE(*shipped == *defaults);
}

// Every row is on the page with its variable and in the file with its key,
// written as its last path element under its sections.
TEST(ReferenceFiles, EveryRowAppearsInBoth) {
  const std::string yaml = ReferenceYAML();
  const std::string markdown = ReferenceMarkdown();
  for (const Setting& s : kSettings) {
    EXPECT_NE(markdown.find("| `" + std::string(s.path) + "` |"), std::string::npos) << s.path;
    if (!s.env.empty()) {
      EXPECT_NE(markdown.find("`" + std::string(s.env) + "`"), std::string::npos) << s.env;
    }
    const size_t depth = static_cast<size_t>(std::count(s.path.begin(), s.path.end(), '.'));
    const std::string leaf(s.path.substr(s.path.rfind('.') + 1));
    EXPECT_NE(yaml.find("\n" + std::string(2 * depth, ' ') + leaf + ": "), std::string::npos) << s.path;
  }
}

}  // namespace
}  // namespace brindlow::config
