// GraphIndex: a single-layer navigable graph over vectors identified by
// internal integer IDs.
//
// Every node links to at most M others. An insert runs a beam search of width
// ef_construction from the entry point, links the new node to the nearest
// candidates in both directions and prunes any list grown beyond M (nearest-M,
// or the diversified rule). A search runs the same beam search with the search
// width and drops tombstoned nodes at the end. Deletes only set a tombstone:
// the node keeps routing searches and the graph is never repaired.
//
// Frozen forms: CompactAdjacency packs the neighbour lists into two flat
// arrays (after which the index takes no new IDs); Quantize replaces the
// vectors by one byte per dimension (after which it takes no inserts at all);
// an index read from a snapshot file may serve its IDs, adjacency and codes
// or float rows straight from a read-only mapping that it owns until Close.
// A float index served so copies what it viewed into its own memory on its
// first insert or replacement (under the write lock); the file is never
// written.
//
// Lent rows: a graph filled through AddBatchLent while empty reads the
// rows a store lent it in place (base/lent_rows.h) instead of keeping copies:
// one pointer and one loan per slot. A replacement points the slot at the
// new row and returns the old loan; tombstoned slots keep theirs, since
// searches still route through them; the rest go back when the index is
// destroyed (not at Close: a search may still hold the index). Values given
// rather than lent (AddVector32, a rollback) get a row of the index's own.
// Quantize copies the rows and returns every loan.
//
// Batches: a batch of at least kParallelBatchMin new nodes is linked by
// several threads at once: every node's neighbour list under
// a lock of its own, the entry point under another, a workspace per thread.
// The threads beside the caller are kept between batches (at most one less
// than the usable processors) and joined by Close or the destructor; a
// thread the system refuses leaves its share to the others and the caller.
// Once the graph holds kParallelBatchMin nodes, batches of at least
// kParallelSmallBatchMin are linked so too. Other batches, and single
// inserts, keep the one-at-a-time order, so small graphs stay reproducible.
//
// Thread safety: one reader-writer lock. Searches, Stats, MemoryStats share
// it, each search with a pooled workspace of its own; inserts, deletes and
// the freezing operations hold it exclusively (a large batch one chunk at a
// time, so searches run between chunks). The same seed and the same
// sequence of single inserts, or of batches that link one at a time, build
// the same graph.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "base/lent_rows.h"
#include "base/result.h"
#include "index/ann/approximate_index.h"
#include "index/ann/ann_types.h"
#include "index/ann/byte_sink.h"
#include "index/ann/internal/heap.h"
#include "vector/batch_distance.h"

namespace brindlow::ann {

class WorkPool;

// A new ID into an index whose adjacency was packed: the packed arrays
// describe a finished graph and the new node could not be linked.
inline const Error ErrCompactedIndex = Error::New(ErrorCode::kFailedPrecondition, "compacted ANN index takes no new IDs");
// The degree and the insert beam of options that leave them at 0 or less.
inline constexpr int kDefaultM = 16;
inline constexpr int kDefaultEfConstruction = 64;

// Any change to an index whose backing mapping was released by Close.
inline const Error ErrIndexClosed = Error::New(ErrorCode::kFailedPrecondition, "ANN index is closed");
// Slots are 32-bit: no more nodes than that can be addressed.
inline const Error ErrIndexFull = Error::New(ErrorCode::kResourceExhausted, "ANN index is full");
// Neighbour lists whose longest is far beyond the rest: every list of the
// mutable form has room for the longest.
inline const Error ErrUnevenAdjacency = Error::New(ErrorCode::kResourceExhausted, "ANN neighbour lists too uneven");
// More neighbour entries than the 32-bit packed offsets can address.
inline const Error ErrAdjacencyOverflow = Error::New(ErrorCode::kResourceExhausted, "compact ANN adjacency overflow");

class GraphIndex final : public ApproximateIndexBase {
 public:
  // New nodes in one batch chunk from which linking runs on several threads.
  static constexpr size_t kParallelBatchMin = 4096;
  // A graph that already holds kParallelBatchMin nodes links chunks of this
  // many new nodes in parallel too: streamed ingest commits small batches.
  static constexpr size_t kParallelSmallBatchMin = 128;
  // Largest chunk a batch holds the write lock for.
  static constexpr size_t kBatchChunk = 16384;
  // M from which even large batches link one at a time.
  static constexpr int64_t kParallelMaxM = 256;

