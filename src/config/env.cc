// The "VECTOR_DB_" environment overrides, one per row of the settings table
// that names a variable. A variable that is unset or blank, or whose value
// does not parse for its kind or break the row's rule, leaves the setting as
// the file or the defaults set it.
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

void Apply(const Setting& s, const std::string& v, std::string& field) {
  if (s.rule == SettingRule::kReplicationMode) {
    std::string lower = AsciiLower(v);
    if (IsReplicationMode(lower)) field = std::move(lower);
    return;
  }
  field = v;
}

void Apply(const Setting& s, const std::string& v, bool& field) {
  if (s.rule == SettingRule::kTrueWords) {
    const std::string lower = AsciiLower(v);
    field = lower == "1" || lower == "true" || lower == "yes";
    return;
  }
  if (auto b = ParseGoBool(v)) field = *b;
}

void Apply(const Setting&, const std::string& v, std::optional<bool>& field) {
  if (auto b = ParseGoBool(v)) field = *b;
}

void Apply(const Setting& s, const std::string& v, int64_t& field) {
  const std::optional<int64_t> n = ParseGoInt(v);
  if (!n) return;
  if (s.rule == SettingRule::kPositive && *n <= 0) return;
  if (s.rule == SettingRule::kNonNegative && *n < 0) return;
  field = *n;
}

void Apply(const Setting&, const std::string& v, uint64_t& field) {
  if (auto n = ParseGoUint(v)) field = *n;
}

// The whole list is replaced, possibly by an empty one.
void Apply(const Setting&, const std::string& v, std::vector<std::string>& field) { field = SplitCSV(v); }

}  // namespace

void ApplyEnvOverrides(Config& cfg, const Env& env) {
  for (const Setting& s : kSettings) {
    if (s.env.empty()) continue;
    const std::optional<std::string> value = Get(env, s.env);
    if (!value) continue;
    std::visit([&](auto field) { Apply(s, *value, field(cfg)); }, s.field);
  }
}

}  // namespace brindlow::config
