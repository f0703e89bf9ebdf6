/*
 * Implements cancellation as a flag guarded by mu_, with cv_ waking any WaitUntil callers.
 */
#include "base/context.h"

namespace brindlow {

void Context::Cancel() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

Error Context::Err() const { return Done() ? ErrCanceled : Error(); }

bool Context::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns true once cancelled and false if the deadline passes first; the predicate absorbs
  // spurious wakeups.
  return cv_.wait_until(lock, deadline, [this] { return cancelled_; });
}

}  // namespace brindlow
