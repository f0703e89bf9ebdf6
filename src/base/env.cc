/*
 * Reads environment variables through getenv at every call, copying each value into a std::string;
 * PositiveEnvInt and EnvFlag both interpret LookupEnv's result.
 */
#include "base/env.h"

#include <cstdlib>

#include "base/strings.h"

namespace brindlow {

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int64_t PositiveEnvInt(std::string_view name, int64_t default_value) {
  const std::optional<std::string> raw = LookupEnv(name);
  int64_t n = 0;
  if (!raw || !ParseInt64(*raw, &n) || n <= 0) return default_value;
  return n;
}

bool EnvFlag(std::string_view name) {
  const std::optional<std::string> raw = LookupEnv(name);
  return raw && *raw == "1";
}

}  // namespace brindlow
