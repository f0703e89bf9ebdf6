#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include "common/gate.h"
#include "common/wait_until.h"
#include "index/ann/segmented/segmented_test_util.h"
#include "index/ann/segmented/segmented_index.h"

namespace brindlow::ann {
namespace {

using namespace std::chrono_literals;
using testing::Batch32;
using brindlow::testing::WaitUntil;
using testing::LiveVectors;
using testing::MakeIndex;
using testing::RandomVectors;
using testing::SealedNodes;
using testing::Segment;
using testing::WaitForMaintenanceWithin;

// Seals one full segment of fresh IDs [first, first + limit) and deletes
// every second one, so that two such segments fit the limit together.
void AddHalfDeletedSegment(SegmentedIndex& idx, int64_t first, size_t dim = 4) {
  const int64_t limit = idx.segment_max_nodes();
  ASSERT_TRUE(idx.AddBatch32(Batch32(RandomVectors(limit, dim, static_cast<uint32_t>(first)), first)).ok());
  for (int64_t id = first; id < first + limit; id += 2) idx.DeleteVector(id);
}

TEST(SegmentCompactionTest, ThresholdCountsSeals) {
  auto idx = MakeIndex(4, 8);
  for (int i = 0; i < 7; ++i) AddHalfDeletedSegment(*idx, i * 100);
  std::this_thread::sleep_for(60ms);  // far beyond the quiet period
  EXPECT_EQ(SealedNodes(*idx).size(), 7u) << "seven seals requested a compaction";

  // The eighth seal requests on its own: nothing deleted after it.
  ASSERT_TRUE(idx->AddBatch32(Batch32(RandomVectors(4, 4, 9), 800)).ok());
  ASSERT_TRUE(WaitUntil([&] { return SealedNodes(*idx).size() < 8; }));
  // The first two (2 live each) merged; the merged four block any further
  // merge.
  EXPECT_EQ(SealedNodes(*idx), std::vector<int64_t>(7, 4));
  EXPECT_EQ(idx->Stats().deleted, 5 * 2);
}

TEST(SegmentCompactionTest, FirstTwoThatDoNotFitRequestNothing) {
  auto idx = MakeIndex(4, 2);
  ASSERT_TRUE(idx->AddBatch32(Batch32(RandomVectors(40, 4, 1), 0)).ok());
  idx->DeleteVector(39);  // a delete at the threshold asks too
  ASSERT_EQ(SealedNodes(*idx).size(), 10u);
  // Nothing to merge: the maintenance ends by itself.
  EXPECT_TRUE(WaitForMaintenanceWithin(*idx, brindlow::testing::kStateBound).ok());
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(SealedNodes(*idx).size(), 10u);
}

TEST(SegmentCompactionTest, RequestConsolidationIgnoresThreshold) {
  auto idx = MakeIndex(4, 8);
  for (int i = 0; i < 3; ++i) AddHalfDeletedSegment(*idx, i * 100);
  std::this_thread::sleep_for(30ms);
  ASSERT_EQ(SealedNodes(*idx).size(), 3u);
  idx->RequestConsolidation();
  // Two fit (2 + 2 live), the third does not.
  ASSERT_TRUE(WaitUntil([&] { return SealedNodes(*idx).size() == 2; }));
  EXPECT_EQ(SealedNodes(*idx), (std::vector<int64_t>{4, 4}));
}

TEST(SegmentCompactionTest, CommitMergesPrefixIntoFirstPosition) {
  auto idx = MakeIndex(8, 8);
  const size_t dim = 6;
  // A: IDs 0..7, then 0, 2, 4, 6 deleted and 1 upserted: 3, 5, 7 live.
  ASSERT_TRUE(idx->AddBatch32(Batch32(RandomVectors(8, dim, 1), 0)).ok());
  for (int64_t id : {0, 2, 4, 6}) idx->DeleteVector(id);
  // B: a quantised prebuilt segment of IDs 100, 101, published while the
  // option is off: distances stop being exact.
  auto b = Segment(RandomVectors(2, dim, 2), 100);
  ASSERT_TRUE(b->Quantize().ok());
  ASSERT_TRUE(SegmentedIndexTestPeer::Publish(*idx, b).ok());
  EXPECT_FALSE(idx->ExactDistances());
  // C: the new copy of 1 and IDs 10..16; then 10..14 deleted: 1, 15, 16 live.
  const std::vector<double> newer(dim, 0.25);
  std::vector<std::vector<double>> c = RandomVectors(7, dim, 3);
  ASSERT_TRUE(idx->AddVector(1, newer).ok());
  ASSERT_TRUE(idx->AddBatch32(Batch32(c, 10)).ok());
  for (int64_t id = 10; id <= 14; ++id) idx->DeleteVector(id);
  // D: a full segment that cannot join (3 + 2 + 3 live fill the limit).
  ASSERT_TRUE(idx->AddBatch32(Batch32(RandomVectors(8, dim, 4), 20)).ok());
  ASSERT_EQ(SealedNodes(*idx), (std::vector<int64_t>{8, 2, 8, 8}));

  ASSERT_TRUE(WaitForMaintenanceWithin(*idx, brindlow::testing::kStateBound).ok());
  ASSERT_EQ(SealedNodes(*idx), (std::vector<int64_t>{8, 8}));
  const ExportSnapshot ex = *idx->SnapshotExport();
  const GraphIndex& merged = *ex.segments[0];
  EXPECT_EQ(merged.Stats().deleted, 0) << "tombstoned vectors are dropped";
  EXPECT_TRUE(merged.ExactDistances());
  EXPECT_TRUE(idx->ExactDistances()) << "the quantised source is gone";

  std::vector<int64_t> ids;
  for (const auto& v : merged.ExportLiveVectors32()) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{3, 5, 7, 100, 101, 1, 15, 16}));
  // The newer copy of 1, and B's vectors as decoded from their codes.
  EXPECT_EQ(merged.VectorOf(*merged.SlotOf(1)), std::vector<float>(newer.begin(), newer.end()));
  for (int64_t id : {100, 101}) EXPECT_EQ(merged.VectorOf(*merged.SlotOf(id)), b->VectorOf(*b->SlotOf(id)));

