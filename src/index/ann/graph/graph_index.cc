#include "index/ann/graph/graph_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include "base/processors.h"
#include "index/ann/internal/work_pool.h"
#include "vector/batch_distance.h"
#include "vector/code_distance.h"
#include "vector/distance.h"

namespace brindlow::ann {

using vector::BatchDistances;
using vector::PrepareLeft;
using vector::WideLeft;

// Reusable search state. A warm workspace searches without allocating.
struct GraphIndex::SearchWorkspace {
  // A slot is visited when its mark is visit_epoch; its distance was
  // measured ahead, in lanes another expansion left spare, when its mark
  // is visit_epoch + 1 (the distance then waits in known_dist). The epoch
  // steps by two, so neither value is left over from an earlier search.
  std::vector<uint32_t> visited_marks;
  uint32_t visit_epoch = 0;
  std::vector<double> known_dist;
  MinDistHeap min_q;
  MaxDistHeap max_q;
  std::vector<DistancePair> candidates;
  std::vector<float> query32;
  std::vector<double> left64;        // the widened query
  std::vector<int32_t> batch;        // unvisited neighbours of one expansion
  std::vector<double> batch_dist;     // and their distances
  std::vector<int32_t> measure;      // the slots one kernel pass measures
  std::vector<int32_t> measure_at;   // where each lands: a batch position, or -1 ahead
  std::vector<double> measured;
  std::vector<const float*> rows;    // rows handed to the batch kernel
  std::vector<float> decoded;        // decoded codes of a quantised batch
  std::vector<const uint8_t*> code_rows;
  std::vector<float> quant_span;      // max - min per dimension, per search
  vector::CodeQuery code_query;       // the query against the code ranges
  NearestSelector selector;           // picks the k nearest of the beam

  // Prepares for one beam search of width ef over n slots. Reservations are
  // capped by n: a huge ef cannot ask for more room than there are nodes.
  void Prepare(size_t ef, size_t n) {
    if (n > visited_marks.capacity()) {
      const size_t room = std::max({2 * visited_marks.capacity(), size_t{1024}, n});
      std::vector<uint32_t> fresh;
      fresh.reserve(room);
      fresh.resize(n, 0);
      visited_marks.swap(fresh);
      // Read only where a mark says a distance waits there: never cleared.
      known_dist.reserve(room);
    } else {
      visited_marks.resize(n, 0);
    }
    if (known_dist.size() < n) known_dist.resize(n);
    visit_epoch += 2;
    if (visit_epoch < 2) {
      std::fill(visited_marks.begin(), visited_marks.begin() + n, 0);
      visit_epoch = 2;
    }
    const size_t room = std::min(ef, n);
    min_q.Reserve(room);
    max_q.Reserve(room);
    candidates.clear();
    if (candidates.capacity() < room) candidates.reserve(room);
  }

  void Query32From64(std::span<const double> q) {
    if (query32.size() < q.size()) query32.resize(q.size());
    for (size_t i = 0; i < q.size(); ++i) query32[i] = static_cast<float>(q[i]);
  }

  // Pops the largest pair p times into positions p-1 .. 0: ascending order.
  void DrainCandidates() {
    const size_t p = max_q.Len();
    candidates.resize(p);
    for (size_t i = p; i > 0; --i) candidates[i - 1] = max_q.Pop();
  }
};

// The distances an insert's search measured from the new node (origin),
// by slot: each was computed from the same two rows a prune would measure.
struct GraphIndex::SearchedDistances {
  int32_t origin = -1;
  const SearchWorkspace* ws = nullptr;

  bool Find(int32_t v, double* out) const {
    const size_t at = static_cast<size_t>(v);
    if (at >= ws->visited_marks.size()) return false;
    const uint32_t mark = ws->visited_marks[at];
    if (mark != ws->visit_epoch && mark != ws->visit_epoch + 1) return false;
    *out = ws->known_dist[at];
    return true;
  }
};

namespace {

// The index's own fallback for callers that pass 0 (the constructor's
// contract); a shard passes its profile's width.
constexpr int kDefaultEfSearch = 64;
constexpr int64_t kDefaultSeed = 42;

// A diversified prune tests each candidate against the first kTested
// entries it selected only.
constexpr size_t kTested = 4;
// Lists of M beyond this keep no cross distances: the cache grows with M.
constexpr int64_t kCrossMaxM = 64;

// The cached pairs of a list of M entries: positions a < kTested, a < b < M.
size_t CrossPairs(size_t m) {
  const size_t rows = std::min(kTested, m);
  return rows * (m - 1) - rows * (rows - 1) / 2;
}
size_t CrossPairIndex(size_t a, size_t b, size_t m) { return a * (m - 1) - a * (a - 1) / 2 + (b - a - 1); }

uint64_t LoadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
int32_t LoadI32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return static_cast<int32_t>(v);
}

}  // namespace

