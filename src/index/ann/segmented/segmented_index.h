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
// Locks, always in this order: ingest_mu_ (inserts, one at a time), mu_ (the
// fields below), then a segment's own lock. The graph insert and the packing
// and quantising of a seal run under ingest_mu_ only; mu_ is taken
// exclusively for the short steps that count, tombstone, and swap lists.
// Searches, deletes and statistics take mu_ shared.
//
// Epochs: mutationEpoch steps once per insert call (per chunk of a batch),
// per delete and per publication; segmentEpoch per change of the sealed list.
// Background work notes them and discards its result when they moved.
//
// Compaction: once compact_threshold sealed segments exist, seals, deletes and
// publications ask one background worker (started by the first request) to
// merge the oldest sealed segments
// (as many as fit the segment limit by live count, at least two) into one
// fresh segment at the front of the list. A request slot holds at most one
// request; the worker waits for a quiet period (500 ms, restarted by every
// further request) before a run. A run copies vectors without any lock and
// commits only when mutationEpoch and the merged segments are unchanged;
// otherwise it throws its result away and asks again. Replaced segments stay
// alive for as long as a copied list names them.
//
// Publication appends whole segments built elsewhere (a batch, a prebuilt
// snapshot) after checks that keep every ID live in one place only; a failed
// publication changes nothing.
//
// After Close, inserts fail with ErrIndexClosed, deletes do nothing, searches
// return nothing and the statistics see an empty index.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/approximate_index.h"
#include "index/ann/ann_types.h"
#include "index/ann/format/mapped_snapshot.h"
#include "index/ann/format/segmented_snapshot.h"
#include "index/ann/internal/work_pool.h"
#include "index/ann/segmented/internal/segment_routing.h"

namespace brindlow::ann {

inline constexpr int64_t kDefaultSegmentMaxNodes = 10000;
inline constexpr int64_t kDefaultCompactThreshold = 8;
inline constexpr std::chrono::milliseconds kDefaultCompactionBudget{250};
inline constexpr size_t kMaxSearchWorkers = 4;
inline constexpr std::chrono::milliseconds kCompactionQuietPeriod{500};
inline constexpr std::chrono::milliseconds kMaintenancePollInterval{5};
// Vectors a compaction run copies between two checks of Close.
inline constexpr size_t kCompactionCloseCheckEvery = 64;

class SegmentedIndex;
using SegmentedIndexResult = brindlow::Result<std::unique_ptr<SegmentedIndex>>;

inline const Error ErrSealedSegmentVisitorRequired = Error::New(ErrorCode::kInvalidArgument, "sealed segment visitor is required");

// "BRINDLOW_COMPACTION_THRESHOLD": a decimal integer of at least 2, else 8.
// nullopt stands for an unset variable.
int64_t CompactThresholdFromEnv(std::optional<std::string_view> value);
// "BRINDLOW_COMPACTION_BUDGET_MS": a positive decimal number of
// milliseconds, else 250 ms.
std::chrono::milliseconds CompactionBudgetFromEnv(std::optional<std::string_view> value);

// The options of every delta: m 16, ef_construction 64 and ef_search 32 where
// not positive; everything else unchanged.
Options IngestOptions(const Options& options);

// Replaces dst's contents with the first k entries of the merge of two lists
// sorted by ascending distance. Left's head goes first when its distance is
// smaller, or equal with an ID not above right's; a NaN distance never counts
// as smaller, so on a NaN right's head goes first. Returns dst.
std::vector<Neighbor>& MergeSortedTopK(std::span<const Neighbor> left, std::span<const Neighbor> right, int k,
                                     std::vector<Neighbor>& dst);

class SegmentedIndex final : public ApproximateIndexBase {
 public:
  // A segment limit of 0 or less is 10000. Reads the two compaction
  // environment variables.
  SegmentedIndex(const Options& options, int64_t segment_max_nodes);
  // Closes the index.
  ~SegmentedIndex() override;

  SegmentedIndex(const SegmentedIndex&) = delete;
  SegmentedIndex& operator=(const SegmentedIndex&) = delete;

