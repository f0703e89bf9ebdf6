// Construction, profiles, the start-up trace, and the facade of the role
// over the shard's parts.
#include "core/service/internal/service.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/file_system.h"
#include "base/file_util.h"
#include "base/strings.h"
#include "config/settings.h"
#include "fmt/format.h"
#include "core/storage/disk_id_resolver.h"
#include "core/storage/file_vector_store.h"
#include "core/storage/memory_id_resolver.h"
#include "core/storage/memory_vector_store.h"
#include "core/storage/owed_changes_store.h"
#include "core/storage/segment_vector_store.h"
#include "core/service/internal/store_backed_index.h"
#include "core/service/internal/write_path.h"
#include "core/storage/startup_trace.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/segmented/segmented_index.h"
#include "index/index.h"

namespace brindlow::core {

namespace {

// The on-disk resolver in "<vector path>/id-index". Damaged files do not
// stop the start: every start assigns the stored vectors their internal IDs
// again, so the mapping can begin afresh. Settings and failing system calls
// still do.
Result<std::shared_ptr<IDResolver>> OpenIDIndex(std::string_view vector_path, uint64_t capacity, uint32_t dir_mode) {
  FileSystem& fs = *FileSystem::Default();
  const std::string dir = (std::filesystem::path(vector_path) / "id-index").string();
  if (Error err = fs.CreateDirectories(dir, dir_mode, nullptr); !err.ok()) return err;
  auto opened = OpenDiskIDResolver(dir, capacity, fs);
  if (!opened.ok() && IsDiskIDResolverDamage(opened.error())) {
    fmt::print(stderr, "vector service: id-index {} is damaged, starting an empty one: {}\n", dir,
               opened.error().message());
    if (Error err = RemoveDiskIDResolverFiles(dir, fs); !err.ok()) return err;
    opened = OpenDiskIDResolver(dir, capacity, fs);
  }
  if (!opened.ok()) {
    // A capacity refused, or another than the files were made with: the
    // setting is what to change.
    if (opened.error().Is(ErrDiskIDResolverCapacity) || opened.error().Is(ErrLocationCapacityMismatch)) {
      return Wrap(opened.error(),
                  fmt::format("id index {}: {} is {}", dir, config::SettingName("database.id_index_capacity"), capacity));
    }
    return opened.error();
  }
  return std::shared_ptr<IDResolver>(std::move(*opened));
}

}  // namespace

std::string NormalizeANNProfile(std::string_view profile) {
  std::string p = TrimAsciiLower(profile);
  if (p == "fast" || p == "quality" || p == "custom") return p;
  return "balanced";
}

ann::Options ApplyANNProfile(std::string_view profile, const ann::Options& options) {
  std::string p = NormalizeANNProfile(profile);
  if (p == "custom") return options;
  ann::Options out;
  if (p == "quality") {
    // A shard opened on its own (embedding code, tests, benchmarks) builds
    // this wider graph. The server never reaches it: its configuration
    // fills m and both widths from its own "quality" row
    // (config::kANNProfiles, 24 and 96) before a shard opens.
    out.m = 32, out.ef_construction = 128, out.ef_search = 128;
  } else {
    // "fast" and "balanced" are the configuration's rows, whoever opens
    // the shard.
    const config::ANNProfileParams& params = config::ANNProfile(p);
    out.m = static_cast<int>(params.m);
    out.ef_construction = static_cast<int>(params.ef);
    out.ef_search = static_cast<int>(params.ef);
  }
  out.seed = options.seed;
  out.quantize_segments = options.quantize_segments;
  out.segment_routing = options.segment_routing;
  out.diversified_pruning = options.diversified_pruning;
  if (options.m > 0) out.m = options.m;
  if (options.ef_construction > 0) out.ef_construction = options.ef_construction;
  if (options.ef_search > 0) out.ef_search = options.ef_search;
  return out;
}

std::string NormalizeSearchMode(std::string_view mode) { return TrimAsciiLower(mode) == "ann" ? "ann" : "exact"; }

Result<std::shared_ptr<VectorStore>> NewDefaultVectorStoreWithLocationCapacity(config::StoreKind kind,
                                                                                std::string_view path,
                                                                                StorageSecurityOptions security,
                                                                                int64_t sync_every,
                                                                                uint64_t location_capacity) {
  const std::string dir = IsAsciiBlank(path) ? std::string(kDefaultVectorPath) : std::string(path);
  if (kind == config::StoreKind::kSegment) {
    auto store = NewSegmentVectorStoreWithLocationCapacity(dir, security, location_capacity);
    if (!store.ok()) return store.error();
    return std::shared_ptr<VectorStore>(std::move(*store));
  }
  if (kind == config::StoreKind::kFile) {
    auto store = NewFileVectorStoreWithOptions(dir, FileVectorStoreOptions{.security = security, .sync_every = sync_every});
    if (!store.ok()) return store.error();
    return std::shared_ptr<VectorStore>(std::move(*store));
  }
  return std::shared_ptr<VectorStore>(std::make_shared<MemoryVectorStore>());
}

std::vector<std::string> ShardDataDirs(const ServiceOptions& options) {
  std::vector<std::string> dirs;
  auto add = [&dirs](const std::string& dir) {
    const std::string clean = std::filesystem::path(dir).lexically_normal().string();
    if (std::find(dirs.begin(), dirs.end(), clean) == dirs.end()) dirs.push_back(clean);
  };
  const bool persistent = StoreOnDisk(options.vector_store);
  if (persistent && IsAsciiBlank(options.vector_path)) {
    add(std::string(kDefaultVectorPath));
  } else if ((persistent || options.id_index_capacity > 0) && !IsAsciiBlank(options.vector_path)) {
    add(options.vector_path);
  }
  if (!options.wal_path.empty()) add(DirName(options.wal_path));
  if (!options.snapshot_path.empty()) add(DirName(options.snapshot_path));
  return dirs;
}

Result<std::vector<DirLock>> LockDataDirs(const std::vector<std::string>& dirs, const ServiceOptions& options) {
  const StorageSecurityOptions modes = NormalizeStorageSecurityOptions(options.storage_security);
  return LockDirectories(dirs, DirLockOptions{.file_system = options.file_system,
                                              .dir_mode = modes.dir_mode,
                                              .file_mode = modes.file_mode});
}

Service::Service(Parts parts)
    : dir_locks_(std::move(parts.dir_locks)),
      core_(std::move(parts.settings), std::move(parts.persistence)),
      view_(std::move(parts.view), parts.scan_in_view),
      store_(std::move(parts.store), core_.health),
      resolver_(std::move(parts.resolver)),
      ann_(core_.settings, std::move(parts.ann_builder), view_, store_, resolver_),
      metric_ann_(core_, std::move(parts.metric_ann_factory), store_, resolver_),
      text_(core_, store_, metadata_),
      metadata_(core_, text_),
      writes_(core_, store_, ann_, metadata_),
      search_(SearchParts{core_.settings, view_, store_, resolver_, ann_, metric_ann_, metadata_, text_}),
      transfer_(TransferParts{core_, view_, store_, resolver_, ann_, metric_ann_, text_, metadata_, writes_},
      parts.transfer) {
  // Closed newest first: the ANN indexes go before the resolver and the
  // store whose rows they may read.
  core_.components = {&view_, &store_, &resolver_, &ann_, &metric_ann_, &text_, &metadata_};
}

Service::~Service() {
  Error err = Close();
  if (!err.ok()) fmt::print(stderr, "vector service: close: {}\n", err.message());
}

Result<std::unique_ptr<Service>> NewServiceWithDeps(ServiceOptions opts, ServiceDeps deps) {
  const auto started = std::chrono::steady_clock::now();
  opts.ann_options = ApplyANNProfile(opts.ann_profile, opts.ann_options);

  const bool segmented = opts.vector_store == config::StoreKind::kSegment;
  // The id-index and the store share the directory the store falls back to.
  if (segmented && IsAsciiBlank(opts.vector_path)) opts.vector_path = std::string(kDefaultVectorPath);
  // Before any part reads or writes them: two servers writing one directory
  // would each lose what the other acknowledged. A directory that cannot be
  // made stops the open here rather than failing every write.
  Result<std::vector<DirLock>> dir_locks = LockDataDirs(ShardDataDirs(opts), opts);
  if (!dir_locks.ok()) return dir_locks.error();
  if (!deps.vector_store) {
    auto at = std::chrono::steady_clock::now();
    auto store = NewDefaultVectorStoreWithLocationCapacity(opts.vector_store, opts.vector_path, opts.storage_security,
                                                           opts.sync_every, opts.location_index_capacity);
    if (!store.ok()) return store.error();
    deps.vector_store = std::move(*store);
    StartupTrace("vector-store-open", at);
  }
  if (!deps.id_resolver && opts.id_index_capacity > 0) {
    auto resolver = OpenIDIndex(opts.vector_path, opts.id_index_capacity,
                                NormalizeStorageSecurityOptions(opts.storage_security).dir_mode);
    if (!resolver.ok()) return resolver.error();
    deps.id_resolver = std::move(*resolver);
  }

  // A persistent store reads its files: a batch of changes they refuse is
  // held in front of every read until they take it, as the memory store's
  // arena holds it.
  if (deps.vector_store->IsPersistent()) {
    deps.vector_store = std::make_shared<OwedChangesStore>(std::move(deps.vector_store));
  }
  Service::Parts parts;
  parts.dir_locks = std::move(*dir_locks);
  // Built or injected, the store is reached through the read cache when that
  // is on; the store itself is returned when it is off.
  std::shared_ptr<VectorStore> beneath_cache = deps.vector_store;
  parts.store = NewCachedVectorStore(std::move(deps.vector_store), opts.cache);
  // The segment store serves reads itself: no second copy of every vector
  // in memory, also when an index was injected. Behind the cache, which
  // offers no walk, the view walks the store beneath it.
  // A store that holds its values in memory and scans them in place (the
  // memory store's arena) is the only copy too: the view keeps the IDs
  // alone, and the exact scan walks the store's arena through it.
  const bool in_memory_scan = !beneath_cache->IsPersistent() &&
                              beneath_cache->Capabilities().Has(StoreCapability::kScan32);
  if (segmented) {
    parts.view = std::make_shared<StoreBackedIndex>(parts.store, std::move(beneath_cache));
  } else if (deps.index) {
    parts.view = std::move(deps.index);
  } else if (in_memory_scan) {
    parts.view = std::make_shared<StoreBackedIndex>(parts.store, std::move(beneath_cache),
                                                    StoreBackedIndexOptions{.keep_ids = true, .scan_order = true});
    parts.scan_in_view = true;
  } else {
    parts.view = std::make_shared<index::Index>();
  }
  parts.resolver = deps.id_resolver ? std::move(deps.id_resolver) : std::make_shared<MemoryIDResolver>();
  parts.ann_builder = opts.ann_builder;
  parts.metric_ann_factory = std::move(deps.metric_ann_factory);
  if (!parts.metric_ann_factory) {
    parts.metric_ann_factory = [](const ann::Options& options, int64_t segment_max_nodes) {
      return std::shared_ptr<ann::ApproximateIndex>(ann::NewSegmentedIndex(options, segment_max_nodes));
    };
  }

  ShardSettings& st = parts.settings;
  st.max_vector_dim = opts.max_vector_dim;
  st.max_k = opts.max_k;
  st.snapshot_path = opts.snapshot_path;
  st.wal_path = opts.wal_path;
  st.snapshot_every = opts.snapshot_every;
  st.search_mode = NormalizeSearchMode(opts.search_mode);
  st.ann_mode = st.search_mode == "ann";
  st.ann_profile = NormalizeANNProfile(opts.ann_profile);
  st.ann_options = opts.ann_options;
  st.ann_segment_max_nodes = opts.ann_segment_max_nodes;
  st.ann_staged_ingest_min_batch = opts.ann_staged_ingest_min_batch;
  st.ann_eval_sample_rate = std::clamp<int64_t>(opts.ann_eval_sample_rate, 0, 100);
  st.ann_adaptive = opts.ann_adaptive;
  st.ann_min_candidates = opts.ann_min_candidates;
  st.ann_max_probe = opts.ann_max_probe;
  st.ann_segmented = segmented;
  st.vector_store_kind = opts.vector_store;
  st.sync_every = opts.sync_every > 0 ? opts.sync_every : kDefaultSyncEvery;
  st.vector_path = opts.vector_path;
  st.storage_security = NormalizeStorageSecurityOptions(opts.storage_security);
  st.fs = opts.file_system != nullptr ? opts.file_system : FileSystem::Default();

  if (!deps.persistence) {
    deps.persistence = std::make_shared<SnapshotWALBackend>(
        SnapshotWALOptions{.snapshot_path = opts.snapshot_path,
                           .wal_path = opts.wal_path,
                           .security = st.storage_security,
                           .sync_every = static_cast<int>(std::min<int64_t>(st.sync_every, INT32_MAX))});
  }
  if (opts.replicator) {
    deps.persistence = std::make_shared<ReplicatedPersistence>(std::move(deps.persistence), opts.replicator);
  }
  parts.persistence = std::move(deps.persistence);
  parts.transfer.max_reservations = opts.prebuilt_max_reserved_ids > 0
                                        ? opts.prebuilt_max_reserved_ids
                                        : config::DefaultInt("transfer.max_reserved_ids");
      parts.transfer.reservation_expiry = opts.prebuilt_reservation_expiry > std::chrono::nanoseconds::zero()
                                          ? opts.prebuilt_reservation_expiry
                                          : config::DefaultDuration("transfer.expiry");

  std::unique_ptr<Service> s(new Service(std::move(parts)));
  s->ann_.Init(std::move(deps.ann_index));

  auto restore_started = std::chrono::steady_clock::now();
  if (Error err = s->writes_.Restore(); !err.ok()) {
    // Nothing was handed out yet: close the parts without writing anything.
    {
      std::lock_guard lock(s->close_mu_);
      s->closed_ = true;
    }
    return err;
  }
  // Prebuilt-ANN transactions left open by a crash are finished before
  // anyone can write.
  if (Error err = s->transfer_.Recover(); !err.ok()) {
    {
      std::lock_guard lock(s->close_mu_);
      s->closed_ = true;
    }
    return Wrap(err, "recover prebuilt ANN transactions");
  }
  s->transfer_.RemoveStaleFiles();
  StartupTrace("restore-state", restore_started);
  StartupTrace("service-total", started);
  return s;
}

Result<std::unique_ptr<VectorService>> OpenShardWithDeps(ServiceOptions options, ServiceDeps deps) {
  Result<std::unique_ptr<Service>> opened = NewServiceWithDeps(std::move(options), std::move(deps));
  if (!opened.ok()) return opened.error();
  return std::unique_ptr<VectorService>(std::move(*opened));
}

Result<std::unique_ptr<VectorService>> OpenShard(const ServiceOptions& options) {
  return OpenShardWithDeps(options, {});
}

// ---- the role ------------------------------------------------------------------------

Error Service::AddVector(const std::string& id, const std::vector<double>& values) {
  return writes_.AddVectors({index::Vector{id, values, {}}});
}

Error Service::AddVectors(const std::vector<index::Vector>& vectors) { return writes_.AddVectors(vectors); }

Error Service::AddVectors32(const std::vector<VectorBatch32>& vectors) {
  const int64_t staged_min = core_.settings.ann_staged_ingest_min_batch;
  const bool staged = staged_min > 0 && static_cast<int64_t>(vectors.size()) >= staged_min;
  return writes_.IngestFloat32(vectors, staged);
}

Error Service::AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                                     const Metadata& metadata) {
  return writes_.AddVectorWithMetadata(id, values, metadata);
}

