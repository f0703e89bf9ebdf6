// StoreBackedIndex: the index view of a service whose store holds the only
// copy of every vector (the segment store on disk, the memory store in its
// arena), so the service does not hold a second one. Reads come from the
// store.
//
// Without IDs kept, writes succeed and do nothing, because the service has
// already written the store when it reaches the index view, and an existing
// ID is replaced. With them (the memory store), the view keeps the set of
// its IDs and refuses an existing one with index::ErrVectorExists, as the
// in-memory index does: the service adds to the view before the store.
#pragma once

#include <memory>
#include <mutex>

#include "absl/container/flat_hash_set.h"
#include "core/storage/vector_store.h"
#include "index/vector_index.h"

namespace brindlow::core {

struct StoreBackedIndexOptions {
  // Keep the set of IDs added: AddVector refuses a present ID and
  // DeleteVector an absent one (index::ErrVectorNotFound).
  bool keep_ids = false;
  // Walk the store in the order it reads fastest (its ScanVectors32, when
  // offered) rather than by ID.
  bool scan_order = false;
};

class StoreBackedIndex final : public index::VectorIndexBase {
 public:
  // store: the store as the service holds it (behind the read cache when
  // that is on). walked: the store beneath the cache, whose walks the view
  // uses, since the cache offers none; null means store itself.
  explicit StoreBackedIndex(std::shared_ptr<VectorStore> store, std::shared_ptr<VectorStore> walked = nullptr,
                            StoreBackedIndexOptions options = {});

  // The float32 walk when the walked store scans (scan order), walks by ID,
  // or the store walks its records itself.
  index::VectorIndexCapabilities Capabilities() const override;

  // Without IDs kept: no-ops that succeed, an absent ID included.
  Error AddVector(const index::Vector& v) override { return AddVector32(v.id, {}); }
  Error AddVector32(std::string_view id, std::span<const float> values) override;
  // All or nothing with IDs kept; repeats within the batch are accepted.
  Error AddVectors32(std::span<const index::Vector32> batch) override;
  Error DeleteVector(std::string_view id) override;

  // The store's GetVector: an absent ID is index::ErrVectorNotFound.
  Result<index::Vector> SearchVector(std::string_view id) const override;
  std::vector<index::Vector> ListVectors() const override;
  // Over RangeVectors32 when offered, handing fn one reused vector whose
  // values are valid during the call; else over ListVectors. fn returning
  // false ends the walk.
  Error RangeVectors(absl::FunctionRef<bool(const index::Vector&)> fn) const override;
  // In scan order, the walked store's ScanVectors32; else the walked
  // store's lists in ascending ID order (the order of ListVectors), else the
  // store's RangeVectors32, without copies; their errors are returned.
  // Without any, RangeVectors narrowed.
  Error RangeVectors32(index::Vector32Visitor fn) const override;

 private:
  bool Scans() const { return options_.scan_order && walked_->Capabilities().Has(StoreCapability::kScan32); }
  bool WalksByID() const { return walked_->Capabilities().Has(StoreCapability::kRangeByID32); }
  bool StoreWalks() const { return store_->Capabilities().Has(StoreCapability::kRange32); }

  std::shared_ptr<VectorStore> store_;
  std::shared_ptr<VectorStore> walked_;
  const StoreBackedIndexOptions options_;
  std::mutex ids_mu_;
  absl::flat_hash_set<std::string> ids_;  // with keep_ids only
};

}  // namespace brindlow::core
