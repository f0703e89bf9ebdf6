// Ingest of double and single precision input: validation and the work
// before the write lock, and the entry points that run a batch through the
// write path.
#include <fmt/format.h>

#include <mutex>

#include "base/finite.h"
#include "base/strings.h"
#include "core/service/internal/ann_part.h"
#include "core/service/internal/store_part.h"
#include "core/service/internal/write_path.h"
#include "core/service/shard.h"
#include "vector/distance.h"

namespace brindlow::core {

Error WritePath::ValidateVector(std::string_view id, size_t dims, std::span<const double> values) const {
  const int64_t max_dim = core_.settings.max_vector_dim;
  if (IsAsciiBlank(id)) return ErrInvalidID;
  if (dims == 0) return ErrInvalidValues;
  if (static_cast<int64_t>(dims) > max_dim) return WithLimit(ErrVectorDimTooHigh, max_dim);
  // A value that is NaN, infinite or beyond single precision would be stored
  // as a non-finite float: it poisons every distance computed against it and
  // cannot be written to the snapshot. Such values are input errors.
  if (!AllFiniteAsFloat32(values)) return ErrValuesNotFinite;
  return {};
}

Error WritePath::ValidateVector32(std::string_view id, std::span<const float> values) const {
  const int64_t max_dim = core_.settings.max_vector_dim;
  if (IsAsciiBlank(id)) return ErrInvalidID;
  if (values.empty()) return ErrInvalidValues;
  if (static_cast<int64_t>(values.size()) > max_dim) return WithLimit(ErrVectorDimTooHigh, max_dim);
  if (!AllFinite(values)) return ErrValuesNotFinite;
  return {};
}

Error WritePath::PrepareBatch(WriteBatch& batch) const {
  // The whole batch is validated before any structure is touched, so an
  // invalid vector never costs a rollback.
  if (batch.float32()) {
    // Float32 rows go to the store, the view and the ANN index as they came.
    for (const VectorBatch32& v : batch.narrow()) {
      if (Error err = ValidateVector32(v.id, v.values); !err.ok()) return err;
    }
    return {};
  }
  const std::vector<index::Vector>& vectors = batch.wide();
  for (const index::Vector& v : vectors) {
    if (Error err = ValidateVector(v.id, v.values.size(), v.values); !err.ok()) return err;
  }
  // Narrowing and encoding cost about as much as the writes themselves;
  // done here, they hold no other writer up.
  // A graph that reads the store's rows needs no values of its own.
  const std::shared_ptr<ann::ApproximateIndex> idx = ann_.Current();
  if (!batch.prebuilt_staging() && idx->Capabilities().Has(ann::AnnCapability::kBatchAdd32) &&
      !ann_.LendsRows(*idx)) {
    batch.ann_rows.resize(vectors.size());
    for (size_t i = 0; i < vectors.size(); i++) batch.ann_rows[i].values = vector::ToFloat32(vectors[i].values);
  }
  // A batch of changes logs its lines as records, which can be kept owed.
  if (!store_.persistent() && !batch.changes() &&
      core_.log.backend().Capabilities().Has(PersistenceCapability::kEncodedAppend)) {
    batch.wal = core_.log.TakeText();
    if (Error err = EncodeWALUpserts(vectors, &*batch.wal); !err.ok()) return err;
  }
  return {};
}

Error WritePath::AddVectors(const std::vector<index::Vector>& vectors) {
  if (vectors.empty()) return ErrInvalidValues;
  WriteBatch batch(vectors);
  if (Error err = PrepareBatch(batch); !err.ok()) return err;
  return WritePrepared(batch, true);
}

Error WritePath::WritePrepared(WriteBatch& batch, bool groupable) {
  Error err;
  if (groupable && GroupsWrites()) {
    err = WriteInGroup(&batch, nullptr);
  } else {
    std::lock_guard lock(core_.write_mu);
    err = IngestLocked(batch);
    if (err.ok()) MaybeSnapshot();
  }
  core_.log.KeepText(batch.wal);
  return err;
}

Error WritePath::CheckMetadataCount(size_t vectors, size_t metadata) {
  if (metadata == vectors) return {};
  return Error::New(ErrorCode::kInvalidArgument,
                    fmt::format("metadata count {} does not match vector count {}", metadata, vectors));
}

// The metadata goes in as the write's last step (MetadataPart::Commit).
Error WritePath::AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                                       const Metadata& metadata) {
  std::vector<index::Vector> one{index::Vector{id, values, {}}};
  WriteBatch batch(one);
  batch.SetMetadata(std::span(&metadata, 1), false);
  if (Error err = PrepareBatch(batch); !err.ok()) return err;
  std::lock_guard lock(core_.write_mu);
  if (Error err = IngestLocked(batch); !err.ok()) return err;
  MaybeSnapshot();
  return {};
}

