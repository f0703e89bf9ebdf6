// Service: the vector service of one shard, a facade over its parts.
//
// One vector store (reached through the read cache when that is on), one
// index view over the same vectors (the exact in-memory index), one main
// approximate (ANN) index over internal IDs, one ID resolver between public
// string IDs and those internal IDs, and one snapshot-and-WAL backend that
// keeps a memory store durable. Each is a part that owns its state and its
// lock (internal/store_part.h, ann_part.h, metric_ann_part.h,
// metadata_part.h, text_part.h); the shard core holds what they share
// (internal/shard_core.h), the write path runs every change through them
// (internal/write_path.h) and the searcher reads them
// (search/internal/searcher.h).
//
// Writes (ingest, delete, checkpoint) are serialised by the core's write
// lock and are all or nothing: a failed write leaves every structure as it
// was. With the memory store, ingest and delete calls that arrive together
// run as one group under one holder of the write lock and share one WAL
// flush; each still returns only after that flush, and all of them fail
// when it fails. Reads and searches take no service-wide lock.
//
// Construction restores the saved state; a failure there is returned to the
// caller. Close (or destruction) syncs the WAL and closes the parts once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "core/service/internal/ann_part.h"
#include "core/service/internal/kept_mappings.h"
#include "core/service/internal/metadata_part.h"
#include "core/service/internal/metric_ann_part.h"
#include "core/service/internal/shard_core.h"
#include "core/service/internal/store_part.h"
#include "core/service/internal/text_part.h"
#include "core/service/internal/write_path.h"
#include "core/service/prebuilt_ann_records.h"
#include "core/service/search/internal/searcher.h"
#include "core/service/shard.h"
#include "core/service/shard_transfer.h"
#include "core/service/vector_service.h"
#include "index/ann/approximate_index.h"
#include "index/ann/ann_types.h"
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
// A reservation that would hold more internal IDs than the shard allows
// for segments not yet applied; nothing of it is kept.
inline const Error ErrPrebuiltReservationsExhausted =
    Error::New(ErrorCode::kResourceExhausted, "prebuilt ID reservations exceed the shard's limit");
inline const Error ErrPrebuiltSnapshotNeedsVectorPath =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt snapshot destination requires a vector path");
inline const Error ErrPrebuiltSegmentNeedsVectorPath =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt segment destination requires a vector path");
inline const Error ErrPrebuiltSegmentReplayRequired =
    Error::New(ErrorCode::kInvalidArgument, "prebuilt segment replay is required");

class Service;
// Builds a service and restores its saved state. Every failure (an
// unavailable setting, an unreadable snapshot or WAL) is returned.
Result<std::unique_ptr<Service>> NewServiceWithDeps(ServiceOptions opts, ServiceDeps deps);

class Service final : public VectorServiceBase {
 public:
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- VectorService ----
  ServiceCapabilities Capabilities() const override {
    return {ServiceCapability::kStream,         ServiceCapability::kStream32,
            ServiceCapability::kFloat32Batch,   ServiceCapability::kCheckpoint,
            ServiceCapability::kVectorCount,    ServiceCapability::kMetadataIngest,
            ServiceCapability::kBatchMetadataIngest, ServiceCapability::kMetadataRead,
            ServiceCapability::kMetadataBatchRead, ServiceCapability::kDeltaReplay,
            ServiceCapability::kFiltered,       ServiceCapability::kFilteredMetric,
            ServiceCapability::kStructured,     ServiceCapability::kMetricWarmup,
            ServiceCapability::kPreparedIngest, ServiceCapability::kCheckedPage};
  }
  Error AddVector(const std::string& id, const std::vector<double>& values) override;
  Error AddVectors(const std::vector<index::Vector>& vectors) override;
  Error Close() override;
  Error DeleteVector(const std::string& id) override;
  Result<index::Vector> GetVector(const std::string& id) override;
  std::vector<index::Vector> ListVectors() override;
  // A vector the store cannot read is left out; a store that cannot list
  // its IDs gives an empty page.
  core::ListVectorsPage ListVectorsPage(const ListVectorsOptions& opts) override;
  Result<std::vector<SearchResult>> Search(const std::vector<double>& values, int64_t k) override;
  Result<std::vector<BatchSearchResult>> SearchBatch(const std::vector<BatchSearchQuery>& queries) override;
  ServiceStats Stats() override;

