// The memory-store service holds each vector once, in the store's arena: the
// index view keeps IDs only and the exact scan walks the arena. Its answers
// must be those of the copying in-memory index over the store's ordered
// walk, and a failed write must leave the arena as it was.
#include <random>
#include <set>

#include "index/index.h"
#include "service_test_util.h"
#include "vector/distance.h"

namespace brindlow::core {
namespace {

using testing::MustOpen;
using testing::SmallOptions;
using testing::SpyANN;
using testing::SpyPersistence;
using testing::TempDir;

// The same writes on a service over the arena and one over the copying
// index; small integer values, so many distances tie.
class ArenaAgainstCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The spy takes vectors of any length; the graph index would not.
    ServiceDeps arena, copying;
    arena.ann_index = std::make_shared<SpyANN>();
    copying.ann_index = std::make_shared<SpyANN>();
    copying.index = std::make_shared<index::Index>();
    arena_ = MustOpen(SmallOptions(arena_dir_), std::move(arena));
    copy_ = MustOpen(SmallOptions(copy_dir_), std::move(copying));
    ASSERT_TRUE(arena_ && copy_);

    std::mt19937 rng(29);
    std::uniform_int_distribution<int> value(-3, 3);
    auto random_vector = [&](size_t dim) {
      std::vector<double> v(dim);
      for (double& x : v) x = value(rng);
      return v;
    };
    std::vector<index::Vector> batch;
    for (int i = 0; i < 300; i++) batch.push_back({"v" + std::to_string(i), random_vector(i % 29 == 0 ? 3 : 4), {}});
    Both([&](Service& s) { return s.AddVectors(batch); });
    // Deletes free rows that the later inserts take; replacements go
    // through a delete and an insert, since the view refuses an existing ID.
    for (int i = 0; i < 300; i += 7) {
      const std::string id = "v" + std::to_string(i);
      Both([&](Service& s) { return s.DeleteVector(id); });
    }
    for (int i = 0; i < 300; i += 11) {
      const std::string id = "v" + std::to_string(i);
      const std::vector<double> values = random_vector(4);
      Both([&](Service& s) {
        (void)s.DeleteVector(id);
        return s.AddVector(id, values);
      });
    }
    for (int i = 0; i < 40; i++) {
      const std::vector<double> values = random_vector(4);
      Both([&](Service& s) { return s.AddVector("w" + std::to_string(i), values); });
    }
    for (int i = 0; i < 12; i++) queries_.push_back(random_vector(4));
  }

  void Both(const std::function<Error(Service&)>& write) {
    Error arena_err = write(*arena_), copy_err = write(*copy_);
    ASSERT_TRUE(arena_err.ok()) << arena_err.message();
    ASSERT_TRUE(copy_err.ok()) << copy_err.message();
  }

  TempDir arena_dir_, copy_dir_;
  std::unique_ptr<Service> arena_, copy_;
  std::vector<std::vector<double>> queries_;
};

void ExpectSameResults(const std::vector<SearchResult>& got, const std::vector<SearchResult>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].id, want[i].id) << i;
    EXPECT_EQ(got[i].distance, want[i].distance) << i;
  }
}

TEST_F(ArenaAgainstCopyTest, ExactAnswersAreTheCopyingIndexAnswers) {
  const VectorFilter all = [](const VectorView&) { return true; };
  for (size_t q = 0; q < queries_.size(); q++) {
    SCOPED_TRACE(q);
    const std::vector<double>& query = queries_[q];
    auto got = arena_->Search(query, 10);
    auto want = copy_->Search(query, 10);
    ASSERT_TRUE(got.ok() && want.ok());
    ExpectSameResults(*got, *want);

    // The answer is the first ten in (distance, ID) order, ties included.
    std::vector<std::pair<double, std::string>> all_distances;
    for (const index::Vector& v : copy_->ListVectors()) {
      if (v.values.size() != query.size()) continue;
      const std::vector<float> q32 = vector::ToFloat32(query), v32 = vector::ToFloat32(v.values);
      all_distances.emplace_back(vector::SquaredEuclideanDistance32SameLen(q32, v32), v.id);
    }
    std::sort(all_distances.begin(), all_distances.end());
    ASSERT_EQ(got->size(), 10u);
    for (size_t i = 0; i < got->size(); i++) EXPECT_EQ((*got)[i].id, all_distances[i].second) << i;

    for (const char* metric : {kMetricL2, kMetricCosine, kMetricInnerProduct}) {
      SCOPED_TRACE(metric);
      auto got_metric = arena_->SearchFilteredMetric(query, 10, all, metric);
      auto want_metric = copy_->SearchFilteredMetric(query, 10, all, metric);
      ASSERT_TRUE(got_metric.ok() && want_metric.ok());
      ExpectSameResults(*got_metric, *want_metric);
    }
  }

  // Batches: four queries per kernel call, and a remainder of one.
  std::vector<BatchSearchQuery> batch;
  for (size_t q = 0; q < 9; q++) batch.push_back({"", queries_[q], {}, 5});
  auto got = arena_->SearchBatch(batch);
  auto want = copy_->SearchBatch(batch);
  ASSERT_TRUE(got.ok() && want.ok());
  ASSERT_EQ(got->size(), want->size());
  for (size_t q = 0; q < got->size(); q++) {
    SCOPED_TRACE(q);
    ExpectSameResults((*got)[q].results, (*want)[q].results);
    auto single = arena_->Search(queries_[q], 5);
    ASSERT_TRUE(single.ok());
    ExpectSameResults((*got)[q].results, *single);
  }
}

