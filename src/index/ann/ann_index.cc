/*
 * Keeps a graph-based nearest-neighbour index over fixed-dimension vectors in one of three forms:
 * per-node neighbour lists with float rows, a packed offset/adjacency array after compaction, or
 * 8-bit per-dimension codes, whose IDs, offsets and adjacency may also come from a mapped
 * snapshot. Each accessor ending in Locked chooses the form on every call, so search code runs
 * unchanged over all of them. Searches take the shared lock, borrow a pooled SearchWorkspace, run
 * a beam search from one entrypoint, drop tombstoned slots and keep the k nearest. Inserts take
 * the exclusive lock, run the same beam search for the new row, link it both ways to its nearest
 * candidates and prune the neighbours' lists back to M. Quantize compacts the graph first and then
 * releases the float rows and node lists, after which inserts are refused.
 */
#include "index/ann/ann_index.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstring>
#include <limits>

#include "vector/distance.h"

namespace brindlow::ann {

// Reusable search state. A warm workspace searches without allocating.
struct AnnIndex::SearchWorkspace {
  // A slot counts as visited in the current search only when its mark equals visitEpoch, so
  // advancing the epoch clears every mark without touching the array.
  std::vector<uint32_t> visitedMarks;
  uint32_t visitEpoch = 0;
  // minQ is the frontier, taken nearest first; maxQ is the result set of at most ef pairs with the
  // farthest on top.
  MinDistHeap minQ;
  MaxDistHeap maxQ;
  std::vector<DistancePair> candidates;
  // Only ever grows, so it may be longer than the current query; callers size their span from the
  // query, not from this buffer.
  std::vector<float> query32;
  std::vector<double> left64;        // the widened query
  std::vector<int32_t> batch;        // unvisited neighbours of one expansion
  std::vector<double> batchDist;     // and their distances
  std::vector<const float*> rows;    // rows handed to the batch kernel
  std::vector<float> decoded;        // decoded codes of a quantised batch
  std::vector<const uint8_t*> codeRows;
  std::vector<float> quantSpan;      // max - min per dimension, per search

  // Prepares for one beam search of width ef over n slots. Reservations are
  // capped by n: a huge ef cannot ask for more room than there are nodes.
  void reset(size_t ef, size_t n) {
    // Growth takes the largest of double the capacity, 1024 and n: capacity 1500 with n 2000 gives
    // room 3000. Marks from the old array are dropped, and the new zeros can never equal an epoch,
    // which is at least 1 after the increment below.
    if (n > visitedMarks.capacity()) {
      const size_t room = std::max({2 * visitedMarks.capacity(), size_t{1024}, n});
      std::vector<uint32_t> fresh;
      fresh.reserve(room);
      fresh.resize(n, 0);
      visitedMarks.swap(fresh);
    } else {
      // Only the new tail is zero-filled; kept marks hold older epochs, which the increment below
      // moves past.
      visitedMarks.resize(n, 0);
    }
    // After 2^32 searches the epoch wraps to 0, so the marks are zeroed and counting restarts at
    // 1; otherwise a very old mark could match again.
    if (++visitEpoch == 0) {
      std::fill(visitedMarks.begin(), visitedMarks.begin() + n, 0);
      visitEpoch = 1;
    }
    // Width 500 over 10 nodes reserves 10 per heap.
    const size_t room = std::min(ef, n);
    minQ.Reserve(room);
    maxQ.Reserve(room);
    candidates.clear();
    if (candidates.capacity() < room) candidates.reserve(room);
  }

  // Narrows each coordinate to float for the distance kernels, which work on float rows.
  void query32From64(std::span<const double> q) {
    if (query32.size() < q.size()) query32.resize(q.size());
    for (size_t i = 0; i < q.size(); ++i) query32[i] = static_cast<float>(q[i]);
  }

  // Pops the largest pair p times into positions p-1 .. 0: ascending order.
  void drainCandidates() {
    // Popping every pair empties maxQ; together with minQ.Clear in the search, this leaves both
    // heaps empty for the next search, since reset only reserves.
    const size_t p = maxQ.Len();
    candidates.resize(p);
    for (size_t i = p; i > 0; --i) candidates[i - 1] = maxQ.Pop();
  }
};

namespace {

constexpr int kDefaultM = 16;
constexpr int kDefaultEfConstruction = 64;
constexpr int kDefaultEfSearch = 64;
constexpr int64_t kDefaultSeed = 42;
// Route signatures keep one sign bit per dimension for at most this many leading dimensions, so
// each one fits in a uint32_t.
constexpr size_t kRouteDims = 24;

// Returned by Quantize when n * d would exceed the int64 range.
const Error kArenaOverflow = Error::New("quantized ANN arena exceeds address space");

// Mapped arrays are read as little-endian; memcpy allows unaligned offsets, and big-endian hosts
// swap the bytes after loading.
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

// Hands a pooled workspace back when the search ends.
class AnnIndex::WorkspaceLease {
 public:
  // The workspace is taken in the constructor and handed back in the destructor, so every return
  // path of a search refills the pool. The pool has its own mutex, so concurrent readers under the
  // shared lock each get a separate workspace.
  explicit WorkspaceLease(AnnIndex* index) : index_(index), ws_(index->takeWorkspace()) {}
  ~WorkspaceLease() { index_->returnWorkspace(std::move(ws_)); }
  SearchWorkspace& operator*() { return *ws_; }

