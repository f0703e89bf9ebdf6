/*
 * Builds the node's vector service by copying the completed server options field by field into
 * core::ServiceOptions. It adds an IVF index builder only when the ANN backend names ivf, then
 * hands everything to core::NewServiceWithDeps with a default-constructed ServiceDeps. A
 * construction error is returned as is, and success comes back as a shared VectorService.
 */
#include "api/server.h"
#include "core/service/service.h"
#include "core/storage/storage_security.h"
#include "index/ann/ivf_adapter.h"

namespace brindlow::api {

// The node's own Service from the completed server options.
Result<std::shared_ptr<core::VectorService>> newNodeService(const ServerOptions& opts) {
  using options_internal::ToLower;
  using options_internal::TrimSpace;
  core::ServiceOptions so;
  // Matching ignores case and surrounding whitespace, so " IVF " also selects this builder; any
  // other value leaves ANNBuilder at its default.
  if (ToLower(TrimSpace(opts.ANNBackend)) == "ivf") {
    // Trains on every stored vector and hands back an empty index: the
    // service fills it under its resolver's internal IDs.
    so.ANNBuilder = [centroids = opts.IVFCentroids,
                     nprobe = opts.IVFNProbe](const std::vector<index::Vector>& vectors)
        -> Result<std::shared_ptr<ann::ANNIndex>> {
      // The centroid and probe counts are captured by value, so the builder stays usable after
      // opts is gone; a build error is passed through unchanged.
      auto built = ann::BuildIVFANNIndex(vectors, centroids, nprobe);
      if (!built.ok()) return built.error();
      return std::shared_ptr<ann::ANNIndex>(std::move(*built));
    };
  }
  so.MaxVectorDim = opts.MaxVectorDim;
  so.MaxK = opts.MaxK;
  so.SnapshotPath = opts.SnapshotPath;
  so.WALPath = opts.WALPath;
  so.SnapshotEvery = opts.SnapshotEvery;
  so.SearchMode = opts.SearchMode;
  so.ANNProfile = opts.ANNProfile;
  // The three graph parameters are narrowed to int by static_cast, so values beyond int range do
  // not carry over intact.
  so.ANNOptions.M = static_cast<int>(opts.ANNM);
  so.ANNOptions.EfConstruction = static_cast<int>(opts.ANNEfConstruct);
  so.ANNOptions.EfSearch = static_cast<int>(opts.ANNEfSearch);
  so.ANNOptions.QuantizeSegments = opts.ANNQuantizeSegments;
  so.ANNOptions.SegmentRouting = opts.ANNSegmentRouting;
  so.ANNOptions.DiversifiedPruning = opts.ANNDiversifiedPruning;
  so.ANNOptions.Seed = 0;
  so.ANNOptions.Metric = "";
  so.ANNSegmentMaxNodes = opts.ANNSegmentMaxNodes;
  so.ANNStagedIngestMinBatch = opts.ANNStagedIngestMinBatch;
  so.ANNEvalSampleRate = opts.ANNEvalSampleRate;
  so.ANNAdaptive = opts.ANNAdaptive;
  so.ANNMinCandidates = opts.ANNMinCandidates;
  so.ANNMaxProbe = opts.ANNMaxProbe;
  so.VectorStore = opts.VectorStore;
  so.VectorPath = opts.VectorPath;
  so.LocationIndexCapacity = opts.LocationIndexCapacity;
  so.IDIndexCapacity = opts.IDIndexCapacity;
  so.Cache = core::CacheOptions{opts.CacheEnabled, opts.CacheMaxBytes, opts.CacheMaxItems, opts.CacheTTL};
  so.StorageSecurity = core::StorageSecurityOptions{opts.StrictFilePerms,
                                                    core::ParseFileMode(opts.StorageDirMode, 0755),
                                                    core::ParseFileMode(opts.StorageFileMode, 0644)};
  so.SyncEvery = opts.SyncEvery;
  // so is moved into the call, so it must not be read afterwards.
  Result<std::unique_ptr<core::Service>> svc = core::NewServiceWithDeps(std::move(so), core::ServiceDeps{});
  if (!svc.ok()) return svc.error();
  return std::shared_ptr<core::VectorService>(std::move(*svc));
}

}  // namespace brindlow::api
