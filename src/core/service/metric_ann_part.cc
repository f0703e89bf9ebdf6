// The per-metric ANN indexes: built from the store on first use or at
// warm-up, kept in step with ingest and delete, dropped when keeping them
// in step fails, and closed with the shard.
#include "core/service/internal/metric_ann_part.h"

#include <mutex>

#include "fmt/format.h"
#include "index/ann/segmented/segmented_index.h"
#include "vector/distance.h"

namespace brindlow::core {

namespace {

// A candidate that keeps being replaced between the lookup and the query.
const Error ErrMetricANNReplaced =
    Error::New(ErrorCode::kUnavailable, "per-metric ANN index was replaced during the search");
constexpr int kMetricANNAttempts = 3;

}  // namespace

MetricANNPart::MetricANNPart(ShardCore& core, MetricANNFactory factory, StorePart& store, ResolverPart& resolver)
    : core_(core), factory_(std::move(factory)), store_(store), resolver_(resolver) {}

Error MetricANNPart::FailureLocked(std::string_view metric) const {
  auto it = failed_.find(metric);
  if (it == failed_.end()) return {};
  if (it->second.first != core_.write_generation.load()) return {};
  return it->second.second;
}

Result<std::shared_ptr<ann::ApproximateIndex>> MetricANNPart::Index(const DistanceMetric& metric) {
  auto look = [&]() -> Result<std::shared_ptr<ann::ApproximateIndex>> {
    std::shared_lock lock(mu_);
    if (map_) {
      auto it = map_->find(metric);
      if (it != map_->end()) return it->second;
    }
    // A build that failed over the shard as it is now would fail again:
    // the caller scans instead of holding every write back for a new pass.
    if (Error err = FailureLocked(metric); !err.ok()) return err;
    return std::shared_ptr<ann::ApproximateIndex>();
  };
  if (auto found = look(); !found.ok() || *found) return found;

  // Held to the end, so no write comes between the pass over the store and
  // the storing of the index.
  std::lock_guard write(core_.write_mu);
  if (auto found = look(); !found.ok() || *found) return found;

  const uint64_t generation = core_.write_generation.load();
  auto built = BuildLocked(metric);
  std::unique_lock lock(mu_);
  if (!built.ok()) {
    failed_[metric] = {generation, built.error()};
    return built.error();
  }
  failed_.erase(metric);
  if (!map_) map_.emplace();
  (*map_)[metric] = *built;
  return *built;
}

Result<std::shared_ptr<ann::ApproximateIndex>> MetricANNPart::BuildLocked(const DistanceMetric& metric) {
  const ShardSettings& settings = core_.settings;
  ann::Options options = settings.ann_options;
  options.metric = metric;
  options.quantize_segments = true;
  options.diversified_pruning = true;
  const int64_t limit = settings.SegmentMaxNodes();
  std::shared_ptr<ann::ApproximateIndex> idx = factory_(options, limit);

  std::vector<ann::BatchVector32> batch;
  batch.reserve(static_cast<size_t>(std::min<int64_t>(limit, 1 << 16)));
  Error err;
  auto visit = [&](std::string_view id, std::span<const float> values) {
    auto internal = resolver_.Assign(id);
    if (!internal.ok()) {
      err = internal.error();
      return false;
    }
    batch.push_back(ann::BatchVector32{*internal, std::vector<float>(values.begin(), values.end())});
    if (static_cast<int64_t>(batch.size()) < limit) return true;
    err = idx->AddBatch32(batch);
    batch.clear();
    return err.ok();
  };
  VectorStore& store = store_.store();
  // The store's walk, or its reporting one: a vector the store cannot read
  // fails the build rather than going missing from the index.
  Error walk = store.Capabilities().Has(StoreCapability::kRange32) ? store.RangeVectors32(visit)
                                                                   : store.ScanVectors32(visit);
  if (err.ok()) err = walk;
  if (err.ok() && !batch.empty()) err = idx->AddBatch32(batch);
  if (!err.ok()) {
    (void)idx->Close();
    return err;
  }
  return idx;
}

Error MetricANNPart::Search(const DistanceMetric& metric, std::span<const double> values,
                            const ann::SearchParams& params, std::vector<ann::Neighbor>& out) {
  Error err = ErrMetricANNReplaced;
  for (int attempt = 0; attempt < kMetricANNAttempts && err.Is(ErrMetricANNReplaced); attempt++) {
    auto idx = Index(metric);
    if (!idx.ok()) return idx.error();
    // Under the read side, so a drop or close waits for this query.
    std::shared_lock lock(mu_);
    if (!map_) continue;
    auto it = map_->find(metric);
    if (it == map_->end() || it->second != *idx) continue;
    err = (*idx)->Search(values, params, out);
  }
  return err;
}

Error MetricANNPart::Warm(const std::vector<DistanceMetric>& metrics) {
  if (!core_.settings.ann_mode) return {};
  for (const DistanceMetric& metric : metrics) {
    if (!IsValidMetric(metric)) return ErrInvalidMetric;
    if (metric == kMetricL2) continue;  // the main index serves it
    auto idx = Index(metric);
    if (!idx.ok()) return Wrap(idx.error(), fmt::format("warm metric ANN {}", metric));
  }
  return {};
}

Error MetricANNPart::AddLocked(const WriteBatch& in) {
  std::shared_lock lock(mu_);
  if (!map_ || map_->empty()) return {};
  if (!in.float32()) {
    std::vector<ann::BatchVector> batch;
    batch.reserve(in.size());
    for (const index::Vector& v : in.wide()) {
      auto internal = resolver_.Assign(v.id);
      if (!internal.ok()) return internal.error();
      batch.push_back(ann::BatchVector{*internal, v.values});
    }
    for (const auto& [metric, idx] : *map_) {
      // The base answers AddBatch one vector at a time where it is not offered.
      if (Error err = idx->AddBatch(batch); !err.ok()) return err;
    }
    return {};
  }
  std::vector<ann::BatchVector32> batch;
  batch.reserve(in.size());
  for (const VectorBatch32& v : in.narrow()) {
    auto internal = resolver_.Assign(v.id);
    if (!internal.ok()) return internal.error();
    batch.push_back(ann::BatchVector32{*internal, v.values});
  }
  for (const auto& [metric, idx] : *map_) {
    if (Error err = idx->AddBatch32(batch); !err.ok()) return err;
  }
  return {};
}

std::vector<std::shared_ptr<ann::ApproximateIndex>> MetricANNPart::Take() {
  std::vector<std::shared_ptr<ann::ApproximateIndex>> taken;
  std::unique_lock lock(mu_);
  if (map_) {
    for (auto& [metric, idx] : *map_) taken.push_back(std::move(idx));
  }
  map_.reset();
  return taken;
}

void MetricANNPart::Invalidate() {
  // Closed outside the lock: a close may wait for the index's own workers.
  for (const auto& idx : Take()) (void)idx->Close();
}

void MetricANNPart::Stats(ServiceStats& st) const {
  std::shared_lock lock(mu_);
  if (!map_) return;
  st.ann_metric_indexes = static_cast<int64_t>(map_->size());
  for (const auto& [metric, idx] : *map_) {
    const ann::Stats s = idx->Stats();
    st.ann_metric_nodes += s.nodes - s.deleted;
    if (!idx->Capabilities().Has(ann::AnnCapability::kMemoryStats)) continue;
    const ann::MemoryStats ms = idx->MemoryStats();
    st.ann_vector_bytes += ms.vector_bytes;
    st.ann_adjacency_bytes += ms.adjacency_bytes;
    st.ann_map_bytes += ms.map_bytes;
    st.ann_route_bytes += ms.route_bytes;
    st.ann_structural_bytes += ms.total_bytes;
    st.ann_metric_structural_bytes += ms.total_bytes;
  }
}

// ---- the write path ------------------------------------------------------------------

Error MetricANNPart::Apply(WriteBatch& batch, WriteRecord& rec) {
  if (batch.prebuilt_staging()) {
    // Rebuilt from the store on next use, once it holds the batch.
    Invalidate();
    return {};
  }
  if (!rec.removed_internal.empty()) {
    {
      std::shared_lock lock(mu_);
      if (map_) {
        for (const auto& [metric, idx] : *map_) {
          for (const auto& [id, internal] : rec.removed_internal) idx->DeleteVector(internal);
        }
      }
    }
    rec.metric_ann_removed_batch = true;
  }
  if (batch.size() == 0) return {};
  rec.metric_ann_touched = true;
  if (Error err = AddLocked(batch); !err.ok()) {
    // Part of the batch may be in them: they are built afresh on next use.
    Invalidate();
    return err;
  }
  return {};
}

Error MetricANNPart::ApplyDelete(WriteRecord& rec) {
  {
    std::shared_lock lock(mu_);
    if (map_) {
      for (const auto& [metric, idx] : *map_) idx->DeleteVector(*rec.deleted_internal);
    }
  }
  rec.metric_ann_removed = true;
  return {};
}

void MetricANNPart::Undo(const WriteRecord& rec) {
  if (!rec.metric_ann_touched) return;
  std::shared_lock lock(mu_);
  if (!map_) return;
  const PreviousVersions previous(rec.written);
  for (const auto& [metric, idx] : *map_) {
    for (const auto& [id, internal] : rec.ann_touched) {
      if (const index::Vector* prev = previous.Of(id)) {
        (void)idx->AddVector(internal, prev->values);
      } else {
        idx->DeleteVector(internal);
      }
    }
  }
}

bool MetricANNPart::PutBackRemoved(std::string_view id, const std::vector<double>& values) {
  auto again = resolver_.Assign(id);
  if (!again.ok()) return false;
  std::shared_lock lock(mu_);
  if (!map_) return true;
  bool taken = true;
  for (const auto& [metric, idx] : *map_) {
    if (!idx->AddVector(*again, values).ok()) taken = false;
  }
  return taken;
}

void MetricANNPart::AfterUndo(const WriteRecord& rec) {
  bool refused = rec.metric_ann_removed && !PutBackRemoved(rec.deleted->id, rec.deleted->values);
  if (rec.metric_ann_removed_batch) {
    const PreviousVersions previous(rec.written);
    for (const auto& [id, internal] : rec.removed_internal) {
      const index::Vector* prev = previous.Of(id);
      if (prev != nullptr && !PutBackRemoved(id, prev->values)) {
        refused = true;
        break;
      }
    }
  }
  if (refused) Invalidate();
}

void MetricANNPart::Close(bool, std::vector<Error>& errs) {
  std::vector<Error> closed;
  for (const auto& idx : Take()) closed.push_back(idx->Close());
  errs.push_back(Join(closed));
}

}  // namespace brindlow::core
