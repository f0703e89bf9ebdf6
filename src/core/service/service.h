// Service: the vector service of one shard.
//
// One vector store (reached through the read cache when that is on), one
// index view over the same vectors (the exact in-memory index), one main
// approximate (ANN) index over internal IDs, one ID resolver between public
// string IDs and those internal IDs, and one snapshot-and-WAL backend that
// keeps a memory store durable.
//
// Writes (ingest, delete, checkpoint) are serialised by persist_mu_ and are
// all or nothing: a failed write leaves every structure as it was. With the
// memory store, ingest and delete calls that arrive together run as one
// group under one holder of persist_mu_ and share one WAL flush; each still
// returns only after that flush, and all of them fail when it fails. Ingest
// and delete go through the shard's structures as one list of components
// (internal/write_path.h), which also restores and closes them. Reads and
// searches take no service-wide lock; each structure guards itself, so a
// search may meet a vector in one structure before it reaches another.
//
// Lock order: persist_mu_ (or close_mu_; never both) before metadata_mu_,
// ann_mu_ and metricANNMu_; metadata_mu_ before the text index's own lock.
// ann_mu_ guards only the pointer to the main ANN index.
//
// Metadata lives in memory under metadata_mu_, mirrored into the text index,
// logged to the WAL and saved whole to the sidecar beside the snapshot at
// every snapshot, checkpoint and close. With a persistent store the WAL
// carries only the metadata lines (and deletes), emptied after each sidecar
// write, so acknowledged metadata survives a crash as the vectors do.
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
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/helper_thread.h"
#include "base/result.h"
#include "core/service/internal/batch_search.h"
#include "base/rw_lock.h"
#include "config/settings.h"
#include "core/service/internal/buffer_pool.h"
#include "core/service/internal/full_text_index.h"
#include "core/service/internal/kept_mappings.h"
#include "core/service/internal/metadata_sidecar.h"
#include "core/service/internal/top_k.h"
#include "base/write_queue.h"
#include "core/service/prebuilt_ann_records.h"
#include "core/service/shard_transfer.h"
#include "core/service/vector_service.h"
#include "core/storage/cached_vector_store.h"
#include "core/storage/id_resolver.h"
#include "core/storage/persistence.h"
#include "core/storage/startup_trace.h"
#include "core/storage/storage_security.h"
#include "core/storage/vector_id_page.h"
#include "core/storage/vector_store.h"
#include "core/storage/wal_replicator.h"
#include "index/ann/approximate_index.h"
#include "index/ann/ann_types.h"
#include "index/ann/segmented/segmented_index.h"
#include "index/ann/transfer/segment_catalog.h"
#include "index/ann/transfer/segment_manifest.h"
#include "index/vector_index.h"

