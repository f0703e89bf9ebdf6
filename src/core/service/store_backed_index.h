// StoreBackedIndex: the index view of a service whose store keeps its own
// vectors durable and readable (the segment store), so the service does not
// hold a second in-memory copy of every vector. Reads come from the store;
// writes succeed and do nothing, because the service has already written
// the store when it reaches the index view.
#pragma once

#include <memory>

#include "core/storage/vector_store.h"
#include "index/vector_index.h"

namespace brindlow::core {

class StoreBackedIndex final : public index::VectorIndexBase {
 public:
  // store: the store as the service holds it (behind the read cache when
  // that is on). walked: the store beneath the cache, whose ascending-ID walk
  // the view uses when it offers one, since the cache offers no walk; null
  // means store itself.
  explicit StoreBackedIndex(std::shared_ptr<VectorStore> store, std::shared_ptr<VectorStore> walked = nullptr);

  // The float32 walk when the walked store walks by ID or the store walks
  // its records itself.
  index::VectorIndexCapabilities Capabilities() const override;

  // No-ops that succeed, an absent ID included.
  Error AddVector(const index::Vector& v) override { return {}; }
  Error AddVector32(std::string_view id, std::span<const float> values) override { return {}; }
  Error AddVectors32(std::span<const index::Vector32> batch) override { return {}; }
  Error DeleteVector(std::string_view id) override { return {}; }

  // The store's GetVector: an absent ID is index::ErrVectorNotFound.
  Result<index::Vector> SearchVector(std::string_view id) const override;
  std::vector<index::Vector> ListVectors() const override;
  // Over RangeVectors32 when offered, handing fn one reused vector whose
  // values are valid during the call; else over ListVectors. fn returning
  // false ends the walk.
  Error RangeVectors(absl::FunctionRef<bool(const index::Vector&)> fn) const override;
  // The walked store's lists in ascending ID order (the order of
  // ListVectors), else the store's RangeVectors32, without copies; its
  // errors are returned. Without either, RangeVectors narrowed.
  Error RangeVectors32(index::Vector32Visitor fn) const override;

 private:
  bool WalksByID() const { return walked_->Capabilities().Has(StoreCapability::kRangeByID32); }
  bool StoreWalks() const { return store_->Capabilities().Has(StoreCapability::kRange32); }

  std::shared_ptr<VectorStore> store_;
  std::shared_ptr<VectorStore> walked_;
};

}  // namespace brindlow::core
