// CachedVectorStore: a bounded read cache of single-precision vectors in
// front of any store.
//
// Entries are kept in least-recently-used order under an item and a byte
// budget (an entry costs the bytes of its ID plus 4 per value; map and list
// overhead are not counted) and, with a time to live, expire that long after
// their last write; a hit does not extend an entry's life. Expired entries
// leave lazily, when a lookup finds them.
//
// Writes go to the backend first and then refresh the cache; a backend error
// on a write drops the cached entries of every ID of the call, because a
// store may report an error after its write became durable and visible.
// Reads are answered from the cache or, on a miss, from the backend, and the
// answer fills the cache unless a write of that ID completed while the miss
// was being read: a fill never brings back older values or a deleted vector.
//
// Capabilities (the wrapper rule of base/capabilities.h): every optional
// operation a caller may need on a cached store is offered, forwarded when
// the backend has it and otherwise served by a fallback here. The bulk walks
// (RangeVectors32, RangeVectors32From, RangePackedVectors32,
// RangeVectorsByID32), VectorCount,
// UpsertVectors32 and the change log are never offered: a walk would bypass
// the cache, and the backend's log must stay out of reach of a caller that
// only sees the cache. ScanVectors32 (the restore walk) and the lent rows go
// to the backend, offered as the backend offers them.
//
// Thread-safe. One mutex guards the entries and is never held across a
// backend call; cached lists are immutable and shared (a refresh replaces
// the list), so a list handed out stays valid and unchanged. Write calls are
// serialised among themselves so that the cache ends with the values of the
// backend's last write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "core/storage/vector_store.h"

namespace brindlow::core {

// Settings of the read cache.
struct CacheOptions {
  bool enabled = false;             // false: no cache, the store is used directly
  int64_t max_bytes = 0;            // byte budget; 0 or less: kDefaultCacheMaxBytes
  int64_t max_items = 0;            // item budget; 0 or less: kDefaultCacheMaxItems
  std::chrono::nanoseconds ttl{0};  // life of an entry from its last write; 0 or less: forever
};

inline constexpr int64_t kDefaultCacheMaxBytes = 8388608;
inline constexpr int64_t kDefaultCacheMaxItems = 1024;

// The cache's notion of now; tests replace it.
using CacheClock = std::function<std::chrono::steady_clock::time_point()>;

// The store to use: backend itself when options.enabled is false, else a
// cache in front of it. A null backend is replaced by an empty memory store.
std::shared_ptr<VectorStore> NewCachedVectorStore(std::shared_ptr<VectorStore> backend, const CacheOptions& options);

class CachedVectorStore final : public VectorStore {
 public:
  // backend must not be null. A null clock is the steady clock.
  CachedVectorStore(std::shared_ptr<VectorStore> backend, const CacheOptions& options, CacheClock clock = nullptr);
  CachedVectorStore(const CachedVectorStore&) = delete;
  CachedVectorStore& operator=(const CachedVectorStore&) = delete;

  StoreCapabilities Capabilities() const override;

  Error UpsertVector(const index::Vector& v) override;
  // WriteChanges without deletes: one backend call (one UpsertVector per
  // entry when the backend has no batch upsert, stopping at the first
  // error), then every entry is cached in list order.
  Error UpsertVectors(std::span<const index::Vector> vectors) override;
  // Not offered.
  Error UpsertVectors32(std::span<const VectorBatch32> vectors) override;
  Error DeleteVector(std::string_view id) override;
  // The backend's, then the cache refreshed as by UpsertVectors and
  // DeleteVector; offered as the backend offers it.
  Error WriteChanges(std::span<const index::Vector> upserts, std::span<const std::string> deletes) override;

  // Hits return the cached values widened, without metadata.
  Result<index::Vector> GetVector(std::string_view id) const override;
  Result<index::Vector> GetVectorReadOnly(std::string_view id) const override;
  // A hit returns the cached list itself.
  Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const override;
  // The backend's listing; the cache is neither read nor filled.
  std::vector<index::Vector> ListVectors() const override;
  // Not offered; counts the IDs of RangeVectorIDs.
  Result<int64_t> VectorCount() const override;

