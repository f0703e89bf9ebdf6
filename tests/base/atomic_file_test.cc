/*
 * Tests the atomic file writer. Content goes to a temporary file beside the target, which is
 * renamed over the target and followed by a flush of the directory, so a failure before the rename
 * leaves the old content and no temporary. The fixture gives each test its own directory under
 * /tmp with umask 022, and lists the directory's entries to prove nothing is left behind.
 * FaultFileSystem makes one chosen step fail so each error message and the resulting disk state
 * can be checked. The file also covers mode masking, CreateDirectories, piecewise writes and
 * PathError text.
 */
#include "base/atomic_file.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>

#include "base/file_util.h"
#include "common/fault_file_system.h"

namespace brindlow {
namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brindlow-atomic-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // A fixed umask keeps expected modes such as 0755 and 0640 independent of the process's mask.
    // TearDown restores the previous one.
    old_umask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_umask_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::set<std::string> Entries() {
    std::set<std::string> names;
    DIR* d = ::opendir(dir_.c_str());
    // readdir order is unspecified, so names are gathered into a set and compared as a whole.
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(d);
    return names;
  }
  static uint32_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    // Keeps the setuid, setgid and sticky bits along with the permissions, so a test can see
    // whether 04755 was masked. lstat reports a symlink itself, not its target.
    return st.st_mode & 07777;
  }

  std::string dir_;
  mode_t old_umask_ = 0;
};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesNoTemporary) {
  const std::string path = dir_ + "/data.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old").ok());
  AtomicFileOptions options;
  options.mode = 0640;
  ASSERT_TRUE(WriteFileAtomic(path, "new content", options).ok());
  std::string got;
  ASSERT_TRUE(ReadFile(path, &got).ok());
  EXPECT_EQ(got, "new content");
  // The requested mode applies even when replacing a file first written with the default mode.
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(Entries(), std::set<std::string>{"data.json"});
}

TEST_F(AtomicFileTest, ModesAreMaskedToPermissionBits) {
  const std::string path = dir_ + "/f";
  AtomicFileOptions options;
  // 04755 carries the setuid bit, and only the permission bits survive, giving 0755. Likewise
  // 02755 gives 0755 on every directory level created, intermediate ones included.
  options.mode = 04755;
  ASSERT_TRUE(WriteFileAtomic(path, "x", options).ok());
  EXPECT_EQ(Mode(path), 0755u);
  ASSERT_TRUE(CreateDirectories(dir_ + "/a/b/c", 02755).ok());
  EXPECT_EQ(Mode(dir_ + "/a/b/c"), 0755u);
  EXPECT_EQ(Mode(dir_ + "/a"), 0755u);
  EXPECT_TRUE(CreateDirectories(dir_ + "/a/b/c", 0755).ok());  // existing is fine
  EXPECT_FALSE(CreateDirectories(path + "/sub", 0755).ok());  // a file is in the way
}

TEST_F(AtomicFileTest, PlantedSymlinkAtTemporaryNameIsNotFollowed) {
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(WriteFileAtomic(victim, "precious").ok());
  const std::string path = dir_ + "/snap.json";
  // A symlink at path.tmp and a hard link at other.json.tmp both reach victim. Had the writer
  // opened either name for writing, victim would no longer read "precious".
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  // A hard link would do the same through truncation.
  ASSERT_EQ(::link(victim.c_str(), (dir_ + "/other.json.tmp").c_str()), 0);

  ASSERT_TRUE(WriteFileAtomic(path, "snapshot").ok());
  ASSERT_TRUE(WriteFileAtomic(dir_ + "/other.json", "other").ok());
  std::string got;
  ASSERT_TRUE(ReadFile(victim, &got).ok());
  EXPECT_EQ(got, "precious");
  ASSERT_TRUE(ReadFile(path, &got).ok());
  EXPECT_EQ(got, "snapshot");
}

TEST_F(AtomicFileTest, UniqueHiddenTemporary) {
  const std::string path = dir_ + "/manifest.json";
  AtomicFileOptions options;
  options.unique_prefix = ".segment-manifest-";
  ASSERT_TRUE(WriteFileAtomic(path, "m", options).ok());
  // With no mode given the file ends up 0600, and the uniquely named hidden temporary is gone.
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Entries(), std::set<std::string>{"manifest.json"});
}

TEST_F(AtomicFileTest, FailureLeavesTargetIntact) {
  const std::string path = dir_ + "/target";
  ASSERT_TRUE(WriteFileAtomic(path, "old").ok());
  // Renaming a file over a non-empty directory fails.
  ASSERT_TRUE(CreateDirectories(dir_ + "/blocked/x", 0755).ok());
  EXPECT_FALSE(WriteFileAtomic(dir_ + "/blocked", "data").ok());
  // The failed rename leaves no temporary behind: only the blocking directory and the earlier
  // target remain.
  EXPECT_EQ(Entries(), (std::set<std::string>{"blocked", "target"}));
  Error err = WriteFileAtomic(dir_ + "/missing/f", "data");
  // A missing parent directory surfaces as an error that still matches ErrNotExist.
  EXPECT_TRUE(err.Is(ErrNotExist)) << err.message();
  std::string got;
  ASSERT_TRUE(ReadFile(path, &got).ok());
  EXPECT_EQ(got, "old");
}

