// AnswerBudget: the bytes of answers the server holds in memory for its
// clients, counted for the whole server and for each connection.
//
// An answer (or the piece of one being sent) stays in memory until its
// client has taken it. Nobody waits for room: a handler hands its answer
// to the connection and returns. What bounds the bytes is each
// connection's own pace: an HTTP/1.1 connection holds one answer at a
// time, an HTTP/2 connection starts no further stream while its account
// holds its share (Full), a large answer is made in pieces as they go out,
// and a connection whose client takes too little for the write timeout is
// cut. The share follows the connections that hold something: the budget
// split among them, so however many hold what they may, one more holding
// less than its share goes on at once. Counting costs an answer a few
// atomic operations.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace brindlow::api::http_internal {

class AnswerBudget {
 public:
  // What one connection holds.
  struct Account {
    std::atomic<size_t> held{0};
  };

  // The least share while connections crowd the budget: two pieces of an
  // answer made in pieces, so a connection may still have a handler run
  // while its last piece goes out.
  static constexpr size_t kLeastShare = 512 << 10;

  // limit: the bytes held for all answers; most_share: the most one
  // connection's answers may hold, its share while few connections hold
  // anything.
  AnswerBudget(size_t limit, size_t most_share);
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  void Add(Account* account, size_t n);
  void Release(Account* account, size_t n);
  // Whether the account should start no further answer, counting pending
  // bytes its answers under way may add: it holds its share. An account
  // that holds nothing always has room, so a client that takes its answers
  // is never held back by the ones that do not.
  bool Full(const Account* account, size_t pending = 0) const;

  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }
  // One connection's share now: the limit split among the accounts that
  // hold something, between kLeastShare (or MostShare when that is less)
  // and MostShare.
  size_t Share() const;
  size_t MostShare() const { return most_share_; }
  // The accounts that hold something.
  size_t Holders() const { return static_cast<size_t>(std::max<int64_t>(holders_.load(std::memory_order_relaxed), 0)); }

  // Called, with no lock held, when what is held has fallen from a high
  // mark of at least kDrainFrom to an eighth of it: the freed answers can
  // go back to the system. Set before the budget is used.
  void OnDrained(std::function<void()> fn) { on_drained_ = std::move(fn); }
  static constexpr size_t kDrainFrom = 8 << 20;

 private:
  const size_t limit_;
  const size_t most_share_;
  std::atomic<size_t> held_{0};
  // Signed: an account emptied on one thread while another fills it may
  // count its leaving before its coming.
  std::atomic<int64_t> holders_{0};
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