// A failed batch puts back the versions it replaced in the arena, and the
// view's IDs with them, whichever stage failed.
TEST(MemoryArenaRollback, FailedBatchesRestoreThePreviousVersions) {
  TempDir dir;
  auto store = std::make_shared<MemoryVectorStore>();
  auto ann = std::make_shared<SpyANN>();
  auto persistence = std::make_shared<SpyPersistence>();
  ServiceDeps deps;
  deps.vector_store = store;
  deps.ann_index = ann;
  deps.persistence = persistence;
  auto s = MustOpen(SmallOptions(dir), deps);
  ASSERT_TRUE(s->AddVectors({{"a", {1, 1}, {}}, {"b", {2, 2}, {}}}).ok());
  const SharedValues32 held = *store->GetVectorReadOnly32("a");

  struct Case {
    std::string name;
    std::function<void()> arm, disarm;
  };
  const Case cases[] = {
      {"ann second insert", [&] { ann->fail_add_at = ann->adds + 2; }, [&] { ann->fail_add_at = -1; }},
      {"wal", [&] { persistence->fail_append = true; }, [&] { persistence->fail_append = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arm();
    EXPECT_FALSE(s->AddVectors({{"c", {3, 3}, {}}, {"d", {9, 9}, {}}}).ok());
    c.disarm();

    EXPECT_EQ(store->GetVector("a")->values, (std::vector<double>{1, 1}));
    EXPECT_EQ(store->GetVector("b")->values, (std::vector<double>{2, 2}));
    EXPECT_TRUE(store->GetVector("c").error().Is(index::ErrVectorNotFound));
    EXPECT_TRUE(store->GetVector("d").error().Is(index::ErrVectorNotFound));
    // The exact scan sees the arena as it was: nothing at (3, 3) or (9, 9).
    auto r = s->Search({9, 9}, 3);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0].id, "b");
    EXPECT_EQ((*r)[1].id, "a");
    // The view forgot "c" and still knows "b".
    EXPECT_TRUE(s->AddVector("b", {5, 5}).Is(index::ErrVectorExists));
    ASSERT_TRUE(s->AddVector("c", {3, 3}).ok());
    ASSERT_TRUE(s->DeleteVector("c").ok());
  }

  // A batch that replaces a stored vector is refused by the view, and the
  // stored version stays.
  EXPECT_TRUE(s->AddVectors({{"d", {4, 4}, {}}, {"b", {7, 7}, {}}}).Is(index::ErrVectorExists));
  EXPECT_EQ(store->GetVector("b")->values, (std::vector<double>{2, 2}));
  EXPECT_TRUE(store->GetVector("d").error().Is(index::ErrVectorNotFound));
  ASSERT_TRUE(s->AddVector("d", {4, 4}).ok());

  // The list read before every write is the one it was.
  EXPECT_EQ(*held, (std::vector<float>{1, 1}));
}

// After a restart the view is filled from the restored arena: the IDs are
// refused again and the exact scan finds the restored values.
TEST(MemoryArenaRestart, TheViewKnowsTheRestoredIDs) {
  TempDir dir;
  {
    auto s = MustOpen(SmallOptions(dir));
    ASSERT_TRUE(s->AddVectors({{"a", {1, 0}, {}}, {"b", {0, 1}, {}}, {"c", {5, 5}, {}}}).ok());
    ASSERT_TRUE(s->DeleteVector("c").ok());
    ASSERT_TRUE(s->Close().ok());
  }
  auto s = MustOpen(SmallOptions(dir));
  EXPECT_TRUE(s->AddVector("a", {2, 2}).Is(index::ErrVectorExists));
  ASSERT_TRUE(s->AddVector("c", {6, 6}).ok());
  auto r = s->Search({1, 0}, 3);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].id, "a");
  EXPECT_EQ((*r)[1].id, "b");
  EXPECT_EQ((*r)[2].id, "c");
}