// One byte per node: a linking thread holds a list's lock only while it
// edits and prunes that list, so waiting is short and spinning cheaper than
// a mutex per node (40 bytes) would be.
class GraphIndex::NodeLock {
 public:
  void lock() {
    for (int spins = 0; held_.exchange(true, std::memory_order_acquire);) {
      while (held_.load(std::memory_order_relaxed)) {
        // A holder preempted on a busy machine gets the processor back.
        if (++spins % 64 == 0) {
          std::this_thread::yield();
        } else {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
      }
    }
  }
  bool try_lock() {
    return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// Kept from one parallel batch to the next (grown as the graph grows): the
// stream's small commits would otherwise allocate and fault in a lock per
// node at every batch.
struct GraphIndex::LinkLocks {
  std::unique_ptr<NodeLock[]> nodes;
  size_t capacity = 0;
  std::mutex entry;
};

// Hands a pooled workspace back when the search ends.
class GraphIndex::WorkspaceLease {
 public:
  explicit WorkspaceLease(GraphIndex* index) : index_(index), ws_(index->TakeWorkspace()) {}
  ~WorkspaceLease() { index_->ReturnWorkspace(std::move(ws_)); }
  SearchWorkspace& operator*() { return *ws_; }

 private:
  GraphIndex* index_;
  std::unique_ptr<SearchWorkspace> ws_;
};

GraphIndex::GraphIndex(const Options& options, int64_t capacity)
    : m_(options.m > 0 ? options.m : kDefaultM),
      ef_construction_(options.ef_construction > 0 ? options.ef_construction : kDefaultEfConstruction),
      ef_search_(options.ef_search > 0 ? options.ef_search : kDefaultEfSearch),
      seed_(options.seed != 0 ? options.seed : kDefaultSeed),
      rnd_(seed_),
      metric_(vector::ParseMetric(options.metric)),
      diversified_pruning_(options.diversified_pruning) {
  if (capacity > 0) {
    id_to_slot_.reserve(static_cast<size_t>(capacity));
    ids_.reserve(static_cast<size_t>(capacity));
    deleted_.reserve(static_cast<size_t>(capacity));
  }
}

GraphIndex::~GraphIndex() {
  // An owner that never called Close still must not leak the mapping.
  if (mapped_owner_) (void)mapped_owner_->Close();
  if (LendingLocked()) lender_->ReturnRows(LoansLocked());
}

std::vector<uint64_t> GraphIndex::LoansLocked() const {
  std::vector<uint64_t> loans;
  loans.reserve(lent_handles_.size());
  for (const uint64_t h : lent_handles_) {
    if (h != kOwnRow) loans.push_back(h);
  }
  return loans;
}

std::unique_ptr<GraphIndex> NewGraphIndexWithOptionsCapacity(const Options& options, int64_t capacity) {
  return std::make_unique<GraphIndex>(options, capacity);
}

std::unique_ptr<GraphIndex> NewGraphIndexWithOptions(const Options& options) {
  return NewGraphIndexWithOptionsCapacity(options, 0);
}

// ---- accessors of every form ----

size_t GraphIndex::NodeCountLocked() const {
  if (immutable_node_count_ != 0 || quantized_) return static_cast<size_t>(immutable_node_count_);
  return ids_.size();
}

int64_t GraphIndex::NodeIDLocked(size_t slot) const {
  if (!mapped_ids_.empty()) return static_cast<int64_t>(LoadU64(mapped_ids_.data() + 8 * slot));
  if (!immutable_ids_.empty()) return immutable_ids_[slot];
  return ids_[slot];
}

bool GraphIndex::IsDeletedLocked(size_t slot) const {
  if (!deleted_bits_.empty()) return (deleted_bits_[slot / 64] >> (slot % 64)) & 1;
  return slot < deleted_.size() && deleted_[slot] != 0;
}

bool GraphIndex::CompactInUseLocked() const { return adjacency_offsets_.size() == NodeCountLocked() + 1; }

size_t GraphIndex::NeighborCountLocked(size_t slot) const {
  if (MappedInUseLocked()) {
    return static_cast<size_t>(LoadU64(mapped_offsets_.data() + 8 * (slot + 1)) -
                               LoadU64(mapped_offsets_.data() + 8 * slot));
  }
  if (CompactInUseLocked()) return adjacency_offsets_[slot + 1] - adjacency_offsets_[slot];
  return static_cast<size_t>(LinkRowLocked(slot)[0]);
}

int32_t GraphIndex::NeighborAtLocked(size_t slot, size_t p) const {
  if (MappedInUseLocked()) {
    const uint64_t at = LoadU64(mapped_offsets_.data() + 8 * slot) + p;
    return LoadI32(mapped_adjacency_.data() + 4 * at);
  }
  if (CompactInUseLocked()) return adjacency_[adjacency_offsets_[slot] + p];
  return LinkRowLocked(slot)[1 + p];
}

void GraphIndex::DecodeLocked(size_t slot, float* out) const {
  const size_t d = static_cast<size_t>(dim_);
  const uint8_t* codes = qvectors_.data() + slot * d;
  const float* lo = quant_min_.data();
  const float* hi = quant_max_.data();
  for (size_t j = 0; j < d; ++j) {
    // Difference, product with the code, division by 255, then the minimum.
    out[j] = lo[j] + ((hi[j] - lo[j]) * static_cast<float>(codes[j])) / 255.0f;
  }
}

const float* GraphIndex::RowLocked(size_t slot, float* buf) const {
  if (quantized_) {
    DecodeLocked(slot, buf);
    return buf;
  }
  return FloatRowsLocked()[slot];
}

// ---- large arrays ----

void* GraphIndex::AllocateLargeArray(size_t bytes) {
  // Whole huge pages, aligned to one, so that every page of the array can be
  // backed by one.
  if (bytes > std::numeric_limits<size_t>::max() - kLargeArrayBytes) throw std::bad_alloc();
  const size_t rounded = (bytes + kLargeArrayBytes - 1) / kLargeArrayBytes * kLargeArrayBytes;
  void* p = std::aligned_alloc(kLargeArrayBytes, rounded);
  if (p == nullptr) throw std::bad_alloc();
  // Advice only: where huge pages are off or none is free, small pages serve.
  (void)::madvise(p, rounded, MADV_HUGEPAGE);
  return p;
}

void GraphIndex::FreeLargeArray(void* p) { std::free(p); }

// ---- link rows ----

size_t GraphIndex::LinkRoomFor(size_t n) const {
  return static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(m_) + 1, n));
}

void GraphIndex::GrowLinkRoomLocked(size_t room) {
  if (room + 1 <= link_stride_) return;
  // Doubling keeps the number of moves small while a young graph grows its
  // room one node at a time; M + 1 is the most any list needs.
  const size_t doubled = std::min<size_t>(2 * (link_stride_ - 1), LinkRoomFor(ids_.size()));
  const size_t stride = std::max(room, doubled) + 1;
  const size_t n = ids_.size();
  decltype(links_) wider(n * stride, 0);
  decltype(link_dist_) wider_dist(n * stride, 0);
  decltype(link_gen_) wider_gen(n * stride, 0);
  for (size_t i = 0; i < n; ++i) {
    const size_t from = i * link_stride_, to = i * stride, len = 1 + static_cast<size_t>(links_[from]);
    std::copy_n(links_.begin() + from, len, wider.begin() + to);
    std::copy_n(link_dist_.begin() + from, len, wider_dist.begin() + to);
    std::copy_n(link_gen_.begin() + from, len, wider_gen.begin() + to);
  }
  links_.swap(wider);
  link_dist_.swap(wider_dist);
  link_gen_.swap(wider_gen);
  link_stride_ = stride;
}

Error GraphIndex::ResetNodesLocked(size_t n, size_t longest, uint64_t entries) {
  // Every row is as wide as the longest list: a file with one list far
  // longer than the rest would otherwise claim memory quadratic in its size.
  if (!LinkRowsFit(n, longest, entries)) return ErrUnevenAdjacency;
  const uint64_t rows = static_cast<uint64_t>(n) * (static_cast<uint64_t>(longest) + 1);
  ids_.assign(n, 0);
  link_stride_ = longest + 1;
  longest_read_ = longest;
  links_.assign(static_cast<size_t>(rows), 0);
  // Distances are not stored in files: generation 0 marks them unmeasured.
  link_dist_.assign(static_cast<size_t>(rows), 0);
  link_gen_.assign(static_cast<size_t>(rows), 0);
  vector_gen_.assign(n, 1);
  decltype(cross_values_)().swap(cross_values_);
  std::vector<uint64_t>().swap(cross_known_);
  cross_pairs_ = 0;
  cross_words_ = 0;
  return {};
}

void GraphIndex::SetNeighborsLocked(size_t slot, std::span<const int32_t> list) {
  GrowLinkRoomLocked(list.size());
  int32_t* row = LinkRowLocked(slot);
  row[0] = static_cast<int32_t>(list.size());
  std::copy(list.begin(), list.end(), row + 1);
  std::fill_n(link_gen_.begin() + static_cast<ptrdiff_t>(slot * link_stride_), 1 + list.size(), 0);
  ForgetCrossLocked(slot);
}

void GraphIndex::GrowCrossCacheLocked() {
  if (!diversified_pruning_ || m_ > kCrossMaxM) return;
  if (cross_pairs_ == 0) {
    cross_pairs_ = CrossPairs(static_cast<size_t>(m_));
    cross_words_ = (cross_pairs_ + 63) / 64;
    if (cross_pairs_ == 0) return;
  }
  const size_t n = ids_.size();
  if (cross_values_.capacity() < n * cross_pairs_ && ids_.capacity() >= n) {
    cross_values_.reserve(ids_.capacity() * cross_pairs_);
    cross_known_.reserve(ids_.capacity() * cross_words_);
  }
  cross_values_.resize(n * cross_pairs_);
  cross_known_.resize(n * cross_words_, 0);
}

void GraphIndex::ForgetCrossLocked(size_t slot) {
  if (CrossCachedLocked(slot)) std::fill_n(cross_known_.begin() + static_cast<ptrdiff_t>(slot * cross_words_), cross_words_, 0);
}

bool GraphIndex::LinkRowsFit(size_t n, size_t longest, uint64_t entries) {
  constexpr uint64_t kAnyRoom = 64;
  const uint64_t rows = static_cast<uint64_t>(n) * (static_cast<uint64_t>(longest) + 1);
  return longest < kAnyRoom || rows / 8 <= entries;
}

GraphIndex::FloatRows GraphIndex::FloatRowsLocked() const {
  if (LendingLocked()) return FloatRows{nullptr, lent_rows_.data(), static_cast<size_t>(dim_)};
  return FloatRows{ContiguousRowsLocked(), nullptr, static_cast<size_t>(dim_)};
}

const float* GraphIndex::ContiguousRowsLocked() const {
  if (mapped_rows_.empty()) return vectors_.data();
  if (const float* rows = viewed_rows_.load(std::memory_order_acquire)) return rows;
  // Bytes that cannot be read as floats in place: one copy, by the first
  // reader that needs them, shared by every later one.
  std::lock_guard lock(rows_mu_);
  if (const float* rows = viewed_rows_.load(std::memory_order_relaxed)) return rows;
  const size_t count = mapped_rows_.size() / 4;
  rows_copy_ = std::make_unique_for_overwrite<float[]>(count);
  const uint8_t* src = mapped_rows_.data();
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(rows_copy_.get(), src, 4 * count);
  } else {
    for (size_t i = 0; i < count; ++i) rows_copy_[i] = LoadF32LE(src + 4 * i);
  }
  viewed_rows_.store(rows_copy_.get(), std::memory_order_release);
  return rows_copy_.get();
}

void GraphIndex::OwnViewedRowsLocked() {
  if (mapped_rows_.empty()) return;
  // Signatures still pending describe the index as read.
  SettleRouteSignaturesLocked();
  const size_t n = NodeCountLocked();
  const size_t d = static_cast<size_t>(dim_);
  const float* rows = ContiguousRowsLocked();
  RowValues values(rows, rows + n * d);
  std::vector<int64_t> ids(n);
  size_t longest = 0;
  for (size_t slot = 0; slot < n; ++slot) {
    ids[slot] = NodeIDLocked(slot);
    longest = std::max(longest, NeighborCountLocked(slot));
  }
  const uint64_t entries = LoadU64(mapped_offsets_.data() + 8 * n);
  std::vector<std::vector<int32_t>> lists(n);
  for (size_t slot = 0; slot < n; ++slot) {
    const size_t count = NeighborCountLocked(slot);
    lists[slot].resize(count);
    for (size_t p = 0; p < count; ++p) lists[slot][p] = NeighborAtLocked(slot, p);
  }
  if (!id_map_present_) {
    id_to_slot_.reserve(n);
    for (size_t slot = 0; slot < n; ++slot) id_to_slot_.emplace(ids[slot], static_cast<int32_t>(slot));
    id_map_present_ = true;
  }
  ForgetViewsLocked();
  immutable_node_count_ = 0;
  ids_sorted_ = false;
  // The reader refused lists too uneven for rows: this cannot fail.
  (void)ResetNodesLocked(n, longest, entries);
  ids_ = std::move(ids);
  for (size_t slot = 0; slot < n; ++slot) SetNeighborsLocked(slot, lists[slot]);
  vectors_ = std::move(values);
}