Error Service::AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                                      const std::vector<Metadata>& metadata) {
  return writes_.AddVectorsWithMetadata(vectors, metadata);
}

Result<PreparedVectors> Service::PrepareVectors(std::vector<index::Vector> vectors, std::vector<Metadata> metadata) {
  return writes_.PrepareVectors(std::move(vectors), std::move(metadata));
}

Error Service::AddPreparedVectors(PreparedVectors& batch) { return writes_.AddPreparedVectors(batch); }

Error Service::DeleteVector(const std::string& id) { return writes_.Delete(id); }

Error Service::WriteChanges(std::span<const VectorChange> changes) { return writes_.WriteChanges(changes); }

Result<index::Vector> Service::GetVector(const std::string& id) {
  if (IsAsciiBlank(id)) return ErrInvalidID;
  return store_.store().GetVector(id);
}

std::vector<index::Vector> Service::ListVectors() {
  // A listing carries no error, as a page does not: a store that cannot
  // read every vector lists none (the checked page reports why).
  return store_.ListSorted().value_or({});
}

ListVectorsPage Service::ListVectorsPage(const ListVectorsOptions& opts) {
  // A page carries no error: a store that cannot list its IDs lists none.
  Result<core::ListVectorsPage> page = store_.Page(opts, /*strict=*/false);
  if (!page.ok()) return {};
  return std::move(*page);
}

