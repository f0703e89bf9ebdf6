#include "api/grpc/internal/call_budget.h"

#include <algorithm>

namespace brindlow::api {

class CallBudget::Account {
 public:
  explicit Account(std::string n) : name(std::move(n)) {}
  const std::string name;
  int refs = 0;
  int64_t held = 0;
  int64_t stalled = 0;  // what its parked and waiting calls hold
  int waiting = 0;
};

CallBudget::CallBudget(CallBudgetOptions options) : options_(options) {}

void CallBudget::Join(Hold* hold, const std::string& connection, bool peer) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = accounts_.find(connection);
  if (it == accounts_.end()) it = accounts_.emplace(connection, new Account(connection)).first;
  it->second->refs++;
  hold->account = it->second;
  hold->peer = peer;
  hold->bytes = 0;
}

void CallBudget::Leave(Hold* hold) {
  if (hold->account == nullptr) return;
  std::vector<BudgetCall*> granted;
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const bool gave = hold->bytes > 0;
    TakeLocked(hold, 0);
    Account* a = hold->account;
    hold->account = nullptr;
    if (--a->refs == 0) {
      accounts_.erase(a->name);
      delete a;
    }
    if (gave) {
      GrantLocked(&granted);
      drained = NoteDrainLocked();
    }
  }
  Finish(granted, drained);
}

CallBudget::Fit CallBudget::FitsLocked(const Hold& hold, int64_t want) const {
  const int64_t more = want - hold.bytes;
  if (more <= 0) return Fit::kFits;
  // A call alone on the server, or alone on its connection, is let in
  // whatever its size: the library bounds one message.
  const int64_t limit = hold.peer ? options_.limit : options_.vector_limit;
  if (held_ > hold.bytes && held_ + more > limit) return Fit::kNoRoom;
  // A connection holds its part at most, unless nothing else of it would
  // free room: its other calls wait too (for room, or to be read).
  const Account& a = *hold.account;
  const int64_t others_going = a.held - a.stalled - (hold.parked || hold.queued ? 0 : hold.bytes);
  if (others_going > 0 && a.held + more > options_.connection_limit) return Fit::kConnectionFull;
  return Fit::kFits;
}

void CallBudget::TakeLocked(Hold* hold, int64_t want) {
  const int64_t more = want - hold->bytes;
  if (more < 0) freed_ = Clock::now();
  held_ += more;
  if (hold->parked || hold->queued) {
    stalled_ += more;
    hold->account->stalled += more;
  }
  hold->account->held += more;
  hold->bytes = want;
  peak_ = std::max(peak_, held_);
}

bool CallBudget::NoteDrainLocked() {
  if (drain_from_ <= 0 || peak_ < drain_from_ || held_ > peak_ / 8) return false;
  peak_ = held_;
  return true;
}

int64_t CallBudget::FairShareLocked() const {
  int64_t active = 0;
  for (const auto& [name, a] : accounts_) {
    if (a->held > 0 || a->waiting > 0) active++;
  }
  return options_.vector_limit / std::max<int64_t>(active, 1);
}

