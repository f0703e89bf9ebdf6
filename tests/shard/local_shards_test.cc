// Layouts of local Service shards on disk: each shard in its own directory,
// everything found again after a reopen, a failed batch that leaves stored
// vectors as they were, deletes a full disk refuses, a shard that cannot
// open, and directories another server holds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/fault_file_system.h"
#include "common/foreign_lock.h"
#include "common/temp_dir.h"
#include "service/service_test_util.h"
#include "core/shard/sharded_service.h"
#include "index/vector_index.h"

namespace brindlow::core {
namespace {

namespace fs = std::filesystem;
using brindlow::testing::TempDir;
using Metadata = std::map<std::string, std::string>;

ServiceOptions SegmentOptions(const TempDir& dir) {
  ServiceOptions o;
  o.max_vector_dim = 4;
  o.max_k = 50;
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir.File("vectors");
  o.snapshot_path = dir.File("data/snapshot.json");
  o.wal_path = dir.File("data/wal.log");
  return o;
}

std::unique_ptr<ShardedService> MustOpen(const ServiceOptions& o, int64_t shards) {
  auto built = NewShardedService(o, shards, 2, OpenShard);
  EXPECT_TRUE(built.ok()) << built.error().message();
  return built.ok() ? std::move(*built) : nullptr;
}

TEST(LocalShardsTest, EachShardKeepsItsOwnVectorsAcrossAReopen) {
  TempDir dir;
  const ServiceOptions o = SegmentOptions(dir);
  std::vector<index::Vector> added;
  for (int n = 0; n < 30; n++) {
    Metadata md;
    if (n % 3 == 0) md = {{"n", std::to_string(n)}};
    added.push_back({"vec-" + std::to_string(n), {double(n), 1, 0, 0}, md});
  }
  {
    auto layout = MustOpen(o, 3);
    ASSERT_NE(layout, nullptr);
    ASSERT_TRUE(layout->AddVectors(added).ok());
    for (size_t i = 0; i < layout->shards().size(); i++) {
      ASSERT_NE(TransferOffering(*layout->shards()[i].service, ShardTransferCapability::kShardFacts), nullptr);
      std::vector<index::Vector> held = layout->shards()[i].service->ListVectors();
      EXPECT_FALSE(held.empty());
      for (const index::Vector& v : held) EXPECT_EQ(layout->ShardForID(v.id), static_cast<int>(i)) << v.id;
    }
    ASSERT_TRUE(layout->Close().ok());
  }
  for (const char* shard : {"shard-0000", "shard-0001", "shard-0002"}) {
    EXPECT_TRUE(fs::exists(fs::path(o.vector_path) / shard / "manifest.json")) << shard;
  }
  EXPECT_FALSE(fs::exists(fs::path(o.vector_path) / "shard-0003"));

  auto layout = MustOpen(o, 3);
  ASSERT_NE(layout, nullptr);
  for (const index::Vector& v : added) {
    auto got = layout->GetVector(v.id);
    ASSERT_TRUE(got.ok()) << v.id;
    EXPECT_EQ(got->values, v.values);
  }
  std::vector<index::Vector> all = layout->ListVectors();
  ASSERT_EQ(all.size(), added.size());
  for (const index::Vector& v : all) {
    const int n = std::stoi(v.id.substr(4));
    EXPECT_EQ(v.metadata, added[n].metadata) << v.id;
  }
  auto hits = layout->Search({7.1, 1, 0, 0}, 2);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 2u);
  EXPECT_EQ((*hits)[0].id, "vec-7");
  EXPECT_EQ((*hits)[1].id, "vec-8");
  EXPECT_EQ(layout->Stats().shard_count, 3);
  EXPECT_TRUE(layout->Health().ok());
}

// On the segment store an add replaces a stored ID. A batch that another
// shard refuses must not cost the vectors stored before it.
TEST(LocalShardsTest, AFailedBatchKeepsWhatWasStoredBefore) {
  TempDir dir;
  auto layout = MustOpen(SegmentOptions(dir), 2);
  ASSERT_NE(layout, nullptr);
  std::string on0, on1;
  for (int n = 0; on0.empty() || on1.empty(); n++) {
    const std::string id = "id-" + std::to_string(n);
    (layout->ShardForID(id) == 0 ? on0 : on1) = id;
  }
  ASSERT_TRUE(layout->AddVectorWithMetadata(on0, {1, 1, 1, 1}, {{"colour", "red"}}).ok());
  // Five values where the limit is four: shard 1 refuses its part.
  Error err = layout->AddVectors({{on0, {2, 2, 2, 2}, {{"colour", "blue"}}}, {on1, {1, 2, 3, 4, 5}, {}}});
  EXPECT_TRUE(err.Is(ErrVectorDimTooHigh)) << err.message();
  auto got = layout->GetVector(on0);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->values, (std::vector<double>{1, 1, 1, 1}));
  std::vector<index::Vector> all = layout->ListVectors();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].metadata, (Metadata{{"colour", "red"}}));
}

TEST(LocalShardsTest, AShardThatCannotOpenFailsTheLayout) {
  TempDir dir;
  const ServiceOptions o = SegmentOptions(dir);
  fs::create_directories(o.vector_path);
  std::ofstream(fs::path(o.vector_path) / "shard-0001") << "not a directory";
  auto built = NewShardedService(o, 3, 0, OpenShard);
  ASSERT_FALSE(built.ok());
  EXPECT_EQ(built.error().message().rfind("open shard 1: ", 0), 0u) << built.error().message();
  // The shards that did open were closed: a new layout opens them again.
  fs::remove(fs::path(o.vector_path) / "shard-0001");
  EXPECT_NE(MustOpen(o, 3), nullptr);
}

