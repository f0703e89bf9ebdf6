#include "api/http/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

namespace brindlow::api {

namespace {
// At most this many threads start at once when the queue stands still.
constexpr size_t kMostStartedAtOnce = 64;
}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(std::move(options)) {
  // Up to keep_idle threads start at once anyway: a watcher would have
  // nothing to start. Without one (the system refused it), threads start
  // at once as they would without grow_after.
  if (options_.grow_after > std::chrono::steady_clock::duration::zero() && options_.max_threads > options_.keep_idle) {
    try {
      watcher_ = std::thread([this] { Watch(); });
    } catch (const std::exception&) {
    }
  }
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(Task task) {
  std::vector<std::thread> ended;
  std::string error;
  bool accepted = true;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    tasks_.push_back(std::move(task));
    if (tasks_.size() <= idle_) {
      cv_.notify_one();
    } else if (threads_.size() < options_.max_threads) {
      if (!watcher_.joinable() || threads_.size() < std::max<size_t>(options_.keep_idle, 1)) {
        error = StartWorkerLocked();
        if (!error.empty() && threads_.empty()) {
          tasks_.pop_back();
          accepted = false;
        }
      } else if (watcher_asleep_) {
        watcher_asleep_ = false;
        watch_cv_.notify_one();
      }
    }
    ended.swap(retired_);
  }
  for (std::thread& t : ended) t.join();
  if (!error.empty() && options_.on_thread_error) options_.on_thread_error(error);
  return accepted;
}

std::string WorkerPool::StartWorkerLocked() {
  try {
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    // The worker takes the lock before it looks at self, so the handle
    // is in place by then.
    *self = std::thread([this, self] { Run(self); });
    starting_++;
    return std::string();
  } catch (const std::exception& e) {
    threads_.pop_back();
    return e.what();
  }
}

void WorkerPool::Watch() {
  pthread_setname_np(pthread_self(), options_.thread_name.c_str());
  std::unique_lock<std::mutex> lock(mu_);
  // Tasks wait with no worker free to take them, and another may start.
  auto starved = [&] { return tasks_.size() > idle_ + starting_ && threads_.size() < options_.max_threads; };
  size_t stalls = 0;
  while (!stopping_) {
    if (!starved()) {
      watcher_asleep_ = true;
      watch_cv_.wait(lock, [&] { return stopping_ || !watcher_asleep_; });
      watcher_asleep_ = false;
      stalls = 0;
      continue;
    }
    const uint64_t begun = begun_;
    watch_cv_.wait_for(lock, options_.grow_after, [&] { return stopping_; });
    if (stopping_ || !starved()) continue;
    if (begun_ != begun) {
      stalls = 0;
      continue;
    }
    // Not one task began for a whole interval: every worker is held. The
    // longer that lasts, the more threads start at once, so a crowd of
    // held workers is matched quickly while a single stall costs one.
    stalls++;
    size_t n = std::min({tasks_.size() - idle_ - starting_, options_.max_threads - threads_.size(),
                         size_t{1} << std::min<size_t>(stalls - 1, 6), kMostStartedAtOnce});
    std::string error;
    for (size_t i = 0; i < n && error.empty(); i++) error = StartWorkerLocked();
    if (!error.empty() && options_.on_thread_error) {
      lock.unlock();
      options_.on_thread_error(error);
      lock.lock();
    }
  }
}

void WorkerPool::Run(std::list<std::thread>::iterator self) {
  pthread_setname_np(pthread_self(), options_.thread_name.c_str());
  std::unique_lock<std::mutex> lock(mu_);
  starting_--;
  for (;;) {
    while (tasks_.empty() && !stopping_) {
      idle_++;
      bool woken = cv_.wait_for(lock, options_.idle_timeout, [&] { return !tasks_.empty() || stopping_; });
      idle_--;
      if (!woken && threads_.size() > options_.keep_idle) {
        // Retire: the handle goes to whoever joins next.
        retired_.push_back(std::move(*self));
        threads_.erase(self);
        return;
      }
    }
    if (tasks_.empty()) return;  // stopping, nothing left
    Task task = std::move(tasks_.front());
    tasks_.pop_front();
    begun_++;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks catch their own failures; one that escapes ends only itself.
    }
    task = nullptr;  // released outside the lock
    lock.lock();
  }
}

void WorkerPool::Stop() {
  std::list<std::thread> alive;
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    alive.swap(threads_);
    ended.swap(retired_);
  }
  cv_.notify_all();
  watch_cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  for (std::thread& t : alive) t.join();
  for (std::thread& t : ended) t.join();
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

}  // namespace brindlow::api
