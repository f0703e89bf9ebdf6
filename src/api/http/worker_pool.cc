#include "api/http/worker_pool.h"

#include <pthread.h>

#include <exception>
#include <iterator>
#include <utility>

namespace brindlow::api {

WorkerPool::WorkerPool(WorkerPoolOptions options) : options_(std::move(options)) {}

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
      try {
        threads_.emplace_back();
        auto self = std::prev(threads_.end());
        // The worker takes the lock before it looks at self, so the handle
        // is in place by then.
        *self = std::thread([this, self] { Run(self); });
      } catch (const std::exception& e) {
        threads_.pop_back();
        error = e.what();
        if (threads_.empty()) {
          tasks_.pop_back();
          accepted = false;
        }
      }
    }
    ended.swap(retired_);
  }
  for (std::thread& t : ended) t.join();
  if (!error.empty() && options_.on_thread_error) options_.on_thread_error(error);
  return accepted;
}

void WorkerPool::Run(std::list<std::thread>::iterator self) {
  pthread_setname_np(pthread_self(), options_.thread_name.c_str());
  std::unique_lock<std::mutex> lock(mu_);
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
  for (std::thread& t : alive) t.join();
  for (std::thread& t : ended) t.join();
}

size_t WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return threads_.size();
}

}  // namespace brindlow::api
