// Compaction of the segment store: when a pass runs, what it merges within
// and over its budget, what the names and generations become, how a pass
// meets a commit or a Close, and when superseded files go.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/file_util.h"
#include "common/fault_file_system.h"
#include "common/file_bytes.h"
#include "common/power_cut_file_system.h"
#include "common/pause_file_system.h"
#include "common/temp_dir.h"
#include "core/storage/segment_vector_store.h"
#include "fmt/format.h"
#include "index/vector_index.h"

namespace brindlow::core {
namespace {

using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using brindlow::testing::ReadBytes;
using brindlow::testing::TempDir;

std::string Seg(uint64_t g) { return SegmentFileName(g, false); }
std::string Compact(uint64_t g) { return SegmentFileName(g, true); }

// Each single-value record of a three-byte ID takes 20 bytes.
constexpr uint64_t kRecord = 20;

std::string ID(int i) { return fmt::format("v{:02d}", i); }

class Compaction : public ::testing::TestWithParam<uint64_t> {
 protected:
  std::shared_ptr<SegmentVectorStore> Open(FileSystem* fs = nullptr) {
    Result<std::shared_ptr<SegmentVectorStore>> s =
        NewSegmentVectorStore(dir_.path(), {.location_capacity = GetParam(), .file_system = fs});
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : nullptr;
  }

  SegmentStoreManifest Manifest() const { return *DecodeSegmentStoreManifest(ReadBytes(dir_.File("manifest.json"))); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(dir_.File(name)); }

  // Every live vector of s by ID, its one value each.
  static std::map<std::string, double> Contents(const SegmentVectorStore& s) {
    std::map<std::string, double> out;
    for (const index::Vector& v : s.ListVectors()) out[v.id] = v.values.at(0);
    return out;
  }

  TempDir dir_;
};

INSTANTIATE_TEST_SUITE_P(Modes, Compaction, ::testing::Values(0, 1024),
                         [](const auto& info) { return info.param == 0 ? "Memory" : "Table"; });

void WaitIdle(SegmentVectorStore& s) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!s.CompactionIdleForTesting()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "compaction never went idle";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A one-shot gate: Wait blocks until Open.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // False when the gate stays shut for ten seconds.
  bool WaitOpen() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Compacts from four files on; the first pass waits once its copy is
// written: `copied` opens, and the pass goes on to its swap when `resume`
// opens. passes counts the passes that reached that point.
void HoldTheFirstCopy(SegmentVectorStore& s, std::atomic<int>& passes, Gate& copied, Gate& resume) {
  s.SetCompactionForTesting(4, kSegmentCompactBudgetBytes, [&passes, &copied, &resume] {
    if (passes.fetch_add(1) > 0) return;
    copied.Open();
    resume.Wait();
  });
}

TEST_P(Compaction, ThirtyTwoFilesBecomeOneCompactFileOfTheNextGeneration) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  std::map<std::string, double> want;
  for (int i = 1; i <= 31; i++) {
    ASSERT_TRUE(s->UpsertVector({ID(i), {double(i)}, {}}).ok());
    want[ID(i)] = i;
  }
  WaitIdle(*s);
  EXPECT_EQ(s->DiskStats().compactions, 0u);
  EXPECT_EQ(Manifest().segments.size(), 31u);

  ASSERT_TRUE(s->UpsertVector({ID(0), {0}, {}}).ok());
  want[ID(0)] = 0;
  WaitIdle(*s);
  const DiskStoreStats st = s->DiskStats();
  EXPECT_EQ(st.compactions, 1u);
  EXPECT_EQ(st.segments, 1u);
  EXPECT_EQ(Manifest().segments, std::vector<std::string>{Compact(33)});
  EXPECT_EQ(Manifest().next_generation, 33u);  // a whole pass takes no generation
  EXPECT_EQ(std::filesystem::file_size(dir_.File(Compact(33))), 32 * kRecord);
  // No read was running: the superseded files are gone already.
  for (uint64_t g = 1; g <= 32; g++) EXPECT_FALSE(Exists(Seg(g))) << g;

