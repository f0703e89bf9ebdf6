// ApproximateIndex: the role through which the vector service drives its
// approximate index (the graph index, the segmented index or the IVF index).
//
// The role declares every operation, the optional ones included. An index
// derives from ApproximateIndexBase, which answers each optional operation
// with its fallback or "not offered", and overrides what it does itself;
// its Capabilities(), callers and wrappers keep the rule of
// base/capabilities.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/capabilities.h"
#include "base/error.h"
#include "base/lent_rows.h"
#include "base/result.h"
#include "index/ann/ann_types.h"
#include "index/ann/byte_sink.h"

namespace brindlow::ann {

// The optional operations of an approximate index.
enum class AnnCapability : uint8_t {
  kAddVector32 = 0,  // AddVector32 stores single-precision values without a widened copy
  kBatchAdd,         // AddBatch inserts a batch in one call, not vector by vector
  kBatchAdd32,       // AddBatch32 likewise
  kStagedPublish,    // BuildAndPublishBatch publishes a batch as freshly built segments
  kMemoryStats,      // MemoryStats accounts the index's memory
  kSegments,         // SegmentCount counts segments of the index's own
  kSegmentedSnapshot,  // WriteSegmentedCompactBinary streams the "BRSEG002" form
  kLentRows,         // AddBatchLent reads lent rows in place instead of copying them
  kSegmentExport,    // SnapshotExport, SnapshotMutableVectors32, VisitSealedSegments
  kPrebuiltPublish,  // PublishPrebuiltSegment takes a segment built elsewhere
};
using AnnCapabilities = CapabilitySet<AnnCapability>;

inline const Error ErrStagedPublishNotOffered =
    Error::New(ErrorCode::kUnimplemented, "approximate index: BuildAndPublishBatch not offered");
inline const Error ErrSegmentedSnapshotNotOffered =
    Error::New(ErrorCode::kUnimplemented, "approximate index: WriteSegmentedCompactBinary not offered");
inline const Error ErrSegmentExportNotOffered =
    Error::New(ErrorCode::kUnimplemented, "approximate index: segment export not offered");
inline const Error ErrPrebuiltPublishNotOffered =
    Error::New(ErrorCode::kUnimplemented, "approximate index: PublishPrebuiltSegment not offered");

// A sealed graph segment; the export and publication operations hand
// segments around by shared reference, so a holder keeps its segment alive
// through a compaction or a Close of the index.
class GraphIndex;

// A consistent cut of a segmented index: the sealed segments themselves
// (shared, not copied), the delta's live vectors (copied) and the mutation
// epoch at the cut.
struct ExportSnapshot {
  std::vector<std::shared_ptr<GraphIndex>> segments;
  std::vector<BatchVector32> tail;
  uint64_t epoch = 0;
};

// Called with each sealed segment and its position in the list, from 0.
using SealedSegmentVisitor = std::function<Error(int64_t position, const std::shared_ptr<GraphIndex>& segment)>;

// A batch entry whose values are a row lent by the caller's store.
struct LentVector32 {
  int64_t id = 0;
  LentRow row;
};

// The variants of one search, given per call: an index without a variant
// ignores its fields.
struct SearchParams {
  int k = 0;  // hits wanted
  // Adaptive IVF probing (IVFIndex::SearchAdaptive): the probes double until
  // a pass scores at least min_candidates distinct IDs (<= 0: k plus the
  // tombstones) and finds k hits, or max_probe lists (<= 0: all) were
  // searched.
  bool adaptive_probing = false;
  int min_candidates = 0;
  int max_probe = 0;
};

class ApproximateIndex {
 public:
  virtual ~ApproximateIndex() = default;

  // The optional operations this index offers.
  virtual AnnCapabilities Capabilities() const = 0;

  // Inserts, or replaces, the vector of an internal ID. A length other than
  // the index's dimension, or an empty vector: ErrInvalidVectorDim.
  virtual Error AddVector(int64_t id, std::span<const double> values) = 0;
  // The same from single-precision values. Fallback: the values widened,
  // through AddVector.
  virtual Error AddVector32(int64_t id, std::span<const float> values) = 0;

  // Inserts in batch order. On an error the vectors before the failing one
  // stay inserted and the error is returned. Fallback: AddVector (AddVector32)
  // for each vector in turn.
  virtual Error AddBatch(std::span<const BatchVector> vectors) = 0;
  virtual Error AddBatch32(std::span<const BatchVector32> vectors) = 0;

