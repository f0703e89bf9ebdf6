/*
 * Holds vectors as one mutable delta graph plus a list of sealed graphs. Inserts fill the delta
 * under ingestMu_; when it reaches segmentMaxNodes_ it is packed, optionally quantised, and
 * appended to a fresh copy of the segment list, and an empty delta takes its place. Deletes
 * tombstone the ID in the delta and in every sealed segment whose ID range covers it. Searches
 * copy the list, delta and route directory under a shared mu_, fan per-segment searches out over
 * pooled workers and merge their top-k lists. Close stops the compaction thread before it takes
 * the state apart.
 */
#include "index/ann/segmented_index.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace brindlow::ann {

namespace {

// Go's Atoi: an optional sign and decimal digits, nothing else, no overflow.
std::optional<int64_t> parseDecimal(std::string_view text) {
  // A second sign fails too, because from_chars into an unsigned type accepts no sign, so "+-5" is
  // rejected; "+" alone is rejected at the next empty check.
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, magnitude);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  // A negative value may reach 2^63 so that "-9223372036854775808" parses to INT64_MIN, while a
  // positive one stops at INT64_MAX.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  if (magnitude > limit) return std::nullopt;
  // Negating 2^63 as int64_t would overflow, so that one magnitude maps straight to INT64_MIN.
  if (negative) return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

// An unset variable becomes nullopt, which the env parsers below turn into their defaults.
std::optional<std::string_view> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// Counts the CPUs in this thread's affinity mask; a failed call or an empty mask gives 1, so the
// result is never zero.
size_t usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 1;
}

// One item of an insert call, whatever its precision.
struct DoubleItem {
  int64_t ID;
  std::span<const double> Values;
};

// Picks the float32 or float64 insert at compile time from the element type of Values.
template <typename Item>
Error insertInto(AnnIndex& delta, const Item& item) {
  using Value = typename std::remove_cvref_t<decltype(item.Values)>::value_type;
  if constexpr (std::is_same_v<Value, float>) {
    return delta.AddVector32(item.ID, item.Values);
  } else {
    return delta.AddVector(item.ID, item.Values);
  }
}

}  // namespace

// Unset, unparsable or below-2 values fall back to the default: "1" gives the default, "8" gives
// 8.
int64_t compactThresholdFromEnv(std::optional<std::string_view> value) {
  if (!value) return kDefaultCompactThreshold;
  const std::optional<int64_t> n = parseDecimal(*value);
  if (!n || *n < 2) return kDefaultCompactThreshold;
  return *n;
}

// Zero, negative or unparsable values give the default budget.
std::chrono::milliseconds compactionBudgetFromEnv(std::optional<std::string_view> value) {
  if (!value) return kDefaultCompactionBudget;
  const std::optional<int64_t> n = parseDecimal(*value);
  if (!n || *n <= 0) return kDefaultCompactionBudget;
  return std::chrono::milliseconds(*n);
}

// Fills unset or non-positive graph parameters (M 16, EfConstruction 64, EfSearch 32); each new
// delta is built from this.
Options ingestOptions(const Options& options) {
  Options out = options;
  if (out.M <= 0) out.M = 16;
  if (out.EfConstruction <= 0) out.EfConstruction = 64;
  if (out.EfSearch <= 0) out.EfSearch = 32;
  return out;
}

// Merges two lists sorted by distance into dst, keeping at most k; k <= 0 yields an empty list and
// duplicate IDs are kept. dst is cleared first, so it must not be either input. Example: left
// [(0.1,5),(0.3,2)], right [(0.1,3)], k=2 gives (0.1,3),(0.1,5).
std::vector<Result>& mergeSortedTopK(std::span<const Result> left, std::span<const Result> right, int k,
                                     std::vector<Result>& dst) {
  dst.clear();
  const size_t limit = k > 0 ? static_cast<size_t>(k) : 0;
  size_t i = 0, j = 0;
  while (dst.size() < limit && (i < left.size() || j < right.size())) {
    bool takeLeft;
    if (j >= right.size()) {
      takeLeft = true;
    } else if (i >= left.size()) {
      takeLeft = false;
    } else {
      const Result& l = left[i];
      const Result& r = right[j];
      // Equal distances go to the lower ID; on an equal ID the left entry wins.
      takeLeft = l.Distance < r.Distance || (l.Distance == r.Distance && l.ID <= r.ID);
    }
    dst.push_back(takeLeft ? left[i++] : right[j++]);
  }
  return dst;
}

