// The bounded fan-out behind every multi-shard operation.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace brindlow::core::shard_internal {

using TaskFn = std::function<Error(size_t)>;

// The errors in the order given, each text once: shards that refuse a
// request alike (a k of 0, a dimension above their limit) answer one error,
// not one per shard.
Error JoinShardErrors(const std::vector<Error>& errors);

// Runs fn(i) once for every i below tasks, at most width calls at once (1
// when width <= 0), and returns when all have finished; no task is
// cancelled by another's failure. The caller runs tasks itself beside at
// most width - 1 threads started for this call alone; a thread the system
// refuses leaves its tasks to the others. The errors are joined in the
// order the tasks failed (JoinShardErrors). For the rare calls (opening and
// closing shards).
Error RunTasks(size_t tasks, int64_t width, const TaskFn& fn);

// The same contract over threads kept between calls, for the fan-outs of
// every request: starting threads per call costs more than a short search.
//
// A call offers its tasks to the pool's helpers and runs them itself too:
// it waits only for tasks a helper has already started, never for a helper
// to become free. So a fan-out inside a task (nesting) or many calls at
// once never wait on a pool they occupy; when every helper is busy the
// caller runs all its tasks alone. Helpers start on first need, at most
// max_helpers of them, and are joined when the pool is destroyed.
class FanOutPool {
 public:
  explicit FanOutPool(size_t max_helpers) : max_helpers_(max_helpers) {}
  ~FanOutPool();
  FanOutPool(const FanOutPool&) = delete;
  FanOutPool& operator=(const FanOutPool&) = delete;

  Error Run(size_t tasks, int64_t width, const TaskFn& fn);

 private:
  struct Job;

  // Takes tasks of job until none is left.
  static void Help(Job& job);
  void HelperLoop();

  const size_t max_helpers_;
  std::mutex mu_;
  std::condition_variable wake_;
  // One entry per helper a call asks for; a job's leftover entries are
  // withdrawn when its call returns.
  std::deque<std::shared_ptr<Job>> offers_;
  std::vector<std::thread> helpers_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace brindlow::core::shard_internal
