// VectorStore: the seam between the vector service and the place where vector
// values live (memory, a single data file, a directory of segments, or the
// read cache in front of any of them).
//
// Every store implements VectorStore. Everything else a store can do is an
// optional capability: a small interface the caller discovers at run time
// with dynamic_cast<Capability*>(store), taking a plainer path when it is
// absent. A capability interface does not derive from VectorStore, so one
// store class simply inherits every capability it offers.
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
//   copies them. A visitor returning false ends the walk. Visitors may run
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
#include "base/error.h"
#include "base/result.h"
#include "core/vector_batch.h"
#include "index/vector.h"
#include "index/vector_index.h"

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
// Visitor of IDs; the view is valid until the visitor returns.
using VectorIDVisitor = absl::FunctionRef<bool(std::string_view id)>;

// Required of every store.
class VectorStore {
 public:
  virtual ~VectorStore() = default;

  // Stores or replaces one vector.
  virtual Error UpsertVector(const index::Vector& v) = 0;
  // The vector with fresh double values and no metadata; ErrVectorNotFound.
  virtual Result<index::Vector> GetVector(std::string_view id) const = 0;
  // Removes one vector; ErrVectorNotFound when it is not stored.
  virtual Error DeleteVector(std::string_view id) = 0;
  // Every stored vector, each with fresh double values.
  virtual std::vector<index::Vector> ListVectors() const = 0;
};

// ---- Optional capabilities -------------------------------------------------

// Batch upsert; a later entry for the same ID wins.
class BatchVectorStore {
 public:
  virtual ~BatchVectorStore() = default;
  virtual Error UpsertVectors(std::span<const index::Vector> vectors) = 0;
};

// Single-precision batch upsert.
class Vector32BatchStore {
 public:
  virtual ~Vector32BatchStore() = default;
  virtual Error UpsertVectors32(std::span<const VectorBatch32> vectors) = 0;
};

// Number of stored vectors without listing them.
class VectorCounter {
 public:
  virtual ~VectorCounter() = default;
  virtual Result<int64_t> VectorCount() const = 0;
};

// GetVector that may skip work a full read does (the result is still fresh).
class ReadOnlyVectorReader {
 public:
  virtual ~ReadOnlyVectorReader() = default;
  virtual Result<index::Vector> GetVectorReadOnly(std::string_view id) const = 0;
};

// The stored single-precision list, possibly the store's own; never modified.
class ReadOnlyVector32Reader {
 public:
  virtual ~ReadOnlyVector32Reader() = default;
  virtual Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const = 0;
};

// Walk over every stored vector in the store's own order.
class RangeVector32Reader {
 public:
  virtual ~RangeVector32Reader() = default;
  virtual void RangeVectors32(Vector32Visitor fn) const = 0;
};

// The RangeVectors32 walk with its first n entries passed over, to resume an
// interrupted copy. Only meaningful when the walk order depends on the
// contents alone.
class RangeVector32OffsetReader {
 public:
  virtual ~RangeVector32OffsetReader() = default;
  virtual void RangeVectors32From(uint64_t n, Vector32Visitor fn) const = 0;
};

// Walk over every stored vector in ascending ID order.
class RangeVectorByID32Reader {
 public:
  virtual ~RangeVectorByID32Reader() = default;
  virtual void RangeVectorsByID32(Vector32Visitor fn) const = 0;
};

// Every stored ID in ascending byte-wise order.
class RangeVectorIDReader {
 public:
  virtual ~RangeVectorIDReader() = default;
  virtual void RangeVectorIDs(VectorIDVisitor fn) const = 0;
};
// The second name under which callers ask for the same operation.
using VectorIDRanger = RangeVectorIDReader;

// Up to limit IDs strictly after after_id (from the start when it is empty),
// ascending byte-wise. A limit of 0 or less gives an empty page.
class VectorIDPager {
 public:
  virtual ~VectorIDPager() = default;
  virtual std::vector<std::string> PageVectorIDs(std::string_view after_id, int limit) const = 0;
};

// Walk over the stored vectors whose IDs are in the set; IDs not stored are
// passed over.
class SelectedVector32Reader {
 public:
  virtual ~SelectedVector32Reader() = default;
  virtual void RangeSelectedVectors32(const absl::flat_hash_set<std::string>& ids, Vector32Visitor fn) const = 0;
};

// As SelectedVector32Reader for a list of IDs; an ID listed twice is visited
// twice.
class SelectedVectorIDs32Reader {
 public:
  virtual ~SelectedVectorIDs32Reader() = default;
  virtual void RangeSelectedVectorIDs32(std::span<const std::string> ids, Vector32Visitor fn) const = 0;
};

// Whether the store keeps its own data durable. A store that answers false
// (or lacks the capability) is persisted by the snapshot-and-WAL backend.
class PersistentVectorStore {
 public:
  virtual ~PersistentVectorStore() = default;
  virtual bool IsPersistent() const = 0;
};

class DiskStatsReader {
 public:
  virtual ~DiskStatsReader() = default;
  virtual DiskStoreStats DiskStats() const = 0;
};

// Stores that hold files or workers. Closing twice is harmless.
class ClosableVectorStore {
 public:
  virtual ~ClosableVectorStore() = default;
  virtual Error Close() = 0;
};

// Stores that keep a recovery index of record locations beside their data.
class RecoveryIndexStore {
 public:
  virtual ~RecoveryIndexStore() = default;
  virtual Error SaveRecoveryIndex() = 0;
  virtual bool RecoveryIndexLoaded() const = 0;
  virtual Error RebuildRecoveryIndex() = 0;
};

}  // namespace brindlow::core