void CallBudget::GrantLocked(std::vector<BudgetCall*>* granted) {
  if (waiting_.empty()) return;
  // Least held connection first, then the oldest call: the order is taken
  // once, at the holdings before this round.
  std::vector<size_t> order(waiting_.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::sort(order.begin(), order.end(), [this](size_t x, size_t y) {
    const Waiter& a = waiting_[x];
    const Waiter& b = waiting_[y];
    if (a.hold->account->held != b.hold->account->held) return a.hold->account->held < b.hold->account->held;
    return a.seq < b.seq;
  });
  // Nothing frees room while the waiting calls hold all of it: the first
  // one in order then goes past the limit, so calls that hold part of
  // what they need never wait on each other for good.
  bool stuck = held_ <= stalled_;
  std::vector<bool> done(waiting_.size(), false);
  bool vector_blocked = false;
  for (size_t i : order) {
    Waiter& w = waiting_[i];
    if (vector_blocked && !w.hold->peer) continue;
    const Fit fit = stuck ? Fit::kFits : FitsLocked(*w.hold, w.want);
    // A call held back by the server's room holds back the calls behind it,
    // so they do not take its room bit by bit (a peer service's call only
    // by another: it has room of its own); one held back by its own
    // connection waits for that connection alone.
    if (fit == Fit::kNoRoom) {
      if (w.hold->peer) break;
      vector_blocked = true;
      continue;
    }
    if (fit == Fit::kConnectionFull) continue;
    stuck = false;
    StallLocked(w.hold, w.hold->parked, false);
    TakeLocked(w.hold, w.want);
    w.hold->account->waiting--;
    granted->push_back(w.call);
    done[i] = true;
  }
  size_t kept = 0;
  for (size_t i = 0; i < waiting_.size(); i++) {
    if (!done[i]) waiting_[kept++] = waiting_[i];
  }
  waiting_.resize(kept);
}

void CallBudget::Finish(const std::vector<BudgetCall*>& granted, bool drained) {
  for (BudgetCall* c : granted) c->WaitOver(true);
  if (drained && on_drained_) on_drained_();
}

CallBudget::Outcome CallBudget::Reserve(Hold* hold, int64_t want, BudgetCall* waiter, int64_t in_memory) {
  std::vector<BudgetCall*> granted;
  bool drained = false;
  Outcome out = Outcome::kHeld;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (in_memory > hold->bytes) TakeLocked(hold, std::min(in_memory, want));
    if (want <= hold->bytes) {
      TakeLocked(hold, want);
      GrantLocked(&granted);
      drained = NoteDrainLocked();
    } else if (waiting_.empty() && FitsLocked(*hold, want) == Fit::kFits) {
      TakeLocked(hold, want);
    } else if (waiter == nullptr || closed_) {
      out = FitsLocked(*hold, want) == Fit::kFits ? Outcome::kHeld : Outcome::kRefused;
      if (out == Outcome::kHeld) TakeLocked(hold, want);
    } else {
      // The call takes its place among those that wait, and goes at once
      // only when it comes first and fits.
      QueueLocked(waiter, hold, want);
      GrantLocked(&granted);
      auto self = std::find(granted.begin(), granted.end(), waiter);
      if (self != granted.end()) {
        granted.erase(self);
      } else {
        ReclaimLocked(Clock::now());
        out = Outcome::kWaiting;
      }
    }
  }
  Finish(granted, drained);
  return out;
}

bool CallBudget::Withdraw(Hold* hold, BudgetCall* waiter) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(), [waiter](const Waiter& w) { return w.call == waiter; });
  if (it == waiting_.end()) return false;
  waiting_.erase(it);
  hold->account->waiting--;
  StallLocked(hold, hold->parked, false);
  return true;
}

void CallBudget::Set(Hold* hold, int64_t want) {
  std::vector<BudgetCall*> granted;
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const bool less = want < hold->bytes;
    TakeLocked(hold, want);
    if (less) {
      GrantLocked(&granted);
      drained = NoteDrainLocked();
    }
  }
  Finish(granted, drained);
}

void CallBudget::Park(Hold* hold, bool parked) {
  std::vector<BudgetCall*> granted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (hold->parked == parked) return;
    StallLocked(hold, parked, hold->queued);
    if (parked) GrantLocked(&granted);
  }
  Finish(granted, false);
}

void CallBudget::StallLocked(Hold* hold, bool parked, bool queued) {
  const bool was = hold->parked || hold->queued;
  hold->parked = parked;
  hold->queued = queued;
  const bool is = parked || queued;
  if (was == is) return;
  const int64_t bytes = is ? hold->bytes : -hold->bytes;
  stalled_ += bytes;
  hold->account->stalled += bytes;
}

void CallBudget::QueueLocked(BudgetCall* waiter, Hold* hold, int64_t want) {
  waiting_.push_back(Waiter{waiter, hold, want, next_seq_++, Clock::now()});
  hold->account->waiting++;
  StallLocked(hold, hold->parked, true);
}

void CallBudget::Posted(Hold* hold, BudgetCall* call, int64_t bytes) {
  std::vector<BudgetCall*> granted;
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const bool less = bytes < hold->bytes;
    TakeLocked(hold, bytes);
    out_.emplace(call, Out{call, hold, Clock::now()});
    if (less) {
      GrantLocked(&granted);
      drained = NoteDrainLocked();
    }
  }
  Finish(granted, drained);
}