std::vector<float> GraphIndex::NodeVectorLocked(size_t slot) const {
  std::vector<float> out(static_cast<size_t>(dim_));
  const float* row = RowLocked(slot, out.data());
  if (row != out.data()) std::copy(row, row + dim_, out.begin());
  return out;
}

std::optional<int32_t> GraphIndex::LookupSlotLocked(int64_t id) const {
  if (id_map_present_) {
    auto it = id_to_slot_.find(id);
    if (it == id_to_slot_.end()) return std::nullopt;
    return it->second;
  }
  if (!ids_sorted_) return std::nullopt;
  size_t lo = 0, hi = NodeCountLocked();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (NodeIDLocked(mid) < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < NodeCountLocked() && NodeIDLocked(lo) == id) return static_cast<int32_t>(lo);
  return std::nullopt;
}

// ---- distances ----

void GraphIndex::DistancesLocked(const WideLeft& left, const int32_t* slots, size_t n, SearchWorkspace& ws,
                               double* out) const {
  const size_t d = static_cast<size_t>(dim_);
  if (!quantized_) {
    if (ws.rows.size() < n) ws.rows.resize(n);
    const FloatRows rows = FloatRowsLocked();
    if (rows.table != nullptr) {
      for (size_t i = 0; i < n; ++i) ws.rows[i] = rows.table[slots[i]];
    } else {
      for (size_t i = 0; i < n; ++i) ws.rows[i] = rows.base + static_cast<size_t>(slots[i]) * d;
    }
    BatchDistances(metric_, left, ws.rows.data(), n, out);
    return;
  }
  if (ws.code_rows.size() < n) ws.code_rows.resize(n);
  for (size_t i = 0; i < n; ++i) ws.code_rows[i] = qvectors_.data() + static_cast<size_t>(slots[i]) * d;
  vector::CodeDistances(ws.code_query, ws.code_rows.data(), n, out);
}

void GraphIndex::RescoreCandidatesLocked(SearchWorkspace& ws) const {
  const size_t n = ws.candidates.size();
  if (n == 0) return;
  const size_t d = static_cast<size_t>(dim_);
  const WideLeft left = PrepareLeft(metric_, std::span<const float>(ws.query32.data(), d), ws.left64);
  if (ws.code_rows.size() < n) ws.code_rows.resize(n);
  if (ws.batch_dist.size() < n) ws.batch_dist.resize(n);
  for (size_t i = 0; i < n; ++i) ws.code_rows[i] = qvectors_.data() + static_cast<size_t>(ws.candidates[i].id) * d;
  vector::BatchDistancesQuantized(metric_, left, ws.code_rows.data(), quant_min_.data(), ws.quant_span.data(), n,
                                  ws.decoded, ws.rows, ws.batch_dist.data());
  for (size_t i = 0; i < n; ++i) ws.candidates[i].distance = ws.batch_dist[i];
}

// ---- search ----

std::unique_ptr<GraphIndex::SearchWorkspace> GraphIndex::TakeWorkspace() {
  std::lock_guard<std::mutex> lock(pool_mu_);
  if (pool_.empty()) return std::make_unique<SearchWorkspace>();
  auto ws = std::move(pool_.back());
  pool_.pop_back();
  return ws;
}

void GraphIndex::ReturnWorkspace(std::unique_ptr<SearchWorkspace> ws) {
  std::lock_guard<std::mutex> lock(pool_mu_);
  pool_.push_back(std::move(ws));
}

namespace {

// The neighbour lists of each form, read the same way by the traversal.
struct RowLists {
  const int32_t* base;
  size_t stride;
  size_t Count(size_t slot) const { return static_cast<size_t>(base[slot * stride]); }
  const int32_t* Entries(size_t slot) const { return base + slot * stride + 1; }
  int32_t At(const int32_t* entries, size_t p) const { return entries[p]; }
  void Prefetch(size_t slot) const {
    const int32_t* row = base + slot * stride;
    __builtin_prefetch(row);
    __builtin_prefetch(row + stride - 1);
  }
};

struct PackedLists {
  const int32_t* adjacency;
  const uint32_t* offsets;
  size_t Count(size_t slot) const { return offsets[slot + 1] - offsets[slot]; }
  const int32_t* Entries(size_t slot) const { return adjacency + offsets[slot]; }
  int32_t At(const int32_t* entries, size_t p) const { return entries[p]; }
  void Prefetch(size_t slot) const { __builtin_prefetch(adjacency + offsets[slot]); }
};

struct MappedLists {
  const uint8_t* adjacency;  // little-endian int32 per entry
  const uint8_t* offsets;    // little-endian uint64 per slot + 1
  size_t Count(size_t slot) const {
    return static_cast<size_t>(LoadU64(offsets + 8 * (slot + 1)) - LoadU64(offsets + 8 * slot));
  }
  const uint8_t* Entries(size_t slot) const { return adjacency + 4 * LoadU64(offsets + 8 * slot); }
  int32_t At(const uint8_t* entries, size_t p) const { return LoadI32(entries + 4 * p); }
  void Prefetch(size_t slot) const { __builtin_prefetch(offsets + 8 * slot); }
};


// Rows an expansion's kernel pass is filled up to with rows measured ahead:
// two registers of eight lanes. Fewer leave most passes one register for a
// handful of rows; more measure too many the search never reaches.
constexpr size_t kAheadLanes = 16;

// The code kernel measures four rows per pass, bound by throughput; the
// last one to three rows of a batch share one pass that is bound by its
// chains of dependent adds, so three cost about what one does. A quantised
// expansion fills that last pass up to three rows with rows measured ahead.
size_t CodeAheadTarget(size_t measure) {
  const size_t rest = measure % 4;
  return rest == 1 || rest == 2 ? measure - rest + 3 : measure;
}

}  // namespace

