/*
 * Tests the stager that streams a segment snapshot into a hidden temporary beside its destination,
 * then on Commit moves it into place only if the byte count and SHA-256 match the manifest. Each
 * test follows the same sequence: NewSnapshotStager, any number of Write calls, then Commit or
 * Abort. After Commit, Abort or a failed Commit, the stager is ended: Write and Commit return
 * ErrSnapshotStagerClosed and Abort does nothing. Failure paths are expected to remove the
 * temporary, and an existing destination is never replaced.
 */
#include "index/ann/transfer/snapshot_stager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "index/ann/transfer/transfer_test_util.h"

namespace brindlow::ann {
namespace {

using testing::ManifestFor;
using testing::Mode;
using testing::ReadAll;
using testing::WriteRaw;

class SnapshotStagerTest : public testing::TempDirTest {
 protected:
  // Reports a failed construction as a test failure and returns nullptr, so callers can
  // ASSERT_TRUE on the pointer instead of reading an error result.
  std::unique_ptr<SnapshotStager> Stager(const std::string& path, const SegmentManifest& m) {
    brindlow::Result<std::unique_ptr<SnapshotStager>> s = NewSnapshotStager(path, m);
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? std::move(*s) : nullptr;
  }
  // Hidden temporaries of the stager family in a directory.
  size_t Temporaries(const std::string& dir) const {
    size_t n = 0;
    // rfind(prefix, 0) == 0 is a prefix test, and the bool adds one for each name that starts with
    // the stager's temporary prefix.
    for (const auto& name : Entries(dir)) n += name.rfind(".incoming-ann-snapshot-", 0) == 0;
    return n;
  }
  // Comparing inodes shows whether the destination was kept or replaced by a rename, even when the
  // bytes are equal.
  static ino_t Inode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_ino;
  }
};

// The 16-byte payload goes in as chunks of 5, 5, 5 and 1. The last count is min(5, 16 - 15) = 1.
TEST_F(SnapshotStagerTest, StreamsChunksIntoPlace) {
  const std::string payload = "0123456789abcdef";
  const std::string path = Path("incoming-ann/seg-000001.snapshot");
  auto stager = Stager(path, ManifestFor(payload));
  ASSERT_TRUE(stager);
  // The fixture sets umask 022, so the created parent directory shows 0755, while the temporary is
  // 0600.
  EXPECT_EQ(Mode(Path("incoming-ann")), 0755u);
  // Exactly one temporary exists as soon as the stager is built, before any Write.
  ASSERT_EQ(Temporaries(Path("incoming-ann")), 1u);
  EXPECT_EQ(Mode(stager->tmp_path()), 0600u);
  EXPECT_EQ(stager->tmp_path().substr(stager->tmp_path().size() - 4), ".tmp");

  for (size_t off = 0; off < payload.size(); off += 5) {
    size_t n = 0;
    ASSERT_TRUE(stager->Write(std::string_view(payload).substr(off, 5), &n).ok());
    EXPECT_EQ(n, std::min<size_t>(5, payload.size() - off));
  }
  ASSERT_TRUE(stager->Commit().ok());
  EXPECT_EQ(ReadAll(path), payload);
  EXPECT_EQ(Mode(path), 0600u);
  // After Commit only the destination remains, so the temporary was renamed rather than copied and
  // left behind.
  EXPECT_EQ(Entries(Path("incoming-ann")), std::set<std::string>{"seg-000001.snapshot"});

  // Ended: every later call is refused or ignored.
  size_t n = 7;
  // n is preset to 7 to show that a refused Write resets the count to 0 instead of leaving it
  // untouched.
  EXPECT_TRUE(stager->Write("x", &n).Is(ErrSnapshotStagerClosed));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(stager->Commit().message(), "snapshot stager is closed");
  stager->Abort();
  stager->Abort();
  EXPECT_EQ(ReadAll(path), payload);
}

// After 4 of 6 bytes, "efg" would reach 7 > 6, so the whole chunk is refused. n is 0 and written()
// stays 4. "ef" then fills exactly to 6, and an empty write is accepted.
TEST_F(SnapshotStagerTest, OversizedChunkRefusedWhole) {
  const std::string path = Path("seg.snapshot");
  auto stager = Stager(path, ManifestFor("abcdef"));
  ASSERT_TRUE(stager);
  ASSERT_TRUE(stager->Write("abcd").ok());
  size_t n = 9;
  EXPECT_EQ(stager->Write("efg", &n).message(), "snapshot exceeds manifest size");
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(stager->written(), 4);
  ASSERT_TRUE(stager->Write("ef", &n).ok());
  EXPECT_EQ(n, 2u);
  EXPECT_TRUE(stager->Write("").ok());
  ASSERT_TRUE(stager->Commit().ok());
  EXPECT_EQ(ReadAll(path), "abcdef");
}

TEST_F(SnapshotStagerTest, MismatchesRemoveTheTemporary) {
  const std::string path = Path("seg.snapshot");
  {
    auto stager = Stager(path, ManifestFor("abcdef"));
    ASSERT_TRUE(stager);
    ASSERT_TRUE(stager->Write("abc").ok());
    Error err = stager->Commit();
    EXPECT_TRUE(err.Is(ErrSnapshotSizeMismatch));
    // The message carries the bytes written (3) and the manifest size (6).
    EXPECT_EQ(err.message(), "snapshot size mismatch: got 3 want 6");
    // Neither the temporary nor a destination is left behind.
    EXPECT_TRUE(Entries().empty());
    EXPECT_TRUE(stager->Commit().Is(ErrSnapshotStagerClosed));
    stager->Abort();
  }
  {
    auto stager = Stager(path, ManifestFor("abcdef"));
    ASSERT_TRUE(stager);
    // Same length but one byte differs, so only the checksum check catches it.
    ASSERT_TRUE(stager->Write("abcdeF").ok());
    EXPECT_EQ(stager->Commit().message(), "snapshot checksum mismatch");
    EXPECT_TRUE(Entries().empty());
  }
  {
    SegmentManifest upper = ManifestFor("abcdef");
    // An uppercase hex digest of the right bytes is still refused, so the digest comparison is
    // case-sensitive.
    for (char& c : upper.payload_sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto stager = Stager(path, upper);
    ASSERT_TRUE(stager);
    ASSERT_TRUE(stager->Write("abcdef").ok());
    EXPECT_TRUE(stager->Commit().Is(ErrSnapshotChecksumMismatch));
    EXPECT_TRUE(Entries().empty());
  }
}

// The manifest is checked before the path: with both bad, the manifest error is the one returned.
TEST_F(SnapshotStagerTest, NewChecksManifestThenPath) {
  SegmentManifest bad = ManifestFor("abc");
  bad.dimension = 0;
  EXPECT_EQ(NewSnapshotStager("", bad).error().message(), "invalid segment manifest identity or dimensions");
  EXPECT_EQ(NewSnapshotStager("", ManifestFor("abc")).error().message(), "snapshot path is required");

  // Any state Validate accepts will do.
  SegmentManifest published = ManifestFor("abc");
  published.state = "published";
  EXPECT_TRUE(NewSnapshotStager(Path("a.snapshot"), published).ok());

  // A file where the directory should be.
  WriteRaw(Path("file"), "x");
  // Creating the parent directory fails because "file" is a regular file.
  EXPECT_FALSE(NewSnapshotStager(Path("file/a.snapshot"), published).ok());
}

// Identical content commits successfully without touching the existing file (same inode, no
// leftover temporary). Different content is refused, and the original bytes and inode are kept.
TEST_F(SnapshotStagerTest, ExistingDestinationIsNeverReplaced) {
  const std::string path = Path("seg.snapshot");
  WriteRaw(path, "abcdef");
  const ino_t inode = Inode(path);

  auto same = Stager(path, ManifestFor("abcdef"));
  ASSERT_TRUE(same);
  ASSERT_TRUE(same->Write("abcdef").ok());
  EXPECT_TRUE(same->Commit().ok());
  EXPECT_EQ(Inode(path), inode);
  EXPECT_EQ(Entries(), std::set<std::string>{"seg.snapshot"});

  auto different = Stager(path, ManifestFor("ABCDEF"));
  ASSERT_TRUE(different);
  ASSERT_TRUE(different->Write("ABCDEF").ok());
  EXPECT_EQ(different->Commit().message(), "snapshot destination already exists with different content");
  EXPECT_EQ(ReadAll(path), "abcdef");
  EXPECT_EQ(Inode(path), inode);
  EXPECT_EQ(Entries(), std::set<std::string>{"seg.snapshot"});
}

TEST_F(SnapshotStagerTest, DanglingLinkAtDestinationIsNotReplaced) {
  // stat finds nothing behind a dangling link, so only a move that refuses
  // to replace keeps the link: the same guard that stops a parallel commit.
  const std::string path = Path("seg.snapshot");
  // The link points at a path that does not exist.
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), path.c_str()), 0);
  auto stager = Stager(path, ManifestFor("abc"));
  ASSERT_TRUE(stager);
  ASSERT_TRUE(stager->Write("abc").ok());
  EXPECT_TRUE(stager->Commit().Is(ErrSnapshotDestinationExists));
  char target[256] = {};
  // readlink does not add a terminator; the zeroed buffer and the size - 1 limit keep one.
  ASSERT_GT(::readlink(path.c_str(), target, sizeof(target) - 1), 0);
  EXPECT_EQ(std::string(target), Path("nowhere"));
  EXPECT_EQ(Entries(), std::set<std::string>{"seg.snapshot"});
}

