#include "api/http/internal/answer_budget.h"

#include <algorithm>

namespace brindlow::api::http_internal {

AnswerBudget::AnswerBudget(size_t limit, size_t share)
    : limit_(std::max<size_t>(limit, 1)), share_(std::clamp<size_t>(share, 1, std::max<size_t>(limit, 1))) {}

bool AnswerBudget::Fits(const Account* account, size_t n) const {
  const size_t held = held_.load();
  if (held + std::min(n, limit_ / 2) > limit_) return false;
  return account == nullptr || account->held.load() + std::min(n, share_) <= share_;
}

bool AnswerBudget::Acquire(Account* account, size_t n, Clock::time_point deadline, std::stop_token stop) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    waiters_.fetch_add(1);
    // Release changes the counts without the lock and then takes it before
    // it notifies: a waiter that found no room is waiting by then.
    const bool fits = cv_.wait_until(lock, stop, deadline, [&] { return closed_ || Fits(account, n); });
    waiters_.fetch_sub(1);
    // Room that came with the stop is no use: nobody will take the answer.
    if (!fits || closed_ || stop.stop_requested()) return false;
  }
  Add(account, n);
  return true;
}

void AnswerBudget::Add(Account* account, size_t n) {
  if (account != nullptr) account->held.fetch_add(n, std::memory_order_relaxed);
  const size_t held = held_.fetch_add(n) + n;
  size_t peak = peak_.load(std::memory_order_relaxed);
  while (held > peak && !peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

void AnswerBudget::Release(Account* account, size_t n) {
  if (account != nullptr) account->held.fetch_sub(n, std::memory_order_relaxed);
  const size_t held = held_.fetch_sub(n) - n;
  if (waiters_.load() > 0) {
    { std::lock_guard<std::mutex> lock(mu_); }
    cv_.notify_all();
  }
  size_t peak = peak_.load(std::memory_order_relaxed);
  if (peak >= kDrainFrom && held <= peak / 8 && peak_.compare_exchange_strong(peak, held) && on_drained_) {
    on_drained_();
  }
}

bool AnswerBudget::Full(const Account* account) const {
  if (held_.load(std::memory_order_relaxed) >= limit_) return true;
  return account != nullptr && account->held.load(std::memory_order_relaxed) >= share_;
}

void AnswerBudget::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace brindlow::api::http_internal