  // ApproximateIndex. Single-precision vectors one at a time take the
  // fallback (widened, then AddVector).
  AnnCapabilities Capabilities() const override {
    return {AnnCapability::kBatchAdd,          AnnCapability::kBatchAdd32,     AnnCapability::kStagedPublish,
            AnnCapability::kMemoryStats,       AnnCapability::kSegments,       AnnCapability::kSegmentedSnapshot,
            AnnCapability::kSegmentExport,     AnnCapability::kPrebuiltPublish};
  }
  // An insert replaces the vector of an ID held by the delta and tombstones
  // its live copies in sealed segments.
  Error AddVector(int64_t id, std::span<const double> values) override;
  void DeleteVector(int64_t id) override;
  // The probing fields are ignored.
  Error Search(std::span<const double> query, const SearchParams& params, std::vector<Neighbor>& dst) override;
  ann::Stats Stats() const override;

  // Inserts in batch order, in chunks that fill the delta up to the limit.
  // On an error the vectors before the failing one stay inserted (counted,
  // and sealed when the delta is full) and the error is returned.
  Error AddBatch(std::span<const BatchVector> vectors) override;
  Error AddBatch32(std::span<const BatchVector32> vectors) override;

  // Sealed segments, plus one when the delta holds nodes.
  int64_t SegmentCount() const override;
  ann::MemoryStats MemoryStats() const override;
  // False when segment quantisation is on or any sealed segment is
  // quantised: then hits carry code distances and need re-scoring.
  bool ExactDistances() const override;

  void SetSegmentRouting(bool enabled);
  // The beam width searches start from (each widens it to at least 64 and
  // 8k); a loaded index takes the configured one, not the one it was saved
  // with.
  void SetEfSearch(int ef_search);
  int ef_search() const;
  // Reaches the delta and later deltas; sealed segments keep their rule.
  void SetDiversifiedPruning(bool enabled);
  // Quantises every sealed segment, then turns segment quantisation on. The
  // first error stops the loop and leaves the option off.
  Error EnableSegmentQuantization();

  // ---- Segmented snapshots (segmented_snapshot.cc, over the codecs of
  // format/segmented_snapshot.h; the readers are below). Both writers hold
  // ingest_mu_ for their whole run, so a write that succeeds reads back. ----
  // Streams the "BRSEG002" form to w: (bytes w accepted, error).
  WriteOutcome WriteSegmentedCompactBinary(ByteSink& w) const override;
  brindlow::Result<std::vector<uint8_t>> MarshalSegmentedCompactBinary() const;
  // The JSON segmented form, version 1.
  brindlow::Result<std::string> MarshalBinary() const;

  // ---- Export (never fails: the checkpoint and the prebuilt transfer) ----
  // Holds ingest_mu_ for the whole call and mu_ shared while it copies the
  // sealed list, the delta and the epoch; the delta's live vectors are
  // copied after.
  brindlow::Result<ExportSnapshot> SnapshotExport() const override;
  // Holds ingest_mu_ for the call.
  brindlow::Result<std::vector<BatchVector32>> SnapshotMutableVectors32() const override;
  // Copies the sealed list under mu_ shared, then visits without any lock;
  // no visitor: ErrSealedSegmentVisitorRequired.
  Error VisitSealedSegments(const SealedSegmentVisitor& visit) const override;

  // Asks for a compaction whatever the segment count, as soon as the first
  // two sealed segments fit the limit together.
  void RequestConsolidation();
  // Requests a consolidation, then polls every 5 ms until the index is
  // closed or no compaction is possible and none is pending or running.
  // Returns success, or ErrStopped when a stop is requested first (the
  // sleep between two polls ends at once).
  Error WaitForMaintenance(std::stop_token stop);

