// core::ShardTransfer: what a shard offers for moving data between shard
// layouts, a role of its own beside VectorService (which hands it out
// through Transfer()). Every operation is optional and declared here; an
// implementation derives from ShardTransferBase and lists what it offers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/capabilities.h"
#include "base/error.h"
#include "base/result.h"
#include "core/service/prebuilt_ann_records.h"
#include "core/storage/id_resolver.h"
#include "core/storage/prebuilt_record_spool.h"
#include "core/storage/vector_store.h"
#include "core/vector_batch.h"
#include "index/ann/ann_types.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::core {

// The answer of a destination that will not build a prebuilt segment on its
// own side: the sender then builds the graph itself and uploads it.
inline const Error ErrDestinationPrebuiltBuildUnsupported =
    Error::New(ErrorCode::kUnimplemented, "destination-side prebuilt ANN construction is unsupported");
// A reservation that would hold more internal IDs than the shard allows
// for segments not yet applied; nothing of it is kept.
inline const Error ErrPrebuiltReservationsExhausted =
    Error::New(ErrorCode::kResourceExhausted, "prebuilt ID reservations exceed the shard's limit");

// The working directories of builds at a shard, in its vector path.
inline constexpr std::string_view kPrebuiltBuildDirPrefix = ".destination-ann-build-";

enum class ShardTransferCapability : uint8_t {
  kDestinationBuilds,   // DestinationPrebuiltBuilds
  kMigrationPageLimit,  // MigrationPageLimit
  // VectorService::VectorCount counts exactly the vectors this shard owns
  // (no strays), so a migration may sum counts instead of paging IDs. No
  // operation of its own.
  kAuthoritativeCount,
  kPrebuiltSource,     // VisitSealedANNRecords, SnapshotMutableANNRecords
  kStateExport,        // ExportANNState
  kMigrationConfig,    // PrebuiltANNMigrationConfig, ANNProfile
  // ReservePrebuiltIDs, UploadPrebuiltSnapshot, ApplyPrebuiltSegment,
  // ApplyPrebuiltANNSnapshotFile, ApplyPrebuiltANNSnapshotSpoolFile
  kPrebuiltDestination,
  kPrebuiltBuilder,  // BuildPrebuiltSegment
  kDataNodeIdentity,   // DataNodeIdentity
  kCheckedDeltaOffset, // CurrentDeltaOffsetChecked
  kIncomingFiles,      // NewIncomingSpool, ApplyIncomingSpool, NewBuildDirectory
  kStoreRange32,       // RangeStoreVectors32From
  kStagedIngest,       // AddVectors32Staged
  // HoldsMetadata, CutsSealedSegments, AppliesPrebuilt, SegmentMaxNodes:
  // what a shard of this process tells of itself, for a reshard choosing
  // how to move it. A shard that cannot tell (one on another node) is
  // moved by what its other capabilities offer.
  kShardFacts,
};
using ShardTransferCapabilities = CapabilitySet<ShardTransferCapability>;

class ShardTransfer {
 public:
  virtual ~ShardTransfer() = default;

  virtual ShardTransferCapabilities Capabilities() const = 0;

  // kDestinationBuilds: how many prebuilt segments the shard built on its
  // own side from records it was sent.
  virtual uint64_t DestinationPrebuiltBuilds() = 0;

  // kMigrationPageLimit: the most entries the shard answers in one listing
  // page; 0 or less sets no limit.
  virtual int64_t MigrationPageLimit() = 0;

  // ---- the source side: each answers "not offered" (kUnimplemented)
  // unless its capability is in Capabilities() ----

  // kStateExport: a consistent cut of the shard's approximate index, sent
  // as events (BEGIN; each sealed segment's records and its END_SEGMENT;
  // the tail's records; END), all stamped with the delta-log offset of the
  // cut, after which a delta replay brings a receiver to the shard's
  // current state. The visitor's first error ends the export and is
  // returned unchanged.
  virtual Error ExportANNState(const PrebuiltANNStateVisitor& visit) = 0;
  // kPrebuiltSource: each sealed segment with a replay of its live records:
  // those live at the replay's first run, the same at every later run, so
  // a transfer's passes agree while the shard takes writes (the changes
  // reach a receiver through the delta log).
  virtual Error VisitSealedANNRecords(const SealedANNVisitor& visit) = 0;
  // kPrebuiltSource: the records of the mutable tail.
  virtual Result<std::vector<PrebuiltANNRecord>> SnapshotMutableANNRecords() = 0;
  // kMigrationConfig: the directory for outgoing snapshot files and the
  // graph options to rebuild with.
  virtual Result<ANNMigrationConfig> PrebuiltANNMigrationConfig() = 0;
  // kMigrationConfig: the graph options.
  virtual Result<ann::Options> ANNProfile() = 0;