// ---- search workers ----

// A search task's buffers: its running top-k, the buffer the next merge
// writes into, and the buffer a segment search fills. The caller's worker
// also holds the routed selection and the buffers of the final merges.
struct SegmentedIndex::SearchWorker {
  std::vector<Result> local;
  std::vector<Result> spare;
  std::vector<Result> scratch;
  // Sealed-segment positions chosen by routing; only the leader's is used.
  std::vector<uint32_t> order;
  std::vector<routedSegment> routeScratch;
  std::vector<Result> mergeA;
  std::vector<Result> mergeB;

  // Clears the three per-task buffers and keeps their capacity, reserving k so merges do not grow
  // them; order and the merge buffers are left as they are.
  void Reset(size_t k) {
    for (std::vector<Result>* b : {&local, &spare, &scratch}) {
      b->clear();
      if (b->capacity() < k) b->reserve(k);
    }
  }
};

// One search call, shared by its tasks.
struct SegmentedIndex::SearchCall {
  const SearchView* view;
  std::span<const double> query;
  int k = 0;
  // The per-segment candidate list size, taken from k and EfSearch.
  int ef = 0;
  const std::vector<uint32_t>* order = nullptr;  // routed positions; null: every position
  size_t sealedJobs = 0;                         // jobs below this are sealed segments, the next the delta
  // Next job to claim; each task fetch_adds it, so each job is searched once.
  std::atomic<size_t> next{0};
  // Set on the first segment error; tasks stop claiming, and the caller returns err.
  std::atomic<bool> failed{false};
  std::mutex errMu;
  Error err;
  // Slot 0 is the leader's worker; other slots get a pooled one the first time they run, kept in
  // owned so the call gives it back.
  SearchWorker* workers[kMaxSearchWorkers] = {};
  std::unique_ptr<SearchWorker> owned[kMaxSearchWorkers];
};

// Takes a pooled worker for the caller's scope and gives it back on every return path.
class SegmentedIndex::WorkerLease {
 public:
  explicit WorkerLease(SegmentedIndex* index) : index_(index), worker_(index->takeWorker()) {}
  ~WorkerLease() { index_->returnWorker(std::move(worker_)); }
  SearchWorker* get() const { return worker_.get(); }

 private:
  SegmentedIndex* index_;
  std::unique_ptr<SearchWorker> worker_;
};

// The pool lock is released before allocating when the pool is empty.
std::unique_ptr<SegmentedIndex::SearchWorker> SegmentedIndex::takeWorker() {
  {
    std::lock_guard lock(workerPoolMu_);
    if (!workerPool_.empty()) {
      std::unique_ptr<SearchWorker> w = std::move(workerPool_.back());
      workerPool_.pop_back();
      return w;
    }
  }
  return std::make_unique<SearchWorker>();
}

// Owned slots that never ran hold null and are skipped.
void SegmentedIndex::returnWorker(std::unique_ptr<SearchWorker> worker) {
  if (!worker) return;
  std::lock_guard lock(workerPoolMu_);
  workerPool_.push_back(std::move(worker));
}

// ---- construction and close ----

SegmentedIndex::SegmentedIndex(const Options& options, int64_t segmentMaxNodes)
    : segments_(std::make_shared<const SegmentList>()),
      segmentMaxNodes_(segmentMaxNodes > 0 ? segmentMaxNodes : kDefaultSegmentMaxNodes),
      options_(options),
      compactThreshold_(compactThresholdFromEnv(environment("BRINDLOW_COMPACTION_THRESHOLD"))),
      compactionBudget_(compactionBudgetFromEnv(environment("BRINDLOW_COMPACTION_BUDGET_MS"))),
      quantizeSegments_(options.QuantizeSegments),
      processors_(usableProcessors()),
      searchPool_(std::min(kMaxSearchWorkers, processors_) - 1) {
  // The delta exists before the compaction thread starts reading the index.
  delta_ = newDeltaLocked();
  workerPool_.reserve(kMaxSearchWorkers * 2);
  // Started last, after every member the thread reads has been initialised.
  compactionThread_ = std::thread([this] { compactionWorker(); });
}

