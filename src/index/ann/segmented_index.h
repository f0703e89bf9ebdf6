// SegmentedIndex: an approximate index over many graph segments, for large
// and growing data.
//
// Every insert goes to one mutable delta segment. When the delta holds the
// segment limit of nodes it is sealed: its adjacency is packed (with route
// signatures), it is quantised when segment quantisation is on, and it joins
// the list of sealed segments, oldest first; a fresh delta takes its place.
// Sealed segments take no inserts, only tombstones.
//
// A search fans out over the sealed segments (all, or the routed subset when
// segment routing is on and more than 16 are sealed) and the delta, on up to
// four workers, and merges the per-segment top-k lists by (distance, ID).
//
// Invariants:
//  - the delta is never quantised and never in the sealed list;
//  - an internal ID is live in at most one segment: an insert tombstones the
//    live copies of its IDs in the sealed segments;
//  - every vector has the index's dimension, fixed by its first vector (or
//    its first sealed segment); other lengths give ErrInvalidVectorDim;
//  - the sealed list is immutable once published and replaced whole, so a
//    copied list (a search, delete, export) stays valid and keeps its
//    segments alive; a segment is freed when the last list naming it goes.
//
// Locks, always in this order: ingestMu_ (inserts, one at a time), mu_ (the
// fields below), then a segment's own lock. The graph insert and the packing
// and quantising of a seal run under ingestMu_ only; mu_ is taken
// exclusively for the short steps that count, tombstone, and swap lists.
// Searches, deletes and statistics take mu_ shared.
//
// Epochs: mutationEpoch steps once per insert call (per chunk of a batch),
// per delete and per publication; segmentEpoch per change of the sealed list.
// Background work notes them and discards its result when they moved.
//
// After Close, inserts fail with ErrIndexClosed, deletes do nothing, searches
// return nothing and the statistics see an empty index.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "index/ann/ann_index.h"
#include "index/ann/ann_index_iface.h"
#include "index/ann/ann_types.h"
#include "index/ann/batch_adder.h"
#include "index/ann/segment_routing.h"
#include "index/ann/segment_search_pool.h"