template <class Lists, bool kLocked>
void GraphIndex::TraverseLocked(SearchWorkspace& ws, size_t ef, const WideLeft& left, const Lists& lists,
                                LinkLocks* locks) const {
  const uint32_t epoch = ws.visit_epoch;
  uint32_t* marks = ws.visited_marks.data();
  // Rows are asked for while their list is gathered, so the distance kernel
  // finds them on the way in.
  const size_t d = static_cast<size_t>(dim_);
  // Rows at a fixed stride from one base (codes, or float rows of our own),
  // or through the table of lent rows.
  const FloatRows rows = quantized_ ? FloatRows{} : FloatRowsLocked();
  const float* const* lent = rows.table;
  const uint8_t* base = quantized_ ? qvectors_.data() : reinterpret_cast<const uint8_t*>(rows.base);
  const size_t stride = quantized_ ? d : 4 * d;

  // The first lines of a row to be measured; the kernel asks for the rest
  // ahead of its reads.
  auto prefetch_row = [&](int32_t n) {
    const uint8_t* row =
        lent != nullptr ? reinterpret_cast<const uint8_t*>(lent[n]) : base + static_cast<size_t>(n) * stride;
    __builtin_prefetch(row);
    __builtin_prefetch(row + 64);
  };
  const uint32_t known = epoch + 1;
  double* known_dist = ws.known_dist.data();
  // The unvisited neighbours of slot, in list order, into ws.batch; those
  // whose distance is still to measure also into ws.measure.
  auto gather = [&](size_t slot) -> size_t {
    const size_t count = lists.Count(slot);
    if (ws.batch.size() < count) {
      ws.batch.resize(count);
      ws.batch_dist.resize(count);
    }
    const auto entries = lists.Entries(slot);
    int32_t* batch = ws.batch.data();
    size_t fresh = 0;
    for (size_t p = 0; p < count; ++p) {
      const int32_t n = lists.At(entries, p);
      const uint32_t mark = marks[n];
      if (mark == epoch) continue;
      marks[n] = epoch;
      if (mark == known) {
        ws.batch_dist[fresh] = known_dist[n];
      } else {
        prefetch_row(n);
        ws.measure.push_back(n);
        ws.measure_at.push_back(static_cast<int32_t>(fresh));
      }
      batch[fresh++] = n;
    }
    return fresh;
  };
  // The float kernel computes eight rows per register in about the time of
  // one, as each lane's sum is one chain of dependent adds, and the code
  // kernel's last pass is alike (CodeAheadTarget): lanes an expansion
  // leaves empty (up to kAheadLanes) measure the unvisited neighbours of the
  // likeliest next expansions instead, and their rows are on the way in
  // early. A distance depends on the two rows alone, so taking it from there
  // later changes nothing; no slot is marked visited before the search
  // reaches it.
  auto fill_ahead = [&](size_t slot, size_t target) {
    const size_t count = lists.Count(slot);
    const auto entries = lists.Entries(slot);
    for (size_t p = 0; p < count && ws.measure.size() < target; ++p) {
      const int32_t n = lists.At(entries, p);
      if (marks[n] == epoch || marks[n] == known) continue;
      marks[n] = known;
      prefetch_row(n);
      ws.measure.push_back(n);
      ws.measure_at.push_back(-1);
    }
  };

  int32_t e;
  if constexpr (kLocked) {
    std::lock_guard<std::mutex> guard(locks->entry);
    e = entrypoint_;
  } else {
    e = entrypoint_;
  }
  double de;
  DistancesLocked(left, &e, 1, ws, &de);
  known_dist[e] = de;
  ws.min_q.Push({e, de});
  ws.max_q.Push({e, de});
  marks[e] = epoch;

  while (!ws.min_q.Empty()) {
    const DistancePair c = ws.min_q.Pop();
    if (ws.max_q.Len() >= ef && ws.max_q.Peek().distance < c.distance) break;
    // The likeliest next expansions: the nearest left to expand and the two
    // below it in the heap, unless the search would already stop there.
    int32_t next[3];
    size_t nexts = 0;
    for (size_t h = 0; h < std::min<size_t>(3, ws.min_q.Len()); ++h) {
      const DistancePair& p = ws.min_q.At(h);
      if (ws.max_q.Len() >= ef && ws.max_q.Peek().distance < p.distance) continue;
      next[nexts++] = p.id;
    }
    if (nexts != 0) lists.Prefetch(static_cast<size_t>(next[0]));

    // The unvisited neighbours form one batch for the distance kernel; the
    // heap decisions below still take them in list order.
    ws.measure.clear();
    ws.measure_at.clear();
    size_t fresh;
    if constexpr (kLocked) {
      std::lock_guard<NodeLock> guard(locks->nodes[static_cast<size_t>(c.id)]);
      fresh = gather(static_cast<size_t>(c.id));
    } else {
      fresh = gather(static_cast<size_t>(c.id));
    }
    if (fresh == 0) continue;
    if (!ws.measure.empty()) {
      const size_t target = quantized_ ? CodeAheadTarget(ws.measure.size())
                                       : std::max<size_t>(kAheadLanes, (ws.measure.size() + 7) / 8 * 8);
      for (size_t h = 0; h < nexts && ws.measure.size() < target; ++h) {
        if constexpr (kLocked) {
          std::lock_guard<NodeLock> guard(locks->nodes[static_cast<size_t>(next[h])]);
          fill_ahead(static_cast<size_t>(next[h]), target);
        } else {
          fill_ahead(static_cast<size_t>(next[h]), target);
        }
      }
    }
    const size_t measure = ws.measure.size();
    if (measure != 0) {
      if (ws.measured.size() < measure) ws.measured.resize(measure);
      DistancesLocked(left, ws.measure.data(), measure, ws, ws.measured.data());
      // Every distance is also kept by slot: an insert's prunes take the
      // new node's distances from there.
      for (size_t i = 0; i < measure; ++i) {
        const int32_t at = ws.measure_at[i];
        if (at >= 0) ws.batch_dist[static_cast<size_t>(at)] = ws.measured[i];
        known_dist[ws.measure[i]] = ws.measured[i];
      }
    }
    for (size_t i = 0; i < fresh; ++i) {
      const DistancePair p{ws.batch[i], ws.batch_dist[i]};
      if (ws.max_q.Len() < ef) {
        ws.min_q.Push(p);
        ws.max_q.Push(p);
      } else if (p.distance < ws.max_q.Peek().distance) {
        ws.min_q.Push(p);
        ws.max_q.ReplaceTop(p);
      }
    }
  }
  ws.min_q.Clear();
  ws.DrainCandidates();
}

void GraphIndex::SearchCandidatesLocked(SearchWorkspace& ws, size_t ef, std::span<const float> query,
                                        LinkLocks* locks) const {
  const WideLeft left = PrepareLeft(metric_, query, ws.left64);
  if (quantized_) {
    ws.quant_span.resize(quant_min_.size());
    for (size_t j = 0; j < quant_min_.size(); ++j) ws.quant_span[j] = quant_max_[j] - quant_min_[j];
    vector::PrepareCodeQuery(metric_, query, quant_min_.data(), ws.quant_span.data(), ws.code_query);
  }
  // The form is fixed for the whole search: it picks the traversal once.
  if (MappedInUseLocked()) {
    TraverseLocked<MappedLists, false>(ws, ef, left, MappedLists{mapped_adjacency_.data(), mapped_offsets_.data()},
                                       nullptr);
  } else if (CompactInUseLocked()) {
    TraverseLocked<PackedLists, false>(ws, ef, left, PackedLists{adjacency_.data(), adjacency_offsets_.data()},
                                       nullptr);
  } else if (locks != nullptr) {
    TraverseLocked<RowLists, true>(ws, ef, left, RowLists{links_.data(), link_stride_}, locks);
  } else {
    TraverseLocked<RowLists, false>(ws, ef, left, RowLists{links_.data(), link_stride_}, nullptr);
  }
}

size_t GraphIndex::SearchNearestLocked(std::span<const double> query, int k, size_t width, SearchWorkspace& ws) const {
  const size_t n = NodeCountLocked();
  ws.Prepare(width, n);
  ws.Query32From64(query);
  SearchCandidatesLocked(ws, width, std::span<const float>(ws.query32.data(), query.size()));
  if (quantized_) RescoreCandidatesLocked(ws);
  if (deleted_count_ != 0) {
    size_t live = 0;
    for (const DistancePair& p : ws.candidates) {
      if (!IsDeletedLocked(static_cast<size_t>(p.id))) ws.candidates[live++] = p;
    }
    ws.candidates.resize(live);
  }
  const size_t limit = std::min(ws.candidates.size(), static_cast<size_t>(k));
  ws.selector.Select(ws.candidates, limit);
  return limit;
}

Error GraphIndex::SearchWithDistancesEfInto(std::span<const double> query, int k, int64_t ef, std::vector<Neighbor>& dst) {
  if (k <= 0) return ErrInvalidK;
  std::shared_lock lock(mu_);
  dst.clear();
  if (closed_) return {};
  if (query.empty() || static_cast<int64_t>(query.size()) != dim_) return ErrInvalidVectorDim;
  const size_t n = NodeCountLocked();
  if (n == 0 || !has_entrypoint_ || static_cast<size_t>(entrypoint_) >= n) return {};

  WorkspaceLease lease(this);
  SearchWorkspace& ws = *lease;
  const size_t limit = SearchNearestLocked(query, k, SearchWidthLocked(k, ef), ws);
  if (dst.capacity() < limit) dst.reserve(limit);
  for (size_t i = 0; i < limit; ++i) {
    const DistancePair& p = ws.candidates[i];
    dst.push_back(Neighbor{NodeIDLocked(static_cast<size_t>(p.id)), p.distance});
  }
  return {};
}

size_t GraphIndex::SearchWidthLocked(int k, int64_t ef) const {
  size_t width = static_cast<size_t>(std::max<int64_t>(ef, k));
  if (k <= ef_search_ && width > static_cast<size_t>(ef_search_)) width = static_cast<size_t>(ef_search_);
  return width;
}

size_t GraphIndex::SearchDistanceCount(std::span<const double> query, int k, int64_t ef) {
  if (k <= 0) return 0;
  std::shared_lock lock(mu_);
  if (closed_ || query.empty() || static_cast<int64_t>(query.size()) != dim_) return 0;
  const size_t n = NodeCountLocked();
  if (n == 0 || !has_entrypoint_ || static_cast<size_t>(entrypoint_) >= n) return 0;
  WorkspaceLease lease(this);
  SearchWorkspace& ws = *lease;
  (void)SearchNearestLocked(query, k, SearchWidthLocked(k, ef), ws);
  // A node's distance is computed once, when it is marked visited or
  // measured ahead.
  return static_cast<size_t>(std::count_if(ws.visited_marks.begin(),
                                           ws.visited_marks.begin() + static_cast<ptrdiff_t>(n),
                                           [&](uint32_t m) { return m - ws.visit_epoch <= 1; }));
}

