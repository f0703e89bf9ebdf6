#include "core/storage/startup_trace.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/strings.h"
#include "fmt/format.h"

namespace brindlow::core {

namespace {

// The lowest prec digits of v as a fraction with its point (".5", ".125"),
// trailing zeros dropped, "" when all are zero; v becomes v / 10^prec.
std::string FormatFraction(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

}  // namespace

std::string FormatGoDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below a second: one unit, fractions as needed.
    int prec = 0;
    const char* unit = "";
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    std::string frac = FormatFraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = FormatFraction(u, 9);  // u is now whole seconds
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

void StartupTrace(std::string_view phase, std::chrono::steady_clock::time_point started) {
  const char* raw = std::getenv("VECTOR_DB_STARTUP_TRACE");
  if (raw == nullptr || TrimAsciiLower(raw) != "true") return;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  fmt::print(stderr, "brindlow startup phase={} duration={}\n", phase, FormatGoDuration(elapsed));
}

}  // namespace brindlow::core
