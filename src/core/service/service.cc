// Construction, profiles, the start-up trace and the accessors of Service.
#include "core/service/service.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "absl/strings/ascii.h"
#include "fmt/format.h"
#include "core/storage/memory_id_resolver.h"
#include "core/storage/memory_vector_store.h"
#include "index/ann/ann_index.h"
#include "index/ann/segmented_index.h"
#include "index/index.h"

namespace brindlow::core {

namespace {

std::string TrimLower(std::string_view s) {
  std::string out(absl::StripAsciiWhitespace(absl::string_view(s.data(), s.size())));
  absl::AsciiStrToLower(&out);
  return out;
}

// Go's fmtFrac: the digits of v below 10^prec, trailing zeros dropped, with
// the point; v becomes the integer part.
std::string FormatFraction(uint64_t& v, int prec) {
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  return digits;
}

// Buffer capacities of new pooled lists.
size_t ANNResultCapacity(int64_t maxK) { return maxK >= 1 && maxK <= 63 ? static_cast<size_t>(maxK) : 64; }
size_t QueryCapacity(int64_t maxDim) { return maxDim > 0 ? static_cast<size_t>(maxDim) : 1; }

}  // namespace

std::string normalizeANNProfile(std::string_view profile) {
  std::string p = TrimLower(profile);
  if (p == "fast" || p == "quality" || p == "custom") return p;
  return "balanced";
}

ann::Options applyANNProfile(std::string_view profile, const ann::Options& options) {
  std::string p = normalizeANNProfile(profile);
  if (p == "custom") return options;
  ann::Options out;
  if (p == "fast") {
    out.M = 8, out.EfConstruction = 32, out.EfSearch = 32;
  } else if (p == "quality") {
    out.M = 32, out.EfConstruction = 128, out.EfSearch = 128;
  } else {
    out.M = 16, out.EfConstruction = 64, out.EfSearch = 64;
  }
  out.Seed = options.Seed;
  out.QuantizeSegments = options.QuantizeSegments;
  out.SegmentRouting = options.SegmentRouting;
  out.DiversifiedPruning = options.DiversifiedPruning;
  if (options.M > 0) out.M = options.M;
  if (options.EfConstruction > 0) out.EfConstruction = options.EfConstruction;
  if (options.EfSearch > 0) out.EfSearch = options.EfSearch;
  return out;
}

std::string normalizeSearchMode(std::string_view mode) { return TrimLower(mode) == "ann" ? "ann" : "exact"; }

std::string formatGoDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000000000ULL) {
    // Below a second: one unit, fractions as needed.
    int prec = 0;
    const char* unit = "";
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3, unit = "µs";
    } else {
      prec = 6, unit = "ms";
    }
    std::string frac = FormatFraction(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = FormatFraction(u, 9);  // u is now whole seconds
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

void startupTrace(std::string_view phase, std::chrono::steady_clock::time_point started) {
  const char* raw = std::getenv("VECTOR_DB_STARTUP_TRACE");
  if (raw == nullptr || TrimLower(raw) != "true") return;
  auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  fmt::print(stderr, "brindlow startup phase={} duration={}\n", phase, formatGoDuration(elapsed));
}

Result<std::shared_ptr<VectorStore>> newDefaultVectorStoreWithLocationCapacity(std::string_view mode,
                                                                                std::string_view path,
                                                                                StorageSecurityOptions security,
                                                                                int64_t syncEvery,
                                                                                uint64_t locationCapacity) {
  std::string kind = TrimLower(mode);
  if (kind == "disk" || kind == "file" || kind == "segment" || kind == "segmented") {
    return Error::New(fmt::format("vector_store \"{}\": the {} store is not available in this build", kind,
                                  kind == "segment" || kind == "segmented" ? "segment" : "single-file"));
  }
  return std::shared_ptr<VectorStore>(std::make_shared<MemoryVectorStore>());
}

Service::Service(const ServiceOptions& opts)
    : annResultPool_(ANNResultCapacity(opts.MaxK)),
      query32Pool_(QueryCapacity(opts.MaxVectorDim)),
      batchQuery32Pool_(QueryCapacity(opts.MaxVectorDim)) {}

Service::~Service() {
  Error err = Close();
  if (err) fmt::print(stderr, "vector service: close: {}\n", err.message());
}

Result<std::unique_ptr<Service>> NewServiceWithDeps(ServiceOptions opts, ServiceDeps deps) {
  const auto started = std::chrono::steady_clock::now();
  opts.ANNOptions = applyANNProfile(opts.ANNProfile, opts.ANNOptions);

  // Settings whose parts do not exist yet are refused here, by name, rather
  // than quietly served by something else.
  std::string storeKind = TrimLower(opts.VectorStore);
  if (!deps.VectorStore) {
    auto at = std::chrono::steady_clock::now();
    auto store = newDefaultVectorStoreWithLocationCapacity(opts.VectorStore, opts.VectorPath, opts.StorageSecurity,
                                                           opts.SyncEvery, opts.LocationIndexCapacity);
    if (!store.ok()) return store.error();
    deps.VectorStore = std::move(*store);
    startupTrace("vector-store-open", at);
  } else if (storeKind == "segment" || storeKind == "segmented") {
    return Error::New(fmt::format("vector_store \"{}\": the segment store and its index view are not available "
                                  "in this build",
                                  storeKind));
  }
  if (opts.Cache.Enabled) {
    return Error::New("cache.enabled: the read cache is not available in this build");
  }
  if (!deps.IDResolver && opts.IDIndexCapacity > 0) {
    return Error::New("id_index_capacity: the on-disk ID resolver is not available in this build");
  }

  std::unique_ptr<Service> s(new Service(opts));
  s->index_ = deps.Index ? std::move(deps.Index) : std::make_shared<index::Index>();
  s->vectorStore_ = std::move(deps.VectorStore);

  s->annOptions_ = opts.ANNOptions;
  s->annBuilder_ = opts.ANNBuilder;
  s->annSegmentMaxNodes_ = opts.ANNSegmentMaxNodes;
  if (deps.ANNIndex) {
    s->annIndex_ = std::move(deps.ANNIndex);
  } else if (s->annBuilder_) {
    auto built = s->annBuilder_(s->vectorStore_->ListVectors());
    if (built.ok() && *built) {
      s->annIndex_ = std::move(*built);
      s->annBuilderActive_ = true;
    }
  }
  if (!s->annIndex_) s->annIndex_ = s->newDefaultANNIndex();

  s->idResolver_ = deps.IDResolver ? std::move(deps.IDResolver) : std::make_shared<MemoryIDResolver>();
  s->errorAwareResolver_ = dynamic_cast<ErrorAwareIDResolver*>(s->idResolver_.get());

  s->syncEvery_ = opts.SyncEvery > 0 ? opts.SyncEvery : 1;
  s->storageSecurity_ = normalizeStorageSecurityOptions(opts.StorageSecurity);
  if (!deps.Persistence) {
    deps.Persistence = newSnapshotWALBackendWithOptions(opts.SnapshotPath, opts.WALPath, s->storageSecurity_,
                                                        static_cast<int>(std::min<int64_t>(s->syncEvery_, INT32_MAX)));
  }
  if (opts.Replicator) {
    deps.Persistence = std::make_shared<replicatedPersistence>(std::move(deps.Persistence), opts.Replicator);
  }
  s->persistence_ = std::move(deps.Persistence);

  s->maxVectorDim_ = opts.MaxVectorDim;
  s->maxK_ = opts.MaxK;
  s->snapshotPath_ = opts.SnapshotPath;
  s->walPath_ = opts.WALPath;
  s->snapshotEvery_ = opts.SnapshotEvery;
  s->searchMode_ = normalizeSearchMode(opts.SearchMode);
  s->annMode_ = s->searchMode_ == "ann";
  s->annProfile_ = normalizeANNProfile(opts.ANNProfile);
  s->annStagedIngestMinBatch_ = opts.ANNStagedIngestMinBatch;
  s->annEvalSampleRate_ = std::clamp<int64_t>(opts.ANNEvalSampleRate, 0, 100);
  s->annAdaptive_ = opts.ANNAdaptive;
  s->annMinCandidates_ = opts.ANNMinCandidates;
  s->annMaxProbe_ = opts.ANNMaxProbe;
  s->vectorPath_ = opts.VectorPath;

  auto restoreStarted = std::chrono::steady_clock::now();
  if (Error err = s->restoreState(); !err.ok()) {
    // Nothing was handed out yet: close the parts without writing anything.
    {
      std::lock_guard lock(s->closeMu_);
      s->closed_ = true;
    }
    return err;
  }
  // Prebuilt-ANN transactions left open by a crash are finished here once
  // the prebuilt transfer exists.
  startupTrace("restore-state", restoreStarted);
  startupTrace("service-total", started);
  return s;
}

std::shared_ptr<ann::ANNIndex> Service::newDefaultANNIndex() const {
  return std::make_shared<ann::AnnIndex>(annOptions_, 0);
}

std::shared_ptr<ann::ANNIndex> Service::currentANNIndex() const {
  std::shared_lock lock(annMu_);
  return annIndex_;
}

bool Service::annBuilderActive() const {
  std::shared_lock lock(annMu_);
  return annBuilderActive_;
}

bool Service::usesPersistentVectorStore() const {
  auto* p = dynamic_cast<PersistentVectorStore*>(vectorStore_.get());
  return p != nullptr && p->IsPersistent();
}

Result<int64_t> Service::assignID(std::string_view id) {
  if (errorAwareResolver_ != nullptr) return errorAwareResolver_->AssignID(id);
  return idResolver_->Assign(id);
}

Result<std::optional<std::string>> Service::lookupID(int64_t internalID) const {
  if (errorAwareResolver_ != nullptr) return errorAwareResolver_->LookupID(internalID);
  return idResolver_->Lookup(internalID);
}

Error Service::removeID(std::string_view id) {
  if (errorAwareResolver_ != nullptr) return errorAwareResolver_->RemoveID(id);
  idResolver_->Remove(id);
  return {};
}

Result<int64_t> Service::VectorCount() {
  if (auto* counter = dynamic_cast<VectorCounter*>(vectorStore_.get())) return counter->VectorCount();
  return static_cast<int64_t>(vectorStore_->ListVectors().size());
}

ServiceStats Service::Stats() {
  ServiceStats st;
  st.ShardCount = 1;
  auto ann = currentANNIndex();
  ann::Stats as = ann->Stats();
  st.SearchRequestsTotal = stats_.searchRequestsTotal.load();
  st.ExactSearchesTotal = stats_.exactSearchesTotal.load();
  st.ANNSearchesTotal = stats_.annSearchesTotal.load();
  st.ANNSearchHitsTotal = stats_.annSearchHitsTotal.load();
  st.ANNSearchFallbacks = stats_.annSearchFallbacks.load();
  st.ANNSearchErrorsTotal = stats_.annSearchErrorsTotal.load();
  st.ANNCandidatesReturned = stats_.annCandidatesReturned.load();
  st.ANNEvalSamplesTotal = stats_.annEvalSamplesTotal.load();
  st.ANNEvalTop1Matches = stats_.annEvalTop1Matches.load();
  st.ANNEvalOverlapResults = stats_.annEvalOverlapResults.load();
  st.ANNEvalComparedResults = stats_.annEvalComparedResults.load();
  st.ANNNodes = as.Nodes;
  st.ANNDeleted = as.Deleted;
  st.ANNProfile = annProfile_;
  st.ANNM = annOptions_.M;
  st.ANNEfConstruction = annOptions_.EfConstruction;
  st.ANNEfSearch = annOptions_.EfSearch;
  st.ANNSegmentRouting = annOptions_.SegmentRouting;
  st.ANNDiversifiedPruning = annOptions_.DiversifiedPruning;
  st.ANNCheckpointLoaded = annCheckpointLoaded_.load();
  if (auto* m = dynamic_cast<ann::MemoryStatser*>(ann.get())) {
    ann::MemoryStats ms = m->MemoryStats();
    st.ANNVectorBytes = ms.VectorBytes;
    st.ANNAdjacencyBytes = ms.AdjacencyBytes;
    st.ANNMapBytes = ms.MapBytes;
    st.ANNRouteBytes = ms.RouteBytes;
    st.ANNStructuralBytes = ms.TotalBytes;
  }
  // Per-metric indexes join the figures here once they exist.
  if (auto* sc = dynamic_cast<ann::SegmentedIndex*>(ann.get())) {
    st.ANNSegments = sc->SegmentCount();
  } else {
    st.ANNSegments = st.ANNNodes > 0 ? 1 : 0;
  }
  if (auto* d = dynamic_cast<DiskStatsReader*>(vectorStore_.get())) {
    DiskStoreStats ds = d->DiskStats();
    st.DiskFileBytes = ds.FileBytes;
    st.DiskRecords = ds.Records;
    st.DiskStaleRecords = ds.StaleRecords;
    st.DiskCompactionsTotal = ds.Compactions;
    st.DiskCompactionActive = ds.CompactionActive;
    st.DiskSegments = ds.Segments;
  }
  return st;
}

}  // namespace brindlow::core