  // The next commit's segment carries the same number; the compact file's
  // vectors come first in the walk, by ID.
  ASSERT_TRUE(s->UpsertVector({"a", {-1}, {}}).ok());
  want["a"] = -1;
  EXPECT_TRUE(Exists(Seg(33)));
  EXPECT_EQ(Manifest().segments, (std::vector<std::string>{Compact(33), Seg(33)}));
  std::vector<std::string> order;
  ASSERT_TRUE(s->RangeVectors32([&](std::string_view id, std::span<const float>) {
                 order.emplace_back(id);
                 return true;
               }).ok());
  ASSERT_EQ(order.size(), 33u);
  EXPECT_EQ(order.front(), ID(0));
  EXPECT_EQ(order[31], ID(31));
  EXPECT_EQ(order.back(), "a");
  EXPECT_EQ(Contents(*s), want);

  s.reset();
  s = Open();
  EXPECT_EQ(Contents(*s), want);
}

TEST_P(Compaction, BudgetDecidesBetweenOneFileAndAMergedRun) {
  struct Case {
    std::string name;
    uint64_t budget;
    std::vector<std::string> listed;
    uint64_t next_generation;
  };
  // Four files of one 20-byte record each: 80 live bytes.
  const Case cases[] = {
      {"budget met exactly", 4 * kRecord, {Compact(5)}, 5},
      {"one byte over", 4 * kRecord - 1, {Compact(5), Seg(4)}, 6},  // the three oldest fit
      {"no limit", 0, {Compact(5)}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    auto s = Open();
    ASSERT_NE(s, nullptr);
    s->SetCompactionForTesting(4, c.budget, nullptr);
    for (int i = 1; i <= 4; i++) ASSERT_TRUE(s->UpsertVector({ID(i), {double(i)}, {}}).ok());
    WaitIdle(*s);
    EXPECT_EQ(Manifest().segments, c.listed);
    EXPECT_EQ(Manifest().next_generation, c.next_generation);
    EXPECT_EQ(s->DiskStats().compactions, 1u);
    const std::map<std::string, double> want = {{ID(1), 1}, {ID(2), 2}, {ID(3), 3}, {ID(4), 4}};
    EXPECT_EQ(Contents(*s), want);
    // The next commit never reuses a listed name.
    ASSERT_TRUE(s->UpsertVector({"z", {9}, {}}).ok());
    EXPECT_EQ(Manifest().segments.back(), Seg(c.next_generation));
    s.reset();
    s = Open();
    EXPECT_EQ(Contents(*s).size(), 5u);
  }
}

TEST_P(Compaction, EveryVectorDeletedLeavesAnEmptyCompactFile) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->SetCompactionForTesting(4, kSegmentCompactBudgetBytes, nullptr);
  ASSERT_TRUE(s->UpsertVector({"a", {1}, {}}).ok());
  ASSERT_TRUE(s->UpsertVector({"b", {2}, {}}).ok());
  ASSERT_TRUE(s->DeleteVector("a").ok());
  ASSERT_TRUE(s->DeleteVector("b").ok());
  WaitIdle(*s);
  EXPECT_EQ(Manifest().segments, std::vector<std::string>{Compact(5)});
  EXPECT_EQ(std::filesystem::file_size(dir_.File(Compact(5))), 0u);
  EXPECT_EQ(*s->VectorCount(), 0);
  s.reset();
  s = Open();
  EXPECT_EQ(*s->VectorCount(), 0);
  EXPECT_TRUE(s->GetVector("a").error().Is(index::ErrVectorNotFound));
}

TEST_P(Compaction, AMergedRunKeepsItsDeletesAcrossAReplay) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->SetCompactionForTesting(4, 100, nullptr);
  // The first file holds more than half the budget: it stays out of every
  // run, with its copy of x.
  ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{{"big", std::vector<double>(20, 1.0), {}}, {"x", {7}, {}}})
                  .ok());
  ASSERT_TRUE(s->DeleteVector("x").ok());
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(s->UpsertVector({id, {3}, {}}).ok());
  WaitIdle(*s);
  EXPECT_EQ(Manifest().segments, (std::vector<std::string>{Seg(1), Compact(6)}));
  // The merged file holds a, b and c, and the delete of x.
  EXPECT_EQ(std::filesystem::file_size(dir_.File(Compact(6))), 3 * 18 + 14u);
  s.reset();
  // A replaying open (the table's marker gone) must not bring x back.
  std::filesystem::remove(dir_.File("locations.hash.manifest"));
  s = Open();
  EXPECT_TRUE(s->GetVector("x").error().Is(index::ErrVectorNotFound));
  EXPECT_EQ(*s->VectorCount(), 4);
}

