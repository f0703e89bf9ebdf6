#include "index/ann/ivf/ivf_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace brindlow::ann {
namespace {

using Vectors = std::vector<std::vector<double>>;

Vectors RandomVectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1, 1);
  Vectors out(n, std::vector<double>(dim));
  for (auto& v : out) {
    for (auto& x : v) x = dist(gen);
  }
  return out;
}

Vectors OneDim(std::initializer_list<double> xs) {
  Vectors out;
  for (double x : xs) out.push_back({x});
  return out;
}

std::unique_ptr<IVFIndex> MustIndex(const Centroids& centroids, int nprobe) {
  auto idx = NewIVFIndex(centroids, nprobe);
  EXPECT_TRUE(idx.ok()) << idx.error().message();
  return std::move(*idx);
}

std::vector<int64_t> IDs(const std::vector<Neighbor>& results) {
  std::vector<int64_t> ids;
  for (const auto& r : results) ids.push_back(r.id);
  return ids;
}

// ---- Training ------------------------------------------------------------------

TEST(IVFTraining, EvenlySpacedPicks) {
  EXPECT_EQ(EvenlySpacedPick(10000, 4096, 0), 0);
  EXPECT_EQ(EvenlySpacedPick(10000, 4096, 1), 2);  // 9999 / 4095
  EXPECT_EQ(EvenlySpacedPick(10000, 4096, 4095), 9999);
  EXPECT_EQ(EvenlySpacedPick(10, 1, 0), 0);

  auto c = TrainIVFCentroids(OneDim({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), 4);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, OneDim({0, 3, 6, 9}));
  // k above the number of vectors: one centroid per vector, in order.
  c = TrainIVFCentroids(OneDim({5, 7, 1}), 10);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, OneDim({5, 7, 1}));
}

// With k equal to the sample count every sample becomes a centroid and stays
// one, so the centroids show exactly which vectors were sampled.
TEST(IVFTraining, KMeansSamplesEvenlySpacedPositions) {
  Vectors data;
  for (int i = 0; i < 10000; ++i) data.push_back({static_cast<double>(i)});
  auto c = TrainIVFCentroidsKMeans(data, 4096, 1, 4096);
  ASSERT_TRUE(c.ok()) << c.error().message();
  ASSERT_EQ(c->size(), 4096u);
  std::vector<double> got;
  for (const auto& v : *c) got.push_back(v[0]);
  std::sort(got.begin(), got.end());
  for (int64_t i = 0; i < 4096; ++i) ASSERT_EQ(got[i], static_cast<double>(9999 * i / 4095)) << i;

  // A sample limit of 0 (or above the count) samples every vector.
  Vectors small = OneDim({3, 1, 4, 1.5, 9});
  for (int limit : {0, 5, 100}) {
    auto all = TrainIVFCentroidsKMeans(small, 5, 1, limit);
    ASSERT_TRUE(all.ok());
    std::vector<double> values;
    for (const auto& v : *all) values.push_back(v[0]);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<double>{1, 1.5, 3, 4, 9})) << limit;
  }
}

// Farthest-point start with a tie, then one Lloyd pass with a tie:
// samples 0, 10, -10, 5. Centroid 0 is 0; 10 and -10 are equally far and the
// lower index (10) wins; then -10. Sample 5 is as near 0 as 10 and joins
// centroid 0, which moves to 2.5.
TEST(IVFTraining, KMeansTiesGoToTheLowestIndex) {
  auto c = TrainIVFCentroidsKMeans(OneDim({0, 10, -10, 5}), 3, 1, 0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, OneDim({2.5, 10, -10}));
}

// When every sample already sits on a centroid the start picks sample 0
// again; such a duplicate attracts no sample (ties go to the lower index) and
// keeps its place instead of becoming 0/0.
TEST(IVFTraining, KMeansDuplicatesAndEmptyCentroids) {
  auto c = TrainIVFCentroidsKMeans(Vectors(6, {1, 2}), 3, 4, 0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, Vectors(3, {1, 2}));
  // Every sample lands in list 0 of an index over those centroids.
  auto idx = MustIndex(*c, 1);
  for (int64_t id = 0; id < 6; ++id) ASSERT_TRUE(idx->Add(id, std::vector<double>{1, 2}).ok());
  EXPECT_EQ(idx->list_ids(0).size(), 6u);

  c = TrainIVFCentroidsKMeans(OneDim({0, 0, 10}), 3, 3, 0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(*c, OneDim({0, 10, 0}));
}

TEST(IVFTraining, KMeansIsDeterministic) {
  const Vectors data = RandomVectors(3000, 7, 11);
  auto a = TrainIVFCentroidsKMeans(data, 16, 5, 1000);
  auto b = TrainIVFCentroidsKMeans(data, 16, 5, 1000);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 16u);
  EXPECT_EQ(*a, *b);  // bit for bit
}

