// Per-metric ANN indexes: one segmented index per "cosine" or
// "inner_product", built from the store on first use or at warm-up, kept in
// step with ingest and delete, dropped when keeping it in step fails, and
// closed with the service. Never persisted.
#include <mutex>

#include "fmt/format.h"
#include "core/service/service.h"
#include "core/service/internal/write_path.h"
#include "index/ann/segmented/segmented_index.h"
#include "vector/distance.h"

namespace brindlow::core {

Error Service::MetricANNFailureLocked(std::string_view metric) const {
  auto it = metric_ann_failed_.find(metric);
  if (it == metric_ann_failed_.end()) return {};
  if (it->second.first != write_generation_.load()) return {};
  return it->second.second;
}

Result<std::shared_ptr<ann::ApproximateIndex>> Service::MetricANNIndex(const DistanceMetric& metric) {
  auto look = [&]() -> Result<std::shared_ptr<ann::ApproximateIndex>> {
    std::shared_lock lock(metric_ann_mu_);
    if (metric_ann_) {
      auto it = metric_ann_->find(metric);
      if (it != metric_ann_->end()) return it->second;
    }
    // A build that failed over the shard as it is now would fail again:
    // the caller scans instead of holding every write back for a new pass.
    if (Error err = MetricANNFailureLocked(metric); !err.ok()) return err;
    return std::shared_ptr<ann::ApproximateIndex>();
  };
  if (auto found = look(); !found.ok() || *found) return found;

  // Held to the end, so no write comes between the pass over the store and
  // the storing of the index.
  std::lock_guard persist(persist_mu_);
  if (auto found = look(); !found.ok() || *found) return found;

  const uint64_t generation = write_generation_.load();
  auto built = BuildMetricANNLocked(metric);
  std::unique_lock lock(metric_ann_mu_);
  if (!built.ok()) {
    metric_ann_failed_[metric] = {generation, built.error()};
    return built.error();
  }
  metric_ann_failed_.erase(metric);
  if (!metric_ann_) metric_ann_.emplace();
  (*metric_ann_)[metric] = *built;
  return *built;
}

Result<std::shared_ptr<ann::ApproximateIndex>> Service::BuildMetricANNLocked(const DistanceMetric& metric) {
  ann::Options options = ann_options_;
  options.metric = metric;
  options.quantize_segments = true;
  options.diversified_pruning = true;
  const int64_t limit = ann_segment_max_nodes_ > 0 ? ann_segment_max_nodes_ : ann::kDefaultSegmentMaxNodes;
  std::shared_ptr<ann::ApproximateIndex> idx = metric_ann_factory_(options, limit);

  std::vector<ann::BatchVector32> batch;
  batch.reserve(static_cast<size_t>(std::min<int64_t>(limit, 1 << 16)));
  Error err;
  auto visit = [&](std::string_view id, std::span<const float> values) {
    auto internal = AssignID(id);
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
  if (vector_store_->Capabilities().Has(StoreCapability::kRange32)) {
    Error walk = vector_store_->RangeVectors32(visit);
    if (err.ok()) err = walk;
  } else {
    for (const index::Vector& v : vector_store_->ListVectors()) {
      std::vector<float> values = vector::ToFloat32(v.values);
      if (!visit(v.id, values)) break;
    }
  }
  if (err.ok() && !batch.empty()) err = idx->AddBatch32(batch);
  if (!err.ok()) {
    (void)idx->Close();
    return err;
  }
  return idx;
}

Error Service::WarmMetricANN(const std::vector<DistanceMetric>& metrics) {
  if (!ann_mode_) return {};
  for (const DistanceMetric& metric : metrics) {
    if (!IsValidMetric(metric)) return ErrInvalidMetric;
    if (metric == kMetricL2) continue;  // the main index serves it
    auto idx = MetricANNIndex(metric);
    if (!idx.ok()) return Wrap(idx.error(), fmt::format("warm metric ANN {}", metric));
  }
  return {};
}

Error Service::AddMetricANNVectorsLocked(const WriteBatch& in) {
  std::shared_lock lock(metric_ann_mu_);
  if (!metric_ann_ || metric_ann_->empty()) return {};
  if (!in.float32()) {
    std::vector<ann::BatchVector> batch;
    batch.reserve(in.size());
    for (const index::Vector& v : in.wide()) {
      auto internal = AssignID(v.id);
      if (!internal.ok()) return internal.error();
      batch.push_back(ann::BatchVector{*internal, v.values});
    }
    for (const auto& [metric, idx] : *metric_ann_) {
      // The base answers AddBatch one vector at a time where it is not offered.
      if (Error err = idx->AddBatch(batch); !err.ok()) return err;
    }
    return {};
  }
  std::vector<ann::BatchVector32> batch;
  batch.reserve(in.size());
  for (const VectorBatch32& v : in.narrow()) {
    auto internal = AssignID(v.id);
    if (!internal.ok()) return internal.error();
    batch.push_back(ann::BatchVector32{*internal, v.values});
  }
  for (const auto& [metric, idx] : *metric_ann_) {
    if (Error err = idx->AddBatch32(batch); !err.ok()) return err;
  }
  return {};
}

void Service::DeleteMetricANNVectorLocked(int64_t internal_id) {
  std::shared_lock lock(metric_ann_mu_);
  if (!metric_ann_) return;
  for (const auto& [metric, idx] : *metric_ann_) idx->DeleteVector(internal_id);
}

std::vector<std::shared_ptr<ann::ApproximateIndex>> Service::TakeMetricANN() {
  std::vector<std::shared_ptr<ann::ApproximateIndex>> taken;
  std::unique_lock lock(metric_ann_mu_);
  if (metric_ann_) {
    for (auto& [metric, idx] : *metric_ann_) taken.push_back(std::move(idx));
  }
  metric_ann_.reset();
  return taken;
}

void Service::InvalidateMetricANNLocked() {
  // Closed outside the lock: a close may wait for the index's own workers.
  for (const auto& idx : TakeMetricANN()) (void)idx->Close();
}

Error Service::CloseMetricANN() {
  std::vector<Error> errs;
  for (const auto& idx : TakeMetricANN()) errs.push_back(idx->Close());
  return Join(errs);
}

void Service::MetricANNStats(ServiceStats& st) const {
  std::shared_lock lock(metric_ann_mu_);
  if (!metric_ann_) return;
  st.ann_metric_indexes = static_cast<int64_t>(metric_ann_->size());
  for (const auto& [metric, idx] : *metric_ann_) {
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

}  // namespace brindlow::core