  // The merged segment serves searches, routed or not.
  for (bool routing : {false, true}) {
    idx->SetSegmentRouting(routing);
    std::vector<Neighbor> out;
    ASSERT_TRUE(idx->Search(newer, {.k = 1}, out).ok());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, 1);
  }
  // Deletes reach the merged segment.
  idx->DeleteVector(100);
  EXPECT_EQ(merged.Stats().deleted, 1);
}

TEST(SegmentCompactionTest, TinyBudgetStillMergesTwo) {
  auto idx = MakeIndex(4000, 8, 2ms, {}, 1);
  ASSERT_EQ(idx->compaction_budget(), 1ms);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(idx->BuildAndPublishBatch32(Batch32(RandomVectors(300, 16, i), i * 1000)).ok());
  }
  idx->RequestConsolidation();
  ASSERT_TRUE(WaitUntil([&] { return SealedNodes(*idx).size() < 4; }));
  EXPECT_EQ(SealedNodes(*idx), (std::vector<int64_t>{600, 300, 300}));
}

constexpr int64_t kSlowSource = 600;

// Two sources, built cheaply, whose merge (with a wide construction beam)
// lasts well beyond the test's reaction. With hold, each run waits there
// once it has taken its view of the segments, until the gate opens.
// hook: called as each run has taken its view and at each of its merge's
// looks whether the index closed.
std::unique_ptr<SegmentedIndex> SlowCompactionIndex(int threshold, std::function<void()> hook) {
  Options o;
  o.ef_construction = 150;
  auto idx = MakeIndex(kSlowSource * 2, threshold, 2ms, o);
  if (hook) idx->SetCompactionHookForTesting(std::move(hook));
  Options cheap;
  cheap.ef_construction = 8;
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(SegmentedIndexTestPeer::Publish(*idx, Segment(RandomVectors(kSlowSource, 32, i), i * 10000, cheap)).ok());
  }
  return idx;
}