// Samples whose distances are all NaN still land in a list.
TEST(IVFTraining, NonFiniteValuesStayDefined) {
  const double inf = std::numeric_limits<double>::infinity();
  auto c = TrainIVFCentroidsKMeans(Vectors{{inf}, {1}, {-inf}, {2}}, 2, 2, 0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->size(), 2u);
}

TEST(IVFTraining, Errors) {
  struct Case {
    const char* name;
    Vectors vectors;
    int k, iterations, limit;
    const char* kmeans_text;  // nullptr: success
  };
  const Case cases[] = {
      {"no vectors", {}, 2, 1, 0, "vectors, k and iterations are required"},
      {"k 0", OneDim({1, 2}), 0, 1, 0, "vectors, k and iterations are required"},
      {"iterations 0", OneDim({1, 2}), 2, 0, 0, "vectors, k and iterations are required"},
      {"empty first", Vectors{{}, {1}}, 2, 1, 0, "vector dimension is required"},
      {"sampled mismatch", Vectors{{1}, {2, 3}}, 2, 1, 0, "vector dimension mismatch"},
      // With two samples out of three, the middle vector is never looked at.
      {"unsampled mismatch", Vectors{{1}, {2, 3}, {4}}, 2, 1, 2, nullptr},
  };
  for (const auto& tc : cases) {
    auto c = TrainIVFCentroidsKMeans(tc.vectors, tc.k, tc.iterations, tc.limit);
    if (tc.kmeans_text == nullptr) {
      EXPECT_TRUE(c.ok()) << tc.name;
    } else {
      ASSERT_FALSE(c.ok()) << tc.name;
      EXPECT_EQ(c.error().message(), tc.kmeans_text) << tc.name;
    }
  }
  auto c = TrainIVFCentroids(Vectors{}, 1);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "vectors and positive k are required");
  c = TrainIVFCentroids(OneDim({1}), 0);
  EXPECT_EQ(c.error().message(), "vectors and positive k are required");
  c = TrainIVFCentroids(Vectors{{}}, 1);
  EXPECT_EQ(c.error().message(), "vector dimension is required");
  c = TrainIVFCentroids(Vectors{{1}, {2, 3}}, 2);
  EXPECT_TRUE(c.error().Is(ErrIVFVectorDim));
}

// ---- The index --------------------------------------------------------------------

TEST(IVFIndexTest, NewIndexErrorsAndProbeClamping) {
  EXPECT_EQ(NewIVFIndex(Centroids{}, 1).error().message(), "centroids are required");
  EXPECT_EQ(NewIVFIndex(Centroids{std::vector<double>{}}, 1).error().message(), "centroids are required");
  EXPECT_EQ(NewIVFIndex(Centroids{{1, 2}, {3}}, 1).error().message(), "centroid dimension mismatch");

  const Centroids eight = OneDim({0, 1, 2, 3, 4, 5, 6, 7});
  struct Case {
    int nprobe, want;
  };
  for (const Case tc : {Case{0, 1}, Case{-3, 1}, Case{3, 3}, Case{8, 8}, Case{100, 8}}) {
    auto idx = MustIndex(eight, tc.nprobe);
    EXPECT_EQ(idx->nprobe(), tc.want) << tc.nprobe;
    for (int64_t id = 0; id < 8; ++id) ASSERT_TRUE(idx->Add(id, std::vector<double>{double(id)}).ok());
    // One vector per list: Search scores exactly nprobe lists.
    auto r = idx->Search(std::vector<double>{0}, 100);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->size(), static_cast<size_t>(tc.want)) << tc.nprobe;
  }
}

TEST(IVFIndexTest, ClosestCentroidsOrderAndTies) {
  auto idx = MustIndex(OneDim({0, 2, -2, 1}), 1);
  const std::vector<double> q{0};
  EXPECT_EQ(idx->ClosestCentroids(q, 0), (std::vector<int>{0, 3, 1, 2}));
  EXPECT_EQ(idx->ClosestCentroids(q, 9), (std::vector<int>{0, 3, 1, 2}));
  EXPECT_TRUE(idx->ClosestCentroids(std::vector<double>{0, 0}, 2).empty());  // wrong length: nothing, no overread
  EXPECT_EQ(idx->ClosestCentroids(q, 3), (std::vector<int>{0, 3, 1}));
  EXPECT_EQ(idx->ClosestCentroid(std::vector<double>{1.5}), 1);  // 1.5 is as near 1 as 2: the earlier wins
  EXPECT_EQ(idx->ClosestCentroid(std::vector<double>{-1}), 0);   // tie between 0 and -2
}

