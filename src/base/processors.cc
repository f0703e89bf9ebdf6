/*
 * Counts usable CPUs through sched_getaffinity, unless ScopedUsableProcessors has stored a
 * positive count in override_count.
 */
#include "base/processors.h"

#include <sched.h>

#include <algorithm>
#include <atomic>

namespace brindlow {

namespace {

// 0: no override.
std::atomic<int> override_count{0};

}  // namespace

int UsableProcessors() {
  if (int n = override_count.load(std::memory_order_relaxed); n > 0) return n;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Reads the affinity of the calling thread (pid 0); a failed call or an empty mask falls back to
  // 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return 1;
}

// exchange returns the count it replaces, which the destructor restores, so nested overrides
// unwind in order.
ScopedUsableProcessors::ScopedUsableProcessors(int n)
    : previous_(override_count.exchange(std::max(n, 1), std::memory_order_relaxed)) {}

ScopedUsableProcessors::~ScopedUsableProcessors() { override_count.store(previous_, std::memory_order_relaxed); }

}  // namespace brindlow
