#include "api/server.h"
#include "core/service/service.h"
#include "core/storage/storage_security.h"

namespace brindlow::api {

// The node's own Service from the completed server options.
Result<std::shared_ptr<core::VectorService>> newNodeService(const ServerOptions& opts) {
  using options_internal::ToLower;
  using options_internal::TrimSpace;
  if (ToLower(TrimSpace(opts.ANNBackend)) == "ivf") {
    // The IVF builder needs the service's internal IDs; until it is wired
    // the node refuses rather than silently using the graph index.
    return Error::New("search.ann_backend \"ivf\" is not available in this build; leave it empty for the graph index");
  }
  core::ServiceOptions so;
  so.MaxVectorDim = opts.MaxVectorDim;
  so.MaxK = opts.MaxK;
  so.SnapshotPath = opts.SnapshotPath;
  so.WALPath = opts.WALPath;
  so.SnapshotEvery = opts.SnapshotEvery;
  so.SearchMode = opts.SearchMode;
  so.ANNProfile = opts.ANNProfile;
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
  Result<std::unique_ptr<core::Service>> svc = core::NewServiceWithDeps(std::move(so), core::ServiceDeps{});
  if (!svc.ok()) return svc.error();
  return std::shared_ptr<core::VectorService>(std::move(*svc));
}

}  // namespace brindlow::api
