// WriteQueue: writers that arrive while another write is being made durable
// wait in line, and the first in line runs the whole line at once, so that
// one sync covers every write of it (group commit). Each write keeps its
// place in arrival order, and each caller gets its own write's answer only
// once the leader has finished the group, that is after the sync that
// covers it. The service's WAL, the single-file store and the delta WAL
// each keep one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace brindlow {

class WriteQueue {
 public:
  // One queued write; callers derive their own from it. result is the
  // leader's to set; the caller reads it once Submit returns.
  struct Entry {
    Error result;

   private:
    friend class WriteQueue;
    bool done = false;  // guarded by the queue's mutex
    std::condition_variable cv;
  };

  // At most max_group entries (at least 1) run in one group.
  explicit WriteQueue(size_t max_group) : max_group_(max_group < 1 ? 1 : max_group) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues entry and returns its result: either a leader ran it, or it came
  // to the front and ran the entries queued by then (itself first) through
  // run, a callable taking std::span<Entry* const> that sets every entry's
  // result. entry must stay alive until the call returns.
  template <typename RunGroup>
  Error Submit(Entry& entry, RunGroup&& run) {
    using Fn = std::remove_reference_t<RunGroup>;
    return SubmitWith(entry, &run, [](void* fn, std::span<Entry* const> group) { (*static_cast<Fn*>(fn))(group); });
  }

  // Entries queued now, the running group's included.
  size_t Queued() const;

 private:
  using Thunk = void (*)(void*, std::span<Entry* const>);
  Error SubmitWith(Entry& entry, void* fn, Thunk thunk);

  const size_t max_group_;
  mutable std::mutex mu_;
  std::deque<Entry*> queue_;  // guarded by mu_; the running group at the front
};

}  // namespace brindlow
