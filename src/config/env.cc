// The "VECTOR_DB_" environment overrides, one per row of the settings table
// that names a variable. A variable that is unset or blank leaves the
// setting as the file or the defaults set it, as does one whose value does
// not parse for its kind or break the row's rule; under a refusing rule
// (the security settings) such a value stops the start instead.
#include <fmt/format.h>

#include "base/file_util.h"
#include "config/internal/load_steps.h"
#include "config/settings.h"

namespace brindlow::config {

namespace {

// The trimmed value, or nullopt when unset or blank.
std::optional<std::string> Get(const Env& env, std::string_view name) {
  std::optional<std::string> raw = env(std::string(name));
  if (!raw) return std::nullopt;
  const std::string_view trimmed = TrimAsciiSpace(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool IsReplicationMode(std::string_view mode) {
  return mode == "async" || mode == "eventual" || mode == "quorum" || mode == "strong";
}

// Each Apply stores v when it qualifies and says whether it did.
bool Apply(const Setting& s, const std::string& v, std::string& field) {
  if (s.rule == SettingRule::kReplicationMode) {
    std::string lower = AsciiLower(v);
    if (!IsReplicationMode(lower)) return false;
    field = std::move(lower);
    return true;
  }
  if (!MeetsTextRule(s.rule, v)) return false;
  field = v;
  return true;
}

bool Apply(const Setting& s, const std::string& v, bool& field) {
  if (s.rule == SettingRule::kTrueWords) {
    const std::string lower = AsciiLower(v);
    field = lower == "1" || lower == "true" || lower == "yes";
    return true;
  }
  const std::optional<bool> b = ParseEnvBool(v);
  if (b) field = *b;
  return b.has_value();
}

bool Apply(const Setting&, const std::string& v, std::optional<bool>& field) {
  const std::optional<bool> b = ParseEnvBool(v);
  if (b) field = *b;
  return b.has_value();
}

bool Apply(const Setting& s, const std::string& v, int64_t& field) {
  const std::optional<int64_t> n = ParseGoInt(v);
  if (!n) return false;
  if (s.rule == SettingRule::kPositive && *n <= 0) return false;
  if (s.rule == SettingRule::kNonNegative && *n < 0) return false;
  field = *n;
  return true;
}

bool Apply(const Setting&, const std::string& v, uint64_t& field) {
  const std::optional<uint64_t> n = ParseGoUint(v);
  if (n) field = *n;
  return n.has_value();
}

// The whole list is replaced, possibly by an empty one.
bool Apply(const Setting&, const std::string& v, std::vector<std::string>& field) {
  field = SplitCSV(v);
  return true;
}

}  // namespace

std::optional<bool> ParseEnvBool(std::string_view s) {
  if (std::optional<bool> b = ParseGoBool(s)) return b;
  return ParseYAMLBool(s);
}

bool IsRefusingRule(SettingRule rule) {
  return rule == SettingRule::kRefuse || rule == SettingRule::kSecurityProfile || rule == SettingRule::kFileMode;
}

bool MeetsTextRule(SettingRule rule, std::string_view text) {
  switch (rule) {
    case SettingRule::kSecurityProfile: {
      const std::string profile = TrimAsciiLower(text);
      return profile.empty() || profile == "production" || profile == "development";
    }
    case SettingRule::kFileMode:
      return IsAsciiBlank(text) || ParseOctalMode(text).has_value();
    default:
      return true;
  }
}

Error SettingRefusal(const Setting& s, std::string_view source, std::string_view value) {
  std::string_view takes;
  switch (s.rule) {
    case SettingRule::kSecurityProfile:
      takes = "\"production\" or \"development\" (any case)";
      break;
    case SettingRule::kFileMode:
      takes = "an octal mode such as 0700 or 0600";
      break;
    default:
      takes = "true or false (also yes/no, on/off, y/n, 1/0, t/f)";
      break;
  }
  return WrapText(ErrInvalidSetting, fmt::format("{} is \"{}\": it takes {}", source, value, takes));
}

Error ApplyEnvOverrides(Config& cfg, const Env& env) {
  for (const Setting& s : kSettings) {
    if (s.env.empty()) continue;
    const std::optional<std::string> value = Get(env, s.env);
    if (!value) continue;
    const bool taken = std::visit([&](auto field) { return Apply(s, *value, field(cfg)); }, s.field);
    if (!taken && IsRefusingRule(s.rule)) return SettingRefusal(s, s.env, *value);
  }
  return Error();
}

Error CheckFileSettings(Config& cfg) {
  for (const Setting& s : kSettings) {
    if (s.rule != SettingRule::kSecurityProfile && s.rule != SettingRule::kFileMode) continue;
    auto* text = std::get_if<std::string& (*)(Config&)>(&s.field);
    if (text == nullptr) continue;
    const std::string& value = (*text)(cfg);
    if (!MeetsTextRule(s.rule, value)) return SettingRefusal(s, s.path, value);
  }
  return Error();
}

}  // namespace brindlow::config
