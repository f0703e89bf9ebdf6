// The overview's disk figure: every file the store keeps, once.
#include "api/internal/admin_disk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"

namespace brindlow::api {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& path, size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(StoreDiskBytesTest, CountsTheVectorTreeAndTheSnapshotAndLogOfEveryShard) {
  brindlow::testing::TempDir tmp;
  const fs::path dir = tmp.path();
  front::ServerOptions o;
  o.shard.snapshot_path = (dir / "data" / "snapshot.json").string();
  o.shard.wal_path = (dir / "data" / "wal.log").string();
  o.shard.vector_path = (dir / "data" / "vectors").string();
  o.shard_count = 2;

  Write(dir / "data" / "snapshot.json", 1000);
  Write(dir / "data" / "wal.log", 200);
  Write(dir / "data" / "wal.log.offset", 30);  // kept beside the log
  Write(dir / "data" / "shard-0001" / "wal.log", 4);
  Write(dir / "data" / "shard-0001" / "snapshot.json", 5);
  Write(dir / "data" / "vectors" / "shard-0000" / "seg-1.dat", 60000);
  Write(dir / "data" / "vectors" / "shard-0001" / "deep" / "er" / "log", 700);
  // Neither the store's nor beside its files: not counted.
  Write(dir / "data" / "notes.txt", 123456);
  Write(dir / "data" / "shard-0002" / "wal.log", 123456);  // no third shard
  EXPECT_EQ(StoreDiskBytes(*FileSystem::Default(), o), 1000u + 200 + 30 + 4 + 5 + 60000 + 700);

  // A snapshot inside the vector directory counts once; missing paths count
  // nothing; a link back up the tree ends the walk without counting twice.
  front::ServerOptions inside = o;
  inside.shard_count = 1;
  inside.shard.snapshot_path = (dir / "data" / "vectors" / "shard-0000" / "seg-1.dat").string();
  inside.shard.wal_path = (dir / "nowhere" / "wal.log").string();
  fs::create_directory_symlink(dir / "data" / "vectors", dir / "data" / "vectors" / "loop");
  EXPECT_EQ(StoreDiskBytes(*FileSystem::Default(), inside), 60000u + 700);

  front::ServerOptions none;
  none.shard.vector_path = (dir / "absent").string();
  EXPECT_EQ(StoreDiskBytes(*FileSystem::Default(), none), 0u);
}

}  // namespace
}  // namespace brindlow::api