namespace brindlow::core {

// Builds the main ANN index from every stored vector (the IVF backend). An
// error, or no index, leaves the graph index in place; the builder is tried
// again at the next rebuild.
using ANNBuilderFunc =
    std::function<Result<std::shared_ptr<ann::ApproximateIndex>>(const std::vector<index::Vector>& vectors)>;

struct ServiceOptions {
  int64_t max_vector_dim = 0;  // values per vector or query; 0 or less refuses every vector
  int64_t max_k = 0;
  std::string snapshot_path;  // memory store: the JSON snapshot
  std::string wal_path;       // memory store: the JSON-lines WAL
  int64_t snapshot_every = 0;  // write calls between snapshots; 0 or less: after every one
  std::string search_mode;     // "ann" (any case, blanks ignored), else "exact"
  std::string ann_profile;     // "fast", "balanced", "quality", "custom"; else "balanced"
  // Combined with the profile. Diversified pruning is on unless turned off:
  // nearest-M links reach far lower recall on clustered data.
  ann::Options ann_options = [] {
    ann::Options o;
    o.diversified_pruning = config::DefaultBool("search.ann_diversified_pruning");
    return o;
  }();
  int64_t ann_segment_max_nodes = 0;       // chunk size of batch ANN inserts (10000 when 0 or less)
  int64_t ann_staged_ingest_min_batch = 0;  // batches this large are published as segments; 0: never
  int64_t ann_eval_sample_rate = 0;        // percent of ANN searches checked against the exact scan
  bool ann_adaptive = false;
  int64_t ann_min_candidates = 0;
  int64_t ann_max_probe = 0;
  // The segment store makes the ANN index segmented too.
  config::StoreKind vector_store = config::StoreKind::kMemory;
  std::string vector_path;
  uint64_t location_index_capacity = 0;  // segment store: 0 keeps the record locations in memory
  uint64_t id_index_capacity = 0;  // above 0: the on-disk resolver in "<vector_path>/id-index"
  CacheOptions cache;  // the read cache in front of the store, injected or built
  StorageSecurityOptions storage_security;
  int64_t sync_every = 0;  // WAL (or single-file store) fsync cadence in records; 0 or less: kDefaultSyncEvery
  std::shared_ptr<WALReplicator> replicator;  // receives each WAL batch before the local append
  ANNBuilderFunc ann_builder;                  // none: the graph index
  FileSystem* file_system = nullptr;           // the metadata sidecar's files; null: FileSystem::Default()
  // Internal IDs held reserved for prebuilt segments not yet applied, at
  // most; 0 or less: the setting's default. A reservation that no apply
  // claims within the expiry is released.
  int64_t prebuilt_max_reserved_ids = config::DefaultInt("transfer.max_reserved_ids");
  std::chrono::nanoseconds prebuilt_reservation_expiry = config::DefaultDuration("transfer.expiry");
};

// Makes an empty per-metric ANN index from its options and segment limit.
using MetricANNFactory =
    std::function<std::shared_ptr<ann::ApproximateIndex>(const ann::Options& options, int64_t segment_max_nodes)>;

// Injected parts; each one left empty gets the default.
struct ServiceDeps {
  std::shared_ptr<index::VectorIndex> index;
  std::shared_ptr<core::VectorStore> vector_store;
  std::shared_ptr<ann::ApproximateIndex> ann_index;
  std::shared_ptr<core::IDResolver> id_resolver;
  std::shared_ptr<PersistenceBackend> persistence;
  MetricANNFactory metric_ann_factory;  // none: the segmented index
};

// Profile rules.
std::string NormalizeANNProfile(std::string_view profile);
ann::Options ApplyANNProfile(std::string_view profile, const ann::Options& options);
// "ann" or "exact".
std::string NormalizeSearchMode(std::string_view mode);

// Where a persistent store lives when no vector path is set.
inline constexpr std::string_view kDefaultVectorPath = config::DefaultText("database.vector_path");
// The sync cadence in place of one of 0 or less.
inline constexpr int64_t kDefaultSyncEvery = config::DefaultInt("database.sync_every");

// The store of kind: the single-file store under path or, when it is blank,
// kDefaultVectorPath, with security and sync_every (0 or less: 1); the
// segment store at the same path, its record
// locations in a table of location_capacity entries (0: in memory); or the
// memory store.
Result<std::shared_ptr<VectorStore>> NewDefaultVectorStoreWithLocationCapacity(config::StoreKind kind,
                                                                                std::string_view path,
                                                                                StorageSecurityOptions security,
                                                                                int64_t sync_every,
                                                                                uint64_t location_capacity);

// True when every value is finite and stays finite at single precision.
bool AllFiniteForFloat32(std::span<const double> values);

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

// Whether the journal under vector_path holds an open transaction of the
// segment (or cannot tell): its staged snapshot and records are the
// journal's then, whoever staged them.
bool PrebuiltSegmentJournalled(FileSystem& fs, std::string_view vector_path, std::string_view segment_id);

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
  // PersistenceHealth, after a probe write beside each path that failed
  // (RecheckFailedWrites), then whether the store's files can be written:
  // the vector directory of a persistent store, else the directories of the
  // snapshot and the WAL.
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
  // index too. Takes persist_mu_ for a moment: not for callers holding it.
  void EnsureTextIndex();
  bool TextIndexReady() const { return text_index_ready_.load(); }
  const FullTextIndex& text_index() const { return text_index_; }

  // The shard's data-moving role: the source side of a reshard (state
  // export, sealed and tail records, migration settings). Owned by the
  // service; valid while it lives.
  ShardTransfer* Transfer() override;