void CallBudget::Taken(Hold* hold, BudgetCall* call) {
  std::vector<BudgetCall*> granted;
  bool drained = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = out_.find(call);
    if (it != out_.end()) {
      if (it->second.ended) reclaiming_ -= it->second.bytes;
      out_.erase(it);
    }
    if (hold->bytes > 0) {
      TakeLocked(hold, 0);
      GrantLocked(&granted);
      drained = NoteDrainLocked();
    }
  }
  Finish(granted, drained);
}

void CallBudget::EndLocked(Out& out, bool timed_out) {
  out.ended = true;
  out.bytes = out.hold->bytes;
  reclaiming_ += out.bytes;
  out.call->EndAnswer(timed_out);
}

void CallBudget::Tick() {
  std::vector<BudgetCall*> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    // Calls that run (neither waiting nor with their answer out) will give
    // room back: the waits go on while they do.
    int64_t out_held = 0;
    for (const auto& [call, out] : out_) out_held += out.hold->bytes;
    if (held_ - stalled_ - out_held > 0) freed_ = now;
    size_t kept = 0;
    for (Waiter& w : waiting_) {
      // A wait ends once no room has freed for the wait, or at the most.
      const Clock::time_point progress = std::max(w.since, freed_);
      if (now - progress >= options_.wait || now - w.since >= options_.max_wait) {
        w.hold->account->waiting--;
        StallLocked(w.hold, w.hold->parked, false);
        ended.push_back(w.call);
      } else {
        waiting_[kept++] = w;
      }
    }
    waiting_.resize(kept);
    for (auto& [call, out] : out_) {
      if (!out.ended && now - out.since >= options_.answer_timeout) EndLocked(out, /*timed_out=*/true);
    }
    ReclaimLocked(now);
  }
  for (BudgetCall* c : ended) c->WaitOver(false);
}

void CallBudget::ReclaimLocked(Clock::time_point now) {
  if (waiting_.empty() || out_.empty()) return;
  const int64_t share = FairShareLocked();
  // The first call, in the order room is given, that waits for the
  // server's room while its connection holds less than its share.
  const Waiter* first = nullptr;
  for (const Waiter& w : waiting_) {
    if (w.hold->account->held >= share || FitsLocked(*w.hold, w.want) != Fit::kNoRoom) continue;
    if (first == nullptr || w.hold->account->held < first->hold->account->held ||
        (w.hold->account->held == first->hold->account->held && w.seq < first->seq)) {
      first = &w;
    }
  }
  if (first == nullptr) return;
  const int64_t limit = first->hold->peer ? options_.limit : options_.vector_limit;
  int64_t need = (held_ + first->want - first->hold->bytes - limit) - reclaiming_;
  if (need <= 0) return;
  // The answers longest out first, of connections above their share, each
  // connection down to its share at most.
  std::vector<Out*> aged;
  for (auto& [call, o] : out_) {
    if (!o.ended && now - o.since >= options_.reclaim_after && o.hold->account != first->hold->account &&
        o.hold->account->held > share) {
      aged.push_back(&o);
    }
  }
  std::sort(aged.begin(), aged.end(), [](const Out* a, const Out* b) { return a->since < b->since; });
  std::map<Account*, int64_t> left;  // what each connection keeps once its reclaimed answers go
  for (Out* o : aged) {
    if (need <= 0) break;
    Account* a = o->hold->account;
    auto [it, fresh] = left.try_emplace(a, a->held);
    if (it->second <= share) continue;
    EndLocked(*o, /*timed_out=*/false);
    it->second -= o->bytes;
    need -= o->bytes;
  }
}

void CallBudget::Close() {
  std::vector<BudgetCall*> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (Waiter& w : waiting_) {
      w.hold->account->waiting--;
      StallLocked(w.hold, w.hold->parked, false);
      ended.push_back(w.call);
    }
    waiting_.clear();
  }
  for (BudgetCall* c : ended) c->WaitOver(false);
}

int64_t CallBudget::Held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

int64_t CallBudget::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int64_t>(waiting_.size());
}

void CallBudget::OnDrained(int64_t drain_from, std::function<void()> fn) {
  drain_from_ = drain_from;
  on_drained_ = std::move(fn);
}

}  // namespace brindlow::api
