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

TEST(MemoryIDResolverTest, Capabilities) {
  MemoryIDResolver memory;
  IDResolver& r = memory;
  EXPECT_NE(dynamic_cast<ErrorAwareIDResolver*>(&r), nullptr);
  EXPECT_NE(dynamic_cast<ExternalIDLookupResolver*>(&r), nullptr);
  EXPECT_NE(dynamic_cast<MergeIDMappingResolver*>(&r), nullptr);
  EXPECT_NE(dynamic_cast<TrackedMergeIDMappingResolver*>(&r), nullptr);
  EXPECT_NE(dynamic_cast<CheckpointIDResolver*>(&r), nullptr);
  EXPECT_NE(dynamic_cast<ErrorAwareCheckpointIDResolver*>(&r), nullptr);
}

TEST(MemoryIDResolverTest, DefaultHashIsXXH64SeedZero) {
  // Published XXH64 test values for seed 0.
  EXPECT_EQ(MemoryIDResolver::DefaultHash(""), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(MemoryIDResolver::DefaultHash("a"), 0xD24EC4F1A98C6E5Bull);
}

TEST(MemoryIDResolverTest, AssignLookupRemoveNeverReuses) {
  MemoryIDResolver r;
  EXPECT_EQ(r.Assign("a"), 1);
  EXPECT_EQ(r.Assign("b"), 2);
  EXPECT_EQ(r.Assign("a"), 1);  // held: no new ID, the counter stays
  EXPECT_EQ(r.Assign("c"), 3);
  EXPECT_EQ(r.Lookup(2), "b");
  EXPECT_EQ(External(r, "c"), 3);
  EXPECT_EQ(External(r, "zz"), std::nullopt);  // never assigns
  EXPECT_EQ(r.Assign("zz"), 4);

  r.Remove("b");
  r.Remove("never-held");
  EXPECT_EQ(r.Lookup(2), std::nullopt);
  EXPECT_EQ(External(r, "b"), std::nullopt);
  EXPECT_EQ(r.Assign("b"), 5);  // not 2
  EXPECT_EQ(r.Assign("d"), 6);

  // The error-aware forms behave the same and never fail.
  EXPECT_EQ(*r.AssignID("d"), 6);
  EXPECT_EQ(*r.LookupID(6), "d");
  EXPECT_TRUE(r.RemoveID("d").ok());
  EXPECT_EQ(*r.LookupID(6), std::nullopt);
  EXPECT_EQ(r.MemoryStats().ids, 4);
}

TEST(MemoryIDResolverTest, LookupOutsideTheTable) {
  MemoryIDResolver r;
  r.Assign("a");
  for (int64_t internal : {int64_t{0}, int64_t{-3}, int64_t{2}, int64_t{4096}, int64_t{1} << 40}) {
    EXPECT_EQ(r.Lookup(internal), std::nullopt) << internal;
  }
  EXPECT_EQ(r.MemoryStats().reverse_pages, 1);  // lookups allocate nothing
}

TEST(MemoryIDResolverTest, PageBoundaries) {
  MemoryIDResolver r;
  ASSERT_TRUE(r.RestoreEntries(Entries{{"last-of-0", 4095}, {"first-of-1", 4096}}).ok());
  EXPECT_EQ(r.Lookup(4095), "last-of-0");
  EXPECT_EQ(r.Lookup(4096), "first-of-1");
  EXPECT_EQ(r.Lookup(4097), std::nullopt);
  EXPECT_EQ(r.MemoryStats().reverse_pages, 2);
  EXPECT_EQ(r.Assign("next"), 4097);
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
    for (size_t i = 0; i < ids.size(); i++) ASSERT_EQ(r.Assign(ids[i]), static_cast<int64_t>(i + 1));
    std::vector<bool> held(ids.size(), true);
    for (const std::string& gone : removals) {
      r.Remove(gone);
      held[static_cast<size_t>(gone[0] - 'a')] = false;
      for (size_t i = 0; i < ids.size(); i++) {
        const auto internal = static_cast<int64_t>(i + 1);
        if (held[i]) {
          EXPECT_EQ(External(r, ids[i]), internal) << "after removing " << gone;
          EXPECT_EQ(r.Assign(ids[i]), internal);
          EXPECT_EQ(r.Lookup(internal), ids[i]);
        } else {
          EXPECT_EQ(External(r, ids[i]), std::nullopt) << "after removing " << gone;
          EXPECT_EQ(r.Lookup(internal), std::nullopt);
        }
      }
    }
    // Every bucket entry is gone: a fresh ID takes the next number and
    // becomes a primary again.
    EXPECT_EQ(r.Assign("e"), 5);
    EXPECT_EQ(r.Assign("a"), 6);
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
  EXPECT_EQ(r.Assign("v"), 13);
  EXPECT_EQ(r.MergeIDMappings(Window{{"q", 3}}), ErrInternalIDMapsElsewhere);
  EXPECT_EQ(r.MergeIDMappings(Window{{"y", 4}}), ErrExternalIDMapsElsewhere);
}

TEST(MemoryIDResolverTest, RestoreEntries) {
  MemoryIDResolver r;
  r.Assign("old");
  ASSERT_TRUE(r.RestoreEntries(Entries{{"p", 3}, {"q", 9000}}).ok());
  EXPECT_EQ(r.Lookup(1), std::nullopt);  // the old mapping is replaced
  EXPECT_EQ(External(r, "old"), std::nullopt);
  EXPECT_EQ(r.Lookup(3), "p");
  EXPECT_EQ(r.Lookup(9000), "q");
  const IDResolverMemoryStats stats = r.MemoryStats();
  EXPECT_EQ(stats.ids, 2);
  EXPECT_EQ(stats.reverse_pages, 2);  // pages 0 and 2, not 1
  EXPECT_EQ(r.Lookup(4096), std::nullopt);
  EXPECT_EQ(r.Assign("new"), 9001);

  // The largest allowed internal ID is accepted.
  MemoryIDResolver top;
  ASSERT_TRUE(top.RestoreEntries(Entries{{"top", kMaxInternalID}}).ok());
  EXPECT_EQ(top.Lookup(kMaxInternalID), "top");

  // An empty list empties the resolver and assignment starts again at 1.
  ASSERT_TRUE(r.RestoreEntries(Entries{}).ok());
  EXPECT_EQ(r.MemoryStats().ids, 0);
  EXPECT_EQ(r.Assign("first"), 1);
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
    r.Assign("kept");
    Error err = r.RestoreEntries(c.entries);
    EXPECT_EQ(err, c.want) << err.message();
    EXPECT_EQ(r.Lookup(1), "kept");
    EXPECT_EQ(External(r, "kept"), 1);
    EXPECT_EQ(r.Assign("next"), 2);
  }
  EXPECT_EQ(ErrInvalidResolverCheckpointEntry.message(), "invalid ID resolver checkpoint entry");
  EXPECT_EQ(ErrDuplicateResolverCheckpointInternalID.message(), "duplicate internal ID in resolver checkpoint");
}

