// LocalTransfer: the ShardTransfer role of a shard of this process, and the
// state of moving data in and out of it: the journal of prebuilt applies
// and the segments it has not settled yet, the reservations of internal
// IDs, the catalog of committed segments, the incoming, outgoing and build
// files under the vector path with their clean-up, and the pairs kept for
// exports in flight. It reaches the shard through its parts and its write
// path, never through the service.
//
// Every change it makes runs under the core's write lock, through the
// parts' own operations; the export's cut is taken there too, and the
// records are read after it is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "base/result.h"
#include "core/service/internal/ann_part.h"
#include "core/service/internal/metadata_part.h"
#include "core/service/internal/metric_ann_part.h"
#include "core/service/internal/shard_core.h"
#include "core/service/internal/store_part.h"
#include "core/service/internal/text_part.h"
#include "core/service/internal/write_path.h"
#include "core/service/prebuilt_ann_records.h"
#include "core/service/shard_transfer.h"
#include "core/service/transfer/internal/kept_mappings.h"
#include "core/storage/prebuilt_record_spool.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/transfer/segment_catalog.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::core {

// Refusals of the export, ID-mapping and bulk-load operations, compared by
// identity; the per-ID ones carry the ID in their text.
inline const Error ErrANNStateVisitorRequired =
    Error::New(ErrorCode::kInvalidArgument, "ANN state visitor is required");
inline const Error ErrSealedANNVisitorRequired =
    Error::New(ErrorCode::kInvalidArgument, "sealed ANN visitor is required");
inline const Error ErrSegmentExportArguments =
    Error::New(ErrorCode::kInvalidArgument, "export directory, safe generation and visitor are required");
inline const Error ErrVersionedExportNotSegmented =
    Error::New(ErrorCode::kFailedPrecondition, "versioned ANN export requires a segmented ANN index");
inline const Error ErrSealedExportNotSegmented =
    Error::New(ErrorCode::kFailedPrecondition, "sealed ANN export requires a segmented ANN index");
inline const Error ErrMutableSnapshotNotSegmented =
    Error::New(ErrorCode::kFailedPrecondition, "mutable ANN snapshot requires a segmented ANN index");
// An index node whose internal ID has no public ID: the shard's own state
// disagrees with itself.
inline const Error ErrSealedANNUnmappedID =
    Error::New(ErrorCode::kInternal, "sealed ANN segment references unmapped internal ID");
inline const Error ErrMutableANNUnmappedID =
    Error::New(ErrorCode::kInternal, "mutable ANN tail references unmapped internal ID");
inline const Error ErrMappingExportUnsupported =
    Error::New(ErrorCode::kUnimplemented, "ID resolver does not support mapping export");
inline const Error ErrMappingImportUnsupported =
    Error::New(ErrorCode::kUnimplemented, "ID resolver does not support mapping import");
inline const Error ErrMappingIDsMissing =
    Error::New(ErrorCode::kNotFound, "one or more vector IDs are missing from resolver");
inline const Error ErrStagingNotEmpty =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt ANN vector staging requires an empty ANN generation");
inline const Error ErrPublicationNotSegmented =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt ANN publication requires a segmented ANN index");
inline const Error ErrPublicationNotEmpty =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt ANN publication requires an empty ANN generation");
inline const Error ErrPrebuiltUnmappedID =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt ANN snapshot references unmapped internal ID");

// Refusals of the prebuilt segment apply, compared by identity; the texts
// of the per-record ones carry the record's IDs.
inline const Error ErrPrebuiltReplayRequired =
    Error::New(ErrorCode::kInvalidArgument, "prebuilt ANN record replay is required");
inline const Error ErrPrebuiltNeedsPersistentStore = Error::New(
    ErrorCode::kFailedPrecondition, "transactional prebuilt ANN application requires a persistent vector store");
inline const Error ErrPrebuiltNeedsSegmentedIndex =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt ANN application requires a segmented ANN index");
inline const Error ErrPrebuiltCommittedDifferently =
    Error::New(ErrorCode::kAlreadyExists, "prebuilt ANN segment ID is already committed with different content");
