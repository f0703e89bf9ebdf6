// Crash safety of the write-ahead log: a child process appends records in a
// loop and reports each acknowledged record through a pipe; it is killed
// with SIGKILL at an arbitrary moment. Reopening the log must replay every
// acknowledged record, in order, and the log must keep accepting appends.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "common/temp_dir.h"
#include "core/storage/persistence.h"

namespace brindlow::core {
namespace {

// Record n: ID "rec-n" and a long vector (lines of several write buffers,
// so a kill often lands inside a write) whose values derive from n.
WALOp Record(uint32_t n) {
  WALOp op;
  op.op = "upsert";
  op.id = "rec-" + std::to_string(n);
  op.values.resize(1000 + n % 3000);
  for (size_t i = 0; i < op.values.size(); i++) op.values[i] = n + static_cast<double>(i) / 7.0;
  return op;
}

// Runs in the child: appends from `next` on forever, alternating single
// records and batches of three, and writes the last acknowledged number.
[[noreturn]] void AppendForever(const std::string& snapshot, const std::string& wal, uint32_t next,
                                int ack_fd) {
  SnapshotWALBackend backend({.snapshot_path = snapshot, .wal_path = wal, .sync_every = 8});
  for (uint32_t round = 0;; round++) {
    Error err;
    uint32_t last = next;
    if (round % 2 == 0) {
      err = backend.AppendWAL(Record(next));
      next += 1;
    } else {
      err = backend.AppendWALBatch({Record(next), Record(next + 1), Record(next + 2)});
      last = next + 2;
      next += 3;
    }
    if (!err.ok()) _exit(2);
    if (::write(ack_fd, &last, sizeof(last)) != sizeof(last)) _exit(3);
  }
}

TEST(PersistenceCrashTest, KilledWriterLosesNoAcknowledgedRecord) {
  testing::TempDir dir;
  const std::string snapshot = dir.File("snapshot.json");
  const std::string wal = dir.File("wal.log");
  std::mt19937 rng(12345);

  uint32_t next = 0;  // records the log holds so far
  for (int round = 0; round < 10; round++) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      AppendForever(snapshot, wal, next, fds[1]);
    }
    ::close(fds[1]);

    // Let it run for a while, then kill it wherever it is.
    const uint32_t wanted = next + 10 + rng() % 30;
    int64_t acked = -1;
    uint32_t n;
    while (acked < static_cast<int64_t>(wanted) && ::read(fds[0], &n, sizeof(n)) == sizeof(n)) acked = n;
    ::usleep(rng() % 3000);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child failed with status " << status;
    while (::read(fds[0], &n, sizeof(n)) == sizeof(n)) acked = n;  // acks sent before death
    ::close(fds[0]);
    ASSERT_GE(acked, static_cast<int64_t>(wanted));

    SnapshotWALBackend backend({.snapshot_path = snapshot, .wal_path = wal});
    uint32_t replayed = 0;
    Error err = backend.ReplayWAL([&](WALOp& op) -> Result<WALReplayAction> {
      const WALOp want = Record(replayed);
      EXPECT_EQ(op.id, want.id);
      EXPECT_EQ(op.values, want.values);
      replayed++;
      return WALReplayAction::kApplied;
    });
    ASSERT_TRUE(err.ok()) << err.message();
    // Every acknowledged record is back; at most the batch in flight beyond.
    EXPECT_GE(replayed, static_cast<uint32_t>(acked + 1)) << "round " << round;
    EXPECT_LE(replayed, static_cast<uint32_t>(acked + 4)) << "round " << round;
    next = replayed;
  }
}

}  // namespace
}  // namespace brindlow::core
