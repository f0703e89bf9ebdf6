/*
 * Run calls fn once for each slot in 0..workers-1. Slot 0 runs on the caller, and the others are
 * offered through a queue to lazily started threads. The caller then takes back every offer no
 * thread has started and waits until the started ones finish. Call lives on the caller's stack, so
 * that wait must end before Run returns. mu_ guards the queue, the threads, stopped_ and each
 * Call's outstanding count.
 */
#include "index/ann/internal/work_pool.h"

#include <algorithm>
#include <system_error>

namespace brindlow::ann {

// With zero threads every Run executes all slots on the caller.
WorkPool::WorkPool(size_t threads) : max_threads_(threads) { queue_.reserve(16); }

WorkPool::~WorkPool() { Stop(); }

void WorkPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // The threads are joined outside the lock so WorkerLoop can take mu_ and drain the queue
    // before exiting.
    threads.swap(threads_);
  }
  work_.notify_all();
  for (std::thread& t : threads) t.join();
}

void WorkPool::Run(size_t workers, absl::FunctionRef<void(size_t)> fn) {
  if (workers == 0) return;
  Call call{&fn};
  bool offered = false;
  if (workers > 1 && max_threads_ > 0) {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      // The pool only grows, to min(max_threads_, workers - 1): with a maximum of 4 and 3 workers,
      // it starts 2 threads.
      while (threads_.size() < std::min(max_threads_, workers - 1)) {
        // A system out of threads leaves the pool as large as it got: the
        // slots no thread starts are taken back below and run here.
        try {
          threads_.emplace_back([this] { WorkerLoop(); });
        } catch (const std::system_error&) {
          break;
        }
      }
      // Every slot is offered even when fewer threads exist; the take-back below runs the rest.
      for (size_t slot = 1; slot < workers; ++slot) queue_.push_back(Offer{&call, slot});
      offered = true;
    }
  }
  if (offered) {
    if (workers == 2) {
      work_.notify_one();
    } else {
      work_.notify_all();
    }
  }

  fn(0);

  // No offers were made (one worker, no threads or a stopped pool), so every slot runs here in
  // order.
  if (!offered) {
    for (size_t slot = 1; slot < workers; ++slot) fn(slot);
    return;
  }
  // Take back what no pool thread started, in slot order.
  size_t taken[8];
  size_t taken_count = 0;
  std::vector<size_t> more;
  {
    std::lock_guard lock(mu_);
    auto keep = queue_.begin();
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->call != &call) {
        *keep++ = *it;
      } else if (taken_count < 8) {
        taken[taken_count++] = it->slot;
      } else {
        more.push_back(it->slot);
      }
    }
    queue_.erase(keep, queue_.end());
  }
  for (size_t i = 0; i < taken_count; ++i) fn(taken[i]);
  for (size_t slot : more) fn(slot);

  std::unique_lock lock(mu_);
  // outstanding rises under mu_ as a worker takes an offer, so once no unstarted offer is left,
  // zero means every slot has finished.
  done_.wait(lock, [&] { return call.outstanding == 0; });
}

void WorkPool::WorkerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopped and drained
    const Offer offer = queue_.front();
    queue_.erase(queue_.begin());
    ++offer.call->outstanding;
    lock.unlock();
    (*offer.call->fn)(offer.slot);
    lock.lock();
    // notify_all, since several Runs may wait on done_ for different calls.
    if (--offer.call->outstanding == 0) done_.notify_all();
  }
}

}  // namespace brindlow::ann