// Close returns early once closed_ is set, so closing before destruction closes nothing twice.
SegmentedIndex::~SegmentedIndex() { (void)Close(); }

std::unique_ptr<SegmentedIndex> NewSegmentedIndex(const Options& options, int64_t segmentMaxNodes) {
  return std::make_unique<SegmentedIndex>(options, segmentMaxNodes);
}

// Reads options_, so callers hold mu_ except during construction.
std::shared_ptr<AnnIndex> SegmentedIndex::newDeltaLocked() const {
  return std::make_shared<AnnIndex>(ingestOptions(options_), 0);
}

// minID/maxID come from the live ID range; a segment with no live IDs keeps the default range in
// the SealedSegment.
SegmentedIndex::SealedSegment SegmentedIndex::makeSealed(std::shared_ptr<AnnIndex> index) {
  SealedSegment s;
  if (auto range = index->LiveIDRange()) {
    s.minID = range->first;
    s.maxID = range->second;
  }
  s.index = std::move(index);
  return s;
}

// Order matters: closed_ turns new calls away, the compaction thread is joined before the state is
// taken, and segments, delta and mapping are closed outside mu_. The first error is returned and
// later ones dropped; a second call returns no error.
Error SegmentedIndex::Close() {
  std::shared_ptr<const SegmentList> list;
  std::shared_ptr<AnnIndex> delta;
  std::shared_ptr<SnapshotMapping> mapping;
  {
    std::unique_lock lock(mu_);
    if (closed_) return {};
    closed_ = true;
  }
  {
    std::lock_guard lock(compactMu_);
    stopRequested_ = true;
  }
  compactCv_.notify_all();
  // A run in progress sees closed_ within 64 vectors, or at its commit.
  if (compactionThread_.joinable()) compactionThread_.join();
  {
    std::unique_lock lock(mu_);
    // An empty list replaces the old one because Stats, MemoryStats and VisitSealedSegments
    // dereference segments_ without checking closed_.
    list = std::move(segments_);
    segments_ = std::make_shared<const SegmentList>();
    delta = std::move(delta_);
    mapping = std::move(mappedOwner_);
    deltaNodes_ = 0;
    routes_.reset();
  }
  // Searches already running take back their offers and finish alone.
  searchPool_.Stop();

  Error first;
  for (const SealedSegment& s : list->items) {
    Error err = s.index->Close();
    if (err && !first) first = err;
  }
  if (delta) {
    Error err = delta->Close();
    if (err && !first) first = err;
  }
  // The mapping is closed after the segments that view it.
  if (mapping) {
    Error err = mapping->Close();
    if (err && !first) first = err;
  }
  return first;
}

// ---- insert and seal ----

Error SegmentedIndex::AddVector(int64_t id, std::span<const double> values) {
  // Wraps one vector as a one-element span so single and batch inserts share addItems.
  const DoubleItem item{id, values};
  return addItems(std::span<const DoubleItem>(&item, 1));
}

Error SegmentedIndex::AddBatch(std::span<const BatchVector> vectors) { return addItems(vectors); }

Error SegmentedIndex::AddBatch32(std::span<const BatchVector32> vectors) { return addItems(vectors); }

// Returns 0 while no vector has set the dimension; the first positive value found is cached in
// dim_, which is atomic, so a shared lock is enough.
int64_t SegmentedIndex::dimensionLocked() const {
  int64_t d = dim_.load(std::memory_order_relaxed);
  if (d != 0) return d;
  // A list filled by a loader or a publication brings its dimension along.
  for (const SealedSegment& s : segments_->items) {
    if ((d = s.index->dim()) > 0) break;
  }
  if (d == 0 && delta_) d = delta_->dim();
  if (d > 0) dim_.store(d, std::memory_order_relaxed);
  return d;
}

