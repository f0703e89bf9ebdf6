// Service: the vector service of one shard.
//
// One vector store, one index view over the same vectors (the exact
// in-memory index), one main approximate (ANN) index over internal IDs, one
// ID resolver between public string IDs and those internal IDs, and one
// snapshot-and-WAL backend that keeps a memory store durable.
//
// Writes (ingest, delete, checkpoint) are serialised by persistMu_ and are
// all or nothing: a failed write leaves every structure as it was. Reads and
// searches take no service-wide lock; each structure guards itself, so a
// search may meet a vector in one structure before it reaches another.
//
// Lock order: persistMu_ (or closeMu_; never both) before metadataMu_, annMu_
// and metricANNMu_. annMu_ guards only the pointer to the main ANN index.
//
// Construction restores the saved state; a failure there is returned to the
// caller. Close (or destruction) syncs the WAL and closes the parts once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/service/buffer_pool.h"
#include "core/service/top_k.h"
#include "core/service/vector_service.h"
#include "core/storage/id_resolver.h"
#include "core/storage/persistence.h"
#include "core/storage/storage_security.h"
#include "core/storage/vector_store.h"
#include "core/storage/wal_replicator.h"
#include "index/ann/ann_index_iface.h"
#include "index/ann/ann_types.h"
#include "index/vector_index.h"