  // ---- Publication (segment_publish.cc; a prebuilt file checked against
  // its manifest is published by transfer/prebuilt_publish.h) ----
  // Builds segments of up to segment_max_nodes vectors each, in batch order,
  // and publishes them one by one. Chunks published before a failing one
  // stay published.
  Error BuildAndPublishBatch(std::span<const BatchVector> vectors) override;
  Error BuildAndPublishBatch32(std::span<const BatchVector32> vectors);
  // Decodes a snapshot in the compact binary form, or else the JSON form,
  // and publishes it. The index keeps the bytes for as long as the segment
  // views them (a quantised compact snapshot is searched in place).
  Error PublishPrebuiltSnapshot(std::vector<uint8_t> bytes);
  // Publishes a segment built or opened elsewhere: the checks, then the
  // append. segment is the caller's to close when an error is returned.
  Error PublishPrebuiltSegment(const std::shared_ptr<GraphIndex>& segment) override;

  // Closes every segment and releases the mapping behind them; the first
  // error is returned. Stops the compaction worker first (a run in progress
  // gives up within 64 vectors). A second call does nothing.
  Error Close() override;

  int64_t segment_max_nodes() const { return segment_max_nodes_; }
  int64_t compact_threshold() const { return compact_threshold_; }
  std::chrono::milliseconds compaction_budget() const { return compaction_budget_; }
  // Tests only: changes the quiet period before a compaction run, tells
  // whether a run is in progress, and calls hook on the worker as each run
  // has taken its view of the segments and before it merges them, so that a
  // test can hold a run there and change the index under it, and again each
  // time the merge looks whether the index closed.
  void SetQuietPeriodForTesting(std::chrono::milliseconds period);
  bool CompactionRunningForTesting() const { return compacting_.load(); }
  void SetCompactionHookForTesting(std::function<void()> hook);

 private:
  friend class SegmentedIndexTestPeer;
  friend SegmentedIndexResult UnmarshalSegmentedCompactBinary(const SnapshotView& data);
  friend SegmentedIndexResult OpenSegmentedCompactBinaryFileRegion(const std::string& path, int64_t offset,
                                                                   int64_t size);
  friend SegmentedIndexResult UnmarshalSegmentedBinary(std::string_view json);

  // The snapshot writers' view of the index; the caller holds ingest_mu_.
  // ErrIndexClosed after Close.
  Error SnapshotParts(SegmentedSnapshotParts* out) const;
  // A reader's last step: replaces the constructor's empty list and delta
  // with the ones read.
  void InstallSnapshotParts(SegmentedSnapshotParts parts, bool step_mutation);

  // A sealed segment and the range of its live IDs when it entered the list
  // (min > max when none was live). IDs outside the range are not live in it.
  struct SealedSegment {
    std::shared_ptr<GraphIndex> index;
    int64_t min_id = 1;
    int64_t max_id = 0;
    bool Covers(int64_t id) const { return id >= min_id && id <= max_id; }
  };
  struct SegmentList {
    std::vector<SealedSegment> items;
    int64_t max_id = INT64_MIN;  // the largest max_id of the items
  };
  // The references a search copies under mu_.
  struct SearchView {
    std::shared_ptr<const SegmentList> list;
    std::shared_ptr<GraphIndex> delta;
    std::shared_ptr<const RouteDirectory> routes;
    int ef_search = 0;
    bool routing = false;
  };
  struct SearchWorker;
  struct SearchCall;
  class WorkerLease;

  static SealedSegment MakeSealed(std::shared_ptr<GraphIndex> index);
  std::shared_ptr<GraphIndex> NewDeltaLocked() const;

  template <typename Item>
  Error AddItems(std::span<const Item> items);
  // The counting step after a chunk; seals the delta when full.
  template <typename Item>
  Error FinishChunk(const std::shared_ptr<GraphIndex>& delta, std::span<const Item> inserted);
  Error SealDelta(const std::shared_ptr<GraphIndex>& delta, bool quantize);
  template <typename Item>
  void TombstoneSealedCopiesLocked(std::span<const Item> inserted);
  int64_t DimensionLocked() const;
  void RecountQuantizedLocked();