// A step that fails leaves the target as it was and no temporary behind;
// the directory flush comes after the rename, so its failure is reported
// with the new content in place.
TEST_F(AtomicFileTest, EachFailedStepIsReported) {
  using testing::FileOp;
  const std::string path = dir_ + "/target";
  const std::string tmp = path + ".tmp";
  const struct {
    const char* name;
    testing::Fault fault;
    std::string want;
    const char* content;
  } cases[] = {
      {"open", {.op = FileOp::kOpen, .path = tmp}, "open " + tmp + ": input/output error", "old"},
      {"short write", {.op = FileOp::kWrite, .path = tmp, .errnum = ENOSPC, .written = 3},
       "write " + tmp + ": no space left on device", "old"},
      {"flush", {.op = FileOp::kSync, .path = tmp}, "sync " + tmp + ": input/output error", "old"},
      {"close", {.op = FileOp::kClose, .path = tmp}, "close " + tmp + ": input/output error", "old"},
      {"rename", {.op = FileOp::kRename, .path = tmp}, "rename " + tmp + " " + path + ": input/output error", "old"},
      {"directory flush", {.op = FileOp::kSyncDir, .path = dir_}, "sync " + dir_ + ": input/output error", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from "old", written without faults, and uses a fresh FaultFileSystem, so an
    // injected fault never carries into the next case.
    ASSERT_TRUE(WriteFileAtomic(path, "old").ok());
    testing::FaultFileSystem fs;
    fs.Inject(c.fault);
    AtomicFileOptions options;
    options.file_system = &fs;
    // Messages take the form "op path: error text". The rename message names both the temporary
    // and the target.
    EXPECT_EQ(WriteFileAtomic(path, "new", options).message(), c.want);
    std::string got;
    ASSERT_TRUE(ReadFile(path, &got).ok());
    EXPECT_EQ(got, c.content);
    EXPECT_EQ(Entries(), std::set<std::string>{"target"});
  }
}

// Content written piece by piece: the pieces join in order, and a failure
// after some of them reached the temporary (the producer's own, or a later
// write's) leaves the target as it was and no temporary behind.
TEST_F(AtomicFileTest, PiecewiseContent) {
  using testing::FileOp;
  const std::string path = dir_ + "/target";
  const Error producer_failed = Error::New(ErrorCode::kInvalidArgument, "producer failed");
  const struct {
    const char* name;
    int fail_at;                  // the piece whose append the producer fails itself; -1: none
    std::optional<int> fail_write;  // writes that succeed before one fails
    std::string want_error;
    const char* content;
  } cases[] = {
      {"whole", -1, std::nullopt, "", "one,two,three"},
      {"producer fails after two pieces", 2, std::nullopt, "producer failed", "old"},
      {"third write fails", -1, 2, "write " + path + ".tmp: input/output error", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileAtomic(path, "old").ok());
    testing::FaultFileSystem fs;
    // Lets fail_write writes to the temporary succeed before one fails. In the third case "one"
    // and ",two" are written and ",three" fails.
    if (c.fail_write) fs.Inject({.op = FileOp::kWrite, .path = ".tmp", .skip = *c.fail_write});
    AtomicFileOptions options;
    options.file_system = &fs;
    Error err = WriteFileAtomicWith(
        path,
        [&](const AtomicFileAppend& append) -> Error {
          const char* pieces[] = {"one", ",two", ",three"};
          for (int i = 0; i < 3; i++) {
            if (i == c.fail_at) return producer_failed;
            // Returning the append's error unchanged makes the injected write failure the writer's
            // result.
            if (Error e = append(pieces[i]); !e.ok()) return e;
          }
          return Error();
        },
        options);
    EXPECT_EQ(err.message(), c.want_error);
    std::string got;
    ASSERT_TRUE(ReadFile(path, &got).ok());
    EXPECT_EQ(got, c.content);
    EXPECT_EQ(Entries(), std::set<std::string>{"target"});
  }
}

TEST(FileUtilTest, PathErrorText) {
  EXPECT_EQ(PathError("open", "/x/y", ENOENT).message(), "open /x/y: no such file or directory");
  EXPECT_TRUE(PathError("open", "/x/y", ENOENT).Is(ErrNotExist));
  EXPECT_FALSE(PathError("open", "/x/y", EACCES).Is(ErrNotExist));
  // A missing file is an I/O failure to callers, never "not found" to a client.
  EXPECT_EQ(PathError("open", "/x/y", ENOENT).code(), ErrorCode::kIOError);
  EXPECT_EQ(PathError("open", "/x/y", EACCES).code(), ErrorCode::kIOError);
  // A name with no slash gives "." and a name directly under the root gives "/".
  EXPECT_EQ(DirName("a/b/c"), "a/b");
  EXPECT_EQ(DirName("c"), ".");
  EXPECT_EQ(DirName("/c"), "/");
}

}  // namespace
}  // namespace brindlow
