#include "index/ann/graph/graph_index.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <thread>

#include "index/ann/ann_test_util.h"

namespace brindlow::ann {
namespace {

using testing::BruteForce;
using testing::RandomVectors;

std::unique_ptr<GraphIndex> Build(const std::vector<std::vector<double>>& data, Options opts = {}) {
  auto idx = NewGraphIndexWithOptions(opts);
  for (size_t i = 0; i < data.size(); ++i) EXPECT_TRUE(idx->AddVector(static_cast<int64_t>(i), data[i]).ok());
  return idx;
}

std::vector<std::vector<int32_t>> Graph(const GraphIndex& idx) {
  std::vector<std::vector<int32_t>> g;
  for (int32_t s = 0; s < idx.Stats().nodes; ++s) g.push_back(idx.NeighborsOf(s));
  return g;
}

TEST(GraphIndexTest, DefaultsAndMetricNormalisation) {
  auto idx = NewGraphIndexWithOptions({});
  EXPECT_EQ(idx->m(), 16);
  EXPECT_EQ(idx->ef_construction(), 64);
  EXPECT_EQ(idx->ef_search(), 64);
  EXPECT_EQ(idx->seed(), 42);
  EXPECT_EQ(idx->metric(), "l2");
  EXPECT_TRUE(idx->ExactDistances());

  Options neg;
  neg.m = -1;
  neg.ef_construction = -5;
  neg.ef_search = 0;
  neg.seed = 7;
  auto idx2 = NewGraphIndexWithOptionsCapacity(neg, -3);
  EXPECT_EQ(idx2->m(), 16);
  EXPECT_EQ(idx2->ef_construction(), 64);
  EXPECT_EQ(idx2->seed(), 7);

  const std::pair<const char*, const char*> cases[] = {
      {"cosine", "cosine"}, {"inner_product", "inner_product"}, {"Cosine", "l2"}, {"", "l2"}, {"euclid", "l2"}};
  for (const auto& [in, want] : cases) {
    Options o;
    o.metric = in;
    EXPECT_EQ(NewGraphIndexWithOptions(o)->metric(), want) << in;
  }
}

TEST(GraphIndexTest, ArgumentChecks) {
  auto idx = NewGraphIndexWithOptions({});
  const std::vector<double> q{1, 2};
  std::vector<Neighbor> dst;
  // Before any insert: the dimension is unknown, yet k is checked first.
  EXPECT_TRUE(idx->Search(q, {.k = 0}, dst).Is(ErrInvalidK));
  EXPECT_TRUE(idx->Search(q, {.k = 5}, dst).Is(ErrInvalidVectorDim));
  EXPECT_TRUE(idx->Search(q, -1).error().Is(ErrInvalidK));

  EXPECT_TRUE(idx->AddVector(1, std::vector<double>{}).Is(ErrInvalidVectorDim));
  ASSERT_TRUE(idx->AddVector(1, q).ok());
  EXPECT_EQ(idx->dim(), 2);
  const Error err = idx->AddVector(2, std::vector<double>{1, 2, 3});
  EXPECT_TRUE(err.Is(ErrInvalidVectorDim));
  EXPECT_EQ(err.message(), "query dimension mismatch");
  EXPECT_TRUE(idx->AddVector(1, std::vector<double>{1}).Is(ErrInvalidVectorDim));  // also a known ID
  EXPECT_TRUE(idx->Search(std::vector<double>{1}, {.k = 1}, dst).Is(ErrInvalidVectorDim));
  EXPECT_TRUE(idx->Search(std::vector<double>{}, {.k = 1}, dst).Is(ErrInvalidVectorDim));
  EXPECT_EQ(idx->Stats().nodes, 1);
}

TEST(GraphIndexTest, PerMetricDistancesInResults) {
  struct Case {
    const char* metric;
    std::vector<double> stored, query;
    double want;
  };
  const Case cases[] = {
      {"inner_product", {3, 4}, {1, 2}, -11},
      {"l2", {3, 4}, {0, 0}, 25},
      {"cosine", {3, 4}, {0, 0}, 1},
      {"cosine", {0, 0}, {3, 4}, 1},
  };
  for (const Case& c : cases) {
    Options o;
    o.metric = c.metric;
    auto idx = NewGraphIndexWithOptions(o);
    ASSERT_TRUE(idx->AddVector(9, c.stored).ok());
    auto res = idx->SearchWithDistances(c.query, 1);
    ASSERT_TRUE(res.ok());
    ASSERT_EQ(res->size(), 1u);
    EXPECT_EQ((*res)[0].id, 9);
    EXPECT_EQ((*res)[0].distance, c.want) << c.metric;
  }
}

// Guards against a brute-force stand-in as much as against a broken graph:
// the search must find the true neighbours while visiting few nodes.
TEST(GraphIndexTest, RecallOnRandomVectors) {
  const size_t n = 3000, dim = 16, k = 10;
  const auto data = RandomVectors(n, dim, 1);
  const auto queries = RandomVectors(50, dim, 2);
  for (const char* metric : {"l2", "cosine", "inner_product"}) {
    Options o;
    o.metric = metric;
    auto idx = Build(data, o);
    size_t hits = 0;
    std::vector<Neighbor> dst;
    for (const auto& q : queries) {
      ASSERT_TRUE(idx->SearchWithDistancesEfInto(q, k, 128, dst).ok());
      ASSERT_EQ(dst.size(), k);
      for (size_t i = 1; i < dst.size(); ++i) EXPECT_LE(dst[i - 1].distance, dst[i].distance);
      const auto truth = BruteForce(data, q, k, vector::ParseMetric(metric));
      const std::set<int64_t> want(truth.begin(), truth.end());
      for (const Neighbor& r : dst) hits += want.count(r.id);
    }
    EXPECT_GE(static_cast<double>(hits) / (queries.size() * k), 0.9) << metric;
  }
}

TEST(GraphIndexTest, WidthRuleAndSearchCap) {
  const auto data = RandomVectors(400, 8, 3);
  auto idx = Build(data);
  std::vector<Neighbor> dst;
  // k 100 above ef_search 64: searched with width 100.
  ASSERT_TRUE(idx->Search(data[0], {.k = 100}, dst).ok());
  EXPECT_EQ(dst.size(), 100u);
  ASSERT_TRUE(idx->SearchWithDistancesEfInto(data[0], 100, 50, dst).ok());
  EXPECT_EQ(dst.size(), 100u);
  // k 10 with ef 200 is capped at 64: the same candidates as ef 64.
  std::vector<Neighbor> capped;
  ASSERT_TRUE(idx->SearchWithDistancesEfInto(data[5], 10, 200, dst).ok());
  ASSERT_TRUE(idx->SearchWithDistancesEfInto(data[5], 10, 64, capped).ok());
  ASSERT_EQ(dst.size(), capped.size());
  for (size_t i = 0; i < dst.size(); ++i) EXPECT_EQ(dst[i].id, capped[i].id);
  // Search always uses ef_search.
  auto ids = idx->Search(data[0], 100);
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 64u);
  // More than the live nodes: all of them, no error.
  auto small = Build(RandomVectors(5, 8, 4));
  ASSERT_TRUE(small->Search(data[0], {.k = 50}, dst).ok());
  EXPECT_EQ(dst.size(), 5u);
}

TEST(GraphIndexTest, SearchDistanceCountMeasuresEachNodeOnce) {
  // Up to M + 1 nodes every list holds every other node: whatever the width,
  // a search measures the entry point, then all the others in one expansion.
  const auto data = RandomVectors(12, 8, 6);
  auto idx = Build(data);
  for (const int64_t ef : {1, 12, 64}) EXPECT_EQ(idx->SearchDistanceCount(data[3], 1, ef), 12u) << ef;
  // Where the search itself would fail, or find nothing, nothing is measured.
  EXPECT_EQ(idx->SearchDistanceCount(data[3], 0, 64), 0u);
  EXPECT_EQ(idx->SearchDistanceCount(std::vector<double>(7, 0.5), 1, 64), 0u);
  auto empty = NewGraphIndexWithOptions(Options{});
  EXPECT_EQ(empty->SearchDistanceCount(data[3], 1, 64), 0u);
}

TEST(GraphIndexTest, ResultBufferIsReused) {
  const auto data = RandomVectors(300, 8, 5);
  auto idx = Build(data);
  std::vector<Neighbor> dst;
  dst.reserve(32);
  const Neighbor* storage = dst.data();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(idx->Search(data[static_cast<size_t>(i)], {.k = 10}, dst).ok());
    EXPECT_EQ(dst.size(), 10u);
    EXPECT_EQ(dst.data(), storage);
    EXPECT_EQ(dst[0].id, i);  // a stored vector finds itself
  }
}