  bool ViewForSearch(SearchView& view);
  void RebuildRouteDirectoryLocked();
  void SearchSlot(SearchCall& call, size_t slot);
  std::unique_ptr<SearchWorker> TakeWorker();
  void ReturnWorker(std::unique_ptr<SearchWorker> worker);

  // Compaction requests; the caller holds mu_ exclusively (CanCompactLocked:
  // at least shared). RequestCompactionLocked asks only from
  // compact_threshold_ sealed segments on.
  void RequestCompactionLocked();
  void RequestConsolidationLocked();
  bool CanCompactLocked() const;
  void CompactionWorker();
  // False when the index is closing.
  bool WaitForQuietPeriod();
  void CompactGeneration();
  bool ClosedShared() const;

  template <typename Item>
  Error BuildAndPublish(std::span<const Item> vectors);

  mutable std::shared_mutex mu_;
  mutable std::mutex ingest_mu_;

  std::shared_ptr<const SegmentList> segments_;  // never null
  std::shared_ptr<SnapshotMapping> mapped_owner_;
  std::shared_ptr<GraphIndex> delta_;  // null only after Close
  int64_t delta_nodes_ = 0;
  const int64_t segment_max_nodes_;
  Options options_;
  // The common dimension, 0 until known; set under mu_, read anywhere.
  mutable std::atomic<int64_t> dim_{0};

  // Compaction: the threshold, the budget of a run, the flags that
  // maintenance waits read without mu_, and the worker's request slot and
  // stop signal under compact_mu_ (taken after mu_, never before it).
  const int64_t compact_threshold_;
  const std::chrono::milliseconds compaction_budget_;
  std::atomic<bool> pending_{false};
  std::atomic<bool> compacting_{false};
  std::mutex compact_mu_;
  std::condition_variable compact_cv_;
  bool compact_requested_ = false;  // the slot; guarded by compact_mu_
  bool stop_requested_ = false;     // guarded by compact_mu_
  std::chrono::milliseconds quiet_period_ = kCompactionQuietPeriod;  // guarded by compact_mu_
  std::function<void()> compaction_hook_;                             // guarded by compact_mu_; tests only

  std::atomic<uint64_t> mutation_epoch_{0};
  uint64_t segment_epoch_ = 0;
  // The route directory; null or of an older segment_epoch_ when stale.
  std::shared_ptr<const RouteDirectory> routes_;
  bool closed_ = false;

  // Read without mu_ by ExactDistances.
  std::atomic<bool> quantize_segments_{false};
  std::atomic<int64_t> quantized_sealed_{0};

  const size_t processors_;
  std::mutex worker_pool_mu_;
  std::vector<std::unique_ptr<SearchWorker>> worker_pool_;
  WorkPool search_pool_;

  // Last member: started under mu_ by the first compaction request (never
  // after Close has begun), joined by Close.
  std::thread compaction_thread_;
};

std::unique_ptr<SegmentedIndex> NewSegmentedIndex(const Options& options, int64_t segment_max_nodes);

// ---- Reading a segmented snapshot (segmented_snapshot.cc; the forms are
// described in format/segmented_snapshot.h). A reader returns a running
// index that the caller must close, or an error after which no index,
// worker or mapping of its own remains. ----

// Reads "BRSEG002". Quantised segments view data in place and share its
// owner; without an owner their bytes are copied. No compaction is requested.
SegmentedIndexResult UnmarshalSegmentedCompactBinary(const SnapshotView& data);
// The same over bytes the index takes shared ownership of (no copy).
SegmentedIndexResult UnmarshalSegmentedCompactBinary(std::vector<uint8_t> data);

// Maps the file and reads bytes [offset, offset + size) as "BRSEG002". The
// index owns the mapping until its Close; after an error no mapping remains.
// A range outside the file is ErrUnexpectedEOF.
SegmentedIndexResult OpenSegmentedCompactBinaryFileRegion(const std::string& path, int64_t offset, int64_t size);

// Reads the JSON form, then requests a compaction when the index holds at
// least its compaction threshold of sealed segments.
SegmentedIndexResult UnmarshalSegmentedBinary(std::string_view json);

}  // namespace brindlow::ann
