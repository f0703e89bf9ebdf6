// VectorStore: the seam between the vector service and the place where vector
// values live (memory, a single data file, a directory of segments, or the
// read cache in front of any of them).
//
// VectorStore is the whole role: every operation is declared here, the
// optional ones included, and Capabilities() says which optional operations
// a store offers. A store derives from VectorStoreBase, which answers each
// optional operation it does not override with its fallback or with an error
// of code kUnimplemented ("vector store: <operation> not offered"). Callers
// and wrappers (the read cache) keep the rule of base/capabilities.h.
//
// Shared rules for every store:
// - Values are held at single precision: a double written is narrowed to the
//   nearest float, and read back widened exactly. Metadata is never stored.
// - IDs are arbitrary byte strings, neither trimmed nor refused here; where
//   IDs are ordered the order is unsigned byte-wise, a prefix first.
// - An ID that is not stored is reported as index::ErrVectorNotFound.
// - GetVector, GetVectorReadOnly and ListVectors return fresh double lists
//   owned by the caller.
// - GetVectorReadOnly32 returns shared ownership of an immutable list: it stays
//   valid for as long as the caller holds it, whatever the store does later.
// - Visitors receive spans that are valid only until the visitor returns (a
//   store may reuse one buffer between calls); a visitor that keeps values
//   copies them. A visitor returning false ends the walk early, with success;
//   a walk that cannot read its data returns the error. Visitors may run
//   under the store's lock and must not call back into the same store.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "base/capabilities.h"
#include "base/error.h"
#include "base/lent_rows.h"
#include "base/result.h"
#include "core/storage/delta_log.h"
#include "core/vector_batch.h"
#include "index/vector.h"
#include "index/vector_index.h"
#include "vector/distance.h"

namespace brindlow::core {

// The disk figures of a persistent store. The single-file store fills the
// first four fields; the segment store fills all of them.
struct DiskStoreStats {
  uint64_t file_bytes = 0;     // bytes of the store's data files
  uint64_t records = 0;       // live vectors
  uint64_t stale_records = 0;  // records on disk that no longer carry a live value
  uint64_t compactions = 0;   // compactions completed since the store was opened
  bool compaction_active = false;
  uint64_t segments = 0;
  uint64_t bytes_written = 0;
  double write_amplification = 0;
  uint64_t compaction_budget_bytes = 0;
};

// An immutable single-precision list with shared ownership.
using SharedValues32 = std::shared_ptr<const std::vector<float>>;

// Visitor of (ID, values); the span is valid until the visitor returns.
using Vector32Visitor = absl::FunctionRef<bool(std::string_view id, std::span<const float> values)>;
// Visitor of (ID, values read in place); the values are valid until the
// visitor returns.
using PackedVector32Visitor = absl::FunctionRef<bool(std::string_view id, vector::PackedFloats values)>;
// Visitor of IDs; the view is valid until the visitor returns.
using VectorIDVisitor = absl::FunctionRef<bool(std::string_view id)>;

// The figures of a read cache in front of a store.
struct StoreCacheStats {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;
  uint64_t items = 0;  // lists held
  uint64_t bytes = 0;  // bytes of the lists held
};

// WriteChanges could not write the change to the store's files, which
// refused it, and the store holds it for every read until a later write
// gets it through (OwedChangesStore).
inline const Error ErrChangesOwed =
    Error::New(ErrorCode::kIOError, "the store holds changes its files refused");

// The error of an optional operation a store does not offer:
// kUnimplemented, "vector store: <operation> not offered".
Error StoreOperationNotOffered(std::string_view operation);

// The optional operations of a store. The ones with a fallback in
// VectorStoreBase work on every store; the capability says the store does
// them itself.
enum class StoreCapability : uint8_t {
  kBatchUpsert,          // UpsertVectors (fallback: one UpsertVector per entry)
  kFloat32BatchUpsert,   // UpsertVectors32
  kVectorCount,          // VectorCount (fallback: the IDs RangeVectorIDs visits, else the length of ListVectors)
  kReadOnlyGet,          // GetVectorReadOnly (fallback: GetVector)
  kReadOnlyGet32,        // GetVectorReadOnly32
  kRange32,              // RangeVectors32
  kRangePacked32,        // RangePackedVectors32
  kRangeByID32,          // RangeVectorsByID32
  kRangeIDs,             // RangeVectorIDs
  kPageIDs,              // PageVectorIDs
  kRangeSelected32,      // RangeSelectedVectors32
  kRangeSelectedIDs32,   // RangeSelectedVectorIDs32
  kDiskStats,            // DiskStats (fallback: zeros)
  kCacheStats,           // CacheStats (fallback: zeros)
  kRecoveryIndex,        // SaveRecoveryIndex, RecoveryIndexLoaded, RebuildRecoveryIndex
  kScan32,               // ScanVectors32 (fallback: RangeVectors32 when offered, else ListVectors)
  kDeltaLog,             // ChangeLog
  kLendRows,             // LendRows, Lender
  kBatchChange,          // WriteChanges (fallback: UpsertVectors, then one DeleteVector per ID)
};
using StoreCapabilities = CapabilitySet<StoreCapability>;

class VectorStore {
 public:
  virtual ~VectorStore() = default;

