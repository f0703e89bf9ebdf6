// Writers that meet a batch across shards on its IDs keep what they were
// answered. While the batch runs, other clients delete some of its IDs,
// write others with values of their own, and send others again with the
// batch's very values; then the batch fails (a full disk, its put-back
// failing too) or the process dies with its intent pending, at each of its
// steps. Neither the put-back nor the roll-back at the next open may undo a
// write that was answered: those writes wait until the batch is cleared or
// put back. On each store.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/fault_file_system.h"
#include "common/pause_file_system.h"
#include "common/temp_dir.h"
#include "core/shard/internal/id_locks.h"
#include "core/shard/sharded_service.h"
#include "index/vector_index.h"
#include "service/service_test_util.h"

namespace brindlow::core {
namespace {

using namespace std::chrono_literals;
using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using brindlow::testing::PauseFileSystem;
using brindlow::testing::TempDir;
using shard_internal::LayoutInternals;

constexpr int kShards = 3;
constexpr int kStored = 30;

struct StoreCase {
  const char* name;
  config::StoreKind kind;
  const char* part_file;  // the file a shard's part of a write goes to
  bool replaces;          // an add of a stored ID replaces it (else: "already exists")
};
constexpr StoreCase kStores[] = {
    {"memory", config::StoreKind::kMemory, "wal.log", false},
    {"file", config::StoreKind::kFile, "vectors.dat", false},
    {"segment", config::StoreKind::kSegment, "segment-", true},
};

// Three shards of the store in dir, every file through fs, intents kept in
// dir, one shard at a time (in order: shard 0's part first).
Result<std::unique_ptr<ShardedService>> OpenLayout(const TempDir& dir, FileSystem* fs, config::StoreKind kind) {
  ServiceOptions base;
  base.max_vector_dim = 4;
  base.max_k = 50;
  base.vector_store = kind;
  base.vector_path = dir.File("vectors");
  base.snapshot_path = dir.File("data/snapshot.json");
  base.wal_path = dir.File("data/wal.log");
  base.snapshot_every = 1000;
  std::vector<ShardHandle> handles;
  for (int i = 0; i < kShards; i++) {
    std::shared_ptr<Service> s = testing::MustOpenOnDisk(ShardServiceOptions(base, i), fs);
    if (!s) return Error::New(ErrorCode::kInternal, fmt::format("shard {} did not open", i));
    handles.push_back(ShardHandle{s, nullptr});
  }
  return NewShardedServiceFromShards(std::move(handles), {}, ShardRouting::kModulo, 1, LayoutFiles{dir.path(), fs});
}

std::string Stored(int i) { return fmt::format("r-{:02d}", i); }
std::string Fresh(int i) { return fmt::format("n-{:02d}", i); }
std::vector<double> Before(int i) { return {double(i), 0, 0, 0}; }

// The stored vectors, and the batch: as many new ones, and each stored one
// replaced where the store replaces.
std::vector<index::Vector> StoredVectors() {
  std::vector<index::Vector> out;
  for (int i = 0; i < kStored; i++) out.push_back({Stored(i), Before(i), {}});
  return out;
}
std::vector<index::Vector> Batch(const StoreCase& store) {
  std::vector<index::Vector> out;
  for (int i = 0; store.replaces && i < kStored; i++) out.push_back({Stored(i), {double(i), 1, 1, 1}, {}});
  for (int i = 0; i < kStored; i++) out.push_back({Fresh(i), {double(i), 2, 2, 2}, {}});
  return out;
}

// Another client's write to one of the batch's IDs.
struct Rival {
  std::string what;
  std::string id;
  bool remove = false;
  std::vector<double> values;  // unless remove
};

// On every shard: the batch's own values sent again for a new ID, and a new
// ID written with other values; where the store replaces, also a delete,
// an update to other values and the batch's values sent again for a
// replaced ID.
std::vector<Rival> Rivals(const ShardedService& layout, const StoreCase& store) {
  std::vector<Rival> out;
  for (int s = 0; s < kShards; s++) {
    std::vector<int> stored, fresh;
    for (int i = 0; i < kStored; i++) {
      if (layout.ShardForID(Stored(i)) == s) stored.push_back(i);
      if (layout.ShardForID(Fresh(i)) == s) fresh.push_back(i);
    }
    EXPECT_GE(stored.size(), 3u);
    EXPECT_GE(fresh.size(), 2u);
    if (stored.size() < 3 || fresh.size() < 2) continue;
    if (store.replaces) {
      out.push_back({fmt::format("delete on shard {}", s), Stored(stored[0]), true, {}});
      out.push_back({fmt::format("update on shard {}", s), Stored(stored[1]), false, {double(stored[1]), 9, 9, 9}});
      out.push_back(
          {fmt::format("same values on shard {}", s), Stored(stored[2]), false, {double(stored[2]), 1, 1, 1}});
    }
    out.push_back({fmt::format("same new vector on shard {}", s), Fresh(fresh[0]), false, {double(fresh[0]), 2, 2, 2}});
    out.push_back(
        {fmt::format("other new vector on shard {}", s), Fresh(fresh[1]), false, {double(fresh[1]), 8, 8, 8}});
  }
  return out;
}

Error Send(ShardedService& layout, const Rival& r) {
  return r.remove ? layout.DeleteVector(r.id) : layout.AddVector(r.id, r.values);
}

// The layout holds what each answered rival wrote, and every other ID of
// the batch as it was before the batch.
void ExpectAnsweredRivalsAndNoBatch(ShardedService& layout, const std::vector<Rival>& rivals,
                                    const std::set<size_t>& answered, const std::string& when) {
  SCOPED_TRACE(when);
  std::set<std::string> touched;
  for (size_t k = 0; k < rivals.size(); k++) {
    const Rival& r = rivals[k];
    touched.insert(r.id);
    if (!answered.contains(k)) continue;
    Result<index::Vector> got = layout.GetVector(r.id);
    if (r.remove) {
      EXPECT_TRUE(!got.ok() && got.error().Is(index::ErrVectorNotFound)) << r.what << ": " << r.id << " came back";
    } else {
      ASSERT_TRUE(got.ok()) << r.what << ": " << got.error().message();
      EXPECT_EQ(got->values, r.values) << r.what << ": " << r.id;
    }
  }
  for (int i = 0; i < kStored; i++) {
    if (!touched.contains(Stored(i))) {
      Result<index::Vector> got = layout.GetVector(Stored(i));
      ASSERT_TRUE(got.ok()) << Stored(i) << ": " << got.error().message();
      EXPECT_EQ(got->values, Before(i)) << Stored(i);
    }
    if (!touched.contains(Fresh(i))) {
      EXPECT_TRUE(layout.GetVector(Fresh(i)).error().Is(index::ErrVectorNotFound)) << Fresh(i);
    }
  }
}

// Sends every rival on a thread of its own, while the batch is held, and
// waits until each has been answered or waits for the batch's IDs. done is
// called with each answer.
std::vector<std::thread> SendRivals(ShardedService& layout, const std::vector<Rival>& rivals,
                                    std::function<void(size_t, const Error&)> done, std::atomic<size_t>* answered) {
  std::vector<std::thread> threads;
  for (size_t k = 0; k < rivals.size(); k++) {
    threads.emplace_back([&layout, &rivals, done, answered, k] {
      Error err = Send(layout, rivals[k]);
      done(k, err);
      (*answered)++;
    });
  }
  // Every rival answered or waiting on the batch's IDs; the caller's
  // checks tell a rival that neither did.
  (void)brindlow::testing::WaitUntil(
      [&] { return answered->load() + LayoutInternals::Locks(layout).waiting() >= rivals.size(); });
  return threads;
}

class ShardBatchRaceTest : public ::testing::TestWithParam<StoreCase> {};

// The batch's part on shard 2 finds the disk full (and, in the second case,
// so does shard 0's put-back, once): the batch answers an error, and every
// rival's answered write stands, live and after a restart.
TEST_P(ShardBatchRaceTest, AFailedBatchUndoesOnlyItsOwnWrites) {
  const std::string part = GetParam().part_file;
  for (bool put_back_fails : {false, true}) {
    SCOPED_TRACE(put_back_fails ? "the put-back fails once too" : "the batch fails");
    TempDir dir;
    FaultFileSystem faults;
    PauseFileSystem fs(&faults);
    auto opened = OpenLayout(dir, &fs, GetParam().kind);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<ShardedService> layout = std::move(*opened);
    ASSERT_TRUE(layout->AddVectors(StoredVectors()).ok());
    const std::vector<Rival> rivals = Rivals(*layout, GetParam());

    faults.Inject({.op = FileOp::kWrite, .path = "shard-0002/" + part, .errnum = ENOSPC});
    if (put_back_fails)
      faults.Inject({.op = FileOp::kWrite, .path = "shard-0000/" + part, .skip = 1, .errnum = ENOSPC});
    fs.Arm(PauseFileSystem::Op::kWrite, "shard-0002/" + part);
    Error batch_err;
    std::thread batch([&] { batch_err = layout->AddVectors(Batch(GetParam())); });
    ASSERT_TRUE(fs.WaitHeld());

    std::mutex mu;
    std::vector<Error> answers(rivals.size());
    std::atomic<size_t> answered{0};
    std::vector<std::thread> threads = SendRivals(
        *layout, rivals,
        [&](size_t k, const Error& err) {
          std::lock_guard lock(mu);
          answers[k] = err;
        },
        &answered);
    fs.Release();
    batch.join();
    for (std::thread& t : threads) t.join();
    EXPECT_NE(batch_err.message().find("no space left on device"), std::string::npos) << batch_err.message();

    std::set<size_t> ok;
    for (size_t k = 0; k < rivals.size(); k++) {
      EXPECT_TRUE(answers[k].ok()) << rivals[k].what << ": " << answers[k].message();
      if (answers[k].ok()) ok.insert(k);
    }
    ExpectAnsweredRivalsAndNoBatch(*layout, rivals, ok, "live");
    ASSERT_TRUE(layout->Close().ok());
    layout.reset();
    faults.ClearFaults();
    opened = OpenLayout(dir, &faults, GetParam().kind);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    ExpectAnsweredRivalsAndNoBatch(**opened, rivals, ok, "after a restart");
  }
}

// The process dies with the batch's intent pending, at each step, while
// the rivals run: what they were answered survives the roll-back at the
// next open, and the batch is gone whole.
TEST_P(ShardBatchRaceTest, AKilledBatchRolledBackAtOpenUndoesOnlyItsOwnWrites) {
  const std::string part = GetParam().part_file;
  const struct {
    const char* name;
    PauseFileSystem::Op op;
    std::string path;
  } steps[] = {
      {"before any shard's part", PauseFileSystem::Op::kWrite, "shard-0000/" + part},
      {"after shard 0's part", PauseFileSystem::Op::kWrite, "shard-0001/" + part},
      {"after shard 1's part", PauseFileSystem::Op::kWrite, "shard-0002/" + part},
      {"while the last shard's part is synced", PauseFileSystem::Op::kSync, "shard-0002/" + part},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    TempDir dir;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto say = [fd = fds[1]](const std::string& line) {
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
      };
      PauseFileSystem fs(FileSystem::Default());
      auto layout = OpenLayout(dir, &fs, GetParam().kind);
      if (!layout.ok() || !(*layout)->AddVectors(StoredVectors()).ok()) ::_exit(3);
      const std::vector<Rival> rivals = Rivals(**layout, GetParam());
      fs.Arm(step.op, step.path);
      std::thread batch([&] { (void)(*layout)->AddVectors(Batch(GetParam())); });
      if (!fs.WaitHeld()) ::_exit(5);
      std::atomic<size_t> answered{0};
      std::vector<std::thread> threads = SendRivals(
          **layout, rivals,
          [&](size_t k, const Error& err) {
            if (err.ok()) say(fmt::format("a {}\n", k));
          },
          &answered);
      say("ready\n");
      for (;;) ::pause();
    }
    ::close(fds[1]);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (text.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fds[0], POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    ASSERT_NE(text.find("ready\n"), std::string::npos) << "the child stopped early, status " << status;

    std::set<size_t> answered;
    for (size_t at = 0; (at = text.find("a ", at)) != std::string::npos; at += 2) {
      answered.insert(std::stoul(text.substr(at + 2)));
    }
    auto layout = OpenLayout(dir, FileSystem::Default(), GetParam().kind);
    ASSERT_TRUE(layout.ok()) << layout.error().message();
    ExpectAnsweredRivalsAndNoBatch(**layout, Rivals(**layout, GetParam()), answered, "after the roll-back");
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ShardBatchRaceTest, ::testing::ValuesIn(kStores),
                         [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindlow::core
