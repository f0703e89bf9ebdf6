// The shipped reference files are what the generator prints from the
// settings table, the reference configuration is the defaults, and the file
// `make run` reads is the user's own, never compared.
#include "config/internal/reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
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

constexpr const char* kReferenceConfig = "docs/config.yaml";

TEST(ReferenceFiles, ShippedConfigIsWhatTheGeneratorPrints) {
  EXPECT_TRUE(ReadSourceFile(kReferenceConfig) == ReferenceYAML())
      << "docs/config.yaml differs from the settings table; print it again with `make reference`";
}

TEST(ReferenceFiles, ConfigurationPageIsWhatTheGeneratorPrints) {
  EXPECT_TRUE(ReadSourceFile("docs/configuration.md") == ReferenceMarkdown())
      << "docs/configuration.md differs from the settings table; print it again with `make reference`";
}

// A user edits the file `make run` reads: it must be another file than the
// reference compared above, copied from it, and ignored by git.
TEST(ReferenceFiles, TheFileMakeRunReadsIsTheUsersOwn) {
  const std::string makefile = ReadSourceFile("Makefile");
  auto variable = [&makefile](const std::string& name) {
    std::smatch m;
    const std::regex line("\\n" + name + " := ([^\\n]*)\\n");
    return std::regex_search(makefile, m, line) ? m[1].str() : std::string();
  };
  EXPECT_EQ(variable("REFERENCE_CONFIG"), kReferenceConfig);
  EXPECT_EQ(variable("LOCAL_CONFIG"), "./configs/config.yaml");
  EXPECT_NE(makefile.find("CONFIG ?= $(LOCAL_CONFIG)\n"), std::string::npos);
  EXPECT_NE(ReadSourceFile(".gitignore").find("\n/configs/config.yaml\n"), std::string::npos);
}

TEST(ReferenceFiles, ShippedConfigLoadsToTheDefaults) {
  Result<Config> shipped = Load(SourcePath(kReferenceConfig), NoEnvironment());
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