namespace brindlow::core {

// Read cache in front of the store. The cache is not available yet: enabling
// it fails construction.
struct CacheOptions {
  bool Enabled = false;
  int64_t MaxBytes = 0;
  int64_t MaxItems = 0;
  std::chrono::nanoseconds TTL{0};
};

// Builds the main ANN index from every stored vector (the IVF backend). An
// error, or no index, leaves the graph index in place; the builder is tried
// again at the next rebuild.
using ANNBuilderFunc =
    std::function<Result<std::shared_ptr<ann::ANNIndex>>(const std::vector<index::Vector>& vectors)>;

struct ServiceOptions {
  int64_t MaxVectorDim = 0;  // values per vector or query; 0 or less refuses every vector
  int64_t MaxK = 0;
  std::string SnapshotPath;  // memory store: the JSON snapshot
  std::string WALPath;       // memory store: the JSON-lines WAL
  int64_t SnapshotEvery = 0;  // write calls between snapshots; 0 or less: after every one
  std::string SearchMode;     // "ann" (any case, blanks ignored), else "exact"
  std::string ANNProfile;     // "fast", "balanced", "quality", "custom"; else "balanced"
  ann::Options ANNOptions;    // combined with the profile
  int64_t ANNSegmentMaxNodes = 0;       // chunk size of batch ANN inserts (10000 when 0 or less)
  int64_t ANNStagedIngestMinBatch = 0;  // batches this large are published as segments; 0: never
  int64_t ANNEvalSampleRate = 0;        // percent of ANN searches checked against the exact scan
  bool ANNAdaptive = false;
  int64_t ANNMinCandidates = 0;
  int64_t ANNMaxProbe = 0;
  std::string VectorStore;  // "memory" (default); the persistent stores are not available yet
  std::string VectorPath;
  uint64_t LocationIndexCapacity = 0;
  uint64_t IDIndexCapacity = 0;  // above 0 selects the on-disk resolver (not available yet)
  CacheOptions Cache;
  StorageSecurityOptions StorageSecurity;
  int64_t SyncEvery = 0;  // WAL fsync cadence in records; 0 or less means 1
  std::shared_ptr<WALReplicator> Replicator;  // receives each WAL batch before the local append
  ANNBuilderFunc ANNBuilder;                  // none: the graph index
};

// Injected parts; each one left empty gets the default.
struct ServiceDeps {
  std::shared_ptr<index::VectorIndex> Index;
  std::shared_ptr<core::VectorStore> VectorStore;
  std::shared_ptr<ann::ANNIndex> ANNIndex;
  std::shared_ptr<core::IDResolver> IDResolver;
  std::shared_ptr<PersistenceBackend> Persistence;
};

// Profile rules.
std::string normalizeANNProfile(std::string_view profile);
ann::Options applyANNProfile(std::string_view profile, const ann::Options& options);
// "ann" or "exact".
std::string normalizeSearchMode(std::string_view mode);

// A duration in Go's compact text: "1.5s", "250ms", "1m30s", "0s".
std::string formatGoDuration(std::chrono::nanoseconds d);
// One line "brindlow startup phase=%s duration=%s" on standard error when the
// environment variable VECTOR_DB_STARTUP_TRACE is "true" (any case, blanks
// ignored); nothing otherwise.
void startupTrace(std::string_view phase, std::chrono::steady_clock::time_point started);

// The store named by mode: the memory store for anything but the persistent
// kinds ("disk", "file", "segment", "segmented"), which are refused until they
// exist.
Result<std::shared_ptr<VectorStore>> newDefaultVectorStoreWithLocationCapacity(std::string_view mode,
                                                                                std::string_view path,
                                                                                StorageSecurityOptions security,
                                                                                int64_t syncEvery,
                                                                                uint64_t locationCapacity);

// The limit smallest IDs above afterID (every ID when it is empty) that
// rangeIDs visits, ascending byte-wise. Keeps at most limit IDs in a max-heap;
// the visit is never stopped early. limit 0 or less: nothing, no visit.
std::vector<std::string> selectPageIDsFromRange(std::string_view afterID, int64_t limit,
                                                const std::function<void(VectorIDVisitor)>& rangeIDs);

// True when every value is finite and stays finite at single precision.
bool AllFiniteForFloat32(std::span<const double> values);

class Service;
// Builds a service and restores its saved state. Every failure (an
// unavailable setting, an unreadable snapshot or WAL) is returned.
Result<std::unique_ptr<Service>> NewServiceWithDeps(ServiceOptions opts, ServiceDeps deps);

class Service final : public VectorService,
                      public StreamVectorService,
                      public Stream32VectorService,
                      public Float32BatchVectorService,
                      public CheckpointService,
                      public VectorCountService {
 public:
  ~Service() override;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // ---- VectorService ----
  Error AddVector(const std::string& id, const std::vector<double>& values) override;
  Error AddVectors(const std::vector<index::Vector>& vectors) override;
  Error Close() override;
  Error DeleteVector(const std::string& id) override;
  Result<index::Vector> GetVector(const std::string& id) override;
  std::vector<index::Vector> ListVectors() override;
  core::ListVectorsPage ListVectorsPage(const ListVectorsOptions& opts) override;
  Result<std::vector<SearchResult>> Search(const std::vector<double>& values, int64_t k) override;
  Result<std::vector<BatchSearchResult>> SearchBatch(const std::vector<BatchSearchQuery>& queries) override;
  ServiceStats Stats() override;

  // ---- capabilities ----
  Error AddVectorsStream(const std::function<Result<std::vector<index::Vector>>()>& next) override;
  Error AddVectorsStream32(const std::function<Result<std::vector<VectorBatch32>>()>& next) override;
  Error AddVectors32(const std::vector<VectorBatch32>& vectors) override;
  Error Checkpoint() override;
  Result<int64_t> VectorCount() override;

  // As Close, without writing an ANN checkpoint: for a shard that is going away.
  Error CloseRetired();

  // The float32 ingest; staged publishes the batch as prebuilt segments.
  Error addVectors32(const std::vector<VectorBatch32>& vectors, bool staged);

  // The main ANN index; never null.
  std::shared_ptr<ann::ANNIndex> currentANNIndex() const;

  // Settings after normalisation (for the statistics and tests).
  const ann::Options& annOptions() const { return annOptions_; }
  const std::string& annProfile() const { return annProfile_; }
  const std::string& searchMode() const { return searchMode_; }
  int64_t annEvalSampleRate() const { return annEvalSampleRate_; }
  bool annBuilderActive() const;
  size_t annResultBufferCapacity() const { return annResultPool_.initialCapacity(); }

 private:
  friend Result<std::unique_ptr<Service>> NewServiceWithDeps(ServiceOptions opts, ServiceDeps deps);
  explicit Service(const ServiceOptions& opts);

  // What a failed ingest has to undo. IDs point into the caller's batch.
  struct IngestUndo {
    std::vector<std::string_view> indexAdded;  // accepted by the index view, in order
    bool storeWritten = false;
    // Distinct IDs of the batch with the version the store held before.
    std::vector<std::pair<std::string_view, std::optional<index::Vector>>> written;
    // (ID, internal ID) pairs the ANN stage touched.
    std::vector<std::pair<std::string_view, int64_t>> annTouched;
  };

  // ---- construction and accessors ----
  Error restoreState();
  Error loadSnapshot();
  Error replayWAL(bool* replayed);
  Error applyWALOp(walOp& op);
  bool usesPersistentVectorStore() const;

  // ---- ID resolver adapters ----
  Result<int64_t> assignID(std::string_view id);
  Result<std::optional<std::string>> lookupID(int64_t internalID) const;
  Error removeID(std::string_view id);

  // ---- ingest ----
  Error validateVector(std::string_view id, size_t dims, std::span<const double> values) const;
  Error addVectorsLocked(const std::vector<index::Vector>& vectors);
  Error upsertVectors(const std::vector<index::Vector>& vectors);
  Error addANNVectors(const std::vector<index::Vector>& vectors, IngestUndo& undo);
  Error addANNVector(int64_t internalID, std::span<const double> values);
  void deleteANNVector(int64_t internalID);
  void rollbackAddedVectors(const IngestUndo& undo);

  // ---- persistence policy ----
  Error appendWALBatch(const std::vector<walOp>& ops);
  Error saveSnapshot();
  Error truncateWAL();
  Error maybeSnapshot();
  Error syncPersistence();
  void rebuildANNLocked();
  Error fillANNIndex(ann::ANNIndex& idx);
  void maybeCompactANNAfterDeleteLocked();
  std::shared_ptr<ann::ANNIndex> newDefaultANNIndex() const;
  Error close(bool writeANNCheckpoint);

  // ---- search ----
  Error validateSearchRequest(std::span<const double> values, int64_t k) const;
  std::vector<SearchResult> searchExact(std::span<const double> values, int64_t k);
  void rangeExactVectors(Vector32Visitor visit) const;
  // answered is false when the index gave nothing usable.
  Result<std::vector<SearchResult>> searchANN(std::span<const double> values, int64_t k, bool* answered);
  void maybeEvaluateANN(std::span<const double> values, int64_t k, const std::vector<SearchResult>& approx);
  int annCandidateCount(int64_t k, bool exactDistances) const;

  // ---- get, list, delete ----
  std::vector<std::string> selectVectorPageIDs(std::string_view afterID, int64_t limit) const;
  void rangeVectorIDs(VectorIDVisitor fn) const;

  // Parts.
  std::shared_ptr<index::VectorIndex> index_;
  std::shared_ptr<VectorStore> vectorStore_;
  std::shared_ptr<core::IDResolver> idResolver_;
  ErrorAwareIDResolver* errorAwareResolver_ = nullptr;  // idResolver_ when it offers errors
  std::shared_ptr<PersistenceBackend> persistence_;

  mutable std::shared_mutex annMu_;
  std::shared_ptr<ann::ANNIndex> annIndex_;  // guarded by annMu_
  bool annBuilderActive_ = false;            // guarded by annMu_

  // Settings.
  int64_t maxVectorDim_ = 0;
  int64_t maxK_ = 0;
  std::string snapshotPath_, walPath_;
  int64_t snapshotEvery_ = 0;
  std::string searchMode_;
  bool annMode_ = false;
  std::string annProfile_;
  ann::Options annOptions_;
  int64_t annSegmentMaxNodes_ = 0;
  int64_t annStagedIngestMinBatch_ = 0;
  int64_t annEvalSampleRate_ = 0;
  bool annAdaptive_ = false;
  int64_t annMinCandidates_ = 0;
  int64_t annMaxProbe_ = 0;
  ANNBuilderFunc annBuilder_;
  int64_t syncEvery_ = 1;
  std::string vectorPath_;
  StorageSecurityOptions storageSecurity_;

  std::mutex persistMu_;  // serialises every change of the shard
  int64_t persistOps_ = 0;  // write calls since the last snapshot; guarded by persistMu_
  int64_t restoredFromSnapshot_ = 0;  // vectors the start loaded from the snapshot

  // Search buffers; capacities follow the limits (set at construction).
  mutable BufferPool<ann::Result> annResultPool_;
  mutable BufferPool<float> query32Pool_;
  mutable BufferPool<float> batchQuery32Pool_;

  struct Counters {
    std::atomic<uint64_t> searchRequestsTotal{0}, exactSearchesTotal{0}, annSearchesTotal{0},
        annSearchHitsTotal{0}, annSearchFallbacks{0}, annSearchErrorsTotal{0}, annCandidatesReturned{0},
        annEvalSamplesTotal{0}, annEvalTop1Matches{0}, annEvalOverlapResults{0}, annEvalComparedResults{0};
  };
  Counters stats_;

  std::mutex closeMu_;
  bool closed_ = false;  // guarded by closeMu_
  Error closeErr_;       // guarded by closeMu_

  std::atomic<bool> annCheckpointLoaded_{false};
  std::atomic<bool> annCheckpointDirty_{false};
};

}  // namespace brindlow::core
