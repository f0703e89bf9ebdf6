// MemoryIDResolver: the default ID resolver, held wholly in memory.
//
// The forward direction keeps no copy of the public IDs: a map from a 64-bit
// hash of the public ID (XXH64, seed 0) to the first internal ID with that
// hash, plus a list of further internal IDs for the rare hashes that collide.
// Every candidate is confirmed against the reverse table, a directory of
// pages of 4096 public-ID slots indexed directly by internal ID (ID n lives in
// page n / 4096, slot n % 4096; an empty slot holds no ID). A page is
// allocated when an internal ID first falls into it and freed with its last
// public ID: internal IDs are not handed out twice, so a page emptied once
// may never fill again.
//
// No operation fails on its own account: AssignID never refuses an ID
// (callers validate public IDs first; an empty public ID cannot be found
// again, so callers must not assign one), and the only errors are those of
// the pairs that come from outside. Pairs that
// RestoreEntries, Restore and the merges check them against the rules of
// id_resolver.h and apply them all or nothing.
//
// Thread-safe: one reader-writer lock. RestoreEntries builds its tables
// without the lock and swaps them in, so lookups continue against the old
// mapping until then; SnapshotSorted sorts after releasing it.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/storage/id_resolver.h"

namespace brindlow::core {

// Memory figures of a MemoryIDResolver; diagnostic only.
struct IDResolverMemoryStats {
  int64_t ids = 0;            // mapped public IDs
  int64_t reverse_pages = 0;   // allocated reverse pages
  uint64_t reverse_bytes = 0;  // estimated bytes of the reverse table (slots and directory)
};

class MemoryIDResolver final : public IDResolverBase {
 public:
  using HashFunc = uint64_t (*)(std::string_view id);

  static constexpr int64_t kPageSlots = 4096;

  // XXH64 with seed 0 over the bytes of the public ID.
  static uint64_t DefaultHash(std::string_view id);

  // hash is fixed for the resolver's life; tests pass a colliding one.
  explicit MemoryIDResolver(HashFunc hash = &DefaultHash);
  MemoryIDResolver(const MemoryIDResolver&) = delete;
  MemoryIDResolver& operator=(const MemoryIDResolver&) = delete;

  ResolverCapabilities Capabilities() const override {
    return {ResolverCapability::kExternalLookup, ResolverCapability::kCheckpoint, ResolverCapability::kMerge};
  }

  Result<int64_t> AssignID(std::string_view id) override;
  Result<std::optional<std::string>> LookupID(int64_t internal) const override;
  Error RemoveID(std::string_view id) override;

  Result<std::optional<int64_t>> LookupExternalID(std::string_view id) const override;

  Error MergeIDMappings(std::span<const IDMappingEntry> entries) override;
  Result<std::vector<std::string>> MergeIDMappingsTracked(std::span<const IDMappingEntry> entries) override;

  Error Restore(const absl::flat_hash_map<std::string, int64_t>& mapping) override;
  Error RestoreEntries(std::span<const IDResolverEntry> entries) override;
  Result<std::vector<IDResolverEntry>> SnapshotSorted() const override;

  // Diagnostics.
  absl::flat_hash_map<std::string, int64_t> Snapshot() const;
  IDResolverMemoryStats MemoryStats() const;

 private:
  // Everything the lock guards, kept together so a restore can build a fresh
  // set outside the lock and swap it in.
  struct Tables {
    absl::flat_hash_map<uint64_t, int64_t> primary;                  // hash -> first internal ID
    absl::flat_hash_map<uint64_t, std::vector<int64_t>> collisions;  // hash -> further IDs; never empty
    std::vector<std::unique_ptr<std::string[]>> pages;               // kPageSlots slots each, or null
    std::vector<uint32_t> page_used;                                 // filled slots per page
    int64_t next_internal = 0;                                        // largest internal ID handed out
    int64_t id_count = 0;
  };

  // The public ID in internal's slot, or null when the slot is empty or
  // does not exist.
  static const std::string* Reverse(const Tables& t, int64_t internal);
  static void SetReverse(Tables& t, int64_t internal, std::string_view id);
  // The internal ID holding id, whose hash is h; 0 when none.
  static int64_t Find(const Tables& t, uint64_t h, std::string_view id);
  static void AddDirect(Tables& t, uint64_t h, int64_t internal);

  const HashFunc hash_;
  mutable std::shared_mutex mu_;
  Tables t_;
};

}  // namespace brindlow::core
