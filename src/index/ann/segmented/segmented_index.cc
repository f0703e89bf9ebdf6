/*
 * Runs the SegmentedIndex: inserts, seals, deletes, fan-out search, statistics, settings and
 * exports. Inserts pass through AddItems into the mutable delta in chunks; FinishChunk counts them
 * and tombstones older copies, and SealDelta packs a full delta and appends it to a sealed list
 * that is copied and replaced whole under mu_. Readers copy the list, delta and route directory
 * pointers under a shared lock and then work without it. Search spreads per-segment searches over
 * pooled SearchWorker buffers and merges their top-k lists. Close marks the index closed, joins
 * compaction, and only then empties the lists and closes the segments.
 */
#include "index/ann/segmented/segmented_index.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "base/processors.h"
#include "vector/distance.h"

namespace brindlow::ann {

namespace {

// A strict decimal integer: an optional sign and decimal digits, nothing
// else (no spaces, no prefix), and no overflow.
std::optional<int64_t> ParseDecimal(std::string_view text) {
  // Empty text, a lone sign, a second sign, stray bytes or a magnitude beyond int64 all give
  // nullopt.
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
  // A negative value may reach 2^63 because INT64_MIN has no positive counterpart.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(INT64_MAX);
  if (magnitude > limit) return std::nullopt;
  // -2^63 cannot be formed by negating an int64, so it is returned directly. Example:
  // "-9223372036854775808" gives INT64_MIN.
  if (negative) return magnitude == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

std::optional<std::string_view> Environment(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable becomes nullopt, which both parsers turn into their defaults.
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// One item of an insert call, whatever its precision.
struct DoubleItem {
  // AddVector builds one of these so that a single double-precision vector takes the same AddItems
  // path as a batch item.
  int64_t id;
  std::span<const double> values;
};

// Inserts items into the delta as one batch (linked in parallel when large);
// *added counts the items taken before an error.
template <typename Item>
Error InsertInto(GraphIndex& delta, std::span<const Item> items, size_t* added) {
  // Single-precision batches go straight through; every other item type is narrowed into a
  // temporary float batch first.
  if constexpr (std::is_same_v<Item, BatchVector32>) {
    return delta.InsertBatch(items, added);
  } else {
    std::vector<BatchVector32> narrow(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
      narrow[i].id = items[i].id;
      narrow[i].values = vector::ToFloat32(items[i].values);
    }
    return delta.InsertBatch(narrow, added);
  }
}

}  // namespace

int64_t CompactThresholdFromEnv(std::optional<std::string_view> value) {
  // Examples: "12" gives 12; "1", " 12" or "0x10" give 8.
  if (!value) return kDefaultCompactThreshold;
  const std::optional<int64_t> n = ParseDecimal(*value);
  if (!n || *n < 2) return kDefaultCompactThreshold;
  return *n;
}

std::chrono::milliseconds CompactionBudgetFromEnv(std::optional<std::string_view> value) {
  if (!value) return kDefaultCompactionBudget;
  const std::optional<int64_t> n = ParseDecimal(*value);
  // Zero, a negative value or text that is not a decimal integer falls back to the 250 ms default.
  if (!n || *n <= 0) return kDefaultCompactionBudget;
  return std::chrono::milliseconds(*n);
}

Options IngestOptions(const Options& options) {
  Options out = options;
  if (out.m <= 0) out.m = 16;
  if (out.ef_construction <= 0) out.ef_construction = 64;
  // The deltas' own fallback for callers that pass 0; a shard passes its
  // profile's width.
  if (out.ef_search <= 0) out.ef_search = 32;
  return out;
}

std::vector<Neighbor>& MergeSortedTopK(std::span<const Neighbor> left, std::span<const Neighbor> right, int k,
                                     std::vector<Neighbor>& dst) {
  dst.clear();
  // A k of zero or less leaves dst empty.
  const size_t limit = k > 0 ? static_cast<size_t>(k) : 0;
  size_t i = 0, j = 0;
  // The merge stops once k entries are taken or both inputs run out.
  while (dst.size() < limit && (i < left.size() || j < right.size())) {
    bool take_left;
    if (j >= right.size()) {
      take_left = true;
    } else if (i >= left.size()) {
      take_left = false;
    } else {
      const Neighbor& l = left[i];
      const Neighbor& r = right[j];
      // Example: left head (1.0, id 5), right head (1.0, id 3): the right one goes first.
      take_left = l.distance < r.distance || (l.distance == r.distance && l.id <= r.id);
    }
    // dst must be distinct from both inputs, since it is cleared before they are read; callers
    // alternate buffers for this reason.
    dst.push_back(take_left ? left[i++] : right[j++]);
  }
  return dst;
}

// ---- search workers ----

// A search task's buffers: its running top-k, the buffer the next merge
// writes into, and the buffer a segment search fills. The caller's worker
// also holds the routed selection and the buffers of the final merges.
struct SegmentedIndex::SearchWorker {
  // local is the running top-k, spare receives the next merge, and scratch receives one segment's
  // hits; order and route_scratch serve SelectRoutedSegments, and merge_a and merge_b serve the
  // final fold.
  std::vector<Neighbor> local;
  std::vector<Neighbor> spare;
  std::vector<Neighbor> scratch;
  std::vector<uint32_t> order;
  std::vector<RoutedSegment> route_scratch;
  std::vector<Neighbor> merge_a;
  std::vector<Neighbor> merge_b;

  // Reserves only when the capacity is short, so a pooled worker keeps its storage across calls.
  void Reset(size_t k) {
    for (std::vector<Neighbor>* b : {&local, &spare, &scratch}) {
      b->clear();
      if (b->capacity() < k) b->reserve(k);
    }
  }
};

// One search call, shared by its tasks.
struct SegmentedIndex::SearchCall {
  // Points at the SearchView on Search's stack, so it is valid only during that call.
  const SearchView* view;
  std::span<const double> query;
  int k = 0;
  size_t room = 0;  // hits a buffer may come to hold: k, or fewer when the index holds fewer nodes
  int ef = 0;
  const std::vector<uint32_t>* order = nullptr;  // routed positions; null: every position
  size_t sealed_jobs = 0;                         // jobs below this are sealed segments, the next the delta
  // Each fetch_add claims one job, which spreads segments across the slots as they free up.
  std::atomic<size_t> next{0};
  // Set on the first segment error so that the other slots stop claiming jobs.
  std::atomic<bool> failed{false};
  std::mutex err_mu;
  Error err;
  // Slot 0 is the leader's worker. Other slots take pooled workers on first use and record them in
  // owned so they can be handed back.
  SearchWorker* workers[kMaxSearchWorkers] = {};
  std::unique_ptr<SearchWorker> owned[kMaxSearchWorkers];
};

class SegmentedIndex::WorkerLease {
 public:
  // Leases a pooled worker and returns it to the pool when the lease goes out of scope.
  explicit WorkerLease(SegmentedIndex* index) : index_(index), worker_(index->TakeWorker()) {}
  ~WorkerLease() { index_->ReturnWorker(std::move(worker_)); }
  SearchWorker* get() const { return worker_.get(); }

 private:
  SegmentedIndex* index_;
  std::unique_ptr<SearchWorker> worker_;
};

// The lock covers only the pop; when the pool is empty, a new worker is allocated outside it.
std::unique_ptr<SegmentedIndex::SearchWorker> SegmentedIndex::TakeWorker() {
  {
    std::lock_guard lock(worker_pool_mu_);
    if (!worker_pool_.empty()) {
      std::unique_ptr<SearchWorker> w = std::move(worker_pool_.back());
      worker_pool_.pop_back();
      return w;
    }
  }
  return std::make_unique<SearchWorker>();
}

void SegmentedIndex::ReturnWorker(std::unique_ptr<SearchWorker> worker) {
  // Null entries are skipped; Search hands back every owned slot, including those never filled.
  if (!worker) return;
  std::lock_guard lock(worker_pool_mu_);
  worker_pool_.push_back(std::move(worker));
}

// ---- construction and close ----

SegmentedIndex::SegmentedIndex(const Options& options, int64_t segment_max_nodes)
    : segments_(std::make_shared<const SegmentList>()),
      segment_max_nodes_(segment_max_nodes > 0 ? segment_max_nodes : kDefaultSegmentMaxNodes),
      options_(options),
      compact_threshold_(CompactThresholdFromEnv(Environment("BRINDLOW_COMPACTION_THRESHOLD"))),
      compaction_budget_(CompactionBudgetFromEnv(Environment("BRINDLOW_COMPACTION_BUDGET_MS"))),
      quantize_segments_(options.quantize_segments),
      processors_(static_cast<size_t>(UsableProcessors())),
      search_pool_(std::min(kMaxSearchWorkers, processors_) - 1) {
  // The first delta exists from construction, so delta_ is non-null until Close.
  delta_ = NewDeltaLocked();
  worker_pool_.reserve(kMaxSearchWorkers * 2);
}

// Any error from Close is dropped here.
SegmentedIndex::~SegmentedIndex() { (void)Close(); }

std::unique_ptr<SegmentedIndex> NewSegmentedIndex(const Options& options, int64_t segment_max_nodes) {
  return std::make_unique<SegmentedIndex>(options, segment_max_nodes);
}

// Each delta takes the current options_, so earlier SetEfSearch and SetDiversifiedPruning calls
// reach later deltas.
std::shared_ptr<GraphIndex> SegmentedIndex::NewDeltaLocked() const {
  return std::make_shared<GraphIndex>(IngestOptions(options_), 0);
}

SegmentedIndex::SealedSegment SegmentedIndex::MakeSealed(std::shared_ptr<GraphIndex> index) {
  SealedSegment s;
  // With no live IDs, the defaults min 1 and max 0 make Covers false for every ID.
  if (auto range = index->LiveIDRange()) {
    s.min_id = range->first;
    s.max_id = range->second;
  }
  s.index = std::move(index);
  return s;
}

Error SegmentedIndex::Close() {
  std::shared_ptr<const SegmentList> list;
  std::shared_ptr<GraphIndex> delta;
  std::shared_ptr<SnapshotMapping> mapping;
  {
    std::unique_lock lock(mu_);
    // A second call returns success without doing anything.
    if (closed_) return {};
    // Once this is set, later inserts fail and later deletes and searches do nothing before
    // touching any segment.
    closed_ = true;
  }
  {
    std::lock_guard lock(compact_mu_);
    stop_requested_ = true;
  }
  compact_cv_.notify_all();
  // A run in progress sees closed_ within 64 vectors, or at its commit.
  if (compaction_thread_.joinable()) compaction_thread_.join();
  {
    std::unique_lock lock(mu_);
    list = std::move(segments_);
    // An empty list replaces the old one, so segments_ stays non-null; Stats and SegmentCount then
    // report an empty index.
    segments_ = std::make_shared<const SegmentList>();
    delta = std::move(delta_);
    mapping = std::move(mapped_owner_);
    delta_nodes_ = 0;
    routes_.reset();
  }
  // Searches already running take back their offers and finish alone.
  search_pool_.Stop();

  Error first;
  // Segments are closed outside mu_; a list still held by a running search keeps them allocated
  // but closed.
  for (const SealedSegment& s : list->items) {
    Error err = s.index->Close();
    // Only the first error is kept; later segments are still closed.
    if (!err.ok() && first.ok()) first = err;
  }
  if (delta) {
    Error err = delta->Close();
    if (!err.ok() && first.ok()) first = err;
  }
  if (mapping) {
    Error err = mapping->Close();
    if (!err.ok() && first.ok()) first = err;
  }
  return first;
}

// ---- insert and seal ----

Error SegmentedIndex::AddVector(int64_t id, std::span<const double> values) {
  // The item lives on the stack for the whole AddItems call.
  const DoubleItem item{id, values};
  return AddItems(std::span<const DoubleItem>(&item, 1));
}

Error SegmentedIndex::AddBatch(std::span<const BatchVector> vectors) { return AddItems(vectors); }

Error SegmentedIndex::AddBatch32(std::span<const BatchVector32> vectors) { return AddItems(vectors); }

int64_t SegmentedIndex::DimensionLocked() const {
  // Once set, dim_ is read without further work; the fallback scan runs until some segment with
  // nodes reports a dimension.
  int64_t d = dim_.load(std::memory_order_relaxed);
  if (d != 0) return d;
  // A list filled by a loader or a publication brings its dimension along.
  // Only segments with nodes have a dimension: an empty one may name any.
  for (const SealedSegment& s : segments_->items) {
    if (s.index->Stats().nodes > 0 && (d = s.index->dim()) > 0) break;
  }
  if (d == 0 && delta_ && delta_->Stats().nodes > 0) d = delta_->dim();
  // Concurrent callers under the shared lock can only store the same derived value.
  if (d > 0) dim_.store(d, std::memory_order_relaxed);
  return d;
}

template <typename Item>
Error SegmentedIndex::AddItems(std::span<const Item> items) {
  // An empty call succeeds without taking ingest_mu_.
  if (items.empty()) return {};
  // Insert calls are serialised here, so delta_ and delta_nodes_ change only between this call's
  // own chunks, apart from Close.
  std::lock_guard ingest(ingest_mu_);
  size_t start = 0;
  while (start < items.size()) {
    std::shared_ptr<GraphIndex> delta;
    int64_t room;
    int64_t dim;
    {
      std::shared_lock lock(mu_);
      if (closed_ || !delta_) return ErrIndexClosed;
      delta = delta_;
      room = segment_max_nodes_ - delta_nodes_;
      dim = DimensionLocked();
    }
    // Example: limit 10000, delta holding 9990 and 25 items: the first chunk takes 10 and seals,
    // the second takes 15. A room of 0 or less gives an empty chunk whose FinishChunk seals the
    // full delta.
    const size_t end = start + static_cast<size_t>(std::clamp<int64_t>(room, 0, items.size() - start));

    // The items up to the first of another dimension go in as one batch.
    Error insert_err;
    size_t valid = start;
    // The first vector fixes the dimension when none is known. Example: lengths 3, 3, 4 into a new
    // index insert two items, then return ErrInvalidVectorDim.
    for (; valid < end; ++valid) {
      const int64_t size = static_cast<int64_t>(items[valid].values.size());
      if (dim != 0 && size != dim) {
        insert_err = ErrInvalidVectorDim;
        break;
      }
      dim = size;
    }
    size_t added = 0;
    // added counts the items taken before an insert error, so the counting step still sees them.
    if (Error err = InsertInto(*delta, items.subspan(start, valid - start), &added); !err.ok()) insert_err = err;
    const size_t done = start + added;
    // Whatever went in is counted (and sealed at the limit) even when an
    // item failed: the delta must never grow past the limit unseen.
    Error seal_err = FinishChunk(delta, items.subspan(start, done - start));
    // When both steps fail, the two errors are joined.
    if (!insert_err.ok()) return !seal_err.ok() ? Join({insert_err, seal_err}) : insert_err;
    if (!seal_err.ok()) return seal_err;
    start = end;
  }
  return {};
}

template <typename Item>
void SegmentedIndex::TombstoneSealedCopiesLocked(std::span<const Item> inserted) {
  // Runs under mu_ exclusively (from FinishChunk), so no delete or compaction can interleave with
  // the tombstoning.
  const SegmentList& list = *segments_;
  if (list.items.empty()) return;
  for (const Item& item : inserted) {
    if (item.id > list.max_id) continue;  // new IDs grow: the common case
    for (const SealedSegment& s : list.items) {
      if (s.Covers(item.id)) s.index->DeleteVector(item.id);
    }
  }
}

template <typename Item>
Error SegmentedIndex::FinishChunk(const std::shared_ptr<GraphIndex>& delta, std::span<const Item> inserted) {
  bool quantize;
  {
    std::unique_lock lock(mu_);
    // Only Close replaces delta_ outside ingest_mu_.
    if (delta_ != delta) return {};  // closed meanwhile
    // The count comes from the delta itself rather than from the chunk size.
    delta_nodes_ = delta->Stats().nodes;
    if (!inserted.empty()) {
      // The epoch steps once per chunk that took items, which is how background work notices the
      // insert.
      mutation_epoch_.fetch_add(1, std::memory_order_relaxed);
      if (dim_.load(std::memory_order_relaxed) == 0) dim_.store(delta->dim(), std::memory_order_relaxed);
      TombstoneSealedCopiesLocked(inserted);
    }
    // At or past the limit, the quantise flag is copied under mu_; SealDelta runs after the lock
    // is released because it takes mu_ itself.
    if (delta_nodes_ < segment_max_nodes_) return {};
    quantize = options_.quantize_segments;
  }
  return SealDelta(delta, quantize);
}

// Runs under ingest_mu_: nothing else inserts into the delta, so it can be
// packed and quantised without mu_ while searches and deletes go on.
Error SegmentedIndex::SealDelta(const std::shared_ptr<GraphIndex>& delta, bool quantize) {
  // A packing error leaves the delta unsealed and still receiving inserts, and the error reaches
  // the caller.
  if (Error err = delta->CompactAdjacency(); !err.ok()) return err;
  // A failed quantisation still seals the delta, as floats: a packed delta
  // takes no new IDs, and the quantised-segment count keeps ExactDistances
  // honest either way.
  Error quantize_err = quantize ? delta->Quantize() : Error();
  // The ID range is captured now; Covers uses it for the rest of the segment's life.
  SealedSegment sealed = MakeSealed(delta);

  std::unique_lock lock(mu_);
  if (delta_ != delta) return quantize_err;  // closed meanwhile
  // The list is copy-on-write, so readers holding the old list are unaffected.
  auto list = std::make_shared<SegmentList>(*segments_);
  list->max_id = std::max(list->max_id, sealed.max_id);
  list->items.push_back(std::move(sealed));
  segments_ = std::move(list);
  // The new epoch marks the route directory stale; the next ViewForSearch rebuilds it.
  ++segment_epoch_;
  // The swap to a fresh delta happens under the same lock, so no reader sees a segment both as
  // sealed and as the delta.
  delta_ = NewDeltaLocked();
  delta_nodes_ = 0;
  // A failed quantisation leaves an exact segment, so the count is recomputed rather than
  // incremented.
  RecountQuantizedLocked();
  RequestCompactionLocked();
  return quantize_err;
}

void SegmentedIndex::RecountQuantizedLocked() {
  int64_t n = 0;
  for (const SealedSegment& s : segments_->items) {
    // The count covers every sealed segment reporting inexact distances; ExactDistances reads it
    // without mu_.
    if (!s.index->ExactDistances()) ++n;
  }
  quantized_sealed_.store(n, std::memory_order_relaxed);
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
      // The range filter skips segments that cannot hold the ID; the delta is tombstoned
      // regardless.
      if (s.Covers(id)) s.index->DeleteVector(id);
    }
    if (delta_) delta_->DeleteVector(id);
    mutation_epoch_.fetch_add(1, std::memory_order_relaxed);
    // The check is made under the shared lock, but a request needs mu_ exclusively, so the lock is
    // dropped and retaken; RequestCompactionLocked rechecks the count.
    compact = static_cast<int64_t>(segments_->items.size()) >= compact_threshold_;
  }
  if (!compact) return;
  std::unique_lock lock(mu_);
  RequestCompactionLocked();
}

// ---- search ----

bool SegmentedIndex::ViewForSearch(SearchView& view) {
  // Only shared pointers and plain values are copied, so the search runs without mu_.
  auto copy = [&] {
    view.list = segments_;
    view.delta = delta_;
    view.routes = routes_;
    view.ef_search = options_.ef_search;
    view.routing = options_.segment_routing;
  };
  {
    std::shared_lock lock(mu_);
    if (closed_) return false;
    // Fast path: routing is off, or the directory matches the current segment_epoch_.
    if (!options_.segment_routing || (routes_ && routes_->epoch == segment_epoch_)) {
      copy();
      return true;
    }
  }
  // The exclusive lock is taken afresh, so the closed and staleness checks are repeated; another
  // search may have rebuilt the directory in between.
  std::unique_lock lock(mu_);
  if (closed_) return false;
  if (options_.segment_routing && (!routes_ || routes_->epoch != segment_epoch_)) RebuildRouteDirectoryLocked();
  copy();
  return true;
}

void SegmentedIndex::RebuildRouteDirectoryLocked() {
  const auto& items = segments_->items;
  std::vector<std::vector<uint32_t>> signatures;
  signatures.reserve(items.size());
  // Signature i belongs to list position i, which is what the postings name.
  for (const SealedSegment& s : items) signatures.push_back(s.index->RouteSignatureSnapshot());
  routes_ = std::make_shared<const RouteDirectory>(BuildRouteDirectory(signatures, segment_epoch_));
}

void SegmentedIndex::SearchSlot(SearchCall& call, size_t slot) {
  // Slot 0 already holds the leader's worker; other slots fill theirs on first run.
  SearchWorker* w = call.workers[slot];
  if (w == nullptr) {
    call.owned[slot] = TakeWorker();
    w = call.workers[slot] = call.owned[slot].get();
  }
  w->Reset(call.room);
  // The delta is always the last job, numbered sealed_jobs.
  const size_t jobs = call.sealed_jobs + 1;
  const SegmentList& list = *call.view->list;
  for (;;) {
    if (call.failed.load(std::memory_order_relaxed)) break;  // the result is discarded anyway
    const size_t job = call.next.fetch_add(1, std::memory_order_relaxed);
    if (job >= jobs) break;
    GraphIndex* segment;
    if (job == call.sealed_jobs) {
      segment = call.view->delta.get();
    } else {
      // With routing, job j searches the segment at list position order[j].
      const size_t position = call.order ? (*call.order)[job] : job;
      segment = list.items[position].index.get();
    }
    // A null delta or a segment with no nodes contributes nothing.
    if (segment == nullptr || segment->Stats().nodes == 0) continue;
    if (Error err = segment->SearchWithDistancesEfInto(call.query, call.k, call.ef, w->scratch); !err.ok()) {
      std::lock_guard lock(call.err_mu);
      if (call.err.ok()) call.err = err;
      call.failed.store(true, std::memory_order_relaxed);
      // The next loop pass sees failed and stops this slot.
      continue;
    }
    // The merge goes into spare and the buffers are then swapped, so local never aliases the merge
    // output.
    MergeSortedTopK(w->local, w->scratch, call.k, w->spare);
    std::swap(w->local, w->spare);
  }
}

Error SegmentedIndex::Search(std::span<const double> query, const SearchParams& params, std::vector<Neighbor>& dst) {
  const int k = params.k;
  if (k <= 0) return ErrInvalidK;
  dst.clear();
  SearchView view;
  // A closed index yields an empty result and success.
  if (!ViewForSearch(view)) return {};

  WorkerLease lead(this);
  SearchWorker& leader = *lead.get();
  const size_t sealed = view.list->items.size();
  bool routed = false;
  if (view.routing && view.routes && sealed > kRouteMinSegments) {
    // When routing finds too few matches, it returns false and every sealed segment is searched.
    routed = SelectRoutedSegments(*view.routes, sealed, query, leader.order, leader.route_scratch);
  }

  // Buffers are sized for the hits there can be, as the graph index sizes
  // its own: a huge k must not reserve room for hits that do not exist.
  int64_t nodes = view.delta ? view.delta->Stats().nodes : 0;
  for (const SealedSegment& s : view.list->items) nodes += s.index->Stats().nodes;

  SearchCall call;
  call.view = &view;
  call.query = query;
  call.k = k;
  // Example: k 1000000 over 500 nodes reserves room for 500 hits.
  call.room = static_cast<size_t>(std::min<int64_t>(k, nodes));
  // Example: k 10 with ef_search 32 gives 80; a huge k is capped at INT_MAX.
  const int64_t ef = std::max<int64_t>({int64_t{8} * k, 64, view.ef_search});
  call.ef = static_cast<int>(std::min<int64_t>(ef, std::numeric_limits<int>::max()));
  call.order = routed ? &leader.order : nullptr;
  call.sealed_jobs = routed ? leader.order.size() : sealed;
  call.workers[0] = &leader;

  const size_t jobs = call.sealed_jobs + 1;
  // The worker count never exceeds the job count. Example: two sealed segments plus the delta make
  // 3 jobs, so 3 workers even with 8 processors.
  const size_t workers = std::min({jobs, kMaxSearchWorkers, std::max<size_t>(1, processors_)});
  search_pool_.Run(workers, [&](size_t slot) { SearchSlot(call, slot); });

  // ReturnOwned gives the pooled workers back on every return path after Run.
  struct ReturnOwned {
    SegmentedIndex* index;
    SearchCall& call;
    ~ReturnOwned() {
      for (auto& w : call.owned) index->ReturnWorker(std::move(w));
    }
  } return_owned{this, call};

  // The first recorded error is returned, and partial hits are dropped.
  if (call.failed.load(std::memory_order_relaxed)) {
    std::lock_guard lock(call.err_mu);
    return call.err;
  }

  if (dst.capacity() < call.room) dst.reserve(call.room);
  if (workers == 1) {
    // The hits are copied so that the pooled buffer stays with its worker.
    dst.assign(leader.local.begin(), leader.local.end());
    return {};
  }
  // Fold the partial lists through the leader's two merge buffers; the last
  // merge writes into dst, so no pooled storage leaves the call.
  std::span<const Neighbor> acc = call.workers[0]->local;
  std::vector<Neighbor>* buffers[2] = {&leader.merge_a, &leader.merge_b};
  for (size_t i = 1; i < workers; ++i) {
    std::vector<Neighbor>& out = i + 1 == workers ? dst : *buffers[i % 2];
    MergeSortedTopK(acc, call.workers[i]->local, k, out);
    acc = out;
  }
  return {};
}

// ---- statistics and settings ----

ann::Stats SegmentedIndex::Stats() const {
  // The pointers are copied under the shared lock and summed without it; after Close the list is
  // empty and the delta null, so every count is zero.
  std::shared_ptr<const SegmentList> list;
  std::shared_ptr<GraphIndex> delta;
  {
    std::shared_lock lock(mu_);
    list = segments_;
    delta = delta_;
  }
  ann::Stats out;
  auto add = [&](const GraphIndex& s) {
    const ann::Stats st = s.Stats();
    out.nodes += st.nodes;
    out.deleted += st.deleted;
  };
  for (const SealedSegment& s : list->items) add(*s.index);
  if (delta) add(*delta);
  return out;
}

int64_t SegmentedIndex::SegmentCount() const {
  std::shared_lock lock(mu_);
  // The delta counts as a segment only while it holds nodes.
  return static_cast<int64_t>(segments_->items.size()) + (delta_nodes_ > 0 ? 1 : 0);
}

ann::MemoryStats SegmentedIndex::MemoryStats() const {
  std::shared_ptr<const SegmentList> list;
  std::shared_ptr<GraphIndex> delta;
  {
    std::shared_lock lock(mu_);
    list = segments_;
    delta = delta_;
  }
  ann::MemoryStats out;
  auto add = [&](const GraphIndex& s) {
    const ann::MemoryStats m = s.MemoryStats();
    out.vector_bytes += m.vector_bytes;
    out.quantized_bytes += m.quantized_bytes;
    out.node_bytes += m.node_bytes;
    out.adjacency_bytes += m.adjacency_bytes;
    out.map_bytes += m.map_bytes;
    out.mapped_bytes += m.mapped_bytes;
    out.route_bytes += m.route_bytes;
  };
  for (const SealedSegment& s : list->items) add(*s.index);
  if (delta) add(*delta);
  {
    // The directory is read under a second lock, so its bytes may come from a slightly later
    // moment than the segments'.
    std::shared_lock lock(mu_);
    if (routes_) out.route_bytes += routes_->posting_bytes;
  }
  // mapped_bytes is summed but left out of total_bytes.
  out.total_bytes =
      out.vector_bytes + out.quantized_bytes + out.node_bytes + out.adjacency_bytes + out.map_bytes + out.route_bytes;
  return out;
}

bool SegmentedIndex::ExactDistances() const {
  // Both flags are atomics, so no lock is taken.
  return !quantize_segments_.load(std::memory_order_relaxed) && quantized_sealed_.load(std::memory_order_relaxed) == 0;
}

void SegmentedIndex::SetSegmentRouting(bool enabled) {
  std::unique_lock lock(mu_);
  // The change applies from the next ViewForSearch.
  options_.segment_routing = enabled;
}

void SegmentedIndex::SetEfSearch(int ef_search) {
  std::unique_lock lock(mu_);
  // Searches use this as a floor for their beam, and later deltas use it through IngestOptions.
  options_.ef_search = ef_search;
}

int SegmentedIndex::ef_search() const {
  std::shared_lock lock(mu_);
  return options_.ef_search;
}

void SegmentedIndex::SetDiversifiedPruning(bool enabled) {
  std::unique_lock lock(mu_);
  options_.diversified_pruning = enabled;
  // Sealed segments keep their setting; later deltas pick it up from options_.
  if (delta_) delta_->SetDiversifiedPruning(enabled);
}

Error SegmentedIndex::EnableSegmentQuantization() {
  // ingest_mu_ keeps any seal out while segments are quantised.
  std::lock_guard ingest(ingest_mu_);
  std::unique_lock lock(mu_);
  // Quantising re-derives a segment's signatures from its codes.
  routes_.reset();
  for (const SealedSegment& s : segments_->items) {
    if (Error err = s.index->Quantize(); !err.ok()) {
      // Segments quantised before the error stay quantised; the recount keeps ExactDistances
      // accurate while the option stays off.
      RecountQuantizedLocked();
      return err;
    }
  }
  options_.quantize_segments = true;
  quantize_segments_.store(true, std::memory_order_relaxed);
  RecountQuantizedLocked();
  return {};
}

// ---- export views ----

brindlow::Result<ExportSnapshot> SegmentedIndex::SnapshotExport() const {
  // Holding ingest_mu_ keeps the delta unchanged between copying its pointer and exporting its
  // vectors.
  std::lock_guard ingest(ingest_mu_);
  ExportSnapshot out;
  std::shared_ptr<GraphIndex> delta;
  {
    std::shared_lock lock(mu_);
    out.segments.reserve(segments_->items.size());
    for (const SealedSegment& s : segments_->items) out.segments.push_back(s.index);
    delta = delta_;
    // The epoch is read together with the list, so it describes the state that was copied.
    out.epoch = mutation_epoch_.load(std::memory_order_relaxed);
  }
  // The delta's vectors are exported after mu_ is released, so searches and deletes are not held
  // up.
  if (delta) out.tail = delta->ExportLiveVectors32();
  return out;
}

brindlow::Result<std::vector<BatchVector32>> SegmentedIndex::SnapshotMutableVectors32() const {
  std::lock_guard ingest(ingest_mu_);
  std::shared_ptr<GraphIndex> delta;
  {
    std::shared_lock lock(mu_);
    delta = delta_;
  }
  if (!delta) return std::vector<BatchVector32>{};
  return delta->ExportLiveVectors32();
}

Error SegmentedIndex::VisitSealedSegments(const SealedSegmentVisitor& visit) const {
  if (!visit) return ErrSealedSegmentVisitorRequired;
  std::shared_ptr<const SegmentList> list;
  {
    std::shared_lock lock(mu_);
    list = segments_;
  }
  for (size_t i = 0; i < list->items.size(); ++i) {
    // i is the list position; the first visitor error stops the walk and is returned.
    if (Error err = visit(static_cast<int64_t>(i), list->items[i].index); !err.ok()) return err;
  }
  return {};
}

}  // namespace brindlow::ann
