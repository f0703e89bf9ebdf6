/*
 * Maps external vector IDs to positive internal IDs, and back again, using two on-disk
 * DiskLocationIndex tables. The forward table is keyed by external ID and keeps the internal ID in
 * segment_generation. The reverse table is keyed by the internal ID's decimal form and keeps, in
 * record_offset and record_length, a reference to where the forward table stores that external
 * ID's key bytes. A lookup by internal ID therefore reads the key through the forward table and
 * checks that the forward entry maps back. mu_ is shared by readers and exclusive for writers;
 * next_ (the highest internal ID handed out) and count_ (the number of pairs) are first set by
 * ValidateExisting at open.
 */
#include "core/storage/disk_id_resolver.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "base/file_util.h"

namespace brindlow::core {
namespace {

// record_offset is an int64_t, so a key reference past this value cannot be stored in the reverse
// table.
constexpr uint64_t kMaxReferenceOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The reverse key of an internal ID: base 10, no sign, no leading zeros.
class DecimalKey {
 public:
  // 20 characters are enough for any uint64_t in decimal.
  explicit DecimalKey(uint64_t v) { len_ = static_cast<size_t>(std::to_chars(buf_, buf_ + sizeof(buf_), v).ptr - buf_); }
  std::string_view view() const { return {buf_, len_}; }

