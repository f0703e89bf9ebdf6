// AnswerBudget: the bytes of answers the server holds in memory for its
// clients, bounded for the whole server and for each connection.
//
// An answer is built whole before it goes out and stays until the client
// has taken it, so a client that does not read would make the server hold
// every answer it asks for. Handlers about to build a large answer wait
// for room first (Acquire, through ResponseWriter::ReserveAnswer); the
// answers nobody reserved room for are counted without waiting (Add), and
// an HTTP/2 connection starts no further stream while its account or the
// whole budget is full (Full). Counting costs an answer a few atomic
// operations; only a wait takes the lock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stop_token>

#include "api/http/message.h"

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

  // Waits until n more bytes fit under the limit and, with an account, its
  // share, then holds them. An answer larger than half the limit (or than
  // the share) counts as that much, so it waits for room instead of for
  // an empty server. False, holding nothing, once the deadline passes,
  // stop is requested or the budget is closed.
  bool Acquire(Account* account, size_t n, Clock::time_point deadline, std::stop_token stop = {});
  // Holds n bytes at once, past the limit if need be.
  void Add(Account* account, size_t n);
  void Release(Account* account, size_t n);
  // The whole budget is used up, or the account's share.
  bool Full(const Account* account) const;
  // Ends every wait, now and later (the server is going away).
  void Close();

  size_t Held() const { return held_.load(std::memory_order_relaxed); }
  size_t Limit() const { return limit_; }
  size_t Share() const { return share_; }

  // Called, with no lock held, when what is held has fallen from a high
  // mark of at least kDrainFrom to an eighth of it: the freed answers can
  // go back to the system. Set before the budget is used.
  void OnDrained(std::function<void()> fn) { on_drained_ = std::move(fn); }
  static constexpr size_t kDrainFrom = 8 << 20;

 private:
  bool Fits(const Account* account, size_t n) const;

  const size_t limit_;
  const size_t share_;
  std::atomic<size_t> held_{0};
  std::atomic<size_t> peak_{0};  // the most held since the last drain
  std::atomic<int> waiters_{0};
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool closed_ = false;  // guarded by mu_
  std::function<void()> on_drained_;
};

// The bytes one answer holds in a budget, given back when it goes or as
// its bytes go out. Move-only.
class AnswerHold {
 public:
  AnswerHold() = default;
  AnswerHold(AnswerBudget* budget, AnswerBudget::Account* account) : budget_(budget), account_(account) {}
  AnswerHold(AnswerHold&& o) noexcept { *this = std::move(o); }
  AnswerHold& operator=(AnswerHold&& o) noexcept {
    if (this != &o) {
      Release(bytes_);
      budget_ = o.budget_;
      account_ = o.account_;
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  ~AnswerHold() { Release(bytes_); }

  // Holds n bytes in all, waiting for room for the increase (see
  // AnswerBudget::Acquire). Without a budget there is always room.
  bool Reserve(size_t n, Clock::time_point deadline, std::stop_token stop = {}) {
    if (budget_ == nullptr || n <= bytes_) return true;
    if (!budget_->Acquire(account_, n - bytes_, deadline, std::move(stop))) return false;
    bytes_ = n;
    return true;
  }
  // Holds exactly n bytes, without waiting.
  void Set(size_t n) {
    if (n > bytes_) {
      if (budget_ != nullptr) budget_->Add(account_, n - bytes_);
      bytes_ = n;
    } else {
      Release(bytes_ - n);
    }
  }
  // Gives back n of the bytes held (at most what is held).
  void Release(size_t n) {
    n = std::min(n, bytes_);
    if (n == 0) return;
    bytes_ -= n;
    if (budget_ != nullptr) budget_->Release(account_, n);
  }
  size_t bytes() const { return bytes_; }

 private:
  AnswerBudget* budget_ = nullptr;
  AnswerBudget::Account* account_ = nullptr;
  size_t bytes_ = 0;
};

}  // namespace brindlow::api::http_internal