// Probing every list is an exact scan: the same IDs, the same distances bit
// for bit, in (distance, ID) order. Duplicated vectors make equal distances;
// an odd dimension exercises the kernel's leftover positions and rows.
TEST(IVFIndexTest, AllProbesEqualBruteForce) {
  for (size_t dim : {1u, 4u, 13u, 32u}) {
    Vectors data = RandomVectors(1500, dim, static_cast<uint32_t>(dim));
    for (size_t i = 0; i < data.size(); i += 7) data[i] = data[(i * 31) % data.size()];
    auto c = TrainIVFCentroidsKMeans(data, 16, 4, 500);
    ASSERT_TRUE(c.ok());
    auto idx = MustIndex(*c, 2);
    for (size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->Add(static_cast<int64_t>(i), data[i]).ok());

    const Vectors queries = RandomVectors(20, dim, 99);
    for (size_t qi = 0; qi < queries.size(); ++qi) {
      // Half the queries sit exactly on a duplicated vector.
      const auto& q = qi % 2 ? queries[qi] : data[(qi * 31) % data.size()];
      std::vector<Neighbor> want;
      for (size_t i = 0; i < data.size(); ++i) want.push_back({static_cast<int64_t>(i), IVFDistance(q, data[i])});
      std::sort(want.begin(), want.end(), [](const Neighbor& a, const Neighbor& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
      });
      want.resize(25);
      auto got = idx->SearchWithProbesCount(q, 25, 16);
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got->candidates, 1500);
      ASSERT_EQ(got->results.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got->results[i].id, want[i].id) << "dim " << dim << " query " << qi << " rank " << i;
        EXPECT_EQ(got->results[i].distance, want[i].distance);
      }
    }
  }
}

// An ID re-added is found once, with its latest vector, whether it stays in
// its list (replaced in place) or moves (the old list's last entry fills the
// hole).
TEST(IVFIndexTest, ReAddWithinAndAcrossLists) {
  auto idx = MustIndex(OneDim({0, 100}), 2);
  auto add = [&](int64_t id, double x) { ASSERT_TRUE(idx->Add(id, std::vector<double>{x}).ok()); };
  add(1, 1);
  add(2, 2);
  add(3, 3);
  add(1, 4);  // same list: replaced in place
  EXPECT_EQ(std::vector<int64_t>(idx->list_ids(0).begin(), idx->list_ids(0).end()), (std::vector<int64_t>{1, 2, 3}));
  auto r = idx->Search(std::vector<double>{4}, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(IDs(*r), (std::vector<int64_t>{1, 3, 2}));
  EXPECT_EQ((*r)[0].distance, 0);

  add(1, 99);  // moves to list 1; 3 takes its row
  EXPECT_EQ(std::vector<int64_t>(idx->list_ids(0).begin(), idx->list_ids(0).end()), (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(std::vector<int64_t>(idx->list_ids(1).begin(), idx->list_ids(1).end()), (std::vector<int64_t>{1}));
  add(3, 30);  // the moved entry's recorded row is right: replaced in place
  add(1, 98);  // in place again within list 1
  add(2, 97);  // moves the last of list 0
  EXPECT_EQ(std::vector<int64_t>(idx->list_ids(0).begin(), idx->list_ids(0).end()), (std::vector<int64_t>{3}));
  EXPECT_EQ(idx->size(), 3u);

  auto all = idx->SearchWithProbesCount(std::vector<double>{0}, 10, 2);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->candidates, 3);
  ASSERT_EQ(all->results.size(), 3u);
  EXPECT_EQ(all->results[0].id, 3);
  EXPECT_EQ(all->results[0].distance, 900);
  EXPECT_EQ(all->results[1].id, 2);
  EXPECT_EQ(all->results[1].distance, 97 * 97);
  EXPECT_EQ(all->results[2].id, 1);
  EXPECT_EQ(all->results[2].distance, 98 * 98);
}

// Lists spanning several blocks of stored rows: holes filled from another
// block, a list shrinking across a block boundary, rows replaced in place.
// Every stored vector must still be found with its latest values.
TEST(IVFIndexTest, MovesAcrossRowBlocksKeepEveryVector) {
  const size_t dim = 5;
  const Centroids centroids = {std::vector<double>(dim, 0.0), std::vector<double>(dim, 100.0)};
  auto idx = MustIndex(centroids, 2);
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> near(-1, 1);
  std::vector<std::vector<double>> latest(20, std::vector<double>(dim));
  auto add = [&](int64_t id, double base) {
    for (double& v : latest[static_cast<size_t>(id)]) v = base + near(gen);
    ASSERT_TRUE(idx->Add(id, latest[static_cast<size_t>(id)]).ok());
  };
  for (int64_t id = 0; id < 20; ++id) add(id, 0);  // list 0: rows in three blocks
  struct Step {
    int64_t id;
    double base;  // 0: list 0, 100: list 1
  };
  const Step steps[] = {
      {3, 100},   // a hole in the first block, filled from the third
      {10, 100},  // a hole in the second block
      {17, 100},  // the list's last row leaves
      {5, 0},     // replaced in place
      {0, 100},   // down to 16 rows: the third block empties
      {11, 100},  // 15 rows: a hole in a block the last row shares
      {12, 0},    // in place after the rows moved around it
      {3, 0},     // back to list 0, appended to a partial block
  };
  for (const Step& s : steps) add(s.id, s.base);
  for (const auto& q : {std::vector<double>(dim, 0.3), std::vector<double>(dim, 99.5)}) {
    std::vector<Neighbor> want;
    for (int64_t id = 0; id < 20; ++id) want.push_back({id, IVFDistance(q, latest[static_cast<size_t>(id)])});
    std::sort(want.begin(), want.end(), [](const Neighbor& a, const Neighbor& b) {
      return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
    });
    auto got = idx->SearchWithProbesCount(q, 20, 2);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->candidates, 20);
    ASSERT_EQ(got->results.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got->results[i].id, want[i].id) << "rank " << i;
      EXPECT_EQ(got->results[i].distance, want[i].distance) << "rank " << i;
    }
  }
}