TEST(SegmentCompactionTest, ChangesDuringARunDiscardIt) {
  struct Case {
    const char* name;
    std::function<void(SegmentedIndex&)> change;
    std::function<void(SegmentedIndex&)> check;
    size_t sealed_after;
  };
  const std::vector<double> moved(32, 0.5);
  const Case cases[] = {
      {"delete",
       [](SegmentedIndex& idx) { idx.DeleteVector(10005); },
       [](SegmentedIndex& idx) {
         for (const auto& v : LiveVectors(idx)) EXPECT_NE(v.id, 10005);
       },
       1},
      {"insert",
       [&](SegmentedIndex& idx) { ASSERT_TRUE(idx.AddVector(7, moved).ok()); },
       [&](SegmentedIndex& idx) {
         int copies = 0;
         for (const auto& v : LiveVectors(idx)) {
           if (v.id != 7) continue;
           ++copies;
           EXPECT_EQ(v.values, std::vector<float>(moved.begin(), moved.end()));
         }
         EXPECT_EQ(copies, 1);
       },
       1},
      {"publication",
       [](SegmentedIndex& idx) { ASSERT_TRUE(idx.BuildAndPublishBatch32(Batch32(RandomVectors(1, 32, 9), 50000)).ok()); },
       [](SegmentedIndex& idx) { EXPECT_EQ(SealedNodes(idx), (std::vector<int64_t>{kSlowSource * 2, 1})); },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Threshold 2: the discarded run is requested again on its own. The
    // change comes while the first run is held after taking its view.
    brindlow::testing::Gate running;
    auto idx = SlowCompactionIndex(2, [&running] { running.Enter(); });
    ASSERT_TRUE(running.WaitEntered());
    c.change(*idx);
    running.Open();
    // Threshold 2 still reached: the index asks again by itself.
    // (Generous limits: under a thread sanitizer on a busy machine a run
    // takes seconds.)
    ASSERT_TRUE(WaitUntil([&] { return SealedNodes(*idx).size() == c.sealed_after; }, 60s));
    ASSERT_TRUE(WaitForMaintenanceWithin(*idx, 60s).ok());
    c.check(*idx);
  }
}

TEST(SegmentCompactionTest, CloseDuringARunStopsItsMerge) {
  // The run is held at its merge's first look whether the index closed
  // until the close has begun: it must give up there, not merge the 1,200
  // vectors first and look once more every 64 of them.
  std::atomic<int> calls{0};
  std::atomic<bool> merging{false};
  std::atomic<SegmentedIndex*> held{nullptr};
  auto idx = SlowCompactionIndex(2, [&] {
    // Call 1: the run has taken its view; call 2: the merge's first look.
    if (++calls != 2) return;
    merging = true;
    EXPECT_TRUE(WaitUntil([&] {
      SegmentedIndex* index = held.load();
      return index != nullptr && SegmentedIndexTestPeer::Closed(*index);
    }));
  });
  held = idx.get();
  ASSERT_TRUE(WaitUntil([&] { return merging.load(); }));
  EXPECT_TRUE(idx->CompactionRunningForTesting());
  EXPECT_TRUE(idx->Close().ok());
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(idx->CompactionRunningForTesting());
  EXPECT_TRUE(SealedNodes(*idx).empty());
}

// Deleters run beside inserts that seal a small segment every 32 vectors,
// with a compaction wanted at every second seal. A returned delete must
// never be undone by a merge that copied the vector before it.
TEST(SegmentCompactionTest, DeletesAreNeverLostToACompaction) {
  auto idx = MakeIndex(32, 2, 0ms);
  constexpr int64_t kTotal = 32 * 100;
  constexpr size_t kDim = 4;
  const auto data = RandomVectors(kTotal, kDim, 11);
  // Everything of the first half goes, and three IDs of four after it.
  auto doomed = [](int64_t id) { return id < kTotal / 2 || id % 4 != 3; };
  std::atomic<int64_t> inserted{0};
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};

  std::thread writer([&] {
    for (int64_t first = 0; first < kTotal; first += 16) {
      std::vector<std::vector<double>> chunk(data.begin() + first, data.begin() + first + 16);
      if (!idx->AddBatch32(Batch32(chunk, first)).ok()) failed = true;
      inserted.store(first + 16);
    }
  });
  // Deleter i takes the IDs congruent to i modulo 4 and checks, after each
  // delete, that a search for the vector no longer names it. Short pauses
  // let runs commit between deletes.
  std::vector<std::thread> deleters;
  for (int64_t residue = 0; residue < 4; ++residue) {
    deleters.emplace_back([&, residue] {
      std::vector<Neighbor> out;
      for (int64_t id = residue; id < kTotal; id += 4) {
        if (!doomed(id)) continue;
        while (inserted.load() <= id) std::this_thread::yield();
        idx->DeleteVector(id);
        if (!idx->Search(data[id], {.k = 4}, out).ok()) failed = true;
        for (const Neighbor& r : out) {
          if (r.id == id) failed = true;
        }
        if (id % 32 == residue) std::this_thread::sleep_for(200us);
      }
    });
  }
  // A shrinking sealed list can only come from a commit.
  int commits = 0;
  std::thread monitor([&] {
    size_t last = 0;
    while (!done.load()) {
      const size_t n = SealedNodes(*idx).size();
      if (n < last) ++commits;
      last = n;
      std::this_thread::sleep_for(200us);
    }
  });
  writer.join();
  for (auto& t : deleters) t.join();
  done = true;
  monitor.join();
  EXPECT_FALSE(failed.load());
  EXPECT_GT(commits, 0) << "no compaction committed beside the deletes";
  ASSERT_TRUE(WaitForMaintenanceWithin(*idx, 60s).ok());

  std::set<int64_t> live;
  for (const auto& v : LiveVectors(*idx)) EXPECT_TRUE(live.insert(v.id).second) << "ID " << v.id << " held twice";
  std::set<int64_t> want;
  for (int64_t id = 0; id < kTotal; ++id) {
    if (!doomed(id)) want.insert(id);
  }
  EXPECT_EQ(live, want);
}

