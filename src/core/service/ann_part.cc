// The main approximate index of a shard: how writes reach it, its rebuild
// and fill from the stored vectors, and the restore of a persistent store.
#include "core/service/internal/ann_part.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "base/finite.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/segmented/segmented_index.h"
#include "vector/distance.h"

namespace brindlow::core {

namespace {

const Error ErrStagedPublicationNotOffered =
    Error::New(ErrorCode::kUnimplemented, "segmented ANN index does not support staged publication");

// Fills an index in chunks of one batch insert each. A chunk the index
// refuses is inserted again vector by vector, so that only the vector it
// refuses is left out (the ones before it are replaced by themselves).
class ChunkedFill {
 public:
  ChunkedFill(ann::ApproximateIndex& idx, size_t chunk_size) : idx_(idx), chunk_size_(chunk_size) {}

  void Add(int64_t id, std::span<const float> values) {
    if (used_ == chunk_.size()) chunk_.emplace_back();  // entries keep their storage between chunks
    chunk_[used_].id = id;
    chunk_[used_].values.assign(values.begin(), values.end());
    if (++used_ == chunk_size_) Flush();
  }

  void Flush() {
    const std::span<const ann::BatchVector32> chunk = std::span(chunk_).first(used_);
    used_ = 0;
    if (chunk.empty() || idx_.AddBatch32(chunk).ok()) return;
    for (const ann::BatchVector32& v : chunk) (void)idx_.AddVector32(v.id, v.values);
  }

 private:
  ann::ApproximateIndex& idx_;
  const size_t chunk_size_;
  std::vector<ann::BatchVector32> chunk_;
  size_t used_ = 0;
};

// Queues the row of id under its internal ID, assigning one when it has
// none; false, with *err set, when the resolver refuses.
bool QueueUnderInternalID(ResolverPart& resolver, ChunkedFill& fill, std::string_view id,
                          std::span<const float> values, Error* err) {
  auto internal = resolver.Assign(id);
  if (!internal.ok()) {
    *err = internal.error();
    return false;
  }
  fill.Add(*internal, values);
  return true;
}

}  // namespace

void ANNPart::Init(std::shared_ptr<ann::ApproximateIndex> injected) {
  bool builder_active = false;
  if (!injected && builder_) {
    auto built = builder_(store_.store().ListVectors());
    if (built.ok() && *built) {
      injected = std::move(*built);
      builder_active = true;
    }
  }
  if (!injected) injected = NewDefault();
  std::unique_lock lock(mu_);
  index_ = std::move(injected);
  builder_active_ = builder_active;
}

std::shared_ptr<ann::ApproximateIndex> ANNPart::NewDefault() const {
  if (settings_.ann_segmented) {
    return std::make_shared<ann::SegmentedIndex>(settings_.ann_options, settings_.ann_segment_max_nodes);
  }
  return std::make_shared<ann::GraphIndex>(settings_.ann_options, 0);
}

std::shared_ptr<ann::ApproximateIndex> ANNPart::Current() const {
  std::shared_lock lock(mu_);
  return index_;
}

bool ANNPart::BuilderActive() const {
  std::shared_lock lock(mu_);
  return builder_active_;
}

void ANNPart::Install(std::shared_ptr<ann::ApproximateIndex> fresh, bool builder_active) {
  std::shared_ptr<ann::ApproximateIndex> old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(index_, std::move(fresh));
    builder_active_ = builder_active;
  }
  if (old) (void)old->Close();
}

// ---- writes ------------------------------------------------------------------------

bool ANNPart::LendsRows(const ann::ApproximateIndex& idx) const {
  return idx.Capabilities().Has(ann::AnnCapability::kLentRows) &&
         store_.store().Capabilities().Has(StoreCapability::kLendRows);
}

