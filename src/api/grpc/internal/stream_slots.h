// StreamSlots: the places of the streams that run at once (a stream holds
// a thread while it runs: a build, an upload, an export), bounded for the
// server and for one client address, and shared fairly among the
// addresses that want them.
//
// A stream that finds no place waits in a queue, holding no thread, for at
// most the slots' wait, and is told once whether it got a place
// (SlotStream::WaitOver). A place that frees goes to the waiting stream of
// the address running fewest. While a stream
// of an address running less than its fair share (the places over the
// addresses that want them) waits, an address running more than its share
// loses its youngest stream that is waiting on its client (Preempt): a
// client that holds places without using them loses its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace brindlow::api {

class SlotStream {
 public:
  // The wait is over: entered, the stream has its place; otherwise its
  // time ran out or the slots closed. Called once per wait, with no lock
  // held, on whichever thread freed the place: the stream hands its next
  // step on rather than running it there.
  virtual void WaitOver(bool entered) = 0;
  // Whether the stream now waits on its client: for its next message, or
  // for the client to take what was sent. Only such a stream is preempted.
  virtual bool AwaitingClient() const = 0;
  // The stream ends: its address runs more than its share while another
  // address waits. Under the lock: it must not call the slots.
  virtual void Preempt() = 0;

 protected:
  ~SlotStream() = default;
};

class StreamSlots {
 public:
  enum class Outcome { kEntered, kWaiting, kRefused };

  // wait: how long a stream waits for a place before it is refused.
  StreamSlots(size_t slots, size_t per_address, std::chrono::steady_clock::duration wait);
  StreamSlots(const StreamSlots&) = delete;
  StreamSlots& operator=(const StreamSlots&) = delete;

  // Takes a place for s of client address, or queues it (kWaiting:
  // WaitOver comes later); kRefused once closed.
  Outcome Enter(SlotStream* s, const std::string& address);
  // s gives its place back (a stream that entered, once).
  void Leave(SlotStream* s);
  // On a timer: ends the waits that ran out, and preempts for the waiting
  // streams that need it (a stream may come to wait on its client later).
  void Tick();
  // Refuses every later Enter and ends every wait; running(s) is called,
  // under the lock, for each running stream.
  void Close(const std::function<void(SlotStream*)>& running);

  size_t Running() const;
  size_t Waiting() const;

 private:
  struct Entry {
    SlotStream* stream;
    std::string address;
    uint64_t seq;
    std::chrono::steady_clock::time_point until;  // while it waits
    bool preempted = false;
  };
  // The queued streams that fit, in order; appended to granted.
  void GrantLocked(std::vector<SlotStream*>* granted);
  void RebalanceLocked();
  size_t RunningOf(const std::string& address) const;
  size_t FairShareLocked() const;
  // The queued stream that comes first, among those its address's cap
  // lets in; waiting_.end() when none.
  std::vector<Entry>::iterator FirstWaiterLocked();

  const size_t slots_;
  const size_t per_address_;
  const std::chrono::steady_clock::duration wait_;
  mutable std::mutex mu_;
  std::vector<Entry> running_;
  std::vector<Entry> waiting_;
  std::map<std::string, size_t> per_address_running_;
  size_t preempting_ = 0;  // preempted streams that still run
  uint64_t next_seq_ = 0;
  bool closed_ = false;
};

}  // namespace brindlow::api
