// Per-metric ANN indexes: built once on first use or at warm-up, kept in
// step with ingest and delete, dropped after a failed ingest, a failed build
// remembered until the shard changes, closed with the service.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/service/internal/service.h"
#include "index/ann/segmented/segmented_index.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::SpyANN;
using testing::TempDir;

std::vector<std::string> IDs(const std::vector<SearchResult>& r) {
  std::vector<std::string> out;
  for (const SearchResult& x : r) out.push_back(x.id);
  return out;
}

// Hands out spy indexes and keeps them, with the options each was made with.
struct SpyFactory {
  std::mutex mu;
  std::vector<std::shared_ptr<SpyANN>> made;
  std::vector<ann::Options> options;
  std::vector<int64_t> limits;
  std::function<void(SpyANN&)> prepare;  // runs on each new spy
  std::function<std::shared_ptr<SpyANN>()> make = [] { return std::make_shared<SpyANN>(); };

  MetricANNFactory Factory() {
    return [this](const ann::Options& o, int64_t limit) {
      std::shared_ptr<SpyANN> spy = make();
      if (prepare) prepare(*spy);
      std::lock_guard lock(mu);
      made.push_back(spy);
      options.push_back(o);
      limits.push_back(limit);
      return std::shared_ptr<ann::ApproximateIndex>(spy);
    };
  }
  size_t builds() {
    std::lock_guard lock(mu);
    return made.size();
  }
};

ServiceOptions ANNOptions(const TempDir& dir) {
  ServiceOptions o = testing::SmallOptions(dir);
  o.search_mode = "ann";
  return o;
}

std::unique_ptr<Service> OpenWithFactory(ServiceOptions o, SpyFactory& f) {
  ServiceDeps deps;
  deps.metric_ann_factory = f.Factory();
  return testing::MustOpen(std::move(o), std::move(deps));
}

TEST(MetricANNTest, BuiltOnceFromTheStoreWithItsOwnOptions) {
  TempDir dir;
  SpyFactory f;
  ServiceOptions o = ANNOptions(dir);
  o.ann_profile = "custom";
  o.ann_options.m = 7;
  o.ann_options.segment_routing = true;
  o.ann_segment_max_nodes = 2;  // the build adds in batches of two
  auto s = OpenWithFactory(o, f);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->AddVectors({{"a", {1, 0}, {}}, {"b", {0, 1}, {}}, {"c", {1, 1}, {}}}).ok());
  EXPECT_EQ(f.builds(), 0u);  // nothing before first use

  // Racing first uses build once.
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      auto r = s->SearchFilteredMetric({1, 0.1}, 2, nullptr, kMetricCosine);
      if (r.ok() && r->size() == 2 && (*r)[0].id == "a") ok++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  ASSERT_EQ(f.builds(), 1u);
  EXPECT_EQ(f.options[0].metric, kMetricCosine);
  EXPECT_TRUE(f.options[0].quantize_segments);
  EXPECT_TRUE(f.options[0].diversified_pruning);
  EXPECT_EQ(f.options[0].m, 7);
  EXPECT_TRUE(f.options[0].segment_routing);
  EXPECT_EQ(f.limits[0], 2);
  EXPECT_EQ(f.made[0]->live.size(), 3u);
  // At least 100 candidates, at most 4 x max_k (10).
  EXPECT_EQ(f.made[0]->asked.back().k, 40);

  // inner_product gets an index of its own; "l2" stays on the main index.
  ASSERT_TRUE(s->SearchFilteredMetric({1, 0}, 1, nullptr, kMetricInnerProduct).ok());
  ASSERT_TRUE(s->SearchFilteredMetric({1, 0}, 1, nullptr, kMetricL2).ok());
  EXPECT_EQ(f.builds(), 2u);
  EXPECT_EQ(s->Stats().ann_metric_indexes, 2);
}