Result<ListVectorsPage> Service::ListVectorsPageChecked(const ListVectorsOptions& opts) {
  // A vector the store cannot read fails the page: a copy reading pages
  // would otherwise pass over it unseen.
  return store_.Page(opts, /*strict=*/true);
}

Result<std::vector<SearchResult>> Service::Search(const std::vector<double>& values, int64_t k) {
  return search_.Search(values, k);
}

Result<std::vector<BatchSearchResult>> Service::SearchBatch(const std::vector<BatchSearchQuery>& queries) {
  return search_.SearchBatch(queries);
}

Result<std::vector<SearchResult>> Service::SearchFiltered(const std::vector<double>& values, int64_t k,
                                                          const VectorFilter& filter) {
  return search_.SearchFilteredMetric(values, k, filter, kMetricL2);
}

Result<std::vector<SearchResult>> Service::SearchFilteredMetric(const std::vector<double>& values, int64_t k,
                                                                const VectorFilter& filter,
                                                                const DistanceMetric& metric) {
  return search_.SearchFilteredMetric(values, k, filter, metric);
}

Result<std::vector<SearchResult>> Service::SearchStructured(const std::vector<double>& values, int64_t k,
                                                            const StructuredFilter& filter,
                                                            const DistanceMetric& metric) {
  return search_.SearchStructured(values, k, filter, metric);
}