 private:
  char buf_[20];
  size_t len_;
};

// The internal ID a reverse key names, or 0 when the key is not the decimal
// form of one in 1..kMaxInternalID (a key such as "007" could never be
// looked up).
int64_t ParseReverseKey(std::string_view key) {
  // Allowing at most 10 digits keeps v within int64_t. For example, "42" gives 42, while "4x",
  // "-1" and "" give 0.
  if (key.empty() || key.size() > 10 || key[0] == '0') return 0;
  int64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v <= kMaxInternalID ? v : 0;
}

DiskLocationValue ForwardValue(int64_t internal) {
  // The internal ID lives in segment_generation; the other fields hold fixed values.
  return {.segment_generation = static_cast<uint64_t>(internal), .compact = false, .record_offset = 0, .record_length = 1};
}

// The forward key's reference travels in record_offset and record_length; callers have checked
// that the offset fits in int64_t.
DiskLocationValue ReverseValue(DiskKeyReference ref) {
  return {.segment_generation = 0,
          .compact = false,
          .record_offset = static_cast<int64_t>(ref.offset),
          .record_length = ref.length};
}

}  // namespace

DiskIDResolver::DiskIDResolver(std::unique_ptr<DiskLocationIndex> forward, std::unique_ptr<DiskLocationIndex> reverse,
                               uint64_t capacity)
    : forward_(std::move(forward)), reverse_(std::move(reverse)), capacity_(capacity) {}

DiskIDResolver::~DiskIDResolver() { (void)Close(); }

Result<std::shared_ptr<DiskIDResolver>> OpenDiskIDResolver(std::string_view directory, uint64_t capacity,
                                                           FileSystem& fs) {
  // Both tables use the same capacity. If the second fails to open, the first is closed; if
  // validation fails, both are closed.
  if (capacity < DiskLocationIndex::kMinCapacity) return ErrDiskIDResolverCapacity;
  auto forward = OpenDiskLocationIndex(JoinPath(directory, DiskIDResolver::kForwardTable),
                                       JoinPath(directory, DiskIDResolver::kForwardKeys), capacity, fs);
  if (!forward.ok()) return forward.error();
  auto reverse = OpenDiskLocationIndex(JoinPath(directory, DiskIDResolver::kReverseTable),
                                       JoinPath(directory, DiskIDResolver::kReverseKeys), capacity, fs);
  if (!reverse.ok()) {
    (void)(*forward)->Close();
    return reverse.error();
  }
  std::shared_ptr<DiskIDResolver> r(new DiskIDResolver(std::move(*forward), std::move(*reverse), capacity));
  if (Error err = r->ValidateExisting(); !err.ok()) {
    (void)r->Close();
    return err;
  }
  return r;
}

// Any error with code kDataLoss counts as damage to the resolver's files.
bool IsDiskIDResolverDamage(const Error& err) { return err.code() == ErrorCode::kDataLoss; }

// Missing files are skipped. The first other removal error stops the loop and is returned, leaving
// later files in place.
Error RemoveDiskIDResolverFiles(std::string_view directory, FileSystem& fs) {
  for (std::string_view name : {DiskIDResolver::kForwardTable, DiskIDResolver::kForwardKeys,
                                DiskIDResolver::kReverseTable, DiskIDResolver::kReverseKeys}) {
    Error err = fs.Remove(JoinPath(directory, name));
    if (!err.ok() && !err.Is(ErrNotExist)) return err;
  }
  return {};
}

// Runs before the resolver is shared, so the reverse walk may hold its
// table's lock while the visitor reads the forward table.
Error DiskIDResolver::ValidateExisting() {
  std::unique_lock lock(mu_);
  // Equal counts are only a quick first check; the walk below proves the pairing.
  if (forward_->Count() != reverse_->Count()) return ErrDiskIDResolverCountsDiffer;
  bool inconsistent = false;
  int64_t max_internal = 0;
  uint64_t counted = 0;
  Error walk_err = reverse_->Range([&](std::string_view key, const DiskLocationValue& value) {
    const int64_t internal = ParseReverseKey(key);
    // Each reverse entry needs a valid decimal key, a nonnegative offset, a forward key readable
    // at that reference, and a forward entry naming the same internal ID.
    bool ok = internal > 0 && value.record_offset >= 0;
    if (ok) {
      auto id = forward_->ReadKeyReference(
          DiskKeyReference{static_cast<uint64_t>(value.record_offset), value.record_length});
      ok = id.ok();
      if (ok) {
        auto held = forward_->Get(*id);
        ok = held.ok() && held->has_value() && (*held)->segment_generation == static_cast<uint64_t>(internal);
      }
    }
    if (!ok) {
      inconsistent = true;
      // Returning false stops the walk at the first bad pair.
      return false;
    }
    max_internal = std::max(max_internal, internal);
    counted++;
    return true;
  });
  if (!walk_err.ok()) return walk_err;
  if (inconsistent || forward_->Count() != counted) return ErrDiskIDResolverInconsistent;
  // Every forward slot is read now, so damage there shows at the open rather
  // than at some later AssignID; the live slots must be the ones counted.
  uint64_t forward_live = 0;
  if (Error err = forward_->Range([&](std::string_view, const DiskLocationValue&) {
        forward_live++;
        return true;
      });
      !err.ok()) {
    return err;
  }
  if (forward_live != counted) return ErrDiskIDResolverInconsistent;
  // Empty tables give next_ 0, so the first AssignID hands out 1.
  next_ = max_internal;
  count_ = static_cast<int64_t>(counted);
  return {};
}

// Closed takes precedence over broken_, which stays ok unless a compaction rebuild failed.
Error DiskIDResolver::StateErrorLocked() const {
  if (closed_) return ErrDiskIDResolverClosed;
  return broken_;
}

Result<int64_t> DiskIDResolver::AssignID(std::string_view id) {
  if (id.empty()) return ErrEmptyVectorID;
  std::unique_lock lock(mu_);
  if (Error err = StateErrorLocked(); !err.ok()) return err;
  auto held = forward_->Get(id);
  if (!held.ok()) return held.error();
  // An ID that is already held returns its internal ID, so assigning the same ID again is
  // idempotent.
  if (held->has_value()) {
    const auto internal = static_cast<int64_t>((*held)->segment_generation);
    if (internal <= 0) return ErrDiskIDResolverInvalidInternalID;
    return internal;
  }
  // The resolver is full when the count reaches capacity or the counter reaches kMaxInternalID.
  if (count_ >= static_cast<int64_t>(capacity_) || next_ >= kMaxInternalID) return ErrLocationIndexFull;
  // For example, next_ 7 gives 8, stored as the forward value and in the reverse table under key
  // "8".
  const int64_t n = next_ + 1;
  if (Error err = forward_->Put(id, ForwardValue(n)); !err.ok()) return err;
  // The reverse entry needs to know where the forward table put the key bytes, so it can only be
  // written after the forward Put.
  auto ref = forward_->KeyReference(id);
  if (!ref.ok() || !ref->has_value() || (*ref)->offset > kMaxReferenceOffset) {
    (void)forward_->Delete(id);
    return ref.ok() ? ErrDiskIDResolverKeyReference : ref.error();
  }
  if (Error err = reverse_->Put(DecimalKey(static_cast<uint64_t>(n)).view(), ReverseValue(**ref)); !err.ok()) {
    (void)forward_->Delete(id);
    return err;
  }
  // next_ and count_ change only once both tables hold the pair.
  next_ = n;
  count_++;
  return n;
}

Result<std::optional<std::string>> DiskIDResolver::LookupID(int64_t internal) const {
  if (internal <= 0) return std::optional<std::string>();
  std::shared_lock lock(mu_);
  if (Error err = StateErrorLocked(); !err.ok()) return err;
  auto reverse = reverse_->Get(DecimalKey(static_cast<uint64_t>(internal)).view());
  if (!reverse.ok()) return reverse.error();
  // An internal ID that is not held gives an empty result, not an error.
  if (!reverse->has_value()) return std::optional<std::string>();
  const DiskLocationValue& ref = **reverse;
  if (ref.record_offset < 0) return ErrDiskIDResolverInvalidKeyOffset;
  auto id = forward_->ReadKeyReference(DiskKeyReference{static_cast<uint64_t>(ref.record_offset), ref.record_length});
  if (!id.ok()) return id.error();
  auto forward = forward_->Get(*id);
  if (!forward.ok()) return forward.error();
  // A reverse entry whose forward entry is gone also reads as absent.
  if (!forward->has_value()) return std::optional<std::string>();
  // A forward entry that names a different internal ID means the two tables disagree.
  if ((*forward)->segment_generation != static_cast<uint64_t>(internal)) return ErrDiskIDResolverDirectionsDisagree;
  return std::optional<std::string>(std::move(*id));
}

Result<std::optional<int64_t>> DiskIDResolver::LookupExternalID(std::string_view id) const {
  std::shared_lock lock(mu_);
  if (Error err = StateErrorLocked(); !err.ok()) return err;
  auto held = forward_->Get(id);
  if (!held.ok()) return held.error();
  if (!held->has_value()) return std::optional<int64_t>();
  const uint64_t internal = (*held)->segment_generation;
  // A stored value outside 1..kMaxInternalID is reported as an error rather than returned.
  if (internal == 0 || internal > static_cast<uint64_t>(kMaxInternalID)) return ErrDiskIDResolverInvalidInternalID;
  return std::optional<int64_t>(static_cast<int64_t>(internal));
}

Error DiskIDResolver::RemoveID(std::string_view id) {
  std::unique_lock lock(mu_);
  if (Error err = StateErrorLocked(); !err.ok()) return err;
  auto held = forward_->Get(id);
  if (!held.ok()) return held.error();
  if (!held->has_value()) return {};
  const DiskLocationValue old = **held;
  auto removed = forward_->Delete(id);
  if (!removed.ok()) return removed.error();
  // If the delete removed nothing, the result is treated like an absent ID.
  if (!*removed) return {};
  // The reverse key is rebuilt from the removed value's internal ID; if it cannot be deleted, the
  // forward entry is put back.
  if (auto reverse = reverse_->Delete(DecimalKey(old.segment_generation).view()); !reverse.ok()) {
    (void)forward_->Put(id, old);
    return reverse.error();
  }
  count_--;
  // Removal leaves tombstones, which may trigger a compaction.
  return MaybeCompactLocked();
}

Error DiskIDResolver::MaybeCompactLocked() {
  // A table is crowded once its tombstones reach a quarter of capacity, for example 250 at
  // capacity 1000.
  auto crowded = [&](const DiskLocationIndex& t) { return t.Tombstones() * 4 >= capacity_; };
  if (!crowded(*forward_) && !crowded(*reverse_)) return {};
  std::vector<IDResolverEntry> pairs;
  pairs.reserve(static_cast<size_t>(count_));
  // The live pairs are read from the forward table, and both tables are then rebuilt from them,
  // which drops the tombstones.
  Error err = forward_->Range([&](std::string_view key, const DiskLocationValue& value) {
    pairs.push_back(IDResolverEntry{std::string(key), static_cast<int64_t>(value.segment_generation)});
    return true;
  });
  if (!err.ok()) return err;  // the tables are untouched
  int64_t max_internal = 0;
  if (err = RebuildLocked(pairs, &max_internal); !err.ok()) {
    // The tables may hold none of the pairs now: refuse rather than answer
    // from a partial mapping.
    broken_ = err;
    return err;
  }
  // next_ stays: internal IDs above the largest held one were handed out.
  count_ = static_cast<int64_t>(pairs.size());
  return {};
}

// Map keys are distinct, so only internal IDs can repeat here; RebuildLocked rejects such a
// repeat.
Error DiskIDResolver::Restore(const absl::flat_hash_map<std::string, int64_t>& mapping) {
  std::vector<IDResolverEntry> entries;
  entries.reserve(mapping.size());
  for (const auto& [id, internal] : mapping) entries.push_back(IDResolverEntry{id, internal});
  return RestoreEntries(entries);
}

Error DiskIDResolver::RestoreEntries(std::span<const IDResolverEntry> entries) {
  std::unique_lock lock(mu_);
  if (Error err = StateErrorLocked(); !err.ok()) return err;
  // More entries than capacity could never fit, so the tables are left untouched.
  if (entries.size() > capacity_) return ErrLocationIndexFull;
  if (static_cast<int64_t>(entries.size()) == count_) {
    // The common case at start: the tables hold the pairs already, and are
    // neither rewritten nor synced.
    // Held internal IDs are distinct, so a pair named twice is the only way
    // for entries to match without naming every held pair; such a list goes
    // to the rebuild, which refuses it.
    bool same = true;
    int64_t max_internal = 0;
    absl::flat_hash_set<int64_t> seen;
    seen.reserve(entries.size());
    for (const IDResolverEntry& e : entries) {
      auto held = forward_->Get(e.id);
      if (!held.ok()) return held.error();
      if (!held->has_value() || (*held)->segment_generation != static_cast<uint64_t>(e.internal_id) ||
          !seen.insert(e.internal_id).second) {
        same = false;
        break;
      }
      max_internal = std::max(max_internal, e.internal_id);
    }
    if (same) {
      next_ = max_internal;
      return {};
    }
  }
  // Otherwise both tables are replaced by exactly these entries.
  int64_t max_internal = 0;
  if (Error err = RebuildLocked(entries, &max_internal); !err.ok()) return err;
  next_ = max_internal;
  count_ = static_cast<int64_t>(entries.size());
  return {};
}

Error DiskIDResolver::RebuildLocked(std::span<const IDResolverEntry> entries, int64_t* max_internal) {
  // Both tables are emptied first, and any later failure empties them again, so a failed rebuild
  // leaves no pairs rather than a mix.
  if (Error err = forward_->Reset(); !err.ok()) return err;
  if (Error err = reverse_->Reset(); !err.ok()) return err;
  auto fail = [&](Error err) {
    (void)forward_->Reset();
    (void)reverse_->Reset();
    return err;
  };
  int64_t running_max = 0;
  for (const IDResolverEntry& e : entries) {
    // Each entry needs a nonempty ID and an internal ID in 1..kMaxInternalID.
    if (e.id.empty() || e.internal_id < 1 || e.internal_id > kMaxInternalID) {
      return fail(ErrInvalidDiskResolverCheckpointEntry);
    }
    const DecimalKey reverse_key(static_cast<uint64_t>(e.internal_id));
    // Duplicates are caught by looking up each key, in both directions, before inserting it.
    auto reverse_held = reverse_->Get(reverse_key.view());
    if (!reverse_held.ok()) return fail(reverse_held.error());
    if (reverse_held->has_value()) return fail(ErrDuplicateDiskResolverInternalID);
    auto forward_held = forward_->Get(e.id);
    if (!forward_held.ok()) return fail(forward_held.error());
    if (forward_held->has_value()) return fail(ErrDuplicateDiskResolverPublicID);
    if (Error err = forward_->Put(e.id, ForwardValue(e.internal_id)); !err.ok()) return fail(err);
    auto ref = forward_->KeyReference(e.id);
    if (!ref.ok()) return fail(Wrap(ref.error(), "resolve restored ID reference"));
    if (!ref->has_value() || (*ref)->offset > kMaxReferenceOffset) return fail(ErrRestoredDiskIDReference);
    if (Error err = reverse_->Put(reverse_key.view(), ReverseValue(**ref)); !err.ok()) return fail(err);
    running_max = std::max(running_max, e.internal_id);
  }
  // Both syncs run even if one fails; their errors are joined, and max_internal is then left
  // unset.
  Error forward_sync = forward_->Sync();
  Error reverse_sync = reverse_->Sync();
  if (!forward_sync.ok() || !reverse_sync.ok()) return Join({forward_sync, reverse_sync});
  *max_internal = running_max;
  return {};
}

Result<std::vector<IDResolverEntry>> DiskIDResolver::SnapshotSorted() const {
  std::vector<IDResolverEntry> out;
  {
    std::shared_lock lock(mu_);
    if (Error err = StateErrorLocked(); !err.ok()) return err;
    out.reserve(static_cast<size_t>(count_));
    Error err = forward_->Range([&](std::string_view key, const DiskLocationValue& value) {
      out.push_back(IDResolverEntry{std::string(key), static_cast<int64_t>(value.segment_generation)});
      return true;
    });
    if (!err.ok()) return err;
    // A count that differs from count_ is reported instead of returning a list that disagrees with
    // the tracked count.
    if (static_cast<int64_t>(out.size()) != count_) return ErrDiskIDResolverSnapshotCount;
  }
  // Sorting by external ID, in byte order, happens after the lock is released.
  std::sort(out.begin(), out.end(), [](const IDResolverEntry& a, const IDResolverEntry& b) { return a.id < b.id; });
  return out;
}

// Both tables are closed even if the first close fails, and their errors are joined.
Error DiskIDResolver::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  closed_ = true;
  Error forward_err = forward_->Close();
  Error reverse_err = reverse_->Close();
  return Join({forward_err, reverse_err});
}

}  // namespace brindlow::core
