// Gate: holds the threads that reach a chosen point until the test opens
// it, and tells the test how many got there. A hold ends after twice the
// state bound even if the gate is never opened, so a failed test ends
// instead of hanging on its held threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/wait_until.h"

namespace brindlow::testing {

class Gate {
 public:
  // Called by a held thread.
  void Enter() {
    std::unique_lock lock(mu_);
    entered_++;
    cv_.notify_all();
    cv_.wait_for(lock, 2 * kStateBound, [&] { return open_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False if fewer than n threads arrived within the state bound.
  [[nodiscard]] bool WaitEntered(int n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kStateBound, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

}  // namespace brindlow::testing
