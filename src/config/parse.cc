// Text parsing of environment values and duration texts: booleans in the
// spellings of the file and in six more, decimal integers within 64 bits, and durations as signed
// sums of "<number>[.<fraction>]<unit>" components.
#include <limits>

#include "config/internal/load_steps.h"

namespace brindlow::config {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Magnitudes are checked against this bound, one past the largest int64, so that the most negative
// value still parses; positive results must stay below it.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // |min int64|

}  // namespace

// Each pass cuts at the next comma (or takes the rest when none is left), trims the piece and
// keeps it only if something remains: " a, ,b," gives {"a", "b"}, with the blank piece and the
// empty tail after the last comma dropped. An empty or all-blank text gives an empty vector.
std::vector<std::string> SplitCSV(std::string_view value) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = value.find(',');
    std::string_view piece = TrimAsciiSpace(value.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

std::optional<bool> ParseGoBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return std::nullopt;
}

std::optional<bool> ParseYAMLBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "y",  "Y", "yes",
                                               "Yes",  "YES",  "on",   "On", "ON"};
  static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "n",   "N",  "no",
                                                "No",    "NO",    "off",   "Off", "OFF"};
  for (std::string_view w : kTrue) {
    if (s == w) return true;
  }
  for (std::string_view w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// Testing v against (max - d) / 10 before each step keeps v * 10 + d from wrapping. At v =
// 1844674407370955161 the digit 5 still fits and gives the maximum, 18446744073709551615, while 6
// is refused. An empty text or any non-digit, a sign included, is nullopt.
std::optional<uint64_t> ParseGoUint(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<int64_t> ParseGoInt(std::string_view s) {
  bool negative = false;
  // A lone sign leaves an empty text, which ParseGoUint refuses.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  const std::optional<uint64_t> magnitude = ParseGoUint(s);
  if (!magnitude) return std::nullopt;
  if (negative) {
    if (*magnitude > kMaxMagnitude) return std::nullopt;
    // Magnitude 2^63 has no positive int64 to negate, so "-9223372036854775808" returns the
    // minimum directly.
    if (*magnitude == kMaxMagnitude) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(*magnitude);
  }
  // Without "-", 2^63 and above do not fit: "9223372036854775808" is nullopt.
  if (*magnitude >= kMaxMagnitude) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

// A sign, then one or more "<number>[.<fraction>]<unit>" components, summed
// without overflow; a lone "0" is zero without a unit.
std::optional<Duration> ParseGoDuration(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Only a lone "0", signed or not, goes without a unit; "00" or "0.0" still fail for want of one.
  if (s == "0") return Duration(0);
  if (s.empty()) return std::nullopt;

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || IsDigit(s.front()))) return std::nullopt;

    // The integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // The integer part is held to 2^63 while it is read, before the unit multiplies it.
      if (v > kMaxMagnitude / 10) return std::nullopt;
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMaxMagnitude) return std::nullopt;
    }
    // Either side of the dot may be empty, as in "5.s" or ".5s", but not both.
    const bool pre = i > 0;
    s.remove_prefix(i);

    // The fraction: digits beyond what fits are dropped, not an error.
    uint64_t f = 0;
    // Ten to the power of the kept fraction digits, so f / scale is the fraction's value.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        // Once a digit would push f past the bound, that digit and every later one are consumed
        // but ignored, so f and scale stay consistent.
        if (overflow) continue;
        if (f > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return std::nullopt;

    // The unit runs up to the next digit or dot.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsDigit(s[u])) ++u;
    // A number with no unit, such as "10" or "1.5", is refused.
    if (u == 0) return std::nullopt;
    const std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") {
      unit = 1000;  // "us", micro sign, Greek mu
    } else if (unit_text == "ms") {
      unit = 1000 * 1000;
    } else if (unit_text == "s") {
      unit = 1000 * 1000 * 1000;
    } else if (unit_text == "m") {
      unit = uint64_t{60} * 1000 * 1000 * 1000;
    } else if (unit_text == "h") {
      unit = uint64_t{3600} * 1000 * 1000 * 1000;
    } else {
      return std::nullopt;
    }

    if (v > kMaxMagnitude / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // The kept fraction adds f * unit / scale nanoseconds, truncated: "1.5s" is 1 * 10^9 plus 5
      // * (10^9 / 10), which is 1500000000 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return std::nullopt;
    }
    total += v;
    // Components add up: "1h30m" is 5400000000000 ns. The running sum may reach 2^63 only for a
    // negative result.
    if (total > kMaxMagnitude) return std::nullopt;
  }
  if (negative) {
    if (total == kMaxMagnitude) return Duration(std::numeric_limits<int64_t>::min());
    return Duration(-static_cast<int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) return std::nullopt;
  return Duration(static_cast<int64_t>(total));
}

// Surrounding ASCII blanks are dropped. A blank text, or one that ParseGoDuration refuses, yields
// fallback: " 250ms " is 250000000 ns, and "10" is fallback.
Duration ParseDuration(std::string_view raw, Duration fallback) {
  const std::string_view text = TrimAsciiSpace(raw);
  if (text.empty()) return fallback;
  return ParseGoDuration(text).value_or(fallback);
}

}  // namespace brindlow::config
