/*
 * Puts an LRU cache of float lists in front of a backend VectorStore. A read calls
 * LookupOrBeginMiss: a hit returns the shared list, and a miss registers the ID in pending_ and
 * hands a MissTicket to the backend read, which ends the miss through EndMiss and fills the cache
 * only if no write of that ID completed in between. Writes hold write_mu_ across the backend call,
 * then take mu_ to refresh or drop entries and to step the pending versions. The entries_ map and
 * the order_ list describe the same entries and change only together, through PutLocked and
 * RemoveLocked.
 */
#include "core/storage/cached_vector_store.h"

#include <algorithm>
#include <utility>

#include "core/storage/memory_vector_store.h"
#include "core/storage/vector_id_page.h"
#include "vector/distance.h"

namespace brindlow::core {

namespace {

// Abseil's own view type, which its string-keyed maps hash.
absl::string_view Key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Values are narrowed to float, so a cached list holds each double rounded to single precision,
// and a widened hit returns those rounded values.
SharedValues32 Narrowed(std::span<const double> values) {
  return std::make_shared<const std::vector<float>>(vector::ToFloat32(values));
}

// The selected walks without the backend's: each candidate read through
// the cache, in the order given. One the store does not hold is passed
// over; one it cannot read ends the walk with that error.
template <typename IDs>
Error ReadEachThroughCache(const VectorStore& cache, const IDs& ids, Vector32Visitor fn) {
  for (const std::string& id : ids) {
    Result<SharedValues32> values = cache.GetVectorReadOnly32(id);
    if (!values.ok()) {
      if (values.error().Is(index::ErrVectorNotFound)) continue;
      return values.error();
    }
    // A null list counts as absent and is skipped like a missing vector.
    if (!*values) continue;
    // A visitor that returns false ends the walk successfully.
    if (!fn(id, **values)) return {};
  }
  return {};
}

}  // namespace

std::shared_ptr<VectorStore> NewCachedVectorStore(std::shared_ptr<VectorStore> backend, const CacheOptions& options) {
  // The null-backend substitution happens even when the cache is disabled.
  if (!backend) backend = std::make_shared<MemoryVectorStore>();
  if (!options.enabled) return backend;
  return std::make_shared<CachedVectorStore>(std::move(backend), options);
}

// A miss in flight: ends it on every path, filling the cache with the values
// set by Fill (if any).
class CachedVectorStore::MissTicket {
 public:
  MissTicket(const CachedVectorStore& cache, std::string_view id, uint64_t version)
      : cache_(cache), id_(id), version_(version) {}
  MissTicket(const MissTicket&) = delete;
  MissTicket& operator=(const MissTicket&) = delete;
  // The destructor runs on every return path of a miss, error returns included, so readers always
  // goes back down. A ticket never given Fill passes null and fills nothing.
  ~MissTicket() { cache_.EndMiss(id_, version_, std::move(fill_)); }

  void Fill(SharedValues32 values) { fill_ = std::move(values); }

