// WorkerPool: the threads handlers run on.
//
// Threads start on demand, when a task finds no idle worker, up to
// max_threads; past that (or when the system refuses a thread) tasks wait in
// the queue for a worker to come free. With grow_after set, threads past
// keep_idle start only once the queue has stood still that long. Workers
// beyond keep_idle retire after idle_timeout without work, so a burst leaves
// no threads behind. Both front ends run their handlers on one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace brindlow::api {

// Handlers a front end runs at once at most; further calls wait in the queue.
inline constexpr size_t kMaxHandlerThreads = 256;

struct WorkerPoolOptions {
  size_t max_threads = 1;
  size_t keep_idle = 1;
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(10);
  // Zero: a task that finds no idle worker starts a thread at once. Above
  // zero: past keep_idle threads, one starts only when no queued task has
  // begun for this long, that is when every worker is held by a task that
  // does not end soon (a slow client, say). Short tasks from many clients
  // then queue for the threads there are, instead of starting a thread each
  // only to contend for the same processors.
  std::chrono::steady_clock::duration grow_after{};
  // Names the threads (at most 15 characters).
  std::string thread_name = "worker";
  // Told when a thread cannot be started; called with no lock held.
  std::function<void(std::string_view)> on_thread_error;
};

class WorkerPool {
 public:
  using Task = std::function<void()>;

  explicit WorkerPool(WorkerPoolOptions options);
  // Runs the queued tasks, then joins every worker.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues the task. False, with the task dropped, only when no worker
  // exists and none can be started: nothing would ever run it.
  [[nodiscard]] bool Submit(Task task);

  // Runs what is queued and joins every worker; Submit fails afterwards.
  void Stop();

  // Threads alive now.
  size_t Threads() const;

 private:
  void Run(std::list<std::thread>::iterator self);
  // Starts a worker; under mu_. The error when the system refuses one.
  std::string StartWorkerLocked();
  // Starts threads when the queue stands still (grow_after).
  void Watch();

  const WorkerPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::list<std::thread> threads_;     // alive workers
  std::vector<std::thread> retired_;   // ended workers, joined by the next caller
  size_t idle_ = 0;
  bool stopping_ = false;
  uint64_t begun_ = 0;          // tasks taken from the queue so far
  size_t starting_ = 0;         // workers started that have not yet run
  std::condition_variable watch_cv_;
  bool watcher_asleep_ = false;  // waiting for a queue to watch
  std::thread watcher_;          // with grow_after only
};

}  // namespace brindlow::api
