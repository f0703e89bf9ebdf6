// The prebuilt reshard between layouts of real segment-store shards on
// disk, through MigrateTo: two shards resharded into three that reuse the
// two, into three fresh ones, a rerun after a source changed, and a child
// killed at random moments while it reshards.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "common/temp_dir.h"
#include "core/service/internal/service.h"
#include "core/shard/migration.h"
#include "core/shard/internal/reshard_parts.h"
#include "core/shard/prebuilt_reshard.h"
#include "core/shard/prebuilt_transfer.h"
#include "index/ann/transfer/snapshot_stager.h"
#include "reshard/migration_fakes.h"

namespace brindlow::core {
namespace {

using brindlow::testing::TempDir;

constexpr int kDims = 8;

ServiceOptions StoreOptions(const std::string& dir) { return testing::SegmentStoreOptions(dir, kDims); }

std::unique_ptr<ShardedService> OpenLayout(const std::string& dir, const std::vector<std::string>& ids) {
  auto layout = NewShardedServiceWithIDs(StoreOptions(dir), ids, 0, OpenShard);
  EXPECT_TRUE(layout.ok()) << layout.error().message();
  return layout.ok() ? std::move(*layout) : nullptr;
}

std::vector<double> ValuesOf(int i) {
  std::vector<double> v(kDims);
  for (int d = 0; d < kDims; d++) v[d] = static_cast<float>(i * 0.25 + d);
  return v;
}

void Fill(ShardedService& layout, int from, int to) {
  std::vector<index::Vector> vectors;
  for (int i = from; i < to; i++) vectors.push_back({fmt::format("id-{:05d}", i), ValuesOf(i), {}});
  ASSERT_TRUE(layout.AddVectors(vectors).ok());
}

// Shards "a" and "b" of source plus a fresh shard "c" in dir.
std::unique_ptr<ShardedService> GrownLayout(ShardedService& source, const std::string& dir) {
  auto c = NewServiceWithDeps(ShardServiceOptions(StoreOptions(dir), 2), {});
  EXPECT_TRUE(c.ok()) << c.error().message();
  if (!c.ok()) return nullptr;
  std::shared_ptr<Service> fresh = std::move(*c);
  std::vector<ShardHandle> handles = {source.shards()[0], source.shards()[1], ShardHandle{fresh, nullptr}};
  auto layout = NewShardedServiceFromShards(std::move(handles), {"a", "b", "c"}, ShardRouting::kRendezvous, 0);
  EXPECT_TRUE(layout.ok()) << layout.error().message();
  return layout.ok() ? std::move(*layout) : nullptr;
}

int64_t Segments(VectorService& shard) { return shard.Stats().ann_segments; }

// The files a reshard's transfers keep under dir: whatever lies in an
// "outgoing-ann" or "incoming-ann" directory of any shard.
std::vector<std::string> TransferFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string parent = e.path().parent_path().filename().string();
    if (e.is_regular_file() && (parent == "outgoing-ann" || parent == "incoming-ann")) out.push_back(e.path());
  }
  return out;
}