  // Zero or negative m, ef_construction, ef_search take 16, 64, 64; seed 0
  // takes 42; a metric other than exactly "cosine" or "inner_product" is
  // "l2". capacity (negative counts as 0) is the initial room for nodes.
  GraphIndex(const Options& options, int64_t capacity);
  ~GraphIndex() override;

  GraphIndex(const GraphIndex&) = delete;
  GraphIndex& operator=(const GraphIndex&) = delete;

  // ApproximateIndex. The segment count is the fallback's.
  AnnCapabilities Capabilities() const override {
    return {AnnCapability::kAddVector32, AnnCapability::kBatchAdd, AnnCapability::kBatchAdd32,
            AnnCapability::kMemoryStats, AnnCapability::kLentRows};
  }
  Error AddVector(int64_t id, std::span<const double> values) override;
  // Inserts a new ID, or replaces the vector of a known one (clearing its
  // tombstone, keeping its links).
  Error AddVector32(int64_t id, std::span<const float> values) override;
  // Each item as AddVector32 would take it, in order; the first failing item
  // ends the batch with its error and the items before it stay in.
  Error AddBatch(std::span<const BatchVector> vectors) override;
  Error AddBatch32(std::span<const BatchVector32> vectors) override;
  // The first lent batch into an empty index makes it borrow from lender
  // from then on; a later lent entry from another lender, or into an index
  // that holds copies, is copied and its loan returned at once.
  Error AddBatchLent(std::span<const LentVector32> vectors, const std::shared_ptr<RowLender>& lender,
                     size_t* taken) override;
  // AddBatch32 that also counts, in *added, the items taken before an error.
  Error InsertBatch(std::span<const BatchVector32> vectors, size_t* added);
  void DeleteVector(int64_t id) override;
  // Searches with ef_search; the probing fields are ignored.
  Error Search(std::span<const double> query, const SearchParams& params, std::vector<Neighbor>& dst) override;
  ann::Stats Stats() const override;

  // The k nearest live nodes; the beam width is max(ef, k), but never above
  // ef_search while k <= ef_search.
  Error SearchWithDistancesEfInto(std::span<const double> query, int k, int64_t ef, std::vector<Neighbor>& dst);
  brindlow::Result<std::vector<Neighbor>> SearchWithDistances(std::span<const double> query, int k);
  // How many distances SearchWithDistancesEfInto computes for these
  // arguments (each visited node's once, and those measured ahead in spare
  // kernel lanes that the search then did not reach): a search's work, for
  // the benchmarks. 0 where that search would fail or find nothing.
  size_t SearchDistanceCount(std::span<const double> query, int k, int64_t ef);
  // IDs only, searched with ef_search whatever k is: at most ef_search IDs.
  brindlow::Result<std::vector<int64_t>> Search(std::span<const double> query, int k);

  // False once quantised: hits then carry distances to the decoded codes.
  bool ExactDistances() const override;
  void SetDiversifiedPruning(bool enabled);

  // Joins the kept link threads, releases the backing mapping, if any, and
  // returns its error. Without a mapping the index stays usable. Once a mapping is
  // released the index is closed: it reports no nodes, searches find
  // nothing and changes fail with ErrIndexClosed.
  Error Close() override;

  // Makes the index the owner of the mapping behind its mapped views, to be
  // released by Close (the snapshot reader's hook).
  void AdoptSnapshotMapping(std::unique_ptr<SnapshotMapping> owner);

  // ---- Frozen forms (graph_frozen.cc) ----
  // Packs the neighbour lists (unless already packed or mapped) and rebuilds
  // the route signatures. From then on the index takes no new IDs.
  Error CompactAdjacency();

  // Packs, rebuilds the route signatures, then replaces every vector by
  // 8-bit codes against per-dimension minima and maxima. One way; a second
  // call, or a call on an empty index, does nothing.
  Error Quantize();

  // The sorted, distinct sign signatures of the live nodes' first 24
  // coordinates at the last rebuild. A quantised index read from a snapshot
  // computes them here on first use, as they were when it was read.
  std::vector<uint32_t> RouteSignatureSnapshot() const;

  ann::MemoryStats MemoryStats() const override;

