// The settings table, row by row: each setting is read from its YAML key,
// from its environment variable, and takes its default when neither sets
// it; a value of the wrong kind is a decode error in the file and changes
// nothing from the environment, or stops the start for a security setting. The YAML text and the variable's value are
// made from the row's kind, so a new row is tested without a new case.
#include "config/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "config/config.h"
#include "config/internal/load_steps.h"

namespace brindlow::config {
namespace {

// The YAML document that sets path to the value written as yaml_value.
std::string YAMLFor(std::string_view path, const std::string& yaml_value) {
  std::string out;
  std::string indent;
  while (true) {
    const size_t dot = path.find('.');
    if (dot == std::string_view::npos) break;
    out += indent + std::string(path.substr(0, dot)) + ":\n";
    indent += "  ";
    path.remove_prefix(dot + 1);
  }
  return out + indent + std::string(path) + ": " + yaml_value + "\n";
}

Env OneVariable(std::string_view name, std::string value) {
  return [name = std::string(name), value = std::move(value)](const std::string& n) -> std::optional<std::string> {
    if (n == name) return value;
    return std::nullopt;
  };
}

// A value of the row's kind unlike its default, as the file writes it, as
// the environment writes it, and as the field then holds it.
struct Sample {
  std::string yaml;
  std::string env;
  std::function<void(Config&)> set;
};

Sample SampleFor(const Setting& s) {
  Sample out;
  std::visit(
      [&](auto field) {
        using T = std::remove_reference_t<decltype(field(std::declval<Config&>()))>;
        if constexpr (std::is_same_v<T, std::string>) {
          std::string v = s.kind == SettingKind::kDuration ? "7s" : "value-of-" + std::string(s.path);
          if (s.rule == SettingRule::kReplicationMode) v = "quorum";
          if (s.rule == SettingRule::kSecurityProfile) v = "production";
          if (s.rule == SettingRule::kFileMode) v = "0710";
          if (s.rule == SettingRule::kPort) v = "7190";
          out.yaml = "\"" + v + "\"";
          out.env = " " + v + " ";
          out.set = [field, v](Config& c) { field(c) = v; };
        } else if constexpr (std::is_same_v<T, bool>) {
          const bool v = s.default_value != "true";
          out.yaml = out.env = v ? "true" : "false";
          out.set = [field, v](Config& c) { field(c) = v; };
        } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
          // Unset by default: false is a value as well.
          out.yaml = out.env = "false";
          out.set = [field](Config& c) { field(c) = false; };
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out.yaml = out.env = "7";
          out.set = [field](Config& c) { field(c) = 7; };
        } else if (s.rule == SettingRule::kAddressPrefixes) {
          out.yaml = "[10.0.0.1, 10.0.0.0/8]";
          out.env = "10.0.0.1, 10.0.0.0/8";
          out.set = [field](Config& c) { field(c) = {"10.0.0.1", "10.0.0.0/8"}; };
        } else {
          out.yaml = "[a, b]";
          out.env = "a, b";
          out.set = [field](Config& c) { field(c) = {"a", "b"}; };
        }
      },
      s.field);
  return out;
}

// A value of the wrong kind for the file and the text of its decode error.
struct WrongKind {
  std::string yaml;
  std::string message;
};

WrongKind WrongKindFor(const Setting& s) {
  switch (s.kind) {
    case SettingKind::kText:
    case SettingKind::kDuration:
      return {"{a: 1}", "cannot use a mapping as a text"};
    case SettingKind::kBool:
      return {"maybe", "cannot use \"maybe\" as a boolean"};
    case SettingKind::kInt:
      return {"\"7\"", "cannot use \"7\" as an integer"};
    case SettingKind::kUint:
      return {"-7", "cannot use \"-7\" as an unsigned integer"};
    case SettingKind::kList:
      return {"a", "cannot use \"a\" as a list"};
  }
  return {};
}

TEST(SettingsTableTest, KeysVariablesAndFieldsAreEachDeclaredOnce) {
  std::set<std::string_view> paths, vars;
  std::set<std::string> filled;
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.path);
    EXPECT_TRUE(paths.insert(s.path).second) << "key declared twice";
    if (!s.env.empty()) {
      EXPECT_TRUE(vars.insert(s.env).second) << "variable declared twice";
      EXPECT_EQ(s.env.rfind("VECTOR_DB_", 0), 0u);
    }
    EXPECT_FALSE(s.description.empty());
    // Two rows filling one field would show as the same changed config.
    Config c = DefaultConfig();
    SampleFor(s).set(c);
    EXPECT_NE(c, DefaultConfig());
    std::string key;
    for (const Setting& other : kSettings) {
      Config probe = DefaultConfig();
      SampleFor(other).set(probe);
      key += probe == c ? "1" : "0";
    }
    EXPECT_TRUE(filled.insert(key).second) << "another row fills the same field";
  }
  EXPECT_EQ(vars.size(), 92u);
  EXPECT_EQ(paths.size(), vars.size() + 3);  // audit log, replication log and fence paths have none
}

