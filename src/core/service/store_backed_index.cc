/*
 * Presents a vector store as an index. Lookups and listings read the store. A walk picks the first
 * walk the stores offer: the walked store's scan, then its ascending-ID walk, then the store's own
 * float32 range, else the base class's walk. Writes never touch vectors. When options_.keep_ids is
 * set, they only track which IDs exist, in ids_ under ids_mu_, so that duplicate adds and deletes
 * of absent IDs are reported.
 */
#include "core/service/internal/store_backed_index.h"

#include <utility>

namespace brindlow::core {

namespace {

absl::string_view Key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

// A null walked falls back to store_, which is already set here because store_ is declared before
// walked_.
StoreBackedIndex::StoreBackedIndex(std::shared_ptr<VectorStore> store, std::shared_ptr<VectorStore> walked,
                                   StoreBackedIndexOptions options)
    : store_(std::move(store)), walked_(walked ? std::move(walked) : store_), options_(options) {}

index::VectorIndexCapabilities StoreBackedIndex::Capabilities() const {
  index::VectorIndexCapabilities caps = {index::VectorIndexCapability::kAddVectors32};
  // Adds are always offered. The float32 walk is offered only when one of the three store walks
  // exists.
  return Scans() || WalksByID() || StoreWalks() ? caps.With(index::VectorIndexCapability::kRangeVectors32) : caps;
}

Error StoreBackedIndex::AddVector32(std::string_view id, std::span<const float>) {
  if (!options_.keep_ids) return {};
  std::lock_guard lock(ids_mu_);
  // A duplicate ID is refused and the set is left as it was.
  if (!ids_.emplace(id).second) return index::ErrVectorExists;
  return {};
}

Error StoreBackedIndex::AddVectors32(std::span<const index::Vector32> batch) {
  if (!options_.keep_ids) return {};
  std::lock_guard lock(ids_mu_);
  // Every ID is checked before any is recorded, so a batch with one known ID records none. An ID
  // repeated within the batch passes the check and is simply recorded once.
  for (const index::Vector32& v : batch) {
    if (ids_.contains(Key(v.id))) return index::ErrVectorExists;
  }
  for (const index::Vector32& v : batch) ids_.emplace(v.id);
  return {};
}

Error StoreBackedIndex::DeleteVector(std::string_view id) {
  if (!options_.keep_ids) return {};
  std::lock_guard lock(ids_mu_);
  auto it = ids_.find(Key(id));
  // Deleting an ID never recorded is refused.
  if (it == ids_.end()) return index::ErrVectorNotFound;
  ids_.erase(it);
  return {};
}

Error StoreBackedIndex::RangeVectors32(index::Vector32Visitor fn) const {
  if (Scans()) return walked_->ScanVectors32(fn);
  if (WalksByID()) return walked_->RangeVectorsByID32(fn);
  if (StoreWalks()) return store_->RangeVectors32(fn);
  return index::VectorIndexBase::RangeVectors32(fn);
}

Result<index::Vector> StoreBackedIndex::SearchVector(std::string_view id) const { return store_->GetVector(id); }

std::vector<index::Vector> StoreBackedIndex::ListVectors() const { return store_->ListVectors(); }

Error StoreBackedIndex::RangeVectors(absl::FunctionRef<bool(const index::Vector&)> fn) const {
  if (Scans() || WalksByID() || StoreWalks()) {
    // One vector reused for the whole walk: its storage grows to the widest
    // list once instead of being allocated per vector.
    index::Vector v;
    return RangeVectors32([&](std::string_view id, std::span<const float> values) {
      v.id.assign(id);
      v.values.assign(values.begin(), values.end());
      return fn(v);
    });
  }
  // Without a store walk, the full list is copied first. fn returning false stops the walk early,
  // and the call still succeeds.
  for (const index::Vector& v : store_->ListVectors()) {
    if (!fn(v)) break;
  }
  return {};
}

}  // namespace brindlow::core