TEST(IVFIndexTest, Errors) {
  auto idx = MustIndex(Vectors{{0, 0}, {1, 1}}, 1);
  ASSERT_TRUE(idx->Add(7, std::vector<double>{0, 0}).ok());

  Error err = idx->Add(8, std::vector<double>{1, 2, 3});
  EXPECT_TRUE(err.Is(ErrIVFVectorDim));
  EXPECT_EQ(err.message(), "vector dimension mismatch");
  EXPECT_EQ(idx->size(), 1u);  // a failed Add changes nothing

  auto r = idx->Search(std::vector<double>{0}, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrIVFQueryDim));
  EXPECT_FALSE(r.error().Is(ErrInvalidVectorDim));
  EXPECT_EQ(r.error().message(), "query dimension mismatch");

  for (int k : {0, -1}) EXPECT_TRUE(idx->Search(std::vector<double>{0, 0}, k).error().Is(ErrInvalidK));
  EXPECT_TRUE(idx->SearchAdaptive(std::vector<double>{0, 0}, 0, 0, 0).error().Is(ErrInvalidK));
}

// Sixteen centroids on a line, one vector per list, each list's vector
// nearer the query than the lists before it: the nearest result names the
// last list probed, so the results show where the adaptive search stopped.
TEST(IVFIndexTest, AdaptiveProbeSequence) {
  Centroids centroids;
  for (int j = 0; j < 16; ++j) centroids.push_back({double(j), 0});
  auto idx = MustIndex(centroids, 2);
  for (int j = 0; j < 16; ++j) ASSERT_TRUE(idx->Add(j, std::vector<double>{double(j), 1000.0 - 10 * j}).ok());
  const std::vector<double> q{0, 0};

  for (int probes : {2, 4, 8, 16}) {
    auto r = idx->SearchWithProbesCount(q, 1, probes);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->candidates, probes);
    EXPECT_EQ(IDs(r->results), std::vector<int64_t>{probes - 1});
  }

  struct Case {
    int k, min_candidates, max_probe;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {1, 0, 0, {1}},         // min_candidates 0 means k: the first pass (2 lists) suffices
      {1, 5, 0, {7}},         // 2 and 4 candidates are too few; 8 lists stop early
      {1, 100, 0, {15}},      // never enough: up to every list
      {1, 100, 5, {4}},       // 2, 4, then capped at 5
      {1, 100, 1, {0}},       // starts at min(nprobe, max_probe)
      {3, 0, 0, {3, 2, 1}},   // 2 lists give 2 < 3 results; 4 lists give both
      {1, 100, 99, {15}},     // max_probe above the count means the count
  };
  for (const auto& tc : cases) {
    auto r = idx->SearchAdaptive(q, tc.k, tc.min_candidates, tc.max_probe);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(IDs(*r), tc.want) << tc.k << " " << tc.min_candidates << " " << tc.max_probe;
  }
}

}  // namespace
}  // namespace brindlow::ann
