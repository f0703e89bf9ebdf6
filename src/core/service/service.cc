// Construction, profiles, the start-up trace and the accessors of Service.
#include "core/service/service.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/file_system.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "core/storage/disk_id_resolver.h"
#include "core/storage/file_vector_store.h"
#include "core/storage/memory_id_resolver.h"
#include "core/storage/memory_vector_store.h"
#include "core/storage/segment_vector_store.h"
#include "core/service/internal/store_backed_index.h"
#include "core/service/internal/write_path.h"
#include "core/storage/startup_trace.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/segmented/segmented_index.h"
#include "index/index.h"

namespace brindlow::core {

namespace {

// Buffer capacities of new pooled lists.
size_t ANNResultCapacity(int64_t max_k) { return max_k >= 1 && max_k <= 63 ? static_cast<size_t>(max_k) : 64; }
size_t QueryCapacity(int64_t max_dim) { return max_dim > 0 ? static_cast<size_t>(max_dim) : 1; }
constexpr size_t kPreparedBatchCapacity = 64;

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
  if (!opened.ok()) return opened.error();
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
  if (p == "fast") {
    out.m = 8, out.ef_construction = 32, out.ef_search = 32;
  } else if (p == "quality") {
    out.m = 32, out.ef_construction = 128, out.ef_search = 128;
  } else {
    out.m = 16, out.ef_construction = 64, out.ef_search = 64;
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

Service::Service(const ServiceOptions& opts)
    : ann_result_pool_(ANNResultCapacity(opts.max_k)),
      query32_pool_(QueryCapacity(opts.max_vector_dim)),
      batch_query32_pool_(QueryCapacity(opts.max_vector_dim)),
      batch_query64_pool_(QueryCapacity(opts.max_vector_dim)),
      batch_prepared_pool_(kPreparedBatchCapacity) {}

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

  std::unique_ptr<Service> s(new Service(opts));
  // Built or injected, the store is reached through the read cache when that
  // is on; the store itself is returned when it is off.
  std::shared_ptr<VectorStore> beneath_cache = deps.vector_store;
  s->vector_store_ = NewCachedVectorStore(std::move(deps.vector_store), opts.cache);
  s->ann_segmented_ = segmented;
  s->vector_store_kind_ = opts.vector_store;
  // The segment store serves reads itself: no second copy of every vector
  // in memory, also when an index was injected. Behind the cache, which
  // offers no walk, the view walks the store beneath it.
  // A store that holds its values in memory and scans them in place (the
  // memory store's arena) is the only copy too: the view keeps the IDs
  // alone, and the exact scan walks the store's arena through it.
  const bool in_memory_scan = !beneath_cache->IsPersistent() &&
                              beneath_cache->Capabilities().Has(StoreCapability::kScan32);
  if (segmented) {
    s->index_ = std::make_shared<StoreBackedIndex>(s->vector_store_, std::move(beneath_cache));
  } else if (deps.index) {
    s->index_ = std::move(deps.index);
  } else if (in_memory_scan) {
    s->index_ = std::make_shared<StoreBackedIndex>(s->vector_store_, std::move(beneath_cache),
                                                   StoreBackedIndexOptions{.keep_ids = true, .scan_order = true});
    s->exact_scan_in_view_ = true;
  } else {
    s->index_ = std::make_shared<index::Index>();
  }

  s->ann_options_ = opts.ann_options;
  s->ann_builder_ = opts.ann_builder;
  s->ann_segment_max_nodes_ = opts.ann_segment_max_nodes;
  if (deps.ann_index) {
    s->ann_index_ = std::move(deps.ann_index);
  } else if (s->ann_builder_) {
    auto built = s->ann_builder_(s->vector_store_->ListVectors());
    if (built.ok() && *built) {
      s->ann_index_ = std::move(*built);
      s->ann_builder_active_ = true;
    }
  }
  if (!s->ann_index_) s->ann_index_ = s->NewDefaultANNIndex();

  s->id_resolver_ = deps.id_resolver ? std::move(deps.id_resolver) : std::make_shared<MemoryIDResolver>();
  s->metric_ann_factory_ = std::move(deps.metric_ann_factory);
  if (!s->metric_ann_factory_) {
    s->metric_ann_factory_ = [](const ann::Options& options, int64_t segment_max_nodes) {
      return std::shared_ptr<ann::ApproximateIndex>(ann::NewSegmentedIndex(options, segment_max_nodes));
    };
  }

  s->sync_every_ = opts.sync_every > 0 ? opts.sync_every : kDefaultSyncEvery;
  s->storage_security_ = NormalizeStorageSecurityOptions(opts.storage_security);
  if (!deps.persistence) {
    deps.persistence = std::make_shared<SnapshotWALBackend>(
        SnapshotWALOptions{.snapshot_path = opts.snapshot_path,
                           .wal_path = opts.wal_path,
                           .security = s->storage_security_,
                           .sync_every = static_cast<int>(std::min<int64_t>(s->sync_every_, INT32_MAX))});
  }
  if (opts.replicator) {
    deps.persistence = std::make_shared<ReplicatedPersistence>(std::move(deps.persistence), opts.replicator);
  }
  s->persistence_ = std::move(deps.persistence);

  s->max_vector_dim_ = opts.max_vector_dim;
  s->max_k_ = opts.max_k;
  s->snapshot_path_ = opts.snapshot_path;
  s->wal_path_ = opts.wal_path;
  s->snapshot_every_ = opts.snapshot_every;
  s->search_mode_ = NormalizeSearchMode(opts.search_mode);
  s->ann_mode_ = s->search_mode_ == "ann";
  s->ann_profile_ = NormalizeANNProfile(opts.ann_profile);
  s->ann_staged_ingest_min_batch_ = opts.ann_staged_ingest_min_batch;
  s->ann_eval_sample_rate_ = std::clamp<int64_t>(opts.ann_eval_sample_rate, 0, 100);
  s->ann_adaptive_ = opts.ann_adaptive;
  s->ann_min_candidates_ = opts.ann_min_candidates;
  s->ann_max_probe_ = opts.ann_max_probe;
  s->vector_path_ = opts.vector_path;
  s->max_prebuilt_reservations_ = opts.prebuilt_max_reserved_ids > 0
                                      ? opts.prebuilt_max_reserved_ids
                                      : config::DefaultInt("transfer.max_reserved_ids");
  s->prebuilt_reservation_expiry_ = opts.prebuilt_reservation_expiry > std::chrono::nanoseconds::zero()
                                        ? opts.prebuilt_reservation_expiry
                                        : config::DefaultDuration("transfer.expiry");
  s->fs_ = opts.file_system != nullptr ? opts.file_system : FileSystem::Default();
  s->components_ = s->NewComponents();
  s->transfer_ = s->NewTransferRole();

  auto restore_started = std::chrono::steady_clock::now();
  if (Error err = s->RestoreState(); !err.ok()) {
    // Nothing was handed out yet: close the parts without writing anything.
    {
      std::lock_guard lock(s->close_mu_);
      s->closed_ = true;
    }
    return err;
  }
  // Prebuilt-ANN transactions left open by a crash are finished before
  // anyone can write.
  if (Error err = s->RecoverPrebuiltANNTransactions(); !err.ok()) {
    {
      std::lock_guard lock(s->close_mu_);
      s->closed_ = true;
    }
    return Wrap(err, "recover prebuilt ANN transactions");
  }
  s->RemoveStalePrebuiltFiles();
  StartupTrace("restore-state", restore_started);
  StartupTrace("service-total", started);
  return s;
}

std::shared_ptr<ann::ApproximateIndex> Service::NewDefaultANNIndex() const {
  if (ann_segmented_) return std::make_shared<ann::SegmentedIndex>(ann_options_, ann_segment_max_nodes_);
  return std::make_shared<ann::GraphIndex>(ann_options_, 0);
}

std::shared_ptr<ann::ApproximateIndex> Service::CurrentANNIndex() const {
  std::shared_lock lock(ann_mu_);
  return ann_index_;
}

bool Service::ANNBuilderActive() const {
  std::shared_lock lock(ann_mu_);
  return ann_builder_active_;
}

bool Service::UsesPersistentVectorStore() const {
  return vector_store_->IsPersistent();
}

Error Service::Health() {
  // Writes may still succeed through the WAL while the snapshot cannot be
  // written (a full disk): not healthy until the service writes its files
  // again, or a probe of the path that failed finds it writable.
  RecheckFailedWrites();
  if (Error err = PersistenceHealth(); !err.ok()) return Wrap(err, "persistence is failing");
  // A persistent store writes under the vector path; the memory store's
  // vectors live in the snapshot and the WAL.
  if (UsesPersistentVectorStore()) {
    Error err = IsAsciiBlank(vector_path_) ? Error::New(ErrorCode::kInvalidArgument, "directory is empty")
                                           : fs_->EnsureWritableDir(vector_path_);
    if (!err.ok()) return Wrap(err, "vector path is not writable");
    return Error();
  }
  if (Error err = EnsureWritableParent(*fs_, snapshot_path_); !err.ok()) return Wrap(err, "snapshot path is not writable");
  if (Error err = EnsureWritableParent(*fs_, wal_path_); !err.ok()) return Wrap(err, "wal path is not writable");
  return Error();
}

Result<int64_t> Service::AssignID(std::string_view id) { return id_resolver_->AssignID(id); }

Result<std::optional<std::string>> Service::LookupID(int64_t internal_id) const {
  return id_resolver_->LookupID(internal_id);
}

Error Service::RemoveID(std::string_view id, std::optional<int64_t> internal_id) {
  if (!internal_id && id_resolver_->Capabilities().Has(ResolverCapability::kExternalLookup)) {
    auto found = id_resolver_->LookupExternalID(id);
    if (!found.ok()) return found.error();
    internal_id = *found;
  }
  if (internal_id) mapping_keeper_->BeforeRemove(*internal_id, id);
  return id_resolver_->RemoveID(id);
}

}  // namespace brindlow::core
