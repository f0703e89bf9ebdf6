#include "index/ann/ivf/ivf_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

namespace brindlow::ann {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<IVFANNIndex> MustAdapter(const Centroids& centroids, int nprobe) {
  auto idx = NewIVFANNIndex(centroids, nprobe);
  EXPECT_TRUE(idx.ok()) << idx.error().message();
  return std::move(*idx);
}

std::vector<int64_t> IDs(const std::vector<Neighbor>& results) {
  std::vector<int64_t> ids;
  for (const auto& r : results) ids.push_back(r.id);
  return ids;
}

// A search with adaptive probing.
SearchParams Adaptive(int k, int min_candidates, int max_probe) {
  return {.k = k, .adaptive_probing = true, .min_candidates = min_candidates, .max_probe = max_probe};
}

// Ten vectors on a line, two lists, every list probed.
std::unique_ptr<IVFANNIndex> Line(int n = 10) {
  auto idx = MustAdapter(Centroids{{0}, {100}}, 2);
  for (int64_t id = 0; id < n; ++id) EXPECT_TRUE(idx->AddVector(id, std::vector<double>{double(id)}).ok());
  return idx;
}

TEST(IVFANNIndexTest, StatsCountIDsEverAddedAndTombstones) {
  auto idx = Line(0);
  for (int64_t id : {1, 2, 3}) ASSERT_TRUE(idx->AddVector(id, std::vector<double>{double(id)}).ok());
  idx->DeleteVector(2);
  idx->DeleteVector(9);  // never added: tombstoned all the same
  EXPECT_EQ(idx->Stats().nodes, 3);
  EXPECT_EQ(idx->Stats().deleted, 2);
  ASSERT_TRUE(idx->AddVector(2, std::vector<double>{2}).ok());
  EXPECT_EQ(idx->Stats().nodes, 3);
  EXPECT_EQ(idx->Stats().deleted, 1);
}

// Tombstones are filtered after the index returned k + tombstones results,
// so k live results still come back; a re-added ID is live again.
TEST(IVFANNIndexTest, TombstonesAreFilteredKeepingK) {
  auto idx = Line();
  idx->DeleteVector(0);
  idx->DeleteVector(2);
  idx->DeleteVector(3);
  std::vector<Neighbor> dst;
  ASSERT_TRUE(idx->Search(std::vector<double>{0}, {.k = 5}, dst).ok());
  EXPECT_EQ(IDs(dst), (std::vector<int64_t>{1, 4, 5, 6, 7}));
  ASSERT_TRUE(idx->Search(std::vector<double>{0}, Adaptive(5, 0, 0), dst).ok());
  EXPECT_EQ(IDs(dst), (std::vector<int64_t>{1, 4, 5, 6, 7}));

  // Fewer live vectors than k: all of them, never a tombstoned one.
  for (int64_t id = 4; id < 10; ++id) idx->DeleteVector(id);
  ASSERT_TRUE(idx->Search(std::vector<double>{0}, {.k = 5}, dst).ok());
  EXPECT_EQ(IDs(dst), (std::vector<int64_t>{1}));

  ASSERT_TRUE(idx->AddVector(3, std::vector<double>{0.5}).ok());
  ASSERT_TRUE(idx->Search(std::vector<double>{0}, {.k = 5}, dst).ok());
  EXPECT_EQ(IDs(dst), (std::vector<int64_t>{3, 1}));
  EXPECT_EQ(dst[0].distance, 0.25);
}

// The adaptive search counts tombstones too: with two of them and k = 1 it
// needs three results, so two lists (two results) are not enough. The lists
// nearer the end hold the nearer vectors, so the answer names the last list.
TEST(IVFANNIndexTest, AdaptiveSearchAsksForKPlusTombstones) {
  Centroids centroids;
  for (int j = 0; j < 16; ++j) centroids.push_back({double(j), 0});
  auto idx = MustAdapter(centroids, 2);
  for (int j = 0; j < 16; ++j) ASSERT_TRUE(idx->AddVector(j, std::vector<double>{double(j), 1000.0 - 10 * j}).ok());
  std::vector<Neighbor> dst;
  ASSERT_TRUE(idx->Search(std::vector<double>{0, 0}, Adaptive(1, 0, 0), dst).ok());
  EXPECT_EQ(IDs(dst), std::vector<int64_t>{1});
  idx->DeleteVector(1);
  idx->DeleteVector(40);
  ASSERT_TRUE(idx->Search(std::vector<double>{0, 0}, Adaptive(1, 0, 0), dst).ok());
  EXPECT_EQ(IDs(dst), std::vector<int64_t>{3});  // 4 lists probed
  ASSERT_TRUE(idx->Search(std::vector<double>{0, 0}, {.k = 1}, dst).ok());
  EXPECT_EQ(IDs(dst), std::vector<int64_t>{0});  // always the 2 configured lists
}

TEST(IVFANNIndexTest, ErrorsLeaveTheBufferEmpty) {
  auto idx = Line();
  idx->DeleteVector(1);
  std::vector<Neighbor> dst{{42, 1}};
  Error err = idx->Search(std::vector<double>{0, 0}, {.k = 3}, dst);
  EXPECT_TRUE(err.Is(ErrIVFQueryDim));
  EXPECT_TRUE(dst.empty());
  // k of 0 fails even though k + tombstones would be positive.
  EXPECT_TRUE(idx->Search(std::vector<double>{0}, {.k = 0}, dst).Is(ErrInvalidK));
  EXPECT_TRUE(idx->Search(std::vector<double>{0}, Adaptive(0, 0, 0), dst).Is(ErrInvalidK));
  EXPECT_TRUE(idx->AddVector(20, std::vector<double>{}).Is(ErrIVFVectorDim));
  EXPECT_EQ(idx->Stats().nodes, 10);
}

TEST(IVFANNIndexTest, RetrainReplacesEverythingAndFailureKeepsTheOld) {
  auto idx = Line();
  idx->DeleteVector(4);
  const std::vector<IVFVector> entries{{100, {1}}, {101, {2}}, {102, {50}}};
  ASSERT_TRUE(idx->Retrain(entries, 2, 2).ok());
  EXPECT_EQ(idx->Stats().nodes, 3);
  EXPECT_EQ(idx->Stats().deleted, 0);
  EXPECT_EQ(idx->centroid_count(), 2);  // evenly spaced picks: entries 0 and 2
  std::vector<Neighbor> dst;
  ASSERT_TRUE(idx->Search(std::vector<double>{0}, {.k = 10}, dst).ok());
  EXPECT_EQ(IDs(dst), (std::vector<int64_t>{100, 101, 102}));

  Error err = idx->Retrain({}, 2, 2);
  EXPECT_EQ(err.message(), "vectors and positive k are required");
  err = idx->Retrain(std::vector<IVFVector>{{1, {1}}, {2, {1, 2}}}, 1, 1);  // entry 2 does not fit the centroid
  EXPECT_TRUE(err.Is(ErrIVFVectorDim));
  ASSERT_TRUE(idx->Search(std::vector<double>{0}, {.k = 10}, dst).ok());
  EXPECT_EQ(IDs(dst), (std::vector<int64_t>{100, 101, 102}));
  EXPECT_EQ(idx->Stats().nodes, 3);
}

TEST(IVFANNIndexTest, DriftScoreAndNeedsRetrain) {
  auto idx = MustAdapter(Centroids{{0, 0}, {10, 0}}, 1);
  const std::vector<IVFVector> entries{{1, {1, 0}}, {2, {9, 0}}, {3, {0, 3}}};
  auto score = idx->DriftScore(entries);
  ASSERT_TRUE(score.ok());
  EXPECT_EQ(*score, (1.0 + 1.0 + 9.0) / 3);

  auto needs = idx->NeedsRetrain(entries, *score);  // equal: no
  ASSERT_TRUE(needs.ok());
  EXPECT_FALSE(*needs);
  EXPECT_TRUE(*idx->NeedsRetrain(entries, 3.6));

  EXPECT_EQ(idx->DriftScore({}).error().message(), "index and entries are required");
  EXPECT_EQ(idx->DriftScore(std::vector<IVFVector>{{1, {1}}}).error().message(), "entry dimension mismatch");
  EXPECT_EQ(idx->NeedsRetrain(entries, -1).error().message(), "threshold must be non-negative");
  EXPECT_EQ(idx->NeedsRetrain({}, 1).error().message(), "index and entries are required");
}

// The builder trains but returns the index empty: the caller fills it under
// its own internal IDs, and the search answers with exactly those IDs.
TEST(IVFBuilderTest, TrainsAndReturnsAnEmptyIndex) {
  EXPECT_EQ(BuildIVFANNIndex({}, 4, 2).error().message(), "ivf requires training samples");

  std::vector<index::Vector> stored;
  for (int i = 0; i < 20; ++i) stored.push_back({"doc-" + std::to_string(i), {double(i), double(i % 3)}, {}});
  auto built = BuildIVFANNIndex(stored, 4, 100);
  ASSERT_TRUE(built.ok()) << built.error().message();
  IVFANNIndex& idx = **built;
  EXPECT_EQ(idx.Stats().nodes, 0);
  EXPECT_EQ(idx.centroid_count(), 4);
  EXPECT_EQ(idx.nprobe(), 4);

  // The resolver's IDs, say 1001.., not list positions.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(idx.AddVector(1001 + i, stored[i].values).ok());
  std::vector<Neighbor> dst;
  ASSERT_TRUE(idx.Search(stored[7].values, {.k = 1}, dst).ok());
  EXPECT_EQ(IDs(dst), std::vector<int64_t>{1008});

  // More centroids than vectors: one per vector.
  auto small = BuildIVFANNIndex(std::span(stored).first(3), 64, 0);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ((*small)->centroid_count(), 3);
  EXPECT_EQ((*small)->nprobe(), 1);
}

// ---- Loops --------------------------------------------------------------------------

TEST(IVFLoopTest, ArgumentErrors) {
  auto idx = Line();
  std::stop_source stop;
  const IVFANNIndex::Source source = [] { return std::vector<IVFVector>{{1, {1}}}; };
  // A token no one can stop would make the loop endless.
  EXPECT_EQ(idx->RunRetrainLoop(std::stop_token(), 1ms, source, 1, 1).message(), "context and source are required");
  EXPECT_EQ(idx->RunRetrainLoop(stop.get_token(), 1ms, nullptr, 1, 1).message(), "context and source are required");
  EXPECT_EQ(idx->RunRetrainLoop(stop.get_token(), 0ms, source, 1, 1).message(), "retrain interval must be positive");
  EXPECT_EQ(idx->RunDriftAwareLoop(std::stop_token(), 1ms, source, 0, 1, 1).message(),
            "context and source are required");
  for (auto [interval, threshold] : {std::pair{0ms, 1.0}, std::pair{-1ms, 1.0}, std::pair{1ms, -0.5}}) {
    EXPECT_EQ(idx->RunDriftAwareLoop(stop.get_token(), interval, source, threshold, 1, 1).message(),
              "positive interval and non-negative threshold are required");
  }
}

TEST(IVFLoopTest, RetrainLoopRunsAtOnceThenPerIntervalUntilStopped) {
  auto idx = Line();
  const std::vector<IVFVector> entries{{1, {1}}, {2, {2}}};

  // Already stopped: nothing runs.
  {
    std::stop_source stop;
    stop.request_stop();
    std::atomic<int> calls{0};
    Error err = idx->RunRetrainLoop(stop.get_token(), 1ms, [&] { ++calls; return entries; }, 2, 1);
    EXPECT_TRUE(err.Is(ErrStopped));
    EXPECT_EQ(calls, 0);
  }
  // A long interval: exactly the first retrain, then the stop request ends
  // the sleep at once.
  {
    std::stop_source stop;
    std::atomic<int> calls{0};
    auto loop = std::async(std::launch::async, [&] {
      return idx->RunRetrainLoop(stop.get_token(), 1h, [&] { ++calls; return entries; }, 2, 1);
    });
    while (idx->Stats().nodes != 2) std::this_thread::sleep_for(1ms);
    stop.request_stop();
    EXPECT_TRUE(loop.get().Is(ErrStopped));
    EXPECT_EQ(calls, 1);
  }
  // A short interval: it keeps retraining.
  {
    std::stop_source stop;
    std::atomic<int> calls{0};
    auto loop = std::async(std::launch::async, [&] {
      return idx->RunRetrainLoop(stop.get_token(), 2ms, [&] { ++calls; return entries; }, 2, 1);
    });
    while (calls < 4) std::this_thread::sleep_for(1ms);
    stop.request_stop();
    EXPECT_TRUE(loop.get().Is(ErrStopped));
  }
  // A failing retrain ends the loop with its error; the index is kept.
  {
    std::stop_source stop;
    Error err = idx->RunRetrainLoop(stop.get_token(), 1ms, [] { return std::vector<IVFVector>{}; }, 2, 1);
    EXPECT_EQ(err.message(), "vectors and positive k are required");
    EXPECT_EQ(idx->Stats().nodes, 2);
  }
}

TEST(IVFLoopTest, DriftAwareLoopRetrainsOnlyAboveTheThreshold) {
  // Against the line index's centroids 0 and 100 these drift (1 + 9) / 2 = 5.
  const std::vector<IVFVector> entries{{1, {1}}, {2, {3}}};
  for (double threshold : {0.0, 1e9}) {
    auto idx = Line();
    idx->DeleteVector(5);
    std::stop_source stop;
    std::atomic<int> calls{0};
    auto loop = std::async(std::launch::async, [&] {
      return idx->RunDriftAwareLoop(stop.get_token(), 1ms, [&] { ++calls; return entries; }, threshold, 2, 2);
    });
    while (calls < 3) std::this_thread::sleep_for(1ms);
    stop.request_stop();
    EXPECT_TRUE(loop.get().Is(ErrStopped));
    // Retraining drops the tombstone and the ten line vectors.
    EXPECT_EQ(idx->Stats().deleted, threshold == 0 ? 0 : 1) << threshold;
    EXPECT_EQ(idx->Stats().nodes, threshold == 0 ? 2 : 10) << threshold;
  }
  // A drift error ends the loop.
  auto idx = Line();
  std::stop_source stop;
  Error err =
      idx->RunDriftAwareLoop(stop.get_token(), 1ms, [] { return std::vector<IVFVector>{{1, {1, 2}}}; }, 0, 1, 1);
  EXPECT_EQ(err.message(), "entry dimension mismatch");
}

// Retrains run back to back while another thread adds, re-adds and deletes.
// Each change and the test's record of the truth happen together, and the
// loop's source reads that record, so the final index must hold exactly the
// truth: no add lost, no deleted vector back. Also run under `make tsan`.
TEST(IVFLoopTest, RetrainLosesNoConcurrentChange) {
  constexpr size_t kDim = 6;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> dist(-1, 1);
  auto random_vector = [&] {
    std::vector<double> v(kDim);
    for (auto& x : v) x = dist(gen);
    return v;
  };

  std::mutex truth_mu;
  std::map<int64_t, std::vector<double>> truth;  // live IDs
  auto idx = MustAdapter(Centroids{std::vector<double>(kDim, 0)}, 1);
  for (int64_t id = 0; id < 400; ++id) {
    truth[id] = random_vector();
    ASSERT_TRUE(idx->AddVector(id, truth[id]).ok());
  }

  std::stop_source stop;
  std::atomic<int> retrains{0};
  std::atomic<bool> loop_ended{false};
  auto loop = std::async(std::launch::async, [&] {
    Error err = idx->RunRetrainLoop(
        stop.get_token(), 100us,
        [&] {
          if (++retrains == 10) stop.request_stop();  // this retrain is the last
          std::lock_guard lock(truth_mu);
          std::vector<IVFVector> entries;
          for (const auto& [id, v] : truth) entries.push_back({id, v});
          return entries;
        },
        8, 8);  // every list probed, so searches below are exact
    loop_ended = true;
    return err;
  });

  // Changes keep coming until the loop has ended, so the last retrain is
  // built while they arrive: only the replay can carry them over.
  // IDs cycle through a fixed range so the work per retrain stays bounded.
  for (int64_t step = 0; !loop_ended; ++step) {
    std::lock_guard lock(truth_mu);
    const int64_t id = 400 + step % 1000;  // a new ID, or a re-add with a new vector
    truth[id] = random_vector();
    ASSERT_TRUE(idx->AddVector(id, truth[id]).ok());
    if (step % 3 == 0) {  // delete an older ID
      const int64_t victim = (step * 7) % 1400;
      if (truth.erase(victim) == 1) idx->DeleteVector(victim);
    }
  }
  ASSERT_TRUE(loop.get().Is(ErrStopped));
  EXPECT_EQ(retrains, 10);
  ASSERT_EQ(idx->centroid_count(), 8);  // the last retrain's index serves

  std::vector<Neighbor> dst;
  for (const auto& [id, v] : truth) {
    ASSERT_TRUE(idx->Search(v, {.k = 1}, dst).ok());
    ASSERT_EQ(dst.size(), 1u);
    ASSERT_EQ(dst[0].id, id);
    ASSERT_EQ(dst[0].distance, 0);
  }
  ASSERT_TRUE(idx->Search(std::vector<double>(kDim, 0), {.k = static_cast<int>(truth.size()) + 10}, dst).ok());
  EXPECT_EQ(dst.size(), truth.size());  // no deleted ID comes back
}

}  // namespace
}  // namespace brindlow::ann
