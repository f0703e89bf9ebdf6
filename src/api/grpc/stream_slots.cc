/*
 * Keeps the running and waiting streams under one mutex. Enter queues each stream and grants
 * places in order, Leave frees a place and grants again, Tick drops waits that ran out and
 * preempts, and Close ends it all. WaitOver calls are gathered under the lock and made after it is
 * released, while Preempt and Close's callback run under it. A preempted stream keeps its place in
 * running_ until its Leave, but no longer counts for its address. preempting_ counts such streams,
 * so the places already being freed are not preempted for again.
 */
#include "api/grpc/internal/stream_slots.h"

#include <algorithm>
#include <set>

namespace brindlow::api {

StreamSlots::StreamSlots(size_t slots, size_t per_address, std::chrono::steady_clock::duration wait)
    : slots_(std::max<size_t>(slots, 1)), per_address_(std::max<size_t>(per_address, 1)), wait_(wait) {}

size_t StreamSlots::RunningOf(const std::string& address) const {
  auto it = per_address_running_.find(address);
  return it == per_address_running_.end() ? 0 : it->second;
}

// Counts each address once, whether running or waiting: 8 slots over 3 addresses gives 2; 2 slots
// over 5 gives 0, clamped up to 1; the result never exceeds per_address_.
size_t StreamSlots::FairShareLocked() const {
  std::set<std::string_view> wanting;
  for (const auto& [address, n] : per_address_running_) wanting.insert(address);
  for (const Entry& w : waiting_) wanting.insert(w.address);
  return std::clamp<size_t>(slots_ / std::max<size_t>(wanting.size(), 1), 1, per_address_);
}

// Among the waiters whose address is below its cap, the one whose address runs fewest wins, and
// the oldest (lowest seq) breaks ties.
std::vector<StreamSlots::Entry>::iterator StreamSlots::FirstWaiterLocked() {
  auto first = waiting_.end();
  size_t first_running = 0;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    const size_t n = RunningOf(it->address);
    if (n >= per_address_) continue;
    if (first == waiting_.end() || n < first_running || (n == first_running && it->seq < first->seq)) {
      first = it;
      first_running = n;
    }
  }
  return first;
}

void StreamSlots::GrantLocked(std::vector<SlotStream*>* granted) {
  // running_ still holds preempted streams, so their places stay taken until they Leave.
  while (running_.size() < slots_) {
    auto it = FirstWaiterLocked();
    if (it == waiting_.end()) return;
    per_address_running_[it->address]++;
    running_.push_back(std::move(*it));
    waiting_.erase(it);
    granted->push_back(running_.back().stream);
  }
}

void StreamSlots::RebalanceLocked() {
  // Preempts only when every place is taken and someone waits; otherwise GrantLocked already let
  // the waiters in.
  if (waiting_.empty() || running_.size() < slots_) return;
  const size_t share = FairShareLocked();
  // The places the waiting addresses below their share lack.
  std::map<std::string_view, size_t> lacking;
  for (const Entry& w : waiting_) {
    const size_t n = RunningOf(w.address);
    if (n >= share) continue;
    size_t& lack = lacking.try_emplace(w.address, 0).first->second;
    // Each waiter of an address adds one, up to what the address lacks: with share 2 and an
    // address running none, its three waiters lack 2.
    lack = std::min(lack + 1, share - n);
  }
  size_t needed = 0;
  for (const auto& [address, n] : lacking) needed += n;
  // Preemptions already in flight count toward the need, so a later Tick does not preempt again
  // for the same waiters.
  while (needed > preempting_) {
    // The address running most above its share loses its youngest stream
    // that waits on its client.
    Entry* victim = nullptr;
    // Starts at the share, so only an address running more than its share can lose a stream.
    size_t victim_running = share;
    for (Entry& e : running_) {
      if (e.preempted || !e.stream->AwaitingClient()) continue;
      const size_t n = RunningOf(e.address);
      if (n <= share) continue;
      if (victim == nullptr || n > victim_running || (n == victim_running && e.seq > victim->seq)) {
        victim = &e;
        victim_running = n;
      }
    }
    // No stream can be preempted now; a later Tick tries again once some stream waits on its
    // client.
    if (victim == nullptr) return;
    victim->preempted = true;
    // The count drops at once, so the next pass sees the address nearer its share.
    per_address_running_[victim->address]--;
    preempting_++;
    victim->stream->Preempt();
  }
}

StreamSlots::Outcome StreamSlots::Enter(SlotStream* s, const std::string& address) {
  std::vector<SlotStream*> granted;
  Outcome out = Outcome::kWaiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Outcome::kRefused;
    // Queued first, so a new stream takes its turn by the same order as the older waiters, and
    // enters now only if it is chosen.
    waiting_.push_back(Entry{s, address, next_seq_++, std::chrono::steady_clock::now() + wait_});
    GrantLocked(&granted);
    auto self = std::find(granted.begin(), granted.end(), s);
    if (self != granted.end()) {
      // The caller learns of its own place from kEntered, so WaitOver is not called for it.
      granted.erase(self);
      out = Outcome::kEntered;
    } else {
      RebalanceLocked();
    }
  }
  for (SlotStream* g : granted) g->WaitOver(true);
  return out;
}

void StreamSlots::Leave(SlotStream* s) {
  std::vector<SlotStream*> granted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = std::find_if(running_.begin(), running_.end(), [s](const Entry& e) { return e.stream == s; });
    // A stream that is not running is ignored, so a second Leave does nothing.
    if (it == running_.end()) return;
    if (it->preempted) {
      // The address count of a preempted stream was already lowered when it was preempted.
      preempting_--;
    } else if (--per_address_running_[it->address] == 0) {
      per_address_running_.erase(it->address);
    }
    running_.erase(it);
    // Counts of preempted streams reach zero here too.
    for (auto c = per_address_running_.begin(); c != per_address_running_.end();) {
      c = c->second == 0 ? per_address_running_.erase(c) : std::next(c);
    }
    // After Close no place is granted; the queue is empty by then anyway.
    if (!closed_) GrantLocked(&granted);
  }
  for (SlotStream* g : granted) g->WaitOver(true);
}

void StreamSlots::Tick() {
  std::vector<SlotStream*> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (now >= it->until) {
        ended.push_back(it->stream);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    // Rebalances after the expired waits are gone, so they no longer count as need.
    RebalanceLocked();
  }
  for (SlotStream* s : ended) s->WaitOver(false);
}

void StreamSlots::Close(const std::function<void(SlotStream*)>& running) {
  std::vector<SlotStream*> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // The running entries stay; each of them still gives its place back with Leave.
    for (const Entry& e : running_) running(e.stream);
    for (const Entry& w : waiting_) ended.push_back(w.stream);
    waiting_.clear();
  }
  for (SlotStream* s : ended) s->WaitOver(false);
}

size_t StreamSlots::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_.size();
}

size_t StreamSlots::Waiting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiting_.size();
}

}  // namespace brindlow::api
