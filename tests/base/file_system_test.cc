// The seam's no-replace rename, directory listing, unique directories and
// tree removal, on the POSIX file system and through the fault-injecting
// double.
#include "base/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "common/fault_file_system.h"
#include "common/temp_dir.h"

namespace brindlow {
namespace {

using testing::FaultFileSystem;
using testing::FileOp;

void Put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
std::string Get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FileSystemTest, RenameNoReplaceNeverReplaces) {
  testing::TempDir dir;
  FileSystem* fs = FileSystem::Default();
  const std::string a = dir.File("a"), b = dir.File("b"), c = dir.File("c");
  Put(a, "first");
  Put(b, "second");

  const Error refused = fs->RenameNoReplace(a, b);
  EXPECT_TRUE(refused.Is(ErrExist)) << refused.message();
  EXPECT_EQ(refused.message(), "rename " + a + " " + b + ": file exists");
  EXPECT_EQ(Get(a), "first");
  EXPECT_EQ(Get(b), "second");

  ASSERT_TRUE(fs->RenameNoReplace(a, c).ok());
  EXPECT_EQ(Get(c), "first");
  EXPECT_TRUE(fs->RenameNoReplace(a, dir.File("d")).Is(ErrNotExist));
}

// A scratch directory: unique, private, and gone with everything below it
// (a link inside is removed, not followed).
TEST(FileSystemTest, UniqueDirectoryAndRemoveAll) {
  testing::TempDir dir;
  FileSystem* fs = FileSystem::Default();
  auto a = fs->CreateUniqueDirectory(dir.path(), ".scratch-");
  auto b = fs->CreateUniqueDirectory(dir.path(), ".scratch-");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->rfind(dir.File(".scratch-"), 0), 0u) << *a;
  struct stat st;
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Put(dir.File("kept"), "outside");
  ASSERT_TRUE(fs->CreateDirectories(*a + "/sub", 0755, nullptr).ok());
  Put(*a + "/sub/f", "x");
  ASSERT_EQ(::symlink(dir.path().c_str(), (*a + "/link").c_str()), 0);
  ASSERT_TRUE(fs->RemoveAll(*a).ok());
  EXPECT_FALSE(*fs->FileExists(*a));
  EXPECT_EQ(Get(dir.File("kept")), "outside");
  EXPECT_TRUE(fs->RemoveAll(*a).ok()) << "a missing path is success";

  auto missing = fs->CreateUniqueDirectory(dir.File("none"), "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNotExist));

  auto avail = fs->AvailableBytes(dir.path());
  ASSERT_TRUE(avail.ok()) << avail.error().message();
  EXPECT_GT(*avail, 0u);
  EXPECT_TRUE(fs->AvailableBytes(dir.File("none")).error().Is(ErrNotExist));
}

TEST(FileSystemTest, ListDirectoryNamesEntries) {
  testing::TempDir dir;
  FileSystem* fs = FileSystem::Default();
  Put(dir.File("x"), "");
  Put(dir.File(".hidden"), "");
  ASSERT_TRUE(fs->CreateDirectories(dir.File("sub"), 0755, nullptr).ok());

  auto names = fs->ListDirectory(dir.path());
  ASSERT_TRUE(names.ok()) << names.error().message();
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{".hidden", "sub", "x"}));

  auto missing = fs->ListDirectory(dir.File("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNotExist));
}

TEST(FileSystemTest, FaultFileSystemForwardsAndFailsThem) {
  testing::TempDir dir;
  Put(dir.File("a"), "x");
  FaultFileSystem fs;
  fs.Inject({.op = FileOp::kRename, .path = "/a"});
  fs.Inject({.op = FileOp::kList, .path = dir.path()});

  const Error rename = fs.RenameNoReplace(dir.File("a"), dir.File("b"));
  EXPECT_EQ(rename.message(), "rename " + dir.File("a") + " " + dir.File("b") + ": input/output error");
  auto list = fs.ListDirectory(dir.path());
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "open " + dir.path() + ": input/output error");

  // Each fault fires once; then the calls reach the disk.
  ASSERT_TRUE(fs.RenameNoReplace(dir.File("a"), dir.File("b")).ok());
  list = fs.ListDirectory(dir.path());
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, std::vector<std::string>{"b"});
  EXPECT_EQ(fs.Count(FileOp::kRename), 2);
  EXPECT_EQ(fs.Count(FileOp::kList), 2);
}

