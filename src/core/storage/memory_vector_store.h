// MemoryVectorStore: the default store, holding every vector in memory at
// single precision. It does not persist itself (IsPersistent is false): the
// vector service keeps it durable through the snapshot-and-WAL backend.
//
// Each stored list is immutable and shared: an upsert replaces it with a new
// list, so lists handed out by GetVectorReadOnly32 stay valid and unchanged
// for as long as the caller holds them.
//
// Every entry is kept twice: in a hash map for point reads and in an ordered
// ID map, updated by every write, for listing and paging in byte-wise order.
// The walks (RangeVectors32, ListVectors) go through the ordered map too: its
// entries carry the list, so a walk costs no lookups, and RangeVectors32From
// resumes an interrupted walk at the same place for the same contents, also
// across restarts.
//
// Thread-safe: one reader-writer lock. Writes take it exclusively, reads
// shared; walks hold it shared while their visitor runs, so a visitor must
// not call back into the store. The lock prefers writers: a write waits for
// the walks already running, never for the ones that start after it, so
// continuous exact searches cannot starve it. Writes, reads, walks and
// counts never fail except for an ID that is not stored
// (index::ErrVectorNotFound).
#pragma once

#include <shared_mutex>

#include "absl/container/flat_hash_map.h"
#include "base/rw_lock.h"
#include "core/storage/ordered_id_index.h"
#include "core/storage/vector_store.h"

namespace brindlow::core {

class MemoryVectorStore final : public VectorStoreBase {
 public:
  MemoryVectorStore() = default;
  MemoryVectorStore(const MemoryVectorStore&) = delete;
  MemoryVectorStore& operator=(const MemoryVectorStore&) = delete;

  StoreCapabilities Capabilities() const override {
    return {StoreCapability::kBatchUpsert, StoreCapability::kVectorCount, StoreCapability::kReadOnlyGet32,
            StoreCapability::kRange32,     StoreCapability::kRange32From, StoreCapability::kRangeIDs,
            StoreCapability::kPageIDs,     StoreCapability::kRangeByID32};
  }

  Error UpsertVector(const index::Vector& v) override;
  Error UpsertVectors(std::span<const index::Vector> vectors) override;
  Result<index::Vector> GetVector(std::string_view id) const override;
  Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const override;
  Error DeleteVector(std::string_view id) override;
  // In ascending ID order.
  std::vector<index::Vector> ListVectors() const override;
  Result<int64_t> VectorCount() const override;

  // In ascending ID order; the span is the stored list itself. They never fail.
  Error RangeVectors32(Vector32Visitor fn) const override;
  Error RangeVectors32From(uint64_t n, Vector32Visitor fn) const override;
  Error RangeVectorIDs(VectorIDVisitor fn) const override;
  // Visits outside the lock, over the lists stored when it began: a long
  // walk (a snapshot being written) keeps no writer waiting.
  Error RangeVectorsByID32(Vector32Visitor fn) const override;
  Result<std::vector<std::string>> PageVectorIDs(std::string_view after_id, int limit) const override;

 private:
  // The stored list of id, or null. Requires mu_ held.
  SharedValues32 FindLocked(std::string_view id) const;
  // Every entry in ascending ID order, taken under the lock.
  std::vector<std::pair<std::string, SharedValues32>> OrderedEntries() const;

  mutable WriterPreferringMutex mu_;
  absl::flat_hash_map<std::string, SharedValues32> vectors_;  // values never null
  OrderedIDMap<SharedValues32> ordered_;                      // the same entries, by ID
};

}  // namespace brindlow::core