TEST(MetricANNTest, CandidateCount) {
  struct Case {
    int64_t max_k, k, min_candidates;
    bool adaptive;
    int want;
  } cases[] = {
      {1000, 1, 0, false, 100},   {1000, 10, 0, false, 200}, {1000, 10, 500, true, 500},
      {1000, 10, 500, false, 200}, {20, 10, 500, true, 80},   {1000, 100, 0, false, 2000},
  };
  for (const Case& c : cases) {
    TempDir dir;
    SpyFactory f;
    ServiceOptions o = ANNOptions(dir);
    o.max_k = c.max_k;
    o.ann_adaptive = c.adaptive;
    o.ann_min_candidates = c.min_candidates;
    auto s = OpenWithFactory(o, f);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->AddVector("a", {1, 2}).ok());
    ASSERT_TRUE(s->SearchFilteredMetric({1, 2}, c.k, nullptr, kMetricCosine).ok());
    ASSERT_EQ(f.builds(), 1u);
    EXPECT_EQ(f.made[0]->asked.back().k, c.want) << c.max_k << " " << c.k;
  }
}

// The candidates are re-scored against the store; the index's distances
// and stale candidates do not reach the answer.
TEST(MetricANNTest, CandidatesAreRescoredExactly) {
  TempDir dir;
  SpyFactory f;
  auto s = OpenWithFactory(ANNOptions(dir), f);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->AddVectors({{"a", {1, 0}, {}}, {"b", {3, 4}, {}}, {"c", {0, 2}, {}}}).ok());
  ASSERT_TRUE(s->WarmMetricANN({kMetricInnerProduct}).ok());
  ASSERT_EQ(f.builds(), 1u);
  // The index claims an unknown internal ID and wrong distances.
  f.made[0]->answer = std::vector<ann::Neighbor>{{999, -100}, {1, 50}, {2, 60}};
  auto got = s->SearchFilteredMetric({1, 1}, 3, nullptr, kMetricInnerProduct);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"b", "a"}));
  EXPECT_DOUBLE_EQ((*got)[0].distance, -7);
  EXPECT_DOUBLE_EQ((*got)[1].distance, -1);

  // A failing index is never reported: the scan answers.
  f.made[0]->search_err = Error::New(ErrorCode::kInternal, "broken");
  got = s->SearchFilteredMetric({1, 1}, 3, nullptr, kMetricInnerProduct);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"b", "c", "a"}));
}

TEST(MetricANNTest, KeptInStepWithAddsAndDeletes) {
  TempDir dir;
  auto s = testing::MustOpen(ANNOptions(dir));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->AddVectors({{"a", {1, 0}, {}}, {"b", {0, 1}, {}}}).ok());
  auto first = s->SearchFilteredMetric({1, 0.2}, 1, nullptr, kMetricCosine);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(IDs(*first), std::vector<std::string>{"a"});
  EXPECT_EQ(s->Stats().ann_metric_nodes, 2);

  ASSERT_TRUE(s->AddVector("c", {1, 0.2}).ok());
  auto added = s->SearchFilteredMetric({1, 0.2}, 1, nullptr, kMetricCosine);
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(IDs(*added), std::vector<std::string>{"c"});
  EXPECT_NEAR((*added)[0].distance, 0, 1e-6);

  ASSERT_TRUE(s->DeleteVector("c").ok());
  auto deleted = s->SearchFilteredMetric({1, 0.2}, 3, nullptr, kMetricCosine);
  ASSERT_TRUE(deleted.ok());
  EXPECT_EQ(IDs(*deleted), (std::vector<std::string>{"a", "b"}));
  const ServiceStats st = s->Stats();
  EXPECT_EQ(st.ann_metric_indexes, 1);
  EXPECT_EQ(st.ann_metric_nodes, 2);
  EXPECT_GT(st.ann_metric_structural_bytes, 0u);
  EXPECT_GE(st.ann_structural_bytes, st.ann_metric_structural_bytes);
}

