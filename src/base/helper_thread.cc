/*
 * Runs one offered job at a time on a kept thread. Offer stores the job under mu_ and wakes Loop,
 * Loop runs the job with the lock released and then sets done_, and AwaitDone waits for that flag.
 */
#include "base/helper_thread.h"

#include <system_error>

namespace brindlow {

bool HelperThread::Offer(void* fn, Thunk thunk) {
  std::unique_lock lock(mu_);
  if (!thread_.joinable()) {
    // Cleared so that a thread restarted after Stop does not exit at once.
    stop_ = false;
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error&) {
      return false;  // out of threads: the caller runs the job itself
    }
  }
  fn_ = fn;
  thunk_ = thunk;
  // Cleared before the wake-up, so AwaitDone cannot mistake the previous call's done_ for this
  // one.
  done_ = false;
  lock.unlock();
  cv_.notify_all();
  return true;
}

void HelperThread::AwaitDone() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

void HelperThread::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stop_ || fn_ != nullptr; });
    if (fn_ == nullptr) return;  // stopped with nothing offered
    void* fn = fn_;
    Thunk thunk = thunk_;
    fn_ = nullptr;
    lock.unlock();
    thunk(fn);
    lock.lock();
    done_ = true;
    cv_.notify_all();
  }
}

void HelperThread::Stop() {
  std::lock_guard call(call_mu_);
  std::thread thread;
  {
    std::lock_guard lock(mu_);
    if (!thread_.joinable()) return;
    stop_ = true;
    // The thread is moved out and joined only after mu_ is released, since Loop needs mu_ to see
    // stop_.
    thread = std::move(thread_);
  }
  cv_.notify_all();
  thread.join();
}

bool HelperThread::Running() const {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

}  // namespace brindlow