Error ANNPart::AddLentRows(ann::ApproximateIndex& idx, std::span<const std::string_view> ids,
                           std::span<const int64_t> internal, bool skip_refused) {
  VectorStore& store = store_.store();
  const std::shared_ptr<RowLender> lender = store.Lender();
  const size_t chunk = settings_.ANNChunkSize();
  std::vector<LentRow> rows;
  std::vector<ann::LentVector32> items;
  std::vector<uint64_t> unused;
  for (size_t from = 0; from < ids.size(); from += chunk) {
    const size_t n = std::min(ids.size() - from, chunk);
    rows.clear();
    if (Error err = store.LendRows(ids.subspan(from, n), &rows); !err.ok()) return err;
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

Error ANNPart::AddVectors(WriteBatch& batch, WriteRecord& rec) {
  const std::vector<index::Vector>& vectors = batch.wide();
  std::vector<ann::BatchVector32>& narrow = batch.ann_rows;
  std::shared_ptr<ann::ApproximateIndex> idx = Current();
  const int64_t n = static_cast<int64_t>(vectors.size());

  // The internal ID of vectors[i], recorded for a rollback.
  auto assign = [&](size_t i) -> Result<int64_t> {
    auto internal = resolver_.Assign(vectors[i].id);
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
  const int64_t staged_min = settings_.ann_staged_ingest_min_batch;
  if (staged_min > 0 && n >= staged_min && caps.Has(ann::AnnCapability::kStagedPublish)) {
    // A publication refuses IDs the index holds: those batches replace
    // through the chunked insert, which retires the older copies.
    auto mapped = resolver_.AnyMapped(vectors.size(), [&](size_t i) { return std::string_view(vectors[i].id); });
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
  const size_t chunk = settings_.ANNChunkSize();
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

// Float32 rows: the whole batch in one insert (the base inserts one vector
// at a time where batches are not offered), or published as prebuilt
// segments when staged.
Error ANNPart::AddVectors32(const WriteBatch& in, WriteRecord& rec) {
  const std::vector<VectorBatch32>& vectors = in.narrow();
  std::shared_ptr<ann::ApproximateIndex> idx = Current();
  const ann::AnnCapabilities caps = idx->Capabilities();
  bool publish = false;
  if (in.staged()) {
    if (!caps.Has(ann::AnnCapability::kStagedPublish)) return ErrStagedPublicationNotOffered;
    // A publication refuses IDs the index holds: those batches replace
    // through the insert path, which retires the older copies.
    auto mapped = resolver_.AnyMapped(vectors.size(), [&](size_t i) { return std::string_view(vectors[i].id); });
    if (!mapped.ok()) return mapped.error();
    publish = !*mapped;
  }

  std::vector<ann::BatchVector32> batch;
  batch.reserve(vectors.size());
  for (const VectorBatch32& v : vectors) {
    auto internal = resolver_.Assign(v.id);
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

Error ANNPart::Apply(WriteBatch& batch, WriteRecord& rec) {
  if (batch.prebuilt_staging()) return {};
  if (!rec.removed_internal.empty()) {
    const std::shared_ptr<ann::ApproximateIndex> idx = Current();
    for (const auto& [id, internal] : rec.removed_internal) idx->DeleteVector(internal);
    rec.ann_removed_batch = true;
  }
  if (batch.size() == 0) return {};
  return batch.float32() ? AddVectors32(batch, rec) : AddVectors(batch, rec);
}

Error ANNPart::ApplyDelete(WriteRecord& rec) {
  Current()->DeleteVector(*rec.deleted_internal);
  rec.ann_removed = true;
  return {};
}

Error ANNPart::Seal(const WriteBatch* batch, WriteRecord&) {
  if (batch != nullptr && !batch->float32() && !batch->prebuilt_staging() && builder_ && !BuilderActive()) {
    Rebuild();
  }
  return {};
}

void ANNPart::Undo(const WriteRecord& rec) {
  if (rec.ann_touched.empty()) return;
  const std::shared_ptr<ann::ApproximateIndex> idx = Current();
  if (LendsRows(*idx)) return;
  const PreviousVersions previous(rec.written);
  for (const auto& [id, internal] : rec.ann_touched) {
    if (const index::Vector* prev = previous.Of(id)) {
      (void)idx->AddVector(internal, prev->values);
    } else {
      idx->DeleteVector(internal);
    }
  }
}

// Back under its internal ID (the one it still has, or a fresh one once
// the mapping is gone) rather than a rebuild of the whole index; false
// when no internal ID can be had.
bool ANNPart::PutBackRemoved(std::string_view id, const std::vector<double>& values) {
  auto again = resolver_.Assign(id);
  if (!again.ok()) return false;
  (void)Current()->AddVector(*again, values);
  return true;
}

void ANNPart::AfterUndo(const WriteRecord& rec) {
  if (rec.ann_removed && !PutBackRemoved(rec.deleted->id, rec.deleted->values)) Rebuild();
  if (rec.ann_removed_batch) {
    const PreviousVersions previous(rec.written);
    for (const auto& [id, internal] : rec.removed_internal) {
      const index::Vector* prev = previous.Of(id);
      if (prev != nullptr && !PutBackRemoved(id, prev->values)) {
        Rebuild();
        break;
      }
    }
  }
  if (rec.ann_touched.empty()) return;
  const std::shared_ptr<ann::ApproximateIndex> idx = Current();
  if (!LendsRows(*idx)) return;
  const PreviousVersions previous(rec.written);
  std::vector<std::string_view> ids;
  std::vector<int64_t> internal_ids;
  for (const auto& [id, internal] : rec.ann_touched) {
    if (previous.Of(id) != nullptr) {
      ids.push_back(id);
      internal_ids.push_back(internal);
    } else {
      idx->DeleteVector(internal);
    }
  }
  (void)AddLentRows(*idx, ids, internal_ids, true);
}

Error ANNPart::Commit(const WriteBatch* batch, WriteRecord& rec) {
  if (batch == nullptr || !rec.removed_internal.empty()) MaybeCompactAfterDelete();
  if (batch == nullptr || !batch->prebuilt_staging()) checkpoint_dirty_ = true;
  return {};
}

Error ANNPart::Restored() {
  std::shared_ptr<ann::ApproximateIndex> current = Current();
  // The main index is still empty here, so it is filled in place unless a
  // builder has to see the vectors.
  if (!builder_ && current->Stats().nodes == 0) return Fill(*current);
  Rebuild();
  return {};
}

void ANNPart::Close(bool write_checkpoint, std::vector<Error>& errs) {
  Error checkpoint_err;
  if (write_checkpoint && checkpoint_dirty_) {
    checkpoint_err = SaveCheckpointFromStore();
    if (checkpoint_err.ok()) checkpoint_dirty_ = false;
  }
  Error ann_err;
  if (auto ann = Current()) ann_err = ann->Close();
  errs.push_back(ann_err);
  errs.push_back(checkpoint_err);
}

// ---- rebuild ------------------------------------------------------------------------

Error ANNPart::Fill(ann::ApproximateIndex& idx) {
  index::VectorIndex& view = view_.view();
  if (LendsRows(idx)) {
    // The graph reads the store's rows: only the IDs are walked, in the
    // store's own order (the view's too).
    std::vector<std::string> ids;
    Error walk_err = store_.store().ScanVectors32([&](std::string_view id, std::span<const float>) {
      ids.emplace_back(id);
      return true;
    });
    if (!walk_err.ok()) return walk_err;
    std::vector<std::string_view> views(ids.begin(), ids.end());
    std::vector<int64_t> internal(ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
      auto assigned = resolver_.Assign(ids[i]);
      if (!assigned.ok()) return assigned.error();
      internal[i] = *assigned;
    }
    return AddLentRows(idx, views, internal, true);
  }
  Error id_err;
  const bool view32 = view.Capabilities().Has(index::VectorIndexCapability::kRangeVectors32);
  if (view32 && idx.Capabilities().Has(ann::AnnCapability::kBatchAdd32)) {
    ChunkedFill fill(idx, settings_.ANNChunkSize());
    Error walk_err = view.RangeVectors32([&](std::string_view id, std::span<const float> values) {
      return QueueUnderInternalID(resolver_, fill, id, values, &id_err);
    });
    if (walk_err.ok() && id_err.ok()) fill.Flush();
    return walk_err.ok() ? id_err : walk_err;
  }
  if (view32 && idx.Capabilities().Has(ann::AnnCapability::kAddVector32)) {
    // The index takes the view's float32 lists as they are: no copies.
    Error walk_err = view.RangeVectors32([&](std::string_view id, std::span<const float> values) {
      auto internal = resolver_.Assign(id);
      if (!internal.ok()) {
        id_err = internal.error();
        return false;
      }
      (void)idx.AddVector32(*internal, values);
      return true;
    });
    return walk_err.ok() ? id_err : walk_err;
  }
  Error walk_err = view.RangeVectors([&](const index::Vector& v) {
    auto internal = resolver_.Assign(v.id);
    if (!internal.ok()) {
      id_err = internal.error();
      return false;
    }
    (void)idx.AddVector(*internal, v.values);
    return true;
  });
  return walk_err.ok() ? id_err : walk_err;
}

void ANNPart::Rebuild() {
  std::shared_ptr<ann::ApproximateIndex> fresh;
  bool builder_active = false;
  if (builder_) {
    auto built = builder_(view_.view().ListVectors());
    if (built.ok() && *built) {
      fresh = std::move(*built);
      builder_active = true;
    }
  }
  if (!fresh) fresh = NewDefault();

  if (!builder_ || fresh->Stats().nodes == 0) {
    if (Error err = Fill(*fresh); !err.ok()) {
      fmt::print(stderr, "vector service: ANN rebuild stopped, the old index stays: {}\n", err.message());
      (void)fresh->Close();
      return;
    }
  }
  Install(std::move(fresh), builder_active);
}

void ANNPart::MaybeCompactAfterDelete() {
  ann::Stats st = Current()->Stats();
  if (st.deleted >= 1024 && st.nodes != 0 &&
      static_cast<double>(st.deleted) / static_cast<double>(st.nodes) >= 0.25) {
    Rebuild();
  }
}

// ---- restore of a persistent store ---------------------------------------------------

Error ANNPart::RestoreFromStore() {
  VectorStore& store = store_.store();
  index::VectorIndex& view = view_.view();
  IDResolver& resolver = resolver_.resolver();
  // The pairs of a checkpoint that cannot be installed (the store changed
  // since it was written, a crash after later writes) still name the
  // internal IDs of the vectors it saw: the rebuild keeps them, so that a
  // prebuilt segment catalogued before stays mapped at its graph's IDs.
  std::vector<IDResolverEntry> kept;
  Result<CheckpointLoad> loaded = LoadCheckpointFromStore(&kept);
  if (!loaded.ok()) return loaded.error();
  const CheckpointLoad first = *loaded;
  if (first == CheckpointLoad::kLoaded) return {};
  // Saved locations that disagree with the checkpoint may be the ones at
  // fault: rebuilt from the segments, the checkpoint is tried once more. A
  // missing or unreadable checkpoint cannot load after a rebuild, so the
  // replay is spared then.
  if (first == CheckpointLoad::kMismatch && store.Capabilities().Has(StoreCapability::kRecoveryIndex) &&
      store.RecoveryIndexLoaded()) {
    if (Error err = store.RebuildRecoveryIndex(); !err.ok()) return err;
    Result<CheckpointLoad> again = LoadCheckpointFromStore(&kept);
    if (!again.ok()) return again.error();
    if (*again == CheckpointLoad::kLoaded) return {};
  }
  if (!kept.empty() && resolver.Capabilities().Has(ResolverCapability::kMerge)) {
    // The resolver is empty yet: the walk below maps every other vector
    // above the kept IDs.
    std::vector<IDMappingEntry> pairs(kept.size());
    for (size_t i = 0; i < kept.size(); i++) pairs[i] = IDMappingEntry{std::move(kept[i].id), kept[i].internal_id};
    kept = {};
    if (Error err = resolver.MergeIDMappings(pairs); !err.ok()) {
      fmt::print(stderr, "vector service: internal IDs of the ANN checkpoint not kept: {}\n", err.message());
    }
  }
  // The list form sees nothing new unless the store offers no walk or only
  // the legacy JSON file exists; listing every vector is spared otherwise.
  bool accepted = false;
  if (first == CheckpointLoad::kUnavailable && settings_.ann_segmented && !settings_.vector_path.empty()) {
    const StoreCapabilities caps = store.Capabilities();
    const bool walks = caps.Has(StoreCapability::kRangeByID32) ||
                       (caps.Has(StoreCapability::kRangeIDs) && caps.Has(StoreCapability::kReadOnlyGet32));
    Result<bool> legacy = settings_.fs->FileExists(LegacyCheckpointPath());
    if (!walks || (legacy.ok() && *legacy)) accepted = LoadCheckpoint(store.ListVectors());
  }
  int64_t skipped = 0, restored = 0;
  Error view_err, id_err, dim_err;
  std::shared_ptr<ann::ApproximateIndex> current = Current();
  // An empty index that takes batches is filled during the walk, in chunks,
  // instead of by a second pass over the store.
  const bool fill_in_walk = !builder_ && current->Stats().nodes == 0 &&
                            current->Capabilities().Has(ann::AnnCapability::kBatchAdd32);
  ChunkedFill fill(*current, settings_.ANNChunkSize());
  const std::string store_dir = settings_.StoreDirForErrors();
  Error scan_err = store.ScanVectors32([&](std::string_view id, std::span<const float> values) {
    if (IsAsciiBlank(id) || values.empty() ||
        !AllFinite(values)) {
      skipped++;
      return true;
    }
    if (Error err = settings_.RestoredDimError(store_dir, id, values.size()); !err.ok()) {
      dim_err = std::move(err);
      return false;
    }
    if (Error err = view.AddVector32(id, values); !err.ok() && !err.Is(index::ErrVectorExists)) {
      view_err = err;
      return false;
    }
    restored++;
    if (!fill_in_walk) return true;
    return QueueUnderInternalID(resolver_, fill, id, values, &id_err);
  });
  if (!scan_err.ok()) return scan_err;
  if (!dim_err.ok()) return dim_err;
  if (!view_err.ok()) return view_err;
  if (!id_err.ok()) return id_err;
  fill.Flush();
  if (skipped > 0) {
    fmt::print(stderr, "vector service: restore passed over {} stored vectors without an ID or finite values\n",
               skipped);
  }
  if (restored == 0 || accepted) return {};
  // A shard that takes no writes would rebuild at every start: the next
  // close writes the checkpoint this build makes possible.
  if (settings_.ann_segmented) checkpoint_dirty_ = true;
  if (fill_in_walk) return {};
  // The graph is built once, from the filled view, as after a WAL replay.
  if (current->Stats().nodes == 0) return Fill(*current);
  Rebuild();
  return {};
}

}  // namespace brindlow::core
