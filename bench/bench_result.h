// The one line a figure with a bar ends in:
//   RESULT <name> <value> bar <bar> <met|not met>
#pragma once

#include <cstdio>

namespace brindlow::bench {

enum class Bar { kAtLeast, kAtMost };

inline void PrintResult(const char* name, double value, double bar, Bar kind) {
  const bool met = kind == Bar::kAtLeast ? value >= bar : value <= bar;
  std::printf("RESULT %s %.3f bar %.3f %s\n", name, value, bar, met ? "met" : "not met");
  std::fflush(stdout);
}

}  // namespace brindlow::bench