TEST(MetricANNTest, FailedIngestDropsTheIndexesAndTheNextSearchRebuilds) {
  TempDir dir;
  SpyFactory f;
  auto s = OpenWithFactory(ANNOptions(dir), f);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->AddVectors({{"a", {1, 0}, {}}, {"b", {0, 1}, {}}}).ok());
  ASSERT_TRUE(s->WarmMetricANN({kMetricCosine, kMetricInnerProduct}).ok());
  ASSERT_EQ(f.builds(), 2u);

  // The cosine index refuses the next vector: the ingest fails whole.
  f.made[0]->fail_add_at = f.made[0]->adds + 1;
  Error err = s->AddVectors({{"c", {1, 1}, {}}});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.message(), "spy ann add failed");
  EXPECT_EQ(f.made[0]->closes, 1);
  EXPECT_EQ(f.made[1]->closes, 1);
  EXPECT_EQ(s->Stats().ann_metric_indexes, 0);
  EXPECT_FALSE(s->GetVector("c").ok());

  auto got = s->SearchFilteredMetric({1, 1}, 5, nullptr, kMetricCosine);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(IDs(*got), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(f.builds(), 3u);
  EXPECT_EQ(f.made[2]->live.size(), 2u);
}

TEST(MetricANNTest, LaterFailureInTheIngestPutsTheEarlierVersionBack) {
  TempDir dir;
  SpyFactory f;
  auto persistence = std::make_shared<testing::SpyPersistence>();
  ServiceDeps deps;
  deps.metric_ann_factory = f.Factory();
  deps.persistence = persistence;
  auto s = testing::MustOpen(ANNOptions(dir), std::move(deps));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->AddVectors({{"a", {1, 0}, {}}}).ok());
  ASSERT_TRUE(s->WarmMetricANN({kMetricCosine}).ok());
  persistence->fail_append = true;
  ASSERT_FALSE(s->AddVectors({{"a", {0, 1}, {}}, {"n", {1, 1}, {}}}).ok());
  // The index kept in step with the rollback: the old "a", no "n".
  ASSERT_EQ(f.builds(), 1u);
  EXPECT_EQ(f.made[0]->live.size(), 1u);
  EXPECT_EQ(f.made[0]->live.begin()->second, (std::vector<double>{1, 0}));
}

// The mended fault: a build that fails is not tried again, holding every
// write back, on each metric search; the next change of the shard allows
// a new try.
TEST(MetricANNTest, FailedBuildWaitsForTheNextWrite) {
  TempDir dir;
  SpyFactory f;
  std::atomic<bool> failing{true};
  f.prepare = [&](SpyANN& spy) {
    if (failing) spy.fail_add_at = 1;
  };
  auto s = OpenWithFactory(ANNOptions(dir), f);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->AddVectors({{"a", {1, 0}, {}}, {"b", {0, 1}, {}}}).ok());

  for (int i = 0; i < 3; i++) {
    auto got = s->SearchFilteredMetric({1, 0.1}, 2, nullptr, kMetricCosine);
    ASSERT_TRUE(got.ok());  // the scan answers
    EXPECT_EQ(IDs(*got), (std::vector<std::string>{"a", "b"}));
  }
  EXPECT_EQ(f.builds(), 1u);
  EXPECT_EQ(f.made[0]->closes, 1);  // the failed index is closed
  Error warm = s->WarmMetricANN({kMetricCosine});
  EXPECT_EQ(warm.message(), "warm metric ANN cosine: spy ann add failed");
  EXPECT_EQ(f.builds(), 1u);

  // A write (even a delete) lets the next search try again.
  failing = false;
  ASSERT_TRUE(s->DeleteVector("b").ok());
  ASSERT_TRUE(s->SearchFilteredMetric({1, 0.1}, 2, nullptr, kMetricCosine).ok());
  EXPECT_EQ(f.builds(), 2u);
  EXPECT_EQ(s->Stats().ann_metric_indexes, 1);
}