  // Settings after defaults, and read access for tests and the codecs.
  int64_t m() const { return m_; }
  int64_t ef_construction() const { return ef_construction_; }
  int64_t ef_search() const { return ef_search_; }
  int64_t seed() const { return seed_; }
  std::string_view metric() const { return vector::MetricName(metric_); }
  int64_t dim() const;
  std::optional<int32_t> SlotOf(int64_t id) const;
  std::vector<int32_t> NeighborsOf(int32_t slot) const;
  // A copy of the slot's values (decoded when quantised).
  std::vector<float> VectorOf(int32_t slot) const;
  std::optional<int32_t> entrypoint() const;

  // ---- Live-vector views used by the segmented index (defined in
  // graph_views.cc). Each runs under the read lock, in slot order,
  // skipping tombstoned slots; a quantised index yields decoded values. ----
  using LiveVectorVisitor = std::function<Error(int64_t id, std::span<const float> values)>;
  // Copies of the live vectors.
  std::vector<BatchVector32> ExportLiveVectors32() const;
  // Calls visit for each live vector: for a float index with the stored row
  // itself (neither changed nor kept by the visitor), for a quantised one
  // with a decoded copy. The first error ends the walk and is returned.
  Error VisitLiveVectors32(const LiveVectorVisitor& visit) const;
  // The slots live now, ascending: a pin of the live set, for a walk that
  // must visit the same vectors however often it runs.
  std::vector<int32_t> LiveSlots() const;
  // Calls visit for each of slots, in order, under one hold of the read
  // lock (a long walk goes part by part and lets writers in between), as
  // VisitLiveVectors32 does, whether or not a slot was deleted since it was
  // pinned: a deleted node keeps its row. A slot the index does not hold
  // (or a closed index) fails the walk.
  Error VisitVectors32AtSlots(std::span<const int32_t> slots, const LiveVectorVisitor& visit) const;
  // The smallest and largest live ID; absent when nothing is live.
  std::optional<std::pair<int64_t, int64_t>> LiveIDRange() const;
  // The IDs of every slot, tombstoned ones included, in slot order.
  std::vector<int64_t> NodeIDs() const;
  // The first of ids that is live here (present and not tombstoned), under
  // one read lock; absent when none is.
  std::optional<int64_t> FirstLiveID(std::span<const int64_t> ids) const;

 private:
  // The snapshot codecs (format/snapshot.h, which depends on this header and
  // never the other way round) fill and read the frozen forms directly.
  friend class GraphSnapshotCodec;

  struct SearchWorkspace;
  class WorkspaceLease;
  // Buffers of one inserting thread.
  struct InsertScratch {
    std::vector<DistancePair> pairs;
    std::vector<DistancePair> selected;
    std::vector<int32_t> missing;  // positions whose distance is still to measure
    std::vector<int32_t> table;    // candidate positions by slot
    std::vector<uint8_t> have;     // candidates whose distance was found stored
    std::vector<DistancePair> candidates;
    std::vector<double> left;
    std::vector<const float*> rows;
    std::vector<double> dist;
    std::vector<double> cross;  // selected-to-candidate distances
    std::vector<uint8_t> stale;    // list positions whose stored distance was stale
    std::vector<int32_t> origin;   // list position of each sorted candidate
    std::vector<int32_t> chosen;   // sorted position of each selected candidate
  };
  // Link state of a parallel batch: one lock per node's list, one for the
  // entry point. Absent outside one.
  struct LinkLocks;
  class NodeLock;
  // One entry of a batch, lent (loan set) or given.
  struct InsertItem {
    int64_t id = 0;
    std::span<const float> values;
    const uint64_t* loan = nullptr;
  };
  // Where each slot's float row lies: slot-major from base, or at
  // table[slot] when the rows are lent.
  struct FloatRows {
    const float* base = nullptr;
    const float* const* table = nullptr;
    size_t dim = 0;
    const float* operator[](size_t slot) const { return table != nullptr ? table[slot] : base + slot * dim; }
  };