 private:
  const CachedVectorStore& cache_;
  // This is a view of the caller's ID, valid because a ticket lives only inside the read call that
  // made it.
  std::string_view id_;
  uint64_t version_;
  SharedValues32 fill_;
};

CachedVectorStore::CachedVectorStore(std::shared_ptr<VectorStore> backend, const CacheOptions& options,
                                     CacheClock clock)
    : backend_(std::move(backend)),
      max_bytes_(options.max_bytes > 0 ? options.max_bytes : kDefaultCacheMaxBytes),
      max_items_(options.max_items > 0 ? options.max_items : kDefaultCacheMaxItems),
      ttl_(options.ttl > std::chrono::nanoseconds::zero() ? options.ttl : std::chrono::nanoseconds::zero()),
      clock_(std::move(clock)) {}

StoreCapabilities CachedVectorStore::Capabilities() const {
  StoreCapabilities caps{
      StoreCapability::kBatchUpsert,        StoreCapability::kReadOnlyGet, StoreCapability::kReadOnlyGet32,
      StoreCapability::kRangeIDs,           StoreCapability::kPageIDs,     StoreCapability::kRangeSelected32,
      StoreCapability::kRangeSelectedIDs32, StoreCapability::kDiskStats,   StoreCapability::kCacheStats,
      StoreCapability::kRecoveryIndex};
  // These three capabilities are added only when the backend has them, since they are served by
  // forwarding alone.
  if (backend_->Capabilities().Has(StoreCapability::kScan32)) caps = caps.With(StoreCapability::kScan32);
  if (backend_->Capabilities().Has(StoreCapability::kLendRows)) caps = caps.With(StoreCapability::kLendRows);
  if (backend_->Capabilities().Has(StoreCapability::kBatchChange)) caps = caps.With(StoreCapability::kBatchChange);
  return caps;
}

// ---- bookkeeping --------------------------------------------------------------

CachedVectorStore::TimePoint CachedVectorStore::Now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

CachedVectorStore::TimePoint CachedVectorStore::ExpiryFromNow() const {
  // The epoch value TimePoint{} marks an entry that never expires.
  if (ttl_ <= std::chrono::nanoseconds::zero()) return TimePoint{};
  return Now() + std::chrono::duration_cast<TimePoint::duration>(ttl_);
}

SharedValues32 CachedVectorStore::LookupOrBeginMiss(std::string_view id, uint64_t* version) const {
  std::lock_guard lock(mu_);
  if (auto it = entries_.find(Key(id)); it != entries_.end()) {
    const Order::iterator e = it->second;
    // An entry is still live at exactly its expiry time and is gone only once Now() has passed it.
    if (e->expires_at == TimePoint{} || !(Now() > e->expires_at)) {
      hits_.fetch_add(1, std::memory_order_relaxed);
      // Splicing to the front makes this entry the most recently used. A hit never changes
      // expires_at.
      if (e != order_.begin()) order_.splice(order_.begin(), order_, e);
      return e->values;
    }
    RemoveLocked(e);  // expired: not an eviction
  }
  // An expired entry counts as a miss here, not as an eviction.
  misses_.fetch_add(1, std::memory_order_relaxed);
  auto p = pending_.find(Key(id));
  // Concurrent misses of one ID share a single pending record. Each reader adds one to readers and
  // copies its current version.
  if (p == pending_.end()) p = pending_.emplace(std::string(id), PendingMiss{}).first;
  p->second.readers++;
  *version = p->second.version;
  return nullptr;
}

void CachedVectorStore::EndMiss(std::string_view id, uint64_t version, SharedValues32 values) const {
  std::lock_guard lock(mu_);
  auto p = pending_.find(Key(id));
  if (p == pending_.end()) return;  // cannot happen: the miss registered it
  // Example: a miss begins at version 0 and a write raises it to 1 while the backend read runs, so
  // the values read (0 ≠ 1) are thrown away.
  if (values && p->second.version == version) PutLocked(id, std::move(values));
  // The pending record is dropped once its last reader ends, so a later miss starts again from
  // version 0.
  if (--p->second.readers == 0) pending_.erase(p);
}

void CachedVectorStore::PutLocked(std::string_view id, SharedValues32 values) const {
  // Example: ID "abc" with 128 values costs 3 + 4×128 = 515 bytes.
  const int64_t cost = static_cast<int64_t>(id.size()) + 4 * static_cast<int64_t>(values->size());
  if (auto it = entries_.find(Key(id)); it != entries_.end()) {
    Entry& e = *it->second;
    current_bytes_ += cost - e.size_bytes;
    e.values = std::move(values);
    // Replacing an entry restarts its time to live.
    e.expires_at = ExpiryFromNow();
    e.size_bytes = cost;
    if (it->second != order_.begin()) order_.splice(order_.begin(), order_, it->second);
  } else {
    order_.push_front(Entry{std::string(id), std::move(values), ExpiryFromNow(), cost});
    // The map key is a view of the ID string stored in the list node, so the node has to be erased
    // after the map key, as RemoveLocked does.
    entries_.emplace(Key(order_.front().id), order_.begin());
    current_bytes_ += cost;
  }
  EvictLocked();
}

void CachedVectorStore::RemoveLocked(Order::iterator it) const {
  current_bytes_ -= it->size_bytes;
  entries_.erase(Key(it->id));
  order_.erase(it);
}

void CachedVectorStore::EvictLocked() const {
  // Entries are evicted from the least recently used end until both budgets hold. An entry that
  // alone is over max_bytes is evicted right after it is put.
  while (!order_.empty() && (static_cast<int64_t>(entries_.size()) > max_items_ || current_bytes_ > max_bytes_)) {
    evictions_.fetch_add(1, std::memory_order_relaxed);
    RemoveLocked(std::prev(order_.end()));
  }
}

void CachedVectorStore::MarkWrittenLocked(std::string_view id) const {
  // With no miss in flight there is nothing to step, so the lookup is skipped.
  if (pending_.empty()) return;
  if (auto p = pending_.find(Key(id)); p != pending_.end()) p->second.version++;
}

// ---- writes -------------------------------------------------------------------

// The backend's own batch change where deletes come with the upserts (or
// nothing does: a store may owe an earlier change), else the same through
// the calls it offers.
Error CachedVectorStore::ChangeBackend(std::span<const index::Vector> upserts, std::span<const std::string> deletes) {
  const StoreCapabilities caps = backend_->Capabilities();
  // For example, with only upserts and a backend that offers both kBatchChange and kBatchUpsert,
  // the branch below calls UpsertVectors instead.
  if ((!deletes.empty() || upserts.empty()) && caps.Has(StoreCapability::kBatchChange)) {
    return backend_->WriteChanges(upserts, deletes);
  }
  if (caps.Has(StoreCapability::kBatchUpsert) && !upserts.empty()) {
    if (Error err = backend_->UpsertVectors(upserts); !err.ok()) return err;
  } else {
    for (const index::Vector& v : upserts) {
      if (Error err = backend_->UpsertVector(v); !err.ok()) return err;
    }
  }
  for (const std::string& id : deletes) {
    // Deleting an ID the backend does not hold is not an error.
    if (Error err = backend_->DeleteVector(id); !err.ok() && !err.Is(index::ErrVectorNotFound)) return err;
  }
  return {};
}

Error CachedVectorStore::UpsertVector(const index::Vector& v) { return UpsertVectors({&v, 1}); }

Error CachedVectorStore::UpsertVectors(std::span<const index::Vector> vectors) {
  if (vectors.empty()) return {};
  return WriteChanges(vectors, {});
}

Error CachedVectorStore::WriteChanges(std::span<const index::Vector> upserts, std::span<const std::string> deletes) {
  // Narrowed before any lock is taken.
  std::vector<SharedValues32> lists;
  lists.reserve(upserts.size());
  // Narrowing first keeps the float conversions outside write_mu_ and mu_.
  for (const index::Vector& v : upserts) lists.push_back(Narrowed(v.values));

  // write_mu_ is held across the backend call and the cache refresh, so two writes of one ID reach
  // the cache in the same order they reached the backend.
  std::lock_guard write(write_mu_);
  // The backend is called without mu_, so reads and hits go on during a slow write.
  const Error err = ChangeBackend(upserts, deletes);
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < upserts.size(); i++) {
    const std::string& id = upserts[i].id;
    if (err.ok()) {
      // When an ID appears twice in upserts, the later entry replaces the earlier one, matching a
      // backend that applies them in list order.
      PutLocked(id, std::move(lists[i]));
    } else if (auto it = entries_.find(Key(id)); it != entries_.end()) {
      // Part or all of the call may be stored (a store can fail after its
      // commit): an entry left here could be older than the store.
      RemoveLocked(it->second);
    }
    // The version is stepped whether the write succeeded or failed, so no in-flight miss can fill
    // with values read before the write.
    MarkWrittenLocked(id);
  }
  // Dropped whatever the answer: a failed delete may still have happened.
  for (const std::string& id : deletes) {
    if (auto it = entries_.find(Key(id)); it != entries_.end()) RemoveLocked(it->second);
    MarkWrittenLocked(id);
  }
  return err;
}