  // Which optional operations the store offers.
  virtual StoreCapabilities Capabilities() const = 0;

  // ---- writes ----
  // Stores or replaces one vector.
  virtual Error UpsertVector(const index::Vector& v) = 0;
  // Batch upsert; a later entry for the same ID wins.
  virtual Error UpsertVectors(std::span<const index::Vector> vectors) = 0;
  // Single-precision batch upsert.
  virtual Error UpsertVectors32(std::span<const VectorBatch32> vectors) = 0;
  // Removes one vector; ErrVectorNotFound when it is not stored.
  virtual Error DeleteVector(std::string_view id) = 0;
  // Upserts and deletes together, in one write of the store's files where
  // it offers kBatchChange: afterwards the store holds each of upserts and
  // none of deletes (an ID not stored is passed over there). No ID is in
  // both lists. An error that Is ErrChangesOwed left the change standing
  // for reads, owed to the files.
  virtual Error WriteChanges(std::span<const index::Vector> upserts, std::span<const std::string> deletes) = 0;

  // ---- reads ----
  // The vector with fresh double values and no metadata; ErrVectorNotFound.
  virtual Result<index::Vector> GetVector(std::string_view id) const = 0;
  // GetVector that may skip work a full read does (the result is still fresh).
  virtual Result<index::Vector> GetVectorReadOnly(std::string_view id) const = 0;
  // The stored single-precision list, possibly the store's own; never modified.
  virtual Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const = 0;
  // Every stored vector, each with fresh double values.
  virtual std::vector<index::Vector> ListVectors() const = 0;
  // Number of stored vectors.
  virtual Result<int64_t> VectorCount() const = 0;

  // ---- walks ----
  // Every stored vector in the store's own order.
  virtual Error RangeVectors32(Vector32Visitor fn) const = 0;
  // The RangeVectors32 walk with its first n entries passed over, to resume
  // an interrupted copy. Only meaningful when the walk order depends on the
  // contents alone.
  virtual Error RangeVectors32From(uint64_t n, Vector32Visitor fn) const = 0;
  // The RangeVectors32 walk, in its order, with each list handed over where
  // it lies in the store's files (any byte alignment) rather than copied
  // into an aligned buffer first: for a scan that only reads each list once.
  virtual Error RangePackedVectors32(PackedVector32Visitor fn) const = 0;
  // Every stored vector in ascending ID order.
  virtual Error RangeVectorsByID32(Vector32Visitor fn) const = 0;
  // Every stored vector once, in the order the store reads fastest, for a
  // restore or a copy. Unlike ListVectors it reports a vector it cannot read:
  // the first such error ends the walk.
  virtual Error ScanVectors32(Vector32Visitor fn) const = 0;
  // Every stored ID in ascending byte-wise order.
  virtual Error RangeVectorIDs(VectorIDVisitor fn) const = 0;
  // Up to limit IDs strictly after after_id (from the start when it is
  // empty), ascending byte-wise. A limit of 0 or less gives an empty page.
  virtual Result<std::vector<std::string>> PageVectorIDs(std::string_view after_id, int limit) const = 0;
  // The stored vectors whose IDs are in the set; IDs not stored are passed over.
  virtual Error RangeSelectedVectors32(const absl::flat_hash_set<std::string>& ids, Vector32Visitor fn) const = 0;
  // As RangeSelectedVectors32 for a list of IDs; an ID listed twice is
  // visited twice.
  virtual Error RangeSelectedVectorIDs32(std::span<const std::string> ids, Vector32Visitor fn) const = 0;