// Each of 40 rounds stages two different 64 KiB payloads for one path, then both threads spin on
// go so their commits start as close together as possible. Exactly one must win, the loser gets
// ErrSnapshotDestinationExists, and the file holds the winner's bytes.
TEST_F(SnapshotStagerTest, ParallelCommitsOneWinner) {
  const std::string a(1 << 16, 'a');
  const std::string b(1 << 16, 'b');
  for (int round = 0; round < 40; round++) {
    const std::string path = Path("race-" + std::to_string(round) + ".snapshot");
    auto sa = Stager(path, ManifestFor(a));
    auto sb = Stager(path, ManifestFor(b));
    ASSERT_TRUE(sa && sb);
    ASSERT_TRUE(sa->Write(a).ok());
    ASSERT_TRUE(sb->Write(b).ok());
    std::atomic<bool> go{false};
    Error ea, eb;
    std::thread ta([&] {
      while (!go.load()) {
      }
      ea = sa->Commit();
    });
    std::thread tb([&] {
      while (!go.load()) {
      }
      eb = sb->Commit();
    });
    go.store(true);
    ta.join();
    tb.join();
    ASSERT_NE(ea.ok(), eb.ok()) << ea.message() << " / " << eb.message();
    const Error& lost = !ea.ok() ? ea : eb;
    EXPECT_TRUE(lost.Is(ErrSnapshotDestinationExists));
    EXPECT_EQ(ReadAll(path), ea.ok() ? a : b);
  }
  // No temporary survives from any round, whether its stager won or lost.
  EXPECT_EQ(Temporaries(dir_.path()), 0u);
}

// "cd" after "ab" would make 4 > 3 bytes and is refused without ending the stager. Abort then
// removes the temporary, a second Abort is a no-op, and later calls are closed.
TEST_F(SnapshotStagerTest, AbortIsFinalAndHarmless) {
  const std::string path = Path("seg.snapshot");
  auto stager = Stager(path, ManifestFor("abc"));
  ASSERT_TRUE(stager);
  ASSERT_TRUE(stager->Write("ab").ok());
  EXPECT_TRUE(stager->Write("cd").Is(ErrSnapshotExceedsManifest));
  stager->Abort();
  EXPECT_TRUE(Entries().empty());
  stager->Abort();
  EXPECT_TRUE(stager->Write("c").Is(ErrSnapshotStagerClosed));
  EXPECT_TRUE(stager->Commit().Is(ErrSnapshotStagerClosed));
  EXPECT_TRUE(Entries().empty());

  // Dropping an unfinished stager cleans up too.
  EXPECT_TRUE(Stager(path, ManifestFor("abc"))->Write("a").ok());
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace brindlow::ann