TEST_P(Compaction, ManySmallCommitsKeepTheFileCountBounded) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  constexpr uint64_t kBudget = 200;
  constexpr int kCommits = 120;
  s->SetCompactionForTesting(4, kBudget, nullptr);
  std::map<std::string, double> want;
  for (int i = 0; i < kCommits; i++) {
    // Some commits replace an earlier vector, so files also hold stale bytes.
    const std::string id = ID(i % 3 == 0 ? i / 3 : 100 + i);
    ASSERT_TRUE(s->UpsertVector({id, {double(i)}, {}}).ok());
    want[id] = i;
    WaitIdle(*s);
  }
  const uint64_t live = want.size() * kRecord;
  // The file count follows the live bytes (about one file per half budget,
  // plus a run still short of the threshold), not the 120 commits.
  EXPECT_LE(Manifest().segments.size(), live / (kBudget / 2) + 4);
  EXPECT_GT(s->DiskStats().compactions, 10u);
  EXPECT_EQ(Contents(*s), want);
  s.reset();
  std::filesystem::remove(dir_.File("locations.hash.manifest"));
  s = Open();
  EXPECT_EQ(Contents(*s), want);
}

TEST_P(Compaction, ACommitDuringTheCopyLeavesThePassToFinish) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  Gate copied, resume;
  std::atomic<int> passes{0};
  HoldTheFirstCopy(*s, passes, copied, resume);
  for (int i = 1; i <= 4; i++) ASSERT_TRUE(s->UpsertVector({ID(i), {double(i)}, {}}).ok());
  copied.Wait();
  // The copy holds no lock: the commit goes through while the pass waits,
  // and takes the generation the compact file is named by.
  ASSERT_TRUE(s->UpsertVector({ID(5), {5}, {}}).ok());
  resume.Open();
  WaitIdle(*s);
  EXPECT_EQ(passes.load(), 1);
  EXPECT_EQ(Manifest().segments, (std::vector<std::string>{Compact(5), Seg(5)}));
  EXPECT_EQ(Manifest().next_generation, 6u);
  EXPECT_EQ(s->DiskStats().compactions, 1u);
  for (uint64_t g = 1; g <= 4; g++) EXPECT_FALSE(Exists(Seg(g))) << g;
  EXPECT_EQ(Contents(*s).size(), 5u);
  // The next commit takes a number no listed file carries.
  ASSERT_TRUE(s->UpsertVector({ID(6), {6}, {}}).ok());
  EXPECT_EQ(Manifest().segments.back(), Seg(6));
}