inline const Error ErrInvalidPrebuiltANNRecord =
    Error::New(ErrorCode::kInvalidArgument, "invalid prebuilt ANN vector record");
inline const Error ErrPrebuiltRecordsInvalid =
    Error::New(ErrorCode::kInvalidArgument, "prebuilt ANN records do not match the snapshot");
inline const Error ErrPrebuiltMergeUnsupported =
    Error::New(ErrorCode::kUnimplemented, "ID resolver does not support transactional mapping import");
inline const Error ErrPrebuiltReplayChanged =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt ANN replay changed between validation and commit");
inline const Error ErrPrebuiltReplayDuplicate =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt ANN replay contains duplicate records");
inline const Error ErrPrebuiltReplayEnded =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt ANN replay ended before all records were committed");
// The one failure after which the journal entry stays: the graph is
// published and serving, its catalog entry not yet durable. Settled by the
// next checkpoint, close or start.
inline const Error ErrPrebuiltPublishedUncataloged =
    Error::New(ErrorCode::kIOError, "prebuilt ANN graph published without durable catalog");
// The same for the ANN checkpoint that keeps the segment's internal IDs.
inline const Error ErrPrebuiltPublishedUncheckpointed =
    Error::New(ErrorCode::kIOError, "prebuilt ANN graph published without durable ANN checkpoint");
inline const Error ErrPrebuiltArtifactOutside = Error::New(
    ErrorCode::kInvalidArgument, "prebuilt ANN transaction artifacts must remain inside the vector directory");
inline const Error ErrPrebuiltTransactionOutside =
    Error::New(ErrorCode::kDataLoss, "prebuilt ANN transaction contains an out-of-directory artifact");
inline const Error ErrInvalidPrebuiltTransaction =
    Error::New(ErrorCode::kDataLoss, "invalid prebuilt ANN transaction");
inline const Error ErrPrebuiltTransactionConflict =
    Error::New(ErrorCode::kDataLoss, "prebuilt ANN transaction conflicts with committed segment");
inline const Error ErrReservationUnsupported =
    Error::New(ErrorCode::kUnimplemented, "ID resolver does not support destination reservations");
inline const Error ErrPrebuiltSnapshotNeedsVectorPath =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt snapshot destination requires a vector path");
inline const Error ErrPrebuiltSegmentNeedsVectorPath =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt segment destination requires a vector path");
inline const Error ErrPrebuiltSegmentReplayRequired =
    Error::New(ErrorCode::kInvalidArgument, "prebuilt segment replay is required");

// The parts of the shard a transfer reads and changes.
struct TransferParts {
  ShardCore& core;
  ViewPart& view;
  StorePart& store;
  ResolverPart& resolver;
  ANNPart& ann;
  MetricANNPart& metric_ann;
  TextPart& text;
  MetadataPart& metadata;
  WritePath& writes;
};

struct LocalTransferOptions {
  // Internal IDs held reserved for prebuilt segments not yet applied, at
  // most; a reservation that no apply claims within the expiry is released.
  int64_t max_reservations = 0;
  std::chrono::nanoseconds reservation_expiry{0};
};

class LocalTransfer final : public ShardTransferBase {
 public:
  LocalTransfer(TransferParts parts, LocalTransferOptions options);
  LocalTransfer(const LocalTransfer&) = delete;
  LocalTransfer& operator=(const LocalTransfer&) = delete;

  // Every operation but the float32 walk, which the store must offer.
  ShardTransferCapabilities Capabilities() const override;