TEST(GraphIndexTest, Tombstones) {
  const auto data = RandomVectors(300, 8, 6);
  auto idx = Build(data);
  const int32_t entry = *idx->entrypoint();
  const int64_t entry_id = entry;  // IDs equal slots here

  idx->DeleteVector(entry_id);
  idx->DeleteVector(entry_id);  // twice: counted once
  idx->DeleteVector(99999);    // absent: ignored
  EXPECT_EQ(idx->Stats().deleted, 1);
  EXPECT_EQ(idx->Stats().nodes, 300);

  // The tombstoned entry point still routes every search but never appears.
  std::vector<Neighbor> dst;
  ASSERT_TRUE(idx->Search(data[static_cast<size_t>(entry_id)], {.k = 10}, dst).ok());
  EXPECT_EQ(dst.size(), 10u);
  for (const Neighbor& r : dst) EXPECT_NE(r.id, entry_id);

  // Re-inserting clears the tombstone and keeps the links.
  const auto links = idx->NeighborsOf(entry);
  ASSERT_TRUE(idx->AddVector(entry_id, data[static_cast<size_t>(entry_id)]).ok());
  EXPECT_EQ(idx->Stats().deleted, 0);
  EXPECT_EQ(idx->NeighborsOf(entry), links);
  ASSERT_TRUE(idx->Search(data[static_cast<size_t>(entry_id)], {.k = 1}, dst).ok());
  EXPECT_EQ(dst[0].id, entry_id);

  for (int64_t id = 0; id < 300; ++id) idx->DeleteVector(id);
  EXPECT_EQ(idx->Stats().deleted, 300);
  ASSERT_TRUE(idx->Search(data[0], {.k = 10}, dst).ok());
  EXPECT_TRUE(dst.empty());
  auto ids = idx->Search(data[0], 10);
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
}

