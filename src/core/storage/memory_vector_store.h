// MemoryVectorStore: the default store, holding every vector in memory at
// single precision. It does not persist itself (IsPersistent is false): the
// vector service keeps it durable through the snapshot-and-WAL backend.
//
// The values live once, in an arena: one shelf per vector length, each a
// list of fixed blocks cut into rows of that length. A vector occupies one
// row: a replacement of the same length is written into it, a delete frees
// it, and freed rows are reused by later writes of the same length, so the
// arena never holds more rows than the most vectors of a length stored at
// once. Blocks never move. While a walk outside the lock runs (below), a
// replacement takes a new row instead and freed rows wait for the walk's
// end, so the rows it reads stay as they were.
//
// Every entry is indexed twice: in a hash map for point reads and in an
// ordered ID map, updated by every write, for listing and paging in
// byte-wise order. RangeVectors32, RangeVectors32From and ListVectors go in
// ID order, so RangeVectors32From resumes an interrupted walk at the same
// place for the same contents, also across restarts. ScanVectors32 walks the
// arena itself, shelf by shelf and row by row, the order an exact scan reads
// fastest.
//
// GetVectorReadOnly32 copies the row into a list of its own, so the list
// stays valid and unchanged whatever the store does later.
//
// Rows are lent (LendRows) to the graph index, which then reads them in
// place rather than keeping a copy. A row on loan is never written: a
// replacement takes a new row, and a deleted vector's row stays as it is
// until every loan of it is back (the graph routes through tombstoned
// nodes). Loans are counted per row under a lock of their own, so a
// reader hands rows back without waiting for the store's writers; the
// next write recycles the rows that came back unowned.
//
// Thread-safe: one reader-writer lock. Writes take it exclusively, reads
// shared; walks hold it shared while their visitor runs, so a visitor must
// not call back into the store, except RangeVectorsByID32 and
// RangeVectors32From, which visit outside the lock. The lock prefers writers: a write waits for the walks
// already running, never for the ones that start after it, so continuous
// exact searches cannot starve it. Writes, reads, walks and counts never
// fail except for an ID that is not stored (index::ErrVectorNotFound).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"
#include "base/rw_lock.h"
#include "core/storage/internal/ordered_id_index.h"
#include "core/storage/vector_store.h"

namespace brindlow::core {

class MemoryVectorStore final : public VectorStoreBase {
 public:
  MemoryVectorStore();
  ~MemoryVectorStore() override;
  MemoryVectorStore(const MemoryVectorStore&) = delete;
  MemoryVectorStore& operator=(const MemoryVectorStore&) = delete;

  StoreCapabilities Capabilities() const override {
    return {StoreCapability::kBatchUpsert, StoreCapability::kVectorCount, StoreCapability::kReadOnlyGet32,
            StoreCapability::kRange32,     StoreCapability::kRangeIDs,    StoreCapability::kPageIDs,
            StoreCapability::kRangeByID32, StoreCapability::kScan32,      StoreCapability::kLendRows};
  }

  Error UpsertVector(const index::Vector& v) override;
  Error UpsertVectors(std::span<const index::Vector> vectors) override;
  Result<index::Vector> GetVector(std::string_view id) const override;
  // A fresh copy of the stored values.
  Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const override;
  Error DeleteVector(std::string_view id) override;
  // In ascending ID order.
  std::vector<index::Vector> ListVectors() const override;
  Result<int64_t> VectorCount() const override;

  // In ascending ID order; the span is the stored row itself. They never fail.
  Error RangeVectors32(Vector32Visitor fn) const override;
  // Collects a few thousand entries at a time under the lock and visits them
  // outside it (rows freed meanwhile wait for the visit), so the visitor may
  // write to any store, this one included. Entries written or deleted during
  // the walk are seen or not according to where they fall.
  Error RangeVectors32From(uint64_t n, Vector32Visitor fn) const override;
  Error RangeVectorIDs(VectorIDVisitor fn) const override;
  // Visits outside the lock, over the rows stored when it began: a long
  // walk (a snapshot being written) keeps no writer waiting. Rows freed
  // meanwhile are not reused before it ends.
  Error RangeVectorsByID32(Vector32Visitor fn) const override;
  // In arena order, the span being the stored row itself; never fails.
  Error ScanVectors32(Vector32Visitor fn) const override;
  Result<std::vector<std::string>> PageVectorIDs(std::string_view after_id, int limit) const override;

  Error LendRows(std::span<const std::string_view> ids, std::vector<LentRow>* out) override;
  std::shared_ptr<RowLender> Lender() const override;

 private:
  class Loans;

  // Where one vector's values sit.
  struct Slot {
    uint32_t shelf = 0;
    uint32_t row = 0;
  };

  // The rows of one vector length.
  struct Shelf {
    size_t dim = 0;
    float* next = nullptr;                    // the first unused row of the last block (blocks in loans_)
    size_t spare = 0;                         // unused rows from next on
    std::vector<float*> rows;                 // every row made, in arena order
    // The ID in each row; null when free, &kOnLoan when only loans hold it.
    std::vector<const std::string*> owners;
    std::vector<uint32_t> free_rows;          // reusable now
    std::vector<uint32_t> parked_rows;        // freed while an unlocked walk may read them
  };

  // Marks a row left by its owner while it is on loan.
  static const std::string kOnLoan;
  static bool Owned(const std::string* owner) { return owner != nullptr && owner != &kOnLoan; }

  // Require mu_ held exclusively.
  Slot TakeRowLocked(size_t dim);
  // The owner leaves the row: it is recycled, or waits for its loans.
  void FreeRowLocked(Slot slot);
  // A row nobody reads any more: free now, or parked while a walk runs.
  void RecycleRowLocked(Slot slot);
  void UnparkRowsLocked();
  // Recycles the rows whose last loan came back after their owner left.
  void ReclaimReturnedRowsLocked();

  std::span<const float> RowLocked(Slot slot) const {
    const Shelf& s = shelves_[slot.shelf];
    return {s.rows[slot.row], s.dim};
  }

  mutable WriterPreferringMutex mu_;
  // Keys stay in place (node map), so the rows' owners point at them.
  absl::node_hash_map<std::string, Slot> slots_;
  OrderedIDMap<Slot> ordered_;  // the same entries, by ID
  std::vector<Shelf> shelves_;
  absl::flat_hash_map<size_t, uint32_t> shelf_of_dim_;
  size_t parked_ = 0;  // rows parked over every shelf
  std::shared_ptr<Loans> loans_;
  // Walks visiting rows outside the lock; raised under the shared lock, so
  // a writer holding the lock exclusively that reads zero knows none runs.
  mutable std::atomic<int> unlocked_walks_{0};
};

}  // namespace brindlow::core
