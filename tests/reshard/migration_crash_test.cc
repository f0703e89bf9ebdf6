// Crash safety of MigrateTo with a checkpoint directory: a child process
// migrating between two layouts on disk is killed at random moments, again
// and again; a last run must leave both layouts equal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/temp_dir.h"
#include "core/shard/migration.h"
#include "core/shard/vector_checksum.h"
#include "reshard/migration_fakes.h"

namespace brindlow::core {
namespace {

using brindlow::testing::TempDir;
using testing::ScopedEnv;

// Opens a layout of the given shard count and store kind under dir; on failure it records a
// nonfatal test failure and returns null, so each caller must check the pointer before use.
std::unique_ptr<ShardedService> Open(const std::string& dir, config::StoreKind kind, int64_t shards) {
  auto layout = NewShardedService(testing::SmallDiskOptions(dir, kind), shards, 0, OpenShard);
  EXPECT_TRUE(layout.ok()) << layout.error().message();
  return layout.ok() ? std::move(*layout) : nullptr;
}

// Walks the whole layout in ID order, 1000 vectors a page with values, sets *count to how many it
// saw and returns their checksum; a failed page read fails the test and ends the walk early.
Sha256Sum LayoutSum(ShardedService& layout, size_t* count) {
  std::vector<index::Vector> all;
  std::string after;
  for (;;) {
    Result<ListVectorsPage> page = layout.ListVectorsPageChecked({after, 1000, false});
    EXPECT_TRUE(page.ok());
    if (!page.ok()) break;
    for (index::Vector& v : page->vectors) all.push_back(std::move(v));
    // An empty cursor marks the last page; otherwise the next page starts after the cursor's ID.
    if (page->next_cursor.empty()) break;
    after = page->next_cursor;
  }
  *count = all.size();
  return *VectorChecksum(all);
}

TEST(MigrationCrashTest, KilledRunsThenAFinalRunLeaveEqualLayouts) {
  for (const config::StoreKind target_kind : {config::StoreKind::kMemory, config::StoreKind::kSegment}) {
    SCOPED_TRACE(target_kind == config::StoreKind::kMemory ? "memory-store target" : "segment-store target");
    TempDir dir;
    const std::string source_dir = dir.File("source"), target_dir = dir.File("target");
    // The checkpoint directory lets each run resume from the records a killed run saved; with a
    // window of 40 and three target shards a window holds 120 entries, so the 3000 vectors span
    // many windows and records.
    ScopedEnv checkpoints(kReshardCheckpointDirEnv, dir.File("checkpoints").c_str());
    ScopedEnv window(kReshardNativeWindowEnv, "40");
    constexpr int kVectors = 3000;
    {
      // Filled once with IDs zero-padded (id-00000, id-00001, …) so ID order follows i, then
      // closed so each child reopens it from disk.
      std::unique_ptr<ShardedService> source = Open(source_dir, config::StoreKind::kSegment, 2);
      ASSERT_TRUE(source);
      std::vector<index::Vector> vectors;
      for (int i = 0; i < kVectors; i++) {
        std::vector<double> values(8);
        for (int d = 0; d < 8; d++) values[d] = i * 0.5 + d;
        vectors.push_back({fmt::format("id-{:05d}", i), std::move(values), {}});
      }
      ASSERT_TRUE(source->AddVectors(vectors).ok());
      ASSERT_TRUE(source->Close().ok());
    }

    // A fixed seed per target kind makes the sequence of kill delays repeatable.
    std::mt19937 rng(static_cast<unsigned>(target_kind == config::StoreKind::kMemory ? 7 : 11));
    int finished = 0;
    for (int round = 0; round < 8; round++) {
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      // The child reopens both layouts itself and leaves through _exit, so it runs none of the
      // parent's atexit handlers; its exit status is 0 only when the migration succeeded.
      if (pid == 0) {
        std::unique_ptr<ShardedService> source = Open(source_dir, config::StoreKind::kSegment, 2);
        std::unique_ptr<ShardedService> target = Open(target_dir, target_kind, 3);
        Error err = source && target ? MigrateTo(source.get(), target.get()) : Error::New(ErrorCode::kInternal, "open");
        ::_exit(err.ok() ? 0 : 1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 1500)(rng)));
      // A slow build (a sanitizer) may not have reached its first record
      // yet: wait for it, so that the kill falls inside a copy.
      int status = 0;
      pid_t reaped = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      // Waits until the first source's record exists, the child ends on its own (waitpid returns
      // its pid), or 120 s pass; reaped stays 0 while the child is still running.
      while (!std::filesystem::exists(dir.File("checkpoints/native-source-0.json")) &&
             (reaped = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      // Only a child still running is killed and then reaped; one that already ended keeps the
      // status WNOHANG collected.
      if (reaped == 0) {
        ::kill(pid, SIGKILL);
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      }
      // A killed child ended by a signal, not an exit, so only runs that finished on their own
      // count, and each of them must have succeeded.
      if (WIFEXITED(status)) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << "round " << round;
        finished++;
      }
    }

    // The killed runs got as far as saving records, so the kills fell
    // inside copies, and at least one run was killed.
    EXPECT_LT(finished, 8);
    EXPECT_TRUE(std::filesystem::exists(dir.File("checkpoints/native-source-0.json")));

    std::unique_ptr<ShardedService> source = Open(source_dir, config::StoreKind::kSegment, 2);
    std::unique_ptr<ShardedService> target = Open(target_dir, target_kind, 3);
    ASSERT_TRUE(source && target);
    // This last, uninterrupted run must complete from whatever records and target contents the
    // killed runs left behind.
    Error err = MigrateTo(source.get(), target.get());
    ASSERT_TRUE(err.ok()) << err.message();
    size_t have = 0, copied = 0;
    const Sha256Sum want = LayoutSum(*source, &have);
    EXPECT_EQ(LayoutSum(*target, &copied), want);
    EXPECT_EQ(have, static_cast<size_t>(kVectors));
    EXPECT_EQ(copied, static_cast<size_t>(kVectors));
    // Stores how many of the 8 rounds finished in the test's report output.
    RecordProperty(target_kind == config::StoreKind::kMemory ? "memory_finished" : "segment_finished", finished);
    (void)source->Close();
    (void)target->Close();
  }
}

}  // namespace
}  // namespace brindlow::core