  // ---- ANN state export (ann_export.cc) ----
  // Each needs a segmented main ANN index and says so in its own refusal.
  // Records carry the public ID, the internal ID and the values widened.
  //
  // The cut (sealed list, tail, epoch and delta-log offset) is taken under
  // persist_mu_, which is released before the first event. Each sealed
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
  ann::Options ANNProfile() const { return ann_options_; }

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
  // The apply proper under persist_mu_: every record checked against the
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
  std::shared_ptr<ann::ApproximateIndex> CurrentANNIndex() const;

  // Whether a prebuilt segment can be applied here: a persistent store, a
  // main ANN index that publishes prebuilt segments and a resolver that
  // merges mapping windows. Every Service offers the destination role; a
  // shard without these fails its first apply.
  bool CanApplyPrebuilt() const;

  // Settings after normalisation (for the statistics and tests).
  // The store kind opened with, and the vector path (a segment store's
  // blank path already replaced by kDefaultVectorPath).
  config::StoreKind vector_store_kind() const { return vector_store_kind_; }
  const std::string& vector_path() const { return vector_path_; }
  // The most vectors one segment of the main ANN index holds.
  int64_t ann_segment_max_nodes() const {
    return ann_segment_max_nodes_ > 0 ? ann_segment_max_nodes_ : ann::kDefaultSegmentMaxNodes;
  }
  const ann::Options& ann_options() const { return ann_options_; }
  const std::string& ann_profile() const { return ann_profile_; }
  const std::string& search_mode() const { return search_mode_; }
  int64_t ann_eval_sample_rate() const { return ann_eval_sample_rate_; }
  bool ANNBuilderActive() const;
  size_t ann_result_buffer_capacity() const { return ann_result_pool_.initial_capacity(); }

 private:
  friend Result<std::unique_ptr<Service>> NewServiceWithDeps(ServiceOptions opts, ServiceDeps deps);
  explicit Service(const ServiceOptions& opts);

  // The write path (internal/write_path.h): one batch type for both
  // precisions, the record of what a write did, and the shard's structures
  // as one list.
  class WriteBatch;
  struct WriteRecord;
  struct GroupWrite;
  class Component;
  class ViewComponent;
  class StoreComponent;
  class ResolverComponent;
  class MainANNComponent;
  class MetricANNComponent;
  class TextComponent;
  class MetadataComponent;

  // ---- construction and accessors ----
  Error RestoreState();
  Error LoadVectorStoreState();
  Error LoadSnapshot();
  Error ReplayWAL(bool* replayed);
  Result<WALReplayAction> ApplyWALOp(WALOp& op);
  // A snapshot member or WAL line through every component.
  Error ReplayUpsert(const index::Vector& v, bool* repeated);
  // The refusal of a restored vector of dims values above max_vector_dim_,
  // naming source (the file or the store's directory it was read from).
  Error RestoredDimError(std::string_view source, std::string_view id, size_t dims) const;
  // The directory of a persistent store's files.
  std::string StoreDirForErrors() const;
  void ReplayDelete(const WALOp& op);
  bool UsesPersistentVectorStore() const;
  // The store's change log when the service holds a store that keeps one.
  DeltaLog* ReachableDeltaLog() const;
  // CurrentDeltaOffset for a caller that holds persist_mu_.
  uint64_t CurrentDeltaOffsetUnlocked() const;

  // ---- ID resolver adapters ----
  Result<int64_t> AssignID(std::string_view id);
  Result<std::optional<std::string>> LookupID(int64_t internal_id) const;
  // Keeps the pair for exports in flight first (internal_id when the caller
  // knows it, else looked up).
  Error RemoveID(std::string_view id, std::optional<int64_t> internal_id = std::nullopt);