TEST(PrebuiltReshardStoreTest, TwoShardsGrowToThreeWithTheirGraphs) {
  TempDir dir;
  std::unique_ptr<ShardedService> source = OpenLayout(dir.File("source"), {"a", "b"});
  ASSERT_TRUE(source);
  Fill(*source, 0, 1500);
  std::unique_ptr<ShardedService> target = GrownLayout(*source, dir.File("grown"));
  ASSERT_TRUE(target);
  const int64_t a_segments = Segments(*source->shards()[0].service);
  ASSERT_GT(a_segments, 1) << "the sources need sealed segments to cut";

  ASSERT_TRUE(MigrateTo(source.get(), target.get()).ok());
  testing::ExpectSameLayouts(*source, *target);
  // Applied, the segments' snapshots are gone on both sides.
  EXPECT_EQ(TransferFiles(dir.path()), std::vector<std::string>{});
  // c received graph segments, not vector-by-vector inserts alone; a and b
  // were not written.
  EXPECT_GT(Segments(*target->shards()[2].service), 0);
  EXPECT_EQ(Segments(*source->shards()[0].service), a_segments);
  // The moved share: what c wins under rendezvous (about a third).
  const int64_t moved = *target->shards()[2].service->VectorCount();
  EXPECT_GT(moved, 300);
  EXPECT_LT(moved, 700);
  // Search finds moved vectors on their new shard.
  const std::string probe = [&] {
    for (int i = 0;; i++) {
      if (target->ShardForID(fmt::format("id-{:05d}", i)) == 2) return fmt::format("id-{:05d}", i);
    }
  }();
  Result<std::vector<SearchResult>> hits = target->Search(ValuesOf(std::stoi(probe.substr(3))), 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_FALSE(hits->empty());
  EXPECT_EQ((*hits)[0].id, probe);
}

// Tolerant writes of the writers below: each may meet an ID the other
// deleted.
void Rewrite(ShardedService& layout, const std::string& id, std::vector<double> values) {
  Error gone = layout.DeleteVector(id);
  ASSERT_TRUE(gone.ok() || gone.Is(index::ErrVectorNotFound)) << gone.message();
  ASSERT_TRUE(layout.AddVector(id, values).ok());
}
void Remove(ShardedService& layout, const std::string& id) {
  Error gone = layout.DeleteVector(id);
  ASSERT_TRUE(gone.ok() || gone.Is(index::ErrVectorNotFound)) << gone.message();
}

// A writer updates, deletes and inserts throughout a reshard ({a, b} into
// {a, b, c}, as a caller growing a layout does). Besides its own pace, each
// partition meets changes of its own vectors between the transfer's passes
// (before the destination reads it a third time, to apply it): a transfer
// takes each segment's records once, and the drain carries what changed.
// The first such change also fills the sources' deltas until they seal,
// while the first source's sealed segments are being sent: the vectors its
// delta held before the reshard began still reach the target. Once the
// writer stops (before the drain), the target equals the source.
TEST(PrebuiltReshardStoreTest, WritesThroughoutTheReshardReachTheTarget) {
  TempDir dir;
  std::unique_ptr<ShardedService> source = OpenLayout(dir.File("source"), {"a", "b"});
  ASSERT_TRUE(source);
  Fill(*source, 0, 1500);
  std::unique_ptr<ShardedService> target = GrownLayout(*source, dir.File("grown"));
  ASSERT_TRUE(target);

  // The writer's own pace: IDs whose number is a multiple of 4, and fresh
  // "w-" IDs. The changes between passes: other IDs, and fresh "s-" IDs.
  std::atomic<bool> stop{false};
  std::thread writer;
  source->SetReshardHooks(
      [&] {
        writer = std::thread([&] {
          for (int k = 0; !stop.load(); k++) {
            const int i = (4 * k) % 1500;
            if (k % 3 == 0) {
              Remove(*source, fmt::format("id-{:05d}", i));
            } else {
              Rewrite(*source, fmt::format("id-{:05d}", i), ValuesOf(10000 + k));
            }
            ASSERT_TRUE(source->AddVector(fmt::format("w-{:05d}", k), ValuesOf(20000 + k)).ok());
          }
        });
      },
      [&] {
        stop = true;
        writer.join();
      });
  int partitions = 0, changed = 0;
  bool filled = false;
  const reshard_internal::PartitionTransfer transfer =
      [&](const std::string& work, const std::string& segment_id, const ann::Options& options,
          const PrebuiltANNReplay& replay, ShardTransfer& destination) -> Error {
    partitions++;
    auto runs = std::make_shared<int>(0);
    auto ids = std::make_shared<std::vector<std::string>>();
    PrebuiltANNReplay watched = [&, runs, ids](const PrebuiltANNRecordVisitor& visit) -> Error {
      if (++*runs == 3) {
        std::vector<std::string> mine;
        for (const std::string& id : *ids) {
          if (std::stoi(id.substr(3)) % 4 != 0) mine.push_back(id);
        }
        if (mine.size() >= 2) {
          Rewrite(*source, mine[0], ValuesOf(30000 + changed));
          Remove(*source, mine[1]);
          changed++;
        }
        EXPECT_TRUE(source->AddVector(fmt::format("s-{:05d}", partitions), ValuesOf(40000 + partitions)).ok());
        if (!filled) {
          filled = true;
          std::vector<index::Vector> fill;
          for (int k = 0; k < 600; k++) fill.push_back({fmt::format("f-{:05d}", k), ValuesOf(50000 + k), {}});
          EXPECT_TRUE(source->AddVectors(fill).ok());
        }
      }
      return replay([&](const PrebuiltANNRecord& r) -> Error {
        if (*runs == 1) ids->push_back(r.id);
        return visit(r);
      });
    };
    return TransferPrebuiltANNPartition(work, segment_id, std::string(reshard_internal::kPartitionMetric), options,
                                        watched, destination)
        .error();
  };
  std::optional<Error> result = reshard_internal::RunPrebuiltReshard(
      *source, *target, [](std::chrono::milliseconds) {}, transfer, *FileSystem::Default());
  if (writer.joinable()) {
    stop = true;
    writer.join();
  }
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->message();
  EXPECT_GT(changed, 3) << "the partitions were to change between their passes";
  testing::ExpectSameLayouts(*source, *target);
}

// A rerun into the same target after the source changed converges, whatever
// the run before left: a target holding vectors already (a finished run, or
// one that failed midway) is left to the comparison, which also takes out
// what the source deleted since; one holding only the upload of a
// partition that never applied takes that partition as ordinary writes.
TEST(PrebuiltReshardStoreTest, ARerunIntoTheSameTargetConverges) {
  const std::vector<std::string> ids = {"x", "y", "z"};
  struct Case {
    const char* name;
    std::function<void(ShardedService& source, ShardedService& target, const std::string& target_dir)> first;
  };
  const Case cases[] = {
      {"after a run that finished",
       [](ShardedService& source, ShardedService& target, const std::string&) {
         ASSERT_TRUE(MigrateTo(&source, &target).ok());
       }},
      {"after a run that failed midway",
       [](ShardedService& source, ShardedService& target, const std::string&) {
         int calls = 0;
         const reshard_internal::PartitionTransfer transfer =
             [&](const std::string& work, const std::string& segment_id, const ann::Options& options,
                 const PrebuiltANNReplay& replay, ShardTransfer& destination) -> Error {
           if (++calls == 4) return Error::New(ErrorCode::kIOError, "upload failed");
           return TransferPrebuiltANNPartition(work, segment_id, std::string(reshard_internal::kPartitionMetric),
                                               options, replay, destination)
               .error();
         };
         std::optional<Error> first = reshard_internal::RunPrebuiltReshard(
             source, target, [](std::chrono::milliseconds) {}, transfer, *FileSystem::Default());
         ASSERT_TRUE(first.has_value());
         ASSERT_FALSE(first->ok());
         ASSERT_GT(testing::Listed(target).size(), 0u);
       }},
      {"after an upload whose apply failed",
       [&ids](ShardedService&, ShardedService& target, const std::string& target_dir) {
         // The staged snapshot of every target's first partition, left by a
         // run whose source has changed since.
         for (size_t t = 0; t < ids.size(); t++) {
           const std::string incoming = fmt::format("{}/shard-{:04d}/incoming-ann", target_dir, t);
           std::filesystem::create_directories(incoming);
           const std::string segment = reshard_internal::SealedSegmentID(reshard_internal::TopologyHash(target), 0, 0, t);
           std::ofstream(incoming + "/" + segment + ".snapshot") << "a graph of other records";
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::unique_ptr<ShardedService> source = OpenLayout(dir.File("source"), {"a", "b"});
    ASSERT_TRUE(source);
    Fill(*source, 0, 1200);
    std::unique_ptr<ShardedService> target = OpenLayout(dir.File("target"), ids);
    ASSERT_TRUE(target);
    c.first(*source, *target, dir.File("target"));
    const size_t planted = TransferFiles(dir.path()).size();
    if (std::string_view(c.name) != "after an upload whose apply failed") {
      EXPECT_EQ(planted, 0u);
    }

    // Changes of sealed vectors: their partitions differ from the first run's.
    ASSERT_TRUE(source->DeleteVector("id-00003").ok());
    ASSERT_TRUE(source->DeleteVector("id-00010").ok());
    ASSERT_TRUE(source->AddVector("id-00010", ValuesOf(5000)).ok());
    Error rerun = MigrateTo(source.get(), target.get());
    ASSERT_TRUE(rerun.ok()) << rerun.message();
    testing::ExpectSameLayouts(*source, *target);
    EXPECT_TRUE(target->GetVector("id-00003").error().Is(index::ErrVectorNotFound));
    EXPECT_EQ(target->GetVector("id-00010")->values, ValuesOf(5000));
    // No run keeps its snapshots, on either side: what is left is what the
    // case planted, for the start's sweep.
    EXPECT_EQ(TransferFiles(dir.path()).size(), planted) << c.name;
  }
}

// A child resharding between layouts on disk is killed at random moments,
// again and again, with no writes between runs (the sources checkpointed
// first); every reopen starts, and a last run leaves both layouts equal.
TEST(PrebuiltReshardStoreTest, KilledReshardsThenAFinalRunLeaveEqualLayouts) {
  TempDir dir;
  const std::string source_dir = dir.File("source"), target_dir = dir.File("target");
  {
    std::unique_ptr<ShardedService> source = OpenLayout(source_dir, {"a", "b"});
    ASSERT_TRUE(source);
    Fill(*source, 0, 3000);
    ASSERT_TRUE(source->Checkpoint().ok());
    ASSERT_TRUE(source->Close().ok());
  }
  std::mt19937 rng(48);
  int killed = 0;
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE(fmt::format("round {}", round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      std::unique_ptr<ShardedService> source = OpenLayout(source_dir, {"a", "b"});
      std::unique_ptr<ShardedService> target = OpenLayout(target_dir, {"x", "y", "z"});
      if (!source || !target) ::_exit(2);
      (void)::write(fds[1], "s", 1);
      Error err = MigrateTo(source.get(), target.get());
      ::_exit(err.ok() ? 0 : 1);
    }
    ::close(fds[1]);
    char started = 0;
    ASSERT_EQ(::read(fds[0], &started, 1), 1) << "the child could not open the layouts";
    ::close(fds[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    (void)::kill(pid, SIGKILL);  // a child that finished first is a rerun's start
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFSIGNALED(status)) {
      killed++;
    } else {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "a run that ended by itself must succeed";
    }
    // Each reopen starts, whatever the kill left behind.
    std::unique_ptr<ShardedService> target = OpenLayout(target_dir, {"x", "y", "z"});
    ASSERT_TRUE(target);
    ASSERT_TRUE(target->Close().ok());
  }
  EXPECT_GT(killed, 0);
  std::unique_ptr<ShardedService> source = OpenLayout(source_dir, {"a", "b"});
  std::unique_ptr<ShardedService> target = OpenLayout(target_dir, {"x", "y", "z"});
  ASSERT_TRUE(source && target);
  Error err = MigrateTo(source.get(), target.get());
  ASSERT_TRUE(err.ok()) << err.message();
  testing::ExpectSameLayouts(*source, *target);
}

}  // namespace
}  // namespace brindlow::core