  // AddBatch32 over lent rows (base/lent_rows.h): each entry stored takes
  // over one loan of its row, which the index keeps while it reads the row
  // in place, or returns through lender at once when it copies the values.
  // *taken counts the entries stored before an error; the loans of the
  // others stay the caller's. One index borrows from one lender. Fallback:
  // AddVector32 per entry, each loan returned after it.
  virtual Error AddBatchLent(std::span<const LentVector32> vectors, const std::shared_ptr<RowLender>& lender,
                             size_t* taken) = 0;

  // Publishes a batch as freshly built sealed segments instead of inserting
  // it; chunks published before a failing one stay published. Not offered:
  // ErrStagedPublishNotOffered.
  virtual Error BuildAndPublishBatch(std::span<const BatchVector> vectors) = 0;

  // Tombstones the ID so searches skip it; an unknown ID is no error.
  virtual void DeleteVector(int64_t id) = 0;

  // Replaces dst's contents with up to params.k live hits in ascending
  // distance. dst's storage is reused, so a warm buffer costs no allocation.
  // k <= 0: ErrInvalidK; an empty or wrongly sized query: ErrInvalidVectorDim
  // (the IVF index: ErrIVFQueryDim).
  virtual Error Search(std::span<const double> query, const SearchParams& params, std::vector<Neighbor>& dst) = 0;

  virtual ann::Stats Stats() const = 0;
  // Fallback: zeros.
  virtual ann::MemoryStats MemoryStats() const = 0;
  // Whether hits carry exact distances for the stored vectors; when false
  // the caller re-scores candidates.
  virtual bool ExactDistances() const = 0;
  // Fallback: 1 when the index holds nodes, else 0.
  virtual int64_t SegmentCount() const = 0;
  // Fallback: success, with nothing to release.
  virtual Error Close() = 0;
  // Streams the index as a "BRSEG002" segmented snapshot to w (the ANN
  // checkpoint): (bytes w accepted, error). Not offered:
  // ErrSegmentedSnapshotNotOffered.
  virtual WriteOutcome WriteSegmentedCompactBinary(ByteSink& w) const = 0;

  // ---- kSegmentExport; not offered: ErrSegmentExportNotOffered ----
  // The cut: the sealed list, the delta's live vectors and the epoch, read
  // between two inserts.
  virtual brindlow::Result<ExportSnapshot> SnapshotExport() const = 0;
  // The delta's live vectors, read between two inserts.
  virtual brindlow::Result<std::vector<BatchVector32>> SnapshotMutableVectors32() const = 0;
  // Calls visit for each sealed segment in list order, without holding the
  // index's locks; the first error ends the walk and is returned.
  virtual Error VisitSealedSegments(const SealedSegmentVisitor& visit) const = 0;

  // kPrebuiltPublish: appends a segment built elsewhere as a sealed one,
  // after the checks that keep every ID live in one place; a refused
  // segment stays the caller's to close. Not offered:
  // ErrPrebuiltPublishNotOffered.
  virtual Error PublishPrebuiltSegment(const std::shared_ptr<GraphIndex>& segment) = 0;
};

// The fallbacks and "not offered" answers of the optional operations, for
// an index to override what it offers.
class ApproximateIndexBase : public ApproximateIndex {
 public:
  AnnCapabilities Capabilities() const override { return {}; }
  Error AddVector32(int64_t id, std::span<const float> values) override;
  Error AddBatch(std::span<const BatchVector> vectors) override;
  Error AddBatch32(std::span<const BatchVector32> vectors) override;
  Error AddBatchLent(std::span<const LentVector32> vectors, const std::shared_ptr<RowLender>& lender,
                     size_t* taken) override;
  Error BuildAndPublishBatch(std::span<const BatchVector> vectors) override;
  ann::MemoryStats MemoryStats() const override { return {}; }
  int64_t SegmentCount() const override { return Stats().nodes > 0 ? 1 : 0; }
  Error Close() override { return {}; }
  WriteOutcome WriteSegmentedCompactBinary(ByteSink&) const override { return {0, ErrSegmentedSnapshotNotOffered}; }
  brindlow::Result<ExportSnapshot> SnapshotExport() const override { return ErrSegmentExportNotOffered; }
  brindlow::Result<std::vector<BatchVector32>> SnapshotMutableVectors32() const override {
    return ErrSegmentExportNotOffered;
  }
  Error VisitSealedSegments(const SealedSegmentVisitor&) const override { return ErrSegmentExportNotOffered; }
  Error PublishPrebuiltSegment(const std::shared_ptr<GraphIndex>&) override { return ErrPrebuiltPublishNotOffered; }
};

}  // namespace brindlow::ann
