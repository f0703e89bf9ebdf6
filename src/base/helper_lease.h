// HelperLease: places for the helper threads that split one call's CPU work
// (a batch search, a batch's journal encoding), shared across the process:
// at most one per usable processor among all calls at once. Many calls at
// once would otherwise each start a helper per processor, and every thread
// brings a stack and a heap arena of its own to a machine whose processors
// are all busy anyway.
//
// A lease takes as many places as are free now, never waits, and gives them
// back when it goes (after the call has joined its helpers). RunParts runs
// the parts on the calling thread and the leased helpers, so a call that
// got no place still runs, on its own thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace brindlow {

class HelperLease {
 public:
  // Up to want places, as many as are free now.
  explicit HelperLease(size_t want);
  ~HelperLease();
  HelperLease(const HelperLease&) = delete;
  HelperLease& operator=(const HelperLease&) = delete;

  size_t count() const { return count_; }

 private:
  size_t count_ = 0;
};

// Runs job(0) .. job(parts - 1): jobs 1 to lease.count() on helper threads,
// the rest on the calling thread, which thus never waits for a place. A
// part no thread can be started for (the system at its thread limit) runs
// here too. Returns once every part has run.
template <typename Job>
void RunParts(const HelperLease& lease, size_t parts, const Job& job) {
  std::vector<std::thread> threads;
  const size_t helpers = std::min(lease.count(), parts > 0 ? parts - 1 : 0);
  threads.reserve(helpers);
  size_t started = 0;
  while (started < helpers) {
    try {
      threads.emplace_back([&job, p = started + 1] { job(p); });
    } catch (const std::system_error&) {
      break;
    }
    started++;
  }
  if (parts > 0) job(0);
  for (size_t p = started + 1; p < parts; p++) job(p);
  for (std::thread& t : threads) t.join();
}

}  // namespace brindlow
