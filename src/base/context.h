// Context: a cancellation signal shared between the code that starts a
// long-running task and the task itself.
//
// The owner calls Cancel (once or many times; the first call wins); the task
// polls Done or sleeps in WaitFor / WaitUntil, which wake at once on
// cancellation. After cancellation Err returns ErrCanceled, before it the
// empty error. All operations are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/error.h"

namespace brindlow {

inline const Error ErrCanceled = Error::New(ErrorCode::kCanceled, "context canceled");

class Context {
 public:
  Context() = default;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();

  bool Done() const;

  // ErrCanceled once cancelled, otherwise success.
  Error Err() const;

  // Sleeps until the deadline or the cancellation, whichever comes first.
  // True when the context was cancelled.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  bool WaitFor(std::chrono::steady_clock::duration timeout) const {
    return WaitUntil(std::chrono::steady_clock::now() + timeout);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool cancelled_ = false;  // guarded by mu_
};

}  // namespace brindlow
