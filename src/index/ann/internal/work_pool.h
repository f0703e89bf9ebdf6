// WorkPool: a few kept threads that help calls run their parallel part (a
// segmented search's segments, a graph batch's linking) without starting
// threads per call.
//
// Run(workers, fn) calls fn(slot) once for each slot 0..workers-1 and returns
// when all have ended. Slot 0 runs on the calling thread; the others are
// offered to the pool threads. When the caller finishes its own slot it takes
// back the offers no pool thread has started and runs them itself, so a call
// completes even when every pool thread is busy with other calls (or the pool
// is stopped). Threads start on first use, at most `threads` of them, and are
// joined by Stop or the destructor.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/functional/function_ref.h"

namespace brindlow::ann {

class WorkPool {
 public:
  explicit WorkPool(size_t threads);
  ~WorkPool();

  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  void Run(size_t workers, absl::FunctionRef<void(size_t)> fn);

  // Joins the threads; later calls run every slot on the caller. Idempotent.
  void Stop();

 private:
  struct Call {
    absl::FunctionRef<void(size_t)>* fn;
    size_t outstanding = 0;  // offers taken by pool threads and not yet ended
  };
  struct Offer {
    Call* call;
    size_t slot;
  };

  void WorkerLoop();

  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<Offer> queue_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
};

}  // namespace brindlow::ann
