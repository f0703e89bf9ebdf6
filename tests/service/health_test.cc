// Health: what readiness reports about the service's files. A persistent
// store is judged by its vector directory, the memory store by the
// directories of its snapshot and WAL; each check goes through the
// service's FileSystem, and a failing snapshot, WAL append or store write
// comes before all of them, until a write or a probe of its path gets
// through.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "common/fault_file_system.h"
#include "core/storage/file_vector_store.h"
#include "core/storage/segment_vector_store.h"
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

// A disk that fills up: every write of the service's files fails with
// ENOSPC. Whichever store holds the vectors, a write (or delete) that fails
// there makes the service unhealthy while the disk refuses. Once space is
// free again, the next write clears it, and so does readiness itself: it
// probes the path that failed, since a node kept out of a balancer gets no
// writes.
TEST(ServiceHealthTest, AWriteTheDiskRefusesIsReportedUntilTheDiskTakesWritesAgain) {
  struct Case {
    const char* name;
    config::StoreKind store;
    bool fail_delete;  // the failing call is a delete rather than an insert
    const char* want;  // the message's start while failing
  };
  const Case cases[] = {
      {"memory, insert", config::StoreKind::kMemory, false, "persistence is failing: wal append failing: "},
      {"memory, delete", config::StoreKind::kMemory, true, "persistence is failing: wal append failing: "},
      {"file, insert", config::StoreKind::kFile, false, "persistence is failing: vector store write failing: "},
      {"file, delete", config::StoreKind::kFile, true, "persistence is failing: vector store write failing: "},
      {"segment, insert", config::StoreKind::kSegment, false, "persistence is failing: vector store write failing: "},
      {"segment, delete", config::StoreKind::kSegment, true, "persistence is failing: vector store write failing: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFileSystem fs;
    ServiceOptions o = SmallOptions(dir);
    o.vector_store = c.store;
    o.vector_path = dir.File("vectors");
    o.file_system = &fs;
    ServiceDeps deps;
    if (c.store == config::StoreKind::kMemory) {
      deps.persistence = std::make_shared<SnapshotWALBackend>(
          SnapshotWALOptions{.snapshot_path = o.snapshot_path, .wal_path = o.wal_path, .file_system = &fs});
    } else if (c.store == config::StoreKind::kFile) {
      auto store = NewFileVectorStoreWithOptions(o.vector_path, {.sync_every = 1, .file_system = &fs});
      ASSERT_TRUE(store.ok()) << store.error().message();
      deps.vector_store = *store;
    } else {
      auto store = NewSegmentVectorStore(o.vector_path, {.file_system = &fs});
      ASSERT_TRUE(store.ok()) << store.error().message();
      deps.vector_store = *store;
    }
    auto s = MustOpen(o, deps);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->AddVector("a", {1, 2}).ok());
    ASSERT_TRUE(s->Health().ok()) << s->Health().message();

    fs.Inject({.op = FileOp::kWrite, .times = -1, .errnum = ENOSPC});
    Error failed = c.fail_delete ? s->DeleteVector("a") : s->AddVector("b", {3, 4});
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.message().find("no space left on device"), std::string::npos) << failed.message();
    Error health = s->Health();
    ASSERT_FALSE(health.ok());
    EXPECT_EQ(health.message().rfind(c.want, 0), 0u) << health.message();
    EXPECT_NE(health.message().find("no space left on device"), std::string::npos) << health.message();
    EXPECT_EQ(s->PersistenceHealth().code(), ErrorCode::kIOError);

    EXPECT_FALSE(s->Health().ok()) << "a probe on the full disk fails as the write did";

    // Space again: the next write clears the failure.
    fs.ClearFaults();
    EXPECT_FALSE(s->PersistenceHealth().ok());
    ASSERT_TRUE(s->AddVector("b", {3, 4}).ok());
    EXPECT_TRUE(s->Health().ok()) << s->Health().message();
    EXPECT_TRUE(s->PersistenceHealth().ok()) << s->PersistenceHealth().message();

    // Full again, then space again with no write in between: readiness
    // finds out by itself.
    fs.Inject({.op = FileOp::kWrite, .times = -1, .errnum = ENOSPC});
    ASSERT_FALSE((c.fail_delete ? s->DeleteVector("a") : s->AddVector("c", {5, 6})).ok());
    EXPECT_FALSE(s->Health().ok());
    fs.ClearFaults();
    EXPECT_TRUE(s->Health().ok()) << s->Health().message();
    EXPECT_TRUE(s->PersistenceHealth().ok()) << s->PersistenceHealth().message();
  }
}

// The log of a file store holds only its metadata lines and deletes, and
// may lie on another disk than its vectors: plain writes succeeding say
// nothing about it. While its disk is full readiness says so, whatever
// plain writes do; once there is room again readiness says ready at once.
TEST(ServiceHealthTest, AFullLogDiskIsReportedWhilePlainWritesSucceedAndNotAfter) {
  for (config::StoreKind store : {config::StoreKind::kFile, config::StoreKind::kSegment}) {
    SCOPED_TRACE(static_cast<int>(store));
    TempDir dir;
    FaultFileSystem fs;
    ServiceOptions o = SmallOptions(dir);
    o.vector_store = store;
    o.vector_path = dir.File("vectors");
    auto s = testing::MustOpenOnDisk(o, &fs);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->AddVector("a", {1, 2}).ok());

    fs.Inject({.op = FileOp::kWrite, .path = "wal.log", .times = -1, .errnum = ENOSPC});
    ASSERT_FALSE(s->DeleteVector("a").ok());
    ASSERT_TRUE(s->AddVector("b", {3, 4}).ok());  // the store's disk has room
    Error health = s->Health();
    EXPECT_EQ(health.message().rfind("persistence is failing: wal append failing: ", 0), 0u) << health.message();

    fs.ClearFaults();
    EXPECT_TRUE(s->Health().ok()) << s->Health().message();
    EXPECT_EQ(fs.Count(FileOp::kWrite, "wal.log.probe"), 2);  // one probe each time, while failing only
    EXPECT_TRUE(s->Health().ok());
    EXPECT_EQ(fs.Count(FileOp::kWrite, "wal.log.probe"), 2);
    EXPECT_FALSE(std::filesystem::exists(dir.File("wal.log.probe")));  // the probe leaves nothing
    ASSERT_TRUE(s->DeleteVector("a").ok());
  }
}

// Input the store refuses says nothing about its disk: the service stays
// healthy.
TEST(ServiceHealthTest, AWriteTheStoreRefusesAsInvalidKeepsTheServiceHealthy) {
  class RefusingStore final : public testing::SpyStore {
   public:
    bool IsPersistent() const override { return true; }
    Error UpsertVectors(std::span<const index::Vector>) override {
      return Error::New(ErrorCode::kInvalidArgument, "record too large");
    }
  };
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.vector_store = config::StoreKind::kFile;
  o.vector_path = dir.File("vectors");
  ServiceDeps deps;
  deps.vector_store = std::make_shared<RefusingStore>();
  auto s = MustOpen(o, deps);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->AddVector("a", {1, 2}).message(), "record too large");
  EXPECT_TRUE(s->DeleteVector("missing").Is(index::ErrVectorNotFound));
  EXPECT_TRUE(s->Health().ok()) << s->Health().message();
}

}  // namespace
}  // namespace brindlow::core