Error GraphIndex::Search(std::span<const double> query, const SearchParams& params, std::vector<Neighbor>& dst) {
  return SearchWithDistancesEfInto(query, params.k, ef_search_, dst);
}

brindlow::Result<std::vector<Neighbor>> GraphIndex::SearchWithDistances(std::span<const double> query, int k) {
  std::vector<Neighbor> out;
  if (Error err = SearchWithDistancesEfInto(query, k, ef_search_, out); !err.ok()) return err;
  return out;
}

brindlow::Result<std::vector<int64_t>> GraphIndex::Search(std::span<const double> query, int k) {
  if (k <= 0) return ErrInvalidK;
  std::shared_lock lock(mu_);
  std::vector<int64_t> ids;
  if (closed_) return ids;
  if (query.empty() || static_cast<int64_t>(query.size()) != dim_) return ErrInvalidVectorDim;
  const size_t n = NodeCountLocked();
  if (n == 0 || !has_entrypoint_ || static_cast<size_t>(entrypoint_) >= n) return ids;
  WorkspaceLease lease(this);
  SearchWorkspace& ws = *lease;
  const size_t limit = SearchNearestLocked(query, k, static_cast<size_t>(ef_search_), ws);
  ids.reserve(limit);
  for (size_t i = 0; i < limit; ++i) ids.push_back(NodeIDLocked(static_cast<size_t>(ws.candidates[i].id)));
  return ids;
}

// ---- insert ----

Error GraphIndex::AddVector(int64_t id, std::span<const double> values) {
  const std::vector<float> v = vector::ToFloat32(values);
  return AddVector32(id, v);
}

void GraphIndex::AddNeighborLocked(size_t slot, int32_t n, double dist) {
  int32_t* row = LinkRowLocked(slot);
  const size_t count = static_cast<size_t>(row[0]);
  if (std::find(row + 1, row + 1 + count, n) != row + 1 + count) return;
  if (count + 1 >= link_stride_) {
    // Only a list read longer than M can be full here, and only outside a
    // parallel batch, whose rows are widened before it links.
    GrowLinkRoomLocked(count + 1);
    row = LinkRowLocked(slot);
  }
  row[1 + count] = n;
  row[0] = static_cast<int32_t>(count + 1);
  const size_t at = slot * link_stride_ + 1 + count;
  link_dist_[at] = dist;
  link_gen_[at] = vector_gen_[static_cast<size_t>(n)];
}

void GraphIndex::SetLentRowLocked(size_t slot, std::span<const float> values, const uint64_t* loan) {
  if (loan != nullptr) {
    own_rows_.erase(static_cast<int32_t>(slot));
    lent_rows_[slot] = values.data();
    lent_handles_[slot] = *loan;
    return;
  }
  std::unique_ptr<float[]>& own = own_rows_[static_cast<int32_t>(slot)];
  if (!own) own = std::make_unique_for_overwrite<float[]>(values.size());
  std::copy(values.begin(), values.end(), own.get());
  lent_rows_[slot] = own.get();
  lent_handles_[slot] = kOwnRow;
}

void GraphIndex::OwnLentRowsLocked() {
  if (!LendingLocked()) return;
  const size_t n = lent_rows_.size();
  const size_t d = static_cast<size_t>(dim_);
  RowValues values(n * d);
  for (size_t slot = 0; slot < n; ++slot) {
    std::copy_n(lent_rows_[slot], d, values.begin() + static_cast<ptrdiff_t>(slot * d));
  }
  vectors_ = std::move(values);
  lender_->ReturnRows(LoansLocked());
  lender_.reset();
  std::vector<const float*>().swap(lent_rows_);
  std::vector<uint64_t>().swap(lent_handles_);
  own_rows_.clear();
}

brindlow::Result<std::optional<int32_t>> GraphIndex::StoreLocked(const InsertItem& item, RowLender* lender,
                                                                  const float** deferred) {
  if (deferred != nullptr) *deferred = nullptr;
  const int64_t id = item.id;
  const std::span<const float> values = item.values;
  if (values.empty()) return ErrInvalidVectorDim;
  if (closed_) return ErrIndexClosed;
  if (quantized_) return ErrQuantizedIndex;
  OwnViewedRowsLocked();
  read_live_range_known_ = false;
  if (dim_ == 0) dim_ = static_cast<int64_t>(values.size());
  if (static_cast<int64_t>(values.size()) != dim_) return ErrInvalidVectorDim;
  const size_t d = static_cast<size_t>(dim_);
  // A loan this index does not keep goes back once the values are stored
  // (a copy); the loan of a refused entry stays the caller's.
  const uint64_t* loan = LendingLocked() && lender == lender_.get() ? item.loan : nullptr;
  auto stored = [&](std::optional<int32_t> slot) -> brindlow::Result<std::optional<int32_t>> {
    if (item.loan != nullptr && loan == nullptr) lender->ReturnRows(std::span(item.loan, 1));
    return slot;
  };

  if (auto it = id_to_slot_.find(id); it != id_to_slot_.end()) {
    const size_t slot = static_cast<size_t>(it->second);
    if (LendingLocked()) {
      const uint64_t old = lent_handles_[slot];
      SetLentRowLocked(slot, values, loan);
      // After the new row is set: the same row lent twice keeps one loan.
      if (old != kOwnRow) lender_->ReturnRows(std::span(&old, 1));
    } else {
      std::copy(values.begin(), values.end(), vectors_.begin() + slot * d);
    }
    if (!vector_gen_.empty()) {
      // Distances measured against the old values, in any list, no longer
      // match the generation; those in its own list are dropped here.
      if (++vector_gen_[slot] == 0) {
        // After 2^32 replacements a generation could repeat: forget every
        // stored distance instead.
        std::fill(link_gen_.begin(), link_gen_.end(), 0);
        vector_gen_[slot] = 1;
      }
      std::fill_n(link_gen_.begin() + static_cast<ptrdiff_t>(slot * link_stride_), link_stride_, 0);
    }
    if (slot < deleted_.size() && deleted_[slot]) {
      deleted_[slot] = 0;
      --deleted_count_;
    }
    return stored(std::nullopt);
  }
  // Packed adjacency describes a finished graph: a new node could not be
  // linked and would silently fall out of every search.
  if (CompactInUseLocked() || MappedInUseLocked()) return ErrCompactedIndex;
  if (ids_.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return ErrIndexFull;

  const int32_t slot = static_cast<int32_t>(ids_.size());
  if (LendingLocked()) {
    lent_rows_.push_back(nullptr);
    lent_handles_.push_back(kOwnRow);
    SetLentRowLocked(static_cast<size_t>(slot), values, loan);
  } else {
    if (vectors_.capacity() < (ids_.size() + 1) * d && ids_.capacity() > ids_.size()) {
      vectors_.reserve(ids_.capacity() * d);
    }
    // A given row (no loan to return) of a node that will be linked later
    // may be copied then, by the thread that links it.
    if (deferred != nullptr && has_entrypoint_ && item.loan == nullptr) {
      vectors_.resize(vectors_.size() + d);
      *deferred = values.data();
    } else {
      vectors_.insert(vectors_.end(), values.begin(), values.end());
    }
  }
  ids_.push_back(id);
  vector_gen_.push_back(1);
  if (links_.capacity() < ids_.size() * link_stride_ && ids_.capacity() >= ids_.size()) {
    links_.reserve(ids_.capacity() * link_stride_);
    link_dist_.reserve(ids_.capacity() * link_stride_);
    link_gen_.reserve(ids_.capacity() * link_stride_);
  }
  links_.resize(ids_.size() * link_stride_, 0);
  link_dist_.resize(ids_.size() * link_stride_, 0);
  link_gen_.resize(ids_.size() * link_stride_, 0);
  GrowCrossCacheLocked();
  id_to_slot_[id] = slot;
  deleted_.push_back(0);
  if (!has_entrypoint_) {
    // The first node is the graph: nothing to link it to.
    entrypoint_ = slot;
    has_entrypoint_ = true;
    return stored(std::nullopt);
  }
  return stored(slot);
}

void GraphIndex::CopyDeferredRowLocked(int32_t slot, const float* values) {
  const size_t d = static_cast<size_t>(dim_);
  std::copy_n(values, d, vectors_.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(slot) * d));
}