  // ---- ingest and delete (write_path.cc, ingest.cc) ----
  // Checks a batch and does the work that depends on no state (the values
  // narrowed for the main ANN index, the WAL text); before persist_mu_.
  Error PrepareBatch(WriteBatch& batch) const;
  // The batch through every component, then its WAL lines; persist_mu_
  // held. The snapshot policy is the caller's.
  Error IngestLocked(WriteBatch& batch);
  // A prepared batch's write, its snapshot policy included: in a write
  // group when groupable and the service groups writes, else under
  // persist_mu_. The batch's WAL text is spent after it.
  Error WritePrepared(WriteBatch& batch, bool groupable);
  // A written batch's WAL text, kept for the next batch to encode into
  // (when not too large), and the kept one handed out.
  void KeepWALText(std::optional<WALBatchText>& text) const;
  WALBatchText TakeWALText() const;
  // The refusal of metadata whose count is not the batch's.
  static Error CheckMetadataCount(size_t vectors, size_t metadata);
  // Runs a prepared write (an ingest batch, or rec.deleted) through the
  // components in order, logs it, and commits it; a failure before the log
  // is undone in every component. *logged tells whether the log took it.
  Error WriteLocked(WriteBatch* batch, WriteRecord& rec, bool* logged);
  // WriteLocked's steps: through the components and into the log (undone
  // in every component when any of that fails); the undo; the commit.
  Error StageLocked(WriteBatch* batch, WriteRecord& rec);
  void UndoLocked(const WriteRecord& rec);
  Error CommitLocked(const WriteBatch* batch, WriteRecord& rec);
  // Whether ingest and delete go through the write queue: the memory store,
  // whose WAL flush a group of writes can share. A persistent store writes
  // its own files within the write.
  bool GroupsWrites() const;
  // Runs an ingest batch (or, with batch null, the delete of *id) as part
  // of a write group and returns its answer (the snapshot policy
  // included): a write returns once the flush that covers its lines is
  // done, and fails when that flush fails.
  Error WriteInGroup(WriteBatch* batch, const std::string* id);
  // The leader's part: every write of the group in order, under persist_mu_.
  void RunWriteGroup(std::span<WriteQueue::Entry* const> group);
  // The WAL lines of a write; nothing for a persistent store or a float32
  // batch.
  Error LogWrite(const WriteBatch* batch, const WriteRecord& rec);
  // Whether a batch's WAL text is written (and flushed) on the log helper
  // while the components take the batch: a large text, and a backend
  // that can take the append back should a component fail.
  bool LogsAlongside(const WriteBatch& batch) const;
  Error ValidateVector(std::string_view id, size_t dims, std::span<const double> values) const;
  Error ValidateVector32(std::string_view id, std::span<const float> values) const;
  // Gives the added vectors to the token half once it is being built, each
  // with its current metadata; persist_mu_ held.
  void IndexTextIDsLocked(std::span<const std::string_view> ids);
  // Notes in rec the version the store holds of each distinct ID.
  Error RecordPreviousVersions(const WriteBatch& batch, WriteRecord& rec);
  Error AddANNVectors(WriteBatch& batch, WriteRecord& rec);
  Error AddANNVectors32(const WriteBatch& batch, WriteRecord& rec);
  // Whether any of the IDs has an internal ID already (a staged publication
  // would refuse it as a duplicate); true when the resolver cannot tell.
  Result<bool> AnyIDMapped(size_t n, absl::FunctionRef<std::string_view(size_t)> id_at) const;
  // Vectors per batch insert into the main ANN index.
  size_t ANNChunkSize() const {
    return ann_segment_max_nodes_ > 0 ? static_cast<size_t>(ann_segment_max_nodes_) : 10000;
  }
  // Whether idx reads the store's rows in place (lent) instead of copies.
  bool LendsRows(const ann::ApproximateIndex& idx) const;
  // Lends idx the stored rows of ids under the internal IDs beside them, in
  // chunks of the ANN batch size. An entry idx refuses is passed over when
  // skip_refused, else its error ends the call; loans idx did not take go
  // back.
  Error AddLentRows(ann::ApproximateIndex& idx, std::span<const std::string_view> ids,
                    std::span<const int64_t> internal, bool skip_refused);

  // ---- persistence policy ----
  Error AppendWALBatch(const std::vector<WALOp>& ops);
  // A batch encoded by PrepareBatch; recorded in the health as AppendWALBatch.
  Error AppendWALText(const WALBatchText& batch);
  Error SaveSnapshot();
  Error TruncateWAL();
  // After a write call whose WAL append succeeded: snapshots when one is due.
  void MaybeSnapshot();
  void SnapshotAndTruncate();
  Error SyncPersistence();
  // Keeps the outcome of a write (or delete) of the vector store for the
  // health: a failure of the disk's kind until the next success.
  void NoteStoreWrite(const Error& err);
  // Writes a probe file beside each path whose failure the health keeps
  // (the snapshot, the WAL, the vector directory) and clears the failure
  // whose probe gets through. One caller at a time; the others return.
  void RecheckFailedWrites();