// Writes that never pause for as long as a copy takes must not hold a pass
// off: commits that replace, delete and add IDs of the copied files while the
// pass copies leave it to finish, every read then gives the newest state, and
// so do both reopen paths (the saved locations, and a replay in which the
// compact file's records and delete records must yield to the newer
// segments). The live bytes the pass counts decide the next pass, which
// shows whether they hold only what stayed live in the compact file.
TEST_P(Compaction, ChangesDuringTheCopyWinOverTheCompactFile) {
  struct Case {
    std::string name;
    uint64_t budget;
    bool split;  // v03 and v04 in commits of their own
    uint64_t first;  // the first pass's compact file
    std::vector<std::string> after_first;  // listed once the first pass is done
    uint64_t next_generation;
    std::vector<std::string> after_second;
  };
  // The commits write big (96 bytes), v01, v02, then v03 and v04 (176 live
  // bytes); during the first pass's copy come v01 again, the delete of v02,
  // then v03 again with the new v09.
  const Case cases[] = {
      {"whole", 176, false, 5, {Compact(5), Seg(5), Seg(6), Seg(7)}, 8, {Compact(8)}},
      // big holds more than half the budget and stays out of the run.
      {"run", 100, true, 6, {Seg(1), Compact(6), Seg(6), Seg(7), Seg(8)}, 9, {Seg(1), Compact(9)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    TempDir copies;
    const std::string saved = copies.File("saved"), replayed = copies.File("replayed");
    Gate first_copied, second_copied, resume_first, resume_second;
    auto s = Open();
    ASSERT_NE(s, nullptr);
    // A failed assertion must not leave the worker held, or Close would
    // wait for it.
    struct Resume {
      Gate& first;
      Gate& second;
      ~Resume() {
        first.Open();
        second.Open();
      }
    } resume_on_exit{resume_first, resume_second};
    std::atomic<int> passes{0};
    s->SetCompactionForTesting(4, c.budget, [&] {
      if (const int pass = passes.fetch_add(1); pass == 0) {
        first_copied.Open();
        resume_first.Wait();
      } else if (pass == 1) {
        second_copied.Open();
        resume_second.Wait();
      }
    });
    ASSERT_TRUE(s->UpsertVector({"big", std::vector<double>(20, 1.0), {}}).ok());
    ASSERT_TRUE(s->UpsertVector({ID(1), {1}, {}}).ok());
    ASSERT_TRUE(s->UpsertVector({ID(2), {2}, {}}).ok());
    if (c.split) {
      ASSERT_TRUE(s->UpsertVector({ID(3), {3}, {}}).ok());
      ASSERT_TRUE(s->UpsertVector({ID(4), {4}, {}}).ok());
    } else {
      ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{{ID(3), {3}, {}}, {ID(4), {4}, {}}}).ok());
    }
    ASSERT_TRUE(first_copied.WaitOpen());
    ASSERT_TRUE(s->UpsertVector({ID(1), {101}, {}}).ok());
    ASSERT_TRUE(s->DeleteVector(ID(2)).ok());
    ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{{ID(3), {103}, {}}, {ID(9), {9}, {}}}).ok());
    resume_first.Open();

    // The second pass has copied and not swapped yet: the store is as the
    // first pass left it.
    ASSERT_TRUE(second_copied.WaitOpen()) << "no second pass";
    EXPECT_EQ(Manifest().segments, c.after_first);
    EXPECT_EQ(Manifest().next_generation, c.next_generation);
    EXPECT_TRUE(Exists(Compact(c.first)));
    EXPECT_EQ(s->DiskStats().compactions, 1u);
    const std::map<std::string, double> want = {{"big", 1}, {ID(1), 101}, {ID(3), 103}, {ID(4), 4}, {ID(9), 9}};
    EXPECT_EQ(Contents(*s), want);
    EXPECT_TRUE(s->GetVector(ID(2)).error().Is(index::ErrVectorNotFound));
    EXPECT_EQ(*s->VectorCount(), 5);
    std::map<std::string, float> walked;
    ASSERT_TRUE(s->RangeVectors32([&](std::string_view id, std::span<const float> values) {
                   EXPECT_TRUE(walked.emplace(std::string(id), values[0]).second) << id << " twice";
                   return true;
                 }).ok());
    EXPECT_EQ(walked.size(), want.size());
    for (const auto& [id, value] : want) EXPECT_EQ(walked[id], value) << id;
    ASSERT_TRUE(s->SaveRecoveryIndex().ok());
    std::filesystem::copy(dir_.path(), saved, std::filesystem::copy_options::recursive);
    std::filesystem::copy(dir_.path(), replayed, std::filesystem::copy_options::recursive);
    std::filesystem::remove(replayed + "/locations.idx");
    std::filesystem::remove(replayed + "/locations.hash.manifest");
    resume_second.Open();

    WaitIdle(*s);
    EXPECT_EQ(Manifest().segments, c.after_second);
    EXPECT_EQ(s->DiskStats().compactions, 2u);
    EXPECT_EQ(Contents(*s), want);
    s.reset();

    for (const auto& [path, trusted] : {std::pair{saved, true}, std::pair{replayed, false}}) {
      SCOPED_TRACE(path);
      auto reopened = NewSegmentVectorStore(path, {.location_capacity = GetParam()});
      ASSERT_TRUE(reopened.ok()) << reopened.error().message();
      EXPECT_EQ((*reopened)->RecoveryIndexLoaded(), trusted);
      EXPECT_EQ(Contents(**reopened), want);
      EXPECT_TRUE((*reopened)->GetVector(ID(2)).error().Is(index::ErrVectorNotFound));
      EXPECT_EQ(*(*reopened)->VectorCount(), 5);
    }
    s = Open();
    EXPECT_EQ(Contents(*s), want);
  }
}

