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

#include "common/fault_file_system.h"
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
    // Every acknowledged record is back; beyond it at most the unit in
    // flight, whole: the single record or the batch of three, never part of
    // the batch.
    EXPECT_GE(replayed, static_cast<uint32_t>(acked + 1)) << "round " << round;
    EXPECT_LE(replayed, static_cast<uint32_t>(acked + 4)) << "round " << round;
    EXPECT_NE(replayed, static_cast<uint32_t>(acked + 3)) << "round " << round;
    next = replayed;
  }
}

// A batch of 16,000 records is one write of many lines. A crash in the
// middle of it leaves its first lines whole in the log; the call was never
// acknowledged, so none of them may come back. The child dies by SIGKILL
// after a given part of the batch reached the file.
TEST(PersistenceCrashTest, BatchKilledMidWriteComesBackWholeOrNotAtAll) {
  testing::TempDir dir;
  const std::string snapshot = dir.File("snapshot.json");
  const std::string wal = dir.File("wal.log");
  constexpr uint32_t kBatch = 16000;
  uint32_t singles = 0;
  for (const double part : {0.0, 0.01, 0.5, 0.79, 0.999}) {
    SCOPED_TRACE(part);
    std::vector<WALOp> batch;
    for (uint32_t i = 0; i < kBatch; i++) {
      WALOp op;
      op.op = "upsert";
      op.id = "batch-" + std::to_string(i);
      op.values = {static_cast<double>(i), 1, 2, 3};
      batch.push_back(std::move(op));
    }
    std::string bytes;
    ASSERT_TRUE(EncodeWALOp(batch[0], &bytes).ok());
    const size_t approx = bytes.size() * kBatch;

    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      testing::FaultFileSystem fs;
      SnapshotWALBackend backend({.snapshot_path = snapshot, .wal_path = wal, .file_system = &fs});
      if (!backend.AppendWAL(Record(singles)).ok()) _exit(2);
      fs.Inject({.op = testing::FileOp::kWrite,
                 .path = "wal.log",
                 .written = static_cast<size_t>(part * static_cast<double>(approx)),
                 .kill = true});
      (void)backend.AppendWALBatch(batch);
      _exit(3);  // never reached: the write above kills the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;
    singles++;

    // Every acknowledged record, nothing of the batch, in every round.
    SnapshotWALBackend backend({.snapshot_path = snapshot, .wal_path = wal});
    uint32_t replayed = 0, from_batch = 0;
    Error err = backend.ReplayWAL([&](WALOp& op) -> Result<WALReplayAction> {
      if (op.id.rfind("batch-", 0) == 0) {
        from_batch++;
      } else {
        EXPECT_EQ(op.id, Record(replayed).id);
        replayed++;
      }
      return WALReplayAction::kApplied;
    });
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(replayed, singles);
    EXPECT_EQ(from_batch, 0u) << "records of a batch that was never acknowledged came back";
  }
  // The log still takes a whole batch after all that.
  SnapshotWALBackend backend({.snapshot_path = snapshot, .wal_path = wal});
  ASSERT_TRUE(backend.AppendWALBatch({Record(singles), Record(singles + 1)}).ok());
  uint32_t replayed = 0;
  ASSERT_TRUE(backend
                  .ReplayWAL([&](WALOp& op) -> Result<WALReplayAction> {
                    EXPECT_EQ(op.id, Record(replayed).id);
                    replayed++;
                    return WALReplayAction::kApplied;
                  })
                  .ok());
  EXPECT_EQ(replayed, singles + 2);
}

// A snapshot of several MiB reaches its file in many writes. A crash at any
// of them leaves the previous snapshot whole, and the next snapshot is
// written over what the crash left behind.
TEST(PersistenceCrashTest, SnapshotKilledMidWriteLeavesThePreviousOneWhole) {
  testing::TempDir dir;
  const std::string snapshot = dir.File("snapshot.json");
  const std::string wal = dir.File("wal.log");
  std::vector<index::Vector> big(3000);
  for (size_t i = 0; i < big.size(); i++) {
    big[i].id = "vec-" + std::to_string(i);
    for (int d = 0; d < 128; d++) big[i].values.push_back(static_cast<float>(i) / 7.0f + static_cast<float>(d) / 3.0f);
  }
  const std::vector<index::Vector> previous = {{"old", {1, 2}, {}}, {"older", {3, 4}, {}}};
  struct Case {
    const char* name;
    int skip;  // writes of the snapshot that complete first
    size_t written;
  } cases[] = {{"first write, nothing written", 0, 0},
               {"first write, part written", 0, 1000},
               {"a middle write", 3, 70000},
               {"a late write", 6, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      SnapshotWALBackend backend({.snapshot_path = snapshot, .wal_path = wal});
      ASSERT_TRUE(backend.SaveSnapshot(SnapshotOf(previous)).ok());
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      testing::FaultFileSystem fs;
      // One encoding thread: the snapshot then reaches the file in the same
      // writes on any machine (more threads write more, smaller pieces).
      SnapshotWALBackend backend({.snapshot_path = snapshot, .wal_path = wal, .file_system = &fs, .codec_threads = 1});
      fs.Inject({.op = testing::FileOp::kWrite, .path = "snapshot.json", .skip = c.skip, .written = c.written,
                 .kill = true});
      (void)backend.SaveSnapshot(SnapshotOf(big));
      _exit(3);  // never reached: a write above kills the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with status " << status;

    SnapshotWALBackend backend({.snapshot_path = snapshot, .wal_path = wal});
    Result<SnapshotVectors> loaded = backend.LoadSnapshot();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(*loaded, (SnapshotVectors{{"old", {1, 2}}, {"older", {3, 4}}}));

    ASSERT_TRUE(backend.SaveSnapshot(SnapshotOf(big)).ok());
    loaded = backend.LoadSnapshot();
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    ASSERT_EQ(loaded->size(), big.size());
    EXPECT_EQ(loaded->at("vec-2999"), big[2999].values);
  }
}

}  // namespace
}  // namespace brindlow::core
