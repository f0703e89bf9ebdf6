// The stored vectors of a shard: the index view, the vector store and the
// ID resolver as parts of the write path, and the reads they answer (get,
// list, pages, the count and the change log).
#include "core/service/internal/store_part.h"

#include <algorithm>
#include <climits>

#include "absl/container/flat_hash_set.h"
#include "base/strings.h"
#include "core/storage/vector_id_page.h"
#include "vector/distance.h"

namespace brindlow::core {

// ---- the index view ------------------------------------------------------------------

Error ViewPart::Apply(WriteBatch& batch, WriteRecord& rec) {
  index::VectorIndex& view = *view_;
  for (const std::string& id : batch.removals()) {
    Error err = view.DeleteVector(id);
    if (err.ok()) {
      rec.view_cleared.push_back(id);
    } else if (!err.Is(index::ErrVectorNotFound)) {
      return err;
    }
  }
  if (!batch.float32()) {
    for (const index::Vector& v : batch.wide()) {
      Error err = view.AddVector(v);
      if (err.Is(index::ErrVectorExists) && batch.changes()) {
        // A view that refuses a held ID lets its version go first.
        if (Error gone = view.DeleteVector(v.id); !gone.ok()) return gone;
        rec.view_cleared.push_back(v.id);
        err = view.AddVector(v);
      }
      if (!err.ok()) return err;
      rec.index_added.push_back(v.id);
    }
    return {};
  }
  const std::vector<VectorBatch32>& vectors = batch.narrow();
  if (view.Capabilities().Has(index::VectorIndexCapability::kAddVectors32)) {
    std::vector<index::Vector32> rows;
    rows.reserve(vectors.size());
    for (const VectorBatch32& v : vectors) rows.push_back(index::Vector32{v.id, v.values});
    // All or nothing: a refused batch left the view as it was.
    if (Error err = view.AddVectors32(rows); !err.ok()) return err;
    for (const VectorBatch32& v : vectors) rec.index_added.push_back(v.id);
    return {};
  }
  for (const VectorBatch32& v : vectors) {
    if (Error err = view.AddVector32(v.id, v.values); !err.ok()) return err;
    rec.index_added.push_back(v.id);
  }
  return {};
}

Error ViewPart::ApplyDelete(WriteRecord& rec) {
  if (Error err = view_->DeleteVector(rec.deleted->id); !err.ok()) return err;
  rec.view_removed = true;
  return {};
}

void ViewPart::Undo(const WriteRecord& rec) {
  if (rec.view_removed) (void)view_->AddVector(*rec.deleted);
  if (rec.index_added.empty() && rec.view_cleared.empty()) return;
  const PreviousVersions previous(rec.written);
  absl::flat_hash_set<std::string_view> removed;
  for (std::string_view id : rec.index_added) {
    if (!removed.insert(id).second) continue;
    (void)view_->DeleteVector(id);
    if (const index::Vector* prev = previous.Of(id)) (void)view_->AddVector(*prev);
  }
  for (std::string_view id : rec.view_cleared) {
    if (removed.contains(id)) continue;
    if (const index::Vector* prev = previous.Of(id)) (void)view_->AddVector(*prev);
  }
}

Error ViewPart::ReplayUpsert(const index::Vector& v, bool* repeated) {
  Error err = view_->AddVector(v);
  if (err.Is(index::ErrVectorExists)) {
    *repeated = true;
    (void)view_->DeleteVector(v.id);
    (void)view_->AddVector(v);
    return {};
  }
  return err;
}

void ViewPart::ReplayDelete(const WALOp& op) { (void)view_->DeleteVector(op.id); }

// ---- the store -----------------------------------------------------------------------

bool StorePart::Holds(std::string_view id) const {
  if (store_->Capabilities().Has(StoreCapability::kReadOnlyGet32)) return store_->GetVectorReadOnly32(id).ok();
  return store_->GetVectorReadOnly(id).ok();
}

// The versions the store holds now, so a rollback can put them back (an
// index view over the store accepts existing IDs, and the store replaces).
Error StorePart::RecordPreviousVersions(const WriteBatch& batch, WriteRecord& rec) const {
  const size_t n = batch.size();
  absl::flat_hash_set<std::string_view> seen;
  seen.reserve(n + batch.removals().size());
  auto record = [&](std::string_view id) -> Error {
    if (!seen.insert(id).second) return {};
    auto prev = store_->GetVector(id);
    if (!prev.ok() && !prev.error().Is(index::ErrVectorNotFound)) return prev.error();
    rec.written.emplace_back(id, prev.ok() ? std::optional<index::Vector>(std::move(*prev)) : std::nullopt);
    return {};
  };
  for (size_t i = 0; i < n; i++) {
    if (Error err = record(batch.id(i)); !err.ok()) return err;
  }
  for (const std::string& id : batch.removals()) {
    if (Error err = record(id); !err.ok()) return err;
  }
  return {};
}

Error StorePart::Apply(WriteBatch& batch, WriteRecord& rec) {
  // A batch of changes came with them: the view used them first.
  if (!batch.changes()) {
    if (Error err = RecordPreviousVersions(batch, rec); !err.ok()) return err;
  }
  rec.store_written = true;  // a failing batch write may have stored part of it
  Error err;
  if (batch.changes()) {
    err = store_->WriteChanges(batch.wide(), batch.removals());
  } else {
    err = batch.float32() ? store_->UpsertVectors32(batch.narrow()) : store_->UpsertVectors(batch.wide());
  }
  health_.NoteStoreWrite(err);
  if (err.Is(ErrChangesOwed)) {
    // Its files refused it, but the store holds it for every read: the
    // change stands, owed to them.
    owes_ = true;
    if (rec.owed.ok()) rec.owed = err;
    err = Error();
  }
  if (err.ok() && !batch.removals().empty()) CountRemoval();  // before the text goes
  return err;
}

Error StorePart::PayOwed() {
  if (!owes_) return {};
  Error err = store_->WriteChanges({}, {});
  health_.NoteStoreWrite(err);
  if (!err.ok()) return err;
  owes_ = false;
  return {};
}

Error StorePart::ApplyDelete(WriteRecord& rec) {
  Error err = store_->DeleteVector(rec.deleted->id);
  health_.NoteStoreWrite(err);
  if (!err.ok()) return err;
  rec.store_removed = true;
  CountRemoval();  // before the text goes
  return {};
}

void StorePart::Undo(const WriteRecord& rec) {
  if (rec.store_removed) (void)store_->UpsertVector(*rec.deleted);
  if (!rec.store_written) return;
  // One write, as the write itself was.
  std::vector<index::Vector> back;
  std::vector<std::string> gone;
  for (const auto& [id, prev] : rec.written) {
    if (prev) {
      back.push_back(*prev);
    } else {
      gone.emplace_back(id);
    }
  }
  (void)store_->WriteChanges(back, gone);
  CountRemoval();  // before the text goes
}

Error StorePart::ReplayUpsert(const index::Vector& v, bool*) { return store_->UpsertVector(v); }

void StorePart::ReplayDelete(const WALOp& op) { (void)store_->DeleteVector(op.id); }

void StorePart::Close(bool, std::vector<Error>& errs) { errs.push_back(store_->Close()); }

Result<std::vector<index::Vector>> StorePart::ListSorted() const {
  // The store's reporting walk, not its listing: a vector the store cannot
  // read fails the list rather than going missing from it.
  std::vector<index::Vector> all;
  Error err = store_->ScanVectors32([&all](std::string_view id, std::span<const float> values) {
    all.push_back(index::Vector{std::string(id), vector::ToFloat64(values), {}});
    return true;
  });
  if (!err.ok()) return err;
  auto by_id = [](const index::Vector& a, const index::Vector& b) { return a.id < b.id; };
  if (!std::is_sorted(all.begin(), all.end(), by_id)) std::sort(all.begin(), all.end(), by_id);
  return all;
}

Result<ListVectorsPage> StorePart::Page(const ListVectorsOptions& opts, bool strict) const {
  core::ListVectorsPage page;
  if (opts.limit <= 0) return page;
  const int64_t limit = std::min<int64_t>(opts.limit, INT_MAX - 1);
  Result<std::vector<std::string>> selected = SelectVectorPageIDs(*store_, opts.after_id, limit + 1);
  if (!selected.ok()) return selected.error();
  const std::vector<std::string>& ids = *selected;
  const size_t count = std::min<size_t>(ids.size(), static_cast<size_t>(limit));
  page.vectors.reserve(count);
  for (size_t i = 0; i < count; i++) {
    if (opts.ids_only) {
      page.vectors.push_back(index::Vector{ids[i], {}, {}});
      continue;
    }
    auto v = store_->GetVector(ids[i]);
    if (v.ok()) {
      page.vectors.push_back(std::move(*v));
    } else if (strict && !v.error().Is(index::ErrVectorNotFound)) {
      return v.error();
    }
  }
  // The cursor is the last selected ID, not the last vector read: a page
  // whose vectors were all deleted meanwhile must not end the listing.
  if (ids.size() > count && count > 0) page.next_cursor = ids[count - 1];
  return page;
}

// Every store counts, itself or through its base's fallback, which counts
// IDs without reading a single vector where it can.
Result<int64_t> StorePart::Count() const { return store_->VectorCount(); }

DeltaLog* StorePart::ChangeLog() const {
  if (!store_->Capabilities().Has(StoreCapability::kDeltaLog)) return nullptr;
  return store_->ChangeLog();
}

uint64_t StorePart::DeltaOffset() const {
  DeltaLog* log = ChangeLog();
  return log == nullptr ? 0 : log->CurrentOffset();
}

Error StorePart::Range32From(uint64_t n, Vector32Visitor fn) const {
  if (!OffersRange32()) return StoreOperationNotOffered("RangeVectors32From");
  return store_->RangeVectors32From(n, fn);
}

// ---- the ID resolver -----------------------------------------------------------------

Error ResolverPart::Remove(std::string_view id, std::optional<int64_t> internal_id) {
  if (!internal_id && resolver_->Capabilities().Has(ResolverCapability::kExternalLookup)) {
    auto found = resolver_->LookupExternalID(id);
    if (!found.ok()) return found.error();
    internal_id = *found;
  }
  if (internal_id && before_remove_) before_remove_(*internal_id, id);
  return resolver_->RemoveID(id);
}

Result<bool> ResolverPart::AnyMapped(size_t n, absl::FunctionRef<std::string_view(size_t)> id_at) const {
  if (!resolver_->Capabilities().Has(ResolverCapability::kExternalLookup)) return true;
  absl::flat_hash_set<std::string_view> seen;
  seen.reserve(n);
  for (size_t i = 0; i < n; i++) {
    const std::string_view id = id_at(i);
    if (!seen.insert(id).second) return true;  // the batch itself repeats it
    auto internal = resolver_->LookupExternalID(id);
    if (!internal.ok()) return internal.error();
    if (internal->has_value()) return true;
  }
  return false;
}

Error ResolverPart::ApplyDelete(WriteRecord& rec) {
  auto internal = Assign(rec.deleted->id);
  if (!internal.ok()) return internal.error();
  rec.deleted_internal = *internal;
  return {};
}

Error ResolverPart::Apply(WriteBatch& batch, WriteRecord& rec) {
  for (const std::string& id : batch.removals()) {
    auto internal = Assign(id);
    if (!internal.ok()) return internal.error();
    rec.removed_internal.emplace_back(id, *internal);
  }
  return {};
}

Error ResolverPart::Seal(const WriteBatch* batch, WriteRecord& rec) {
  if (batch == nullptr) return Remove(rec.deleted->id, rec.deleted_internal);
  for (const auto& [id, internal] : rec.removed_internal) {
    if (Error err = Remove(id, internal); !err.ok()) return err;
  }
  return {};
}

void ResolverPart::ReplayDelete(const WALOp& op) { (void)Remove(op.id); }

void ResolverPart::Close(bool, std::vector<Error>& errs) { errs.push_back(resolver_->Close()); }

}  // namespace brindlow::core
