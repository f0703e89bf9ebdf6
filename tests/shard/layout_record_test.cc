// A data directory keeps the shard layout it was written with: a layout of
// another count, routing or shard ID list refuses to open over it (naming
// both) and leaves it as it was; a directory from before the record is
// adopted when it fits; unsharded data under a layout, and a layout's data
// under an unsharded service, are refused too.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/file_util.h"
#include "common/temp_dir.h"
#include "core/shard/layout_record.h"
#include "core/shard/sharded_service.h"
#include "index/vector_index.h"

namespace brindlow::core {
namespace {

namespace fs = std::filesystem;
using brindlow::testing::TempDir;

// Opens sharded services of different shapes over one temporary data directory and checks which
// opens the recorded shard layout allows. The helpers fix the store options, pick the constructor
// by routing, make a known set of vectors and reopen a layout to count them. Each test writes
// through one layout, sometimes damages or removes the record, then opens other shapes. It checks
// that refusals are ErrShardLayoutMismatch with messages naming the recorded and the requested
// layout and the settings to change. It also checks that nothing on disk moved, so the original
// shape still serves every vector.
ServiceOptions StoreOptions(const TempDir& dir, config::StoreKind kind) {
  ServiceOptions o;
  o.max_vector_dim = 4;
  o.max_k = 50;
  o.vector_store = kind;
  o.vector_path = dir.File("vectors");
  o.snapshot_path = dir.File("data/snapshot.json");
  o.wal_path = dir.File("data/wal.log");
  return o;
}

// Rendezvous layouts are built from their shard ID list alone, so shape.shard_count is not passed
// for them; every other routing is opened by count.
Result<std::unique_ptr<ShardedService>> Open(const ServiceOptions& o, const ShardLayoutShape& shape) {
  if (shape.routing == ShardRouting::kRendezvous) return NewShardedServiceWithIDs(o, shape.shard_ids, 0, OpenShard);
  return NewShardedService(o, shape.shard_count, 0, OpenShard);
}

// IDs are zero-padded to three digits, so string order matches numeric order for n up to 1000
// (id-007 < id-010). Each vector has four values to fit max_vector_dim of 4.
std::vector<index::Vector> Vectors(int n) {
  std::vector<index::Vector> out;
  for (int i = 0; i < n; i++) out.push_back({fmt::format("id-{:03d}", i), {double(i), 1, 0, 0}, {}});
  return out;
}

// Opens the layout and expects every vector of Vectors(n) in it.
void ExpectServes(const ServiceOptions& o, const ShardLayoutShape& shape, int n) {
  // Checking the listing size as well as each GetVector shows that no vector is missing and none
  // is extra.
  auto layout = Open(o, shape);
  ASSERT_TRUE(layout.ok()) << layout.error().message();
  for (const index::Vector& v : Vectors(n)) EXPECT_TRUE((*layout)->GetVector(v.id).ok()) << v.id;
  EXPECT_EQ((*layout)->ListVectors().size(), static_cast<size_t>(n));
  ASSERT_TRUE((*layout)->Close().ok());
}

// The shape every test writes with: three shards, modulo routing, no shard IDs.
const ShardLayoutShape kThree{3, ShardRouting::kModulo, {}};

// Used only to label SCOPED_TRACE output; any kind other than memory or file is labelled segment.
const char* StoreName(config::StoreKind kind) {
  switch (kind) {
    case config::StoreKind::kMemory:
      return "memory";
    case config::StoreKind::kFile:
      return "file";
    default:
      return "segment";
  }
}

TEST(ShardLayoutRecordTest, AnotherLayoutIsRefusedAndTheDirectoryKeepsItsOwn) {
  // Fewer and more shards share one expected hint, because either way the directory needs a count
  // of 3.
  const std::string count = "set database.shard_count (VECTOR_DB_SHARD_COUNT) to 3 to serve it";
  const struct {
    const char* name;
    ShardLayoutShape shape;
    std::string set;  // what the refusal says would serve the directory
  } others[] = {
      {"fewer shards", {2, ShardRouting::kModulo, {}}, count},
      {"more shards", {4, ShardRouting::kModulo, {}}, count},
      {"another routing", {3, ShardRouting::kRendezvous, {"a", "b", "c"}},
       "set database.shard_routing (VECTOR_DB_SHARD_ROUTING) to modulo-v1 to serve it"},
  };
  // The record must hold for each store kind, since each keeps its files in different directories.
  for (config::StoreKind kind : {config::StoreKind::kMemory, config::StoreKind::kFile, config::StoreKind::kSegment}) {
    SCOPED_TRACE(StoreName(kind));
    TempDir dir;
    const ServiceOptions o = StoreOptions(dir, kind);
    {
      auto layout = Open(o, kThree);
      ASSERT_TRUE(layout.ok()) << layout.error().message();
      // Forty vectors spread over all three shards, so every shard directory gets written.
      ASSERT_TRUE((*layout)->AddVectors(Vectors(40)).ok());
      ASSERT_TRUE((*layout)->Close().ok());
    }
    for (const auto& other : others) {
      SCOPED_TRACE(other.name);
      auto refused = Open(o, other.shape);
      ASSERT_FALSE(refused.ok());
      const Error& err = refused.error();
      EXPECT_TRUE(err.Is(ErrShardLayoutMismatch)) << err.message();
      EXPECT_EQ(err.code(), ErrorCode::kFailedPrecondition);
      // The refusal points at the record in the first directory ShardLayoutDirs returns.
      EXPECT_NE(err.message().find("holds 3 shards routed by modulo-v1 (recorded in " +
                                   JoinPath(ShardLayoutDirs(o)[0], kShardLayoutFile) + ")"),
                std::string::npos)
          << err.message();
      // DescribeShardLayout gives the same wording the refusal uses for the requested shape.
      EXPECT_NE(err.message().find("asks for " + DescribeShardLayout(other.shape)), std::string::npos)
          << err.message();
      EXPECT_NE(err.message().find(other.set), std::string::npos) << err.message();
      EXPECT_NE(err.message().find("migration"), std::string::npos) << err.message();
    }
    // Nothing of the refused layouts was made, and the data is all there.
    EXPECT_FALSE(fs::exists(dir.File("vectors/shard-0003")));
    EXPECT_FALSE(fs::exists(dir.File("data/shard-0003")));
    ExpectServes(o, kThree, 40);
  }
}

TEST(ShardLayoutRecordTest, DurableShardIDsAreAPartOfTheLayout) {
  TempDir dir;
  const ServiceOptions o = StoreOptions(dir, config::StoreKind::kSegment);
  const ShardLayoutShape abc{3, ShardRouting::kRendezvous, {"a", "b", "c"}};
  {
    auto layout = Open(o, abc);
    ASSERT_TRUE(layout.ok()) << layout.error().message();
    ASSERT_TRUE((*layout)->AddVectors(Vectors(30)).ok());
  }
  // The hint names only the settings that differ, so each case expects its own combination of
  // count, routing and IDs.
  const std::string ids = "database.shard_ids (VECTOR_DB_SHARD_IDS) to a,b,c";
  const struct {
    ShardLayoutShape shape;
    std::string set;
  } others[] = {
      {{3, ShardRouting::kRendezvous, {"a", "b", "d"}}, "set " + ids + " to serve it"},
      {{3, ShardRouting::kRendezvous, {"b", "a", "c"}}, "set " + ids + " to serve it"},
      {{3, ShardRouting::kModulo, {}},
       "set database.shard_routing (VECTOR_DB_SHARD_ROUTING) to rendezvous-v1 and " + ids + " to serve it"},
      {{2, ShardRouting::kModulo, {}},
       "set database.shard_count (VECTOR_DB_SHARD_COUNT) to 3, database.shard_routing (VECTOR_DB_SHARD_ROUTING) to "
       "rendezvous-v1 and " + ids + " to serve it"},
  };
  // The reversed list b,a,c is refused too, so the order of the IDs is part of the layout and not
  // just the set.
  for (const auto& other : others) {
    auto refused = Open(o, other.shape);
    ASSERT_FALSE(refused.ok()) << DescribeShardLayout(other.shape);
    // For rendezvous the recorded description also lists the shard IDs.
    EXPECT_NE(refused.error().message().find("holds 3 shards routed by rendezvous-v1 over [a, b, c]"),
              std::string::npos)
        << refused.error().message();
    EXPECT_NE(refused.error().message().find(other.set), std::string::npos) << refused.error().message();
  }
  ExpectServes(o, abc, 30);
}

// A directory written before layouts were recorded: its shard directories
// tell the count it was written with.
TEST(ShardLayoutRecordTest, ADirectoryWithoutARecordIsAdoptedWhenItFits) {
  TempDir dir;
  const ServiceOptions o = StoreOptions(dir, config::StoreKind::kSegment);
  {
    auto layout = Open(o, kThree);
    ASSERT_TRUE(layout.ok()) << layout.error().message();
    ASSERT_TRUE((*layout)->AddVectors(Vectors(30)).ok());
  }
  // Removes the record from every layout directory, leaving shard directories like those from
  // before records were kept.
  auto forget = [&] {
    for (const std::string& d : ShardLayoutDirs(o)) fs::remove(fs::path(d) / kShardLayoutFile);
  };
  forget();
  // The highest directory, shard-0002, implies three shards, so both 2 and 4 are refused with a
  // hint to set the count to 3.
  for (int64_t count : {2, 4}) {
    auto refused = Open(o, {count, ShardRouting::kModulo, {}});
    ASSERT_FALSE(refused.ok()) << count;
    EXPECT_TRUE(refused.error().Is(ErrShardLayoutMismatch));
    EXPECT_NE(refused.error().message().find("shard directories up to shard-0002 without a layout record"),
              std::string::npos)
        << refused.error().message();
    EXPECT_NE(refused.error().message().find("set database.shard_count (VECTOR_DB_SHARD_COUNT) to 3"),
              std::string::npos)
        << refused.error().message();
  }
  // Opening with the fitting count adopts the directory and writes the record again.
  ExpectServes(o, kThree, 30);
  // Adopted: the record is back, so another routing is now refused too.
  for (const std::string& d : ShardLayoutDirs(o)) EXPECT_TRUE(fs::exists(fs::path(d) / kShardLayoutFile)) << d;
  EXPECT_FALSE(Open(o, {3, ShardRouting::kRendezvous, {"a", "b", "c"}}).ok());
}

// Unsharded data (the memory store's snapshot and log, a persistent
// store's own files in the vector path) under a layout would be hidden by
// it; a layout's data under an unsharded service likewise.
TEST(ShardLayoutRecordTest, UnshardedAndShardedDataDoNotMix) {
  for (config::StoreKind kind : {config::StoreKind::kMemory, config::StoreKind::kFile, config::StoreKind::kSegment}) {
    SCOPED_TRACE(StoreName(kind));
    {
      TempDir dir;
      const ServiceOptions o = StoreOptions(dir, kind);
      {
        // A single unsharded service writes its data straight into the configured paths.
        auto single = OpenShard(o);
        ASSERT_TRUE(single.ok()) << single.error().message();
        ASSERT_TRUE((*single)->AddVector("kept", {1, 2, 3, 4}).ok());
        ASSERT_TRUE((*single)->Close().ok());
      }
      EXPECT_TRUE(CheckUnshardedDataDirs(o).ok());
      // Even a count of 1 is refused, so a one-shard layout cannot open over unsharded data.
      for (int64_t count : {1, 3}) {
        auto refused = NewShardedService(o, count, 0, OpenShard);
        ASSERT_FALSE(refused.ok()) << count;
        EXPECT_TRUE(refused.error().Is(ErrShardLayoutMismatch)) << refused.error().message();
        EXPECT_NE(refused.error().message().find("holds an unsharded service's data"), std::string::npos)
            << refused.error().message();
        // The hint to set the count to 1 is checked only for count 3, since a request for count 1
        // already asks for that.
        if (count != 1) {
          EXPECT_NE(refused.error().message().find("set database.shard_count (VECTOR_DB_SHARD_COUNT) to 1"),
                    std::string::npos)
              << refused.error().message();
        }
      }
      // The refusal came before any shard directory was made.
      EXPECT_FALSE(fs::exists(dir.File("data/shard-0000")));
      EXPECT_FALSE(fs::exists(dir.File("vectors/shard-0000")));
    }
    {
      TempDir dir;
      const ServiceOptions o = StoreOptions(dir, kind);
      // A three-shard layout writes its record; an unsharded check over the same paths must then
      // refuse.
      ASSERT_TRUE(NewShardedService(o, 3, 0, OpenShard).ok());
      Error err = CheckUnshardedDataDirs(o);
      EXPECT_TRUE(err.Is(ErrShardLayoutMismatch)) << err.message();
      EXPECT_NE(err.message().find("asks for an unsharded service"), std::string::npos) << err.message();
      EXPECT_NE(err.message().find("set database.shard_count (VECTOR_DB_SHARD_COUNT) to 3"), std::string::npos)
          << err.message();
      // Without the record the shard directories still tell.
      for (const std::string& d : ShardLayoutDirs(o)) fs::remove(fs::path(d) / kShardLayoutFile);
      EXPECT_TRUE(CheckUnshardedDataDirs(o).Is(ErrShardLayoutMismatch));
    }
  }
}

// A first start that fails part-way (one shard does not open) has made the
// other shards' directories: the next start of the same layout opens.
TEST(ShardLayoutRecordTest, AFirstStartThatFailsLeavesItsLayoutOpenable) {
  for (config::StoreKind kind : {config::StoreKind::kMemory, config::StoreKind::kFile, config::StoreKind::kSegment}) {
    SCOPED_TRACE(StoreName(kind));
    TempDir dir;
    const ServiceOptions o = StoreOptions(dir, kind);
    // Shard 2's own options give its WAL path, and the opener compares against it to recognise
    // that shard and fail only its open.
    const std::string last_shard = ShardServiceOptions(o, 2).wal_path;
    const ShardOpener fail_last = [&](const ServiceOptions& shard) -> Result<std::unique_ptr<VectorService>> {
      if (shard.wal_path == last_shard) return Error::New(ErrorCode::kUnavailable, "shard 2 will not open");
      return OpenShard(shard);
    };
    // Shards 0 and 1 open and make their directories before shard 2 fails.
    auto failed = NewShardedService(o, 3, 0, fail_last);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().message().find("shard 2 will not open"), std::string::npos) << failed.error().message();
    {
      // The same three-shard layout opens over the half-made directory.
      auto layout = Open(o, kThree);
      ASSERT_TRUE(layout.ok()) << layout.error().message();
      ASSERT_TRUE((*layout)->AddVectors(Vectors(30)).ok());
      ASSERT_TRUE((*layout)->Close().ok());
    }
    ExpectServes(o, kThree, 30);
  }
}

TEST(ShardLayoutRecordTest, DataDirectoriesFollowTheStore) {
  TempDir dir;
  ServiceOptions o = StoreOptions(dir, config::StoreKind::kSegment);
  // For a segment store the vector path counts as well as the directory holding the snapshot and
  // log.
  EXPECT_EQ(ShardLayoutDirs(o), (std::vector<std::string>{dir.File("vectors"), dir.File("data")}));
  o.vector_store = config::StoreKind::kMemory;
  // A memory store keeps only its snapshot and log, so only their directory is checked.
  EXPECT_EQ(ShardLayoutDirs(o), (std::vector<std::string>{dir.File("data")}));
  o.wal_path = dir.File("log/wal.log");
  // Moving the log to another directory adds that directory, listed before the snapshot's.
  EXPECT_EQ(ShardLayoutDirs(o), (std::vector<std::string>{dir.File("log"), dir.File("data")}));
  // A memory store without its files keeps nothing across a restart: any
  // count opens.
  o.snapshot_path.clear();
  o.wal_path.clear();
  // With no directories to record in, two different counts open one after another without refusal.
  EXPECT_TRUE(ShardLayoutDirs(o).empty());
  ASSERT_TRUE(NewShardedService(o, 3, 0, OpenShard).ok());
  ASSERT_TRUE(NewShardedService(o, 2, 0, OpenShard).ok());
}

TEST(ShardLayoutRecordTest, ADamagedRecordStopsTheOpenAndStays) {
  TempDir dir;
  const ServiceOptions o = StoreOptions(dir, config::StoreKind::kSegment);
  ASSERT_TRUE(Open(o, kThree).ok());
  const fs::path record = fs::path(dir.File("vectors")) / kShardLayoutFile;
  // Each text is damaged differently: a routing the reader does not accept, version 2, text that
  // is not JSON, and a record whose count disagrees with its one shard ID.
  for (const char* text : {"{\"version\":1,\"shard_count\":3,\"routing\":\"hash\"}", "{\"version\":2}", "not json",
                           "{\"version\":1,\"shard_count\":2,\"routing\":\"rendezvous-v1\",\"shard_ids\":[\"a\"]}"}) {
    SCOPED_TRACE(text);
    // Only the record in the vector directory is overwritten; the one under data is left as
    // written.
    std::ofstream(record, std::ios::trunc) << text;
    auto refused = Open(o, kThree);
    ASSERT_FALSE(refused.ok());
    // A damaged record fails as kDataLoss, unlike the kFailedPrecondition of a readable but
    // different layout.
    EXPECT_EQ(refused.error().code(), ErrorCode::kDataLoss) << refused.error().message();
    EXPECT_NE(refused.error().message().find(record.string()), std::string::npos) << refused.error().message();
    // The failed open must not rewrite or remove the damaged record; it stays byte for byte as
    // written.
    std::ifstream in(record);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
}

}  // namespace
}  // namespace brindlow::core