Error CachedVectorStore::UpsertVectors32(std::span<const VectorBatch32>) {
  return StoreOperationNotOffered("UpsertVectors32");
}

Error CachedVectorStore::DeleteVector(std::string_view id) {
  std::lock_guard write(write_mu_);
  const Error err = backend_->DeleteVector(id);
  std::lock_guard lock(mu_);
  // Dropped whatever the answer: a failed delete may still have happened.
  if (auto it = entries_.find(Key(id)); it != entries_.end()) RemoveLocked(it->second);
  MarkWrittenLocked(id);
  return err;
}

// ---- reads --------------------------------------------------------------------

Result<index::Vector> CachedVectorStore::GetVector(std::string_view id) const { return ReadWide(id, false); }

Result<index::Vector> CachedVectorStore::GetVectorReadOnly(std::string_view id) const { return ReadWide(id, true); }

Result<index::Vector> CachedVectorStore::ReadWide(std::string_view id, bool read_only) const {
  uint64_t version = 0;
  if (SharedValues32 hit = LookupOrBeginMiss(id, &version)) {
    // A hit is widened back to double and carries no metadata.
    return index::Vector{std::string(id), vector::ToFloat64(*hit), {}};
  }
  MissTicket ticket(*this, id, version);
  // The backend's read-only get is used only when it is offered. Otherwise GetVector serves both
  // cases.
  const bool backend_read_only = read_only && backend_->Capabilities().Has(StoreCapability::kReadOnlyGet);
  Result<index::Vector> got = backend_read_only ? backend_->GetVectorReadOnly(id) : backend_->GetVector(id);
  if (!got.ok()) return got.error();
  // The cache keeps narrowed values; the caller still gets the backend's doubles on this miss.
  ticket.Fill(Narrowed(got->values));
  // A read-only read that fell back on GetVector hands the vector on as it
  // came; the others answer the ID and values alone.
  if (!read_only || backend_read_only) got->metadata.clear();
  return got;
}