// A store that holds two lengths (a restore keeps them) cannot give one
// segmented index; the metric search scans, and the failed pass is not
// repeated until a write.
TEST(MetricANNTest, StoreOfTwoLengthsScansWithoutRebuilding) {
  TempDir dir;
  auto store = std::make_shared<MemoryVectorStore>();
  ASSERT_TRUE(store->UpsertVector({"wide", {1, 0, 0}, {}}).ok());
  std::atomic<int> builds{0};
  ServiceDeps deps;
  deps.vector_store = store;
  deps.metric_ann_factory = [&](const ann::Options& o, int64_t limit) {
    builds++;
    return std::shared_ptr<ann::ApproximateIndex>(ann::NewSegmentedIndex(o, limit));
  };
  auto s = testing::MustOpen(ANNOptions(dir), std::move(deps));
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->AddVectors({{"a", {1, 0}, {}}, {"b", {0, 1}, {}}}).ok());
  for (int i = 0; i < 3; i++) {
    auto got = s->SearchFilteredMetric({1, 0.5}, 5, nullptr, kMetricCosine);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(IDs(*got), (std::vector<std::string>{"a", "b"}));
  }
  EXPECT_EQ(builds.load(), 1);
  EXPECT_TRUE(s->WarmMetricANN({kMetricCosine}).Is(ann::ErrInvalidVectorDim));
  EXPECT_EQ(builds.load(), 1);
  ASSERT_TRUE(s->AddVector("c", {1, 1}).ok());
  ASSERT_TRUE(s->SearchFilteredMetric({1, 0.5}, 5, nullptr, kMetricCosine).ok());
  EXPECT_EQ(builds.load(), 2);
}

TEST(MetricANNTest, WarmupRules) {
  {
    TempDir dir;
    SpyFactory f;
    ServiceOptions o = ANNOptions(dir);
    o.search_mode = "exact";
    auto s = OpenWithFactory(o, f);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->WarmMetricANN({kMetricCosine, "bogus"}).ok());
    EXPECT_EQ(f.builds(), 0u);
  }
  TempDir dir;
  SpyFactory f;
  auto s = OpenWithFactory(ANNOptions(dir), f);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->WarmMetricANN({kMetricL2}).ok());
  EXPECT_EQ(f.builds(), 0u);
  Error err = s->WarmMetricANN({kMetricCosine, "Cosine", kMetricInnerProduct});
  EXPECT_EQ(err, ErrInvalidMetric);  // unchanged, not wrapped
  EXPECT_EQ(f.builds(), 1u);
  EXPECT_EQ(s->Stats().ann_metric_indexes, 1);
  // An empty store builds an empty index and answers an empty list.
  auto got = s->SearchFilteredMetric({1, 0}, 3, nullptr, kMetricCosine);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());
}

TEST(MetricANNTest, CloseJoinsTheCloseErrors) {
  TempDir dir;
  SpyFactory f;
  const Error broken = Error::New(ErrorCode::kIOError, "spy close failed");
  f.prepare = [&](SpyANN& spy) { spy.close_err = broken; };
  auto s = OpenWithFactory(ANNOptions(dir), f);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->AddVector("a", {1, 0}).ok());
  ASSERT_TRUE(s->WarmMetricANN({kMetricCosine, kMetricInnerProduct}).ok());
  Error err = s->Close();
  EXPECT_TRUE(err.Is(broken));
  const std::string& text = err.message();
  const size_t first = text.find("spy close failed");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(text.find("spy close failed", first + 1), std::string::npos) << text;
  EXPECT_EQ(f.made[0]->closes, 1);
  EXPECT_EQ(f.made[1]->closes, 1);
  EXPECT_EQ(s->Close(), err);  // closed once
}

TEST(MetricANNTest, StatsSumOverTheIndexes) {
  TempDir dir;
  SpyFactory f;
  f.prepare = [](SpyANN& spy) { spy.stats_override = ann::Stats{100, 5}; };
  auto s = OpenWithFactory(ANNOptions(dir), f);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->WarmMetricANN({kMetricCosine, kMetricInnerProduct}).ok());
  const ServiceStats st = s->Stats();
  EXPECT_EQ(st.ann_metric_indexes, 2);
  EXPECT_EQ(st.ann_metric_nodes, 190);
}