TEST(GraphIndexTest, ReplacingAKnownIDKeepsLinksAndDrawsNothing) {
  const auto data = RandomVectors(200, 8, 7);
  Options o;
  o.m = 4;
  auto a = NewGraphIndexWithOptions(o);
  auto b = NewGraphIndexWithOptions(o);
  for (size_t i = 0; i < data.size(); ++i) {
    ASSERT_TRUE(a->AddVector(static_cast<int64_t>(i), data[i]).ok());
    ASSERT_TRUE(b->AddVector(static_cast<int64_t>(i), data[i]).ok());
    // A replacement with the same values: a random draw would shift every
    // later entry-point move and change the graph.
    if (i >= 3) {
      ASSERT_TRUE(a->AddVector(3, data[3]).ok());
    }
  }
  EXPECT_EQ(a->Stats().nodes, 200);
  EXPECT_EQ(Graph(*a), Graph(*b));
  EXPECT_EQ(a->entrypoint(), b->entrypoint());

  // A replacement with new values moves the vector, not the links.
  const auto links = a->NeighborsOf(3);
  const std::vector<double> moved(8, 5.0);
  ASSERT_TRUE(a->AddVector(3, moved).ok());
  EXPECT_EQ(a->NeighborsOf(3), links);
  auto res = a->SearchWithDistances(moved, 1);
  ASSERT_TRUE(res.ok());
  EXPECT_EQ(a->VectorOf(3), std::vector<float>(8, 5.0f));
}

TEST(GraphIndexTest, SameSeedSameGraphOtherSeedOtherGraph) {
  const auto data = RandomVectors(500, 8, 8);
  Options o;
  o.m = 6;
  auto a = Build(data, o);
  auto b = Build(data, o);
  EXPECT_EQ(Graph(*a), Graph(*b));
  EXPECT_EQ(a->entrypoint(), b->entrypoint());
  o.seed = 1234;
  auto c = Build(data, o);
  EXPECT_NE(a->entrypoint(), c->entrypoint());
}

