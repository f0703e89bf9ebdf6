// Ingest: validation, the writes to every structure of the shard, the WAL
// lines, and the rollback of a failed call.
#include <cfloat>
#include <cmath>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/strings.h"
#include "core/service/service.h"
#include "vector/distance.h"

namespace brindlow::core {

namespace {

// The smallest magnitude that single precision rounds to infinity: FLT_MAX
// plus half of its last unit (FLT_MAX is odd, so the tie rounds up).
constexpr double kFloat32Overflow = static_cast<double>(FLT_MAX) + 0x1p103;

}  // namespace

// A value that is NaN, infinite or beyond single precision would be stored
// as a non-finite float: it poisons every distance computed against it and
// cannot be written to the snapshot. Such values are input errors.
bool AllFiniteForFloat32(std::span<const double> values) {
  for (double v : values) {
    if (!(std::fabs(v) < kFloat32Overflow)) return false;  // also false for NaN
  }
  return true;
}

Error Service::ValidateVector(std::string_view id, size_t dims, std::span<const double> values) const {
  if (IsAsciiBlank(id)) return ErrInvalidID;
  if (dims == 0) return ErrInvalidValues;
  if (static_cast<int64_t>(dims) > max_vector_dim_) return WithLimit(ErrVectorDimTooHigh, max_vector_dim_);
  if (!AllFiniteForFloat32(values)) return ErrValuesNotFinite;
  return {};
}

Error Service::AddVector(const std::string& id, const std::vector<double>& values) {
  return AddVectors({index::Vector{id, values, {}}});
}

Error Service::ValidateBatch(const std::vector<index::Vector>& vectors) const {
  // The whole batch is validated before any structure is touched, so an
  // invalid vector never costs a rollback.
  for (const index::Vector& v : vectors) {
    if (Error err = ValidateVector(v.id, v.values.size(), v.values); !err.ok()) return err;
  }
  return {};
}

Error Service::PrepareBatch(const std::vector<index::Vector>& vectors, PreparedBatch* out) const {
  if (Error err = ValidateBatch(vectors); !err.ok()) return err;
  // Narrowing and encoding cost about as much as the writes themselves;
  // done here, they hold no other writer up.
  // A graph that reads the store's rows needs no values of its own.
  const std::shared_ptr<ann::ApproximateIndex> idx = CurrentANNIndex();
  if (idx->Capabilities().Has(ann::AnnCapability::kBatchAdd32) && !LendsRows(*idx)) {
    out->narrow.resize(vectors.size());
    for (size_t i = 0; i < vectors.size(); i++) out->narrow[i].values = vector::ToFloat32(vectors[i].values);
  }
  if (!UsesPersistentVectorStore() && persistence_->Capabilities().Has(PersistenceCapability::kEncodedAppend)) {
    out->wal.emplace();
    if (Error err = EncodeWALUpserts(vectors, &*out->wal); !err.ok()) return err;
  }
  return {};
}

Error Service::AddVectors(const std::vector<index::Vector>& vectors) {
  if (vectors.empty()) return ErrInvalidValues;
  PreparedBatch prepared;
  if (Error err = PrepareBatch(vectors, &prepared); !err.ok()) return err;
  std::lock_guard lock(persist_mu_);
  if (Error err = IngestLocked(vectors, prepared); !err.ok()) return err;
  MaybeSnapshot();
  return {};
}

Error Service::IngestLocked(const std::vector<index::Vector>& vectors, PreparedBatch& prepared) {
  // From here the shard may change: a remembered failed per-metric build
  // is worth a new try.
  write_generation_.fetch_add(1);
  IngestUndo undo;
  for (const index::Vector& v : vectors) {
    if (Error err = index_->AddVector(v); !err.ok()) {
      RollbackAddedVectors(undo);
      return err;
    }
    undo.index_added.push_back(v.id);
  }

  if (Error err = RecordPreviousVersions(vectors.size(), [&](size_t i) { return std::string_view(vectors[i].id); },
                                         undo);
      !err.ok()) {
    RollbackAddedVectors(undo);
    return err;
  }
  undo.store_written = true;  // a failing batch write may have stored part of it
  if (Error err = UpsertVectors(vectors); !err.ok()) {
    RollbackAddedVectors(undo);
    return err;
  }

  if (Error err = AddANNVectors(vectors, prepared.narrow, undo); !err.ok()) {
    RollbackAddedVectors(undo);
    return err;
  }

  undo.metric_ann_touched = true;
  if (Error err = AddMetricANNVectorsLocked(vectors); !err.ok()) {
    // Part of the batch may be in them: they are built afresh on next use.
    InvalidateMetricANNLocked();
    RollbackAddedVectors(undo);
    return err;
  }

  // A builder that failed earlier (nothing to train on yet) is tried again.
  if (ann_builder_ && !ANNBuilderActive()) RebuildANNLocked();

  if (!UsesPersistentVectorStore()) {
    Error err;
    if (prepared.wal) {
      err = AppendWALText(*prepared.wal);
    } else {
      std::vector<WALOp> ops;
      ops.reserve(vectors.size());
      for (const index::Vector& v : vectors) ops.push_back(WALOp{"upsert", v.id, v.values, {}, {}});
      err = AppendWALBatch(ops);
    }
    if (!err.ok()) {
      RollbackAddedVectors(undo);
      return err;
    }
  }

  // Last, so that a rollback never has text to take back.
  IndexTextLocked(vectors);
  ann_checkpoint_dirty_ = true;
  return {};
}

// The versions the store holds now, so a rollback can put them back (an
// index view over the store accepts existing IDs, and the store replaces).
Error Service::RecordPreviousVersions(size_t n, absl::FunctionRef<std::string_view(size_t)> id_at,
                                      IngestUndo& undo) {
  absl::flat_hash_set<std::string_view> seen;
  seen.reserve(n);
  for (size_t i = 0; i < n; i++) {
    const std::string_view id = id_at(i);
    if (!seen.insert(id).second) continue;
    auto prev = vector_store_->GetVector(id);
    if (!prev.ok() && !prev.error().Is(index::ErrVectorNotFound)) return prev.error();
    undo.written.emplace_back(id, prev.ok() ? std::optional<index::Vector>(std::move(*prev)) : std::nullopt);
  }
  return {};
}

Error Service::UpsertVectors(const std::vector<index::Vector>& vectors) {
  return vector_store_->UpsertVectors(vectors);
}

bool Service::LendsRows(const ann::ApproximateIndex& idx) const {
  return idx.Capabilities().Has(ann::AnnCapability::kLentRows) &&
         vector_store_->Capabilities().Has(StoreCapability::kLendRows);
}

Error Service::AddLentRows(ann::ApproximateIndex& idx, std::span<const std::string_view> ids,
                           std::span<const int64_t> internal, bool skip_refused) {
  const std::shared_ptr<RowLender> lender = vector_store_->Lender();
  const size_t chunk = ANNChunkSize();
  std::vector<LentRow> rows;
  std::vector<ann::LentVector32> items;
  std::vector<uint64_t> unused;
  for (size_t from = 0; from < ids.size(); from += chunk) {
    const size_t n = std::min(ids.size() - from, chunk);
    rows.clear();
    if (Error err = vector_store_->LendRows(ids.subspan(from, n), &rows); !err.ok()) return err;
    items.resize(n);
    for (size_t i = 0; i < n; i++) items[i] = ann::LentVector32{internal[from + i], rows[i]};
    for (size_t at = 0; at < n;) {
      size_t taken = 0;
      const Error err = idx.AddBatchLent(std::span(items).subspan(at), lender, &taken);
      at += taken;
      if (err.ok()) break;
      // The refused entry's loan is still ours, as are those after it.
      const size_t stop = skip_refused ? at + 1 : n;
      unused.clear();
      for (; at < stop; at++) unused.push_back(items[at].row.handle);
      lender->ReturnRows(unused);
      if (!skip_refused) return err;
    }
  }
  return {};
}

Error Service::AddANNVector(int64_t internal_id, std::span<const double> values) {
  return CurrentANNIndex()->AddVector(internal_id, values);
}

void Service::DeleteANNVector(int64_t internal_id) { CurrentANNIndex()->DeleteVector(internal_id); }

Error Service::AddANNVectors(const std::vector<index::Vector>& vectors, std::vector<ann::BatchVector32>& narrow,
                             IngestUndo& undo) {
  std::shared_ptr<ann::ApproximateIndex> idx = CurrentANNIndex();
  const int64_t n = static_cast<int64_t>(vectors.size());

  // The internal ID of vectors[i], recorded for a rollback.
  auto assign = [&](size_t i) -> Result<int64_t> {
    auto internal = AssignID(vectors[i].id);
    if (internal.ok()) undo.ann_touched.emplace_back(vectors[i].id, *internal);
    return internal;
  };
  // Takes the internal IDs of vectors[from, to) into batch.
  auto collect = [&](size_t from, size_t to, std::vector<ann::BatchVector>& batch) -> Error {
    batch.clear();
    for (size_t i = from; i < to; i++) {
      auto internal = assign(i);
      if (!internal.ok()) return internal.error();
      batch.push_back(ann::BatchVector{*internal, vectors[i].values});
    }
    return {};
  };

  const ann::AnnCapabilities caps = idx->Capabilities();
  if (ann_staged_ingest_min_batch_ > 0 && n >= ann_staged_ingest_min_batch_ &&
      caps.Has(ann::AnnCapability::kStagedPublish)) {
    // A publication refuses IDs the index holds: those batches replace
    // through the chunked insert, which retires the older copies.
    auto mapped = AnyIDMapped(vectors.size(), [&](size_t i) { return std::string_view(vectors[i].id); });
    if (!mapped.ok()) return mapped.error();
    if (!*mapped) {
      std::vector<ann::BatchVector> batch;
      if (Error err = collect(0, vectors.size(), batch); !err.ok()) return err;
      return idx->BuildAndPublishBatch(batch);
    }
  }
  if (LendsRows(*idx)) {
    std::vector<std::string_view> ids(vectors.size());
    std::vector<int64_t> internal(vectors.size());
    for (size_t i = 0; i < vectors.size(); i++) {
      auto assigned = assign(i);
      if (!assigned.ok()) return assigned.error();
      ids[i] = vectors[i].id;
      internal[i] = *assigned;
    }
    return AddLentRows(*idx, ids, internal, false);
  }
  const size_t chunk = ANNChunkSize();
  if (caps.Has(ann::AnnCapability::kBatchAdd32) && narrow.size() == vectors.size()) {
    // The values narrowed before the lock; only the internal IDs are new.
    for (size_t from = 0; from < vectors.size(); from += chunk) {
      const size_t to = std::min(vectors.size(), from + chunk);
      for (size_t i = from; i < to; i++) {
        auto internal = assign(i);
        if (!internal.ok()) return internal.error();
        narrow[i].id = *internal;
      }
      if (Error err = idx->AddBatch32(std::span(narrow).subspan(from, to - from)); !err.ok()) return err;
    }
    return {};
  }
  if (caps.Has(ann::AnnCapability::kBatchAdd)) {
    std::vector<ann::BatchVector> batch;
    for (size_t from = 0; from < vectors.size(); from += chunk) {
      if (Error err = collect(from, std::min(vectors.size(), from + chunk), batch); !err.ok()) return err;
      if (Error err = idx->AddBatch(batch); !err.ok()) return err;
    }
    return {};
  }
  for (size_t i = 0; i < vectors.size(); i++) {
    auto internal = assign(i);
    if (!internal.ok()) return internal.error();
    if (Error err = idx->AddVector(*internal, vectors[i].values); !err.ok()) return err;
  }
  return {};
}

// Undoes exactly what the call wrote, newest structure first. Internal IDs
// come from the ANN stage's own record, so nothing is assigned here; an ID
// the store held before gets its earlier version back everywhere. Errors are
// ignored: each step is the inverse of one that succeeded.
void Service::RollbackAddedVectors(const IngestUndo& undo) {
  absl::flat_hash_map<std::string_view, const index::Vector*> previous;
  for (const auto& [id, prev] : undo.written) {
    if (prev) previous[id] = &*prev;
  }
  auto previous_of = [&](std::string_view id) -> const index::Vector* {
    auto it = previous.find(id);
    return it == previous.end() ? nullptr : it->second;
  };

  const std::shared_ptr<ann::ApproximateIndex> idx = undo.ann_touched.empty() ? nullptr : CurrentANNIndex();
  // A graph reading the store's rows is given the earlier versions once the
  // store holds them again, below.
  const bool lent = idx != nullptr && LendsRows(*idx);
  if (idx != nullptr && !lent) {
    for (const auto& [id, internal] : undo.ann_touched) {
      if (const index::Vector* prev = previous_of(id)) {
        (void)idx->AddVector(internal, prev->values);
      } else {
        idx->DeleteVector(internal);
      }
    }
  }
  if (undo.metric_ann_touched) {
    // As the main index: an earlier version goes back, a new ID goes.
    std::shared_lock lock(metric_ann_mu_);
    if (metric_ann_) {
      for (const auto& [metric, idx] : *metric_ann_) {
        for (const auto& [id, internal] : undo.ann_touched) {
          if (const index::Vector* prev = previous_of(id)) {
            (void)idx->AddVector(internal, prev->values);
          } else {
            idx->DeleteVector(internal);
          }
        }
      }
    }
  }
  if (undo.store_written) {
    for (const auto& [id, prev] : undo.written) {
      if (prev) {
        (void)vector_store_->UpsertVector(*prev);
      } else {
        (void)vector_store_->DeleteVector(id);
      }
    }
  }
  if (lent) {
    std::vector<std::string_view> ids;
    std::vector<int64_t> internal_ids;
    for (const auto& [id, internal] : undo.ann_touched) {
      if (previous_of(id) != nullptr) {
        ids.push_back(id);
        internal_ids.push_back(internal);
      } else {
        idx->DeleteVector(internal);
      }
    }
    (void)AddLentRows(*idx, ids, internal_ids, true);
  }
  absl::flat_hash_set<std::string_view> removed;
  for (std::string_view id : undo.index_added) {
    if (!removed.insert(id).second) continue;
    (void)index_->DeleteVector(id);
    if (const index::Vector* prev = previous_of(id)) (void)index_->AddVector(*prev);
  }
  // A running token build may have met a new vector in the store before
  // its removal above; its tokens go too (metadata_mu_ orders this after
  // the build's look at that ID). Exact pairs follow the metadata, which
  // the ingest did not touch.
  if (undo.store_written) store_removals_.fetch_add(1);  // before the text goes (EnsureTextIndex)
  if (undo.store_written && text_index_feeding_.load()) {
    std::unique_lock lock(metadata_mu_);
    for (const auto& [id, prev] : undo.written) {
      if (!prev) text_index_.Add(id, {});
    }
  }
}

Error Service::AddVectors32(const std::vector<VectorBatch32>& vectors) {
  bool staged = ann_staged_ingest_min_batch_ > 0 && static_cast<int64_t>(vectors.size()) >= ann_staged_ingest_min_batch_;
  return IngestFloat32(vectors, staged);
}

Error Service::AddVectorsStream(const VectorBatchSource& next) {
  if (!next) return ErrInvalidValues;
  for (;;) {
    auto batch = next();
    if (!batch.ok()) return batch.error();
    // Only an absent batch ends the stream; an empty one is passed over.
    if (!batch->has_value()) return {};
    if ((*batch)->empty()) continue;
    if (Error err = AddVectors(**batch); !err.ok()) return err;
  }
}

Error Service::AddVectorsStream32(const VectorBatch32Source& next) {
  if (!next) return ErrInvalidValues;
  for (;;) {
    auto batch = next();
    if (!batch.ok()) return batch.error();
    if (!batch->has_value()) return {};
    if ((*batch)->empty()) continue;
    if (Error err = AddVectors32(**batch); !err.ok()) return err;
  }
}

}  // namespace brindlow::core
