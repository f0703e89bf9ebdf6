// WriteQueue: writers that arrive while another write holds the shard wait
// in line, and the first in line runs the whole line at once, so that one
// log flush covers every write of it (group commit). Each write keeps its
// place in arrival order, and each caller gets its own write's answer only
// once the leader has finished the group.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <span>

#include "absl/functional/function_ref.h"
#include "base/error.h"

namespace brindlow::core {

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

  // Runs a group: every entry's writes, in order, setting each result.
  using RunGroup = absl::FunctionRef<void(std::span<Entry* const>)>;

  // At most max_group entries (at least 1) run in one group.
  explicit WriteQueue(size_t max_group) : max_group_(max_group < 1 ? 1 : max_group) {}
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Queues entry and returns its result: either a leader ran it, or it came
  // to the front and ran the entries queued by then (itself first) through
  // run. entry must stay alive until the call returns.
  Error Submit(Entry& entry, RunGroup run);

  // Entries queued now, the running group's included.
  size_t Queued() const;

 private:
  const size_t max_group_;
  mutable std::mutex mu_;
  std::deque<Entry*> queue_;  // guarded by mu_; the running group at the front
};

}  // namespace brindlow::core