  // ---- the optional operations it offers ----
  Error AddVectorsStream(const VectorBatchSource& next) override;
  Error AddVectorsStream32(const VectorBatch32Source& next) override;
  Error AddVectors32(const std::vector<VectorBatch32>& vectors) override;
  Error Checkpoint() override;
  Result<int64_t> VectorCount() override;
  // The failing snapshot (until one succeeds), else the failed WAL append
  // (until one succeeds), else the store write the disk refused (until a
  // store write succeeds); Health's probes clear them too.
  Error PersistenceHealth() override;
  // PersistenceHealth, after a probe write beside each path that failed,
  // then whether the store's files can be written: the vector directory of
  // a persistent store, else the directories of the snapshot and the WAL.
  Error Health() override;
  Error ReplayDeltasSince(uint64_t offset, DeltaVisitor fn) override;
  uint64_t CurrentDeltaOffset() override;
  // The page, or the store's error when it cannot list its IDs or read a
  // listed vector; a vector deleted since its ID was listed is left out.
  Result<core::ListVectorsPage> ListVectorsPageChecked(const ListVectorsOptions& opts) override;

  // Raw distances (squared Euclidean for "l2", 1 - cos, the negated dot)
  // ordered by distance then ID; only an unfiltered "l2" search answers
  // Search's Euclidean distances.
  Result<std::vector<SearchResult>> SearchFiltered(const std::vector<double>& values, int64_t k,
                                                   const VectorFilter& filter) override;
  Result<std::vector<SearchResult>> SearchFilteredMetric(const std::vector<double>& values, int64_t k,
                                                         const VectorFilter& filter,
                                                         const DistanceMetric& metric) override;
  Result<std::vector<SearchResult>> SearchStructured(const std::vector<double>& values, int64_t k,
                                                     const StructuredFilter& filter,
                                                     const DistanceMetric& metric) override;
  // Builds the per-metric ANN indexes of metrics ("l2" has the main index);
  // nothing in "exact" mode. Indexes built before a failure stay built.
  Error WarmMetricANN(const std::vector<DistanceMetric>& metrics) override;
  // Each vector at the smallest distance to any of the queries.
  Result<std::vector<SearchResult>> SearchMultiVector(const std::vector<std::vector<double>>& queries, int64_t k,
                                                      const VectorFilter& filter, const DistanceMetric& metric);
  // The filtered search for max(k, candidate_k) results, re-scored by
  // reranker (when given) and cut to k.
  Result<std::vector<SearchResult>> SearchFilteredReranked(const std::vector<double>& values, int64_t k,
                                                           int64_t candidate_k, const VectorFilter& filter,
                                                           const DistanceMetric& metric, const Reranker& reranker);