Result<SharedValues32> CachedVectorStore::GetVectorReadOnly32(std::string_view id) const {
  uint64_t version = 0;
  if (SharedValues32 hit = LookupOrBeginMiss(id, &version)) return hit;
  MissTicket ticket(*this, id, version);
  const StoreCapabilities caps = backend_->Capabilities();
  if (caps.Has(StoreCapability::kReadOnlyGet32)) {
    Result<SharedValues32> got = backend_->GetVectorReadOnly32(id);
    if (!got.ok()) return got.error();
    // The backend's list is immutable: the cache keeps it rather than a copy.
    if (*got) ticket.Fill(*got);
    return got;
  }
  Result<index::Vector> got =
      caps.Has(StoreCapability::kReadOnlyGet) ? backend_->GetVectorReadOnly(id) : backend_->GetVector(id);
  if (!got.ok()) return got.error();
  SharedValues32 values = Narrowed(got->values);
  // The caller and the cache share this same immutable list.
  ticket.Fill(values);
  return values;
}

std::vector<index::Vector> CachedVectorStore::ListVectors() const { return backend_->ListVectors(); }

// This counts through this store's RangeVectorIDs, which walks the backend's IDs.
Result<int64_t> CachedVectorStore::VectorCount() const { return CountVectorIDs(*this); }

// ---- walks --------------------------------------------------------------------

Error CachedVectorStore::RangeVectors32(Vector32Visitor) const { return StoreOperationNotOffered("RangeVectors32"); }

Error CachedVectorStore::RangePackedVectors32(PackedVector32Visitor) const {
  return StoreOperationNotOffered("RangePackedVectors32");
}

Error CachedVectorStore::RangeVectors32From(uint64_t, Vector32Visitor) const {
  return StoreOperationNotOffered("RangeVectors32From");
}

Error CachedVectorStore::RangeVectorsByID32(Vector32Visitor) const {
  return StoreOperationNotOffered("RangeVectorsByID32");
}

Error CachedVectorStore::ScanVectors32(Vector32Visitor fn) const { return backend_->ScanVectors32(fn); }

Error CachedVectorStore::RangeVectorIDs(VectorIDVisitor fn) const { return WalkVectorIDs(*backend_, fn); }

Result<std::vector<std::string>> CachedVectorStore::PageVectorIDs(std::string_view after_id, int limit) const {
  return SelectVectorPageIDs(*backend_, after_id, limit);
}

Error CachedVectorStore::RangeSelectedVectors32(const absl::flat_hash_set<std::string>& ids, Vector32Visitor fn) const {
  if (backend_->Capabilities().Has(StoreCapability::kRangeSelected32)) {
    return backend_->RangeSelectedVectors32(ids, fn);
  }
  // The set's own iteration order decides the order of visits.
  return ReadEachThroughCache(*this, ids, fn);
}

Error CachedVectorStore::RangeSelectedVectorIDs32(std::span<const std::string> ids, Vector32Visitor fn) const {
  if (backend_->Capabilities().Has(StoreCapability::kRangeSelectedIDs32)) {
    return backend_->RangeSelectedVectorIDs32(ids, fn);
  }
  return ReadEachThroughCache(*this, ids, fn);
}

// ---- durability and figures ---------------------------------------------------

bool CachedVectorStore::IsPersistent() const { return backend_->IsPersistent(); }

DiskStoreStats CachedVectorStore::DiskStats() const {
  if (!backend_->Capabilities().Has(StoreCapability::kDiskStats)) return {};
  return backend_->DiskStats();
}

StoreCacheStats CachedVectorStore::CacheStats() const {
  std::lock_guard lock(mu_);
  // Counters and sizes are read under one lock, so items and bytes are consistent with each other.
  return StoreCacheStats{.hits = hits_.load(std::memory_order_relaxed),
                         .misses = misses_.load(std::memory_order_relaxed),
                         .evictions = evictions_.load(std::memory_order_relaxed),
                         .items = entries_.size(),
                         .bytes = static_cast<uint64_t>(std::max<int64_t>(current_bytes_, 0))};
}

// Only the backend is closed; cached entries stay and can still answer hits.
Error CachedVectorStore::Close() { return backend_->Close(); }

Error CachedVectorStore::SaveRecoveryIndex() {
  // Without backend support, saving is a no-op that succeeds.
  if (!backend_->Capabilities().Has(StoreCapability::kRecoveryIndex)) return {};
  return backend_->SaveRecoveryIndex();
}

bool CachedVectorStore::RecoveryIndexLoaded() const {
  if (!backend_->Capabilities().Has(StoreCapability::kRecoveryIndex)) return false;
  return backend_->RecoveryIndexLoaded();
}

Error CachedVectorStore::RebuildRecoveryIndex() {
  if (!backend_->Capabilities().Has(StoreCapability::kRecoveryIndex)) return {};
  return backend_->RebuildRecoveryIndex();
}

}  // namespace brindlow::core
