/*
 * Tests that reshard checkpoints are saved as fixed, pretty-printed JSON and load back equal to
 * what was saved. They also check that a save fills in the version and time, sets the file and
 * directory modes, and refuses bad records before writing anything. Loading is judged case by
 * case, by error kind and by exact message. A save that fails at any file step, through the
 * fault-injecting file system, must leave the old file intact and no temporary behind. The helpers
 * read and write whole files in binary, so the bytes compare exactly, and list leftover
 * temporaries by name.
 */
#include "core/shard/reshard_checkpoint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/file_util.h"
#include "common/fault_file_system.h"
#include "common/temp_dir.h"

namespace brindlow::core {
namespace {

using testing::FaultFileSystem;
using testing::FileOp;
using testing::TempDir;

// Binary mode keeps newlines untranslated, so the comparison with the expected JSON text is byte
// for byte.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  // Truncating matters because one path is reused for every load case; a shorter text must not
  // keep the tail of the one before.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> Temporaries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // These are the names the save's temporary file takes, the same prefix the faults are aimed at
    // below, so any temporary a failed save leaves behind is found here.
    if (name.starts_with(".reshard-checkpoint-") && name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// 2024-03-05T06:07:08Z.
ann::Timestamp At(int32_t nanos) {
  ann::Timestamp t;
  t.unix = 1709618828;
  // Only the fraction of a second varies between uses, so each case shows one way the fraction is
  // written.
  t.nanos = nanos;
  return t;
}

// The stored form has two-space indentation, a fixed key order and no trailing newline. An empty
// cursor is left out. Trailing zeros are trimmed from the fraction: 120000000 nanos is written as
// ".12", 0 writes no fraction at all and 1 needs all nine digits. The largest unsigned 64-bit
// generation is written in full.
TEST(ReshardCheckpointTest, FileForm) {
  struct Case {
    const char* name;
    ReshardCheckpoint record;
    std::string want;
  };
  const Case cases[] = {
      {"every key, fraction trimmed",
       {.version = 1, .migration_id = "paged-reshard", .source_generation = 1, .target_shard = 0,
        .cursor = "vec-9", .applied_wal = 0, .vectors_copied = 20000, .state = "copying", .updated_at = At(120000000)},
       "{\n  \"version\": 1,\n  \"migration_id\": \"paged-reshard\",\n  \"source_generation\": 1,\n"
       "  \"target_shard\": 0,\n  \"cursor\": \"vec-9\",\n  \"applied_wal\": 0,\n  \"vectors_copied\": 20000,\n"
       "  \"state\": \"copying\",\n  \"updated_at\": \"2024-03-05T06:07:08.12Z\"\n}"},
      {"empty cursor left out, whole seconds without fraction",
       {.version = 1, .migration_id = "native-3", .source_generation = 18446744073709551615u, .target_shard = 2,
        .applied_wal = 77, .vectors_copied = 5, .state = "complete", .updated_at = At(0)},
       "{\n  \"version\": 1,\n  \"migration_id\": \"native-3\",\n  \"source_generation\": 18446744073709551615,\n"
       "  \"target_shard\": 2,\n  \"applied_wal\": 77,\n  \"vectors_copied\": 5,\n"
       "  \"state\": \"complete\",\n  \"updated_at\": \"2024-03-05T06:07:08Z\"\n}"},
      {"nine fraction digits",
       {.version = 1, .migration_id = "m", .state = "draining", .updated_at = At(1)},
       "{\n  \"version\": 1,\n  \"migration_id\": \"m\",\n  \"source_generation\": 0,\n  \"target_shard\": 0,\n"
       "  \"applied_wal\": 0,\n  \"vectors_copied\": 0,\n  \"state\": \"draining\",\n"
       "  \"updated_at\": \"2024-03-05T06:07:08.000000001Z\"\n}"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("cp.json");
    ASSERT_TRUE(SaveReshardCheckpoint(path, c.record).ok());
    EXPECT_EQ(ReadText(path), c.want);
    Result<ReshardCheckpoint> loaded = LoadReshardCheckpoint(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    // Equality after the load shows the trimmed fraction and the left-out cursor read back to the
    // same values.
    EXPECT_EQ(*loaded, c.record);
  }
}

TEST(ReshardCheckpointTest, SaveFillsVersionAndTimeAndValidates) {
  TempDir dir;
  const std::string path = dir.File("a/b/reshard-checkpoint.json");  // directories made on the way
  const ann::Timestamp before = ann::Timestamp::NowUTC();
  // Neither a version nor a time is given, so the save must supply version 1 and the current time.
  ASSERT_TRUE(SaveReshardCheckpoint(path, {.migration_id = "paged-reshard", .state = "copying"}).ok());
  Result<ReshardCheckpoint> loaded = LoadReshardCheckpoint(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->version, 1);
  // Compared against a time taken just before the save, because the save stamps its own clock
  // reading.
  EXPECT_GE(loaded->updated_at.unix, before.unix);
  EXPECT_EQ(loaded->updated_at.offset, 0);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
  // Made directories get 0755 less the process umask. The lambda reads the umask by setting it to
  // zero and restoring the old value at once.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  // A loaded record saved again keeps its time; one written in another
  // offset is stored as the same instant in UTC.
  ReshardCheckpoint again = *loaded;
  again.vectors_copied = 9;
  // The offset is changed while the seconds and nanos stay the same, so the reload shows how an
  // offset is treated.
  again.updated_at.offset = 3600;
  ASSERT_TRUE(SaveReshardCheckpoint(path, again).ok());
  Result<ReshardCheckpoint> reloaded = LoadReshardCheckpoint(path);
  ASSERT_TRUE(reloaded.ok());
  // The seconds come back unchanged and the offset comes back 0, so the stored instant is the
  // seconds field and the offset is not kept.
  EXPECT_EQ(reloaded->updated_at.unix, loaded->updated_at.unix);
  EXPECT_EQ(reloaded->updated_at.nanos, loaded->updated_at.nanos);
  EXPECT_EQ(reloaded->updated_at.offset, 0);

  // Refused records write nothing.
  const std::string refused = dir.File("refused.json");
  Error err = SaveReshardCheckpoint(refused, {.version = 2, .migration_id = "x", .state = "copying"});
  EXPECT_TRUE(err.Is(ErrInvalidReshardCheckpointIdentity)) << err.message();
  // State names are matched case-sensitively: "Copying" is refused where "copying" is accepted.
  err = SaveReshardCheckpoint(refused, {.migration_id = "x", .state = "Copying"});
  EXPECT_TRUE(err.Is(ErrInvalidReshardCheckpointState));
  EXPECT_EQ(err.message(), "invalid reshard checkpoint state \"Copying\"");
  // Neither refusal creates the file, so validation happens before any write.
  EXPECT_FALSE(std::filesystem::exists(refused));
}

TEST(ReshardCheckpointTest, LoadJudgesTheFile) {
  struct Case {
    const char* name;
    std::string text;
    Error want;            // empty: loads
    std::string message;   // exact text when not empty
  };
  // The tail closes the object with a valid time. Cases without it load with no time, and the ones
  // shown still fail for another reason.
  const std::string tail = R"(, "updated_at": "2024-03-05T06:07:08Z"})";
  const Case cases[] = {
      {"valid, unknown key ignored, names in any case",
       R"({"Version": 1, "migration_id": "m", "STATE": "complete", "extra": [1, {"a": null}])" + tail, {}, ""},
      {"blank migration ID is not trimmed", R"({"version": 1, "migration_id": " ", "state": "copying")" + tail, {}, ""},
      {"missing version", R"({"migration_id": "m", "state": "copying")" + tail, ErrInvalidReshardCheckpointIdentity,
       "invalid reshard checkpoint identity"},
      {"version 2", R"({"version": 2, "migration_id": "m", "state": "copying")" + tail,
       ErrInvalidReshardCheckpointIdentity, ""},
      {"empty migration ID", R"({"version": 1, "migration_id": "", "state": "copying")" + tail,
       ErrInvalidReshardCheckpointIdentity, ""},
      {"negative target shard", R"({"version": 1, "migration_id": "m", "target_shard": -1, "state": "copying")" + tail,
       ErrInvalidReshardCheckpointIdentity, ""},
      {"unknown state", R"({"version": 1, "migration_id": "m", "state": "done")" + tail,
       ErrInvalidReshardCheckpointState, "invalid reshard checkpoint state \"done\""},
      {"state with a control byte", "{\"version\": 1, \"migration_id\": \"m\", \"state\": \"a\\n\\u00e9\"}",
       ErrInvalidReshardCheckpointState, "invalid reshard checkpoint state \"a\\n\xC3\xA9\""},
      {"missing state", R"({"version": 1, "migration_id": "m"})", ErrInvalidReshardCheckpointState,
       "invalid reshard checkpoint state \"\""},
      {"not JSON", "version: 1", ErrInvalidJSON, ""},
      {"negative count", R"({"version": 1, "migration_id": "m", "vectors_copied": -1, "state": "copying"})",
       ErrInvalidJSON, ""},
      {"bad time", R"({"version": 1, "migration_id": "m", "state": "copying", "updated_at": "yesterday"})",
       ErrInvalidJSON, ""},
  };
  TempDir dir;
  const std::string path = dir.File("cp.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(path, c.text);
    Result<ReshardCheckpoint> loaded = LoadReshardCheckpoint(path);
    // An empty expected error means the file must load; an empty message means only the error kind
    // is checked.
    if (c.want.ok()) {
      EXPECT_TRUE(loaded.ok()) << loaded.error().message();
      continue;
    }
    ASSERT_FALSE(loaded.ok());
    EXPECT_TRUE(loaded.error().Is(c.want)) << loaded.error().message();
    if (!c.message.empty()) {
      EXPECT_EQ(loaded.error().message(), c.message);
    }
  }
  Result<ReshardCheckpoint> missing = LoadReshardCheckpoint(dir.File("absent.json"));
  ASSERT_FALSE(missing.ok());
  // A file that does not exist is reported as ErrNotExist, not as an empty record.
  EXPECT_TRUE(missing.error().Is(ErrNotExist)) << missing.error().message();
}

TEST(ReshardCheckpointTest, FailedSaveKeepsTheOldRecordAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.File("reshard-checkpoint.json");
  const ReshardCheckpoint old{.migration_id = "paged-reshard", .source_generation = 1, .cursor = "a",
                              .vectors_copied = 10, .state = "copying", .updated_at = At(0)};
  ASSERT_TRUE(SaveReshardCheckpoint(path, old).ok());
  const std::string before = ReadText(path);

  ReshardCheckpoint next = old;
  next.cursor = "b";
  next.vectors_copied = 20;
  // Each step on the temporary fails once in turn. A count of 1 shows the failing step was reached
  // once and not retried; the old text is kept byte for byte and no temporary is left.
  for (const FileOp op : {FileOp::kRename, FileOp::kWrite, FileOp::kSync, FileOp::kOpen}) {
    SCOPED_TRACE(static_cast<int>(op));
    FaultFileSystem fs;
    fs.Inject({.op = op, .path = ".reshard-checkpoint-"});
    Error err = SaveReshardCheckpoint(path, next, &fs);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(fs.Count(op, ".reshard-checkpoint-"), 1);
    EXPECT_EQ(ReadText(path), before);
    EXPECT_TRUE(Temporaries(dir.path()).empty());
  }
  FaultFileSystem fs;
  // If making the directories fails, no part of the new directory may remain.
  fs.Inject({.op = FileOp::kCreateDirectories});
  EXPECT_FALSE(SaveReshardCheckpoint(dir.File("new/cp.json"), next, &fs).ok());
  EXPECT_FALSE(std::filesystem::exists(dir.File("new")));

  // With nothing failing the same save goes through the same seam.
  FaultFileSystem clean;
  ASSERT_TRUE(SaveReshardCheckpoint(path, next, &clean).ok());
  // A successful save renames its temporary exactly once, which shows it writes the temporary
  // first and then moves it over the target.
  EXPECT_EQ(clean.Count(FileOp::kRename, ".reshard-checkpoint-"), 1);
  Result<ReshardCheckpoint> loaded = LoadReshardCheckpoint(path, &clean);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->cursor, "b");
  EXPECT_EQ(loaded->vectors_copied, 20u);
}

}  // namespace
}  // namespace brindlow::core
