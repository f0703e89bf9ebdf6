// Where peers' snapshot uploads wait for their apply: the bounds refuse an
// upload that would pass them and keep nothing of it, a staged snapshot
// that no apply claims goes after the expiry unless the journal names it,
// and what a stopped process left goes when the staging opens.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "common/file_bytes.h"
#include "common/temp_dir.h"
#include "index/ann/transfer/transfer_test_util.h"
#include "node/prebuilt_staging.h"

namespace brindlow::node {
namespace {

namespace fs = std::filesystem;
using brindlow::testing::Entries;
using brindlow::testing::TempDir;

// One whole upload of payload as segment_id.
Error Stage(SnapshotStaging& staging, const std::string& segment_id, const std::string& payload) {
  auto upload = staging.Upload(ann::testing::ManifestFor(payload, segment_id));
  if (!upload.ok()) return upload.error();
  if (Error err = (*upload)->Write(payload); !err.ok()) return err;
  return (*upload)->Commit();
}

// An open journal entry of segment_id under vector_path, as a shard writes
// it while the segment's apply is under way.
void Journal(const std::string& vector_path, const std::string& segment_id) {
  auto sum = Sha256Of(segment_id);
  ASSERT_TRUE(sum.ok());
  const fs::path entry = fs::path(vector_path) / "prebuilt-ann-transactions" / (HexSha256(*sum) + ".json");
  fs::create_directories(entry.parent_path());
  std::ofstream(entry) << "{}";
}

SnapshotStagingOptions Options(const TempDir& dir) {
  return SnapshotStagingOptions{.vector_path = dir.File("vectors"),
                                .max_bytes = 1000,
                                .min_free_bytes = 1,
                                .expiry = std::chrono::hours(1)};
}

TEST(SnapshotStagingTest, BoundsRefuseWhatWouldPassThem) {
  TempDir dir;
  auto staging = SnapshotStaging::Open(Options(dir));
  ASSERT_TRUE(Stage(*staging, "a", std::string(600, 'a')).ok());
  // Staged bytes count...
  Error full = Stage(*staging, "b", std::string(600, 'b'));
  EXPECT_TRUE(full.Is(ErrStagingFull)) << full.message();
  EXPECT_EQ(full.code(), ErrorCode::kResourceExhausted);
  // ...and so do uploads still arriving, at their announced size, until
  // they end either way.
  {
    auto arriving = staging->Upload(ann::testing::ManifestFor(std::string(300, 'c'), "c"));
    ASSERT_TRUE(arriving.ok());
    EXPECT_TRUE(Stage(*staging, "d", std::string(200, 'd')).Is(ErrStagingFull));
  }
  ASSERT_TRUE(Stage(*staging, "d", std::string(200, 'd')).ok());
  EXPECT_EQ(Entries(staging->dir()), (std::vector<std::string>{"a.snapshot", "d.snapshot"}));

  // The volume keeps the room the data needs.
  TempDir other;
  SnapshotStagingOptions tight = Options(other);
  tight.max_bytes = int64_t{1} << 62;
  tight.min_free_bytes = int64_t{1} << 61;
  auto no_room = SnapshotStaging::Open(tight);
  Error err = Stage(*no_room, "e", "e");
  EXPECT_TRUE(err.Is(ErrStagingNoRoom)) << err.message();
  EXPECT_EQ(Entries(no_room->dir()), std::vector<std::string>{});
}

TEST(SnapshotStagingTest, UnclaimedSnapshotsGoAfterTheExpiry) {
  TempDir dir;
  SnapshotStagingOptions o = Options(dir);
  o.expiry = std::chrono::nanoseconds(1);
  auto staging = SnapshotStaging::Open(o);
  Journal(o.vector_path, "b");  // b's apply is under way
  ASSERT_TRUE(Stage(*staging, "a", "bytes of a").ok());
  ASSERT_TRUE(Stage(*staging, "b", "bytes of b").ok());
  // The next upload looks first (the sweeper may have been quicker).
  ASSERT_TRUE(Stage(*staging, "c", "bytes of c").ok());
  EXPECT_FALSE(fs::exists(fs::path(staging->dir()) / "a.snapshot"));
  EXPECT_TRUE(fs::exists(fs::path(staging->dir()) / "b.snapshot"));
  staging->RemoveExpired();
  EXPECT_EQ(Entries(staging->dir()), (std::vector<std::string>{"b.snapshot"}));
}

TEST(SnapshotStagingTest, OpenRemovesWhatAStoppedProcessLeft) {
  TempDir dir;
  const fs::path vp = dir.File("vectors");
  for (const fs::path& left :
       {vp / "incoming-ann" / "x.snapshot", vp / "incoming-ann" / "x.records", vp / "incoming-ann" / "y.snapshot",
        vp / "incoming-ann" / "y.records", vp / "incoming-ann" / ".incoming-ann-snapshot-1.tmp",
        vp / "incoming-ann" / ".prebuilt-records-2.tmp", vp / ".destination-ann-build-3" / "z.records"}) {
    fs::create_directories(left.parent_path());
    std::ofstream(left) << "left";
  }
  Journal(vp.string(), "y");  // an apply its shard finishes
  auto staging = SnapshotStaging::Open(Options(dir));
  EXPECT_EQ(Entries((vp / "incoming-ann").string()), (std::vector<std::string>{"y.records", "y.snapshot"}));
  EXPECT_FALSE(fs::exists(vp / ".destination-ann-build-3"));
}

}  // namespace
}  // namespace brindlow::node