TEST(FileSystemTest, UniqueDirectoriesAreFreshAndPrivate) {
  testing::TempDir dir;
  FileSystem* fs = FileSystem::Default();
  Result<std::string> a = fs->CreateUniqueDirectory(dir.path(), "work-");
  Result<std::string> b = fs->CreateUniqueDirectory(dir.path(), "work-");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->rfind(dir.File("work-"), 0), 0u) << *a;
  struct stat st;
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const Result<std::string> missing = fs->CreateUniqueDirectory(dir.File("absent"), "work-");
  EXPECT_TRUE(missing.error().Is(ErrNotExist)) << missing.error().message();
}

// A link inside the removed tree, to a file or to a directory outside it,
// goes away itself; what it points at stays whole.
TEST(FileSystemTest, RemoveAllNeverFollowsLinks) {
  testing::TempDir dir;
  FileSystem* fs = FileSystem::Default();
  const std::string outside = dir.File("outside"), tree = dir.File("tree");
  std::filesystem::create_directories(outside + "/inner");
  Put(outside + "/keep", "kept");
  Put(outside + "/inner/keep", "kept too");
  std::filesystem::create_directories(tree + "/a/b");
  Put(tree + "/a/b/file", "x");
  Put(tree + "/top", "y");
  ASSERT_EQ(::symlink(outside.c_str(), (tree + "/a/dir-link").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/keep").c_str(), (tree + "/a/b/file-link").c_str()), 0);

  ASSERT_TRUE(fs->RemoveAll(tree).ok());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tree)));
  EXPECT_EQ(Get(outside + "/keep"), "kept");
  EXPECT_EQ(Get(outside + "/inner/keep"), "kept too");

  // A link given as the path itself is removed, not its target.
  const std::string link = dir.File("link");
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  ASSERT_TRUE(fs->RemoveAll(link).ok());
  EXPECT_EQ(Get(outside + "/keep"), "kept");
  EXPECT_TRUE(fs->RemoveAll(dir.File("never-made")).ok());

  FaultFileSystem faults;
  faults.Inject({.op = FileOp::kRemove, .path = "outside"});
  EXPECT_FALSE(faults.RemoveAll(outside).ok());
  EXPECT_EQ(Get(outside + "/keep"), "kept");
}

// A lock belongs to the open that took it: any other open is refused, in
// this process too, and closing another descriptor of the file leaves the
// lock where it is (a process's lock would go with it); it goes when its
// own open closes.
TEST(FileSystemTest, LockFileIsHeldByItsOpenUntilItCloses) {
  testing::TempDir dir;
  FileSystem* fs = FileSystem::Default();
  const std::string path = dir.File("LOCK");
  auto first = fs->LockFile(path, 0600);
  ASSERT_TRUE(first.ok()) << first.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto second = fs->LockFile(path, 0600);
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().Is(ErrLocked));
  EXPECT_EQ(second.error().message(), "lock " + path + ": resource temporarily unavailable");
  {
    auto plain = fs->Open(path, OpenOptions{});
    ASSERT_TRUE(plain.ok());
  }
  EXPECT_TRUE(fs->LockFile(path, 0600).error().Is(ErrLocked));
  ASSERT_TRUE((*first)->Close().ok());
  EXPECT_TRUE(fs->LockFile(path, 0600).ok());
  EXPECT_TRUE(fs->LockFile(dir.File("missing/LOCK"), 0600).error().Is(ErrNotExist));

  // The double fails it as a holder elsewhere would.
  FaultFileSystem faults;
  faults.Inject({.op = FileOp::kLock, .path = "LOCK", .errnum = EAGAIN});
  EXPECT_TRUE(faults.LockFile(path, 0600).error().Is(ErrLocked));
  EXPECT_TRUE(faults.LockFile(path, 0600).ok());
  EXPECT_EQ(faults.Count(FileOp::kLock, "LOCK"), 2);
}

}  // namespace
}  // namespace brindlow