void GraphIndex::LinkLocked(int32_t slot, SearchWorkspace& ws, InsertScratch& scratch, LinkLocks* locks) {
  const size_t d = static_cast<size_t>(dim_);
  const size_t ef = static_cast<size_t>(ef_construction_);
  ws.Prepare(ef, ids_.size());
  SearchCandidatesLocked(ws, ef, std::span<const float>(FloatRowsLocked()[static_cast<size_t>(slot)], d), locks);
  const size_t candidate_count = ws.candidates.size();
  if (scratch.candidates.size() < candidate_count) scratch.candidates.resize(candidate_count);
  std::copy(ws.candidates.begin(), ws.candidates.end(), scratch.candidates.begin());
  const size_t link_count = std::min(static_cast<size_t>(m_), candidate_count);
  std::span<DistancePair> candidates(scratch.candidates.data(), candidate_count);
  SelectNearest(candidates, link_count);
  // Every metric is symmetric to the bit: the search's distance from the
  // new node to a link is also the link's distance to it.
  std::span<const DistancePair> links(candidates.data(), link_count);
  // The neighbours' prunes weigh the new node against their lists, most of
  // which the search has just measured.
  const SearchedDistances searched{slot, &ws};

  if (locks == nullptr) {
    for (const DistancePair& link : links) {
      if (link.id == slot) continue;
      AddNeighborLocked(static_cast<size_t>(slot), link.id, link.distance);
      AddNeighborLocked(static_cast<size_t>(link.id), slot, link.distance);
      PruneNeighborsLocked(static_cast<size_t>(link.id), scratch, nullptr, &searched);
    }
    return;
  }
  // Waiting for two node locks at once never happens: the node's own list
  // first, then each neighbour's back link (a prune only tries others').
  {
    std::lock_guard<NodeLock> guard(locks->nodes[static_cast<size_t>(slot)]);
    for (const DistancePair& link : links) {
      if (link.id != slot) AddNeighborLocked(static_cast<size_t>(slot), link.id, link.distance);
    }
    PruneNeighborsLocked(static_cast<size_t>(slot), scratch, locks);
  }
  for (const DistancePair& link : links) {
    if (link.id == slot) continue;
    std::lock_guard<NodeLock> guard(locks->nodes[static_cast<size_t>(link.id)]);
    AddNeighborLocked(static_cast<size_t>(link.id), slot, link.distance);
    PruneNeighborsLocked(static_cast<size_t>(link.id), scratch, locks, &searched);
  }
}

Error GraphIndex::AddVector32(int64_t id, std::span<const float> values) {
  if (values.empty()) return ErrInvalidVectorDim;
  std::unique_lock lock(mu_);
  auto stored = StoreLocked(InsertItem{id, values, nullptr}, nullptr);
  if (!stored.ok()) return stored.error();
  if (!stored->has_value()) return {};
  const int32_t slot = **stored;
  {
    WorkspaceLease lease(this);
    LinkLocked(slot, *lease, scratch_, nullptr);
  }
  if (rnd_.Uniform(100) < 5) entrypoint_ = slot;
  return {};
}

Error GraphIndex::AddBatch(std::span<const BatchVector> vectors) {
  std::vector<BatchVector32> narrow(vectors.size());
  for (size_t i = 0; i < vectors.size(); ++i) {
    narrow[i].id = vectors[i].id;
    narrow[i].values = vector::ToFloat32(vectors[i].values);
  }
  return InsertBatch(narrow, nullptr);
}

Error GraphIndex::AddBatch32(std::span<const BatchVector32> vectors) { return InsertBatch(vectors, nullptr); }

Error GraphIndex::AddBatchLent(std::span<const LentVector32> vectors, const std::shared_ptr<RowLender>& lender,
                               size_t* taken) {
  {
    std::unique_lock lock(mu_);
    if (!LendingLocked() && lender != nullptr && NodeCountLocked() == 0 && !quantized_ && !closed_) lender_ = lender;
  }
  return InsertItems(
      vectors.size(), [&](size_t i) { return InsertItem{vectors[i].id, vectors[i].row.values, &vectors[i].row.handle}; },
      lender.get(), taken);
}

namespace {

// Threads that link one parallel chunk: every usable processor, within reason.
size_t LinkThreads() { return static_cast<size_t>(std::clamp(UsableProcessors(), 1, 64)); }

// Nodes a graph holds, linked one at a time, before threads link in
// parallel, so they begin from a graph rather than from a single node.
constexpr size_t kSequentialLead = 256;

}  // namespace

Error GraphIndex::InsertBatch(std::span<const BatchVector32> vectors, size_t* added) {
  return InsertItems(
      vectors.size(), [&](size_t i) { return InsertItem{vectors[i].id, vectors[i].values, nullptr}; }, nullptr,
      added);
}

Error GraphIndex::InsertItems(size_t n, absl::FunctionRef<InsertItem(size_t)> item_at, RowLender* lender,
                              size_t* added) {
  if (added != nullptr) *added = 0;
  size_t done = 0;
  while (done < n) {
    std::unique_lock lock(mu_);
    const size_t end = std::min(n, done + kBatchChunk);
    Error err;
    size_t i = done;
    size_t lead = 0;
    // Rows are widened to M + 1 before threads link: a huge M links one at
    // a time, its rows growing only as their lists do.
    const size_t chunk = end - done;
    const bool wide_enough =
        chunk >= kParallelBatchMin || (chunk >= kParallelSmallBatchMin && ids_.size() >= kParallelBatchMin);
    const bool parallel = wide_enough && LinkThreads() > 1 && m_ < kParallelMaxM;
    // In parallel, the whole chunk is stored first, drawing the entry-point
    // promotions in slot order, then linked: the graph's arrays do not move
    // while threads link. Otherwise each node is linked as it is stored,
    // exactly in the order of single inserts.
    batch_slots_.clear();
    batch_promote_.clear();
    batch_rows_.clear();
    {
      WorkspaceLease lease(this);
      for (; i < end; ++i) {
        const InsertItem item = item_at(i);
        const float* deferred = nullptr;
        auto stored = StoreLocked(item, lender, parallel ? &deferred : nullptr);
        if (!stored.ok()) {
          err = stored.error();
          break;
        }
        if (!stored->has_value()) {
          // A later entry for a node of this chunk whose row is still to
          // copy: the copy takes the later values.
          if (parallel && !batch_slots_.empty()) {
            const auto it = id_to_slot_.find(item.id);
            if (it != id_to_slot_.end() && it->second >= batch_slots_.front()) {
              const size_t at = static_cast<size_t>(it->second - batch_slots_.front());
              if (batch_rows_[at] != nullptr) batch_rows_[at] = item.values.data();
            }
          }
          continue;
        }
        const int32_t slot = **stored;
        if (parallel) {
          batch_slots_.push_back(slot);
          batch_promote_.push_back(rnd_.Uniform(100) < 5 ? 1 : 0);
          batch_rows_.push_back(deferred);
          continue;
        }
        LinkLocked(slot, *lease, scratch_, nullptr);
        if (rnd_.Uniform(100) < 5) entrypoint_ = slot;
      }
      const size_t linked_before = ids_.size() - batch_slots_.size();
      lead = linked_before >= kSequentialLead ? 0 : std::min(kSequentialLead - linked_before, batch_slots_.size());
      for (size_t j = 0; j < lead; ++j) {
        if (batch_rows_[j] != nullptr) CopyDeferredRowLocked(batch_slots_[j], batch_rows_[j]);
        LinkLocked(batch_slots_[j], *lease, scratch_, nullptr);
        if (batch_promote_[j] != 0) entrypoint_ = batch_slots_[j];
      }
    }
    LinkParallelLocked(std::span<const int32_t>(batch_slots_).subspan(lead),
                       std::span<const uint8_t>(batch_promote_).subspan(lead),
                       std::span<const float* const>(batch_rows_).subspan(lead));
    if (added != nullptr) *added += i - done;
    if (!err.ok()) return err;
    done = end;
  }
  return {};
}

void GraphIndex::LinkParallelLocked(std::span<const int32_t> slots, std::span<const uint8_t> promote,
                                    std::span<const float* const> rows) {
  if (slots.empty()) return;
  // Every list gets its full room first, and room for one more link than
  // the longest list read from a snapshot holds: rows must not move while
  // threads link.
  GrowLinkRoomLocked(std::max(LinkRoomFor(ids_.size()), longest_read_ + 1));
  if (!link_locks_) link_locks_ = std::make_unique<LinkLocks>();
  LinkLocks& locks = *link_locks_;
  if (locks.capacity < ids_.size()) {
    locks.capacity = std::max(ids_.size(), 2 * locks.capacity);
    locks.nodes = std::make_unique<NodeLock[]>(locks.capacity);
  }
  std::atomic<size_t> next{0};
  auto work = [&] {
    WorkspaceLease lease(this);
    InsertScratch scratch;
    for (;;) {
      const size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= slots.size()) return;
      // No list holds the slot before it is linked, so no other thread
      // reads its row before this copy; a list lock passes it on after.
      if (rows[i] != nullptr) CopyDeferredRowLocked(slots[i], rows[i]);
      LinkLocked(slots[i], *lease, scratch, &locks);
      if (promote[i] != 0) {
        std::lock_guard<std::mutex> guard(locks.entry);
        entrypoint_ = slots[i];
      }
    }
  };
  // The threads are kept from batch to batch: a stream's small batches
  // would otherwise pay for starting them every time. Slots no pool thread
  // takes up (none could be started, or fewer than asked) run here and find
  // the work done or take their share of it.
  if (!link_pool_) link_pool_ = std::make_unique<WorkPool>(LinkThreads() - 1);
  link_pool_->Run(std::min(LinkThreads(), slots.size()), [&](size_t) { work(); });
}

