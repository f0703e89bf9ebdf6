/*
 * Keeps one process-wide count of helper places in use, capped by UsableProcessors; each lease
 * adds what it got when constructed and subtracts it when destroyed.
 */
#include "base/helper_lease.h"

#include <algorithm>
#include <atomic>

#include "base/processors.h"

namespace brindlow {

namespace {
std::atomic<int> helpers_in_use{0};
}  // namespace

HelperLease::HelperLease(size_t want) {
  const int limit = UsableProcessors();
  int used = helpers_in_use.load(std::memory_order_relaxed);
  for (;;) {
    // With 8 processors, 6 places used and want 4, take is 2; a failed exchange reloads used and
    // recomputes.
    const int take = static_cast<int>(std::min<size_t>(want, static_cast<size_t>(std::max(limit - used, 0))));
    if (take == 0) return;
    if (helpers_in_use.compare_exchange_weak(used, used + take, std::memory_order_relaxed)) {
      count_ = static_cast<size_t>(take);
      return;
    }
  }
}

HelperLease::~HelperLease() { helpers_in_use.fetch_sub(static_cast<int>(count_), std::memory_order_relaxed); }

}  // namespace brindlow
