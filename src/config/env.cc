// The "VECTOR_DB_" environment overrides, one per row of the settings table
// that names a variable. A variable that is unset or blank leaves the
// setting as the file or the defaults set it, as does one whose value does
// not parse for its kind or break the row's rule; under a refusing rule
// (the security settings, the ports, the proxy and host lists) such a value
// stops the start instead.
#include <fmt/format.h>

#include "base/file_util.h"
#include "base/net_address.h"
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
bool Apply(const Setting& s, const std::string& v, std::vector<std::string>& field) {
  std::vector<std::string> entries = SplitCSV(v);
  for (const std::string& entry : entries) {
    if (!MeetsEntryRule(s.rule, entry)) return false;
  }
  field = std::move(entries);
  return true;
}

}  // namespace

std::optional<bool> ParseEnvBool(std::string_view s) {
  if (std::optional<bool> b = ParseGoBool(s)) return b;
  return ParseYAMLBool(s);
}

bool IsRefusingRule(SettingRule rule) {
  switch (rule) {
    case SettingRule::kRefuse:
    case SettingRule::kSecurityProfile:
    case SettingRule::kFileMode:
    case SettingRule::kPort:
    case SettingRule::kAddressPrefixes:
    case SettingRule::kHostNames:
      return true;
    default:
      return false;
  }
}

bool MeetsTextRule(SettingRule rule, std::string_view text) {
  switch (rule) {
    case SettingRule::kSecurityProfile: {
      const std::string profile = TrimAsciiLower(text);
      return profile.empty() || profile == "production" || profile == "development";
    }
    case SettingRule::kFileMode:
      return IsAsciiBlank(text) || ParseOctalMode(text).has_value();
    case SettingRule::kPort:
      // Taken as written: the listener puts ":" in front of what it is given.
      if (IsAsciiBlank(text)) return true;
      if (text.starts_with(':')) text.remove_prefix(1);
      return ParsePort(text).has_value();
    default:
      return true;
  }
}

bool MeetsEntryRule(SettingRule rule, std::string_view entry) {
  entry = TrimAsciiSpace(entry);
  if (entry.empty()) return true;
  switch (rule) {
    case SettingRule::kAddressPrefixes:
      return ParseAddressPrefix(entry).has_value();
    case SettingRule::kHostNames:
      return AllowedHostKey(entry).has_value();
    default:
      return true;
  }
}

Error SettingRefusal(const Setting& s, bool from_env, std::string_view value) {
  std::string_view takes;
  switch (s.rule) {
    case SettingRule::kSecurityProfile:
      takes = "\"production\" or \"development\" (any case)";
      break;
    case SettingRule::kFileMode:
      takes = "an octal mode such as 0700 or 0600";
      break;
    case SettingRule::kPort:
      takes = "a port number from 1 to 65535, with or without \":\" in front";
      break;
    case SettingRule::kAddressPrefixes:
      takes = "IP addresses and prefixes, such as 10.0.0.5, 10.0.0.0/8 or fd00::/8";
      break;
    case SettingRule::kHostNames:
      takes =
          "host names and IP addresses, each with or without a port, such as db.internal, 10.0.0.5:19190 or "
          "[fd00::5] (no scheme, path or wildcard)";
      break;
    default:
      takes = "true or false (also yes/no, on/off, y/n, 1/0, t/f)";
      break;
  }
  // Where the value was read first, then the setting's other name.
  std::string source;
  if (from_env) {
    source = fmt::format("{} ({})", s.env, s.path);
  } else {
    source = SettingName(s);
  }
  const std::string_view verb = s.kind == SettingKind::kList ? "lists" : "is";
  return WrapText(ErrInvalidSetting, fmt::format("{} {} \"{}\": it takes {}", source, verb, value, takes));
}

Error ApplyEnvOverrides(Config& cfg, const Env& env) {
  for (const Setting& s : kSettings) {
    if (s.env.empty()) continue;
    const std::optional<std::string> value = Get(env, s.env);
    if (!value) continue;
    const bool taken = std::visit([&](auto field) { return Apply(s, *value, field(cfg)); }, s.field);
    if (taken || !IsRefusingRule(s.rule)) continue;
    if (s.kind != SettingKind::kList) return SettingRefusal(s, true, *value);
    // A list names the entry it cannot read.
    for (const std::string& entry : SplitCSV(*value)) {
      if (!MeetsEntryRule(s.rule, entry)) return SettingRefusal(s, true, entry);
    }
  }
  return Error();
}

}  // namespace brindlow::config