TEST(SettingsTableTest, EachSettingHasItsDefaultWhenNothingSetsIt) {
  Result<Config> loaded = Load("/nonexistent/config.yaml", [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  const Config defaults = DefaultConfig();
  const ANNProfileParams& profile = ANNProfile(DefaultText("search.ann_profile"));
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.path);
    std::visit(
        [&](auto field) {
          using T = std::remove_reference_t<decltype(field(std::declval<Config&>()))>;
          Config after = *loaded;
          Config before = defaults;
          const T& got = field(after);
          if constexpr (std::is_same_v<T, std::string>) {
            EXPECT_EQ(got, s.default_value);
            if (s.derived) {
              EXPECT_EQ(field(before), "");
            }
          } else if constexpr (std::is_same_v<T, bool>) {
            EXPECT_EQ(got, s.default_value == "true");
          } else if constexpr (std::is_same_v<T, std::optional<bool>>) {
            // Unset until the derived settings resolve it: off, since
            // authentication is off by default.
            EXPECT_EQ(s.default_value, "");
            EXPECT_EQ(field(before), std::nullopt);
            EXPECT_EQ(got, false);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            if (s.default_value.empty()) {  // the profile decides
              EXPECT_EQ(got, s.path == "search.ann_m" ? profile.m : profile.ef);
            } else {
              EXPECT_EQ(std::to_string(got), s.default_value);
            }
            if (s.derived) {
              EXPECT_EQ(field(before), 0);
            }
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            EXPECT_EQ(std::to_string(got), s.default_value);
          } else {
            EXPECT_EQ(got, SplitCSV(s.default_value));
          }
        },
        s.field);
  }
}

TEST(SettingsTableTest, DurationDefaultsReadAsTheRuntimeParserReadsThem) {
  for (const Setting& s : kSettings) {
    if (s.kind != SettingKind::kDuration) continue;
    SCOPED_TRACE(s.path);
    std::optional<Duration> runtime = ParseGoDuration(s.default_value);
    ASSERT_TRUE(runtime.has_value());
    EXPECT_GT(*runtime, Duration(0));
  }
  EXPECT_EQ(DefaultDuration("server.read_timeout"), *ParseGoDuration("10s"));
  EXPECT_EQ(DefaultDuration("database.cache_ttl"), *ParseGoDuration("15m"));
  EXPECT_EQ(DefaultDuration("cluster.heartbeat_interval"), *ParseGoDuration("1s"));
}

TEST(SettingsTableTest, EachSettingIsReadFromTheFileAndFromItsVariable) {
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.path);
    const Sample sample = SampleFor(s);
    Config want = DefaultConfig();
    sample.set(want);

    Config from_file = DefaultConfig();
    const std::string yaml = YAMLFor(s.path, sample.yaml);
    ASSERT_TRUE(DecodeYAML(yaml, from_file).ok()) << yaml;
    EXPECT_EQ(from_file, want) << yaml;

    Config from_env = DefaultConfig();
    ASSERT_TRUE(ApplyEnvOverrides(from_env, OneVariable(s.env, sample.env)).ok());
    EXPECT_EQ(from_env, s.env.empty() ? DefaultConfig() : want) << s.env << "=" << sample.env;
  }
}

TEST(SettingsTableTest, AValueOfTheWrongKindIsAnErrorInTheFileAndIgnoredInTheEnvironment) {
  for (const Setting& s : kSettings) {
    SCOPED_TRACE(s.path);
    const WrongKind wrong = WrongKindFor(s);
    Config cfg = DefaultConfig();
    const std::string yaml = YAMLFor(s.path, wrong.yaml);
    Error err = DecodeYAML(yaml, cfg);
    ASSERT_FALSE(err.ok()) << yaml;
    EXPECT_TRUE(err.Is(ErrDecode));
    EXPECT_NE(err.message().find(SettingName(s) + ": " + wrong.message), std::string::npos) << err.message();

    // Texts and lists take any value; the rest keep their value, except
    // the one boolean whose every other word means false, and the security
    // settings, which stop the start.
    if (s.env.empty() || s.kind == SettingKind::kText || s.kind == SettingKind::kDuration ||
        s.kind == SettingKind::kList || s.rule == SettingRule::kTrueWords) {
      continue;
    }
    Config before = DefaultConfig();
    SampleFor(s).set(before);  // not the default, so a reset would show
    Config after = before;
    Error env_err = ApplyEnvOverrides(after, OneVariable(s.env, s.kind == SettingKind::kBool ? "maybe" : "seven"));
    EXPECT_EQ(env_err.Is(ErrInvalidSetting), s.rule == SettingRule::kRefuse) << env_err.message();
    EXPECT_EQ(after, before);
  }
}

TEST(StoreKindTest, EveryNameTrimmedInAnyCase) {
  const std::pair<const char*, StoreKind> cases[] = {
      {"memory", StoreKind::kMemory},     {"", StoreKind::kMemory},          {"tape", StoreKind::kMemory},
      {"file", StoreKind::kFile},         {" File ", StoreKind::kFile},      {"DISK", StoreKind::kFile},
      {"segment", StoreKind::kSegment},   {"\tSegmented\n", StoreKind::kSegment},
      {"segments", StoreKind::kMemory},   {"disk file", StoreKind::kMemory},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseStoreKind(text), want) << "'" << text << "'";
}

}  // namespace
}  // namespace brindlow::config
