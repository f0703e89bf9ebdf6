// AnswerBudget: the bytes of answers the server holds in memory for its
// clients, counted for the whole server and for each connection.
//
// An answer (or the piece of one being sent) stays in memory until its
// client has taken it. Nobody waits for room: a handler hands its answer
// to the connection and returns. What bounds the bytes is each
// connection's own pace: an HTTP/1.1 connection holds one answer at a
// time, an HTTP/2 connection starts no further stream while its account
// is full (Full), a large answer is made in pieces as they go out, and a
// connection that takes nothing for the write timeout is closed. Counting
// costs an answer a few atomic operations.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>

namespace brindlow::api::http_internal {

class AnswerBudget {
 public:
  // What one connection holds.
  struct Account {
    std::atomic<size_t> held{0};
  };

  // limit: the bytes held for all answers; share: for one connection's.
  AnswerBudget(size_t limit, size_t share);
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  void Add(Account* account, size_t n);
  void Release(Account* account, size_t n);
  // Whether the account should start no further answer, counting pending
  // bytes its answers under way may add: its share is used up, or it holds
  // something while the whole budget is used up. An account that holds
  // nothing always has room, so a client that takes its answers is never
  // held back by the ones that do not.
  bool Full(const Account* account, size_t pending = 0) const;

  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }
  size_t Share() const { return share_; }

  // Called, with no lock held, when what is held has fallen from a high
  // mark of at least kDrainFrom to an eighth of it: the freed answers can
  // go back to the system. Set before the budget is used.
  void OnDrained(std::function<void()> fn) { on_drained_ = std::move(fn); }
  static constexpr size_t kDrainFrom = 8 << 20;

 private:
  const size_t limit_;
  const size_t share_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> peak_{0};  // the most held since the last drain
  std::function<void()> on_drained_;
};

// The bytes one answer holds in a budget, given back when it goes. Move-only.
class AnswerHold {
 public:
  AnswerHold() = default;
  AnswerHold(AnswerBudget* budget, AnswerBudget::Account* account) : budget_(budget), account_(account) {}
  AnswerHold(AnswerHold&& o) noexcept { *this = std::move(o); }
  AnswerHold& operator=(AnswerHold&& o) noexcept {
    if (this != &o) {
      Set(0);
      budget_ = o.budget_;
      account_ = o.account_;
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  ~AnswerHold() { Set(0); }

  // Holds exactly n bytes.
  void Set(size_t n) {
    if (budget_ != nullptr && n > bytes_) budget_->Add(account_, n - bytes_);
    if (budget_ != nullptr && n < bytes_) budget_->Release(account_, bytes_ - n);
    bytes_ = n;
  }
  size_t bytes() const { return bytes_; }

 private:
  AnswerBudget* budget_ = nullptr;
  AnswerBudget::Account* account_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace brindlow::api::http_internal