  // ---- durability and figures ----
  // Whether the store keeps its own data durable. A store that answers
  // false is persisted by the snapshot-and-WAL backend.
  virtual bool IsPersistent() const = 0;
  virtual DiskStoreStats DiskStats() const = 0;
  virtual StoreCacheStats CacheStats() const = 0;
  // Releases files and workers. Closing twice is harmless.
  virtual Error Close() = 0;

  // ---- recovery index: record locations kept beside the data ----
  virtual Error SaveRecoveryIndex() = 0;
  virtual bool RecoveryIndexLoaded() const = 0;
  virtual Error RebuildRecoveryIndex() = 0;

  // ---- lent rows (base/lent_rows.h) ----
  // Appends to out a loan of the stored row of each ID, in order, for a
  // reader that reads the rows in place until it returns them through
  // Lender(). An ID not stored: index::ErrVectorNotFound, nothing lent.
  virtual Error LendRows(std::span<const std::string_view> ids, std::vector<LentRow>* out) = 0;
  // Where loans go back; null when the store lends nothing.
  virtual std::shared_ptr<RowLender> Lender() const = 0;

  // ---- change log ----
  // The log of this store's changes, owned by the store and valid while it
  // lives; null when the store keeps none. A wrapper (the read cache) answers
  // null: only a service holding the store itself follows its log.
  virtual DeltaLog* ChangeLog() const = 0;
};

// The answers of a store that offers none of the optional operations; a
// store overrides what it offers and names it in Capabilities().
class VectorStoreBase : public VectorStore {
 public:
  StoreCapabilities Capabilities() const override { return {}; }

  // One UpsertVector per entry, stopping at the first error.
  Error UpsertVectors(std::span<const index::Vector> vectors) override;
  // UpsertVectors, then one DeleteVector per ID, stopping at the first
  // error.
  Error WriteChanges(std::span<const index::Vector> upserts, std::span<const std::string> deletes) override;
  Error UpsertVectors32(std::span<const VectorBatch32> vectors) override;
  // GetVector.
  Result<index::Vector> GetVectorReadOnly(std::string_view id) const override;
  Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const override;
  // The IDs RangeVectorIDs visits when the store offers it, else the length
  // of ListVectors.
  Result<int64_t> VectorCount() const override;

  Error RangeVectors32(Vector32Visitor fn) const override;
  Error RangeVectors32From(uint64_t n, Vector32Visitor fn) const override;
  Error RangePackedVectors32(PackedVector32Visitor fn) const override;
  Error RangeVectorsByID32(Vector32Visitor fn) const override;
  // RangeVectors32 when the store offers it, else ListVectors narrowed.
  Error ScanVectors32(Vector32Visitor fn) const override;
  Error RangeVectorIDs(VectorIDVisitor fn) const override;
  Result<std::vector<std::string>> PageVectorIDs(std::string_view after_id, int limit) const override;
  Error RangeSelectedVectors32(const absl::flat_hash_set<std::string>& ids, Vector32Visitor fn) const override;
  Error RangeSelectedVectorIDs32(std::span<const std::string> ids, Vector32Visitor fn) const override;

  // False, zeros, zeros, success.
  bool IsPersistent() const override { return false; }
  DiskStoreStats DiskStats() const override { return {}; }
  StoreCacheStats CacheStats() const override { return {}; }
  Error Close() override { return {}; }

  Error SaveRecoveryIndex() override;
  bool RecoveryIndexLoaded() const override { return false; }
  Error RebuildRecoveryIndex() override;

  DeltaLog* ChangeLog() const override { return nullptr; }

  // Not offered; null.
  Error LendRows(std::span<const std::string_view> ids, std::vector<LentRow>* out) override;
  std::shared_ptr<RowLender> Lender() const override { return nullptr; }
};

}  // namespace brindlow::core
