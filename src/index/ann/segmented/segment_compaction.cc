// The background compaction of a SegmentedIndex: requests, the worker and
// its quiet period, a run and its commit, and the maintenance wait.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <system_error>

#include "index/ann/segmented/segmented_index.h"

namespace brindlow::ann {

namespace {

// Merges are background work: on a busy machine searches and inserts come
// first. Raising a thread's own nice value needs no privilege; a failure
// leaves the thread at the normal priority.
constexpr int kCompactionNice = 5;

int64_t LiveCount(const GraphIndex& segment) {
  const ann::Stats st = segment.Stats();
  return st.nodes - st.deleted;
}

}  // namespace

// ---- requests ----

bool SegmentedIndex::CanCompactLocked() const {
  const auto& items = segments_->items;
  if (items.size() < 2) return false;
  return LiveCount(*items[0].index) + LiveCount(*items[1].index) <= segment_max_nodes_;
}

void SegmentedIndex::RequestCompactionLocked() {
  if (closed_ || static_cast<int64_t>(segments_->items.size()) < compact_threshold_) return;
  RequestConsolidationLocked();
}

void SegmentedIndex::RequestConsolidationLocked() {
  if (closed_ || !CanCompactLocked()) return;
  // The worker starts with the first request: an index that never asks (a
  // snapshot opened to be searched) spends no thread. Without a thread the
  // request lapses; the next one tries again.
  if (!compaction_thread_.joinable()) {
    try {
      compaction_thread_ = std::thread([this] { CompactionWorker(); });
    } catch (const std::system_error&) {
      return;
    }
  }
  pending_.store(true);
  {
    // A slot that already holds a request keeps it: requests collapse.
    std::lock_guard lock(compact_mu_);
    compact_requested_ = true;
  }
  compact_cv_.notify_all();
}

void SegmentedIndex::RequestConsolidation() {
  std::unique_lock lock(mu_);
  RequestConsolidationLocked();
}

void SegmentedIndex::SetQuietPeriodForTesting(std::chrono::milliseconds period) {
  std::lock_guard lock(compact_mu_);
  quiet_period_ = period;
}

void SegmentedIndex::SetCompactionHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(compact_mu_);
  compaction_hook_ = std::move(hook);
}

bool SegmentedIndex::ClosedShared() const {
  std::shared_lock lock(mu_);
  return closed_;
}

// ---- worker ----

void SegmentedIndex::CompactionWorker() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCompactionNice);
  for (;;) {
    {
      std::unique_lock lock(compact_mu_);
      compact_cv_.wait(lock, [&] { return stop_requested_ || compact_requested_; });
      if (stop_requested_) return;
      compact_requested_ = false;
    }
    if (!WaitForQuietPeriod()) return;
    // compacting_ rises before pending_ falls, so a maintenance wait never
    // sees both clear while this run is still to come.
    compacting_.store(true);
    pending_.store(false);
    CompactGeneration();
    compacting_.store(false);
  }
}

bool SegmentedIndex::WaitForQuietPeriod() {
  std::unique_lock lock(compact_mu_);
  auto deadline = std::chrono::steady_clock::now() + quiet_period_;
  for (;;) {
    if (stop_requested_) return false;
    if (compact_requested_) {
      // A further request: take it and start the quiet period over.
      compact_requested_ = false;
      deadline = std::chrono::steady_clock::now() + quiet_period_;
      continue;
    }
    if (compact_cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (stop_requested_) return false;
      if (!compact_requested_) return true;
    }
  }
}

void SegmentedIndex::CompactGeneration() {
  const auto start = std::chrono::steady_clock::now();
  uint64_t epoch;
  std::shared_ptr<const SegmentList> snapshot;
  Options options;
  {
    std::shared_lock lock(mu_);
    if (closed_ || segments_->items.size() < 2) return;
    epoch = mutation_epoch_.load(std::memory_order_relaxed);
    snapshot = segments_;
    options = options_;
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(compact_mu_);
    hook = compaction_hook_;
  }
  if (hook) hook();

  // The prefix: the first segment always, then each next one while the live
  // total stays within the limit.
  const auto& items = snapshot->items;
  size_t chosen = 1;
  int64_t live = LiveCount(*items[0].index);
  while (chosen < items.size()) {
    const int64_t next = LiveCount(*items[chosen].index);
    if (live + next > segment_max_nodes_) break;
    live += next;
    ++chosen;
  }
  if (chosen < 2) return;

  // Options as stored, not the delta's defaults; no capacity hint.
  auto merged = std::make_shared<GraphIndex>(options, 0);
  size_t taken = 0;
  for (; taken < chosen; ++taken) {
    // Oldest first: an ID live in two sources keeps the newer values.
    const std::vector<BatchVector32> vectors = items[taken].index->ExportLiveVectors32();
    for (size_t i = 0; i < vectors.size(); ++i) {
      if (i % kCompactionCloseCheckEvery == 0) {
        if (hook) hook();
        if (ClosedShared()) return;
      }
      if (!merged->AddVector32(vectors[i].id, vectors[i].values).ok()) return;
    }
    if (taken + 1 >= 2 && compaction_budget_.count() > 0 &&
        std::chrono::steady_clock::now() - start >= compaction_budget_) {
      ++taken;
      break;
    }
  }
  if (!merged->CompactAdjacency().ok()) return;
  const bool quantize = options.quantize_segments;
  if (quantize && !merged->Quantize().ok()) return;
  SealedSegment sealed = MakeSealed(merged);

  std::unique_lock lock(mu_);
  if (closed_) return;
  const auto& current = segments_->items;
  bool changed = mutation_epoch_.load(std::memory_order_relaxed) != epoch || taken > current.size() ||
                 options_.quantize_segments != quantize;
  for (size_t i = 0; !changed && i < taken; ++i) changed = current[i].index != items[i].index;
  if (changed) {
    RequestCompactionLocked();
    return;
  }
  auto list = std::make_shared<SegmentList>();
  list->items.reserve(current.size() - taken + 1);
  list->max_id = sealed.max_id;
  list->items.push_back(std::move(sealed));
  for (size_t i = taken; i < current.size(); ++i) {
    list->max_id = std::max(list->max_id, current[i].max_id);
    list->items.push_back(current[i]);
  }
  // The replaced segments live on in the lists that searches and exports
  // copied, and go with the last of them.
  segments_ = std::move(list);
  ++segment_epoch_;
  RecountQuantizedLocked();
  RequestCompactionLocked();
}

// ---- maintenance wait ----

Error SegmentedIndex::WaitForMaintenance(std::stop_token stop) {
  RequestConsolidation();
  // Only the stop request wakes the polls early; nothing else notifies.
  std::mutex sleep_mu;
  std::condition_variable_any sleep_cv;
  for (;;) {
    bool possible;
    {
      std::shared_lock lock(mu_);
      if (closed_) return {};
      possible = CanCompactLocked();
    }
    const bool busy = pending_.load() || compacting_.load();
    if (!possible && !busy) return {};
    // A run discarded by a concurrent change below the threshold asks for
    // nothing again: ask here, or the wait would last until the stop.
    if (possible && !busy) RequestConsolidation();
    std::unique_lock lock(sleep_mu);
    // The stop is checked again: this library's wait may answer false when
    // the request lands between its own checks.
    if (sleep_cv.wait_for(lock, stop, kMaintenancePollInterval, [&] { return stop.stop_requested(); }) ||
        stop.stop_requested()) {
      return ErrStopped;
    }
  }
}

}  // namespace brindlow::ann