  // Frozen-form aware accessors; the caller holds mu_.
  size_t NodeCountLocked() const;
  int64_t NodeIDLocked(size_t slot) const;
  bool IsDeletedLocked(size_t slot) const;
  size_t NeighborCountLocked(size_t slot) const;
  int32_t NeighborAtLocked(size_t slot, size_t p) const;
  std::vector<float> NodeVectorLocked(size_t slot) const;
  std::optional<int32_t> LookupSlotLocked(int64_t id) const;
  bool CompactInUseLocked() const;
  bool MappedInUseLocked() const { return !mapped_offsets_.empty(); }
  // The float rows (float form only): every read of a stored row goes
  // through here. Lent, or dim_ values per slot in slot order: owned,
  // viewed in place in a snapshot, or copied from one on first use when its
  // bytes cannot be viewed as floats.
  FloatRows FloatRowsLocked() const;
  const float* ContiguousRowsLocked() const;
  bool LendingLocked() const { return lender_ != nullptr; }
  // Gives a lending slot its row: the lent one, or a copy of its own.
  void SetLentRowLocked(size_t slot, std::span<const float> values, const uint64_t* loan);
  // Copies every lent row into the contiguous form and returns the loans.
  void OwnLentRowsLocked();
  // The loans held: every slot's handle but kOwnRow.
  std::vector<uint64_t> LoansLocked() const;
  // The slot's values: the stored row, or its codes decoded into buf (dim
  // floats).
  const float* RowLocked(size_t slot, float* buf) const;

  // The mutable form's link row of a slot: its count, then its neighbours.
  int32_t* LinkRowLocked(size_t slot) { return links_.data() + slot * link_stride_; }
  const int32_t* LinkRowLocked(size_t slot) const { return links_.data() + slot * link_stride_; }
  // Widens every link row so that it holds at least room neighbours (moves
  // the rows: never while threads link).
  void GrowLinkRoomLocked(size_t room);
  // Room that every list may need while n nodes link: M plus the one link
  // that overflows before a prune, but never more than there are nodes.
  size_t LinkRoomFor(size_t n) const;
  // The snapshot readers' way in: n slots without links, rows wide enough
  // for the longest of lists holding entries in all, then each list.
  Error ResetNodesLocked(size_t n, size_t longest, uint64_t entries);
  void SetNeighborsLocked(size_t slot, std::span<const int32_t> list);
  // The snapshot readers' check of that room: false when rows as wide as
  // the longest list would claim memory far beyond the entries.
  static bool LinkRowsFit(size_t n, size_t longest, uint64_t entries);
  // Before the first change of a float index that views a snapshot: copies
  // rows, IDs and lists into the mutable form and drops the views. The
  // caller holds mu_ exclusively.
  void OwnViewedRowsLocked();
  void DecodeLocked(size_t slot, float* out) const;

  // out[i] = distance from left to the slots[i]; approximate, from
  // ws.code_query, once quantised.
  void DistancesLocked(const vector::WideLeft& left, const int32_t* slots, size_t n, SearchWorkspace& ws, double* out) const;
  // A quantised traversal ranks by approximate sums (code_distance.h); the
  // candidates it leaves in ws get the distances a quantised index reports,
  // to the decoded codes in double precision, and lose their order.
  void RescoreCandidatesLocked(SearchWorkspace& ws) const;
  // The beam search from the entry point; leaves at most ef pairs in
  // ws.candidates in ascending distance, tombstoned slots included.
  // With link locks, each list is read under its node's lock and the entry
  // point under its own: the form used while a batch links in parallel.
  void SearchCandidatesLocked(SearchWorkspace& ws, size_t ef, std::span<const float> query,
                              LinkLocks* locks = nullptr) const;
  // The beam search over one form's lists (graph_index.cc).
  template <class Lists, bool kLocked>
  void TraverseLocked(SearchWorkspace& ws, size_t ef, const vector::WideLeft& left, const Lists& lists,
                      LinkLocks* locks) const;
  // A whole search: narrows the query, runs the beam search, drops
  // tombstones and selects the k nearest to the front of ws.candidates.
  // Returns how many were selected.
  size_t SearchNearestLocked(std::span<const double> query, int k, size_t width, SearchWorkspace& ws) const;
  // The beam width of SearchWithDistancesEfInto.
  size_t SearchWidthLocked(int k, int64_t ef) const;
  std::unique_ptr<SearchWorkspace> TakeWorkspace();
  void ReturnWorkspace(std::unique_ptr<SearchWorkspace> ws);

