/*
 * Counts answer bytes held server-wide and per account, plus how many accounts hold any. Share
 * splits the limit among those holders, and Full compares an account's bytes with that share. Add
 * also raises the recorded peak, and Release may reset it and call the drain callback.
 */
#include "api/http/internal/answer_budget.h"

namespace brindlow::api::http_internal {

AnswerBudget::AnswerBudget(size_t limit, size_t most_share)
    : limit_(std::max<size_t>(limit, 1)), most_share_(std::clamp<size_t>(most_share, 1, std::max<size_t>(limit, 1))) {}

void AnswerBudget::Add(Account* account, size_t n) {
  if (n == 0) return;
  // fetch_add returning 0 means the account held nothing before, so it becomes one more holder.
  if (account != nullptr && account->held.fetch_add(n, std::memory_order_relaxed) == 0) {
    holders_.fetch_add(1, std::memory_order_relaxed);
  }
  const size_t held = held_.fetch_add(n) + n;
  size_t peak = peak_.load(std::memory_order_relaxed);
  while (held > peak && !peak_.compare_exchange_weak(peak, held, std::memory_order_relaxed)) {
  }
}

void AnswerBudget::Release(Account* account, size_t n) {
  if (n == 0) return;
  // fetch_sub returning n means the account now holds nothing, so it stops counting as a holder.
  if (account != nullptr && account->held.fetch_sub(n, std::memory_order_relaxed) == n) {
    holders_.fetch_sub(1, std::memory_order_relaxed);
  }
  const size_t held = held_.fetch_sub(n) - n;
  size_t peak = peak_.load(std::memory_order_relaxed);
  // Once the peak reached kDrainFrom, falling to an eighth of it resets the peak to the current
  // amount, so the callback fires once per drain; a peak of 800 fires at 100 or less.
  if (peak >= kDrainFrom && held <= peak / 8 && peak_.compare_exchange_strong(peak, held) && on_drained_) {
    on_drained_();
  }
}

size_t AnswerBudget::Share() const {
  const size_t split = limit_ / std::max<size_t>(Holders(), 1);
  return std::clamp(split, std::min(kLeastShare, most_share_), most_share_);
}

bool AnswerBudget::Full(const Account* account, size_t pending) const {
  const size_t mine = (account != nullptr ? account->held.load(std::memory_order_relaxed) : 0) + pending;
  // mine > 0 means an account with nothing held or pending is never full.
  return mine > 0 && mine >= Share();
}

}  // namespace brindlow::api::http_internal
