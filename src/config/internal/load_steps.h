// Steps of Load, exposed for the module's own tests; not for other modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "config/config.h"
#include "config/settings.h"

namespace brindlow::config {

// Every built-in default of the settings table, except those the derived
// settings fill: the ANN backend is empty and the IVF and graph parameters
// are 0.
Config DefaultConfig();

// Decodes YAML text, read from file (named in every error; may be empty),
// into cfg, which holds the values the file may replace. Unknown keys are
// ignored; a value of the wrong kind is ErrDecode; a text or list entry
// under a refusing rule that does not meet it is ErrInvalidSetting (as
// SettingRefusal says it, after the file, line and column). On error cfg
// may be partly written; the caller discards it.
Error DecodeYAML(std::string_view text, Config& cfg, std::string_view file = {});

// Applies every "VECTOR_DB_" variable of the settings table that is set and
// not blank; values that do not parse, or break the row's rule, change
// nothing, except under a refusing rule: then the first such value (of a
// list, its first such entry) is ErrInvalidSetting naming the variable,
// its key and what it takes (cfg may be partly written; the caller
// discards it).
Error ApplyEnvOverrides(Config& cfg, const Env& env);

// The environment variables, then the derived settings.
Error OverrideFromEnv(Config& cfg, const Env& env);

// Whether a rule refuses the start for a value it cannot read.
bool IsRefusingRule(SettingRule rule);
// Whether a text meets a text setting's rule (a blank one always does: it
// means the default).
bool MeetsTextRule(SettingRule rule, std::string_view text);
// Whether an entry of a list meets the list's rule (a blank one always
// does: it is passed over).
bool MeetsEntryRule(SettingRule rule, std::string_view entry);
// ErrInvalidSetting for the value of s (of a list, the entry) that its rule
// cannot read, read from its variable (from_env) or its key: "<where it was
// read> (<its other name>) is|lists "<value>": it takes <what>".
Error SettingRefusal(const Setting& s, bool from_env, std::string_view value);

// The derived settings in their order: protocol, gRPC flag, ANN profile
// defaults, security profile defaults.
void ApplyDerivedSettings(Config& cfg);

std::string NormalizeProtocol(std::string_view protocol);
std::string NormalizeANNProfile(std::string_view profile);
std::string NormalizeSecurityProfile(std::string_view profile);
void ApplyANNProfileDefaults(Config& cfg);
void ApplySecurityDefaults(Config& cfg);

// ErrAPIKeyRequired when authentication is on, or the profile is
// "production", and the API key is blank.
Error CheckAPIKey(const Config& cfg);

// Split at ",", trim each piece of ASCII white space, drop empty pieces.
std::vector<std::string> SplitCSV(std::string_view value);

// "1", "t", "T", "TRUE", "true", "True" and the matching false spellings
// ("0", "f", "F", "FALSE", "false", "False"); anything else is nullopt.
std::optional<bool> ParseGoBool(std::string_view s);
// The booleans of the file: the YAML 1.2 words in three cases plus the
// YAML 1.1 forms y/n, yes/no and on/off; anything else is nullopt.
std::optional<bool> ParseYAMLBool(std::string_view s);
// A variable's boolean: ParseGoBool's spellings and the file's.
std::optional<bool> ParseEnvBool(std::string_view s);
// An optional sign, then decimal digits only, within the 64-bit range.
std::optional<int64_t> ParseGoInt(std::string_view s);
// Decimal digits only (no sign), within the unsigned 64-bit range.
std::optional<uint64_t> ParseGoUint(std::string_view s);
// A duration text as ParseDuration reads it, without trimming; nullopt when
// it does not parse or does not fit 64 bits of nanoseconds.
std::optional<Duration> ParseGoDuration(std::string_view s);

}  // namespace brindlow::config