TEST(MemoryIDResolverTest, RestoreFromMap) {
  MemoryIDResolver r;
  ASSERT_TRUE(r.Restore({{"a", 4}, {"b", 2}}).ok());
  EXPECT_EQ(r.Lookup(4), "a");
  EXPECT_EQ(r.Lookup(2), "b");
  EXPECT_EQ(r.Assign("c"), 5);
  EXPECT_EQ(r.Restore({{"a", 0}}), ErrInvalidResolverCheckpointEntry);
  EXPECT_EQ(r.Lookup(5), "c");
}

TEST(MemoryIDResolverTest, SnapshotSortedInByteOrder) {
  MemoryIDResolver r;
  r.Assign("a");         // 1
  r.Assign("b");         // 2
  r.Assign("B");         // 3
  r.Assign("\xc3\xa9");  // 4: above every ASCII byte
  r.Assign("ab");        // 5
  r.Remove("b");
  const Entries want = {{"B", 3}, {"a", 1}, {"ab", 5}, {"\xc3\xa9", 4}};
  EXPECT_EQ(r.SnapshotSorted(), want);
  EXPECT_EQ(*r.SnapshotSortedE(), want);
  EXPECT_EQ(r.Snapshot(), (absl::flat_hash_map<std::string, int64_t>{{"a", 1}, {"B", 3}, {"\xc3\xa9", 4}, {"ab", 5}}));

  // A snapshot restores to the same mapping and counter.
  MemoryIDResolver copy;
  ASSERT_TRUE(copy.RestoreEntries(r.SnapshotSorted()).ok());
  EXPECT_EQ(copy.SnapshotSorted(), want);
  EXPECT_EQ(copy.Assign("z"), 6);
}

TEST(MemoryIDResolverTest, MergeWindows) {
  MemoryIDResolver r;
  ASSERT_EQ(r.Assign("held"), 1);

  auto added = r.MergeIDMappingsTracked(Window{{"a", 7}, {"a", 7}, {"held", 1}, {"b", 3}});
  ASSERT_TRUE(added.ok()) << added.error().message();
  EXPECT_EQ(*added, (IDs{"a", "b"}));  // the repeated and the held pairs are not new
  EXPECT_EQ(r.Lookup(7), "a");
  EXPECT_EQ(r.Lookup(3), "b");
  EXPECT_EQ(r.Assign("c"), 8);  // continues above the largest merged ID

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
    r.Assign("x");
    r.Assign("y");
    auto got = r.MergeIDMappingsTracked(c.window);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), c.want) << got.error().message();
    EXPECT_EQ(r.MergeIDMappings(c.window), c.want);
    EXPECT_EQ(External(r, "p"), std::nullopt);
    EXPECT_EQ(r.Lookup(10), std::nullopt);
    EXPECT_EQ(r.Lookup(2), "y");
    EXPECT_EQ(r.Assign("next"), 3);
  }
  // The largest allowed internal ID merges.
  MemoryIDResolver r;
  ASSERT_TRUE(r.MergeIDMappings(Window{{"top", kMaxInternalID}}).ok());
  EXPECT_EQ(r.Lookup(kMaxInternalID), "top");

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
      EXPECT_GT(r.Assign(id), 0);
      if (i % 3 == 0) r.Remove(id);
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
        const std::optional<std::string> id = r.Lookup(internal);
        EXPECT_TRUE(!id || *id == own || (*id)[0] == 'w') << *id;
      }
    }
  });
  writer.join();
  restorer.join();
  stop = true;
  reader.join();
  EXPECT_EQ(static_cast<int64_t>(r.SnapshotSorted().size()), r.MemoryStats().ids);
}

}  // namespace
}  // namespace brindlow::core
