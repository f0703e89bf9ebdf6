#include <cstdio>

#include <fmt/format.h>

#include "base/file_system.h"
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

Error MakeStorageModesStrict(const core::ServiceOptions& opts) {
  if (!opts.storage_security.strict_file_permissions) return {};
  FileSystem& fs = opts.file_system != nullptr ? *opts.file_system : *FileSystem::Default();
  Result<std::vector<core::OwnedPath>> owned = core::OwnedStoragePaths(opts);
  if (!owned.ok()) return Wrap(owned.error(), "strict file permissions");
  Result<int64_t> changed = core::TightenStorageModes(fs, *owned, opts.storage_security);
  if (!changed.ok()) return Wrap(changed.error(), "strict file permissions");
  if (*changed > 0) {
    const core::StorageSecurityOptions modes = core::NormalizeStorageSecurityOptions(opts.storage_security);
    fmt::print(stderr,
               "strict file permissions: {} files and directories left from before made private ({:04o}, {:04o})\n",
               *changed, modes.dir_mode, modes.file_mode);
  }
  return {};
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
