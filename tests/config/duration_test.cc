/*
 * Tests the two duration parsers. ParseGoDuration must accept exactly the unit-suffixed forms
 * listed, including fractions, signs, the micro sign or Greek mu for microseconds, and the int64
 * nanosecond extremes. It must reject bare numbers other than zero, unknown or upper-case units,
 * stray spaces, hex, exponents and overflow. ParseDuration trims surrounding whitespace, returns
 * the caller's fallback for anything ParseGoDuration refuses, and returns zero and negative
 * durations as ordinary results.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "config/config.h"
#include "config/internal/load_steps.h"

namespace brindlow::config {
namespace {

using namespace std::chrono_literals;

// Seven seconds matches no parsed value in TrimsAndFallsBack, so a returned fallback can never be
// mistaken for a real parse.
constexpr Duration kFallback = 7s;

TEST(ParseDurationTest, GoNotation) {
  struct Case {
    const char* text;
    Duration want;
  };
  // The last case sums to the maximum: 2562047h is 9223369200s, plus 47m (2820s) and 16s gives
  // 9223372036s, and .854775807s brings it to 9223372036854775807ns.
  const Case cases[] = {
      {"0", 0ns},
      {"+0", 0ns},
      {"-0", 0ns},
      {"0s", 0ns},
      {"10s", 10s},
      {"15m", 15min},
      {"1h", 1h},
      {"1h30m", 90min},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"250ms", 250ms},
      {"3us", 3us},
      {"3\xC2\xB5s", 3us},  // micro sign
      {"3\xCE\xBCs", 3us},  // Greek mu
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"1.s", 1s},
      {"-1.5h", -90min},
      {"+2m", 2min},
      {"100ns", 100ns},
      {"1.0000000001s", 1s},  // below a nanosecond is dropped
      {"9223372036854775807ns", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
      {"2562047h47m16.854775807s", Duration::max()},
  };
  for (const Case& c : cases) {
    std::optional<Duration> got = ParseGoDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    // Comparing count() makes a failure print plain nanosecond integers.
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// "10" fails while "0" passes in GoNotation, so only zero may omit its unit. "2562048h" is
// 9223372800s, past the 9223372036.85s maximum.
TEST(ParseDurationTest, RejectsWhatGoRejects) {
  const char* bad[] = {
      "",         "s",    "10",  "1 s",  ".s",  "-",   "+",     "1x",
      "1sec",     "1S",   "1d",  "--1s", "1s ", " 1s", "1..5s", "9223372036854775808ns",
      "2562048h", "0x1s", "1e3s"};
  for (const char* text : bad) {
    EXPECT_FALSE(ParseGoDuration(text).has_value()) << "'" << text << "'";
  }
}

TEST(ParseDurationTest, TrimsAndFallsBack) {
  EXPECT_EQ(ParseDuration("", kFallback), kFallback);
  EXPECT_EQ(ParseDuration(" \t\n", kFallback), kFallback);
  EXPECT_EQ(ParseDuration("ten seconds", kFallback), kFallback);
  // A bare non-zero number has no unit, so it falls back instead of reading as seconds.
  EXPECT_EQ(ParseDuration("10", kFallback), kFallback);
  EXPECT_EQ(ParseDuration("  30s\n", kFallback), 30s);
  // Zero and negative values are results, not failures.
  EXPECT_EQ(ParseDuration(" 0 ", kFallback), 0ns);
  EXPECT_EQ(ParseDuration("0s", kFallback), 0ns);
  EXPECT_EQ(ParseDuration("-3s", kFallback), -3s);
}

}  // namespace
}  // namespace brindlow::config
