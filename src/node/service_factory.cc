#include "base/strings.h"
#include "core/shard/layout_record.h"
#include "core/shard/sharded_service.h"
#include "core/service/shard.h"
#include "core/storage/storage_security.h"
#include "index/ann/ivf/ivf_adapter.h"
#include "node/node.h"

namespace brindlow::node {

core::ServiceOptions ServiceOptionsFor(const front::ServerOptions& opts) {
  core::ServiceOptions so;
  if (TrimAsciiLower(opts.ann_backend) == "ivf") {
    // Trains on every stored vector and hands back an empty index: the
    // service fills it under its resolver's internal IDs.
    so.ann_builder = [centroids = opts.ivf_centroids,
                     nprobe = opts.ivf_nprobe](const std::vector<index::Vector>& vectors)
        -> Result<std::shared_ptr<ann::ApproximateIndex>> {
      auto built = ann::BuildIVFANNIndex(vectors, centroids, nprobe);
      if (!built.ok()) return built.error();
      return std::shared_ptr<ann::ApproximateIndex>(std::move(*built));
    };
  }
  so.max_vector_dim = opts.max_vector_dim;
  so.max_k = opts.max_k;
  so.snapshot_path = opts.snapshot_path;
  so.wal_path = opts.wal_path;
  so.snapshot_every = opts.snapshot_every;
  so.search_mode = opts.search_mode;
  so.ann_profile = opts.ann_profile;
  so.ann_options.m = static_cast<int>(opts.ann_m);
  so.ann_options.ef_construction = static_cast<int>(opts.ann_ef_construct);
  so.ann_options.ef_search = static_cast<int>(opts.ann_ef_search);
  so.ann_options.quantize_segments = opts.ann_quantize_segments;
  so.ann_options.segment_routing = opts.ann_segment_routing;
  so.ann_options.diversified_pruning = opts.ann_diversified_pruning;
  so.ann_options.seed = 0;
  so.ann_options.metric = "";
  so.ann_segment_max_nodes = opts.ann_segment_max_nodes;
  so.ann_staged_ingest_min_batch = opts.ann_staged_ingest_min_batch;
  so.ann_eval_sample_rate = opts.ann_eval_sample_rate;
  so.ann_adaptive = opts.ann_adaptive;
  so.ann_min_candidates = opts.ann_min_candidates;
  so.ann_max_probe = opts.ann_max_probe;
  so.prebuilt_max_reserved_ids = opts.transfer_max_reserved_ids;
  so.prebuilt_reservation_expiry = opts.transfer_expiry;
  so.vector_store = opts.vector_store;
  so.vector_path = opts.vector_path;
  so.location_index_capacity = opts.location_index_capacity;
  so.id_index_capacity = opts.id_index_capacity;
  so.cache = core::CacheOptions{opts.cache_enabled, opts.cache_max_bytes, opts.cache_max_items, opts.cache_ttl};
  // A mode left blank is the store's default: private under strict modes.
  so.storage_security = core::StorageSecurityOptions{opts.strict_file_perms,
                                                    core::ParseFileMode(opts.storage_dir_mode, 0),
                                                    core::ParseFileMode(opts.storage_file_mode, 0)};
  so.sync_every = opts.sync_every;
  return so;
}

Result<std::shared_ptr<core::VectorService>> NewNodeService(const front::ServerOptions& opts) {
  const core::ServiceOptions so = ServiceOptionsFor(opts);
  // Data a sharded layout wrote here would be hidden, and new writes would
  // land beside it.
  if (Error err = core::CheckUnshardedDataDirs(so); !err.ok()) return err;
  Result<std::unique_ptr<core::VectorService>> svc = core::OpenShard(so);
  if (!svc.ok()) return svc.error();
  return std::shared_ptr<core::VectorService>(std::move(*svc));
}

Result<std::shared_ptr<core::VectorService>> NewShardedNodeService(const front::ServerOptions& opts) {
  const core::ServiceOptions so = ServiceOptionsFor(opts);
  Result<std::unique_ptr<core::ShardedService>> built = Error::New(ErrorCode::kInternal, "no layout built");
  // Only this exact spelling routes by durable IDs; the configured IDs of
  // any other routing are not used.
  if (opts.shard_routing == "rendezvous-v1") {
    built = core::NewShardedServiceWithIDs(so, opts.shard_ids, opts.shard_fanout, core::OpenShard);
    if (!built.ok()) return Wrap(built.error(), "build rendezvous shard router");
  } else {
    built = core::NewShardedService(so, opts.shard_count, opts.shard_fanout, core::OpenShard);
    if (!built.ok()) return built.error();
  }
  return std::shared_ptr<core::VectorService>(std::move(*built));
}

}  // namespace brindlow::node