  // ---- the source side (ann_export.cc) ----
  // Each needs a segmented main ANN index and says so in its own refusal.
  // Records carry the public ID, the internal ID and the values widened.
  //
  // The cut (sealed list, tail, epoch and delta-log offset) is taken under
  // the write lock, which is released before the first event. Each sealed
  // segment's live rows and their public IDs are copied out under its read
  // lock, a part of the segment at a time, and sent after it is released,
  // so a slow visitor holds up no write of the shard; a vector deleted
  // after its part was copied is still sent, and its delete follows the
  // cut's offset in the delta log. The pairs removed after the cut are kept
  // for the export (internal/kept_mappings.h): a write after the cut never
  // fails it, only an internal ID unmapped at the cut does.
  Error ExportANNState(const PrebuiltANNStateVisitor& visit) override;
  // Each sealed segment with a replay that reads it afresh on every run;
  // no shard lock. The pairs removed after the segment list was read are
  // kept while any replay lives.
  Error VisitSealedANNRecords(const SealedANNVisitor& visit) override;
  Result<std::vector<PrebuiltANNRecord>> SnapshotMutableANNRecords() override;
  // "<vector path>/outgoing-ann" and the graph options; no lock, no check.
  Result<ANNMigrationConfig> PrebuiltANNMigrationConfig() override;
  Result<ann::Options> ANNProfile() override;
  // Writes each sealed segment i to "<dir>/<generation>-<i, six digits>.snapshot"
  // and hands its path, manifest and replay to visit. Files written stay
  // after a later failure.
  Error ExportSealedANNSegments(const std::string& dir, const std::string& generation, const std::string& metric,
                                const PrebuiltANNSegmentExportVisitor& visit);

  // ---- the receiving side (prebuilt_apply.cc, prebuilt_journal.cc,
  // prebuilt_destination.cc) ----
  // An internal ID for each distinct public ID, in first-appearance order,
  // the IDs as received: a mapped ID keeps its own, a new one is assigned
  // and held as a reservation. An empty list or a blank ID is ErrInvalidID;
  // more held reservations than the shard allows is
  // ErrPrebuiltReservationsExhausted; any failure removes the mappings this
  // call created. A reservation ends with the apply of its record (kept
  // when it committed, released when it was rolled back) or, unclaimed,
  // after the expiry. Changes the ID resolver only.
  Result<std::vector<IDMappingEntry>> ReservePrebuiltIDs(const std::vector<std::string>& ids) override;
  // Copies the snapshot at source_path into "<vector path>/incoming-ann/
  // <segment ID>.snapshot" through a stager checked against the manifest
  // (an identical file there is success); returns that path.
  Result<std::string> UploadPrebuiltSnapshot(const ann::SegmentManifest& manifest,
                                             const std::string& source_path) override;
  // Spools the records into "<vector path>/incoming-ann", then the
  // journalled apply of the uploaded snapshot with them. The staged
  // snapshot and the spool go once the apply has ended, whatever its
  // outcome (a publication not yet settled keeps them for its journal).
  Error ApplyPrebuiltSegment(const ann::SegmentManifest& manifest, const PrebuiltANNReplay& replay) override;
  // The apply under a journal entry in "<vector path>/prebuilt-ann-
  // transactions": both files must lie inside the vector path; a crash, or
  // a publication whose catalog or checkpoint write failed, is finished
  // when the shard opens again. The records and snapshot files are removed
  // with the entry once the apply is settled or rolled back; a refusal
  // before the entry was written leaves them to the caller.
  Error ApplyPrebuiltANNSnapshotSpoolFile(const std::string& snapshot_path, const ann::SegmentManifest& manifest,
                                          const std::string& records_path) override;
  // The apply proper under the write lock: every record checked against
  // the snapshot (and its values finite) before anything changes, then
  // mappings, vectors, the published segment, the ANN checkpoint that keeps
  // the segment's internal IDs and, once that is durable, the catalog
  // entry; a failure before publication undoes the mappings and vectors it
  // added, puts back the versions it replaced and releases the records'
  // reservations. A segment committed already (catalogued, or published
  // and not yet settled) with the same content is checked record by record
  // against the mappings and answered without a change; its snapshot file
  // need not be there any more.
  Error ApplyPrebuiltANNSnapshotFile(const std::string& path, const ann::SegmentManifest& manifest,
                                     const PrebuiltANNReplay& replay) override;
  // A spool of the manifest's segment in "<vector path>/incoming-ann".
  Result<std::unique_ptr<PrebuiltRecordSpool>> NewIncomingSpool(const ann::SegmentManifest& manifest) override;
  // ApplyPrebuiltANNSnapshotSpoolFile with the segment's snapshot as
  // staged in the incoming directory.
  Error ApplyIncomingSpool(const ann::SegmentManifest& manifest, const std::string& records_path) override;
  // A fresh "<vector path>/.destination-ann-build-*" directory, the vector
  // path created first when missing.
  Result<std::string> NewBuildDirectory() override;
  // Whether a prebuilt segment can be applied here: a persistent store, a
  // main ANN index that publishes prebuilt segments and a resolver that
  // merges mapping windows. Every shard offers the destination role; one
  // without these fails its first apply.
  bool CanApplyPrebuilt() const;

