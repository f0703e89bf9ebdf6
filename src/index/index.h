// Index: the exact in-memory index, mapping public IDs to single-precision
// copies of their values. It is the service's index view for every store but
// the segment store; it does no nearest-neighbour search itself (the service
// scans it with the distance kernels).
//
// An ID is stored once and then only removed: an existing ID is refused with
// ErrVectorExists, never overwritten. Metadata given to AddVector is dropped.
// The index checks neither empty IDs nor value lengths; vectors of different
// lengths may coexist.
//
// All values live in one contiguous arena so that exact scans walk memory in
// order. Deleted ranges are reclaimed by compacting the arena once they
// outweigh the live values; lists handed to RangeVectors32 visitors are valid
// for the duration of the walk, which holds the read lock.
//
// Thread-safe: one reader-writer lock; walks hold it shared across every
// callback, so a callback must not call back into the same index. The lock
// prefers writers, so back-to-back exact scans cannot starve a write.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/rw_lock.h"
#include "index/vector_index.h"

namespace brindlow::index {

class Index final : public VectorIndexBase {
 public:
  Index() = default;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  VectorIndexCapabilities Capabilities() const override {
    return {VectorIndexCapability::kAddVectors32, VectorIndexCapability::kRangeVectors32};
  }
  Error AddVector(const Vector& v) override;
  Error AddVector32(std::string_view id, std::span<const float> values) override;
  // All-or-nothing: when any ID is already present nothing is stored. IDs
  // repeated within the batch are accepted; the last occurrence wins.
  Error AddVectors32(std::span<const Vector32> batch) override;
  Result<Vector> SearchVector(std::string_view id) const override;
  Error DeleteVector(std::string_view id) override;
  std::vector<Vector> ListVectors() const override;
  // Walks never fail: the values are in memory.
  Error RangeVectors(absl::FunctionRef<bool(const Vector&)> fn) const override;
  Error RangeVectors32(Vector32Visitor fn) const override;

  size_t Size() const;

 private:
  struct Slot {
    std::string id;
    uint64_t offset = 0;  // into arena_
    uint32_t length = 0;
    bool live = false;
  };

  // Requires mu_ held exclusively.
  void InsertLocked(std::string_view id, std::span<const float> values);
  void RemoveLocked(uint32_t slot);
  void CompactLocked();

  mutable WriterPreferringMutex mu_;
  absl::flat_hash_map<std::string, uint32_t> slots_by_id_;
  std::vector<Slot> slots_;  // dead slots are dropped by compaction
  std::vector<float> arena_;
  uint64_t dead_floats_ = 0;
  uint32_t dead_slots_ = 0;
};

}  // namespace brindlow::index
