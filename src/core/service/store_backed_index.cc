#include "core/service/store_backed_index.h"

#include <utility>

namespace brindlow::core {

StoreBackedIndex::StoreBackedIndex(std::shared_ptr<VectorStore> store, std::shared_ptr<VectorStore> walked)
    : store_(std::move(store)), walked_(walked ? std::move(walked) : store_) {}

index::VectorIndexCapabilities StoreBackedIndex::Capabilities() const {
  index::VectorIndexCapabilities caps = {index::VectorIndexCapability::kAddVector32,
                                         index::VectorIndexCapability::kAddVectors32};
  return WalksByID() || StoreWalks() ? caps.With(index::VectorIndexCapability::kRangeVectors32) : caps;
}

Error StoreBackedIndex::RangeVectors32(index::Vector32Visitor fn) const {
  if (WalksByID()) return walked_->RangeVectorsByID32(fn);
  if (StoreWalks()) return store_->RangeVectors32(fn);
  return index::VectorIndexBase::RangeVectors32(fn);
}

Result<index::Vector> StoreBackedIndex::SearchVector(std::string_view id) const { return store_->GetVector(id); }

std::vector<index::Vector> StoreBackedIndex::ListVectors() const { return store_->ListVectors(); }

Error StoreBackedIndex::RangeVectors(absl::FunctionRef<bool(const index::Vector&)> fn) const {
  if (WalksByID() || StoreWalks()) {
    // One vector reused for the whole walk: its storage grows to the widest
    // list once instead of being allocated per vector.
    index::Vector v;
    return RangeVectors32([&](std::string_view id, std::span<const float> values) {
      v.id.assign(id);
      v.values.assign(values.begin(), values.end());
      return fn(v);
    });
  }
  for (const index::Vector& v : store_->ListVectors()) {
    if (!fn(v)) break;
  }
  return {};
}

}  // namespace brindlow::core