// A layout locks its own directories before it reads them, and each shard
// locks its own as it opens: a directory another server holds, the root or
// a shard's, stops the open naming it and the holder, and leaves nothing
// held. Open, the layout (a migration's target as much as a node's) holds
// every directory it writes in; gone, none.
TEST(LocalShardsTest, ADirectoryAnotherServerHoldsStopsTheLayout) {
  for (const config::StoreKind store : {config::StoreKind::kMemory, config::StoreKind::kSegment}) {
    const bool memory = store == config::StoreKind::kMemory;
    SCOPED_TRACE(memory ? "memory" : "segment");
    TempDir dir;
    ServiceOptions o = SegmentOptions(dir);
    o.vector_store = store;
    std::vector<std::string> roots = {dir.File("data")};
    if (!memory) roots.insert(roots.begin(), dir.File("vectors"));
    std::vector<std::string> all = roots;
    for (int i = 0; i < 3; i++) {
      for (const std::string& root : roots) all.push_back(fmt::format("{}/shard-{:04d}", root, i));
    }

    for (const std::string& held : {roots.front(), all.back()}) {
      SCOPED_TRACE(held);
      std::unique_ptr<File> other = brindlow::testing::HoldElsewhere(held, "4242\n");
      auto built = NewShardedService(o, 3, 0, OpenShard);
      ASSERT_FALSE(built.ok());
      EXPECT_TRUE(built.error().Is(ErrLocked));
      const std::string refusal = "data directory " + held + " is in use by another server (process 4242)";
      EXPECT_EQ(built.error().message(), held == roots.front() ? refusal : "open shard 2: " + refusal);
      other.reset();
      for (const std::string& d : all) EXPECT_TRUE(brindlow::testing::FreeForOthers(d)) << d;
    }

    auto layout = MustOpen(o, 3);
    ASSERT_NE(layout, nullptr);
    for (const std::string& d : all) EXPECT_FALSE(brindlow::testing::FreeForOthers(d)) << d;
    ASSERT_TRUE(layout->Close().ok());
    layout.reset();
    for (const std::string& d : all) EXPECT_TRUE(brindlow::testing::FreeForOthers(d)) << d;
  }
}

TEST(LocalShardsTest, ACountOfZeroOrLessIsOneShard) {
  for (int64_t count : {0, -4}) {
    TempDir dir;
    auto layout = MustOpen(SegmentOptions(dir), count);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(layout->shards().size(), 1u);
    EXPECT_EQ(layout->fanout_concurrency(), 1);
    EXPECT_TRUE(fs::exists(fs::path(dir.File("vectors")) / "shard-0000"));
  }
}

// Three file-store shards whose logs lie on a disk that is full: every
// delete is refused, on whichever shard, and refused means not done, in the
// shard and after a reopen of its files.
TEST(LocalShardsTest, DeletesRefusedByAFullLogDiskLeaveEveryShardAsItWas) {
  TempDir dir;
  brindlow::testing::FaultFileSystem disk;
  auto open_shard = [&](int i) -> std::shared_ptr<Service> {
    const std::string name = "/shard-000" + std::to_string(i);
    ServiceOptions o;
    o.max_vector_dim = 4;
    o.max_k = 10;
    o.vector_store = config::StoreKind::kFile;
    o.vector_path = dir.File("vectors") + name;
    o.snapshot_path = dir.File("data") + name + "/snapshot.json";
    o.wal_path = dir.File("data") + name + "/wal.log";
    return testing::MustOpenOnDisk(o, &disk);
  };
  auto open_layout = [&] {
    std::vector<ShardHandle> shards;
    for (int i = 0; i < 3; i++) {
      std::shared_ptr<Service> s = open_shard(i);
      shards.push_back(ShardHandle{s, nullptr});
    }
    auto built = NewShardedServiceFromShards(std::move(shards), {}, ShardRouting::kModulo, 3);
    EXPECT_TRUE(built.ok()) << built.error().message();
    return built.ok() ? std::move(*built) : nullptr;
  };
  std::vector<std::string> ids(3);  // one on each shard
  {
    auto layout = open_layout();
    ASSERT_NE(layout, nullptr);
    for (int n = 0; ids[0].empty() || ids[1].empty() || ids[2].empty(); n++) {
      const std::string id = "id-" + std::to_string(n);
      ids[layout->ShardForID(id)] = id;
    }
    for (const std::string& id : ids) ASSERT_TRUE(layout->AddVectorWithMetadata(id, {1, 2}, {{"id", id}}).ok());
    disk.Inject({.op = brindlow::testing::FileOp::kWrite, .path = "wal.log", .times = -1, .errnum = ENOSPC});
    for (const std::string& id : ids) {
      Error err = layout->DeleteVector(id);
      EXPECT_NE(err.message().find("no space left on device"), std::string::npos) << id << ": " << err.message();
      EXPECT_TRUE(layout->GetVector(id).ok()) << id;
    }
    EXPECT_EQ(layout->ListVectors().size(), 3u);
    disk.ClearFaults();
    ASSERT_TRUE(layout->Close().ok());
  }
  auto layout = open_layout();
  ASSERT_NE(layout, nullptr);
  std::vector<index::Vector> all = layout->ListVectors();
  ASSERT_EQ(all.size(), 3u);
  for (const index::Vector& v : all) EXPECT_EQ(v.metadata, (Metadata{{"id", v.id}})) << v.id;
}

}  // namespace
}  // namespace brindlow::core