TEST(SegmentCompactionTest, WaitForMaintenanceAfterADiscardedRun) {
  // Below the threshold nothing but the wait itself asks for a run; the
  // wait's run is discarded by a delete and must be asked for again.
  brindlow::testing::Gate running;
  auto idx = SlowCompactionIndex(8, [&running] { running.Enter(); });
  Error waited = Error::New(ErrorCode::kInternal, "not returned");
  std::thread waiter([&] { waited = WaitForMaintenanceWithin(*idx, 60s); });
  const bool entered = running.WaitEntered();
  idx->DeleteVector(3);
  running.Open();
  waiter.join();
  ASSERT_TRUE(entered) << "no run began";
  EXPECT_TRUE(waited.ok()) << waited.message();
  EXPECT_EQ(SealedNodes(*idx), std::vector<int64_t>{kSlowSource * 2 - 1});
  EXPECT_EQ(idx->Stats().deleted, 0);
}

TEST(SegmentCompactionTest, WaitForMaintenanceStoppedAndClosed) {
  auto idx = MakeIndex(4, 2, 1h);
  for (int i = 0; i < 2; ++i) AddHalfDeletedSegment(*idx, i * 100);
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_TRUE(idx->WaitForMaintenance(stop.get_token()).Is(ErrStopped));
  stopper.join();
  EXPECT_EQ(SealedNodes(*idx).size(), 2u) << "still in the quiet period";

  // Close ends the worker in its hour-long quiet period, and a closed index
  // has no maintenance to wait for, whatever the token.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(idx->Close().ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, brindlow::testing::kStateBound);
  EXPECT_TRUE(idx->WaitForMaintenance(stop.get_token()).ok());
}

// The real quiet period: no run before 500 ms of calm, and a further
// request starts the 500 ms over.
TEST(SegmentCompactionTest, RealQuietPeriodRestartsOnRequest) {
  auto idx = MakeIndex(4, 2, kCompactionQuietPeriod);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(idx->BuildAndPublishBatch32(Batch32(RandomVectors(1, 4, i), i)).ok());
  }
  std::this_thread::sleep_for(300ms);
  // Taken before the request: the quiet period starts inside the call.
  const auto again = std::chrono::steady_clock::now();
  ASSERT_TRUE(idx->BuildAndPublishBatch32(Batch32(RandomVectors(1, 4, 5), 5)).ok());
  ASSERT_TRUE(WaitUntil([&] { return SealedNodes(*idx).size() == 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - again, kCompactionQuietPeriod);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
  EXPECT_EQ(SealedNodes(*idx), std::vector<int64_t>{3});
}

}  // namespace
}  // namespace brindlow::ann
