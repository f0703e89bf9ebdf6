/*
 * Supplies the answers of VectorStoreBase. Most optional operations just return the kUnimplemented
 * error built by StoreOperationNotOffered. UpsertVectors, WriteChanges, GetVectorReadOnly,
 * VectorCount and ScanVectors32 are instead built from the required operations, or from a range
 * operation when Capabilities() names it. These go through virtual calls, so a derived store's own
 * overrides are the ones used.
 */
#include "core/storage/vector_store.h"

#include <string>

#include "core/storage/vector_id_page.h"

namespace brindlow::core {

Error StoreOperationNotOffered(std::string_view operation) {
  // For example, "LendRows" gives "vector store: LendRows not offered".
  return Error::New(ErrorCode::kUnimplemented, "vector store: " + std::string(operation) + " not offered");
}

Error VectorStoreBase::UpsertVectors(std::span<const index::Vector> vectors) {
  for (const index::Vector& v : vectors) {
    // There is no rollback: entries before a failing one stay written.
    if (Error err = UpsertVector(v); !err.ok()) return err;
  }
  return {};
}

Error VectorStoreBase::WriteChanges(std::span<const index::Vector> upserts, std::span<const std::string> deletes) {
  // Upserts are written before deletes; the interface rules out an ID in both lists, so the order
  // does not decide any entry's outcome.
  if (!upserts.empty()) {
    if (Error err = UpsertVectors(upserts); !err.ok()) return err;
  }
  for (const std::string& id : deletes) {
    // An ID that is not stored is passed over, as WriteChanges promises; any other error stops the
    // deletes that follow.
    if (Error err = DeleteVector(id); !err.ok() && !err.Is(index::ErrVectorNotFound)) return err;
  }
  return {};
}

Error VectorStoreBase::UpsertVectors32(std::span<const VectorBatch32>) {
  return StoreOperationNotOffered("UpsertVectors32");
}

// The plain GetVector already returns a fresh copy, which satisfies the read-only contract.
Result<index::Vector> VectorStoreBase::GetVectorReadOnly(std::string_view id) const { return GetVector(id); }

Result<SharedValues32> VectorStoreBase::GetVectorReadOnly32(std::string_view) const {
  return StoreOperationNotOffered("GetVectorReadOnly32");
}

Result<int64_t> VectorStoreBase::VectorCount() const {
  // The IDs alone where the store lists them: no vector is read, so none
  // that cannot be read goes uncounted.
  if (Capabilities().Has(StoreCapability::kRangeIDs)) return CountVectorIDs(*this);
  // Without ID ranging, every vector is built just to be counted.
  return static_cast<int64_t>(ListVectors().size());
}

Error VectorStoreBase::RangeVectors32(Vector32Visitor) const { return StoreOperationNotOffered("RangeVectors32"); }

Error VectorStoreBase::RangeVectors32From(uint64_t, Vector32Visitor) const {
  return StoreOperationNotOffered("RangeVectors32From");
}

Error VectorStoreBase::RangePackedVectors32(PackedVector32Visitor) const {
  return StoreOperationNotOffered("RangePackedVectors32");
}

Error VectorStoreBase::RangeVectorsByID32(Vector32Visitor) const {
  return StoreOperationNotOffered("RangeVectorsByID32");
}

Error VectorStoreBase::ScanVectors32(Vector32Visitor fn) const {
  // The capability guard matters because the base RangeVectors32 would only return the not-offered
  // error.
  if (Capabilities().Has(StoreCapability::kRange32)) return RangeVectors32(fn);
  std::vector<float> narrow;
  for (const index::Vector& v : ListVectors()) {
    // One buffer is reused across vectors and resized to each length; the visitor's span stays
    // valid only until it returns.
    narrow.resize(v.values.size());
    // Each double is narrowed to the nearest float, matching how stores hold values.
    for (size_t i = 0; i < v.values.size(); i++) narrow[i] = static_cast<float>(v.values[i]);
    if (!fn(v.id, narrow)) return {};
  }
  return {};
}

Error VectorStoreBase::RangeVectorIDs(VectorIDVisitor) const { return StoreOperationNotOffered("RangeVectorIDs"); }

Result<std::vector<std::string>> VectorStoreBase::PageVectorIDs(std::string_view, int) const {
  return StoreOperationNotOffered("PageVectorIDs");
}

Error VectorStoreBase::RangeSelectedVectors32(const absl::flat_hash_set<std::string>&, Vector32Visitor) const {
  return StoreOperationNotOffered("RangeSelectedVectors32");
}

Error VectorStoreBase::RangeSelectedVectorIDs32(std::span<const std::string>, Vector32Visitor) const {
  return StoreOperationNotOffered("RangeSelectedVectorIDs32");
}

Error VectorStoreBase::SaveRecoveryIndex() { return StoreOperationNotOffered("SaveRecoveryIndex"); }

Error VectorStoreBase::RebuildRecoveryIndex() { return StoreOperationNotOffered("RebuildRecoveryIndex"); }

Error VectorStoreBase::LendRows(std::span<const std::string_view>, std::vector<LentRow>*) {
  return StoreOperationNotOffered("LendRows");
}

}  // namespace brindlow::core
