// The single-precision ingest: a store that takes float32 batches itself
// (the segment store) gets them as they came, with no double copy and no
// WAL lines; any other store goes through AddVectors on double copies.
#include <cmath>

#include "absl/container/flat_hash_set.h"
#include "base/strings.h"
#include "core/service/service.h"
#include "vector/distance.h"

namespace brindlow::core {

namespace {

const Error ErrStagedPublicationNotOffered =
    Error::New(ErrorCode::kUnimplemented, "segmented ANN index does not support staged publication");

}  // namespace

Error Service::IngestFloat32(const std::vector<VectorBatch32>& vectors, bool staged) {
  if (vectors.empty()) return {};
  if (!vector_store_->Capabilities().Has(StoreCapability::kFloat32BatchUpsert)) {
    std::vector<index::Vector> wide;
    wide.reserve(vectors.size());
    for (const VectorBatch32& v : vectors) {
      if (v.values.empty()) return ErrInvalidValues;
      wide.push_back(index::Vector{v.id, vector::ToFloat64(v.values), {}});
    }
    return AddVectors(wide);
  }
  std::lock_guard lock(persist_mu_);
  if (Error err = IngestFloat32Locked(vectors, staged); !err.ok()) return err;
  MaybeSnapshot();
  return {};
}

Error Service::IngestFloat32Locked(const std::vector<VectorBatch32>& vectors, bool staged) {
  for (const VectorBatch32& v : vectors) {
    if (IsAsciiBlank(v.id)) return ErrInvalidID;
    if (v.values.empty()) return ErrInvalidValues;
    if (static_cast<int64_t>(v.values.size()) > max_vector_dim_) {
      return WithLimit(ErrVectorDimTooHigh, max_vector_dim_);
    }
    for (float x : v.values) {
      if (!std::isfinite(x)) return ErrValuesNotFinite;
    }
  }

  write_generation_.fetch_add(1);
  IngestUndo undo;
  if (index_->Capabilities().Has(index::VectorIndexCapability::kAddVectors32)) {
    std::vector<index::Vector32> batch;
    batch.reserve(vectors.size());
    for (const VectorBatch32& v : vectors) batch.push_back(index::Vector32{v.id, v.values});
    // All or nothing: a refused batch left the view as it was.
    if (Error err = index_->AddVectors32(batch); !err.ok()) return err;
    for (const VectorBatch32& v : vectors) undo.index_added.push_back(v.id);
  } else {
    for (const VectorBatch32& v : vectors) {
      if (Error err = index_->AddVector32(v.id, v.values); !err.ok()) {
        RollbackAddedVectors(undo);
        return err;
      }
      undo.index_added.push_back(v.id);
    }
  }

  if (Error err = RecordPreviousVersions(vectors.size(), [&](size_t i) { return std::string_view(vectors[i].id); },
                                         undo);
      !err.ok()) {
    RollbackAddedVectors(undo);
    return err;
  }
  undo.store_written = true;  // a failing batch write may have stored part of it
  if (Error err = vector_store_->UpsertVectors32(vectors); !err.ok()) {
    RollbackAddedVectors(undo);
    return err;
  }

  if (Error err = AddANNVectors32(vectors, staged, undo); !err.ok()) {
    RollbackAddedVectors(undo);
    return err;
  }

  undo.metric_ann_touched = true;
  if (Error err = AddMetricANNVectors32Locked(vectors); !err.ok()) {
    InvalidateMetricANNLocked();
    RollbackAddedVectors(undo);
    return err;
  }

  std::vector<std::string_view> ids;
  ids.reserve(vectors.size());
  for (const VectorBatch32& v : vectors) ids.push_back(v.id);
  IndexTextIDsLocked(ids);
  ann_checkpoint_dirty_ = true;
  return {};
}

Error Service::AddANNVectors32(const std::vector<VectorBatch32>& vectors, bool staged, IngestUndo& undo) {
  std::shared_ptr<ann::ApproximateIndex> idx = CurrentANNIndex();
  const ann::AnnCapabilities caps = idx->Capabilities();
  bool publish = false;
  if (staged) {
    if (!caps.Has(ann::AnnCapability::kStagedPublish)) return ErrStagedPublicationNotOffered;
    // A publication refuses IDs the index holds: those batches replace
    // through the insert path, which retires the older copies.
    auto mapped = AnyIDMapped(vectors.size(), [&](size_t i) { return std::string_view(vectors[i].id); });
    if (!mapped.ok()) return mapped.error();
    publish = !*mapped;
  }

  std::vector<ann::BatchVector32> batch;
  batch.reserve(vectors.size());
  for (const VectorBatch32& v : vectors) {
    auto internal = AssignID(v.id);
    if (!internal.ok()) return internal.error();
    undo.ann_touched.emplace_back(v.id, *internal);
    batch.push_back(ann::BatchVector32{*internal, v.values});
  }
  if (publish) {
    std::vector<ann::BatchVector> wide;
    wide.reserve(batch.size());
    for (const ann::BatchVector32& v : batch) wide.push_back(ann::BatchVector{v.id, vector::ToFloat64(v.values)});
    return idx->BuildAndPublishBatch(wide);
  }
  // The base inserts one vector at a time where batches are not offered.
  return idx->AddBatch32(batch);
}

Result<bool> Service::AnyIDMapped(size_t n, absl::FunctionRef<std::string_view(size_t)> id_at) const {
  if (!id_resolver_->Capabilities().Has(ResolverCapability::kExternalLookup)) return true;
  absl::flat_hash_set<std::string_view> seen;
  seen.reserve(n);
  for (size_t i = 0; i < n; i++) {
    const std::string_view id = id_at(i);
    if (!seen.insert(id).second) return true;  // the batch itself repeats it
    auto internal = id_resolver_->LookupExternalID(id);
    if (!internal.ok()) return internal.error();
    if (internal->has_value()) return true;
  }
  return false;
}

}  // namespace brindlow::core
