// Which shard an ID belongs to, the durable shard IDs rendezvous routing
// hashes, the width a layout keeps and where each local shard keeps its
// files.
#include <gtest/gtest.h>

#include "fake_shard.h"

namespace brindlow::core {
namespace {

using testing::Fakes;
using testing::HandlesOf;

// Builds a layout of n fakes through NewShardedServiceFromShards and passes ids, routing and width
// through unchanged. A failed build is recorded as a test failure carrying the error's message,
// and the helper then returns null, so every caller must ASSERT_NE on the result before using it.
std::unique_ptr<ShardedService> Layout(size_t n, ShardRouting routing, std::vector<std::string> ids = {},
                                       int64_t width = 0) {
  auto built = NewShardedServiceFromShards(HandlesOf(Fakes(n)), std::move(ids), routing, width);
  EXPECT_TRUE(built.ok()) << built.error().message();
  return built.ok() ? std::move(*built) : nullptr;
}

// want[i] is the shard index expected for ids[i]. Modulo cases pass no durable IDs, and rendezvous
// cases pass one per shard. With a single shard, every ID lands on shard 0 under either routing.
TEST(ShardRoutingTest, RoutesTheDocumentedIDs) {
  const std::vector<std::string> ids = {"a", "b", "vec-1", "vec-2"};
  struct Case {
    std::string name;
    size_t shards;
    ShardRouting routing;
    std::vector<std::string> shard_ids;
    std::vector<int> want;
  } cases[] = {
      {"modulo over four", 4, ShardRouting::kModulo, {}, {0, 1, 3, 2}},
      {"modulo over three", 3, ShardRouting::kModulo, {}, {1, 1, 2, 0}},
      {"rendezvous over node-a..c", 3, ShardRouting::kRendezvous, {"node-a", "node-b", "node-c"}, {2, 0, 1, 2}},
      {"modulo over one", 1, ShardRouting::kModulo, {}, {0, 0, 0, 0}},
      {"rendezvous over one", 1, ShardRouting::kRendezvous, {"only"}, {0, 0, 0, 0}},
  };
  // SCOPED_TRACE tags each failure with the case name, so a wrong index points to its routing and
  // shard count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = Layout(c.shards, c.routing, c.shard_ids);
    ASSERT_NE(layout, nullptr);
    for (size_t i = 0; i < ids.size(); i++) EXPECT_EQ(layout->ShardForID(ids[i]), c.want[i]) << ids[i];
  }
}

// Pins exact hash outputs, so any change to either function fails here rather than quietly
// producing different results for the same bytes.
TEST(ShardRoutingTest, HashesAreFixedFunctionsOfTheBytes) {
  // With no bytes to mix in, the FNV-64 hash of the empty string is its offset basis unchanged.
  EXPECT_EQ(StableFNV64(""), 0xcbf29ce484222325ULL);
  // One byte: (offset ^ 'a') * prime, modulo 2^64.
  EXPECT_EQ(StableFNV64("a"), (0xcbf29ce484222325ULL ^ 'a') * 0x100000001b3ULL);
  // The SplitMix64 finaliser of 0 + the golden gamma.
  EXPECT_EQ(RendezvousScoreHashes(0, 0), 0xe220a8397b1dcdafULL);
  // Since 5 ^ 3 == 6 == 6 ^ 0, equal scores show the function depends on its two inputs only
  // through their XOR.
  EXPECT_EQ(RendezvousScoreHashes(5, 3), RendezvousScoreHashes(6, 0));  // only the XOR counts
  // No trimming or case folding: each spelling is its own key.
  EXPECT_NE(StableFNV64(" a"), StableFNV64("a"));
  EXPECT_NE(StableFNV64("A"), StableFNV64("a"));
}

// Each want is the first error ValidateShardIDs reports, and building a rendezvous layout from the
// same IDs must fail with that same message. A tab and a non-breaking space count as blank. In
// {"a", "a", " "} the duplicate at index 1 is found before the blank at index 2. " a", "a" and "A"
// are all distinct because uniqueness compares IDs untrimmed and with case kept.
TEST(ShardRoutingTest, DurableShardIDsAreCheckedInOrder) {
  struct Case {
    std::vector<std::string> ids;
    std::string want;  // empty: valid
  } cases[] = {
      {{}, "at least one durable shard ID is required"},
      {{"a", "   "}, "durable shard ID is required"},
      {{"a", "\t\u00a0"}, "durable shard ID is required"},
      {{"a", "b", "a"}, "durable shard IDs must be unique"},
      {{"a", "a", " "}, "durable shard IDs must be unique"},  // the earlier finding wins
      {{" a", "a", "A"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    Error err = ValidateShardIDs(c.ids);
    EXPECT_EQ(err.message(), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(err.code(), ErrorCode::kInvalidArgument);
    }
    // The fakes are sized to the ID list, so any failure can only come from the IDs themselves;
    // the empty list builds over zero shards.
    auto built = NewShardedServiceFromShards(HandlesOf(Fakes(c.ids.size())), c.ids, ShardRouting::kRendezvous, 0);
    EXPECT_EQ(built.ok(), c.want.empty());
    if (!built.ok()) {
      EXPECT_EQ(built.error().message(), c.want);
    }
  }
  // NewShardedServiceWithIDs rejects an empty ID list with the same message as ValidateShardIDs.
  auto empty = NewShardedServiceWithIDs(ServiceOptions{}, {}, 1, OpenShard);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "at least one durable shard ID is required");
}

TEST(ShardRoutingTest, GivenShardsAreCheckedAgainstTheirIDs) {
  // Three IDs for two shards must fail; only the failure is checked, not its message.
  auto mismatch = NewShardedServiceFromShards(HandlesOf(Fakes(2)), {"", "", ""}, ShardRouting::kModulo, 0);
  EXPECT_FALSE(mismatch.ok());
  std::vector<ShardHandle> handles = HandlesOf(Fakes(2));
  // A handle whose service is null is reported by its index in the list.
  handles[1].service = nullptr;
  auto missing = NewShardedServiceFromShards(handles, {}, ShardRouting::kModulo, 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "shard 1 has no service");
  // The caller's list is copied.
  std::vector<std::string> ids = {"x", "y"};
  auto built = NewShardedServiceFromShards(HandlesOf(Fakes(2)), ids, ShardRouting::kRendezvous, 0);
  ASSERT_TRUE(built.ok());
  // Changing the caller's vector after the build must not reach the layout's shard_ids.
  ids[0] = "changed";
  EXPECT_EQ((*built)->shard_ids(), (std::vector<std::string>{"x", "y"}));
}

// A width at or below zero, or above the four shards, is replaced by the count: 0 -> 4, -3 -> 4, 5
// -> 4. Widths 1 to 4 are kept as given.
TEST(ShardRoutingTest, WidthOutsideOneToTheCountIsTheCount) {
  struct Case {
    int64_t given, kept;
  } cases[] = {{0, 4}, {-3, 4}, {5, 4}, {1, 1}, {3, 3}, {4, 4}};
  for (const Case& c : cases) {
    auto layout = Layout(4, ShardRouting::kModulo, {}, c.given);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->fanout_concurrency(), c.kept) << c.given;
  }
}

// ShardServiceOptions gives shard i a directory named shard- followed by i, zero-padded to four
// digits (1 -> shard-0001) and written in full beyond that (12345 -> shard-12345). The vector path
// gets it as a subdirectory. Snapshot and WAL paths get it inserted before the file name, so
// /d/data/snap.json -> /d/data/shard-0001/snap.json and a bare wal.log -> shard-0002/wal.log. A
// memory store's empty paths stay empty.
TEST(ShardRoutingTest, EachShardHasItsOwnDirectory) {
  const std::string fallback(kDefaultVectorPath);
  struct Case {
    std::string name;
    config::StoreKind store;
    std::string vector_path, snapshot_path, wal_path;
    size_t index;
    std::string want_vector, want_snapshot, want_wal;
  } cases[] = {
      {"all paths set", config::StoreKind::kMemory, "/d/vectors", "/d/data/snap.json", "/w/wal.log", 1,
       "/d/vectors/shard-0001", "/d/data/shard-0001/snap.json", "/w/shard-0001/wal.log"},
      {"unset paths stay unset", config::StoreKind::kMemory, "", "", "", 0, "", "", ""},
      {"a bare file name", config::StoreKind::kMemory, "", "snap.json", "wal.log", 2, "", "shard-0002/snap.json",
       "shard-0002/wal.log"},
      {"five digits from 10000 on", config::StoreKind::kMemory, "/v", "", "", 12345, "/v/shard-12345", "", ""},
      // A persistent store's blank path falls back as a single service's
      // does, and each shard gets its own directory inside it.
      {"blank segment store path", config::StoreKind::kSegment, "", "", "", 3, fallback + "/shard-0003", "", ""},
      {"white space is blank", config::StoreKind::kSegment, "  ", "", "", 0, fallback + "/shard-0000", "", ""},
      {"blank file store path", config::StoreKind::kFile, "", "", "", 1, fallback + "/shard-0001", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions o;
    o.vector_store = c.store;
    o.vector_path = c.vector_path;
    o.snapshot_path = c.snapshot_path;
    o.wal_path = c.wal_path;
    // An arbitrary max_k checks that options other than the paths are carried over unchanged.
    o.max_k = 77;
    ServiceOptions got = ShardServiceOptions(o, c.index);
    EXPECT_EQ(got.vector_path, c.want_vector);
    EXPECT_EQ(got.snapshot_path, c.want_snapshot);
    EXPECT_EQ(got.wal_path, c.want_wal);
    EXPECT_EQ(got.max_k, 77);  // everything else shared
  }
}

}  // namespace
}  // namespace brindlow::core