ServiceOptions ANNOptions(const TempDir& dir) {
  ServiceOptions o = SmallOptions(dir);
  o.search_mode = "ann";
  return o;
}

// The graph reads the arena's rows rather than copies: it holds no vector
// bytes of its own, finds what the arena holds, and hands its rows back
// when a rebuild drops it, so the rows of deleted vectors are taken again.
TEST(MemoryArenaGraph, TheGraphReadsTheArenaAndReturnsItsRows) {
  TempDir dir;
  auto store = std::make_shared<MemoryVectorStore>();
  ServiceDeps deps;
  deps.vector_store = store;
  const ServiceOptions o = ANNOptions(dir);
  auto s = MustOpen(o, deps);
  ASSERT_TRUE(s);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> value(-1, 1);
  auto batch_of = [&](const std::string& prefix, int n) {
    std::vector<index::Vector> batch;
    for (int i = 0; i < n; i++) batch.push_back({prefix + std::to_string(i), {value(rng), value(rng), value(rng), value(rng)}, {}});
    return batch;
  };
  const std::vector<index::Vector> first = batch_of("v", 2000);
  for (size_t from = 0; from < first.size(); from += 500) {
    ASSERT_TRUE(s->AddVectors({first.begin() + from, first.begin() + from + 500}).ok());
  }
  auto addresses = [&] {
    std::set<const float*> out;
    EXPECT_TRUE(store->ScanVectors32([&](std::string_view, std::span<const float> v) {
      out.insert(v.data());
      return true;
    }).ok());
    return out;
  };
  auto expect_found = [&](const index::Vector& v) {
    const uint64_t fallbacks = s->Stats().ann_search_fallbacks;
    auto r = s->Search(v.values, 1);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].id, v.id);
    EXPECT_EQ((*r)[0].distance, 0);
    EXPECT_EQ(s->Stats().ann_search_fallbacks, fallbacks);
  };
  ServiceStats st = s->Stats();
  EXPECT_EQ(st.ann_nodes, 2000);
  EXPECT_EQ(st.ann_vector_bytes, 0u);
  expect_found(first[1234]);
  const std::set<const float*> rows = addresses();
  ASSERT_EQ(rows.size(), 2000u);

  // 1,024 deletes make the graph be rebuilt without its tombstones: the
  // dropped graph's loans come back, and new vectors take those rows.
  for (int i = 0; i < 1024; i++) ASSERT_TRUE(s->DeleteVector("v" + std::to_string(i)).ok());
  EXPECT_EQ(s->Stats().ann_deleted, 0);
  const std::vector<index::Vector> second = batch_of("w", 1024);
  ASSERT_TRUE(s->AddVectors(second).ok());
  std::set<const float*> now = addresses();
  EXPECT_EQ(now, rows);
  st = s->Stats();
  EXPECT_EQ(st.ann_nodes, 2000);
  EXPECT_EQ(st.ann_vector_bytes, 0u);
  expect_found(second[17]);
  expect_found(first[1999]);
  ASSERT_TRUE(s->Close().ok());
  s.reset();

  // The restart fills the graph from the restored arena the same way.
  s = MustOpen(o);
  ASSERT_TRUE(s);
  st = s->Stats();
  EXPECT_EQ(st.ann_nodes, 2000);
  EXPECT_EQ(st.ann_vector_bytes, 0u);
  expect_found(second[1000]);
  expect_found(first[1500]);
}

// A failed batch takes its new vectors out of the graph as well; a later
// write of the same IDs is found again.
TEST(MemoryArenaGraph, AFailedBatchLeavesTheGraphAsItWas) {
  TempDir dir;
  auto persistence = std::make_shared<SpyPersistence>();
  ServiceDeps deps;
  deps.persistence = persistence;
  auto s = MustOpen(ANNOptions(dir), deps);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AddVectors({{"a", {1, 1}, {}}, {"b", {2, 2}, {}}}).ok());
  persistence->fail_append = true;
  EXPECT_FALSE(s->AddVectors({{"c", {3, 3}, {}}, {"d", {9, 9}, {}}}).ok());
  persistence->fail_append = false;
  EXPECT_EQ(s->Stats().ann_nodes - s->Stats().ann_deleted, 2);
  auto r = s->Search({9, 9}, 2);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, "b");
  ASSERT_TRUE(s->AddVectors({{"d", {9, 9}, {}}}).ok());
  r = s->Search({9, 9}, 1);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].id, "d");
  EXPECT_EQ(s->Stats().ann_vector_bytes, 0u);
}

}  // namespace
}  // namespace brindlow::core
