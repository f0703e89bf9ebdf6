#include "core/shard/internal/fan_out.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace brindlow::core::shard_internal {

Error RunTasks(size_t tasks, int64_t width, const std::function<Error(size_t)>& fn) {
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
  return Join(errors);
}

}  // namespace brindlow::core::shard_internal