  // ---- copies at single precision, and the shard's facts
  // (local_transfer.cc) ----
  Error RangeStoreVectors32From(uint64_t n, Vector32Visitor fn) override;
  Error AddVectors32Staged(const std::vector<VectorBatch32>& vectors) override;
  bool HoldsMetadata() override;
  bool CutsSealedSegments() override;
  bool AppliesPrebuilt() override { return CanApplyPrebuilt(); }
  int64_t SegmentMaxNodes() override { return settings_.SegmentMaxNodes(); }

  // ---- bulk load of an empty shard from another one's export
  // (prebuilt_load.cc) ----
  // The pairs of the requested public IDs (all pairs when none is asked
  // for), ascending by public ID, each once. No shard lock.
  Result<std::vector<IDMappingEntry>> ExportIDMappings(const std::vector<std::string>& ids);
  // Merges the pairs into the resolver, all or nothing; an empty list
  // succeeds on any resolver.
  Error ImportIDMappings(const std::vector<IDMappingEntry>& entries);
  // Stores vectors whose IDs were imported into a shard whose main ANN
  // index is empty, without inserting them into it: the view, the store,
  // the WAL of a memory store and each vector's metadata, as ingest stores
  // them (a failure before the log puts back the versions stored before).
  // The per-metric indexes are dropped, to be rebuilt on next use.
  Error PersistVectorsForPrebuiltANN(const std::vector<index::Vector>& vectors);
  // Publishes a prebuilt graph as the first sealed segment of the empty
  // main ANN index, once every node is mapped and stored. The bytes are
  // decoded once; the file is checked against its manifest.
  Error PublishPrebuiltANNSnapshot(std::vector<uint8_t> snapshot);
  Error PublishPrebuiltANNSnapshotFile(const std::string& path, const ann::SegmentManifest& manifest);

  // ---- the shard's life (prebuilt_journal.cc) ----
  // Finishes every open journal entry; at start, before anyone calls.
  Error Recover();
  // Removes what transfers left in the vector path when the process
  // stopped: outgoing snapshots, and staged snapshots, spools and
  // temporaries in the incoming directory that no open journal entry
  // names. At start, after Recover.
  void RemoveStaleFiles();
  // Catalog entries and the ANN checkpoint of the unsettled segments, then
  // their journal entries and records files; the write lock held (Settle
  // takes it).
  Error SettleLocked();
  Error Settle();

 private:
  // A published segment whose catalog entry or ANN checkpoint is not yet
  // durable, with its journal entry and records file still in place.
  struct UnsettledPrebuilt {
    ann::SegmentManifest manifest;
    std::string entry_path, records_path, snapshot_path;  // empty without a journal
    bool cataloged = false;
  };
  // Internal IDs handed out by ReservePrebuiltIDs and not yet claimed by
  // an apply, with when they were last asked for.
  struct Reservation {
    int64_t internal_id = 0;
    std::chrono::steady_clock::time_point at;
  };

  // ---- the source side ----
  // The main ANN index when it offers the segment export, else refusal.
  Result<std::shared_ptr<ann::ApproximateIndex>> SegmentExportIndex(const Error& refusal) const;
  // A replay of one sealed segment's live records; kept holds the pairs
  // removed since the segment list was read.
  PrebuiltANNReplay SealedReplay(std::shared_ptr<ann::GraphIndex> segment,
                                 std::shared_ptr<const KeptMappings> kept) const;

