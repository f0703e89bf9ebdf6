#include "core/storage/memory_id_resolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brindlow::core {
namespace {

using Entries = std::vector<IDResolverEntry>;
using Window = std::vector<IDMappingEntry>;
using IDs = std::vector<std::string>;

// Every public ID lands in one bucket.
uint64_t OneBucket(std::string_view) { return 42; }

std::optional<int64_t> External(const MemoryIDResolver& r, std::string_view id) {
  auto got = r.LookupExternalID(id);
  EXPECT_TRUE(got.ok());
  return got.ok() ? *got : std::nullopt;
}

// The resolver's operations, which never fail here.
int64_t Assign(MemoryIDResolver& r, std::string_view id) {
  auto got = r.AssignID(id);
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? *got : 0;
}

std::optional<std::string> Lookup(const MemoryIDResolver& r, int64_t internal) {
  auto got = r.LookupID(internal);
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? *got : std::nullopt;
}

void Remove(MemoryIDResolver& r, std::string_view id) { EXPECT_TRUE(r.RemoveID(id).ok()); }

Entries Sorted(const MemoryIDResolver& r) {
  auto got = r.SnapshotSorted();
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? *got : Entries{};
}

TEST(MemoryIDResolverTest, Capabilities) {
  MemoryIDResolver memory;
  const IDResolver& r = memory;
  EXPECT_EQ(r.Capabilities(),
            (ResolverCapabilities{ResolverCapability::kExternalLookup, ResolverCapability::kCheckpoint,
                                  ResolverCapability::kMerge}));
}

// A resolver with only the required operations answers every optional one
// with kUnimplemented, naming the operation.
TEST(IDResolverBaseTest, OptionalOperationsAreNotOffered) {
  class Bare : public IDResolverBase {
   public:
    Result<int64_t> AssignID(std::string_view) override { return int64_t{1}; }
    Result<std::optional<std::string>> LookupID(int64_t) const override { return std::optional<std::string>(); }
    Error RemoveID(std::string_view) override { return {}; }
  } bare;
  IDResolver& r = bare;
  EXPECT_EQ(r.Capabilities(), ResolverCapabilities{});
  const Window window = {{"a", 1}};
  const Entries entries = {{"a", 1}};
  const struct {
    const char* op;
    Error err;
  } cases[] = {
      {"LookupExternalID", r.LookupExternalID("a").error()},
      {"MergeIDMappings", r.MergeIDMappings(window)},
      {"MergeIDMappingsTracked", r.MergeIDMappingsTracked(window).error()},
      {"Restore", r.Restore({{"a", 1}})},
      {"RestoreEntries", r.RestoreEntries(entries)},
      {"SnapshotSorted", r.SnapshotSorted().error()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.code(), ErrorCode::kUnimplemented) << c.op;
    EXPECT_EQ(c.err.message(), std::string("id resolver: ") + c.op + " not offered");
  }
  EXPECT_TRUE(r.Close().ok());
}

TEST(MemoryIDResolverTest, DefaultHashIsXXH64SeedZero) {
  // Published XXH64 test values for seed 0.
  EXPECT_EQ(MemoryIDResolver::DefaultHash(""), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(MemoryIDResolver::DefaultHash("a"), 0xD24EC4F1A98C6E5Bull);
}

TEST(MemoryIDResolverTest, AssignLookupRemoveNeverReuses) {
  MemoryIDResolver r;
  EXPECT_EQ(Assign(r, "a"), 1);
  EXPECT_EQ(Assign(r, "b"), 2);
  EXPECT_EQ(Assign(r, "a"), 1);  // held: no new ID, the counter stays
  EXPECT_EQ(Assign(r, "c"), 3);
  EXPECT_EQ(Lookup(r, 2), "b");
  EXPECT_EQ(External(r, "c"), 3);
  EXPECT_EQ(External(r, "zz"), std::nullopt);  // never assigns
  EXPECT_EQ(Assign(r, "zz"), 4);

  Remove(r, "b");
  Remove(r, "never-held");
  EXPECT_EQ(Lookup(r, 2), std::nullopt);
  EXPECT_EQ(External(r, "b"), std::nullopt);
  EXPECT_EQ(Assign(r, "b"), 5);  // not 2
  EXPECT_EQ(Assign(r, "d"), 6);

  // The forms themselves: no errors.
  EXPECT_EQ(*r.AssignID("d"), 6);
  EXPECT_EQ(*r.LookupID(6), "d");
  EXPECT_TRUE(r.RemoveID("d").ok());
  EXPECT_EQ(*r.LookupID(6), std::nullopt);
  EXPECT_EQ(r.MemoryStats().ids, 4);
}

TEST(MemoryIDResolverTest, LookupOutsideTheTable) {
  MemoryIDResolver r;
  Assign(r, "a");
  for (int64_t internal : {int64_t{0}, int64_t{-3}, int64_t{2}, int64_t{4096}, int64_t{1} << 40}) {
    EXPECT_EQ(Lookup(r, internal), std::nullopt) << internal;
  }
  EXPECT_EQ(r.MemoryStats().reverse_pages, 1);  // lookups allocate nothing
}

TEST(MemoryIDResolverTest, PageBoundaries) {
  MemoryIDResolver r;
  ASSERT_TRUE(r.RestoreEntries(Entries{{"last-of-0", 4095}, {"first-of-1", 4096}}).ok());
  EXPECT_EQ(Lookup(r, 4095), "last-of-0");
  EXPECT_EQ(Lookup(r, 4096), "first-of-1");
  EXPECT_EQ(Lookup(r, 4097), std::nullopt);
  EXPECT_EQ(r.MemoryStats().reverse_pages, 2);
  EXPECT_EQ(Assign(r, "next"), 4097);
}

// Internal IDs are never handed out again, so a page whose IDs have all
// gone would never fill again: its memory goes with its last ID.
TEST(MemoryIDResolverTest, AnEmptiedPageIsFreed) {
  MemoryIDResolver r;
  for (int i = 0; i < 3 * 4096; i++) Assign(r, "id-" + std::to_string(i));  // IDs 1..12288: pages 0 to 3
  EXPECT_EQ(r.MemoryStats().reverse_pages, 4);
  for (int i = 4095; i < 2 * 4096 + 10; i++) ASSERT_TRUE(r.RemoveID("id-" + std::to_string(i)).ok());
  // Page 1 (IDs 4096..8191) is empty now; pages 0 and 2 keep IDs.
  EXPECT_EQ(r.MemoryStats().reverse_pages, 3);
  EXPECT_EQ(Lookup(r, 4095), "id-4094");
  EXPECT_EQ(Lookup(r, 4096), std::nullopt);
  EXPECT_EQ(Lookup(r, 8203), "id-8202");
  EXPECT_EQ(Assign(r, "next"), 12289) << "the counter stays";
  EXPECT_EQ(Assign(r, "id-5000"), 12290);
  EXPECT_EQ(r.MemoryStats().reverse_pages, 3);
}

TEST(MemoryIDResolverTest, CollisionsFoundAndRemovedInEveryPosition) {
  // Four IDs in one bucket: "a" is the primary, the rest its collision list.
  // Each sequence removes IDs from a different position (primary promotion,
  // the list's first, middle and last entries) and checks that every ID
  // still held is found with its own internal ID and every removed one is not.
  const IDs ids = {"a", "b", "c", "d"};
  const std::vector<IDs> sequences = {
      {"a", "b", "c", "d"}, {"b", "a", "d", "c"}, {"c", "b", "a", "d"},
      {"d", "c", "b", "a"}, {"a", "c", "b", "d"}, {"b", "d", "a", "c"},
  };
  for (const IDs& removals : sequences) {
    MemoryIDResolver r(&OneBucket);
    for (size_t i = 0; i < ids.size(); i++) ASSERT_EQ(Assign(r, ids[i]), static_cast<int64_t>(i + 1));
    std::vector<bool> held(ids.size(), true);
    for (const std::string& gone : removals) {
      Remove(r, gone);
      held[static_cast<size_t>(gone[0] - 'a')] = false;
      for (size_t i = 0; i < ids.size(); i++) {
        const auto internal = static_cast<int64_t>(i + 1);
        if (held[i]) {
          EXPECT_EQ(External(r, ids[i]), internal) << "after removing " << gone;
          EXPECT_EQ(Assign(r, ids[i]), internal);
          EXPECT_EQ(Lookup(r, internal), ids[i]);
        } else {
          EXPECT_EQ(External(r, ids[i]), std::nullopt) << "after removing " << gone;
          EXPECT_EQ(Lookup(r, internal), std::nullopt);
        }
      }
    }
    // Every bucket entry is gone: a fresh ID takes the next number and
    // becomes a primary again.
    EXPECT_EQ(Assign(r, "e"), 5);
    EXPECT_EQ(Assign(r, "a"), 6);
    EXPECT_EQ(External(r, "e"), 5);
    EXPECT_EQ(r.MemoryStats().ids, 2);
  }
}

TEST(MemoryIDResolverTest, CollidingRestoreAndMerge) {
  MemoryIDResolver r(&OneBucket);
  ASSERT_TRUE(r.RestoreEntries(Entries{{"x", 10}, {"y", 3}, {"z", 7}}).ok());
  ASSERT_TRUE(r.MergeIDMappings(Window{{"w", 12}}).ok());
  EXPECT_EQ(External(r, "x"), 10);
  EXPECT_EQ(External(r, "y"), 3);
  EXPECT_EQ(External(r, "z"), 7);
  EXPECT_EQ(External(r, "w"), 12);
  EXPECT_EQ(Assign(r, "v"), 13);
  EXPECT_EQ(r.MergeIDMappings(Window{{"q", 3}}), ErrInternalIDMapsElsewhere);
  EXPECT_EQ(r.MergeIDMappings(Window{{"y", 4}}), ErrExternalIDMapsElsewhere);
}

TEST(MemoryIDResolverTest, RestoreEntries) {
  MemoryIDResolver r;
  Assign(r, "old");
  ASSERT_TRUE(r.RestoreEntries(Entries{{"p", 3}, {"q", 9000}}).ok());
  EXPECT_EQ(Lookup(r, 1), std::nullopt);  // the old mapping is replaced
  EXPECT_EQ(External(r, "old"), std::nullopt);
  EXPECT_EQ(Lookup(r, 3), "p");
  EXPECT_EQ(Lookup(r, 9000), "q");
  const IDResolverMemoryStats stats = r.MemoryStats();
  EXPECT_EQ(stats.ids, 2);
  EXPECT_EQ(stats.reverse_pages, 2);  // pages 0 and 2, not 1
  EXPECT_EQ(Lookup(r, 4096), std::nullopt);
  EXPECT_EQ(Assign(r, "new"), 9001);

  // The largest allowed internal ID is accepted.
  MemoryIDResolver top;
  ASSERT_TRUE(top.RestoreEntries(Entries{{"top", kMaxInternalID}}).ok());
  EXPECT_EQ(Lookup(top, kMaxInternalID), "top");

  // An empty list empties the resolver and assignment starts again at 1.
  ASSERT_TRUE(r.RestoreEntries(Entries{}).ok());
  EXPECT_EQ(r.MemoryStats().ids, 0);
  EXPECT_EQ(Assign(r, "first"), 1);
}

TEST(MemoryIDResolverTest, RestoreRefusesBadEntriesAndKeepsTheOldMapping) {
  struct Case {
    Entries entries;
    Error want;
  };
  const Case cases[] = {
      {{{"a", 1}, {"b", 0}}, ErrInvalidResolverCheckpointEntry},
      {{{"a", -1}}, ErrInvalidResolverCheckpointEntry},
      {{{"a", 2147483648}}, ErrInvalidResolverCheckpointEntry},
      {{{"a", 1}, {"", 2}}, ErrInvalidResolverCheckpointEntry},
      {{{"a", 5}, {"b", 5}}, ErrDuplicateResolverCheckpointInternalID},
  };
  for (const Case& c : cases) {
    MemoryIDResolver r;
    Assign(r, "kept");
    Error err = r.RestoreEntries(c.entries);
    EXPECT_EQ(err, c.want) << err.message();
    EXPECT_EQ(Lookup(r, 1), "kept");
    EXPECT_EQ(External(r, "kept"), 1);
    EXPECT_EQ(Assign(r, "next"), 2);
  }
  EXPECT_EQ(ErrInvalidResolverCheckpointEntry.message(), "invalid ID resolver checkpoint entry");
  EXPECT_EQ(ErrDuplicateResolverCheckpointInternalID.message(), "duplicate internal ID in resolver checkpoint");
}

TEST(MemoryIDResolverTest, RestoreFromMap) {
  MemoryIDResolver r;
  ASSERT_TRUE(r.Restore({{"a", 4}, {"b", 2}}).ok());
  EXPECT_EQ(Lookup(r, 4), "a");
  EXPECT_EQ(Lookup(r, 2), "b");
  EXPECT_EQ(Assign(r, "c"), 5);
  EXPECT_EQ(r.Restore({{"a", 0}}), ErrInvalidResolverCheckpointEntry);
  EXPECT_EQ(Lookup(r, 5), "c");
}

TEST(MemoryIDResolverTest, SnapshotSortedInByteOrder) {
  MemoryIDResolver r;
  Assign(r, "a");         // 1
  Assign(r, "b");         // 2
  Assign(r, "B");         // 3
  Assign(r, "\xc3\xa9");  // 4: above every ASCII byte
  Assign(r, "ab");        // 5
  Remove(r, "b");
  const Entries want = {{"B", 3}, {"a", 1}, {"ab", 5}, {"\xc3\xa9", 4}};
  EXPECT_EQ(Sorted(r), want);
  EXPECT_EQ(r.Snapshot(), (absl::flat_hash_map<std::string, int64_t>{{"a", 1}, {"B", 3}, {"\xc3\xa9", 4}, {"ab", 5}}));

  // A snapshot restores to the same mapping and counter.
  MemoryIDResolver copy;
  ASSERT_TRUE(copy.RestoreEntries(Sorted(r)).ok());
  EXPECT_EQ(Sorted(copy), want);
  EXPECT_EQ(Assign(copy, "z"), 6);
}

TEST(MemoryIDResolverTest, MergeWindows) {
  MemoryIDResolver r;
  ASSERT_EQ(Assign(r, "held"), 1);

  auto added = r.MergeIDMappingsTracked(Window{{"a", 7}, {"a", 7}, {"held", 1}, {"b", 3}});
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(*added, (IDs{"a", "b"}));  // the repeated and the held pairs are not new
  EXPECT_EQ(Lookup(r, 7), "a");
  EXPECT_EQ(Lookup(r, 3), "b");
  EXPECT_EQ(Assign(r, "c"), 8);  // continues above the largest merged ID

  // A window of pairs all held already adds nothing and succeeds.
  added = r.MergeIDMappingsTracked(Window{{"a", 7}, {"c", 8}});
  ASSERT_TRUE(added.ok());
  EXPECT_TRUE(added->empty());
  EXPECT_TRUE(r.MergeIDMappings(Window{}).ok());
  EXPECT_EQ(r.MemoryStats().ids, 4);
}

TEST(MemoryIDResolverTest, MergeRefusesBadWindowsWholly) {
  struct Case {
    Window window;
    Error want;
  };
  // The resolver holds x=1 and y=2 in each case; the bad entry comes last so
  // that the good ones before it show that nothing is applied.
  const Case cases[] = {
      {{{"p", 10}, {"", 11}}, ErrInvalidIDMappingEntry},
      {{{"p", 10}, {"q", 0}}, ErrInvalidIDMappingEntry},
      {{{"p", 10}, {"q", -5}}, ErrInvalidIDMappingEntry},
      {{{"p", 10}, {"q", 2147483648}}, ErrInvalidIDMappingEntry},
      {{{"p", 10}, {"p", 11}}, ErrDuplicateExternalIDInWindow},
      {{{"p", 10}, {"q", 10}}, ErrDuplicateInternalIDInWindow},
      {{{"p", 10}, {"q", 11}, {"x", 12}}, ErrExternalIDMapsElsewhere},
      {{{"p", 10}, {"q", 11}, {"z", 2}}, ErrInternalIDMapsElsewhere},
  };
  for (const Case& c : cases) {
    MemoryIDResolver r;
    Assign(r, "x");
    Assign(r, "y");
    auto got = r.MergeIDMappingsTracked(c.window);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want) << got.error().message();
    EXPECT_EQ(r.MergeIDMappings(c.window), c.want);
    EXPECT_EQ(External(r, "p"), std::nullopt);
    EXPECT_EQ(Lookup(r, 10), std::nullopt);
    EXPECT_EQ(Lookup(r, 2), "y");
    EXPECT_EQ(Assign(r, "next"), 3);
  }
  // The largest allowed internal ID merges.
  MemoryIDResolver r;
  ASSERT_TRUE(r.MergeIDMappings(Window{{"top", kMaxInternalID}}).ok());
  EXPECT_EQ(Lookup(r, kMaxInternalID), "top");

  EXPECT_EQ(ErrInvalidIDMappingEntry.message(), "invalid ID mapping entry");
  EXPECT_EQ(ErrDuplicateExternalIDInWindow.message(), "duplicate external ID in mapping window");
  EXPECT_EQ(ErrDuplicateInternalIDInWindow.message(), "duplicate internal ID in mapping window");
  EXPECT_EQ(ErrExternalIDMapsElsewhere.message(), "external ID maps to a different internal ID");
  EXPECT_EQ(ErrInternalIDMapsElsewhere.message(), "internal ID maps to a different external ID");
}

TEST(MemoryIDResolverTest, ConcurrentAssignLookupAndRestore) {
  // The restorer installs r1..r50 at internal IDs 1..50 over and over; the
  // writer assigns and removes w-IDs meanwhile. Whatever the interleaving, an
  // r-ID is absent or at its own number, and a slot never shows a torn string.
  MemoryIDResolver r;
  Entries fixed;
  for (int64_t i = 1; i <= 50; i++) fixed.push_back({"r" + std::to_string(i), i});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; i++) {
      const std::string id = "w" + std::to_string(i % 300);
      EXPECT_GT(Assign(r, id), 0);
      if (i % 3 == 0) Remove(r, id);
    }
  });
  std::thread restorer([&] {
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(r.RestoreEntries(fixed).ok());
      (void)r.SnapshotSorted();
    }
  });
  std::thread reader([&] {
    while (!stop.load()) {
      for (int64_t internal = 1; internal <= 50; internal++) {
        const std::string own = "r" + std::to_string(internal);
        const std::optional<int64_t> back = External(r, own);
        EXPECT_TRUE(!back || *back == internal) << own;
        const std::optional<std::string> id = Lookup(r, internal);
        EXPECT_TRUE(!id || *id == own || (*id)[0] == 'w') << *id;
      }
    }
  });
  writer.join();
  restorer.join();
  stop = true;
  reader.join();
  EXPECT_EQ(static_cast<int64_t>(Sorted(r).size()), r.MemoryStats().ids);
}

}  // namespace
}  // namespace brindlow::core