// Splits items into chunks that fit the delta's remaining room, sealing between chunks. Example:
// limit 1000, 990 nodes, 25 items: 10 go in, the delta seals, and 15 go into the new delta.
template <typename Item>
Error SegmentedIndex::addItems(std::span<const Item> items) {
  if (items.empty()) return {};
  std::lock_guard ingest(ingestMu_);
  size_t start = 0;
  while (start < items.size()) {
    std::shared_ptr<AnnIndex> delta;
    int64_t room;
    int64_t dim;
    {
      std::shared_lock lock(mu_);
      if (closed_ || !delta_) return ErrIndexClosed;
      delta = delta_;
      room = segmentMaxNodes_ - deltaNodes_;
      dim = dimensionLocked();
    }
    // Room of zero or less gives an empty chunk; finishChunk then seals the full delta and the
    // next pass takes a new one.
    const size_t end = start + static_cast<size_t>(std::clamp<int64_t>(room, 0, items.size() - start));

    Error insertErr;
    size_t done = start;
    for (; done < end; ++done) {
      const Item& item = items[done];
      // The first item sets the dimension when it is unknown; each later one must match.
      if (dim != 0 && static_cast<int64_t>(item.Values.size()) != dim) {
        insertErr = ErrInvalidVectorDim;
        break;
      }
      if ((insertErr = insertInto(*delta, item))) break;
      dim = static_cast<int64_t>(item.Values.size());
    }
    // Whatever went in is counted (and sealed at the limit) even when an
    // item failed: the delta must never grow past the limit unseen.
    Error sealErr = finishChunk(delta, items.subspan(start, done - start));
    // Both errors are reported when the insert and the count or seal fail.
    if (insertErr) return sealErr ? Join({insertErr, sealErr}) : insertErr;
    if (sealErr) return sealErr;
    start = end;
  }
  return {};
}

// Deletes older sealed copies of re-inserted IDs, so only the delta's copy is found. Runs under a
// unique mu_.
template <typename Item>
void SegmentedIndex::tombstoneSealedCopiesLocked(std::span<const Item> inserted) {
  const SegmentList& list = *segments_;
  if (list.items.empty()) return;
  for (const Item& item : inserted) {
    // maxID over all segments lets IDs above it skip the per-segment scan.
    if (item.ID > list.maxID) continue;  // new IDs grow: the common case
    for (const SealedSegment& s : list.items) {
      if (s.Covers(item.ID)) s.index->DeleteVector(item.ID);
    }
  }
}

template <typename Item>
Error SegmentedIndex::finishChunk(const std::shared_ptr<AnnIndex>& delta, std::span<const Item> inserted) {
  bool quantize;
  {
    std::unique_lock lock(mu_);
    if (delta_ != delta) return {};  // closed meanwhile
    // The count comes from the delta's own stats, so a partial chunk is counted too.
    deltaNodes_ = delta->Stats().Nodes;
    if (!inserted.empty()) {
      mutationEpoch_.fetch_add(1, std::memory_order_relaxed);
      if (dim_.load(std::memory_order_relaxed) == 0) dim_.store(delta->dim(), std::memory_order_relaxed);
      tombstoneSealedCopiesLocked(inserted);
    }
    if (deltaNodes_ < segmentMaxNodes_) return {};
    // Read under mu_, since EnableSegmentQuantization changes it there.
    quantize = options_.QuantizeSegments;
  }
  return sealDelta(delta, quantize);
}

// Runs under ingestMu_: nothing else inserts into the delta, so it can be
// packed and quantised without mu_ while searches and deletes go on.
Error SegmentedIndex::sealDelta(const std::shared_ptr<AnnIndex>& delta, bool quantize) {
  if (Error err = delta->CompactAdjacency(); !err.ok()) return err;
  // A failed quantisation still seals the delta, as floats: a packed delta
  // takes no new IDs, and the quantised-segment count keeps ExactDistances
  // honest either way.
  Error quantizeErr = quantize ? delta->Quantize() : Error();
  // Its ID range is taken after packing and quantising, under ingestMu_.
  SealedSegment sealed = makeSealed(delta);

  std::unique_lock lock(mu_);
  if (delta_ != delta) return quantizeErr;  // closed meanwhile
  // A fresh copy is published so search views holding the old list keep a stable list.
  auto list = std::make_shared<SegmentList>(*segments_);
  list->maxID = std::max(list->maxID, sealed.maxID);
  list->items.push_back(std::move(sealed));
  segments_ = std::move(list);
  // A new epoch marks routes_ stale; the next routed search rebuilds it.
  ++segmentEpoch_;
  delta_ = newDeltaLocked();
  deltaNodes_ = 0;
  recountQuantizedLocked();
  requestCompactionLocked();
  return quantizeErr;
}