  // ---- metadata ----
  // Sets the metadata of each vector of the batch, in order, once its line
  // is in the log; persist_mu_ held.
  void StoreMetadataLocked(const WriteBatch& batch);
  // Drops id's metadata and text entries once the delete's line is in the
  // log; persist_mu_ held.
  void DropMetadataLocked(const std::string& id);
  // Metadata lines go to the WAL for the memory store, and for a persistent
  // store when a sidecar exists to fold them into.
  bool LogsMetadata() const;
  // The metadata line of a write: "delete" for a delete, "metadata" for one
  // vector's, "metadata_batch" for a batch's; none for a batch without.
  std::optional<WALOp> MetadataLine(const WriteBatch* batch, const WriteRecord& rec) const;
  // The line a persistent store logs for a write: MetadataLine when it
  // logs metadata at all.
  std::optional<WALOp> PersistentLine(const WriteBatch* batch, const WriteRecord& rec) const;
  // Whether a persistent store's line goes in before the components: the
  // backend can cut it back should they fail.
  bool LogsLinesAhead() const;
  // Appends a persistent store's line (marked for CutWAL when asked) and
  // keeps the WAL from being emptied until the write's maps change
  // (StoreMetadataLocked, DropMetadataLocked) or EndMetadataLine; the
  // append's outcome is the WAL's health.
  Result<WALMark> AppendMetadataLine(const WALOp& op, bool marked);
  void EndMetadataLine();
  // The effect of a metadata line (or of a delete on metadata); replay only.
  Result<WALReplayAction> ApplyMetadataWALOp(const WALOp& op);
  void SetMetadataLocked(const std::string& id, const Metadata& metadata);
  // Loads the sidecar once per service life (a missing file counts).
  Error LoadMetadataSidecar();
  // metadata_mu_ held (either side).
  Error PersistMetadataLocked();
  // Persistent store: sidecar, metadata lines of the WAL over it, fresh
  // sidecar, empty WAL.
  Error RestorePersistentMetadata();
  bool StoreHolds(std::string_view id) const;
  void RebuildANNLocked();
  Error FillANNIndex(ann::ApproximateIndex& idx);
  void MaybeCompactANNAfterDeleteLocked();
  std::shared_ptr<ann::ApproximateIndex> NewDefaultANNIndex() const;
  Error CloseOnce(bool write_ann_checkpoint);
  // The structures every write goes through, in the order it applies them.
  std::vector<std::unique_ptr<Component>> NewComponents();

  // ---- ANN export and bulk load ----
  class TransferRole;
  std::unique_ptr<ShardTransfer> NewTransferRole();
  // The main ANN index when it offers the segment export, else refusal.
  Result<std::shared_ptr<ann::ApproximateIndex>> SegmentExportIndex(const Error& refusal) const;
  // A replay of one sealed segment's live records; kept holds the pairs
  // removed since the segment list was read.
  PrebuiltANNReplay SealedReplay(std::shared_ptr<ann::GraphIndex> segment,
                                 std::shared_ptr<const KeptMappings> kept) const;
  // The checks of both publications under persist_mu_: the index offers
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
  // The apply proper; persist_mu_ held. With an entry_path the transaction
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
  // persist_mu_ held.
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
  // anything moved. persist_mu_ held.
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
  // their journal entries and records files; persist_mu_ held.
  Error SettlePrebuiltLocked();
  Error SettlePrebuilt();