 private:
  AnnIndex* index_;
  std::unique_ptr<SearchWorkspace> ws_;
};

// A zero or negative M, EfConstruction or EfSearch, and a zero seed, fall back to the defaults
// above.
AnnIndex::AnnIndex(const Options& options, int64_t capacity)
    : m_(options.M > 0 ? options.M : kDefaultM),
      efConstruction_(options.EfConstruction > 0 ? options.EfConstruction : kDefaultEfConstruction),
      efSearch_(options.EfSearch > 0 ? options.EfSearch : kDefaultEfSearch),
      seed_(options.Seed != 0 ? options.Seed : kDefaultSeed),
      rnd_(seed_),
      metric_(ParseMetric(options.Metric)),
      diversifiedPruning_(options.DiversifiedPruning) {
  // vectors_ is not reserved here; AddVector32 grows it to match nodes_' capacity on insert.
  if (capacity > 0) {
    idToSlot_.reserve(static_cast<size_t>(capacity));
    nodes_.reserve(static_cast<size_t>(capacity));
    deleted_.reserve(static_cast<size_t>(capacity));
  }
}

AnnIndex::~AnnIndex() {
  // An owner that never called Close still must not leak the mapping.
  if (mappedOwner_) (void)mappedOwner_->Close();
}

std::unique_ptr<AnnIndex> NewAnnIndexWithOptionsCapacity(const Options& options, int64_t capacity) {
  return std::make_unique<AnnIndex>(options, capacity);
}

std::unique_ptr<AnnIndex> NewAnnIndexWithOptions(const Options& options) {
  return NewAnnIndexWithOptionsCapacity(options, 0);
}

// ---- accessors of every form ----

size_t AnnIndex::nodeCountLocked() const {
  // Once quantised, the count comes from immutableNodeCount_ because nodes_ has been released;
  // after closeViewsLocked sets it to 0, a quantised index reports no nodes.
  if (immutableNodeCount_ != 0 || quantized_) return static_cast<size_t>(immutableNodeCount_);
  return nodes_.size();
}

int64_t AnnIndex::nodeIDLocked(size_t slot) const {
  // The mapped ID array comes first, then the quantised ID copy, then the live nodes; mapped IDs
  // are 8 bytes each at offset 8 * slot.
  if (!mappedIDs_.empty()) return static_cast<int64_t>(LoadU64(mappedIDs_.data() + 8 * slot));
  if (!immutableIDs_.empty()) return immutableIDs_[slot];
  return nodes_[slot].id;
}

bool AnnIndex::isDeletedLocked(size_t slot) const {
  // A quantised index keeps tombstones as bits, so slot 130 is bit 2 of word 2; otherwise byte
  // flags are used, and a slot past their end counts as live.
  if (!deletedBits_.empty()) return (deletedBits_[slot / 64] >> (slot % 64)) & 1;
  return slot < deleted_.size() && deleted_[slot] != 0;
}

// The packed form holds one more offset than there are nodes; an empty index with no offsets gives
// 0 == 1, which reads as not packed.
bool AnnIndex::compactInUseLocked() const { return adjacencyOffsets_.size() == nodeCountLocked() + 1; }

// A count is the difference between consecutive offsets: offsets 0, 16, 30 give slot 1 fourteen
// neighbours.
size_t AnnIndex::neighborCountLocked(size_t slot) const {
  if (mappedInUseLocked()) {
    return static_cast<size_t>(LoadU64(mappedOffsets_.data() + 8 * (slot + 1)) -
                               LoadU64(mappedOffsets_.data() + 8 * slot));
  }
  if (compactInUseLocked()) return adjacencyOffsets_[slot + 1] - adjacencyOffsets_[slot];
  return nodes_[slot].neighbors.size();
}

// p must be below neighborCountLocked(slot); none of the forms checks it.
int32_t AnnIndex::neighborAtLocked(size_t slot, size_t p) const {
  if (mappedInUseLocked()) {
    const uint64_t at = LoadU64(mappedOffsets_.data() + 8 * slot) + p;
    return LoadI32(mappedAdjacency_.data() + 4 * at);
  }
  if (compactInUseLocked()) return adjacency_[adjacencyOffsets_[slot] + p];
  return nodes_[slot].neighbors[p];
}

// A code c decodes to lo + (hi - lo) * c / 255, so with lo -1 and hi 1, code 0 gives -1 and code
// 255 gives 1.
void AnnIndex::decodeLocked(size_t slot, float* out) const {
  const size_t d = static_cast<size_t>(dim_);
  const uint8_t* codes = qvectors_.data() + slot * d;
  const float* lo = quantMin_.data();
  const float* hi = quantMax_.data();
  for (size_t j = 0; j < d; ++j) {
    // Difference, product with the code, division by 255, then the minimum.
    out[j] = lo[j] + ((hi[j] - lo[j]) * static_cast<float>(codes[j])) / 255.0f;
  }
}

// buf must hold dim floats; for a float index the returned pointer aims into vectors_ and buf is
// left untouched.
const float* AnnIndex::rowLocked(size_t slot, float* buf) const {
  if (quantized_) {
    decodeLocked(slot, buf);
    return buf;
  }
  return vectors_.data() + slot * static_cast<size_t>(dim_);
}

std::vector<float> AnnIndex::nodeVectorLocked(size_t slot) const {
  std::vector<float> out(static_cast<size_t>(dim_));
  const float* row = rowLocked(slot, out.data());
  if (row != out.data()) std::copy(row, row + dim_, out.begin());
  return out;
}

// Without the hash map, a lookup only works when IDs are strictly ascending by slot. For IDs 3, 8,
// 20 and target 8, the binary search narrows to hi 1 and then lo 1, and slot 1 matches. Unsorted
// IDs with no map find nothing.
std::optional<int32_t> AnnIndex::lookupSlotLocked(int64_t id) const {
  if (idMapPresent_) {
    auto it = idToSlot_.find(id);
    if (it == idToSlot_.end()) return std::nullopt;
    return it->second;
  }
  if (!idsSorted_) return std::nullopt;
  size_t lo = 0, hi = nodeCountLocked();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (nodeIDLocked(mid) < id) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < nodeCountLocked() && nodeIDLocked(lo) == id) return static_cast<int32_t>(lo);
  return std::nullopt;
}

// ---- distances ----

void AnnIndex::distancesLocked(const WideLeft& left, const int32_t* slots, size_t n, SearchWorkspace& ws,
                               double* out) const {
  // The quantised branch reads ws.quantSpan, which searchCandidatesLocked fills before its first
  // call here; decoded and rows are passed to the kernel as scratch.
  const size_t d = static_cast<size_t>(dim_);
  if (!quantized_) {
    if (ws.rows.size() < n) ws.rows.resize(n);
    for (size_t i = 0; i < n; ++i) ws.rows[i] = vectors_.data() + static_cast<size_t>(slots[i]) * d;
    BatchDistances(metric_, left, ws.rows.data(), n, out);
    return;
  }
  if (ws.codeRows.size() < n) ws.codeRows.resize(n);
  for (size_t i = 0; i < n; ++i) ws.codeRows[i] = qvectors_.data() + static_cast<size_t>(slots[i]) * d;
  BatchDistancesQuantized(metric_, left, ws.codeRows.data(), quantMin_.data(), ws.quantSpan.data(), n, ws.decoded,
                          ws.rows, out);
}

// ---- search ----

std::unique_ptr<AnnIndex::SearchWorkspace> AnnIndex::takeWorkspace() {
  // A cold workspace is created when the pool is empty; returned workspaces stay pooled, so the
  // pool grows to the highest number of searches that were running at once.
  std::lock_guard<std::mutex> lock(poolMu_);
  if (pool_.empty()) return std::make_unique<SearchWorkspace>();
  auto ws = std::move(pool_.back());
  pool_.pop_back();
  return ws;
}

void AnnIndex::returnWorkspace(std::unique_ptr<SearchWorkspace> ws) {
  std::lock_guard<std::mutex> lock(poolMu_);
  pool_.push_back(std::move(ws));
}

// Requires ws.reset for this search over at least every slot, and a valid entrypoint_. The beam
// stops once ef pairs are held and the nearest unexpanded candidate lies farther than the worst of
// them.
void AnnIndex::searchCandidatesLocked(SearchWorkspace& ws, size_t ef, std::span<const float> query) const {
  // The query is widened once per search into ws.left64 and reused for every batch.
  const WideLeft left = PrepareLeft(metric_, query, ws.left64);
  if (quantized_) {
    ws.quantSpan.resize(quantMin_.size());
    for (size_t j = 0; j < quantMin_.size(); ++j) ws.quantSpan[j] = quantMax_[j] - quantMin_[j];
  }
  const uint32_t epoch = ws.visitEpoch;
  uint32_t* marks = ws.visitedMarks.data();

  // The entrypoint is scored as a batch of one so that both storage forms share distancesLocked.
  const int32_t e = entrypoint_;
  double de;
  distancesLocked(left, &e, 1, ws, &de);
  ws.minQ.Push({e, de});
  ws.maxQ.Push({e, de});
  marks[e] = epoch;

  while (!ws.minQ.Empty()) {
    const DistancePair c = ws.minQ.Pop();
    // With ef 3 and kept distances 1, 2, 4, a frontier pair at 5 ends the search, because nothing
    // reached from it can enter through the usual expansion order.
    if (ws.maxQ.Len() >= ef && ws.maxQ.Peek().distance < c.distance) break;

    // The unvisited neighbours form one batch for the distance kernel; the
    // heap decisions below still take them in list order.
    const size_t count = neighborCountLocked(static_cast<size_t>(c.id));
    // The batch buffers grow to the longest neighbour list seen and are reused across expansions.
    if (ws.batch.size() < count) {
      ws.batch.resize(count);
      ws.batchDist.resize(count);
    }
    size_t fresh = 0;
    for (size_t p = 0; p < count; ++p) {
      const int32_t n = neighborAtLocked(static_cast<size_t>(c.id), p);
      // A node is marked when first seen, before its distance is known, so it is scored at most
      // once per search even if it is rejected.
      if (marks[n] == epoch) continue;
      marks[n] = epoch;
      ws.batch[fresh++] = n;
    }
    if (fresh == 0) continue;
    distancesLocked(left, ws.batch.data(), fresh, ws, ws.batchDist.data());
    for (size_t i = 0; i < fresh; ++i) {
      const DistancePair p{ws.batch[i], ws.batchDist[i]};
      // Until ef pairs are held, every new node is both kept and expanded.
      if (ws.maxQ.Len() < ef) {
        ws.minQ.Push(p);
        ws.maxQ.Push(p);
      } else if (p.distance < ws.maxQ.Peek().distance) {
        ws.minQ.Push(p);
        ws.maxQ.ReplaceTop(p);
      }
    }
  }
  // Frontier entries left after the break are discarded.
  ws.minQ.Clear();
  ws.drainCandidates();
}

// Deleted slots still guide the beam and are removed only afterwards, so fewer than k results can
// come back even when enough live nodes exist. Returns the count; the result is candidates[0,
// limit).
size_t AnnIndex::searchNearestLocked(std::span<const double> query, int k, size_t width, SearchWorkspace& ws) const {
  const size_t n = nodeCountLocked();
  ws.reset(width, n);
  ws.query32From64(query);
  searchCandidatesLocked(ws, width, std::span<const float>(ws.query32.data(), query.size()));
  // The filter keeps the ascending order of the survivors.
  if (deletedCount_ != 0) {
    size_t live = 0;
    for (const DistancePair& p : ws.candidates) {
      if (!isDeletedLocked(static_cast<size_t>(p.id))) ws.candidates[live++] = p;
    }
    ws.candidates.resize(live);
  }
  // k 10 with 7 live candidates gives 7.
  const size_t limit = std::min(ws.candidates.size(), static_cast<size_t>(k));
  SelectNearest(ws.candidates, limit);
  return limit;
}

// width is max(ef, k), capped at efSearch_ whenever k <= efSearch_. With efSearch_ 64: k 10 and ef
// 200 give 64; k 100 and ef 50 give 100; k 10 and ef 5 give 10.
Error AnnIndex::SearchWithDistancesEfInto(std::span<const double> query, int k, int64_t ef, std::vector<Result>& dst) {
  if (k <= 0) return ErrInvalidK;
  std::shared_lock lock(mu_);
  dst.clear();
  // A closed index returns no hits and no error; k is checked before the lock, so a bad k is
  // reported even then.
  if (closed_) return {};
  if (query.empty() || static_cast<int64_t>(query.size()) != dim_) return ErrInvalidVectorDim;
  const size_t n = nodeCountLocked();
  // An empty graph, or an entrypoint beyond the node count, gives an empty result rather than an
  // error.
  if (n == 0 || !hasEntrypoint_ || static_cast<size_t>(entrypoint_) >= n) return {};

  size_t width = static_cast<size_t>(std::max<int64_t>(ef, k));
  if (k <= efSearch_ && width > static_cast<size_t>(efSearch_)) width = static_cast<size_t>(efSearch_);

  WorkspaceLease lease(this);
  SearchWorkspace& ws = *lease;
  const size_t limit = searchNearestLocked(query, k, width, ws);
  if (dst.capacity() < limit) dst.reserve(limit);
  for (size_t i = 0; i < limit; ++i) {
    const DistancePair& p = ws.candidates[i];
    dst.push_back(Result{nodeIDLocked(static_cast<size_t>(p.id)), p.distance});
  }
  return {};
}

Error AnnIndex::SearchWithDistancesInto(std::span<const double> query, int k, std::vector<Result>& dst) {
  return SearchWithDistancesEfInto(query, k, efSearch_, dst);
}

brindlow::Result<std::vector<Result>> AnnIndex::SearchWithDistances(std::span<const double> query, int k) {
  std::vector<Result> out;
  if (Error err = SearchWithDistancesInto(query, k, out); !err.ok()) return err;
  return out;
}

// The width is always efSearch_, so at most efSearch_ IDs come back even for a larger k.
brindlow::Result<std::vector<int64_t>> AnnIndex::Search(std::span<const double> query, int k) {
  if (k <= 0) return ErrInvalidK;
  std::shared_lock lock(mu_);
  std::vector<int64_t> ids;
  if (closed_) return ids;
  if (query.empty() || static_cast<int64_t>(query.size()) != dim_) return ErrInvalidVectorDim;
  const size_t n = nodeCountLocked();
  if (n == 0 || !hasEntrypoint_ || static_cast<size_t>(entrypoint_) >= n) return ids;
  WorkspaceLease lease(this);
  SearchWorkspace& ws = *lease;
  const size_t limit = searchNearestLocked(query, k, static_cast<size_t>(efSearch_), ws);
  ids.reserve(limit);
  for (size_t i = 0; i < limit; ++i) ids.push_back(nodeIDLocked(static_cast<size_t>(ws.candidates[i].id)));
  return ids;
}

// ---- insert ----

Error AnnIndex::AddVector(int64_t id, std::span<const double> values) {
  const std::vector<float> v = vector::ToFloat32(values);
  return AddVector32(id, v);
}

// Duplicate links are skipped by a linear scan, which stays short because lists are pruned back to
// M.
void AnnIndex::addNeighborLocked(size_t slot, int32_t n) {
  auto& list = nodes_[slot].neighbors;
  if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
}

// The first vector sets the dimension. A known ID has its row overwritten in place and its
// tombstone cleared, while its links stay as they were built for the old row. This replacement
// still works after compaction.
Error AnnIndex::AddVector32(int64_t id, std::span<const float> values) {
  if (values.empty()) return ErrInvalidVectorDim;
  std::unique_lock lock(mu_);
  if (closed_) return ErrIndexClosed;
  if (quantized_) return ErrQuantizedIndex;
  if (dim_ == 0) dim_ = static_cast<int64_t>(values.size());
  if (static_cast<int64_t>(values.size()) != dim_) return ErrInvalidVectorDim;
  const size_t d = static_cast<size_t>(dim_);

  if (auto it = idToSlot_.find(id); it != idToSlot_.end()) {
    const size_t slot = static_cast<size_t>(it->second);
    std::copy(values.begin(), values.end(), vectors_.begin() + slot * d);
    if (slot < deleted_.size() && deleted_[slot]) {
      deleted_[slot] = 0;
      --deletedCount_;
    }
    return {};
  }
  // Packed adjacency describes a finished graph: a new node could not be
  // linked and would silently fall out of every search.
  if (compactInUseLocked() || mappedInUseLocked()) return ErrCompactedIndex;
  // Slots are int32_t, so the node count must stay below the int32 maximum.
  if (nodes_.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) return ErrIndexFull;

  const int32_t slot = static_cast<int32_t>(nodes_.size());
  // With a constructor capacity of 1000 and d 8, the first insert reserves 8000 floats, so later
  // inserts do not regrow the rows.
  if (vectors_.capacity() < (nodes_.size() + 1) * d && nodes_.capacity() > nodes_.size()) {
    vectors_.reserve(nodes_.capacity() * d);
  }
  vectors_.insert(vectors_.end(), values.begin(), values.end());
  Node& node = nodes_.emplace_back();
  node.id = id;
  // Room for M plus the one link that overflows before a prune, but never
  // more than there are nodes to link to.
  node.neighbors.reserve(std::min(static_cast<size_t>(m_) + 1, nodes_.size()));
  idToSlot_[id] = slot;
  deleted_.push_back(0);

  // The first node becomes the entrypoint and has nothing to link to.
  if (!hasEntrypoint_) {
    entrypoint_ = slot;
    hasEntrypoint_ = true;
    return {};
  }

  const size_t n = nodes_.size();
  const size_t ef = static_cast<size_t>(efConstruction_);
  size_t candidateCount;
  {
    // The lease is scoped so the workspace goes back to the pool before linking; its candidates
    // are copied to constructionScratch_ first because the workspace is handed on.
    WorkspaceLease lease(this);
    SearchWorkspace& ws = *lease;
    ws.reset(ef, n);
    searchCandidatesLocked(ws, ef, std::span<const float>(vectors_.data() + static_cast<size_t>(slot) * d, d));
    candidateCount = ws.candidates.size();
    if (constructionScratch_.size() < candidateCount) constructionScratch_.resize(candidateCount);
    std::copy(ws.candidates.begin(), ws.candidates.end(), constructionScratch_.begin());
  }
  // Up to m_ of the candidates, chosen by SelectNearest, become links.
  const size_t linkCount = std::min(static_cast<size_t>(m_), candidateCount);
  std::span<DistancePair> candidates(constructionScratch_.data(), candidateCount);
  SelectNearest(candidates, linkCount);
  constructionLinks_.clear();
  for (size_t i = 0; i < linkCount; ++i) constructionLinks_.push_back(candidates[i].id);

  // Links go both ways. Only the neighbour's list is pruned, since the new node gets at most m_
  // links here.
  for (const int32_t link : constructionLinks_) {
    if (link == slot) continue;
    addNeighborLocked(static_cast<size_t>(slot), link);
    addNeighborLocked(static_cast<size_t>(link), slot);
    pruneNeighborsLocked(static_cast<size_t>(link));
  }

  // When the draw is below 5, the new node becomes the entrypoint.
  if (rnd_.Uniform(100) < 5) entrypoint_ = slot;
  return {};
}

// Works on float rows and per-node lists, so it serves only the mutable form. Member scratch
// buffers are reused, which needs the exclusive lock held by inserts.
void AnnIndex::pruneNeighborsLocked(size_t slot) {
  auto& list = nodes_[slot].neighbors;
  const size_t m = static_cast<size_t>(m_);
  if (list.size() <= m) return;
  const size_t d = static_cast<size_t>(dim_);
  const size_t count = list.size();

  const WideLeft left = PrepareLeft(metric_, std::span<const float>(vectors_.data() + slot * d, d), pruneLeft_);
  if (pruneRows_.size() < count) pruneRows_.resize(count);
  if (pruneDist_.size() < count) pruneDist_.resize(count);
  for (size_t i = 0; i < count; ++i) pruneRows_[i] = vectors_.data() + static_cast<size_t>(list[i]) * d;
  BatchDistances(metric_, left, pruneRows_.data(), count, pruneDist_.data());
  if (pruneScratch_.size() < count) pruneScratch_.resize(count);
  std::span<DistancePair> pairs(pruneScratch_.data(), count);
  for (size_t i = 0; i < count; ++i) pairs[i] = DistancePair{list[i], pruneDist_[i]};

  // Plain mode keeps the m nearest to the slot.
  if (!diversifiedPruning_) {
    SelectNearest(pairs, m);
    list.clear();
    for (size_t i = 0; i < m; ++i) list.push_back(pairs[i].id);
    return;
  }

  // Diversified mode walks candidates nearest first and refuses one that lies nearer to an earlier
  // pick than to the slot. With m 2 and candidates a 1.0, b 1.5, c 2.0: a is taken; if a-to-b is
  // 0.5, b is refused; if a-to-c is 3, c is taken. pruneCross_[t * count + j] holds the distance
  // from the t-th pick to candidate j.
  SelectNearest(pairs, count);
  pruneSelected_.clear();
  // Only the first four selected are ever tested against. When one of them
  // is selected, its distances to every later candidate come in one kernel
  // pass; every metric here is symmetric to the bit, so the selected node may
  // be the left operand.
  constexpr size_t kTested = 4;
  if (pruneCross_.size() < kTested * count) pruneCross_.resize(kTested * count);
  for (size_t i = 0; i < count && pruneSelected_.size() < m; ++i) {
    const size_t tested = std::min(kTested, pruneSelected_.size());
    bool refused = false;
    // Row t was filled from the t-th pick's position onward, and that position lies before i, so
    // every entry read here has been written.
    for (size_t t = 0; t < tested && !refused; ++t) refused = pruneCross_[t * count + i] < pairs[i].distance;
    if (refused) continue;
    pruneSelected_.push_back(pairs[i].id);
    const size_t t = pruneSelected_.size() - 1;
    // After the fourth pick no further cross distances are computed, since later picks are never
    // tested against.
    if (t < kTested && i + 1 < count) {
      const WideLeft sel = PrepareLeft(
          metric_, std::span<const float>(vectors_.data() + static_cast<size_t>(pairs[i].id) * d, d), pruneLeft_);
      for (size_t j = i + 1; j < count; ++j) pruneRows_[j] = vectors_.data() + static_cast<size_t>(pairs[j].id) * d;
      BatchDistances(metric_, sel, pruneRows_.data() + i + 1, count - i - 1, pruneCross_.data() + t * count + i + 1);
    }
  }
  // Refused candidates fill any remaining places nearest first; count exceeds m, so the list
  // always ends with exactly m links.
  for (const DistancePair& p : pairs) {
    if (pruneSelected_.size() >= m) break;
    if (std::find(pruneSelected_.begin(), pruneSelected_.end(), p.id) == pruneSelected_.end()) {
      pruneSelected_.push_back(p.id);
    }
  }
  list.assign(pruneSelected_.begin(), pruneSelected_.end());
}

// ---- delete, stats, settings, close ----

void AnnIndex::DeleteVector(int64_t id) {
  // Only a tombstone is set and the links stay, so the node still routes searches. Unknown or
  // already deleted IDs change nothing.
  std::unique_lock lock(mu_);
  if (closed_) return;
  const std::optional<int32_t> slot = lookupSlotLocked(id);
  if (!slot || isDeletedLocked(static_cast<size_t>(*slot))) return;
  const size_t s = static_cast<size_t>(*slot);
  if (!deletedBits_.empty()) {
    deletedBits_[s / 64] |= uint64_t{1} << (s % 64);
  } else {
    if (deleted_.size() <= s) deleted_.resize(s + 1, 0);
    deleted_[s] = 1;
  }
  ++deletedCount_;
}

// The node count includes tombstoned slots.
ann::Stats AnnIndex::Stats() const {
  std::shared_lock lock(mu_);
  return ann::Stats{static_cast<int64_t>(nodeCountLocked()), deletedCount_};
}

bool AnnIndex::ExactDistances() const {
  std::shared_lock lock(mu_);
  return !quantized_;
}

void AnnIndex::SetDiversifiedPruning(bool enabled) {
  std::unique_lock lock(mu_);
  diversifiedPruning_ = enabled;
}

// Every view into mapped or coded bytes is dropped, and the closed flag and zeroed counts make
// searches return nothing.
void AnnIndex::closeViewsLocked() {
  qvectors_ = {};
  mappedIDs_ = {};
  mappedOffsets_ = {};
  mappedAdjacency_ = {};
  routeSignatures_.clear();
  // Nothing may reach the released bytes: the index reports no nodes.
  closed_ = true;
  immutableNodeCount_ = 0;
  deletedCount_ = 0;
  hasEntrypoint_ = false;
}

// Without an adopted mapping this returns at once and the index stays open. Views are dropped
// before the owner closes the mapping, under the exclusive lock.
Error AnnIndex::Close() {
  std::unique_lock lock(mu_);
  if (!mappedOwner_) return {};
  std::unique_ptr<SnapshotMapping> owner = std::move(mappedOwner_);
  closeViewsLocked();
  return owner->Close();
}

// Any earlier mapping is closed first, and its error is ignored.
void AnnIndex::AdoptSnapshotMapping(std::unique_ptr<SnapshotMapping> owner) {
  std::unique_lock lock(mu_);
  if (mappedOwner_) (void)mappedOwner_->Close();
  mappedOwner_ = std::move(owner);
}

// ---- frozen forms ----

Error AnnIndex::compactAdjacencyLocked() {
  // Already packed or mapped means there is nothing to do. Offsets are uint32_t, so the total link
  // count must fit in one. List sizes 2, 0, 3 give offsets 0, 2, 2, 5.
  if (compactInUseLocked() || mappedInUseLocked()) return {};
  const size_t n = nodes_.size();
  uint64_t total = 0;
  for (const Node& node : nodes_) total += node.neighbors.size();
  if (total > std::numeric_limits<uint32_t>::max()) return ErrAdjacencyOverflow;
  std::vector<uint32_t> offsets(n + 1);
  std::vector<int32_t> adjacency(static_cast<size_t>(total));
  for (size_t i = 0; i < n; ++i) {
    auto& list = nodes_[i].neighbors;
    offsets[i + 1] = offsets[i] + static_cast<uint32_t>(list.size());
    std::copy(list.begin(), list.end(), adjacency.begin() + offsets[i]);
    // Swapping with an empty vector frees the list's storage, which clear would keep.
    std::vector<int32_t>().swap(list);
  }
  adjacency_ = std::move(adjacency);
  adjacencyOffsets_ = std::move(offsets);
  return {};
}

// Each live node contributes a bitmask of its non-negative leading coordinates, and the set is
// sorted and deduplicated. Row (0.5, -1, 0) over three bits gives 1 | 4 = 5.
void AnnIndex::rebuildRouteSignaturesLocked() {
  routeSignatures_.clear();
  const size_t n = nodeCountLocked();
  if (n == 0 || dim_ == 0) return;
  const size_t bits = std::min(static_cast<size_t>(dim_), kRouteDims);
  std::vector<float> buf(static_cast<size_t>(dim_));
  // A quantised row is decoded only as far as its signature reads: opening
  // a quantised snapshot would otherwise decode every code it maps.
  std::vector<float> span;
  if (quantized_) {
    for (size_t d = 0; d < bits; ++d) span.push_back(quantMax_[d] - quantMin_[d]);
  }
  for (size_t slot = 0; slot < n; ++slot) {
    if (isDeletedLocked(slot)) continue;
    const float* row = buf.data();
    if (quantized_) {
      DecodeCodes(qvectors_.data() + slot * static_cast<size_t>(dim_), quantMin_.data(), span.data(), bits, buf.data());
    } else {
      row = rowLocked(slot, buf.data());
    }
    uint32_t sig = 0;
    for (size_t d = 0; d < bits; ++d) {
      if (row[d] >= 0) sig |= uint32_t{1} << d;  // NaN fails, -0 passes
    }
    routeSignatures_.push_back(sig);
  }
  std::sort(routeSignatures_.begin(), routeSignatures_.end());
  routeSignatures_.erase(std::unique(routeSignatures_.begin(), routeSignatures_.end()), routeSignatures_.end());
}

Error AnnIndex::CompactAdjacency() {
  std::unique_lock lock(mu_);
  if (closed_) return ErrIndexClosed;
  if (Error err = compactAdjacencyLocked(); !err.ok()) return err;
  rebuildRouteSignaturesLocked();
  return {};
}

// Compaction comes first so the graph survives the release of nodes_, and signatures are built
// while quantized_ is still false, from the exact float rows. Quantising twice, or quantising an
// empty index, returns no error.
Error AnnIndex::Quantize() {
  std::unique_lock lock(mu_);
  if (closed_) return ErrIndexClosed;
  const size_t n = nodeCountLocked();
  if (quantized_ || n == 0) return {};
  if (Error err = compactAdjacencyLocked(); !err.ok()) return err;
  rebuildRouteSignaturesLocked();
  if (dim_ <= 0) return ErrInvalidVectorDim;
  const size_t d = static_cast<size_t>(dim_);
  if (vectors_.size() != n * d) return ErrInvalidVectorDim;

  // Ranges from finite values only: a NaN or infinity must not poison a
  // whole dimension. A dimension with no finite value keeps [0, 0].
  std::vector<float> lo(d, 0.0f), hi(d, 0.0f);
  std::vector<uint8_t> seen(d, 0);
  for (size_t slot = 0; slot < n; ++slot) {
    const float* row = vectors_.data() + slot * d;
    for (size_t j = 0; j < d; ++j) {
      const float v = row[j];
      if (!std::isfinite(v)) continue;
      if (!seen[j]) {
        lo[j] = hi[j] = v;
        seen[j] = 1;
      } else if (v < lo[j]) {
        lo[j] = v;
      } else if (v > hi[j]) {
        hi[j] = v;
      }
    }
  }
  // n is nonzero here, so the division is defined; the check keeps n * d within int64.
  if (d > static_cast<size_t>(std::numeric_limits<int64_t>::max()) / n) return kArenaOverflow;

  std::vector<uint8_t> codes(n * d, 0);
  std::vector<int64_t> ids(n);
  std::vector<uint64_t> bits((n + 63) / 64, 0);
  bool sorted = true;
  for (size_t slot = 0; slot < n; ++slot) {
    const float* row = vectors_.data() + slot * d;
    uint8_t* out = codes.data() + slot * d;
    for (size_t j = 0; j < d; ++j) {
      const float span = hi[j] - lo[j];
      // A dimension with zero span, or a NaN span, keeps code 0, which decodes to its minimum.
      if (!(span > 0)) continue;
      float t = (row[j] - lo[j]) / span;
      if (std::isnan(t)) t = 0;  // converting NaN to an integer is undefined
      if (t < 0) t = 0;
      if (t > 1) t = 1;
      // Rounds to the nearest code: lo 0, hi 2 and value 1 give t 0.5 and code 128, which decodes
      // to about 1.0039.
      out[j] = static_cast<uint8_t>(static_cast<int>(255.0f * t + 0.5f));
    }
    ids[slot] = nodes_[slot].id;
    if (slot < deleted_.size() && deleted_[slot]) bits[slot / 64] |= uint64_t{1} << (slot % 64);
    // Strictly ascending IDs allow binary search; a repeat or a drop turns it off.
    if (slot > 0 && ids[slot] <= ids[slot - 1]) sorted = false;
  }

  quantMin_ = std::move(lo);
  quantMax_ = std::move(hi);
  qvectorsOwned_ = std::move(codes);
  qvectors_ = qvectorsOwned_;
  immutableIDs_ = std::move(ids);
  deletedBits_ = std::move(bits);
  immutableNodeCount_ = static_cast<int64_t>(n);
  std::vector<Node>().swap(nodes_);
  std::vector<float>().swap(vectors_);
  std::vector<uint8_t>().swap(deleted_);
  quantized_ = true;
  idsSorted_ = sorted;
  // Sorted IDs are found by binary search, so the hash map is freed; unsorted IDs keep it.
  if (sorted) {
    absl::flat_hash_map<int64_t, int32_t>().swap(idToSlot_);
    idMapPresent_ = false;
  }
  return {};
}

std::vector<uint32_t> AnnIndex::routeSignatureSnapshot() const {
  std::shared_lock lock(mu_);
  return routeSignatures_;
}

// Sizes are estimates: 4 bytes per float or int32, 16 per map entry and 56 per node. MappedBytes
// is not a separate term of the total, but mapped offsets and adjacency still enter it through
// AdjacencyBytes.
ann::MemoryStats AnnIndex::MemoryStats() const {
  std::shared_lock lock(mu_);
  ann::MemoryStats s;
  s.VectorBytes = 4 * static_cast<uint64_t>(vectors_.size());
  if (compactInUseLocked()) {
    s.AdjacencyBytes = 4 * static_cast<uint64_t>(adjacency_.capacity() + adjacencyOffsets_.capacity());
  } else {
    for (const Node& node : nodes_) s.AdjacencyBytes += 4 * static_cast<uint64_t>(node.neighbors.capacity());
  }
  s.AdjacencyBytes += mappedOffsets_.size() + mappedAdjacency_.size();
  s.MapBytes = idMapPresent_ ? 16 * static_cast<uint64_t>(idToSlot_.size()) : 0;
  s.QuantizedBytes = qvectors_.size() + 4 * static_cast<uint64_t>(quantMin_.size() + quantMax_.size());
  s.NodeBytes = 56 * static_cast<uint64_t>(nodes_.capacity()) + 8 * static_cast<uint64_t>(immutableIDs_.size()) +
                8 * static_cast<uint64_t>(deletedBits_.size()) + deleted_.capacity();
  s.RouteBytes = 4 * static_cast<uint64_t>(routeSignatures_.capacity());
  s.MappedBytes = mappedIDs_.size() + mappedOffsets_.size() + mappedAdjacency_.size();
  s.TotalBytes = s.VectorBytes + s.QuantizedBytes + s.NodeBytes + s.AdjacencyBytes + s.MapBytes + s.RouteBytes;
  return s;
}

// ---- read access ----

int64_t AnnIndex::dim() const {
  std::shared_lock lock(mu_);
  return dim_;
}

std::optional<int32_t> AnnIndex::slotOf(int64_t id) const {
  std::shared_lock lock(mu_);
  return lookupSlotLocked(id);
}

// An out-of-range slot gives an empty list; otherwise the links are copied out from whichever form
// is in use.
std::vector<int32_t> AnnIndex::neighborsOf(int32_t slot) const {
  std::shared_lock lock(mu_);
  std::vector<int32_t> out;
  if (slot < 0 || static_cast<size_t>(slot) >= nodeCountLocked()) return out;
  const size_t count = neighborCountLocked(static_cast<size_t>(slot));
  for (size_t p = 0; p < count; ++p) out.push_back(neighborAtLocked(static_cast<size_t>(slot), p));
  return out;
}

// A quantised index returns decoded values, not the rows that were inserted.
std::vector<float> AnnIndex::vectorOf(int32_t slot) const {
  std::shared_lock lock(mu_);
  if (slot < 0 || static_cast<size_t>(slot) >= nodeCountLocked()) return {};
  return nodeVectorLocked(static_cast<size_t>(slot));
}

std::optional<int32_t> AnnIndex::entrypoint() const {
  std::shared_lock lock(mu_);
  if (!hasEntrypoint_) return std::nullopt;
  return entrypoint_;
}

}  // namespace brindlow::ann