  // ---- the receiving side of a prebuilt segment: a sender reserves IDs,
  // uploads the graph built at them, then has it applied with its records
  // (or hands the records to a builder) ----

  // kPrebuiltDestination: the shard's internal ID for each distinct public
  // ID, in first-appearance order; an ID mapped already keeps its internal
  // ID, so asking twice answers the same.
  virtual Result<std::vector<IDMappingEntry>> ReservePrebuiltIDs(const std::vector<std::string>& ids) = 0;
  // kPrebuiltDestination: copies the snapshot file at source_path (never
  // removed) into the shard's incoming directory, checked against the
  // manifest; returns where the shard keeps it.
  virtual Result<std::string> UploadPrebuiltSnapshot(const ann::SegmentManifest& manifest,
                                                     const std::string& source_path) = 0;
  // kPrebuiltDestination: applies the uploaded segment with its records,
  // each carrying its reserved internal ID, under the shard's journal.
  virtual Error ApplyPrebuiltSegment(const ann::SegmentManifest& manifest, const PrebuiltANNReplay& replay) = 0;
  // kPrebuiltDestination: the apply proper, without a journal: the
  // snapshot file at path and the records of replay become a sealed
  // segment, the records' vectors and their mappings, all or nothing.
  virtual Error ApplyPrebuiltANNSnapshotFile(const std::string& path, const ann::SegmentManifest& manifest,
                                             const PrebuiltANNReplay& replay) = 0;
  // kPrebuiltDestination: the journalled apply of a staged snapshot and a
  // sealed ".records" file, both inside the shard's vector path; a crash is
  // finished when the shard opens again.
  virtual Error ApplyPrebuiltANNSnapshotSpoolFile(const std::string& snapshot_path,
                                                  const ann::SegmentManifest& manifest,
                                                  const std::string& records_path) = 0;
  // kPrebuiltBuilder: builds and applies the segment on the shard's own side
  // from the records alone and returns its manifest. A builder that
  // declines answers ErrDestinationPrebuiltBuildUnsupported.
  virtual Result<ann::SegmentManifest> BuildPrebuiltSegment(const std::string& segment_id, const std::string& metric,
                                                            const ann::Options& options,
                                                            const PrebuiltANNReplay& replay) = 0;

  // ---- kIncomingFiles: the shard's own files for a segment that a front
  // end streams in, so that it need not know where the shard keeps them ----

  // A spool for the records of the manifest's segment in the shard's
  // incoming directory, beside the uploaded snapshot.
  virtual Result<std::unique_ptr<PrebuiltRecordSpool>> NewIncomingSpool(const ann::SegmentManifest& manifest) = 0;
  // ApplyPrebuiltANNSnapshotSpoolFile of the segment's uploaded snapshot,
  // where the shard keeps it, with a sealed spool's records file.
  virtual Error ApplyIncomingSpool(const ann::SegmentManifest& manifest, const std::string& records_path) = 0;
  // A fresh working directory for a build at this shard
  // (kPrebuiltBuildDirPrefix in its vector path), which the caller removes;
  // one a stopped process left goes when the node starts.
  virtual Result<std::string> NewBuildDirectory() = 0;

  // kDataNodeIdentity: the data node the shard lives on; shards with equal
  // non-empty identities share one store, so a reshard moves nothing
  // between them.
  virtual std::string DataNodeIdentity() = 0;
  // kCheckedDeltaOffset: the offset of the shard's last logged change, or
  // why it cannot be read (a remote shard out of reach).
  virtual Result<uint64_t> CurrentDeltaOffsetChecked() = 0;

  // ---- copies at single precision ----

  // kStoreRange32: the shard's stored vectors at single precision, as the
  // store keeps them, in the store's own order with the first n entries
  // passed over, so that a copy interrupted after n can resume there.
  // Offered where the store walks float32 rows itself: behind a read cache
  // it is not (the walk would bypass the cache).
  virtual Error RangeStoreVectors32From(uint64_t n, Vector32Visitor fn) = 0;
  // kStagedIngest: a float32 batch written as VectorService::AddVectors32
  // writes it, published to the approximate index as prebuilt segments of
  // its own: for a copy that moves many vectors at once.
  virtual Error AddVectors32Staged(const std::vector<VectorBatch32>& vectors) = 0;