  // ---- ANN checkpoint (checkpoint.cc, format in internal/ann_checkpoint.h) ----
  // "<vector path>/ann-checkpoint.bin" and ".json"; empty without a path.
  std::string ANNCheckpointPath() const;
  std::string LegacyANNCheckpointPath() const;
  // A segment-store service with a vector path, whose main index can write
  // a segmented snapshot and whose resolver keeps a checkpoint.
  bool CanWriteANNCheckpoint(const ann::ApproximateIndex& idx) const;
  // Fingerprints the store, writes the checkpoint, then lets the store save
  // its recovery index. Nothing, and no error, when no checkpoint applies.
  Error SaveANNCheckpointFromStore();
  Error SaveANNCheckpoint(const std::vector<index::Vector>& vectors);
  // count: the vectors the fingerprint covers.
  Error SaveANNCheckpointWithFingerprint(std::string_view fingerprint, int64_t count);
  Error FinishANNCheckpoint(Error err);
  // How the first start-time attempt ended.
  enum class CheckpointLoad {
    kLoaded,
    kUnavailable,  // not applicable, no walk, or no readable file: a retry cannot help
    kMismatch,     // the store's vectors differ from the saved fingerprint or count
    kRefused,      // the saved index or mapping could not be installed
  };
  // An error only for a stored vector above the dimension limit. With
  // stored_entries, a checkpoint read whole but not installed (the store
  // changed since, or the index was refused) hands back its pairs of the
  // vectors the store still holds, so that a rebuild keeps their internal
  // IDs.
  Result<CheckpointLoad> LoadANNCheckpointFromStore(std::vector<IDResolverEntry>* stored_entries = nullptr);
  // The entries whose public ID the store holds, in their order (sorted by
  // public ID). count, when not below 0, is how many vectors the store
  // holds, all of them among the entries (the live resolver's pairs): no
  // more entries than that spares the walk.
  Result<std::vector<IDResolverEntry>> StoredResolverEntries(std::vector<IDResolverEntry> entries,
                                                             int64_t count) const;
  // The same against a given list; also reads the legacy JSON form.
  bool LoadANNCheckpoint(const std::vector<index::Vector>& vectors);
  bool InstallANNCheckpointEntries(const std::vector<index::Vector>& vectors, std::string_view fingerprint,
                                   const std::vector<IDResolverEntry>& entries,
                                   std::unique_ptr<ann::SegmentedIndex> loaded);
  bool InstallANNCheckpoint(const std::vector<index::Vector>& vectors, std::string_view fingerprint,
                            const absl::flat_hash_map<std::string, int64_t>& ids,
                            std::unique_ptr<ann::SegmentedIndex> loaded);
  // Re-applies the options, checks the live count, restores the resolver
  // and swaps the index in under ann_mu_ (the old one is closed after).
  // Any failure closes loaded and answers false.
  bool ActivateANNCheckpoint(std::unique_ptr<ann::SegmentedIndex> loaded, int64_t vector_count,
                             absl::FunctionRef<Error()> restore_resolver);

  // ---- search ----
  Error ValidateSearchRequest(std::span<const double> values, int64_t k) const;
  Result<std::vector<SearchResult>> SearchExact(std::span<const double> values, int64_t k);
  Error RangeExactVectors(Vector32Visitor visit) const;
  // answered is false when the index gave nothing usable.
  Result<std::vector<SearchResult>> SearchANN(std::span<const double> values, int64_t k, bool* answered);
  void MaybeEvaluateANN(std::span<const double> values, int64_t k, const std::vector<SearchResult>& approx);
  int ANNCandidateCount(int64_t k, bool exact_distances) const;
  Result<std::vector<BatchSearchResult>> SearchBatchANN(std::span<PreparedBatchQuery> prepared);
  // One pass over the stored vectors for a contiguous part of a batch.
  Error ScanExactBatch(std::span<PreparedBatchQuery> part) const;

  // ---- filtered, structured and multi-vector search ----
  Result<std::vector<SearchResult>> SearchFilteredMetricImpl(std::span<const double> values, int64_t k,
                                                             const VectorFilter& filter, const DistanceMetric& metric,
                                                             const IDSet* candidates);
  Result<std::vector<SearchResult>> SearchMetricANN(std::span<const double> values, int64_t k,
                                                    const DistanceMetric& metric);
  Result<std::vector<SearchResult>> SearchStructuredDirect(std::span<const double> values, int64_t k,
                                                           const VectorFilter* matcher, const DistanceMetric& metric,
                                                           const IDSet& candidates);
  Result<std::vector<SearchResult>> SearchStructuredDirectIDs(std::span<const double> values, int64_t k,
                                                              const DistanceMetric& metric,
                                                              std::span<const std::string> ids);
  int MetricANNCandidateCount(int64_t k) const;