Error WritePath::AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                                        const std::vector<Metadata>& metadata) {
  if (Error err = CheckMetadataCount(vectors.size(), metadata.size()); !err.ok()) return err;
  if (vectors.empty()) return ErrInvalidValues;
  WriteBatch batch(vectors);
  batch.SetMetadata(metadata, true);
  if (Error err = PrepareBatch(batch); !err.ok()) return err;
  return WritePrepared(batch, false);
}

PreparedVectors::PreparedVectors() = default;
PreparedVectors::PreparedVectors(PreparedVectors&&) noexcept = default;
PreparedVectors& PreparedVectors::operator=(PreparedVectors&&) noexcept = default;
PreparedVectors::~PreparedVectors() = default;

Error PreparedVectors::Append(PreparedVectors&& more) {
  if (metadata.empty() != more.metadata.empty() && !vectors.empty() && !more.vectors.empty()) {
    return Error::New(ErrorCode::kInvalidArgument, "prepared batches with and without metadata cannot be joined");
  }
  // Either side's parts cover exactly its own vectors or are absent: joined
  // only where both have them, so the result covers all of its vectors or
  // none of them.
  const bool had = !vectors.empty();
  if (!had) {
    work = std::move(more.work);
  } else if (work != nullptr && more.work != nullptr && work->owner == more.work->owner) {
    PreparedWork& to = *work;
    PreparedWork& from = *more.work;
    if (to.ann_rows.size() == vectors.size() && from.ann_rows.size() == more.vectors.size()) {
      to.ann_rows.insert(to.ann_rows.end(), std::make_move_iterator(from.ann_rows.begin()),
                         std::make_move_iterator(from.ann_rows.end()));
    } else {
      to.ann_rows.clear();
    }
    if (to.wal.has_value() && from.wal.has_value()) {
      // Each side's text stays a whole batch of the log; they follow each
      // other in one append.
      to.wal->more.reserve(to.wal->more.size() + 1 + from.wal->more.size());
      to.wal->more.push_back(std::move(from.wal->text));
      for (std::string& part : from.wal->more) to.wal->more.push_back(std::move(part));
      to.wal->records += from.wal->records;
    } else {
      to.wal.reset();
    }
  } else {
    work.reset();
  }
  more.work.reset();
  vectors.insert(vectors.end(), std::make_move_iterator(more.vectors.begin()),
                 std::make_move_iterator(more.vectors.end()));
  metadata.insert(metadata.end(), std::make_move_iterator(more.metadata.begin()),
                  std::make_move_iterator(more.metadata.end()));
  more.vectors.clear();
  more.metadata.clear();
  return {};
}

Result<PreparedVectors> WritePath::PrepareVectors(std::vector<index::Vector> vectors, std::vector<Metadata> metadata) {
  // The checks of AddVectorsWithMetadata and AddVectors, in their order.
  if (!metadata.empty()) {
    if (Error err = CheckMetadataCount(vectors.size(), metadata.size()); !err.ok()) return err;
  }
  if (vectors.empty()) return ErrInvalidValues;
  PreparedVectors out;
  out.work = std::make_unique<PreparedWork>();
  {
    WriteBatch batch(vectors);
    if (Error err = PrepareBatch(batch); !err.ok()) return err;
    out.work->owner = this;
    out.work->ann_rows = std::move(batch.ann_rows);
    out.work->wal = std::move(batch.wal);
  }
  out.vectors = std::move(vectors);
  out.metadata = std::move(metadata);
  return out;
}

Error WritePath::AddPreparedVectors(PreparedVectors& prepared) {
  const bool with_metadata = !prepared.metadata.empty();
  if (prepared.work == nullptr || prepared.work->owner != this) {
    return with_metadata ? AddVectorsWithMetadata(prepared.vectors, prepared.metadata) : AddVectors(prepared.vectors);
  }
  WriteBatch batch(prepared.vectors);
  batch.ann_rows = std::move(prepared.work->ann_rows);
  batch.wal = std::move(prepared.work->wal);
  prepared.work.reset();  // its parts are spent
  // From here on as AddVectorsWithMetadata and AddVectors go on after
  // their PrepareBatch.
  if (with_metadata) batch.SetMetadata(prepared.metadata, true);
  return WritePrepared(batch, !with_metadata);
}

// A store that takes float32 batches itself (the segment store) gets them
// as they came, with no double copy and no WAL lines; any other store goes
// through AddVectors on double copies.
Error WritePath::IngestFloat32(const std::vector<VectorBatch32>& vectors, bool staged) {
  if (vectors.empty()) return {};
  if (!store_.store().Capabilities().Has(StoreCapability::kFloat32BatchUpsert)) {
    std::vector<index::Vector> wide;
    wide.reserve(vectors.size());
    for (const VectorBatch32& v : vectors) {
      if (v.values.empty()) return ErrInvalidValues;
      wide.push_back(index::Vector{v.id, vector::ToFloat64(v.values), {}});
    }
    return AddVectors(wide);
  }
  WriteBatch batch(vectors, staged);
  if (Error err = PrepareBatch(batch); !err.ok()) return err;
  return WritePrepared(batch, false);
}

}  // namespace brindlow::core
