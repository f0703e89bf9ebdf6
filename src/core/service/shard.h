// A shard of this process, as whoever opens one sees it: its options, the
// parts it may be given, and OpenShard. What it answers is the VectorService
// role (vector_service.h), and what it offers for moving data the
// ShardTransfer role it hands out (shard_transfer.h); the class behind them
// is private to core/service.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/dir_lock.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "config/settings.h"
#include "core/service/vector_service.h"
#include "core/storage/cached_vector_store.h"
#include "core/storage/id_resolver.h"
#include "core/storage/persistence.h"
#include "core/storage/storage_security.h"
#include "core/storage/vector_store.h"
#include "core/storage/wal_replicator.h"
#include "index/ann/approximate_index.h"
#include "index/ann/ann_types.h"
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
  FileSystem* file_system = nullptr;  // the metadata sidecar's files and the directory locks; null: FileSystem::Default()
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

// Opens a shard of this process: locks its data directories
// (ShardDataDirs), builds its parts and restores its saved state. The locks
// are held until the shard goes, after its files have closed. Every failure
// (a directory another process holds or that cannot be made, an unavailable
// setting, an unreadable snapshot or WAL, a prebuilt transaction a crash
// left that cannot be finished) is returned, with nothing left open.
Result<std::unique_ptr<VectorService>> OpenShard(const ServiceOptions& options);
// The same with parts given in place of the defaults (a store, an index, a
// persistence backend, a resolver, a per-metric index factory).
Result<std::unique_ptr<VectorService>> OpenShardWithDeps(ServiceOptions options, ServiceDeps deps);

// Profile rules of a shard opened from ServiceOptions alone: "fast",
// "balanced", "quality" or "custom" (options as given), anything else
// "balanced"; a graph degree or beam width of 0 or less takes the
// profile's (fast 8/32, balanced 16/64, quality 32/128).
//
// This table serves callers that open shards without the server's
// configuration (the library's own users, tests, benchmarks). The server
// never reaches its numbers: the configuration's profile table
// (config::kANNProfiles, quality 24/96) fills every width first.
std::string NormalizeANNProfile(std::string_view profile);
ann::Options ApplyANNProfile(std::string_view profile, const ann::Options& options);
// "ann" or "exact".
std::string NormalizeSearchMode(std::string_view mode);

// True for the stores that keep their vectors in files under the vector
// path (file and segment); the memory store keeps a snapshot and a log.
inline bool StoreOnDisk(config::StoreKind kind) {
  return kind == config::StoreKind::kFile || kind == config::StoreKind::kSegment;
}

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

// The directories a shard opened from options writes in: the vector path
// of a persistent store (kDefaultVectorPath when blank) or of the ID index,
// then the WAL's and the snapshot's directories; each once, lexically
// normal.
std::vector<std::string> ShardDataDirs(const ServiceOptions& options);
// LockDirectories of dirs through the options' file system, creating them
// with the options' directory mode and a lock file with their file mode.
Result<std::vector<DirLock>> LockDataDirs(const std::vector<std::string>& dirs, const ServiceOptions& options);

// Whether the journal under vector_path holds an open transaction of the
// segment (or cannot tell): its staged snapshot and records are the
// journal's then, whoever staged them.
bool PrebuiltSegmentJournalled(FileSystem& fs, std::string_view vector_path, std::string_view segment_id);

}  // namespace brindlow::core