void GraphIndex::PruneNeighborsLocked(size_t slot, InsertScratch& scratch, LinkLocks* locks,
                                      const SearchedDistances* searched) {
  int32_t* row = LinkRowLocked(slot);
  int32_t* list = row + 1;
  const size_t m = static_cast<size_t>(m_);
  const size_t count = static_cast<size_t>(row[0]);
  if (count <= m) return;
  const size_t d = static_cast<size_t>(dim_);
  const FloatRows rows = FloatRowsLocked();
  double* dist = link_dist_.data() + slot * link_stride_ + 1;
  uint32_t* gen = link_gen_.data() + slot * link_stride_ + 1;

  // Only distances not stored, or stored against replaced values, are
  // measured, in one kernel pass.
  scratch.missing.clear();
  for (size_t i = 0; i < count; ++i) {
    if (gen[i] != vector_gen_[static_cast<size_t>(list[i])]) scratch.missing.push_back(static_cast<int32_t>(i));
  }
  const size_t missing = scratch.missing.size();
  scratch.stale.assign(count, 0);
  for (size_t k = 0; k < missing; ++k) scratch.stale[static_cast<size_t>(scratch.missing[k])] = 1;
  if (scratch.rows.size() < count) scratch.rows.resize(count);
  if (scratch.dist.size() < count) scratch.dist.resize(count);
  if (missing != 0) {
    const WideLeft left = PrepareLeft(metric_, std::span<const float>(rows[slot], d), scratch.left);
    for (size_t k = 0; k < missing; ++k) scratch.rows[k] = rows[static_cast<size_t>(list[scratch.missing[k]])];
    BatchDistances(metric_, left, scratch.rows.data(), missing, scratch.dist.data());
    for (size_t k = 0; k < missing; ++k) {
      const size_t i = static_cast<size_t>(scratch.missing[k]);
      dist[i] = scratch.dist[k];
      gen[i] = vector_gen_[static_cast<size_t>(list[i])];
    }
  }
  if (scratch.pairs.size() < count) scratch.pairs.resize(count);
  std::span<DistancePair> pairs(scratch.pairs.data(), count);
  for (size_t i = 0; i < count; ++i) pairs[i] = DistancePair{list[i], dist[i]};

  // The kept entries, with their distances and current generations.
  auto keep = [&](std::span<const DistancePair> kept) {
    for (size_t i = 0; i < kept.size(); ++i) {
      list[i] = kept[i].id;
      dist[i] = kept[i].distance;
      gen[i] = vector_gen_[static_cast<size_t>(kept[i].id)];
    }
    row[0] = static_cast<int32_t>(kept.size());
  };

  if (!diversified_pruning_) {
    SelectNearest(pairs, m);
    keep(pairs.first(m));
    ForgetCrossLocked(slot);
    return;
  }

  SelectNearest(pairs, count);
  std::vector<DistancePair>& selected = scratch.selected;
  selected.clear();
  // Candidate positions by slot, open addressing at most half full: a
  // selected node's list is matched against the candidates through it.
  size_t table_size = 64;
  while (table_size < 2 * count) table_size *= 2;
  scratch.table.assign(table_size, -1);
  const size_t mask = table_size - 1;
  auto bucket = [&](int32_t id) { return (static_cast<uint32_t>(id) * 0x9E3779B1u >> 7) & mask; };
  for (size_t j = 0; j < count; ++j) {
    size_t b = bucket(pairs[j].id);
    while (scratch.table[b] >= 0) b = (b + 1) & mask;
    scratch.table[b] = static_cast<int32_t>(j);
  }
  auto position = [&](int32_t id) -> size_t {
    for (size_t b = bucket(id);; b = (b + 1) & mask) {
      const int32_t j = scratch.table[b];
      if (j < 0) return count;
      if (pairs[static_cast<size_t>(j)].id == id) return static_cast<size_t>(j);
    }
  };
  if (scratch.have.size() < count) scratch.have.resize(count);
  // The cache keeps pairs by list position, as they stood after the last
  // prune; a pair is usable while neither entry's distance went stale.
  const bool cached = CrossCachedLocked(slot);
  double* cache_values = cached ? cross_values_.data() + slot * cross_pairs_ : nullptr;
  uint64_t* cache_known = cached ? cross_known_.data() + slot * cross_words_ : nullptr;
  if (scratch.origin.size() < count) scratch.origin.resize(count);
  for (size_t p = 0; p < count; ++p) scratch.origin[position(list[p])] = static_cast<int32_t>(p);
  const size_t cache_rows = std::min(kTested, m);
  auto from_cache = [&](size_t a, size_t b, double* out) {
    if (a > b) std::swap(a, b);
    if (a >= cache_rows || b >= m || scratch.stale[a] != 0 || scratch.stale[b] != 0) return false;
    const size_t k = CrossPairIndex(a, b, m);
    if (((cache_known[k / 64] >> (k % 64)) & 1) == 0) return false;
    *out = cache_values[k];
    return true;
  };
  scratch.chosen.clear();
  // Only the first four selected are ever tested against. When one of them
  // is selected, its distances to every later candidate are taken from its
  // own list where stored there, or from the cache, the rest measured in one
  // kernel pass; the selected node may be the left operand, as the metrics
  // are symmetric.
  if (scratch.cross.size() < kTested * count) scratch.cross.resize(kTested * count);
  for (size_t i = 0; i < count && selected.size() < m; ++i) {
    const size_t tested = std::min(kTested, selected.size());
    bool refused = false;
    for (size_t t = 0; t < tested && !refused; ++t) refused = scratch.cross[t * count + i] < pairs[i].distance;
    if (refused) continue;
    selected.push_back(pairs[i]);
    scratch.chosen.push_back(static_cast<int32_t>(i));
    const size_t t = selected.size() - 1;
    if (t >= kTested || i + 1 >= count) continue;
    const int32_t u = pairs[i].id;
    double* cross = scratch.cross.data() + t * count;
    scratch.missing.clear();
    // The sources agree to the bit; the cheapest are asked first, and u's
    // own list is read only for what they leave.
    std::fill(scratch.have.begin() + static_cast<ptrdiff_t>(i + 1), scratch.have.begin() + static_cast<ptrdiff_t>(count), 0);
    if (searched != nullptr) {
      // Pairs with the node being linked: its search measured them.
      if (u == searched->origin) {
        for (size_t j = i + 1; j < count; ++j) {
          if (searched->Find(pairs[j].id, &cross[j])) scratch.have[j] = 1;
        }
      } else if (const size_t j = position(searched->origin); j > i && j < count && searched->Find(u, &cross[j])) {
        scratch.have[j] = 1;
      }
    }
    if (cached) {
      const size_t a = static_cast<size_t>(scratch.origin[i]);
      for (size_t j = i + 1; j < count; ++j) {
        if (scratch.have[j] == 0 && from_cache(a, static_cast<size_t>(scratch.origin[j]), &cross[j])) {
          scratch.have[j] = 1;
        }
      }
    }
    bool wanting = false;
    for (size_t j = i + 1; j < count && !wanting; ++j) wanting = scratch.have[j] == 0;
    if (wanting) {
      // Another thread may be changing u's list: read it only if its lock
      // is free now, else measure the rest.
      std::unique_lock<NodeLock> guard;
      if (locks != nullptr) guard = std::unique_lock<NodeLock>(locks->nodes[static_cast<size_t>(u)], std::try_to_lock);
      if (locks == nullptr || guard.owns_lock()) {
        const size_t at = static_cast<size_t>(u) * link_stride_;
        const size_t ucount = static_cast<size_t>(links_[at]);
        for (size_t p = 1; p <= ucount; ++p) {
          const int32_t v = links_[at + p];
          const size_t j = position(v);
          if (j <= i || j >= count || scratch.have[j] != 0 ||
              link_gen_[at + p] != vector_gen_[static_cast<size_t>(v)]) {
            continue;
          }
          cross[j] = link_dist_[at + p];
          scratch.have[j] = 1;
        }
      }
      for (size_t j = i + 1; j < count; ++j) {
        if (scratch.have[j] == 0) scratch.missing.push_back(static_cast<int32_t>(j));
      }
    }
    const size_t need = scratch.missing.size();
    if (need == 0) continue;
    const WideLeft sel = PrepareLeft(metric_, std::span<const float>(rows[static_cast<size_t>(u)], d), scratch.left);
    for (size_t k = 0; k < need; ++k) scratch.rows[k] = rows[static_cast<size_t>(pairs[scratch.missing[k]].id)];
    BatchDistances(metric_, sel, scratch.rows.data(), need, scratch.dist.data());
    for (size_t k = 0; k < need; ++k) cross[scratch.missing[k]] = scratch.dist[k];
  }
  // Rows of cross distances exist for the first kTested selected by the
  // rule, each for the candidates sorted after it.
  const size_t rows_measured = std::min(kTested, selected.size());
  for (size_t j = 0; j < count; ++j) {
    if (selected.size() >= m) break;
    const DistancePair& p = pairs[j];
    const bool chosen = std::any_of(selected.begin(), selected.end(), [&](const DistancePair& s) { return s.id == p.id; });
    if (chosen) continue;
    selected.push_back(p);
    scratch.chosen.push_back(static_cast<int32_t>(j));
  }
  if (cached) {
    // The kept list is the selection in order: what the rows hold between
    // its entries is what the next prune of this list would measure.
    std::fill_n(cache_known, cross_words_, 0);
    const size_t kept = std::min(selected.size(), m);
    for (size_t a = 0; a < std::min(rows_measured, cache_rows); ++a) {
      const size_t ia = static_cast<size_t>(scratch.chosen[a]);
      const double* cross = scratch.cross.data() + a * count;
      for (size_t b = a + 1; b < kept; ++b) {
        const size_t jb = static_cast<size_t>(scratch.chosen[b]);
        if (jb <= ia) continue;
        const size_t k = CrossPairIndex(a, b, m);
        cache_values[k] = cross[jb];
        cache_known[k / 64] |= uint64_t{1} << (k % 64);
      }
    }
  }
  keep(selected);
}

