// WaitUntil: polls a condition the test cannot be told of (a count kept by
// the server's threads, a file another process writes) until it holds.
// The bound is only there so that a broken build ends: generous enough for
// a loaded machine running many tests on two processors, never a guess at
// how long the state takes.
#pragma once

#include <chrono>
#include <thread>

namespace brindlow::testing {

inline constexpr std::chrono::seconds kStateBound{60};

// True once cond() held; false when it still did not after bound.
template <typename Cond>
[[nodiscard]] bool WaitUntil(Cond cond, std::chrono::milliseconds bound = kStateBound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace brindlow::testing