// Counts sealed segments without exact distances, which ExactDistances reads without a lock.
void SegmentedIndex::recountQuantizedLocked() {
  int64_t n = 0;
  for (const SealedSegment& s : segments_->items) {
    if (!s.index->ExactDistances()) ++n;
  }
  quantizedSealed_.store(n, std::memory_order_relaxed);
}

// ---- delete ----

void SegmentedIndex::DeleteVector(int64_t id) {
  bool compact;
  {
    // Held shared through the tombstones and the epoch step, so a
    // compaction cannot commit between them and revive the vector.
    std::shared_lock lock(mu_);
    if (closed_) return;
    for (const SealedSegment& s : segments_->items) {
      if (s.Covers(id)) s.index->DeleteVector(id);
    }
    if (delta_) delta_->DeleteVector(id);
    mutationEpoch_.fetch_add(1, std::memory_order_relaxed);
    // Compaction is asked for once the sealed count reaches the threshold, under a unique lock
    // taken after the shared one is dropped.
    compact = static_cast<int64_t>(segments_->items.size()) >= compactThreshold_;
  }
  if (!compact) return;
  std::unique_lock lock(mu_);
  requestCompactionLocked();
}

// ---- search ----

bool SegmentedIndex::viewForSearch(SearchView& view) {
  auto copy = [&] {
    view.list = segments_;
    view.delta = delta_;
    view.routes = routes_;
    view.efSearch = options_.EfSearch;
    view.routing = options_.SegmentRouting;
  };
  {
    std::shared_lock lock(mu_);
    if (closed_) return false;
    // Fast path under the shared lock when routing is off or the directory matches the segment
    // epoch.
    if (!options_.SegmentRouting || (routes_ && routes_->epoch == segmentEpoch_)) {
      copy();
      return true;
    }
  }
  std::unique_lock lock(mu_);
  if (closed_) return false;
  // Checked again under the unique lock, since another search may have rebuilt it meanwhile.
  if (options_.SegmentRouting && (!routes_ || routes_->epoch != segmentEpoch_)) rebuildRouteDirectoryLocked();
  copy();
  return true;
}

void SegmentedIndex::rebuildRouteDirectoryLocked() {
  const auto& items = segments_->items;
  std::vector<std::vector<uint32_t>> signatures;
  signatures.reserve(items.size());
  for (const SealedSegment& s : items) signatures.push_back(s.index->routeSignatureSnapshot());
  // Signatures follow list order, so directory positions match list positions; the epoch tag
  // decides staleness.
  routes_ = std::make_shared<const RouteDirectory>(BuildRouteDirectory(signatures, segmentEpoch_));
}

void SegmentedIndex::searchSlot(SearchCall& call, size_t slot) {
  SearchWorker* w = call.workers[slot];
  if (w == nullptr) {
    call.owned[slot] = takeWorker();
    w = call.workers[slot] = call.owned[slot].get();
  }
  const size_t k = static_cast<size_t>(call.k);
  w->Reset(k);
  // Jobs are the sealed segments to search plus one for the delta.
  const size_t jobs = call.sealedJobs + 1;
  const SegmentList& list = *call.view->list;
  for (;;) {
    if (call.failed.load(std::memory_order_relaxed)) break;  // the result is discarded anyway
    const size_t job = call.next.fetch_add(1, std::memory_order_relaxed);
    if (job >= jobs) break;
    AnnIndex* segment;
    if (job == call.sealedJobs) {
      segment = call.view->delta.get();
    } else {
      const size_t position = call.order ? (*call.order)[job] : job;
      segment = list.items[position].index.get();
    }
    // Empty segments are skipped, saving the search and the merge.
    if (segment == nullptr || segment->Stats().Nodes == 0) continue;
    if (Error err = segment->SearchWithDistancesEfInto(call.query, call.k, call.ef, w->scratch); !err.ok()) {
      std::lock_guard lock(call.errMu);
      if (!call.err) call.err = err;
      call.failed.store(true, std::memory_order_relaxed);
      continue;
    }
    mergeSortedTopK(w->local, w->scratch, call.k, w->spare);
    // The swap makes the merged list local and reuses the old one as the next merge target, with
    // no allocation.
    std::swap(w->local, w->spare);
  }
}

