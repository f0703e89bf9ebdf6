/*
 * Keeps the run-time API key, compares keys in constant time, passes reload errors through a
 * one-slot queue, and runs a periodic worker thread. SecretCache readers take a shared lock, while
 * Load and Clear take it exclusively. ReloadErrors.Offer never waits, and Receive and ReceiveFor
 * block on a condition variable until an error is held or the queue is closed. PeriodicWorker's
 * thread joins the caller's stop token with its own stop source.
 */
#include "front/api_keys.h"

#include <openssl/crypto.h>

#include "base/strings.h"

namespace brindlow::front {

Error SecretCache::Load(const SecretVersion& v) {
  // The blank check runs before the lock, and a refused value leaves the current one untouched.
  if (IsBlank(v.value)) return ErrSecretValueRequired;
  std::unique_lock lock(mu_);
  current_ = v;
  return Error();
}

SecretVersion SecretCache::Current() const {
  std::shared_lock lock(mu_);
  return current_;
}

std::optional<bool> SecretCache::Validate(std::string_view provided) const {
  std::shared_lock lock(mu_);
  // The value is empty only at first or after Clear, because Load refuses blank values.
  if (current_.value.empty()) return std::nullopt;
  return ValidateAPIKey(provided, current_.value);
}

void SecretCache::Clear() {
  std::unique_lock lock(mu_);
  current_ = SecretVersion{};
}

bool ValidateAPIKey(std::string_view provided, std::string_view expected) {
  provided = TrimSpace(provided);
  expected = TrimSpace(expected);
  // A blank key never matches, not even a blank one.
  if (provided.empty() || expected.empty()) return false;
  // The length is compared first, so only the length, never the matching prefix, can show in
  // timing.
  if (provided.size() != expected.size()) return false;
  return CRYPTO_memcmp(provided.data(), expected.data(), provided.size()) == 0;
}

bool ReloadErrors::Offer(Error err) {
  {
    std::lock_guard lock(mu_);
    // A held error is unread, so a second offer is dropped rather than replacing it.
    if (closed_ || held_) return false;
    held_ = std::move(err);
  }
  cv_.notify_all();
  return true;
}

void ReloadErrors::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<Error> ReloadErrors::Receive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return held_ || closed_; });
  // An error held when the queue closes is still delivered; after that, and once closed and empty,
  // the result is nullopt.
  std::optional<Error> out = std::move(held_);
  held_.reset();
  return out;
}

ReloadErrors::Received ReloadErrors::ReceiveFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  // A false predicate after the wait means the timeout passed. A closed, empty queue instead gives
  // nullopt with timed_out false.
  if (!cv_.wait_for(lock, timeout, [&] { return held_ || closed_; })) return Received{std::nullopt, true};
  Received out{std::move(held_), false};
  held_.reset();
  return out;
}

PeriodicWorker::PeriodicWorker(std::stop_token caller_stop, std::chrono::nanoseconds interval,
                               std::function<void(std::stop_token)> step, std::function<void()> on_exit) {
  // own_ is declared before thread_, so it is built before this capture. The copy shares its stop
  // state, so Stop() reaches the thread.
  thread_ = std::thread([caller_stop = std::move(caller_stop), own = own_, interval, step = std::move(step),
                         on_exit = std::move(on_exit)]() mutable {
    // Either side ending the work wakes the wait below.
    std::stop_callback link(caller_stop, [own]() mutable { own.request_stop(); });
    std::stop_token stop = own.get_token();
    std::mutex mu;
    std::condition_variable_any tick;
    while (!stop.stop_requested()) {
      step(stop);
      std::unique_lock lock(mu);
      // The predicate is never true, so the wait ends only when the interval elapses or stop is
      // requested, which the stop-token overload wakes on.
      tick.wait_for(lock, stop, interval, [] { return false; });
    }
    // on_exit runs on the worker thread after the last step returns.
    on_exit();
  });
}

PeriodicWorker::~PeriodicWorker() {
  Stop();
  // The join waits for a running step, so the destructor returns only once step honors the stop.
  if (thread_.joinable()) thread_.join();
}

void PeriodicWorker::Stop() { own_.request_stop(); }

}  // namespace brindlow::front