Error Service::WarmMetricANN(const std::vector<DistanceMetric>& metrics) { return metric_ann_.Warm(metrics); }

Result<Metadata> Service::VectorMetadata(const std::string& id) { return metadata_.For(id).value_or(Metadata()); }

Result<std::map<std::string, Metadata>> Service::VectorMetadataBatch(const std::vector<std::string>& ids) {
  return metadata_.Batch(ids);
}

Result<int64_t> Service::VectorCount() { return store_.Count(); }

Error Service::ReplayDeltasSince(uint64_t offset, DeltaVisitor fn) {
  // No service lock: the log holds its own through the replay.
  DeltaLog* log = store_.ChangeLog();
  if (log == nullptr) return ErrDeltaLogUnavailable;
  return log->ReplaySince(offset, fn);
}

uint64_t Service::CurrentDeltaOffset() {
  // Writes hold the write lock, so the offset never falls inside a write.
  std::lock_guard lock(core_.write_mu);
  return store_.DeltaOffset();
}

Error Service::PersistenceHealth() { return core_.health.PersistenceHealth(); }

Error Service::Health() {
  // Writes may still succeed through the WAL while the snapshot cannot be
  // written (a full disk): not healthy until the service writes its files
  // again, or a probe of the path that failed finds it writable.
  const ShardSettings& settings = core_.settings;
  core_.health.RecheckFailedWrites(settings);
  if (Error err = PersistenceHealth(); !err.ok()) return Wrap(err, "persistence is failing");
  // A persistent store writes under the vector path; the memory store's
  // vectors live in the snapshot and the WAL.
  FileSystem& fs = *settings.fs;
  if (store_.persistent()) {
    Error err = IsAsciiBlank(settings.vector_path) ? Error::New(ErrorCode::kInvalidArgument, "directory is empty")
                                                   : fs.EnsureWritableDir(settings.vector_path);
    if (!err.ok()) return Wrap(err, "vector path is not writable");
    return Error();
  }
  if (Error err = EnsureWritableParent(fs, settings.snapshot_path); !err.ok()) {
    return Wrap(err, "snapshot path is not writable");
  }
  if (Error err = EnsureWritableParent(fs, settings.wal_path); !err.ok()) return Wrap(err, "wal path is not writable");
  return Error();
}