  // Validates and stores one item: a known ID gets its values replaced, a new
  // one a slot (returned) that is still to be linked; the first node of an
  // empty graph becomes the entry point and is not returned.
  // A loan is kept when the index borrows from lender, else returned once
  // the values are copied.
  // With deferred given, a new slot's row may be left to copy: *deferred
  // then points at the values to copy into it before it is linked (else
  // null).
  brindlow::Result<std::optional<int32_t>> StoreLocked(const InsertItem& item, RowLender* lender,
                                                       const float** deferred = nullptr);
  Error InsertItems(size_t n, absl::FunctionRef<InsertItem(size_t)> item_at, RowLender* lender, size_t* added);
  // Links a stored slot into the graph; with locks, alongside other linking
  // threads.
  void LinkLocked(int32_t slot, SearchWorkspace& ws, InsertScratch& scratch, LinkLocks* locks);
  // Links slots in parallel: the chunk of a large batch. A slot whose
  // rows entry is set gets its row copied from there first.
  void LinkParallelLocked(std::span<const int32_t> slots, std::span<const uint8_t> promote,
                          std::span<const float* const> rows);
  // Copies a deferred row into its slot.
  void CopyDeferredRowLocked(int32_t slot, const float* values);
  // Appends n, at distance dist from slot, to slot's list unless present.
  void AddNeighborLocked(size_t slot, int32_t n, double dist);
  // With locks, the caller holds slot's; other lists are read only under a
  // lock taken without waiting. searched, if given, holds the distances the
  // linking node's search measured: pairs with that node are taken from it.
  struct SearchedDistances;
  void PruneNeighborsLocked(size_t slot, InsertScratch& scratch, LinkLocks* locks,
                            const SearchedDistances* searched = nullptr);
  // The cross-distance cache (see cross_values_): sized for every slot when
  // a node is stored, so it never moves while threads link.
  void GrowCrossCacheLocked();
  bool CrossCachedLocked(size_t slot) const {
    return cross_pairs_ != 0 && cross_known_.size() >= (slot + 1) * cross_words_;
  }
  // Drops what the cache knows of slot's list: its entries were replaced.
  void ForgetCrossLocked(size_t slot);
  Error CompactAdjacencyLocked();
  void RebuildRouteSignaturesLocked() const;
  // Computes signatures left pending by a snapshot reader; the caller holds
  // mu_ (shared or exclusive).
  void SettleRouteSignaturesLocked() const;
  // Drops the IDs, lists and float rows viewed in a mapping, and any copy
  // of the rows made from them.
  void ForgetViewsLocked();
  void CloseViewsLocked();

  mutable std::shared_mutex mu_;