  Error AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                              const Metadata& metadata) override;
  Error AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                               const std::vector<Metadata>& metadata) override;
  // PrepareBatch ahead of the write; a batch prepared by another service
  // is prepared again at its write.
  Result<PreparedVectors> PrepareVectors(std::vector<index::Vector> vectors, std::vector<Metadata> metadata) override;
  Error AddPreparedVectors(PreparedVectors& batch) override;
  Result<Metadata> VectorMetadata(const std::string& id) override;
  Result<std::map<std::string, Metadata>> VectorMetadataBatch(const std::vector<std::string>& ids) override;

  // ---- metadata for the search paths ----
  // A copy of id's pairs; nothing when it has none.
  std::optional<Metadata> MetadataFor(std::string_view id);
  // Calls fn with id's stored map (null when it has no entry) under the read
  // lock and returns its answer; fn must neither keep the map nor write
  // metadata.
  bool WithMetadataReadOnly(std::string_view id, const std::function<bool(const Metadata*)>& fn) const;
  // True when some ID has a metadata entry.
  bool HasAnyMetadata() const;
  // Builds the token half of the text index from every stored vector, once;
  // other callers wait for a running build. Writes made meanwhile reach the
  // index too. Takes the write lock for a moment: not for callers holding it.
  void EnsureTextIndex();
  bool TextIndexReady() const { return text_.ready(); }
  const FullTextIndex& text_index() const { return text_.index(); }

  // The shard's data-moving role: the source side of a reshard (state
  // export, sealed and tail records, migration settings). Owned by the
  // service; valid while it lives.
  ShardTransfer* Transfer() override;
  // ---- ANN state export (ann_export.cc) ----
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
  Error ExportANNState(const PrebuiltANNStateVisitor& visit);
  // Each sealed segment with a replay that reads it afresh on every run;
  // no service lock. The pairs removed after the segment list was read are
  // kept while any replay lives.
  Error VisitSealedANNRecords(const SealedANNVisitor& visit);
  Result<std::vector<PrebuiltANNRecord>> SnapshotMutableANNRecords();
  // Writes each sealed segment i to "<dir>/<generation>-<i, six digits>.snapshot"
  // and hands its path, manifest and replay to visit. Files written stay
  // after a later failure.
  Error ExportSealedANNSegments(const std::string& dir, const std::string& generation, const std::string& metric,
                                const PrebuiltANNSegmentExportVisitor& visit);
  // "<vector path>/outgoing-ann" and the graph options; no lock, no check.
  ANNMigrationConfig PrebuiltANNMigrationConfig() const;
  ann::Options ANNProfile() const { return core_.settings.ann_options; }

  // ---- ID mappings and bulk load of an empty shard (prebuilt_load.cc) ----
  // The pairs of the requested public IDs (all pairs when none is asked
  // for), ascending by public ID, each once. No service lock.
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

  // ---- receiving prebuilt segments (prebuilt_apply.cc, prebuilt_journal.cc,
  // prebuilt_destination.cc) ----
  // An internal ID for each distinct public ID, in first-appearance order,
  // the IDs as received: a mapped ID keeps its own, a new one is assigned
  // and held as a reservation. An empty list or a blank ID is ErrInvalidID;
  // more held reservations than the shard allows is
  // ErrPrebuiltReservationsExhausted; any failure removes the mappings this
  // call created. A reservation ends with the apply of its record (kept
  // when it committed, released when it was rolled back) or, unclaimed,
  // after the expiry. Changes the ID resolver only.
  Result<std::vector<IDMappingEntry>> ReserveIDMappings(const std::vector<std::string>& ids);
  // Copies the snapshot at source_path into "<vector path>/incoming-ann/
  // <segment ID>.snapshot" through a stager checked against the manifest
  // (an identical file there is success); returns that path.
  Result<std::string> UploadPrebuiltSnapshot(const ann::SegmentManifest& manifest, const std::string& source_path);
  // Spools the records into "<vector path>/incoming-ann", then the
  // journalled apply of the uploaded snapshot with them. The staged
  // snapshot and the spool go once the apply has ended, whatever its
  // outcome (a publication not yet settled keeps them for its journal).
  Error ApplyPrebuiltSegment(const ann::SegmentManifest& manifest, const PrebuiltANNReplay& replay);
  // The apply under a journal entry in "<vector path>/prebuilt-ann-
  // transactions": both files must lie inside the vector path; a crash, or
  // a publication whose catalog or checkpoint write failed, is finished
  // when the shard opens again. The records and snapshot files are removed
  // with the entry once the apply is settled or rolled back; a refusal
  // before the entry was written leaves them to the caller.
  Error ApplyPrebuiltANNSnapshotSpoolFile(const std::string& snapshot_path, const ann::SegmentManifest& manifest,
                                          const std::string& records_path);
  // The apply proper under the write lock: every record checked against the
  // snapshot (and its values finite) before anything changes, then
  // mappings, vectors, the published segment, the ANN checkpoint that keeps
  // the segment's internal IDs and, once that is durable, the catalog
  // entry; a failure before publication undoes the mappings and vectors it
  // added, puts back the versions it replaced and releases the records'
  // reservations. A segment committed already (catalogued, or published
  // and not yet settled) with the same content is checked record by record
  // against the mappings and answered without a change; its snapshot file
  // need not be there any more.
  Error ApplyPrebuiltANNSnapshotFile(const std::string& path, const ann::SegmentManifest& manifest,
                                     const PrebuiltANNReplay& replay);

  // As Close, without writing an ANN checkpoint: for a shard that is going away.
  Error CloseRetired();

  // A resumable float32 walk of the store this service holds itself
  // (RangeVectors32From: the store's own order with the first n entries
  // passed over), for copying a shard's vectors without widening them.
  // Offered when that store offers float32 walks; behind the read cache it
  // is not (a walk would bypass the cache) and the call answers
  // kUnimplemented.
  bool OffersStoreRange32() const;
  Error RangeStoreVectors32From(uint64_t n, Vector32Visitor fn) const;

  // The float32 ingest; staged publishes the batch as prebuilt segments.
  // A store that takes float32 batches gets them without a double copy.
  Error IngestFloat32(const std::vector<VectorBatch32>& vectors, bool staged);

  // The main ANN index; never null.
  std::shared_ptr<ann::ApproximateIndex> CurrentANNIndex() const { return ann_.Current(); }

  // Whether a prebuilt segment can be applied here: a persistent store, a
  // main ANN index that publishes prebuilt segments and a resolver that
  // merges mapping windows. Every Service offers the destination role; a
  // shard without these fails its first apply.
  bool CanApplyPrebuilt() const;

  // Settings after normalisation (for the statistics and tests).
  // The store kind opened with, and the vector path (a segment store's
  // blank path already replaced by kDefaultVectorPath).
  config::StoreKind vector_store_kind() const { return core_.settings.vector_store_kind; }
  const std::string& vector_path() const { return core_.settings.vector_path; }
  // The most vectors one segment of the main ANN index holds.
  int64_t ann_segment_max_nodes() const { return core_.settings.SegmentMaxNodes(); }
  const ann::Options& ann_options() const { return core_.settings.ann_options; }
  const std::string& ann_profile() const { return core_.settings.ann_profile; }
  const std::string& search_mode() const { return core_.settings.search_mode; }
  int64_t ann_eval_sample_rate() const { return core_.settings.ann_eval_sample_rate; }
  bool ANNBuilderActive() const { return ann_.BuilderActive(); }
  size_t ann_result_buffer_capacity() const { return search_.ann_result_buffer_capacity(); }

 private:
  friend Result<std::unique_ptr<Service>> NewServiceWithDeps(ServiceOptions opts, ServiceDeps deps);

  // What NewServiceWithDeps builds before the service.
  struct Parts {
    ShardSettings settings;
    std::shared_ptr<PersistenceBackend> persistence;
    std::shared_ptr<index::VectorIndex> view;
    bool scan_in_view = false;
    std::shared_ptr<VectorStore> store;
    std::shared_ptr<IDResolver> resolver;
    ANNBuilderFunc ann_builder;
    MetricANNFactory metric_ann_factory;
    int64_t max_prebuilt_reservations = 0;
    std::chrono::nanoseconds prebuilt_reservation_expiry{0};
  };
  explicit Service(Parts parts);
  Error CloseOnce(bool write_ann_checkpoint);
  // ---- ANN export and bulk load ----
  class TransferRole;
  std::unique_ptr<ShardTransfer> NewTransferRole();
  // The main ANN index when it offers the segment export, else refusal.
  Result<std::shared_ptr<ann::ApproximateIndex>> SegmentExportIndex(const Error& refusal) const;
  // A replay of one sealed segment's live records; kept holds the pairs
  // removed since the segment list was read.
  PrebuiltANNReplay SealedReplay(std::shared_ptr<ann::GraphIndex> segment,
                                 std::shared_ptr<const KeptMappings> kept) const;
  // The checks of both publications under the write lock: the index offers
  // publication and holds no node.
  Result<std::shared_ptr<ann::ApproximateIndex>> EmptyPublicationIndexLocked() const;
  // Every internal ID has a public ID and a stored vector.
  Error CheckPrebuiltIDsLocked(std::span<const int64_t> internal_ids) const;
  // The checks, then segment published into idx; a refused segment is
  // closed.
  Error PublishDecodedLocked(ann::ApproximateIndex& idx, std::shared_ptr<ann::GraphIndex> segment);
  // After a publication: the checkpoint is due and the snapshot policy runs.
  void PublishedLocked();

  // ---- receiving prebuilt segments ----
  // A published segment whose catalog entry or ANN checkpoint is not yet
  // durable, with its journal entry and records file still in place.
  struct UnsettledPrebuilt {
    ann::SegmentManifest manifest;
    std::string entry_path, records_path, snapshot_path;  // empty without a journal
    bool cataloged = false;
  };
  // Internal IDs handed out by ReserveIDMappings and not yet claimed by an
  // apply, with when they were last asked for.
  struct PrebuiltReservation {
    int64_t internal_id = 0;
    std::chrono::steady_clock::time_point at;
  };
  // The manifest's dimension within max_vector_dim_; before anything of a
  // received segment is written.
  Error CheckPrebuiltDimension(const ann::SegmentManifest& manifest) const;
  // The apply proper; the write lock held. With an entry_path the transaction
  // is journalled: a publication that cannot settle its catalog entry or
  // checkpoint rewrites the entry as "published" and is remembered. redo
  // (recovery) passes over a catalog entry of the same content.
  Error ApplyPrebuiltANNLocked(const std::string& path, const ann::SegmentManifest& manifest,
                               const PrebuiltANNReplay& replay, const std::string& entry_path,
                               const std::string& records_path, bool redo);
  // The manifest under which the segment ID is committed: in the catalog,
  // or published here and not yet settled; absent otherwise.
  std::optional<ann::SegmentManifest> CommittedPrebuiltLocked(const ann::SegmentCatalog* catalog,
                                                              std::string_view segment_id) const;
  // Whether a committed segment is whole: every record mapped at its own
  // internal ID (one the snapshot holds, when its file is still here) and
  // stored, as many as the manifest's nodes.
  Error CheckCommittedPrebuiltLocked(const std::string& path, const ann::SegmentManifest& manifest,
                                     const PrebuiltANNReplay& replay);
  // Reservations: releases the expired ones (their mappings go unless a
  // vector was stored under them since); ends those of the IDs an apply
  // committed; releases those of the IDs an apply rolled back.
  // the write lock held.
  void ExpirePrebuiltReservationsLocked(std::chrono::steady_clock::time_point now);
  void ClaimPrebuiltReservationsLocked(size_t n, absl::FunctionRef<std::string_view(size_t)> id_at);
  void ReleasePrebuiltReservationsLocked(size_t n, absl::FunctionRef<std::string_view(size_t)> id_at);
  void ReleasePrebuiltReservationLocked(std::string_view id, const PrebuiltReservation& r);
  // Finishes every open journal entry; at start, before anyone calls.
  Error RecoverPrebuiltANNTransactions();
  // *remapped is set when the entry's records were given their internal IDs
  // back: the main index must then be rebuilt.
  Error RecoverPrebuiltANNTransaction(const std::string& entry_path, bool* remapped);
  // Maps every stored record of a published segment at its own internal ID
  // again where a start handed out fresh ones; a vector holding one of
  // those IDs gives it up (the rebuild gives it another). True when
  // anything moved. the write lock held.
  Result<bool> RestorePrebuiltMappingsLocked(const PrebuiltANNReplay& records);
  // Removes what transfers left in the vector path when the process
  // stopped: outgoing snapshots, and staged snapshots, spools and
  // temporaries in the incoming directory that no open journal entry
  // names. At start, after the journal is recovered.
  void RemoveStalePrebuiltFiles();
  // "<vector path>/prebuilt-ann-transactions/<hex SHA-256 of the ID>.json";
  // empty without a vector path.
  std::string PrebuiltANNTransactionPath(std::string_view segment_id) const;
  // The catalog of committed segments; null without a vector path.
  Result<std::unique_ptr<ann::SegmentCatalog>> PrebuiltANNCommitCatalog() const;
  // Catalog entries and the ANN checkpoint of the unsettled segments, then
  // their journal entries and records files; the write lock held.
  Error SettlePrebuiltLocked();
  Error SettlePrebuilt();


  ShardCore core_;
  ViewPart view_;
  StorePart store_;
  ResolverPart resolver_;
  ANNPart ann_;
  MetricANNPart metric_ann_;
  // Bound to metadata_ before it is built; reads it only once both are.
  TextPart text_;
  MetadataPart metadata_;
  WritePath writes_;
  Searcher search_;

  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
  Error close_err_;       // guarded by close_mu_

  std::vector<UnsettledPrebuilt> unsettled_prebuilt_;  // guarded by the write lock
  absl::flat_hash_map<std::string, PrebuiltReservation> prebuilt_reservations_;  // guarded by the write lock
  // No reservation is older than this; guarded by the write lock.
  std::chrono::steady_clock::time_point oldest_prebuilt_reservation_{};
  const int64_t max_prebuilt_reservations_;
  const std::chrono::nanoseconds prebuilt_reservation_expiry_;

  // Handed out by Transfer(); forwards to this service.
  std::unique_ptr<ShardTransfer> transfer_;
  // The mappings removed while exports run, kept for them.
  std::shared_ptr<MappingKeeper> mapping_keeper_ = std::make_shared<MappingKeeper>();
};

}  // namespace brindlow::core
