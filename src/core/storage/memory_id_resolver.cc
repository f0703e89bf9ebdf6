/*
 * Maps external string IDs to positive internal int64 IDs and back, in memory. The forward
 * direction keys `primary` by the ID's hash, holding one internal ID per hash, with further
 * internal IDs of the same hash in `collisions`; the reverse direction is paged string arrays
 * indexed by internal ID, where an empty string marks a free slot. Hashing happens before mu_ is
 * taken; lookups hold it shared and changes hold it exclusive. Restores build fresh tables and
 * swap them in, and merges check a whole window before applying any entry.
 */
#include "core/storage/memory_id_resolver.h"

#include <xxhash.h>

#include <algorithm>
#include <cassert>
#include <mutex>
#include <utility>

namespace brindlow::core {

uint64_t MemoryIDResolver::DefaultHash(std::string_view id) { return XXH64(id.data(), id.size(), 0); }

MemoryIDResolver::MemoryIDResolver(HashFunc hash) : hash_(hash) { assert(hash_ != nullptr); }

// Null for internal 0 or below, a page past the table, a freed page or an empty slot; internal
// 2*kPageSlots+5 reads slot 5 of page 2.
const std::string* MemoryIDResolver::Reverse(const Tables& t, int64_t internal) {
  if (internal <= 0) return nullptr;
  const auto page = static_cast<uint64_t>(internal / kPageSlots);
  if (page >= t.pages.size() || t.pages[page] == nullptr) return nullptr;
  const std::string& id = t.pages[page][internal % kPageSlots];
  return id.empty() ? nullptr : &id;
}

// pages and page_used grow together so both stay indexed by page. page_used counts only slots
// going from empty to held, so overwriting a held slot keeps the count right.
void MemoryIDResolver::SetReverse(Tables& t, int64_t internal, std::string_view id) {
  assert(internal > 0);
  const auto page = static_cast<uint64_t>(internal / kPageSlots);
  if (page >= t.pages.size()) {
    t.pages.resize(page + 1);
    t.page_used.resize(page + 1);
  }
  if (t.pages[page] == nullptr) t.pages[page] = std::make_unique<std::string[]>(kPageSlots);
  std::string& slot = t.pages[page][internal % kPageSlots];
  if (slot.empty()) t.page_used[page]++;
  slot.assign(id);
}

// 0 means not found, since Reverse never answers for internal IDs below 1. The stored string is
// compared at each step because different IDs can share a hash.
int64_t MemoryIDResolver::Find(const Tables& t, uint64_t h, std::string_view id) {
  auto primary = t.primary.find(h);
  if (primary == t.primary.end()) return 0;  // a hash with no primary has no collisions either
  const std::string* held = Reverse(t, primary->second);
  if (held != nullptr && *held == id) return primary->second;
  auto list = t.collisions.find(h);
  if (list == t.collisions.end()) return 0;
  for (int64_t internal : list->second) {
    held = Reverse(t, internal);
    if (held != nullptr && *held == id) return internal;
  }
  return 0;
}

// The first internal ID of a hash becomes its primary; later ones are appended to that hash's
// collision list.
void MemoryIDResolver::AddDirect(Tables& t, uint64_t h, int64_t internal) {
  auto [it, inserted] = t.primary.try_emplace(h, internal);
  if (!inserted) t.collisions[h].push_back(internal);
}

Result<int64_t> MemoryIDResolver::AssignID(std::string_view id) {
  const uint64_t h = hash_(id);
  std::unique_lock lock(mu_);
  // An ID already held answers its existing internal ID, so repeated calls assign nothing new.
  if (int64_t found = Find(t_, h, id); found != 0) return found;
  const int64_t internal = ++t_.next_internal;
  SetReverse(t_, internal, id);
  AddDirect(t_, h, internal);
  t_.id_count++;
  return internal;
}

Result<std::optional<std::string>> MemoryIDResolver::LookupID(int64_t internal) const {
  std::shared_lock lock(mu_);
  const std::string* id = Reverse(t_, internal);
  // An unknown internal ID is an empty optional, not an error.
  if (id == nullptr) return std::optional<std::string>();
  return std::optional<std::string>(*id);
}

Result<std::optional<int64_t>> MemoryIDResolver::LookupExternalID(std::string_view id) const {
  const uint64_t h = hash_(id);
  std::shared_lock lock(mu_);
  const int64_t found = Find(t_, h, id);
  return found == 0 ? std::nullopt : std::optional<int64_t>(found);
}

Error MemoryIDResolver::RemoveID(std::string_view id) {
  const uint64_t h = hash_(id);
  std::unique_lock lock(mu_);
  const int64_t internal = Find(t_, h, id);
  if (internal == 0) return {};

  // Find succeeded, so primary exists; list may be end() when the hash has no collisions.
  auto primary = t_.primary.find(h);
  auto list = t_.collisions.find(h);
  if (primary->second == internal) {
    if (list == t_.collisions.end()) {
      t_.primary.erase(primary);
    } else {
      // The first further ID becomes the primary.
      primary->second = list->second.front();
      list->second.erase(list->second.begin());
      // A collision list is erased when it empties, so collisions never keeps an empty vector.
      if (list->second.empty()) t_.collisions.erase(list);
    }
  } else {
    // Found through the list: fill its place with the last element.
    assert(list != t_.collisions.end());
    std::vector<int64_t>& ids = list->second;
    // Order within a list does not matter, as Find scans all of it.
    auto pos = std::find(ids.begin(), ids.end(), internal);
    assert(pos != ids.end());
    *pos = ids.back();
    ids.pop_back();
    if (ids.empty()) t_.collisions.erase(list);
  }

  // Find succeeded, so the slot exists. Its bytes go, and the page with its
  // last slot: internal IDs are never handed out again, so mappings that
  // come and go (reservations never applied) would otherwise keep memory
  // for good.
  const auto page = static_cast<uint64_t>(internal / kPageSlots);
  std::string().swap(t_.pages[page][internal % kPageSlots]);
  // page_used falling to 0 frees the whole page array.
  if (--t_.page_used[page] == 0) t_.pages[page].reset();
  t_.id_count--;
  return {};
}

// The map is turned into an entry list; RestoreEntries does the checks and the swap.
Error MemoryIDResolver::Restore(const absl::flat_hash_map<std::string, int64_t>& mapping) {
  std::vector<IDResolverEntry> entries;
  entries.reserve(mapping.size());
  for (const auto& [id, internal] : mapping) entries.push_back(IDResolverEntry{id, internal});
  return RestoreEntries(entries);
}

Error MemoryIDResolver::RestoreEntries(std::span<const IDResolverEntry> entries) {
  // Built without the lock: lookups go on against the old mapping meanwhile,
  // and a failure leaves the resolver as it was.
  Tables fresh;
  fresh.primary.reserve(entries.size());
  for (const IDResolverEntry& e : entries) {
    // Empty IDs are refused because an empty slot means free in the reverse pages.
    if (e.id.empty() || e.internal_id < 1 || e.internal_id > kMaxInternalID) return ErrInvalidResolverCheckpointEntry;
    // The fresh reverse pages catch an internal ID given twice in entries.
    if (Reverse(fresh, e.internal_id) != nullptr) return ErrDuplicateResolverCheckpointInternalID;
    SetReverse(fresh, e.internal_id, e.id);
    AddDirect(fresh, hash_(e.id), e.internal_id);
    // next_internal becomes the largest restored ID, so later assignments continue above every
    // restored one.
    fresh.next_internal = std::max(fresh.next_internal, e.internal_id);
  }
  fresh.id_count = static_cast<int64_t>(entries.size());

  std::unique_lock lock(mu_);
  // Readers see either the whole old mapping or the whole new one.
  std::swap(t_, fresh);
  lock.unlock();
  return {};  // the old tables are freed here, outside the lock
}

Result<std::vector<IDResolverEntry>> MemoryIDResolver::SnapshotSorted() const {
  std::vector<IDResolverEntry> out;
  {
    std::shared_lock lock(mu_);
    // Pages and slots are walked in order, so each entry's internal ID is page * kPageSlots +
    // slot.
    out.reserve(static_cast<size_t>(t_.id_count));
    for (size_t page = 0; page < t_.pages.size(); page++) {
      if (t_.pages[page] == nullptr) continue;
      for (int64_t slot = 0; slot < kPageSlots; slot++) {
        const std::string& id = t_.pages[page][slot];
        if (!id.empty()) out.push_back(IDResolverEntry{id, static_cast<int64_t>(page) * kPageSlots + slot});
      }
    }
  }
  // std::string compares bytes as unsigned, which is the order we promise.
  std::sort(out.begin(), out.end(), [](const IDResolverEntry& a, const IDResolverEntry& b) { return a.id < b.id; });
  return out;
}

Error MemoryIDResolver::MergeIDMappings(std::span<const IDMappingEntry> entries) {
  return MergeIDMappingsTracked(entries).error();
}

// The added IDs are returned in window order, each once.
Result<std::vector<std::string>> MemoryIDResolver::MergeIDMappingsTracked(std::span<const IDMappingEntry> entries) {
  std::vector<uint64_t> hashes;
  hashes.reserve(entries.size());
  for (const IDMappingEntry& e : entries) hashes.push_back(hash_(e.id));

  std::unique_lock lock(mu_);
  // Validate the whole window first so that it is applied entirely or not at all.
  absl::flat_hash_map<std::string_view, int64_t> window_internal;  // public -> internal
  absl::flat_hash_map<int64_t, std::string_view> window_public;    // internal -> public
  // With entries (a,5),(a,5) the check passes; (a,5),(a,6) fails as a duplicate external ID;
  // (a,5),(b,5) fails as a duplicate internal ID; an entry whose ID or internal ID is held
  // differently fails too.
  for (size_t i = 0; i < entries.size(); i++) {
    const IDMappingEntry& e = entries[i];
    if (e.id.empty() || e.internal_id < 1 || e.internal_id > kMaxInternalID) return ErrInvalidIDMappingEntry;
    auto [byID, newID] = window_internal.try_emplace(e.id, e.internal_id);
    if (!newID && byID->second != e.internal_id) return ErrDuplicateExternalIDInWindow;
    auto [byInternal, newInternal] = window_public.try_emplace(e.internal_id, e.id);
    if (!newInternal && byInternal->second != e.id) return ErrDuplicateInternalIDInWindow;
    const int64_t held = Find(t_, hashes[i], e.id);
    if (held != 0 && held != e.internal_id) return ErrExternalIDMapsElsewhere;
    const std::string* holder = Reverse(t_, e.internal_id);
    if (holder != nullptr && *holder != e.id) return ErrInternalIDMapsElsewhere;
  }

  std::vector<std::string> added;
  for (size_t i = 0; i < entries.size(); i++) {
    const IDMappingEntry& e = entries[i];
    // A repeated entry finds the mapping its first occurrence added a moment earlier, so it is
    // skipped and not listed twice.
    if (Find(t_, hashes[i], e.id) != 0) continue;  // held already, or repeated in this window
    SetReverse(t_, e.internal_id, e.id);
    AddDirect(t_, hashes[i], e.internal_id);
    t_.id_count++;
    // next_internal rises past merged IDs so AssignID never hands them out again.
    t_.next_internal = std::max(t_.next_internal, e.internal_id);
    added.push_back(e.id);
  }
  return added;
}

// Unordered, unlike SnapshotSorted.
absl::flat_hash_map<std::string, int64_t> MemoryIDResolver::Snapshot() const {
  std::shared_lock lock(mu_);
  absl::flat_hash_map<std::string, int64_t> out;
  out.reserve(static_cast<size_t>(t_.id_count));
  for (size_t page = 0; page < t_.pages.size(); page++) {
    if (t_.pages[page] == nullptr) continue;
    for (int64_t slot = 0; slot < kPageSlots; slot++) {
      const std::string& id = t_.pages[page][slot];
      if (!id.empty()) out.emplace(id, static_cast<int64_t>(page) * kPageSlots + slot);
    }
  }
  return out;
}

IDResolverMemoryStats MemoryIDResolver::MemoryStats() const {
  std::shared_lock lock(mu_);
  IDResolverMemoryStats stats;
  stats.ids = t_.id_count;
  for (const auto& page : t_.pages) stats.reverse_pages += page != nullptr ? 1 : 0;
  // reverse_bytes counts the allocated page arrays of std::string objects plus the page pointer
  // vector's capacity, not the strings' heap contents or the hash tables.
  stats.reverse_bytes = static_cast<uint64_t>(stats.reverse_pages) * kPageSlots * sizeof(std::string) +
                       t_.pages.capacity() * sizeof(std::unique_ptr<std::string[]>);
  return stats;
}

}  // namespace brindlow::core
