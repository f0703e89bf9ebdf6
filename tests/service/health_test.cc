// Health: what readiness reports about the service's files. A persistent
// store is judged by its vector directory, the memory store by the
// directories of its snapshot and WAL; each check goes through the
// service's FileSystem, and a failing snapshot comes before all of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/fault_file_system.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using testing::MustOpen;
using testing::SmallOptions;
using testing::TempDir;

struct HealthCase {
  const char* name;
  config::StoreKind store;
  const char* failing_dir;  // under the test directory; "" for none
  const char* want;         // the message's start; "" for healthy
};

TEST(ServiceHealthTest, EachStoreChecksTheDirectoriesItWrites) {
  const HealthCase cases[] = {
      {"memory, all writable", config::StoreKind::kMemory, "", ""},
      {"memory, snapshot directory", config::StoreKind::kMemory, "snap", "snapshot path is not writable: mkdir "},
      {"memory, wal directory", config::StoreKind::kMemory, "log", "wal path is not writable: mkdir "},
      // The memory store writes nothing under the vector path.
      {"memory, vector directory", config::StoreKind::kMemory, "vectors", ""},
      {"file, all writable", config::StoreKind::kFile, "", ""},
      {"file, vector directory", config::StoreKind::kFile, "vectors", "vector path is not writable: mkdir "},
      // A persistent store keeps no snapshot of its vectors.
      {"file, snapshot directory", config::StoreKind::kFile, "snap", ""},
      {"segment, vector directory", config::StoreKind::kSegment, "vectors", "vector path is not writable: mkdir "},
      {"segment, wal directory", config::StoreKind::kSegment, "log", ""},
  };
  for (const HealthCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFileSystem fs;
    ServiceOptions o = SmallOptions(dir);
    o.snapshot_path = dir.File("snap/snapshot.json");
    o.wal_path = dir.File("log/wal.log");
    std::filesystem::create_directories(dir.File("snap"));
    std::filesystem::create_directories(dir.File("log"));
    o.vector_store = c.store;
    o.vector_path = dir.File("vectors");
    o.file_system = &fs;
    auto s = MustOpen(o);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->Health().ok()) << s->Health().message();

    if (*c.failing_dir != '\0') fs.Inject({.op = FileOp::kCreateDirectories, .path = dir.File(c.failing_dir), .times = -1});
    Error health = s->Health();
    if (*c.want == '\0') {
      EXPECT_TRUE(health.ok()) << health.message();
    } else {
      ASSERT_FALSE(health.ok());
      EXPECT_EQ(health.message().rfind(c.want, 0), 0u) << health.message();
      EXPECT_NE(health.message().find(dir.File(c.failing_dir) + ": input/output error"), std::string::npos)
          << health.message();
    }
  }
}

TEST(ServiceHealthTest, MissingDirectoriesAreCreatedAndFilesInTheWayReported) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.snapshot_path = dir.File("snap/snapshot.json");
  o.wal_path = dir.File("log/wal.log");
  auto s = MustOpen(o);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Health().ok()) << s->Health().message();
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("snap")));
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("log")));

  // The WAL's directory replaced by a file: the check names it.
  std::filesystem::remove_all(dir.File("log"));
  std::ofstream(dir.File("log")) << "x";
  EXPECT_EQ(s->Health().message(), "wal path is not writable: mkdir " + dir.File("log") + ": not a directory");
}

TEST(ServiceHealthTest, AFileStoreWhoseDirectoryIsGoneIsNotHealthy) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.vector_store = config::StoreKind::kFile;
  o.vector_path = dir.File("vectors");
  auto s = MustOpen(o);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->Health().ok()) << s->Health().message();
  std::filesystem::rename(dir.File("vectors"), dir.File("moved"));
  std::ofstream(dir.File("vectors")) << "x";
  EXPECT_EQ(s->Health().message(), "vector path is not writable: mkdir " + dir.File("vectors") + ": not a directory");
}

}  // namespace
}  // namespace brindlow::core