// A power loss at each sync of the swap of a pass that commits overtook,
// taking back any choice of the renames no directory sync covered yet: every
// commit was acknowledged before the cut, so every reopen holds them all.
TEST_P(Compaction, PowerLossDuringASwapAfterCommitsLosesNothing) {
  const std::map<std::string, double> want = {{ID(1), 101}, {ID(3), 3}, {ID(4), 4}, {ID(9), 9}};
  int sync_points = 0;
  for (int at = 1; at < 16; at++) {
    SCOPED_TRACE("sync " + std::to_string(at));
    TempDir dir;
    const std::string path = dir.File("store");
    testing::PowerCutFileSystem fs;
    std::vector<testing::PendingRename> pending;
    {
      auto opened = NewSegmentVectorStore(path, {.location_capacity = GetParam(), .file_system = &fs});
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      std::shared_ptr<SegmentVectorStore> s = *opened;
      Gate copied, resume;
      std::atomic<int> passes{0};
      HoldTheFirstCopy(*s, passes, copied, resume);
      for (int i = 1; i <= 4; i++) ASSERT_TRUE(s->UpsertVector({ID(i), {double(i)}, {}}).ok());
      copied.Wait();
      ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{{ID(1), {101}, {}}, {ID(9), {9}, {}}}).ok());
      ASSERT_TRUE(s->DeleteVector(ID(2)).ok());
      // Three files listed after the swap: no second pass.
      fs.DieAtSync(at);
      resume.Open();
      WaitIdle(*s);
      if (!fs.dead()) {
        EXPECT_EQ(s->DiskStats().compactions, 1u);
        break;  // past the swap's last sync
      }
      pending = fs.Pending();
    }
    sync_points++;
    for (uint32_t lost = 0; lost < (1u << pending.size()); lost++) {
      SCOPED_TRACE("renames taken back " + std::to_string(lost));
      const std::string copy = dir.File("copy-" + std::to_string(lost));
      std::filesystem::copy(path, copy, std::filesystem::copy_options::recursive);
      testing::UndoRenames(pending, lost, path, copy);
      auto s = NewSegmentVectorStore(copy, {.location_capacity = GetParam()});
      ASSERT_TRUE(s.ok()) << s.error().message();
      EXPECT_EQ(Contents(**s), want);
      EXPECT_TRUE((*s)->GetVector(ID(2)).error().Is(index::ErrVectorNotFound));
    }
  }
  // The manifest's file and directory syncs, and in table mode the table's
  // and the marker's.
  EXPECT_GE(sync_points, GetParam() == 0 ? 2 : 4);
}

// A pass must not copy from locations a failure left incomplete: the records
// they lack would be gone once the copy replaces their files.
TEST_P(Compaction, NoPassRunsWhileTheLocationsAreDirty) {
  FaultFileSystem fs;
  auto s = Open(&fs);
  ASSERT_NE(s, nullptr);
  Gate copied, resume;
  std::atomic<int> passes{0};
  HoldTheFirstCopy(*s, passes, copied, resume);
  for (int i = 1; i <= 4; i++) ASSERT_TRUE(s->UpsertVector({ID(i), {double(i)}, {}}).ok());
  copied.Wait();
  // These commits ask for another pass, which runs once the first is done.
  for (int i = 5; i <= 6; i++) ASSERT_TRUE(s->UpsertVector({ID(i), {double(i)}, {}}).ok());
  // The seventh segment is listed but cannot be read back: the locations
  // lack it until the next commit rebuilds them.
  fs.Inject({.op = FileOp::kOpen, .path = Seg(7), .skip = 1});
  EXPECT_FALSE(s->UpsertVector({ID(7), {7}, {}}).ok());
  resume.Open();
  WaitIdle(*s);
  EXPECT_EQ(Manifest().segments.back(), Seg(7));
  ASSERT_TRUE(s->UpsertVector({ID(8), {8}, {}}).ok());
  WaitIdle(*s);
  std::map<std::string, double> want;
  for (int i = 1; i <= 8; i++) want[ID(i)] = i;
  EXPECT_EQ(Contents(*s), want);
  s.reset();
  std::filesystem::remove(dir_.File("locations.hash.manifest"));
  s = Open();
  EXPECT_EQ(Contents(*s), want);
}