// ---- checkpoint and close ------------------------------------------------------

Error Service::Checkpoint() {
  std::lock_guard lock(core_.write_mu);
  if (Error err = writes_.SyncPersistence(); !err.ok()) return err;
  if (Error err = transfer_.SettleLocked(); !err.ok()) return err;
  if (Error err = ann_.SaveCheckpointFromStore(); !err.ok()) return err;
  ann_.MarkCheckpointSaved();
  return {};
}

Error Service::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return close_err_;
  }
  // A published segment whose catalog entry or checkpoint failed gets them
  // now; failing again, the next start finishes it from its journal entry.
  Error settle = transfer_.Settle();
  Error err = CloseOnce(true);
  return settle.ok() ? err : Join({settle, err});
}

Error Service::Retire() { return CloseOnce(false); }

Error Service::CloseOnce(bool write_ann_checkpoint) {
  std::lock_guard lock(close_mu_);
  if (closed_) return close_err_;
  closed_ = true;

  std::vector<Error> errs{writes_.SyncPersistence()};
  const std::vector<Component*>& components = core_.components;
  for (size_t i = components.size(); i-- > 0;) components[i]->Close(write_ann_checkpoint, errs);
  errs.push_back(core_.log.Close());
  close_err_ = Join(errs);
  return close_err_;
}

}  // namespace brindlow::core