  // ---- per-metric ANN indexes ----
  using MetricANNMap = std::map<DistanceMetric, std::shared_ptr<ann::ApproximateIndex>, std::less<>>;
  // The metric's index, built on first use under persist_mu_ (not for
  // callers holding it). A failed build is remembered: until the shard
  // next changes, the same error comes back without a new pass.
  Result<std::shared_ptr<ann::ApproximateIndex>> MetricANNIndex(const DistanceMetric& metric);
  Result<std::shared_ptr<ann::ApproximateIndex>> BuildMetricANNLocked(const DistanceMetric& metric);
  // The remembered failure of metric's build at the current generation;
  // metric_ann_mu_ held (either side).
  Error MetricANNFailureLocked(std::string_view metric) const;
  // persist_mu_ held, as are the two below.
  Error AddMetricANNVectorsLocked(const WriteBatch& batch);
  void DeleteMetricANNVectorLocked(int64_t internal_id);
  void InvalidateMetricANNLocked();
  // Takes every index out of the map, then closes them outside the lock.
  Error CloseMetricANN();
  std::vector<std::shared_ptr<ann::ApproximateIndex>> TakeMetricANN();
  void MetricANNStats(ServiceStats& st) const;

  // Parts.
  std::shared_ptr<index::VectorIndex> index_;
  // The exact scan walks index_ rather than the store's ID-ordered walk: the
  // view scans the store's values where they lie.
  bool exact_scan_in_view_ = false;
  std::shared_ptr<VectorStore> vector_store_;
  std::shared_ptr<core::IDResolver> id_resolver_;
  std::shared_ptr<PersistenceBackend> persistence_;

  mutable std::shared_mutex ann_mu_;
  std::shared_ptr<ann::ApproximateIndex> ann_index_;  // guarded by ann_mu_
  bool ann_builder_active_ = false;            // guarded by ann_mu_

  // Settings.
  int64_t max_vector_dim_ = 0;
  int64_t max_k_ = 0;
  std::string snapshot_path_, wal_path_;
  int64_t snapshot_every_ = 0;
  std::string search_mode_;
  bool ann_mode_ = false;
  std::string ann_profile_;
  ann::Options ann_options_;
  int64_t ann_segment_max_nodes_ = 0;
  int64_t ann_staged_ingest_min_batch_ = 0;
  int64_t ann_eval_sample_rate_ = 0;
  bool ann_adaptive_ = false;
  int64_t ann_min_candidates_ = 0;
  int64_t ann_max_probe_ = 0;
  ANNBuilderFunc ann_builder_;
  // The store is the segment store: the index view reads it, and the main
  // ANN index is a segmented index.
  bool ann_segmented_ = false;
  config::StoreKind vector_store_kind_ = config::StoreKind::kMemory;
  int64_t sync_every_ = 1;
  std::string vector_path_;
  StorageSecurityOptions storage_security_;

  std::mutex persist_mu_;  // serialises every change of the shard
  // Single writes that arrive together share one WAL flush; a group holds
  // at most this many, so one leader's turn stays bounded.
  static constexpr size_t kMaxWriteGroup = 64;
  WriteQueue write_queue_{kMaxWriteGroup};
  // Writes a large batch's WAL text while the components take the batch
  // (under persist_mu_); joined at close.
  HelperThread log_helper_;
  // A bulk batch's text is tens of megabytes; encoding into memory the
  // last one used spares faulting in fresh pages for every batch, which
  // costs about as much as the formatting. At most one batch's text of at
  // most kMaxKeptWALText bytes is kept, and freed at close.
  static constexpr size_t kMaxKeptWALText = size_t{128} << 20;
  mutable std::mutex wal_text_mu_;
  mutable std::optional<WALBatchText> kept_wal_text_;
  std::mutex health_mu_;   // guards the three errors below; taken last
  Error snapshot_err_;     // the last snapshot attempt's error
  Error wal_err_;          // the last WAL append's error
  Error store_err_;        // the last vector store write's I/O error (NoteStoreWrite)
  std::atomic<bool> store_failing_{false};  // store_err_ is set; written under health_mu_
  std::mutex probe_mu_;  // one RecheckFailedWrites at a time; taken before health_mu_
  int64_t persist_ops_ = 0;  // write calls since the last snapshot; guarded by persist_mu_
  int64_t restored_from_snapshot_ = 0;  // vectors the start loaded from the snapshot

