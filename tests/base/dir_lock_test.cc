// Data directory locks: a directory another holder keeps is refused with the
// holder named; the holds of one process share one lock, which goes with
// the last of them; a directory that cannot be made or locked is an error
// naming it, and leaves nothing held.
#include "base/dir_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/file_util.h"
#include "common/fault_file_system.h"
#include "common/foreign_lock.h"
#include "common/temp_dir.h"

namespace brindlow {
namespace {

using testing::FaultFileSystem;
using testing::FileOp;
using testing::FreeForOthers;
using testing::HoldElsewhere;
using testing::TempDir;

std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DirLockTest, AnotherHolderIsRefusedNamingTheDirectoryAndItsProcess) {
  TempDir tmp;
  const std::string dir = tmp.File("data");
  std::unique_ptr<File> other = HoldElsewhere(dir, "4242\n");
  ASSERT_NE(other, nullptr);

  Result<DirLock> refused = LockDirectory(dir, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Is(ErrLocked));
  EXPECT_EQ(refused.error().message(), "data directory " + dir + " is in use by another server (process 4242)");
  EXPECT_EQ(Get(JoinPath(dir, kDirLockFile)), "4242\n") << "the holder's file is left as it is";

  // A holder that has not written its ID yet, or a file that holds
  // something else, names nobody.
  for (std::string_view text : {"", "not a process\n"}) {
    ASSERT_TRUE(other->Truncate(0).ok());
    ASSERT_TRUE(other->WriteAt(0, text).ok());
    refused = LockDirectory(dir, {});
    ASSERT_FALSE(refused.ok()) << text;
    EXPECT_EQ(refused.error().message(), "data directory " + dir + " is in use by another server") << text;
  }

  // Once the other lets go, the directory is this process's, and the file
  // names it.
  other.reset();
  Result<DirLock> mine = LockDirectory(dir, {});
  ASSERT_TRUE(mine.ok()) << mine.error().message();
  EXPECT_EQ(Get(JoinPath(dir, kDirLockFile)), std::to_string(getpid()) + "\n");
  EXPECT_FALSE(FreeForOthers(dir));
}

TEST(DirLockTest, TheHoldsOfOneProcessShareTheLockUntilTheLastGoes) {
  TempDir tmp;
  const std::string dir = tmp.File("a/b/data");
  Result<DirLock> first = LockDirectory(dir, {});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(dir)) << "made with its parents";
  // Other spellings of the same directory are the same lock, not a second
  // one that its own process would be refused.
  Result<DirLock> second = LockDirectory(dir + "/./", {});
  ASSERT_TRUE(second.ok()) << second.error().message();
  Result<std::vector<DirLock>> more = LockDirectories({tmp.File("a/b/../b/data"), dir}, {});
  ASSERT_TRUE(more.ok()) << more.error().message();
  EXPECT_FALSE(FreeForOthers(dir));

  *first = DirLock();
  more->clear();
  EXPECT_FALSE(FreeForOthers(dir)) << "one hold is left";
  DirLock moved = std::move(*second);
  *second = DirLock();  // the moved-from hold holds nothing
  EXPECT_FALSE(FreeForOthers(dir));
  moved = DirLock();
  EXPECT_TRUE(FreeForOthers(dir)) << "the last hold is gone";
}

// A directory that cannot be made, or whose lock cannot be taken or its ID
// written, is an error that names the directory; whatever was opened is
// let go, so a later start finds the directory free.
TEST(DirLockTest, FailuresNameTheDirectoryAndHoldNothing) {
  struct Case {
    std::string name;
    std::string dir;  // under the temporary directory
    std::optional<testing::Fault> fault;
    std::string want;  // after "data directory <dir>: "; "<dir>" is replaced
  } cases[] = {
      {"a file where a parent should be", "file/data", std::nullopt, "mkdir <tmp>/file: not a directory"},
      {"the lock refused", "data", testing::Fault{.op = FileOp::kLock, .path = "LOCK", .errnum = ENOLCK},
       "lock <dir>/LOCK: no locks available"},
      {"the ID not written", "data", testing::Fault{.op = FileOp::kWrite, .path = "LOCK"},
       "write <dir>/LOCK: input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::ofstream(tmp.File("file")) << "x";
    const std::string dir = tmp.File(c.dir);
    FaultFileSystem fs;
    if (c.fault) fs.Inject(*c.fault);
    Result<DirLock> lock = LockDirectory(dir, {.file_system = &fs});
    ASSERT_FALSE(lock.ok());
    std::string want = c.want;
    for (auto [key, value] : {std::pair<std::string, std::string>{"<dir>", dir}, {"<tmp>", tmp.path()}}) {
      for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, key.size(), value);
    }
    EXPECT_EQ(lock.error().message(), "data directory " + dir + ": " + want);
    EXPECT_FALSE(lock.error().Is(ErrLocked));
    EXPECT_TRUE(FreeForOthers(dir));
    fs.ClearFaults();
    EXPECT_EQ(LockDirectory(dir, {.file_system = &fs}).ok(), c.dir == "data") << "the same call again";
  }
}

}  // namespace
}  // namespace brindlow