// ---- delete, stats, settings, close ----

void GraphIndex::DeleteVector(int64_t id) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  const std::optional<int32_t> slot = LookupSlotLocked(id);
  if (!slot || IsDeletedLocked(static_cast<size_t>(*slot))) return;
  const size_t s = static_cast<size_t>(*slot);
  // Pending signatures describe the index as read, tombstones included.
  SettleRouteSignaturesLocked();
  read_live_range_known_ = false;
  if (!deleted_bits_.empty()) {
    deleted_bits_[s / 64] |= uint64_t{1} << (s % 64);
  } else {
    if (deleted_.size() <= s) deleted_.resize(s + 1, 0);
    deleted_[s] = 1;
  }
  ++deleted_count_;
}

ann::Stats GraphIndex::Stats() const {
  std::shared_lock lock(mu_);
  return ann::Stats{static_cast<int64_t>(NodeCountLocked()), deleted_count_};
}

bool GraphIndex::ExactDistances() const {
  std::shared_lock lock(mu_);
  return !quantized_;
}

void GraphIndex::SetDiversifiedPruning(bool enabled) {
  std::unique_lock lock(mu_);
  diversified_pruning_ = enabled;
}

void GraphIndex::ForgetViewsLocked() {
  mapped_ids_ = {};
  mapped_offsets_ = {};
  mapped_adjacency_ = {};
  mapped_rows_ = {};
  viewed_rows_.store(nullptr, std::memory_order_relaxed);
  rows_copy_.reset();
}

void GraphIndex::CloseViewsLocked() {
  qvectors_ = {};
  ForgetViewsLocked();
  route_signatures_.clear();
  route_signatures_pending_ = false;
  // Nothing may reach the released bytes: the index reports no nodes, and
  // a float index forgets what it copied from them as well.
  closed_ = true;
  read_live_range_known_ = false;
  immutable_node_count_ = 0;
  std::vector<int64_t>().swap(ids_);
  decltype(links_)().swap(links_);
  decltype(link_dist_)().swap(link_dist_);
  decltype(link_gen_)().swap(link_gen_);
  std::vector<uint32_t>().swap(vector_gen_);
  decltype(cross_values_)().swap(cross_values_);
  std::vector<uint64_t>().swap(cross_known_);
  link_stride_ = 1;
  RowValues().swap(vectors_);
  std::vector<uint8_t>().swap(deleted_);
  absl::flat_hash_map<int64_t, int32_t>().swap(id_to_slot_);
  deleted_count_ = 0;
  has_entrypoint_ = false;
}

Error GraphIndex::Close() {
  std::unique_lock lock(mu_);
  // No batch links while the lock is held: the pool's threads are idle and
  // join here. A later parallel batch, if the index stays usable, starts
  // them again.
  link_pool_.reset();
  if (!mapped_owner_) return {};
  std::unique_ptr<SnapshotMapping> owner = std::move(mapped_owner_);
  CloseViewsLocked();
  return owner->Close();
}

void GraphIndex::AdoptSnapshotMapping(std::unique_ptr<SnapshotMapping> owner) {
  std::unique_lock lock(mu_);
  if (mapped_owner_) (void)mapped_owner_->Close();
  mapped_owner_ = std::move(owner);
}

ann::MemoryStats GraphIndex::MemoryStats() const {
  std::shared_lock lock(mu_);
  ann::MemoryStats s;
  // Lent rows are the store's: only the index's own count here.
  s.vector_bytes = 4 * static_cast<uint64_t>(vectors_.size() + own_rows_.size() * static_cast<size_t>(dim_));
  {
    std::lock_guard rows_lock(rows_mu_);
    if (rows_copy_) s.vector_bytes += mapped_rows_.size();
  }
  if (CompactInUseLocked()) {
    s.adjacency_bytes = 4 * static_cast<uint64_t>(adjacency_.capacity() + adjacency_offsets_.capacity());
  } else {
    s.adjacency_bytes = 4 * static_cast<uint64_t>(links_.capacity() + link_gen_.capacity()) +
                        8 * static_cast<uint64_t>(link_dist_.capacity() + cross_values_.capacity() +
                                                  cross_known_.capacity());
  }
  s.adjacency_bytes += mapped_offsets_.size() + mapped_adjacency_.size();
  s.map_bytes = id_map_present_ ? 16 * static_cast<uint64_t>(id_to_slot_.size()) : 0;
  s.quantized_bytes = qvectors_.size() + 4 * static_cast<uint64_t>(quant_min_.size() + quant_max_.size());
  s.node_bytes = 8 * static_cast<uint64_t>(ids_.capacity()) + 4 * static_cast<uint64_t>(vector_gen_.capacity()) +
                8 * static_cast<uint64_t>(immutable_ids_.size()) + 8 * static_cast<uint64_t>(deleted_bits_.size()) +
                deleted_.capacity() + 8 * static_cast<uint64_t>(lent_rows_.capacity() + lent_handles_.capacity()) +
                (link_locks_ ? link_locks_->capacity : 0);
  {
    std::lock_guard route_lock(route_mu_);
    s.route_bytes = 4 * static_cast<uint64_t>(route_signatures_.capacity());
  }
  s.mapped_bytes = mapped_ids_.size() + mapped_offsets_.size() + mapped_adjacency_.size() + mapped_rows_.size();
  s.total_bytes = s.vector_bytes + s.quantized_bytes + s.node_bytes + s.adjacency_bytes + s.map_bytes + s.route_bytes;
  return s;
}

// ---- read access ----

int64_t GraphIndex::dim() const {
  std::shared_lock lock(mu_);
  return dim_;
}

std::optional<int32_t> GraphIndex::SlotOf(int64_t id) const {
  std::shared_lock lock(mu_);
  return LookupSlotLocked(id);
}

std::vector<int32_t> GraphIndex::NeighborsOf(int32_t slot) const {
  std::shared_lock lock(mu_);
  std::vector<int32_t> out;
  if (slot < 0 || static_cast<size_t>(slot) >= NodeCountLocked()) return out;
  const size_t count = NeighborCountLocked(static_cast<size_t>(slot));
  for (size_t p = 0; p < count; ++p) out.push_back(NeighborAtLocked(static_cast<size_t>(slot), p));
  return out;
}

std::vector<float> GraphIndex::VectorOf(int32_t slot) const {
  std::shared_lock lock(mu_);
  if (slot < 0 || static_cast<size_t>(slot) >= NodeCountLocked()) return {};
  return NodeVectorLocked(static_cast<size_t>(slot));
}

std::optional<int32_t> GraphIndex::entrypoint() const {
  std::shared_lock lock(mu_);
  if (!has_entrypoint_) return std::nullopt;
  return entrypoint_;
}

}  // namespace brindlow::ann
