#include "api/http/internal/answer_budget.h"

namespace brindlow::api::http_internal {

AnswerBudget::AnswerBudget(size_t limit, size_t share)
    : limit_(std::max<size_t>(limit, 1)), share_(std::clamp<size_t>(share, 1, std::max<size_t>(limit, 1))) {}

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
  size_t peak = peak_.load(std::memory_order_relaxed);
  if (peak >= kDrainFrom && held <= peak / 8 && peak_.compare_exchange_strong(peak, held) && on_drained_) {
    on_drained_();
  }
}

bool AnswerBudget::Full(const Account* account, size_t pending) const {
  const size_t mine = (account != nullptr ? account->held.load(std::memory_order_relaxed) : 0) + pending;
  if (mine == 0) return false;
  return mine >= share_ || held_.load(std::memory_order_relaxed) >= limit_;
}

}  // namespace brindlow::api::http_internal
