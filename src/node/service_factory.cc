#include "base/strings.h"
#include "core/shard/layout_record.h"
#include "core/shard/sharded_service.h"
#include "core/service/shard.h"
#include "core/storage/storage_security.h"
#include "index/ann/ivf/ivf_adapter.h"
#include "node/node.h"

namespace brindlow::node {

// The shard options the settings filled, with the IVF builder when that
// backend is chosen.
core::ServiceOptions ServiceOptionsFor(const front::ServerOptions& opts) {
  core::ServiceOptions so = opts.shard;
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
