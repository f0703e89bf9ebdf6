// The background compaction of a SegmentedIndex: requests, the worker and
// its quiet period, a run and its commit, and the maintenance wait.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "index/ann/segmented_index.h"

namespace brindlow::ann {

namespace {

// Merges are background work: on a busy machine searches and inserts come
// first. Raising a thread's own nice value needs no privilege; a failure
// leaves the thread at the normal priority.
constexpr int kCompactionNice = 5;

int64_t liveCount(const AnnIndex& segment) {
  const ann::Stats st = segment.Stats();
  return st.Nodes - st.Deleted;
}

}  // namespace

// ---- requests ----

bool SegmentedIndex::canCompactLocked() const {
  const auto& items = segments_->items;
  if (items.size() < 2) return false;
  return liveCount(*items[0].index) + liveCount(*items[1].index) <= segmentMaxNodes_;
}

void SegmentedIndex::requestCompactionLocked() {
  if (closed_ || static_cast<int64_t>(segments_->items.size()) < compactThreshold_) return;
  requestConsolidationLocked();
}

void SegmentedIndex::requestConsolidationLocked() {
  if (closed_ || !canCompactLocked()) return;
  pending_.store(true);
  {
    // A slot that already holds a request keeps it: requests collapse.
    std::lock_guard lock(compactMu_);
    compactRequested_ = true;
  }
  compactCv_.notify_all();
}

void SegmentedIndex::RequestConsolidation() {
  std::unique_lock lock(mu_);
  requestConsolidationLocked();
}

void SegmentedIndex::SetQuietPeriodForTesting(std::chrono::milliseconds period) {
  std::lock_guard lock(compactMu_);
  quietPeriod_ = period;
}

bool SegmentedIndex::closedShared() const {
  std::shared_lock lock(mu_);
  return closed_;
}

// ---- worker ----

void SegmentedIndex::compactionWorker() {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kCompactionNice);
  for (;;) {
    {
      std::unique_lock lock(compactMu_);
      compactCv_.wait(lock, [&] { return stopRequested_ || compactRequested_; });
      if (stopRequested_) return;
      compactRequested_ = false;
    }
    if (!waitForQuietPeriod()) return;
    // compacting_ rises before pending_ falls, so a maintenance wait never
    // sees both clear while this run is still to come.
    compacting_.store(true);
    pending_.store(false);
    compactGeneration();
    compacting_.store(false);
  }
}

bool SegmentedIndex::waitForQuietPeriod() {
  std::unique_lock lock(compactMu_);
  auto deadline = std::chrono::steady_clock::now() + quietPeriod_;
  for (;;) {
    if (stopRequested_) return false;
    if (compactRequested_) {
      // A further request: take it and start the quiet period over.
      compactRequested_ = false;
      deadline = std::chrono::steady_clock::now() + quietPeriod_;
      continue;
    }
    if (compactCv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      if (stopRequested_) return false;
      if (!compactRequested_) return true;
    }
  }
}

void SegmentedIndex::compactGeneration() {
  const auto start = std::chrono::steady_clock::now();
  uint64_t epoch;
  std::shared_ptr<const SegmentList> snapshot;
  Options options;
  {
    std::shared_lock lock(mu_);
    if (closed_ || segments_->items.size() < 2) return;
    epoch = mutationEpoch_.load(std::memory_order_relaxed);
    snapshot = segments_;
    options = options_;
  }

  // The prefix: the first segment always, then each next one while the live
  // total stays within the limit.
  const auto& items = snapshot->items;
  size_t chosen = 1;
  int64_t live = liveCount(*items[0].index);
  while (chosen < items.size()) {
    const int64_t next = liveCount(*items[chosen].index);
    if (live + next > segmentMaxNodes_) break;
    live += next;
    ++chosen;
  }
  if (chosen < 2) return;

  // Options as stored, not the delta's defaults; no capacity hint.
  auto merged = std::make_shared<AnnIndex>(options, 0);
  size_t taken = 0;
  for (; taken < chosen; ++taken) {
    // Oldest first: an ID live in two sources keeps the newer values.
    const std::vector<BatchVector32> vectors = items[taken].index->ExportLiveVectors32();
    for (size_t i = 0; i < vectors.size(); ++i) {
      if (i % kCompactionCloseCheckEvery == 0 && closedShared()) return;
      if (merged->AddVector32(vectors[i].ID, vectors[i].Values)) return;
    }
    if (taken + 1 >= 2 && compactionBudget_.count() > 0 &&
        std::chrono::steady_clock::now() - start >= compactionBudget_) {
      ++taken;
      break;
    }
  }
  if (merged->CompactAdjacency()) return;
  const bool quantize = options.QuantizeSegments;
  if (quantize && merged->Quantize()) return;
  SealedSegment sealed = makeSealed(merged);

  std::unique_lock lock(mu_);
  if (closed_) return;
  const auto& current = segments_->items;
  bool changed = mutationEpoch_.load(std::memory_order_relaxed) != epoch || taken > current.size() ||
                 options_.QuantizeSegments != quantize;
  for (size_t i = 0; !changed && i < taken; ++i) changed = current[i].index != items[i].index;
  if (changed) {
    requestCompactionLocked();
    return;
  }
  auto list = std::make_shared<SegmentList>();
  list->items.reserve(current.size() - taken + 1);
  list->maxID = sealed.maxID;
  list->items.push_back(std::move(sealed));
  for (size_t i = taken; i < current.size(); ++i) {
    list->maxID = std::max(list->maxID, current[i].maxID);
    list->items.push_back(current[i]);
  }
  // The replaced segments live on in the lists that searches and exports
  // copied, and go with the last of them.
  segments_ = std::move(list);
  ++segmentEpoch_;
  recountQuantizedLocked();
  requestCompactionLocked();
}

// ---- maintenance wait ----

Error SegmentedIndex::WaitForMaintenance(const Context& ctx) {
  RequestConsolidation();
  for (;;) {
    bool possible;
    {
      std::shared_lock lock(mu_);
      if (closed_) return {};
      possible = canCompactLocked();
    }
    const bool busy = pending_.load() || compacting_.load();
    if (!possible && !busy) return {};
    // A run discarded by a concurrent change below the threshold asks for
    // nothing again: ask here, or the wait would last as long as ctx.
    if (possible && !busy) RequestConsolidation();
    if (ctx.WaitFor(kMaintenancePollInterval)) return ctx.Err();
  }
}

}  // namespace brindlow::ann