  // The graph's large arrays (rows, lists, cached distances): grown without
  // writing the new elements, as a parallel batch's rows are copied, and
  // their pages first touched, by the threads that link them, and cached
  // cross distances are read only where a bit says they were written. From
  // kLargeArrayBytes on, they are asked for in huge pages
  // (AllocateLargeArray): a build reads rows and lists all over them, and in
  // small pages most of those reads first missed the translation cache and
  // every fourth kilobyte first touched took a fault.
  static constexpr size_t kLargeArrayBytes = size_t{2} << 20;
  static void* AllocateLargeArray(size_t bytes);
  static void FreeLargeArray(void* p);
  template <class T>
  struct UninitializedAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
      using other = UninitializedAllocator<U>;
    };
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
      if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
      if (n * sizeof(T) < kLargeArrayBytes) return std::allocator<T>::allocate(n);
      return static_cast<T*>(AllocateLargeArray(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) {
      if (n * sizeof(T) < kLargeArrayBytes) return std::allocator<T>::deallocate(p, n);
      FreeLargeArray(p);
    }
    template <class U>
    void construct(U* p) noexcept {
      ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
      ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
  };
  template <class T>
  using LargeArray = std::vector<T, UninitializedAllocator<T>>;
  using RowValues = LargeArray<float>;

  // Mutable form. The neighbour lists are rows of link_stride_ entries, the
  // count first, so a traversal reads one slot's list from one place and
  // finds the next slot's at a fixed distance.
  // Beside each list entry, its distance to the owner and the generation
  // of the neighbour's values it was measured against, so a prune measures
  // only what changed; a replaced vector gets a new generation.
  std::vector<int64_t> ids_;
  LargeArray<int32_t> links_;
  LargeArray<double> link_dist_;
  LargeArray<uint32_t> link_gen_;
  std::vector<uint32_t> vector_gen_;  // per slot, never 0
  size_t link_stride_ = 1;
  // The cross distances a diversified prune used among its list's first
  // entries, kept for the next prune of the same list: a list only grows by
  // appending between prunes, so the pairs that stayed have the same
  // distances and need not be measured again (about nine in ten of a
  // build's prune distances). Per slot, the pairs (a, b) of list positions
  // a < 4, a < b < M, and a bit per pair that says it is known; a pair is
  // used only while both entries' generations still match. Kept for
  // diversified lists of M up to kCrossMaxM; cross_pairs_ is 0 otherwise.
  LargeArray<double> cross_values_;
  std::vector<uint64_t> cross_known_;
  size_t cross_pairs_ = 0;
  size_t cross_words_ = 0;
  // The longest list a snapshot reader stored: lists this index links are
  // back within M after each link, so only read ones can be longer.
  size_t longest_read_ = 0;
  // The locks of parallel batches, kept between them; null until the first.
  std::unique_ptr<LinkLocks> link_locks_;
  // The threads that link parallel batches beside the caller; null until
  // the first, and again after Close.
  std::unique_ptr<WorkPool> link_pool_;
  RowValues vectors_;  // dim_ values per slot, slot-major
  // Lent rows: a pointer and a loan per slot; kOwnRow marks a slot whose
  // row is its own, in own_rows_. Empty and null unless lending.
  static constexpr uint64_t kOwnRow = ~uint64_t{0};
  std::shared_ptr<RowLender> lender_;
  std::vector<const float*> lent_rows_;
  std::vector<uint64_t> lent_handles_;
  absl::flat_hash_map<int32_t, std::unique_ptr<float[]>> own_rows_;
  absl::flat_hash_map<int64_t, int32_t> id_to_slot_;
  bool id_map_present_ = true;
  std::vector<uint8_t> deleted_;
  int64_t deleted_count_ = 0;
  int32_t entrypoint_ = 0;
  bool has_entrypoint_ = false;
  int64_t dim_ = 0;
  int64_t m_;  // 64-bit: a snapshot may carry any positive value
  int64_t ef_construction_;
  int64_t ef_search_;
  int64_t seed_;
  SeededRandom rnd_;
  vector::Metric metric_;
  bool diversified_pruning_;

  // Insert buffers of single inserts, used under the write lock only.
  InsertScratch scratch_;
  std::vector<int32_t> batch_slots_;
  std::vector<uint8_t> batch_promote_;
  std::vector<const float*> batch_rows_;  // deferred row of each batch slot, or null

  // Compact form.
  std::vector<int32_t> adjacency_;
  std::vector<uint32_t> adjacency_offsets_;

  // Mapped views (little-endian) and their owner.
  std::span<const uint8_t> mapped_adjacency_;  // int32 per entry
  std::span<const uint8_t> mapped_offsets_;    // uint64 per slot + 1
  std::span<const uint8_t> mapped_ids_;        // int64 per slot
  std::unique_ptr<SnapshotMapping> mapped_owner_;
  // Float rows of a snapshot (float32 per value), viewed until the first
  // change. viewed_rows_ points at them once usable as floats: in place, or
  // at rows_copy_, made under rows_mu_ by the first reader that needs them.
  std::span<const uint8_t> mapped_rows_;
  mutable std::mutex rows_mu_;
  mutable std::atomic<const float*> viewed_rows_{nullptr};
  mutable std::unique_ptr<float[]> rows_copy_;
  // The live ID range a snapshot reader found while checking the IDs, so
  // LiveIDRange need not touch viewed IDs again; dropped by any change.
  bool read_live_range_known_ = false;
  std::optional<std::pair<int64_t, int64_t>> read_live_range_;

  // Quantised form.
  std::vector<float> quant_min_;
  std::vector<float> quant_max_;
  std::vector<uint8_t> qvectors_owned_;
  std::span<const uint8_t> qvectors_;  // dim_ codes per slot; owned or mapped
  std::vector<int64_t> immutable_ids_;
  std::vector<uint64_t> deleted_bits_;
  int64_t immutable_node_count_ = 0;
  bool quantized_ = false;
  bool ids_sorted_ = false;

  // Computed lazily after a snapshot read (touching every mapped row would
  // make the open cost a full read of the codes): route_mu_ orders the
  // readers that settle them under the shared lock.
  mutable std::mutex route_mu_;
  mutable std::vector<uint32_t> route_signatures_;
  mutable bool route_signatures_pending_ = false;
  bool closed_ = false;

  std::mutex pool_mu_;
  std::vector<std::unique_ptr<SearchWorkspace>> pool_;
};

std::unique_ptr<GraphIndex> NewGraphIndexWithOptionsCapacity(const Options& options, int64_t capacity);
std::unique_ptr<GraphIndex> NewGraphIndexWithOptions(const Options& options);

}  // namespace brindlow::ann
