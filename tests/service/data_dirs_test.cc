// A shard locks every directory it writes before it reads any: one that
// another server holds stops the open, naming it and the holder, whatever
// the store and wherever the memory store's files lie; one that cannot be
// made stops it too. Open, the shard holds them all; gone, it holds none.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "common/foreign_lock.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using brindlow::testing::FreeForOthers;
using brindlow::testing::HoldElsewhere;
using testing::TempDir;

TEST(ShardDataDirsTest, ADirectoryAnotherServerHoldsStopsTheOpen) {
  struct Case {
    std::string name;
    config::StoreKind store;
    std::string snapshot, wal, vectors;  // under the temporary directory
    uint64_t id_index = 0;
    std::vector<std::string> dirs;  // what the shard writes in, in lock order
  } cases[] = {
      {"memory", config::StoreKind::kMemory, "data/snapshot.json", "data/wal.log", "vectors", 0, {"data"}},
      {"memory, the snapshot and the log apart", config::StoreKind::kMemory, "snap/snapshot.json", "log/wal.log",
       "vectors", 0, {"log", "snap"}},
      {"memory with the ID index", config::StoreKind::kMemory, "data/snapshot.json", "data/wal.log", "vectors", 64,
       {"vectors", "data"}},
      {"file", config::StoreKind::kFile, "data/snapshot.json", "data/wal.log", "vectors", 0, {"vectors", "data"}},
      {"segment", config::StoreKind::kSegment, "data/snapshot.json", "data/wal.log", "vectors", 0,
       {"vectors", "data"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ServiceOptions o = SmallOptions(tmp);
    o.vector_store = c.store;
    o.snapshot_path = tmp.File(c.snapshot);
    o.wal_path = tmp.File(c.wal);
    o.vector_path = tmp.File(c.vectors);
    o.id_index_capacity = c.id_index;
    std::vector<std::string> dirs;
    for (const std::string& d : c.dirs) dirs.push_back(tmp.File(d));
    EXPECT_EQ(ShardDataDirs(o), dirs);

    for (const std::string& held : dirs) {
      SCOPED_TRACE(held);
      std::unique_ptr<File> other = HoldElsewhere(held, "4242\n");
      Result<std::unique_ptr<VectorService>> refused = OpenShard(o);
      ASSERT_FALSE(refused.ok());
      EXPECT_TRUE(refused.error().Is(ErrLocked));
      EXPECT_EQ(refused.error().message(), "data directory " + held + " is in use by another server (process 4242)");
      other.reset();
      for (const std::string& d : dirs) EXPECT_TRUE(FreeForOthers(d)) << d << " was let go again";
    }

    Result<std::unique_ptr<VectorService>> shard = OpenShard(o);
    ASSERT_TRUE(shard.ok()) << shard.error().message();
    ASSERT_TRUE((*shard)->AddVector("a", {1, 2}).ok());
    for (const std::string& d : dirs) EXPECT_FALSE(FreeForOthers(d)) << d;
    ASSERT_TRUE((*shard)->Close().ok());
    shard->reset();
    for (const std::string& d : dirs) EXPECT_TRUE(FreeForOthers(d)) << d;
  }
}

// The memory store's folders are made as the shard opens: one that cannot
// be (under a link to nowhere, where reading finds nothing and mkdir
// fails) stops it, naming the folder, where the shard used to open and then
// refuse every write.
TEST(ShardDataDirsTest, AFolderThatCannotBeMadeStopsTheOpen) {
  TempDir tmp;
  std::filesystem::create_symlink(tmp.File("nowhere"), tmp.File("link"));
  for (const bool snapshot : {true, false}) {
    SCOPED_TRACE(snapshot ? "snapshot" : "log");
    ServiceOptions o = SmallOptions(tmp);
    (snapshot ? o.snapshot_path : o.wal_path) = tmp.File("link/data/x");
    Result<std::unique_ptr<VectorService>> refused = OpenShard(o);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              "data directory " + tmp.File("link/data") + ": mkdir " + tmp.File("link") + ": file exists");
  }
}

}  // namespace
}  // namespace brindlow::core