  // Not offered.
  Error RangeVectors32(Vector32Visitor fn) const override;
  Error RangeVectors32From(uint64_t n, Vector32Visitor fn) const override;
  Error RangePackedVectors32(PackedVector32Visitor fn) const override;
  Error RangeVectorsByID32(Vector32Visitor fn) const override;
  // The backend's walk; the cache is neither read nor filled.
  Error ScanVectors32(Vector32Visitor fn) const override;
  // Forwarded, or the IDs of the backend's listing in its order.
  Error RangeVectorIDs(VectorIDVisitor fn) const override;
  // Forwarded, or SelectPageIDsFromRange over RangeVectorIDs.
  Result<std::vector<std::string>> PageVectorIDs(std::string_view after_id, int limit) const override;
  // Forwarded, or each candidate read through GetVectorReadOnly32 (the
  // set's iteration order, the list's order); a candidate the store does
  // not hold is passed over, one it cannot read ends the walk with that
  // error.
  Error RangeSelectedVectors32(const absl::flat_hash_set<std::string>& ids, Vector32Visitor fn) const override;
  Error RangeSelectedVectorIDs32(std::span<const std::string> ids, Vector32Visitor fn) const override;

  // Forwarded; the backend answers false, zeros or success when it has none.
  bool IsPersistent() const override;
  DiskStoreStats DiskStats() const override;
  // Hits, misses and evictions since the start; items and bytes held now.
  StoreCacheStats CacheStats() const override;
  // Closes the backend; the entries stay.
  Error Close() override;

  // Forwarded, or success, false, success.
  Error SaveRecoveryIndex() override;
  bool RecoveryIndexLoaded() const override;
  Error RebuildRecoveryIndex() override;

  // Always null: the backend's log is not reachable through the cache.
  DeltaLog* ChangeLog() const override { return nullptr; }
  // The backend's: the cache holds copies, never the lent rows.
  Error LendRows(std::span<const std::string_view> ids, std::vector<LentRow>* out) override {
    return backend_->LendRows(ids, out);
  }
  std::shared_ptr<RowLender> Lender() const override { return backend_->Lender(); }

  // The store behind the cache, for readers that walk it directly.
  const std::shared_ptr<VectorStore>& backend() const { return backend_; }
  // The effective settings, defaults applied.
  int64_t max_bytes() const { return max_bytes_; }
  int64_t max_items() const { return max_items_; }
  std::chrono::nanoseconds ttl() const { return ttl_; }

 private:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Entry {
    std::string id;
    SharedValues32 values;
    TimePoint expires_at;  // the epoch: never
    int64_t size_bytes = 0;
  };
  using Order = std::list<Entry>;  // most recently used first

  // IDs with a miss being read from the backend: how many readers, and a
  // version stepped by every completed write of the ID.
  struct PendingMiss {
    int readers = 0;
    uint64_t version = 0;
  };
  class MissTicket;

  // The entry's list on a hit (counted, moved to the front). On a miss
  // (counted) the ID is registered as pending and *version set.
  SharedValues32 LookupOrBeginMiss(std::string_view id, uint64_t* version) const;
  // Ends a miss; fills the cache with values (when not null) unless a write
  // of id completed since the miss began.
  void EndMiss(std::string_view id, uint64_t version, SharedValues32 values) const;

  // GetVector (read_only false) and GetVectorReadOnly.
  Result<index::Vector> ReadWide(std::string_view id, bool read_only) const;
  TimePoint Now() const;
  TimePoint ExpiryFromNow() const;
  void PutLocked(std::string_view id, SharedValues32 values) const;
  void RemoveLocked(Order::iterator it) const;
  void EvictLocked() const;
  // After a completed (or failed) write of id: in-flight misses must not fill.
  void MarkWrittenLocked(std::string_view id) const;
  Error ChangeBackend(std::span<const index::Vector> upserts, std::span<const std::string> deletes);

  std::shared_ptr<VectorStore> backend_;
  int64_t max_bytes_;
  int64_t max_items_;
  std::chrono::nanoseconds ttl_;
  CacheClock clock_;

  std::mutex write_mu_;  // one write call at a time; taken before mu_

  mutable std::mutex mu_;
  mutable Order order_;                                                      // guarded by mu_
  mutable absl::flat_hash_map<absl::string_view, Order::iterator> entries_;  // keys view order_'s IDs; guarded by mu_
  mutable absl::flat_hash_map<std::string, PendingMiss> pending_;            // guarded by mu_
  mutable int64_t current_bytes_ = 0;                                        // guarded by mu_

  mutable std::atomic<uint64_t> hits_{0};
  mutable std::atomic<uint64_t> misses_{0};
  mutable std::atomic<uint64_t> evictions_{0};
};

}  // namespace brindlow::core