TEST(GraphIndexTest, ListsArePrunedToExactlyM) {
  const auto data = RandomVectors(300, 4, 9);
  for (bool diversified : {false, true}) {
    Options o;
    o.m = 3;
    o.diversified_pruning = diversified;
    auto idx = Build(data, o);
    size_t full = 0;
    for (const auto& list : Graph(*idx)) {
      EXPECT_LE(list.size(), 3u);
      EXPECT_EQ(std::set<int32_t>(list.begin(), list.end()).size(), list.size());  // no duplicates
      full += list.size() == 3;
    }
    EXPECT_GT(full, 100u);
  }
}

// Points on a line: 0 (A), 1 (B), 1.1 (C), -3 (D), -3.5 (E), M = 3. E's
// insert overflows A's list [B, C, D, E]. Nearest-M keeps B, C, D. The
// diversified rule accepts B, refuses C (nearer B than A), accepts D,
// refuses E (nearer D), then back-fills C: [B, D, C].
TEST(GraphIndexTest, PruningRules) {
  const std::vector<std::vector<double>> pts{{0}, {1}, {1.1}, {-3}, {-3.5}};
  Options o;
  o.m = 3;
  auto nearest = Build(pts, o);
  EXPECT_EQ(nearest->NeighborsOf(0), (std::vector<int32_t>{1, 2, 3}));
  o.diversified_pruning = true;
  auto diverse = Build(pts, o);
  EXPECT_EQ(diverse->NeighborsOf(0), (std::vector<int32_t>{1, 3, 2}));

  // The rule can be switched for later prunes.
  nearest->SetDiversifiedPruning(true);
  ASSERT_TRUE(nearest->AddVector(5, std::vector<double>{0.5}).ok());
  EXPECT_EQ(nearest->NeighborsOf(0).size(), 3u);
}

TEST(GraphIndexTest, HugeWidthsReserveNoMoreThanTheNodes) {
  Options o;
  o.m = INT_MAX;
  o.ef_construction = INT_MAX;
  o.ef_search = INT_MAX;
  const auto data = RandomVectors(50, 4, 10);
  auto idx = Build(data, o);
  std::vector<Neighbor> dst;
  ASSERT_TRUE(idx->SearchWithDistancesEfInto(data[0], INT_MAX, INT_MAX, dst).ok());
  EXPECT_EQ(dst.size(), 50u);
}

TEST(GraphIndexTest, CompactedIndexRefusesNewIDs) {
  const auto data = RandomVectors(100, 4, 11);
  auto idx = Build(data);
  const auto before = Graph(*idx);
  ASSERT_TRUE(idx->CompactAdjacency().ok());
  EXPECT_EQ(Graph(*idx), before);
  EXPECT_TRUE(idx->AddVector(1000, data[0]).Is(ErrCompactedIndex));
  EXPECT_EQ(idx->Stats().nodes, 100);
  // Replacing and deleting still work, and searches still find their way.
  ASSERT_TRUE(idx->AddVector(7, data[8]).ok());
  idx->DeleteVector(8);
  std::vector<Neighbor> dst;
  ASSERT_TRUE(idx->Search(data[8], {.k = 1}, dst).ok());
  ASSERT_EQ(dst.size(), 1u);
  EXPECT_EQ(dst[0].id, 7);
  EXPECT_EQ(dst[0].distance, 0);
}

TEST(GraphIndexTest, ConcurrentSearchesAndInserts) {
  const auto data = RandomVectors(1200, 8, 12);
  auto idx = Build(std::vector<std::vector<double>>(data.begin(), data.begin() + 600));
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Neighbor> dst;
      for (int i = 0; i < 200; ++i) {
        EXPECT_TRUE(idx->Search(data[static_cast<size_t>((i * 3 + t) % 600)], {.k = 5}, dst).ok());
      }
    });
  }
  for (size_t i = 600; i < data.size(); ++i) ASSERT_TRUE(idx->AddVector(static_cast<int64_t>(i), data[i]).ok());
  for (auto& th : threads) th.join();
  EXPECT_EQ(idx->Stats().nodes, 1200);
}

}  // namespace
}  // namespace brindlow::ann