namespace brindlow::ann {

inline constexpr int64_t kDefaultSegmentMaxNodes = 10000;
inline constexpr int64_t kDefaultCompactThreshold = 8;
inline constexpr std::chrono::milliseconds kDefaultCompactionBudget{250};
inline constexpr size_t kMaxSearchWorkers = 4;

inline const Error ErrSealedSegmentVisitorRequired = Error::New("sealed segment visitor is required");

// What the checkpoint and the prebuilt transfer copy out of an index: the
// sealed segments themselves (shared, not copied), the delta's live vectors
// (copied) and the mutation epoch at the export.
struct ExportSnapshot {
  std::vector<std::shared_ptr<AnnIndex>> Segments;
  std::vector<BatchVector32> Tail;
  uint64_t Epoch = 0;
};

// "BRINDLOW_COMPACTION_THRESHOLD": a decimal integer of at least 2, else 8.
// nullopt stands for an unset variable.
int64_t compactThresholdFromEnv(std::optional<std::string_view> value);
// "BRINDLOW_COMPACTION_BUDGET_MS": a positive decimal number of
// milliseconds, else 250 ms.
std::chrono::milliseconds compactionBudgetFromEnv(std::optional<std::string_view> value);

// The options of every delta: M 16, EfConstruction 64 and EfSearch 32 where
// not positive; everything else unchanged.
Options ingestOptions(const Options& options);

// Replaces dst's contents with the first k entries of the merge of two lists
// sorted by ascending distance. Left's head goes first when its distance is
// smaller, or equal with an ID not above right's; a NaN distance never counts
// as smaller, so on a NaN right's head goes first. Returns dst.
std::vector<Result>& mergeSortedTopK(std::span<const Result> left, std::span<const Result> right, int k,
                                     std::vector<Result>& dst);

class SegmentedIndex final : public ANNIndex,
                             public ExactDistancer,
                             public MemoryStatser,
                             public Closer,
                             public BatchAdder,
                             public BatchAdder32 {
 public:
  // A segment limit of 0 or less is 10000. Reads the two compaction
  // environment variables.
  SegmentedIndex(const Options& options, int64_t segmentMaxNodes);
  // Closes the index.
  ~SegmentedIndex() override;

  SegmentedIndex(const SegmentedIndex&) = delete;
  SegmentedIndex& operator=(const SegmentedIndex&) = delete;

  // ANNIndex. An insert replaces the vector of an ID held by the delta and
  // tombstones its live copies in sealed segments.
  Error AddVector(int64_t id, std::span<const double> values) override;
  void DeleteVector(int64_t id) override;
  Error SearchWithDistancesInto(std::span<const double> query, int k, std::vector<Result>& dst) override;
  ann::Stats Stats() const override;

  // Inserts in batch order, in chunks that fill the delta up to the limit.
  // On an error the vectors before the failing one stay inserted (counted,
  // and sealed when the delta is full) and the error is returned.
  Error AddBatch(std::span<const BatchVector> vectors) override;
  Error AddBatch32(std::span<const BatchVector32> vectors) override;

  // Sealed segments, plus one when the delta holds nodes.
  int64_t SegmentCount() const;
  ann::MemoryStats MemoryStats() const override;
  // False when segment quantisation is on or any sealed segment is
  // quantised: then hits carry code distances and need re-scoring.
  bool ExactDistances() const override;

  void SetSegmentRouting(bool enabled);
  // Reaches the delta and later deltas; sealed segments keep their rule.
  void SetDiversifiedPruning(bool enabled);
  // Quantises every sealed segment, then turns segment quantisation on. The
  // first error stops the loop and leaves the option off.
  Error EnableSegmentQuantization();

  ExportSnapshot SnapshotExport() const;
  std::vector<BatchVector32> SnapshotMutableVectors32() const;
  using SealedSegmentVisitor = std::function<Error(int64_t position, AnnIndex& segment)>;
  // Calls visit for each sealed segment in list order, without holding the
  // index's locks; the first error ends the walk and is returned.
  Error VisitSealedSegments(const SealedSegmentVisitor& visit) const;

  // Closes every segment and releases the mapping behind them; the first
  // error is returned. A second call does nothing.
  Error Close() override;

  int64_t segmentMaxNodes() const { return segmentMaxNodes_; }
  int64_t compactThreshold() const { return compactThreshold_; }
  std::chrono::milliseconds compactionBudget() const { return compactionBudget_; }

 private:
  // A sealed segment and the range of its live IDs when it entered the list
  // (min > max when none was live). IDs outside the range are not live in it.
  struct SealedSegment {
    std::shared_ptr<AnnIndex> index;
    int64_t minID = 1;
    int64_t maxID = 0;
    bool Covers(int64_t id) const { return id >= minID && id <= maxID; }
  };
  struct SegmentList {
    std::vector<SealedSegment> items;
    int64_t maxID = INT64_MIN;  // the largest maxID of the items
  };
  // The references a search copies under mu_.
  struct SearchView {
    std::shared_ptr<const SegmentList> list;
    std::shared_ptr<AnnIndex> delta;
    std::shared_ptr<const RouteDirectory> routes;
    int efSearch = 0;
    bool routing = false;
  };
  struct SearchWorker;
  struct SearchCall;
  class WorkerLease;

  static SealedSegment makeSealed(std::shared_ptr<AnnIndex> index);
  std::shared_ptr<AnnIndex> newDeltaLocked() const;

  template <typename Item>
  Error addItems(std::span<const Item> items);
  // The counting step after a chunk; seals the delta when full.
  template <typename Item>
  Error finishChunk(const std::shared_ptr<AnnIndex>& delta, std::span<const Item> inserted);
  Error sealDelta(const std::shared_ptr<AnnIndex>& delta, bool quantize);
  template <typename Item>
  void tombstoneSealedCopiesLocked(std::span<const Item> inserted);
  int64_t dimensionLocked() const;
  void recountQuantizedLocked();

  bool viewForSearch(SearchView& view);
  void rebuildRouteDirectoryLocked();
  void searchSlot(SearchCall& call, size_t slot);
  std::unique_ptr<SearchWorker> takeWorker();
  void returnWorker(std::unique_ptr<SearchWorker> worker);

  // Asks the background compaction for a run once compactThreshold_ sealed
  // segments exist. Compaction is not built yet: nothing is requested.
  void requestCompactionLocked();

  mutable std::shared_mutex mu_;
  mutable std::mutex ingestMu_;

  std::shared_ptr<const SegmentList> segments_;  // never null
  std::shared_ptr<SnapshotMapping> mappedOwner_;
  std::shared_ptr<AnnIndex> delta_;  // null only after Close
  int64_t deltaNodes_ = 0;
  const int64_t segmentMaxNodes_;
  Options options_;
  // The common dimension, 0 until known; set under mu_, read anywhere.
  mutable std::atomic<int64_t> dim_{0};

  // Compaction: the threshold, the budget of a run, the request slot (at most
  // one pending request) and the flags that maintenance waits read, ready
  // for the background worker.
  const int64_t compactThreshold_;
  const std::chrono::milliseconds compactionBudget_;
  bool compactRequested_ = false;
  std::atomic<bool> pending_{false};
  std::atomic<bool> compacting_{false};

  std::atomic<uint64_t> mutationEpoch_{0};
  uint64_t segmentEpoch_ = 0;
  // The route directory; null or of an older segmentEpoch_ when stale.
  std::shared_ptr<const RouteDirectory> routes_;
  bool closed_ = false;

  // Read without mu_ by ExactDistances.
  std::atomic<bool> quantizeSegments_{false};
  std::atomic<int64_t> quantizedSealed_{0};

  const size_t processors_;
  std::mutex workerPoolMu_;
  std::vector<std::unique_ptr<SearchWorker>> workerPool_;
  SegmentSearchPool searchPool_;
};

std::unique_ptr<SegmentedIndex> NewSegmentedIndex(const Options& options, int64_t segmentMaxNodes);

}  // namespace brindlow::ann
