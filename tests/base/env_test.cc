/*
 * Checks the environment helpers against one variable that is set or cleared before each call.
 * PositiveEnvInt accepts only a whole positive decimal and falls back to the default otherwise.
 * EnvFlag is on only for exactly "1". LookupEnv returns the raw text, or nothing when the variable
 * is unset.
 */
#include "base/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace brindlow {
namespace {

constexpr const char* kName = "BRINDLOW_ENV_TEST_SETTING";

TEST(EnvTest, PositiveEnvIntTakesTheDefaultForAnythingButAPositiveNumber) {
  struct Case {
    const char* value;  // null: unset
    int64_t want;
  };
  // Spaces on either side, exponent form and a value past the 64-bit range all fall back to 7. A
  // leading plus sign and leading zeros are read as plain decimal.
  const Case cases[] = {
      {nullptr, 7}, {"", 7},     {"0", 7},      {"-3", 7},   {"abc", 7},
      {" 5", 7},    {"5 ", 7},   {"1e3", 7},    {"99999999999999999999", 7},
      {"5", 5},     {"+12", 12}, {"0010", 10},
  };
  for (const Case& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv(kName);
    } else {
      ::setenv(kName, c.value, 1);
    }
    EXPECT_EQ(PositiveEnvInt(kName, 7), c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv(kName);
}

TEST(EnvTest, FlagIsExactlyOne) {
  ::unsetenv(kName);
  EXPECT_FALSE(EnvFlag(kName));
  EXPECT_FALSE(LookupEnv(kName).has_value());
  for (const char* off : {"", "0", "true", " 1", "1 ", "01"}) {
    ::setenv(kName, off, 1);
    EXPECT_FALSE(EnvFlag(kName)) << off;
  }
  ::setenv(kName, "1", 1);
  EXPECT_TRUE(EnvFlag(kName));
  ::setenv(kName, " x ", 1);
  EXPECT_EQ(LookupEnv(kName), " x ");
  ::unsetenv(kName);
}

}  // namespace
}  // namespace brindlow