Error SegmentedIndex::SearchWithDistancesInto(std::span<const double> query, int k, std::vector<Result>& dst) {
  if (k <= 0) return ErrInvalidK;
  dst.clear();
  SearchView view;
  // A closed index gives an empty result, not an error.
  if (!viewForSearch(view)) return {};

  WorkerLease lead(this);
  SearchWorker& leader = *lead.get();
  const size_t sealed = view.list->items.size();
  bool routed = false;
  // Routing is only tried above kRouteMinSegments sealed segments and when the directory exists.
  if (view.routing && view.routes && sealed > kRouteMinSegments) {
    routed = SelectRoutedSegments(*view.routes, sealed, query, leader.order, leader.routeScratch);
  }

  SearchCall call;
  call.view = &view;
  call.query = query;
  call.k = k;
  // ef is the largest of 8k, 64 and EfSearch, capped at INT_MAX: k=10 with EfSearch 32 gives 80,
  // k=5 gives 64.
  const int64_t ef = std::max<int64_t>({int64_t{8} * k, 64, view.efSearch});
  call.ef = static_cast<int>(std::min<int64_t>(ef, std::numeric_limits<int>::max()));
  call.order = routed ? &leader.order : nullptr;
  call.sealedJobs = routed ? leader.order.size() : sealed;
  call.workers[0] = &leader;

  const size_t jobs = call.sealedJobs + 1;
  // No more tasks than jobs, kMaxSearchWorkers or processors: one sealed segment and the delta
  // give at most 2.
  const size_t workers = std::min({jobs, kMaxSearchWorkers, std::max<size_t>(1, processors_)});
  searchPool_.Run(workers, [&](size_t slot) { searchSlot(call, slot); });

  // Declared after Run, so the owned workers return to the pool on every exit below.
  struct ReturnOwned {
    SegmentedIndex* index;
    SearchCall& call;
    ~ReturnOwned() {
      for (auto& w : call.owned) index->returnWorker(std::move(w));
    }
  } returnOwned{this, call};

  if (call.failed.load(std::memory_order_relaxed)) {
    std::lock_guard lock(call.errMu);
    return call.err;
  }

  if (dst.capacity() < static_cast<size_t>(k)) dst.reserve(static_cast<size_t>(k));
  if (workers == 1) {
    // Copied out because local belongs to a pooled worker that goes back to the pool.
    dst.assign(leader.local.begin(), leader.local.end());
    return {};
  }
  // Fold the partial lists through the leader's two merge buffers; the last
  // merge writes into dst, so no pooled storage leaves the call.
  std::span<const Result> acc = call.workers[0]->local;
  std::vector<Result>* buffers[2] = {&leader.mergeA, &leader.mergeB};
  for (size_t i = 1; i < workers; ++i) {
    // Output alternates between the buffers so it never aliases acc; with 3 workers the first
    // merge writes mergeB and the second writes dst.
    std::vector<Result>& out = i + 1 == workers ? dst : *buffers[i % 2];
    mergeSortedTopK(acc, call.workers[i]->local, k, out);
    acc = out;
  }
  return {};
}

// ---- statistics and settings ----

ann::Stats SegmentedIndex::Stats() const {
  std::shared_ptr<const SegmentList> list;
  std::shared_ptr<AnnIndex> delta;
  {
    std::shared_lock lock(mu_);
    list = segments_;
    delta = delta_;
  }
  ann::Stats out;
  auto add = [&](const AnnIndex& s) {
    const ann::Stats st = s.Stats();
    out.Nodes += st.Nodes;
    out.Deleted += st.Deleted;
  };
  for (const SealedSegment& s : list->items) add(*s.index);
  if (delta) add(*delta);
  return out;
}

int64_t SegmentedIndex::SegmentCount() const {
  std::shared_lock lock(mu_);
  // The delta counts as a segment only once it holds nodes.
  return static_cast<int64_t>(segments_->items.size()) + (deltaNodes_ > 0 ? 1 : 0);
}

