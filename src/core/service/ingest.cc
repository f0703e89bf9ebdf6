// Ingest of double and single precision input: validation and the work
// before persist_mu_, and the steps of the main ANN index and the store
// that the components of write_path.cc call.
#include <fmt/format.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/finite.h"
#include "base/strings.h"
#include "core/service/internal/write_path.h"
#include "core/service/service.h"
#include "vector/distance.h"

namespace brindlow::core {

namespace {

const Error ErrStagedPublicationNotOffered =
    Error::New(ErrorCode::kUnimplemented, "segmented ANN index does not support staged publication");

}  // namespace

// A value that is NaN, infinite or beyond single precision would be stored
// as a non-finite float: it poisons every distance computed against it and
// cannot be written to the snapshot. Such values are input errors.
bool AllFiniteForFloat32(std::span<const double> values) { return AllFiniteAsFloat32(values); }

Error Service::ValidateVector(std::string_view id, size_t dims, std::span<const double> values) const {
  if (IsAsciiBlank(id)) return ErrInvalidID;
  if (dims == 0) return ErrInvalidValues;
  if (static_cast<int64_t>(dims) > max_vector_dim_) return WithLimit(ErrVectorDimTooHigh, max_vector_dim_);
  if (!AllFiniteForFloat32(values)) return ErrValuesNotFinite;
  return {};
}

Error Service::ValidateVector32(std::string_view id, std::span<const float> values) const {
  if (IsAsciiBlank(id)) return ErrInvalidID;
  if (values.empty()) return ErrInvalidValues;
  if (static_cast<int64_t>(values.size()) > max_vector_dim_) return WithLimit(ErrVectorDimTooHigh, max_vector_dim_);
  if (!AllFinite(values)) return ErrValuesNotFinite;
  return {};
}

Error Service::AddVector(const std::string& id, const std::vector<double>& values) {
  return AddVectors({index::Vector{id, values, {}}});
}

Error Service::PrepareBatch(WriteBatch& batch) const {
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
  const std::shared_ptr<ann::ApproximateIndex> idx = CurrentANNIndex();
  if (!batch.prebuilt_staging() && idx->Capabilities().Has(ann::AnnCapability::kBatchAdd32) && !LendsRows(*idx)) {
    batch.ann_rows.resize(vectors.size());
    for (size_t i = 0; i < vectors.size(); i++) batch.ann_rows[i].values = vector::ToFloat32(vectors[i].values);
  }
  if (!UsesPersistentVectorStore() && persistence_->Capabilities().Has(PersistenceCapability::kEncodedAppend)) {
    batch.wal = TakeWALText();
    if (Error err = EncodeWALUpserts(vectors, &*batch.wal); !err.ok()) return err;
  }
  return {};
}

Error Service::AddVectors(const std::vector<index::Vector>& vectors) {
  if (vectors.empty()) return ErrInvalidValues;
  WriteBatch batch(vectors);
  if (Error err = PrepareBatch(batch); !err.ok()) return err;
  return WritePrepared(batch, true);
}

Error Service::WritePrepared(WriteBatch& batch, bool groupable) {
  Error err;
  if (groupable && GroupsWrites()) {
    err = WriteInGroup(&batch, nullptr);
  } else {
    std::lock_guard lock(persist_mu_);
    err = IngestLocked(batch);
    if (err.ok()) MaybeSnapshot();
  }
  KeepWALText(batch.wal);
  return err;
}

void Service::KeepWALText(std::optional<WALBatchText>& text) const {
  if (!text.has_value()) return;
  // What a batch wrote is what stays resident while its strings are kept.
  size_t bytes = text->text.size();
  for (const std::string& run : text->more) bytes += run.size();
  if (bytes > kMaxKeptWALText) return;
  std::lock_guard lock(wal_text_mu_);
  kept_wal_text_ = std::move(text);
  text.reset();
}

WALBatchText Service::TakeWALText() const {
  std::lock_guard lock(wal_text_mu_);
  if (!kept_wal_text_.has_value()) return {};
  WALBatchText text = std::move(*kept_wal_text_);
  kept_wal_text_.reset();
  return text;
}

Error Service::CheckMetadataCount(size_t vectors, size_t metadata) {
  if (metadata == vectors) return {};
  return Error::New(ErrorCode::kInvalidArgument,
                    fmt::format("metadata count {} does not match vector count {}", metadata, vectors));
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

Result<PreparedVectors> Service::PrepareVectors(std::vector<index::Vector> vectors, std::vector<Metadata> metadata) {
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

Error Service::AddPreparedVectors(PreparedVectors& prepared) {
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
  WriteBatch batch(vectors, staged);
  if (Error err = PrepareBatch(batch); !err.ok()) return err;
  return WritePrepared(batch, false);
}

// The versions the store holds now, so a rollback can put them back (an
// index view over the store accepts existing IDs, and the store replaces).
Error Service::RecordPreviousVersions(const WriteBatch& batch, WriteRecord& rec) {
  const size_t n = batch.size();
  absl::flat_hash_set<std::string_view> seen;
  seen.reserve(n);
  for (size_t i = 0; i < n; i++) {
    const std::string_view id = batch.id(i);
    if (!seen.insert(id).second) continue;
    auto prev = vector_store_->GetVector(id);
    if (!prev.ok() && !prev.error().Is(index::ErrVectorNotFound)) return prev.error();
    rec.written.emplace_back(id, prev.ok() ? std::optional<index::Vector>(std::move(*prev)) : std::nullopt);
  }
  return {};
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

Error Service::AddANNVectors(WriteBatch& batch, WriteRecord& rec) {
  const std::vector<index::Vector>& vectors = batch.wide();
  std::vector<ann::BatchVector32>& narrow = batch.ann_rows;
  std::shared_ptr<ann::ApproximateIndex> idx = CurrentANNIndex();
  const int64_t n = static_cast<int64_t>(vectors.size());

  // The internal ID of vectors[i], recorded for a rollback.
  auto assign = [&](size_t i) -> Result<int64_t> {
    auto internal = AssignID(vectors[i].id);
    if (internal.ok()) rec.ann_touched.emplace_back(vectors[i].id, *internal);
    return internal;
  };
  // Takes the internal IDs of vectors[from, to) into batch.
  auto collect = [&](size_t from, size_t to, std::vector<ann::BatchVector>& out) -> Error {
    out.clear();
    for (size_t i = from; i < to; i++) {
      auto internal = assign(i);
      if (!internal.ok()) return internal.error();
      out.push_back(ann::BatchVector{*internal, vectors[i].values});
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
      std::vector<ann::BatchVector> all;
      if (Error err = collect(0, vectors.size(), all); !err.ok()) return err;
      return idx->BuildAndPublishBatch(all);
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
    std::vector<ann::BatchVector> part;
    for (size_t from = 0; from < vectors.size(); from += chunk) {
      if (Error err = collect(from, std::min(vectors.size(), from + chunk), part); !err.ok()) return err;
      if (Error err = idx->AddBatch(part); !err.ok()) return err;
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

// Float32 rows: the whole batch in one insert (the base inserts one vector
// at a time where batches are not offered), or published as prebuilt
// segments when staged.
Error Service::AddANNVectors32(const WriteBatch& in, WriteRecord& rec) {
  const std::vector<VectorBatch32>& vectors = in.narrow();
  std::shared_ptr<ann::ApproximateIndex> idx = CurrentANNIndex();
  const ann::AnnCapabilities caps = idx->Capabilities();
  bool publish = false;
  if (in.staged()) {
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
    rec.ann_touched.emplace_back(v.id, *internal);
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
