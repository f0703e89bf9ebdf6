#include "core/shard/internal/fan_out.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace brindlow::core::shard_internal {

Error JoinShardErrors(const std::vector<Error>& errors) {
  std::vector<Error> distinct;
  for (const Error& err : errors) {
    const bool repeated = std::any_of(distinct.begin(), distinct.end(), [&err](const Error& seen) {
      return seen.code() == err.code() && seen.message() == err.message();
    });
    if (!repeated) distinct.push_back(err);
  }
  return Join(distinct);
}

Error RunTasks(size_t tasks, int64_t width, const TaskFn& fn) {
  if (tasks == 0) return {};
  const size_t workers = width <= 0 ? 1 : std::min(tasks, static_cast<size_t>(width));
  std::atomic<size_t> next{0};
  std::mutex errors_mu;
  std::vector<Error> errors;  // in failure order
  // Each worker takes the next task until none is left; a worker is one of
  // the width's permits.
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < tasks;) {
      Error err = fn(i);
      if (!err.ok()) {
        std::lock_guard<std::mutex> lock(errors_mu);
        errors.push_back(std::move(err));
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t w = 1; w < workers; w++) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      // At the thread limit: the threads that did start and the caller
      // take the remaining tasks.
      break;
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  return JoinShardErrors(errors);
}

struct FanOutPool::Job {
  Job(size_t n, const TaskFn& f) : tasks(n), fn(&f) {}
  const size_t tasks;
  // Read only after taking a task below tasks, so only while the call that
  // owns fn is waiting for that task.
  const TaskFn* fn;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable all_done;
  size_t done = 0;            // guarded by mu
  std::vector<Error> errors;  // guarded by mu; in failure order
};

void FanOutPool::Help(Job& job) {
  for (size_t i; (i = job.next.fetch_add(1)) < job.tasks;) {
    Error err = (*job.fn)(i);
    std::lock_guard<std::mutex> lock(job.mu);
    if (!err.ok()) job.errors.push_back(std::move(err));
    if (++job.done == job.tasks) job.all_done.notify_all();
  }
}

Error FanOutPool::Run(size_t tasks, int64_t width, const TaskFn& fn) {
  if (tasks == 0) return {};
  const size_t workers = width <= 0 ? 1 : std::min(tasks, static_cast<size_t>(width));
  auto job = std::make_shared<Job>(tasks, fn);
  const size_t wanted = std::min(workers - 1, max_helpers_);
  if (wanted > 0) {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t h = 0; h < wanted; h++) offers_.push_back(job);
    // Start helpers only for offers no idle helper will take.
    for (size_t missing = wanted > idle_ ? wanted - idle_ : 0; missing > 0 && helpers_.size() < max_helpers_;
         missing--) {
      try {
        helpers_.emplace_back([this] { HelperLoop(); });
      } catch (const std::system_error&) {
        break;  // at the thread limit: the caller and the running helpers take the tasks
      }
    }
    for (size_t h = 0; h < wanted; h++) wake_.notify_one();
  }
  Help(*job);
  {
    std::unique_lock<std::mutex> lock(job->mu);
    job->all_done.wait(lock, [&] { return job->done == job->tasks; });
  }
  if (wanted > 0) {
    // Offers no helper took would only find the tasks gone.
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(offers_, job);
  }
  return JoinShardErrors(job->errors);
}

void FanOutPool::HelperLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    idle_++;
    wake_.wait(lock, [this] { return stop_ || !offers_.empty(); });
    idle_--;
    if (stop_) return;
    std::shared_ptr<Job> job = std::move(offers_.front());
    offers_.pop_front();
    lock.unlock();
    Help(*job);
    job.reset();
    lock.lock();
  }
}

FanOutPool::~FanOutPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : helpers_) t.join();
}

}  // namespace brindlow::core::shard_internal