  // ---- kShardFacts ----

  // Whether some vector of the shard carries metadata, which delta records
  // and float32 copies do not carry.
  virtual bool HoldsMetadata() = 0;
  // Whether the shard keeps sealed segments to cut and a delta log to drain
  // (a segment store with a vector path).
  virtual bool CutsSealedSegments() = 0;
  // Whether a prebuilt segment can be applied here (see
  // kPrebuiltDestination, which every shard of this process offers).
  virtual bool AppliesPrebuilt() = 0;
  // The most vectors one sealed segment of the shard holds.
  virtual int64_t SegmentMaxNodes() = 0;
};

// Offers nothing; every operation answers its neutral value or "not
// offered".
class ShardTransferBase : public ShardTransfer {
 public:
  ShardTransferCapabilities Capabilities() const override { return {}; }
  uint64_t DestinationPrebuiltBuilds() override { return 0; }
  int64_t MigrationPageLimit() override { return 0; }
  Error ExportANNState(const PrebuiltANNStateVisitor&) override { return NotOffered("ExportANNState"); }
  Error VisitSealedANNRecords(const SealedANNVisitor&) override { return NotOffered("VisitSealedANNRecords"); }
  Result<std::vector<PrebuiltANNRecord>> SnapshotMutableANNRecords() override {
    return NotOffered("SnapshotMutableANNRecords");
  }
  Result<ANNMigrationConfig> PrebuiltANNMigrationConfig() override { return NotOffered("PrebuiltANNMigrationConfig"); }
  Result<ann::Options> ANNProfile() override { return NotOffered("ANNProfile"); }
  Result<std::vector<IDMappingEntry>> ReservePrebuiltIDs(const std::vector<std::string>&) override {
    return NotOffered("ReservePrebuiltIDs");
  }
  Result<std::string> UploadPrebuiltSnapshot(const ann::SegmentManifest&, const std::string&) override {
    return NotOffered("UploadPrebuiltSnapshot");
  }
  Error ApplyPrebuiltSegment(const ann::SegmentManifest&, const PrebuiltANNReplay&) override {
    return NotOffered("ApplyPrebuiltSegment");
  }
  Error ApplyPrebuiltANNSnapshotFile(const std::string&, const ann::SegmentManifest&,
                                     const PrebuiltANNReplay&) override {
    return NotOffered("ApplyPrebuiltANNSnapshotFile");
  }
  Error ApplyPrebuiltANNSnapshotSpoolFile(const std::string&, const ann::SegmentManifest&,
                                          const std::string&) override {
    return NotOffered("ApplyPrebuiltANNSnapshotSpoolFile");
  }
  Result<ann::SegmentManifest> BuildPrebuiltSegment(const std::string&, const std::string&, const ann::Options&,
                                                    const PrebuiltANNReplay&) override {
    return NotOffered("BuildPrebuiltSegment");
  }
  std::string DataNodeIdentity() override { return ""; }
  Result<uint64_t> CurrentDeltaOffsetChecked() override { return NotOffered("CurrentDeltaOffsetChecked"); }
  Result<std::unique_ptr<PrebuiltRecordSpool>> NewIncomingSpool(const ann::SegmentManifest&) override {
    return NotOffered("NewIncomingSpool");
  }
  Error ApplyIncomingSpool(const ann::SegmentManifest&, const std::string&) override {
    return NotOffered("ApplyIncomingSpool");
  }
  Result<std::string> NewBuildDirectory() override { return NotOffered("NewBuildDirectory"); }
  Error RangeStoreVectors32From(uint64_t, Vector32Visitor) override { return NotOffered("RangeStoreVectors32From"); }
  Error AddVectors32Staged(const std::vector<VectorBatch32>&) override { return NotOffered("AddVectors32Staged"); }
  bool HoldsMetadata() override { return false; }
  bool CutsSealedSegments() override { return false; }
  bool AppliesPrebuilt() override { return false; }
  int64_t SegmentMaxNodes() override { return 0; }

 protected:
  // "shard transfer: <operation> not offered", code kUnimplemented.
  static Error NotOffered(std::string_view operation) {
    return Error::New(ErrorCode::kUnimplemented, "shard transfer: " + std::string(operation) + " not offered");
  }
};

}  // namespace brindlow::core
