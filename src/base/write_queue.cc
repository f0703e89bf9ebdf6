#include "base/write_queue.h"

#include <algorithm>
#include <vector>

namespace brindlow {

Error WriteQueue::SubmitWith(Entry& entry, void* fn, Thunk thunk) {
  std::unique_lock lock(mu_);
  queue_.push_back(&entry);
  entry.cv.wait(lock, [&] { return entry.done || queue_.front() == &entry; });
  if (entry.done) return entry.result;

  // The leader: the entries behind it join until the group is full. Those
  // that arrive while it runs wait for the next group.
  const size_t n = std::min(queue_.size(), max_group_);
  std::vector<Entry*> group(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  lock.unlock();
  thunk(fn, group);
  lock.lock();
  // Only pushes happened meanwhile: the group is still the front.
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
  for (Entry* e : group) {
    if (e == &entry) continue;
    e->done = true;
    e->cv.notify_one();
  }
  if (!queue_.empty()) queue_.front()->cv.notify_one();
  return entry.result;
}

size_t WriteQueue::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

}  // namespace brindlow
