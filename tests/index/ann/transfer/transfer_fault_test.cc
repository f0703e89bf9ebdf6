// Injected file faults in the transfer code: every failing call of the
// FileSystem seam ends the operation with that call's error and leaves no
// temporary, partial or misplaced file behind.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/fault_file_system.h"
#include "index/ann/ann_test_util.h"
#include "index/ann/transfer/segment_catalog.h"
#include "index/ann/transfer/snapshot_export.h"
#include "index/ann/transfer/snapshot_stager.h"
#include "index/ann/transfer/transfer_test_util.h"

namespace brindlow::ann {
namespace {

using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using testing::ManifestFor;
using testing::ReadAll;

// One injected failure: path is matched as part of the faulted call's path, and message must be a
// prefix of the returned error.
struct FaultCase {
  const char* name;
  FileOp op;
  const char* path;     // part of the faulted call's path
  const char* message;  // start of the error the operation returns
};

class TransferFaultTest : public testing::TempDirTest {};

TEST_F(TransferFaultTest, StagerLeavesNothingBehind) {
  const std::string payload = "0123456789abcdef";
  const SegmentManifest manifest = ManifestFor(payload);
  const FaultCase cases[] = {
      {"open", FileOp::kOpen, ".incoming-ann-snapshot-", "open "},
      {"write", FileOp::kWrite, ".incoming-ann-snapshot-", "write "},
      {"sync", FileOp::kSync, ".incoming-ann-snapshot-", "sync "},
      {"rename", FileOp::kRename, ".incoming-ann-snapshot-", "rename "},
      // The look for an existing destination.
      {"stat", FileOp::kStat, "seg.snapshot", "stat "},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Path(std::string("in-") + c.name);
    FaultFileSystem fs;
    // Count must end at 1, so the operation stops at the faulted call rather than retrying it.
    fs.Inject({.op = c.op, .path = c.path});
    Error err;
    {
      // The stager lives in its own block so it is destroyed before the directory is listed, which
      // covers cleanup when err came from Write.
      auto stager = NewSnapshotStager(dir + "/seg.snapshot", manifest, {.file_system = &fs});
      if (!stager.ok()) {
        err = stager.error();
      } else if (err = (*stager)->Write(payload); err.ok()) {
        err = (*stager)->Commit();
      }
    }
    ASSERT_FALSE(err.ok());
    // rfind(prefix, 0) == 0 checks that the message starts with the expected call name.
    EXPECT_EQ(err.message().rfind(c.message, 0), 0u) << err.message();
    EXPECT_EQ(fs.Count(c.op, c.path), 1);
    // The streamed name of the first leftover entry is only evaluated when the check fails, so
    // begin() is not read on an empty set.
    EXPECT_TRUE(Entries(dir).empty()) << *Entries(dir).begin();
  }
}

TEST_F(TransferFaultTest, CatalogKeepsFileAndMemory) {
  const FaultCase cases[] = {
      {"open", FileOp::kOpen, ".segment-catalog-", "open "},
      {"write", FileOp::kWrite, ".segment-catalog-", "write "},
      {"sync", FileOp::kSync, ".segment-catalog-", "sync "},
      {"rename", FileOp::kRename, ".segment-catalog-", "rename "},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Path(std::string("cat-") + c.name);
    const std::string path = dir + "/catalog.json";
    FaultFileSystem fs;
    auto catalog = OpenSegmentCatalog(path, {.file_system = &fs});
    ASSERT_TRUE(catalog.ok()) << catalog.error().message();
    ASSERT_TRUE((*catalog)->Publish(ManifestFor("abc", "kept")).ok());
    const std::string before = ReadAll(path);
    // The first publication already made these calls on its own temporary, so after injection the
    // count must rise by exactly one.
    const int calls = fs.Count(c.op, c.path);  // the first publication's

    fs.Inject({.op = c.op, .path = c.path});
    const Error err = (*catalog)->Publish(ManifestFor("abc", "lost"));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.message().rfind(c.message, 0), 0u) << err.message();
    EXPECT_EQ(fs.Count(c.op, c.path), calls + 1);
    // The failed publication is not applied in memory either: only "kept" is listed.
    ASSERT_EQ((*catalog)->Snapshot().size(), 1u);
    EXPECT_EQ((*catalog)->Snapshot()[0].segment_id, "kept");
    // The file stays byte-for-byte unchanged, and no temporary remains beside it.
    EXPECT_EQ(ReadAll(path), before);
    EXPECT_EQ(Entries(dir), std::set<std::string>{"catalog.json"});
  }

  // A catalog that cannot be read is an error, not an empty catalog.
  FaultFileSystem fs;
  // The loop's first case left a valid catalog in cat-open, so this open fails only through the
  // injected fault.
  fs.Inject({.op = FileOp::kOpen, .path = "catalog.json"});
  auto unreadable = OpenSegmentCatalog(Path("cat-open/catalog.json"), {.file_system = &fs});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message().rfind("open ", 0), 0u) << unreadable.error().message();
}

// Builds a 40-vector, 8-dimensional graph index with m = 8 and IDs 1 to 40, then exports it once
// per fault. Unlike the stager, this also covers a failing close.
TEST_F(TransferFaultTest, ExportLeavesNothingBehind) {
  Options options;
  options.m = 8;
  auto segment = NewGraphIndexWithOptions(options);
  const auto data = testing::RandomVectors(40, 8, 3);
  for (size_t i = 0; i < data.size(); i++) ASSERT_TRUE(segment->AddVector(static_cast<int64_t>(i) + 1, data[i]).ok());

  const FaultCase cases[] = {
      {"open", FileOp::kOpen, ".outgoing-ann-snapshot-", "open "},
      {"write", FileOp::kWrite, ".outgoing-ann-snapshot-", "write "},
      {"sync", FileOp::kSync, ".outgoing-ann-snapshot-", "sync "},
      {"close", FileOp::kClose, ".outgoing-ann-snapshot-", "close "},
      {"rename", FileOp::kRename, ".outgoing-ann-snapshot-", "rename "},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = Path(std::string("out-") + c.name);
    FaultFileSystem fs;
    fs.Inject({.op = c.op, .path = c.path});
    auto manifest = WritePrebuiltSnapshotFile(dir + "/seg.snapshot", "seg", "l2", segment.get(), {.file_system = &fs});
    ASSERT_FALSE(manifest.ok());
    EXPECT_EQ(manifest.error().message().rfind(c.message, 0), 0u) << manifest.error().message();
    // The faulted call ran once, and the export directory is empty afterwards.
    EXPECT_EQ(fs.Count(c.op, c.path), 1);
    EXPECT_TRUE(Entries(dir).empty()) << *Entries(dir).begin();
  }
}

}  // namespace
}  // namespace brindlow::ann