// The copy's writes wait while any write call runs or waits for its turn, so
// a commit never queues behind them: here the pass is asked for while one
// commit is held in its delta-log sync and a second waits behind it.
TEST_P(Compaction, TheCopyWritesNothingWhileACommitRunsOrWaits) {
  FaultFileSystem fs;
  testing::PauseFileSystem log_gate(&fs);
  testing::PauseFileSystem segment_gate(&log_gate);
  auto s = Open(&segment_gate);
  ASSERT_NE(s, nullptr);
  s->SetCompactionForTesting(4, kSegmentCompactBudgetBytes, nullptr);
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(s->UpsertVector({ID(i), {double(i)}, {}}).ok());
  log_gate.Arm(testing::PauseFileSystem::Op::kSync, "delta.wal");
  std::thread first([&] { EXPECT_TRUE(s->UpsertVector({ID(4), {4}, {}}).ok()); });  // lists the fourth file
  ASSERT_TRUE(log_gate.WaitHeld());
  segment_gate.Arm(testing::PauseFileSystem::Op::kSync, Seg(5) + ".tmp");
  std::thread second([&] { EXPECT_TRUE(s->UpsertVector({ID(5), {5}, {}}).ok()); });
  ASSERT_TRUE(testing::WaitForCount([&] { return s->PendingCommitsForTesting(); }, 2));
  // The pass has chosen its files (the four listed) and opened its file.
  ASSERT_TRUE(testing::WaitForCount([&] { return static_cast<size_t>(fs.Count(FileOp::kOpen, "compact-")); }, 1));
  log_gate.Release();
  // The first commit is done and the second holds the disk: the copy has
  // still written nothing.
  ASSERT_TRUE(segment_gate.WaitHeld());
  EXPECT_EQ(fs.Count(FileOp::kWrite, "compact-"), 0);
  segment_gate.Release();
  first.join();
  second.join();
  WaitIdle(*s);
  EXPECT_GT(fs.Count(FileOp::kWrite, "compact-"), 0);
  EXPECT_EQ(Manifest().segments, (std::vector<std::string>{Compact(5), Seg(5)}));
  EXPECT_EQ(Contents(*s).size(), 5u);
}

// Writers that overlap without a pause (each commit queued before the one
// ahead of it ends) must not hold the copy off for ever: after a few commits
// in a row it writes while the next one still runs.
TEST_P(Compaction, OverlappingCommitsHoldTheCopyBackOnlyForAFew) {
  FaultFileSystem fs;
  testing::PauseFileSystem log_gate(&fs);
  // Commit n (5 to 8) is held in the sync of its segment file.
  std::vector<std::unique_ptr<testing::PauseFileSystem>> gates;
  FileSystem* top = &log_gate;
  for (uint64_t g = 5; g <= 8; g++) {
    gates.push_back(std::make_unique<testing::PauseFileSystem>(top));
    top = gates.back().get();
  }
  auto s = Open(top);
  ASSERT_NE(s, nullptr);
  s->SetCompactionForTesting(4, kSegmentCompactBudgetBytes, nullptr);
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(s->UpsertVector({ID(i), {double(i)}, {}}).ok());
  log_gate.Arm(testing::PauseFileSystem::Op::kSync, "delta.wal");
  std::vector<std::thread> writers;
  writers.emplace_back([&] { EXPECT_TRUE(s->UpsertVector({ID(4), {4}, {}}).ok()); });  // asks for the pass
  ASSERT_TRUE(log_gate.WaitHeld());
  // The copy waits for commit 4 before the commits below start to end: only
  // those that end during one wait let it go on.
  ASSERT_TRUE(testing::WaitForCount([&] { return size_t{s->CopyWaitingForTesting()}; }, 1));
  for (int n = 5; n <= 8; n++) {
    testing::PauseFileSystem& gate = *gates[n - 5];
    // Only the held commit counts, so that the next one makes two.
    ASSERT_TRUE(testing::WaitForCount([&] { return size_t{s->PendingCommitsForTesting() == 1}; }, 1));
    gate.Arm(testing::PauseFileSystem::Op::kSync, Seg(n) + ".tmp");
    writers.emplace_back([&, n] { EXPECT_TRUE(s->UpsertVector({ID(n), {double(n)}, {}}).ok()); });
    ASSERT_TRUE(testing::WaitForCount([&] { return s->PendingCommitsForTesting(); }, 2));
    if (n == 5) {
      log_gate.Release();
    } else {
      gates[n - 6]->Release();
    }
    ASSERT_TRUE(gate.WaitHeld()) << n;
  }
  // Commits 4 to 7 have ended, none without another waiting.
  EXPECT_TRUE(testing::WaitForCount([&] { return static_cast<size_t>(fs.Count(FileOp::kWrite, "compact-")); }, 1));
  gates.back()->Release();
  for (std::thread& w : writers) w.join();
  WaitIdle(*s);
  std::map<std::string, double> want;
  for (int i = 1; i <= 8; i++) want[ID(i)] = i;
  EXPECT_EQ(Contents(*s), want);
  EXPECT_EQ(Manifest().segments, std::vector<std::string>{Compact(9)});
}