  // Search buffers; capacities follow the limits (set at construction).
  mutable BufferPool<ann::Neighbor> ann_result_pool_;
  mutable BufferPool<float> query32_pool_;
  mutable BufferPool<float> batch_query32_pool_;
  mutable BufferPool<double> batch_query64_pool_;
  mutable BufferPool<PreparedBatchQuery> batch_prepared_pool_;

  struct Counters {
    std::atomic<uint64_t> search_requests_total{0}, exact_searches_total{0}, ann_searches_total{0},
        ann_search_hits_total{0}, ann_search_fallbacks{0}, ann_search_errors_total{0}, ann_candidates_returned{0},
        ann_eval_samples_total{0}, ann_eval_top1_matches{0}, ann_eval_overlap_results{0}, ann_eval_compared_results{0};
  };
  Counters stats_;

  std::mutex close_mu_;
  bool closed_ = false;  // guarded by close_mu_
  Error close_err_;       // guarded by close_mu_

  FileSystem* fs_ = nullptr;

  // Writer-preferring: long filtered searches read under it and must not
  // keep ingest out.
  mutable WriterPreferringMutex metadata_mu_;
  std::optional<MetadataMap> metadata_;    // absent until loaded or first written; guarded by metadata_mu_
  bool metadata_sidecar_tried_ = false;    // guarded by metadata_mu_
  // A persistent store's line is in the WAL and its write has not changed
  // the maps yet: the sidecar lacks it, so the WAL is not emptied.
  bool metadata_line_staged_ = false;      // guarded by metadata_mu_
  // One sidecar write at a time: writers hold only the read side of
  // metadata_mu_, and the temporary file has a fixed name.
  std::mutex sidecar_mu_;

  FullTextIndex text_index_;
  std::once_flag text_index_once_;
  std::atomic<bool> text_index_feeding_{false};  // set under persist_mu_ when the build starts
  std::atomic<bool> text_index_ready_{false};
  // Steps after every removal from the store (delete, ingest rollback) and
  // before its text is dropped.
  std::atomic<uint64_t> store_removals_{0};

  // Per-metric ANN indexes. The map is absent until the first index is
  // stored. A failed build is kept with the write generation it saw.
  mutable std::shared_mutex metric_ann_mu_;
  std::optional<MetricANNMap> metric_ann_;  // guarded by metric_ann_mu_
  std::map<DistanceMetric, std::pair<uint64_t, Error>, std::less<>> metric_ann_failed_;  // guarded by metric_ann_mu_
  // Steps at every write of the shard (under persist_mu_).
  std::atomic<uint64_t> write_generation_{0};
  MetricANNFactory metric_ann_factory_;

  // Every structure a write changes, in apply order: undone newest first,
  // closed newest first. Set at construction.
  std::vector<std::unique_ptr<Component>> components_;

  std::atomic<bool> ann_checkpoint_loaded_{false};
  std::atomic<bool> ann_checkpoint_dirty_{false};

  std::vector<UnsettledPrebuilt> unsettled_prebuilt_;  // guarded by persist_mu_
  absl::flat_hash_map<std::string, PrebuiltReservation> prebuilt_reservations_;  // guarded by persist_mu_
  // No reservation is older than this; guarded by persist_mu_.
  std::chrono::steady_clock::time_point oldest_prebuilt_reservation_{};
  int64_t max_prebuilt_reservations_ = 0;
  std::chrono::nanoseconds prebuilt_reservation_expiry_{0};

  // Handed out by Transfer(); forwards to this service.
  std::unique_ptr<ShardTransfer> transfer_;
  // The mappings removed while exports run, kept for them.
  std::shared_ptr<MappingKeeper> mapping_keeper_ = std::make_shared<MappingKeeper>();
};

}  // namespace brindlow::core