  // ---- bulk load ----
  // The checks of both publications under the write lock: the index offers
  // publication and holds no node.
  Result<std::shared_ptr<ann::ApproximateIndex>> EmptyPublicationIndexLocked() const;
  // Every internal ID has a public ID and a stored vector.
  Error CheckPrebuiltIDsLocked(std::span<const int64_t> internal_ids) const;
  // The checks, then segment published into idx; a refused segment is
  // closed.
  Error PublishDecodedLocked(ann::ApproximateIndex& idx, std::shared_ptr<ann::GraphIndex> segment);

  // ---- the receiving side ----
  // The manifest's dimension within the shard's limit; before anything of
  // a received segment is written.
  Error CheckDimension(const ann::SegmentManifest& manifest) const;
  // "<vector path>/incoming-ann/<segment ID>.snapshot".
  std::string IncomingSnapshotPath(const std::string& segment_id) const;
  // The apply proper; the write lock held. With an entry_path the
  // transaction is journalled: a publication that cannot settle its catalog
  // entry or checkpoint rewrites the entry as "published" and is
  // remembered. redo (recovery) passes over a catalog entry of the same
  // content.
  Error ApplyLocked(const std::string& path, const ann::SegmentManifest& manifest, const PrebuiltANNReplay& replay,
                    const std::string& entry_path, const std::string& records_path, bool redo);
  // The manifest under which the segment ID is committed: in the catalog,
  // or published here and not yet settled; absent otherwise.
  std::optional<ann::SegmentManifest> CommittedLocked(const ann::SegmentCatalog* catalog,
                                                      std::string_view segment_id) const;
  // Whether a committed segment is whole: every record mapped at its own
  // internal ID (one the snapshot holds, when its file is still here) and
  // stored, as many as the manifest's nodes.
  Error CheckCommittedLocked(const std::string& path, const ann::SegmentManifest& manifest,
                             const PrebuiltANNReplay& replay);
  // Reservations: releases the expired ones (their mappings go unless a
  // vector was stored under them since); ends those of the IDs an apply
  // committed; releases those of the IDs an apply rolled back. The write
  // lock held.
  void ExpireReservationsLocked(std::chrono::steady_clock::time_point now);
  void ClaimReservationsLocked(size_t n, absl::FunctionRef<std::string_view(size_t)> id_at);
  void ReleaseReservationsLocked(size_t n, absl::FunctionRef<std::string_view(size_t)> id_at);
  void ReleaseReservationLocked(std::string_view id, const Reservation& r);

  // ---- the journal ----
  // *remapped is set when the entry's records were given their internal
  // IDs back: the main index must then be rebuilt.
  Error RecoverTransaction(const std::string& entry_path, bool* remapped);
  // Maps every stored record of a published segment at its own internal ID
  // again where a start handed out fresh ones; a vector holding one of
  // those IDs gives it up (the rebuild gives it another). True when
  // anything moved. The write lock held.
  Result<bool> RestoreMappingsLocked(const PrebuiltANNReplay& records);
  // "<vector path>/prebuilt-ann-transactions/<hex SHA-256 of the ID>.json";
  // empty without a vector path.
  std::string TransactionPath(std::string_view segment_id) const;
  // The catalog of committed segments; null without a vector path.
  Result<std::unique_ptr<ann::SegmentCatalog>> CommitCatalog() const;

  const TransferParts p_;
  const ShardSettings& settings_;
  const LocalTransferOptions options_;

  std::vector<UnsettledPrebuilt> unsettled_;  // guarded by the write lock
  absl::flat_hash_map<std::string, Reservation> reservations_;  // guarded by the write lock
  // No reservation is older than this; guarded by the write lock.
  std::chrono::steady_clock::time_point oldest_reservation_{};
  // The mappings removed while exports run, kept for them; shared with the
  // pins it hands out, which may outlive the shard.
  const std::shared_ptr<MappingKeeper> keeper_ = std::make_shared<MappingKeeper>();
};

}  // namespace brindlow::core
