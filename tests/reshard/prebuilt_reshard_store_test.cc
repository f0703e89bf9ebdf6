// The prebuilt reshard between layouts of real segment-store shards on
// disk, through MigrateTo: two shards resharded into three that reuse the
// two, into three fresh ones, a rerun after a source changed, and a child
// killed at random moments while it reshards.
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
#include "core/service/service.h"
#include "core/shard/migration.h"
#include "core/shard/prebuilt_reshard.h"
#include "index/ann/transfer/snapshot_stager.h"
#include "reshard/migration_fakes.h"

namespace brindlow::core {
namespace {

using brindlow::testing::TempDir;

constexpr int kDims = 8;

ServiceOptions StoreOptions(const std::string& dir) {
  ServiceOptions o;
  o.max_vector_dim = kDims;
  o.max_k = 10;
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir;
  o.snapshot_every = 1000000;
  o.ann_segment_max_nodes = 200;  // several sealed segments per shard
  return o;
}

std::unique_ptr<ShardedService> OpenLayout(const std::string& dir, const std::vector<std::string>& ids) {
  auto layout = NewShardedServiceWithIDs(StoreOptions(dir), ids, 0);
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
  std::vector<ShardHandle> handles = {source.shards()[0], source.shards()[1], ShardHandle{fresh, fresh, nullptr}};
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

// A rerun into the same target after a source's sealed segment changed
// sends the same segment IDs with other contents: the target refuses, and
// the way on is a fresh target layout.
TEST(PrebuiltReshardStoreTest, ARerunAfterASourceChangedIsRefusedAndAFreshTargetTakesIt) {
  TempDir dir;
  std::unique_ptr<ShardedService> source = OpenLayout(dir.File("source"), {"a", "b"});
  ASSERT_TRUE(source);
  Fill(*source, 0, 1200);
  std::unique_ptr<ShardedService> target = OpenLayout(dir.File("target"), {"x", "y", "z"});
  ASSERT_TRUE(target);
  ASSERT_TRUE(MigrateTo(source.get(), target.get()).ok());
  testing::ExpectSameLayouts(*source, *target);
  for (size_t t = 0; t < 3; t++) EXPECT_GT(Segments(*target->shards()[t].service), 0) << t;

  // Deleting a vector from a sealed segment changes that segment's
  // partitions.
  ASSERT_TRUE(source->DeleteVector("id-00003").ok());
  Error rerun = MigrateTo(source.get(), target.get());
  // The first run's staged snapshots went with their applies: the target's
  // catalog is what refuses the other content.
  EXPECT_TRUE(rerun.Is(ErrPrebuiltCommittedDifferently)) << rerun.message();
  EXPECT_EQ(rerun.message().rfind("sealed export source=", 0), 0u) << rerun.message();
  // The failed run took its snapshots with it, on both sides.
  EXPECT_EQ(TransferFiles(dir.path()), std::vector<std::string>{});

  std::unique_ptr<ShardedService> fresh = OpenLayout(dir.File("fresh"), {"x", "y", "z"});
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(MigrateTo(source.get(), fresh.get()).ok());
  testing::ExpectSameLayouts(*source, *fresh);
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
