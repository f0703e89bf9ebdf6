// WorkerPool: the threads handlers run on.
//
// Threads start on demand, when a task finds no idle worker, up to
// max_threads; past that (or when the system refuses a thread) tasks wait in
// the queue for a worker to come free. Workers beyond keep_idle retire after
// idle_timeout without work, so a burst leaves no threads behind. Both
// front ends run their handlers on one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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
  void JoinRetired();

  const WorkerPoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  std::list<std::thread> threads_;     // alive workers
  std::vector<std::thread> retired_;   // ended workers, joined by the next caller
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace brindlow::api