ann::MemoryStats SegmentedIndex::MemoryStats() const {
  std::shared_ptr<const SegmentList> list;
  std::shared_ptr<AnnIndex> delta;
  {
    std::shared_lock lock(mu_);
    list = segments_;
    delta = delta_;
  }
  ann::MemoryStats out;
  auto add = [&](const AnnIndex& s) {
    const ann::MemoryStats m = s.MemoryStats();
    out.VectorBytes += m.VectorBytes;
    out.QuantizedBytes += m.QuantizedBytes;
    out.NodeBytes += m.NodeBytes;
    out.AdjacencyBytes += m.AdjacencyBytes;
    out.MapBytes += m.MapBytes;
    out.MappedBytes += m.MappedBytes;
    out.RouteBytes += m.RouteBytes;
  };
  for (const SealedSegment& s : list->items) add(*s.index);
  if (delta) add(*delta);
  {
    std::shared_lock lock(mu_);
    // Route postings are added on top of per-segment route bytes, from a second lock, so they may
    // be from a later state.
    if (routes_) out.RouteBytes += routes_->postingBytes;
  }
  // MappedBytes is left out of the total.
  out.TotalBytes =
      out.VectorBytes + out.QuantizedBytes + out.NodeBytes + out.AdjacencyBytes + out.MapBytes + out.RouteBytes;
  return out;
}

// False if quantisation is on for future seals or any sealed segment is already quantised.
bool SegmentedIndex::ExactDistances() const {
  return !quantizeSegments_.load(std::memory_order_relaxed) && quantizedSealed_.load(std::memory_order_relaxed) == 0;
}

void SegmentedIndex::SetSegmentRouting(bool enabled) {
  std::unique_lock lock(mu_);
  options_.SegmentRouting = enabled;
}

void SegmentedIndex::SetDiversifiedPruning(bool enabled) {
  std::unique_lock lock(mu_);
  options_.DiversifiedPruning = enabled;
  // Applied to the current delta; options_ also holds it for later deltas built from it.
  if (delta_) delta_->SetDiversifiedPruning(enabled);
}

// ingestMu_ keeps a seal out while the segments are quantised. On a failure, segments already
// quantised stay so and are recounted, and the flag stays off.
Error SegmentedIndex::EnableSegmentQuantization() {
  std::lock_guard ingest(ingestMu_);
  std::unique_lock lock(mu_);
  // Quantising re-derives a segment's signatures from its codes.
  routes_.reset();
  for (const SealedSegment& s : segments_->items) {
    if (Error err = s.index->Quantize(); !err.ok()) {
      recountQuantizedLocked();
      return err;
    }
  }
  options_.QuantizeSegments = true;
  quantizeSegments_.store(true, std::memory_order_relaxed);
  recountQuantizedLocked();
  return {};
}

// ---- export views ----

ExportSnapshot SegmentedIndex::SnapshotExport() const {
  // ingestMu_ holds inserts off, so Tail and Epoch match the segment list.
  std::lock_guard ingest(ingestMu_);
  ExportSnapshot out;
  std::shared_ptr<AnnIndex> delta;
  {
    std::shared_lock lock(mu_);
    out.Segments.reserve(segments_->items.size());
    for (const SealedSegment& s : segments_->items) out.Segments.push_back(s.index);
    delta = delta_;
    out.Epoch = mutationEpoch_.load(std::memory_order_relaxed);
  }
  if (delta) out.Tail = delta->ExportLiveVectors32();
  return out;
}

// ingestMu_ holds inserts off while the delta's live vectors are exported as float32.
std::vector<BatchVector32> SegmentedIndex::SnapshotMutableVectors32() const {
  std::lock_guard ingest(ingestMu_);
  std::shared_ptr<AnnIndex> delta;
  {
    std::shared_lock lock(mu_);
    delta = delta_;
  }
  if (!delta) return {};
  return delta->ExportLiveVectors32();
}

// Visits the list as it was when taken, in order from index 0, and stops at the first error; later
// seals are not visited.
Error SegmentedIndex::VisitSealedSegments(const SealedSegmentVisitor& visit) const {
  if (!visit) return ErrSealedSegmentVisitorRequired;
  std::shared_ptr<const SegmentList> list;
  {
    std::shared_lock lock(mu_);
    list = segments_;
  }
  for (size_t i = 0; i < list->items.size(); ++i) {
    if (Error err = visit(static_cast<int64_t>(i), *list->items[i].index); !err.ok()) return err;
  }
  return {};
}

}  // namespace brindlow::ann