// The real index over enough vectors to be approximate: the answers agree
// with the exact scan and carry its distances.
TEST(MetricANNTest, AgreesWithTheExactScan) {
  TempDir exact_dir, ann_dir;
  ServiceOptions eo = testing::SmallOptions(exact_dir);
  eo.max_vector_dim = 16;
  ServiceOptions ao = ANNOptions(ann_dir);
  ao.max_vector_dim = 16;
  ao.max_k = 100;  // 200 candidates for k = 10
  ao.ann_segment_max_nodes = 300;  // several sealed, quantised segments
  auto exact = testing::MustOpen(eo);
  auto approx = testing::MustOpen(ao);
  ASSERT_NE(exact, nullptr);
  ASSERT_NE(approx, nullptr);
  std::mt19937 rng(7);
  std::normal_distribution<double> g;
  std::vector<index::Vector> vs;
  for (int i = 0; i < 1200; i++) {
    std::vector<double> v(16);
    for (double& x : v) x = g(rng);
    vs.push_back({"v" + std::to_string(i), v, {}});
  }
  ASSERT_TRUE(exact->AddVectors(vs).ok());
  ASSERT_TRUE(approx->AddVectors(vs).ok());
  for (const std::string& metric : {std::string(kMetricCosine), std::string(kMetricInnerProduct)}) {
    size_t hits = 0, total = 0;
    for (int qi = 0; qi < 20; qi++) {
      std::vector<double> q(16);
      for (double& x : q) x = g(rng);
      auto want = exact->SearchFilteredMetric(q, 10, nullptr, metric);
      auto got = approx->SearchFilteredMetric(q, 10, nullptr, metric);
      ASSERT_TRUE(want.ok() && got.ok());
      ASSERT_EQ(got->size(), 10u);
      std::map<std::string, double> truth;
      for (const SearchResult& r : *want) truth[r.id] = r.distance;
      for (const SearchResult& r : *got) {
        total++;
        auto it = truth.find(r.id);
        if (it == truth.end()) continue;
        hits++;
        EXPECT_DOUBLE_EQ(r.distance, it->second);
      }
    }
    EXPECT_GE(static_cast<double>(hits) / static_cast<double>(total), 0.9) << metric;
  }
  EXPECT_EQ(approx->Stats().ann_metric_indexes, 2);
}

// A spy that refuses one value, so that an ingest fails in the per-metric
// indexes after the main index took it.
class PickySpy : public SpyANN {
 public:
  Error AddVector(int64_t id, std::span<const double> values) override {
    if (!values.empty() && values[0] == 666) return Error::New(ErrorCode::kInternal, "picky");
    return SpyANN::AddVector(id, values);
  }
};

// Metric searches while ingest, deletes and failed ingests (which drop the
// indexes) run; for the thread checker.
TEST(MetricANNTest, SearchesRaceWritesAndInvalidation) {
  TempDir dir;
  SpyFactory f;
  f.make = [] { return std::make_shared<PickySpy>(); };
  auto s = OpenWithFactory(ANNOptions(dir), f);
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 50; i++) ASSERT_TRUE(s->AddVector("base" + std::to_string(i), {1.0 + i, 1}).ok());

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (const char* metric : {kMetricCosine, kMetricInnerProduct}) {
    threads.emplace_back([&, metric] {
      while (!stop) {
        auto r = s->SearchFilteredMetric({1, 1}, 5, nullptr, metric);
        if (!r.ok() || r->empty()) failures++;
        (void)s->Stats();
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 60 && !stop; i++) {
      const std::string id = "w" + std::to_string(i);
      if (!s->AddVector(id, {2.0, 1.0 + i}).ok()) failures++;
      if (i % 2 == 0 && !s->DeleteVector(id).ok()) failures++;
      // Refused by the per-metric indexes when they exist: they are dropped.
      if (i % 10 == 0 && s->AddVector("bad", {666, 1}).ok() && !s->DeleteVector("bad").ok()) failures++;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 5 && !stop; i++) {
      // A build that runs while "bad" is stored meets the spy's refusal, as
      // it should; any other error is a fault.
      Error err = s->WarmMetricANN({kMetricCosine});
      if (!err.ok() && err.message().find("picky") == std::string::npos) failures++;
    }
  });
  threads[2].join();
  threads[3].join();
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(failures.load(), 0);
  // With "bad" gone, a build over the store succeeds.
  EXPECT_TRUE(s->WarmMetricANN({kMetricCosine}).ok());
  // Whatever the interleaving, the indexes end in step with the store.
  auto got = s->SearchFilteredMetric({2, 60}, 1, nullptr, kMetricCosine);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(IDs(*got), std::vector<std::string>{"w59"});
  EXPECT_TRUE(s->Close().ok());
}

}  // namespace
}  // namespace brindlow::core
