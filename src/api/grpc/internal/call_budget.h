// CallBudget: the bytes that gRPC calls hold in memory (their requests,
// decoded, and their answers until the client takes them), bounded for the
// whole server and for each connection, and shared fairly between the
// connections when room is short.
//
// A call asks for room before it holds more (Reserve). What fits is taken
// at once; otherwise the call waits in a queue, holding no thread, for at
// most the budget's wait: the budget tells it once when the wait is over
// (BudgetCall::WaitOver), with its room taken or refused. Room that frees
// goes first to the waiting calls of the connections that hold least.
//
// An answer that is out to a client that has not taken it ends its call
// (BudgetCall::EndAnswer) once it has waited for the client past the
// answer timeout, or earlier when a call of a connection holding less than
// its fair share waits for room that answers of connections holding more
// than theirs would free, and the answer has waited a while: a client that
// does not read loses its own calls, not anyone else's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace brindlow::api {

// What the budget asks of a call that waits for room or has an answer out.
class BudgetCall {
 public:
  // The wait is over: granted, the call holds the room it asked for;
  // otherwise its time ran out or the budget closed, and it holds what it
  // held before. Called once per wait, with no lock of the budget held, on
  // whichever thread freed the room or ended the wait: the call hands its
  // next step on rather than running it there.
  virtual void WaitOver(bool granted) = 0;
  // The answer the call has out ends the call: timed_out, its client took
  // none of it within the answer timeout; otherwise its room is reclaimed
  // for a waiting call of a connection holding less. Called under the
  // budget's lock: it must not call the budget.
  virtual void EndAnswer(bool timed_out) = 0;

 protected:
  ~BudgetCall() = default;
};

struct CallBudgetOptions {
  // What all calls hold at most, and the calls of the vector API (the rest
  // is kept for the peer services).
  int64_t limit = 0;
  int64_t vector_limit = 0;
  // What the calls of one connection hold at most (a call alone on its
  // connection, or alone on the server, may hold more).
  int64_t connection_limit = 0;
  // How long a call waits for room while none frees and no call that holds
  // room runs, before it is refused; and at most, whatever happens.
  std::chrono::steady_clock::duration wait{};
  std::chrono::steady_clock::duration max_wait{};
  // How long an answer waits for its client before it can be reclaimed,
  // and before it ends its call.
  std::chrono::steady_clock::duration reclaim_after{};
  std::chrono::steady_clock::duration answer_timeout{};
};

class CallBudget {
 public:
  using Clock = std::chrono::steady_clock;
  class Account;

  // What one call holds, in its connection's account. Owned by the call;
  // the call gives it back (Set to 0, or Leave) before it goes.
  struct Hold {
    Account* account = nullptr;
    bool peer = false;  // a call of the peer services: the whole limit is its
    bool parked = false;  // see Park
    bool queued = false;  // waits for room
    int64_t bytes = 0;
  };

  enum class Outcome { kHeld, kWaiting, kRefused };

  explicit CallBudget(CallBudgetOptions options);
  CallBudget(const CallBudget&) = delete;
  CallBudget& operator=(const CallBudget&) = delete;

  // The account of a connection, by its peer text ("ipv4:10.0.0.7:51234":
  // the port tells the connections of one host apart). Each Join is
  // matched by one Leave, which gives back what the hold still holds.
  void Join(Hold* hold, const std::string& connection, bool peer);
  void Leave(Hold* hold);

  // Makes hold hold want bytes in all, at least in_memory of them at once
  // whatever the limits (what the call holds already). Less than it holds:
  // given back, kHeld. More: kHeld when it fits now; otherwise, with a
  // waiter, the call is queued (kWaiting: WaitOver comes later); without
  // one, or once closed, kRefused, holding in_memory or what it held.
  Outcome Reserve(Hold* hold, int64_t want, BudgetCall* waiter, int64_t in_memory = 0);
  // Takes waiter out of the queue when it waits there (its client went
  // away): true, and WaitOver does not come; false when it waits no more
  // (WaitOver has come or is coming).
  bool Withdraw(Hold* hold, BudgetCall* waiter);
  // Makes hold hold exactly want bytes without waiting, past the limits if
  // need be (what is already in memory).
  void Set(Hold* hold, int64_t want);
  // The call holding hold cannot go on until others do (it waits for its
  // turn to read its request): what it holds counts as held by a waiting
  // call. When only waiting calls hold room, nothing would free it, and
  // the first waiting call goes past the limit.
  void Park(Hold* hold, bool parked);

  // The call's answer is out to its client, hold holding bytes from now
  // on (without waiting: the answer is built): reclaimable once it has
  // waited reclaim_after, ended past answer_timeout. Taken: it went out, or
  // the call ended; its bytes are given back.
  void Posted(Hold* hold, BudgetCall* call, int64_t bytes);
  void Taken(Hold* hold, BudgetCall* call);

  // On a timer: ends the waits that ran out and the answers that waited
  // past the answer timeout, and reclaims answers for the waiting calls
  // that need them (answers become reclaimable as they age).
  void Tick();
  // Ends every wait (refused) and refuses every later Reserve that would
  // wait.
  void Close();

  int64_t Held() const;
  int64_t Waiting() const;

  // Called, with no lock held, when what is held falls from a high mark of
  // at least drain_from to an eighth of it: freed memory can go back to
  // the system. Set before the budget is used.
  void OnDrained(int64_t drain_from, std::function<void()> fn);

 private:
  struct Waiter {
    BudgetCall* call;
    Hold* hold;
    int64_t want;
    uint64_t seq;
    Clock::time_point since;
  };
  struct Out {
    BudgetCall* call;
    Hold* hold;
    Clock::time_point since;
    bool ended = false;  // reclaimed, or timed out
    int64_t bytes = 0;   // what it held when it ended
  };

  enum class Fit { kFits, kNoRoom, kConnectionFull };
  Fit FitsLocked(const Hold& hold, int64_t want) const;
  void TakeLocked(Hold* hold, int64_t want);
  // Takes room for the queued calls that fit, in order (least held
  // connection first, then the oldest); appends them to granted.
  void GrantLocked(std::vector<BudgetCall*>* granted);
  void ReclaimLocked(Clock::time_point now);
  int64_t FairShareLocked() const;
  // The answer ends its call; under mu_.
  void EndLocked(Out& out, bool timed_out);
  // With no lock held: tells the granted calls, and drains.
  void Finish(const std::vector<BudgetCall*>& granted, bool drained);
  // Queues waiter; under mu_.
  void QueueLocked(BudgetCall* waiter, Hold* hold, int64_t want);
  // Sets hold's flags, counting what it holds as stalled while either is.
  void StallLocked(Hold* hold, bool parked, bool queued);
  bool NoteDrainLocked();

  const CallBudgetOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, Account*> accounts_;
  std::vector<Waiter> waiting_;
  std::unordered_map<BudgetCall*, Out> out_;
  int64_t held_ = 0;
  Clock::time_point freed_;  // when room was last given back
  // What parked and waiting calls hold: room that frees only when others go.
  int64_t stalled_ = 0;
  int64_t reclaiming_ = 0;  // bytes of ended answers not yet given back
  uint64_t next_seq_ = 0;
  bool closed_ = false;
  int64_t peak_ = 0;
  int64_t drain_from_ = 0;
  std::function<void()> on_drained_;
};

}  // namespace brindlow::api
