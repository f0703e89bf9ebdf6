// Settings read from the process environment at the moment they are used,
// so a long-running caller can change them between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindlow {

// The variable's value as it is (not trimmed); nothing when it is unset.
std::optional<std::string> LookupEnv(std::string_view name);

// A positive count setting: the untrimmed value read by ParseInt64 (an
// optional sign, decimal digits, nothing else); unset, unparsable, zero or
// negative gives default_value.
int64_t PositiveEnvInt(std::string_view name, int64_t default_value);

// True only when the variable is exactly "1".
bool EnvFlag(std::string_view name);

}  // namespace brindlow