TEST_P(Compaction, CloseDuringAPassLeavesTheStoreAsItWas) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  Gate copied, resume;
  s->SetCompactionForTesting(4, kSegmentCompactBudgetBytes, [&] {
    copied.Open();
    resume.Wait();
  });
  for (int i = 1; i <= 4; i++) ASSERT_TRUE(s->UpsertVector({ID(i), {double(i)}, {}}).ok());
  copied.Wait();
  std::thread closer([&] { EXPECT_TRUE(s->Close().ok()); });
  // Once the store is closed the pass may go on: it must find it closed.
  while (s->VectorCount().ok()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  resume.Open();
  closer.join();
  EXPECT_FALSE(Exists(Compact(5)));
  EXPECT_EQ(Manifest().segments, (std::vector<std::string>{Seg(1), Seg(2), Seg(3), Seg(4)}));
  s.reset();
  s = Open();
  EXPECT_EQ(Contents(*s).size(), 4u);
}

TEST_P(Compaction, SupersededFilesOutliveTheReadsThatNeedThem) {
  auto s = Open();
  ASSERT_NE(s, nullptr);
  s->SetCompactionForTesting(4, kSegmentCompactBudgetBytes, nullptr);
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(s->UpsertVector({ID(i), {double(i)}, {}}).ok());
  Gate first_visit, go_on;
  std::vector<std::pair<std::string, float>> seen;
  std::thread reader([&] {
    EXPECT_TRUE(s->RangeVectorsByID32([&](std::string_view id, std::span<const float> values) {
                   seen.emplace_back(std::string(id), values[0]);
                   if (seen.size() == 1) {
                     first_visit.Open();
                     go_on.Wait();
                   }
                   return true;
                 }).ok());
  });
  first_visit.Wait();
  // The fourth commit compacts while the walk holds its older locations.
  ASSERT_TRUE(s->UpsertVector({ID(4), {4}, {}}).ok());
  WaitIdle(*s);
  EXPECT_EQ(Manifest().segments, std::vector<std::string>{Compact(5)});
  for (uint64_t g = 1; g <= 3; g++) EXPECT_TRUE(Exists(Seg(g))) << g;
  go_on.Open();
  reader.join();
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, float>>{{ID(1), 1}, {ID(2), 2}, {ID(3), 3}}));
  for (uint64_t g = 1; g <= 4; g++) EXPECT_FALSE(Exists(Seg(g))) << g;
}

TEST_P(Compaction, AManifestNotKnownDurableKeepsTheSupersededFiles) {
  FaultFileSystem fs;
  auto s = Open(&fs);
  ASSERT_NE(s, nullptr);
  // The directory sync after the compacted manifest's rename fails.
  s->SetCompactionForTesting(4, kSegmentCompactBudgetBytes,
                             [&] { fs.Inject({.op = FileOp::kSyncDir, .path = dir_.path()}); });
  for (int i = 1; i <= 4; i++) ASSERT_TRUE(s->UpsertVector({ID(i), {double(i)}, {}}).ok());
  WaitIdle(*s);
  EXPECT_EQ(Manifest().segments, std::vector<std::string>{Compact(5)});
  // A power loss could still bring back the old manifest: its files stay.
  for (uint64_t g = 1; g <= 4; g++) EXPECT_TRUE(Exists(Seg(g))) << g;
  EXPECT_EQ(Contents(*s).size(), 4u);
  s.reset();
  s = Open();
  EXPECT_EQ(Contents(*s).size(), 4u);
  for (uint64_t g = 1; g <= 4; g++) EXPECT_FALSE(Exists(Seg(g))) << g;  // the open removes unlisted files
}

}  // namespace
}  // namespace brindlow::core
