// Construction, ingest with its rollback, and search.
#include <cmath>
#include <limits>
#include <random>

#include "index/ann/ann_index.h"
#include "index/index.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::MustOpen;
using testing::SmallOptions;
using testing::SpyANN;
using testing::SpyPersistence;
using testing::SpyStore;
using testing::TempDir;

// ---- construction -------------------------------------------------------------

TEST(ServiceConstruction, ProfilesAndTheOptionsThatOverrideThem) {
  struct Case {
    std::string profile;
    ann::Options given;
    int m, efc, efs;
    std::string metric;
    std::string normalised;
  };
  ann::Options m48;
  m48.M = 48;
  m48.Metric = "cosine";
  ann::Options custom;
  custom.M = 5, custom.EfConstruction = 6, custom.EfSearch = 7, custom.Metric = "cosine";
  ann::Options efsOnly;
  efsOnly.EfSearch = 200;
  const Case cases[] = {
      {"  QUALITY ", m48, 48, 128, 128, "", "quality"},
      {"custom", custom, 5, 6, 7, "cosine", "custom"},
      {"turbo", {}, 16, 64, 64, "", "balanced"},
      {"", {}, 16, 64, 64, "", "balanced"},
      {"Fast", efsOnly, 8, 32, 200, "", "fast"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    ann::Options got = applyANNProfile(c.profile, c.given);
    EXPECT_EQ(got.M, c.m);
    EXPECT_EQ(got.EfConstruction, c.efc);
    EXPECT_EQ(got.EfSearch, c.efs);
    EXPECT_EQ(got.Metric, c.metric);
    EXPECT_EQ(normalizeANNProfile(c.profile), c.normalised);
  }
  ann::Options seeded;
  seeded.Seed = 7, seeded.DiversifiedPruning = true, seeded.SegmentRouting = true;
  ann::Options got = applyANNProfile("balanced", seeded);
  EXPECT_EQ(got.Seed, 7);
  EXPECT_TRUE(got.DiversifiedPruning);
  EXPECT_TRUE(got.SegmentRouting);

  EXPECT_EQ(normalizeSearchMode(" ANN "), "ann");
  EXPECT_EQ(normalizeSearchMode("approximate"), "exact");
  EXPECT_EQ(normalizeSearchMode(""), "exact");
}

TEST(ServiceConstruction, SettingsAreNormalisedAndReported) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.ANNProfile = "turbo";
  o.ANNEvalSampleRate = -5;
  o.MaxK = 0;
  auto s = MustOpen(o);
  EXPECT_EQ(s->annEvalSampleRate(), 0);
  EXPECT_EQ(s->annResultBufferCapacity(), 64u);
  ServiceStats st = s->Stats();
  EXPECT_EQ(st.ShardCount, 1);
  EXPECT_EQ(st.ANNProfile, "balanced");
  EXPECT_EQ(st.ANNM, 16);
  EXPECT_EQ(st.ANNEfConstruction, 64);
  EXPECT_EQ(st.ANNEfSearch, 64);
  EXPECT_EQ(st.ANNSegments, 0);
  EXPECT_EQ(st.SearchRequestsTotal, 0u);

  TempDir dir2;
  o = SmallOptions(dir2);
  o.ANNEvalSampleRate = 250;
  o.MaxK = 10;
  s = MustOpen(o);
  EXPECT_EQ(s->annEvalSampleRate(), 100);
  EXPECT_EQ(s->annResultBufferCapacity(), 10u);
}

TEST(ServiceConstruction, UnavailableSettingsFailNamingTheSetting) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(ServiceOptions&)> set;
    std::string want;
  };
  const Case cases[] = {
      {"file store", [](ServiceOptions& o) { o.VectorStore = "file"; }, "vector_store"},
      {"segment store", [](ServiceOptions& o) { o.VectorStore = " Segmented "; }, "vector_store"},
      {"read cache", [](ServiceOptions& o) { o.Cache.Enabled = true; }, "cache.enabled"},
      {"disk resolver", [](ServiceOptions& o) { o.IDIndexCapacity = 64; }, "id_index_capacity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceOptions o = SmallOptions(dir);
    c.set(o);
    auto s = NewServiceWithDeps(o, {});
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find(c.want), std::string::npos) << s.error().message();
  }
}

TEST(ServiceConstruction, BuilderFailureLeavesTheGraphIndex) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  int calls = 0;
  o.ANNBuilder = [&](const std::vector<index::Vector>& vs) -> Result<std::shared_ptr<ann::ANNIndex>> {
    calls++;
    if (vs.size() < 3) return Error::New("not enough vectors to train");
    return std::shared_ptr<ann::ANNIndex>(std::make_shared<SpyANN>());
  };
  auto s = MustOpen(o);
  EXPECT_FALSE(s->annBuilderActive());
  EXPECT_NE(dynamic_cast<ann::AnnIndex*>(s->currentANNIndex().get()), nullptr);
  // Every add tries the builder again until it succeeds.
  ASSERT_TRUE(s->AddVector("a", {1, 2}).ok());
  EXPECT_FALSE(s->annBuilderActive());
  ASSERT_TRUE(s->AddVectors({{"b", {1, 3}, {}}, {"c", {1, 4}, {}}}).ok());
  EXPECT_TRUE(s->annBuilderActive());
  EXPECT_NE(dynamic_cast<SpyANN*>(s->currentANNIndex().get()), nullptr);
  int before = calls;
  ASSERT_TRUE(s->AddVector("d", {1, 5}).ok());
  EXPECT_EQ(calls, before);
}

TEST(ServiceConstruction, GoDurationsAndTheStartupTrace) {
  using namespace std::chrono;
  const std::pair<nanoseconds, std::string> cases[] = {
      {nanoseconds(0), "0s"},           {milliseconds(1500), "1.5s"},  {milliseconds(250), "250ms"},
      {seconds(90), "1m30s"},           {hours(2), "2h0m0s"},          {nanoseconds(1234567), "1.234567ms"},
      {microseconds(500), "500µs"},     {nanoseconds(100), "100ns"},   {nanoseconds(-1500000), "-1.5ms"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(formatGoDuration(d), want);

  TempDir dir;
  setenv("VECTOR_DB_STARTUP_TRACE", "  TRUE ", 1);
  ::testing::internal::CaptureStderr();
  { auto s = MustOpen(SmallOptions(dir)); }
  std::string out = ::testing::internal::GetCapturedStderr();
  size_t a = out.find("brindlow startup phase=vector-store-open duration=");
  size_t b = out.find("brindlow startup phase=restore-state duration=");
  size_t c = out.find("brindlow startup phase=service-total duration=");
  ASSERT_NE(a, std::string::npos) << out;
  ASSERT_NE(b, std::string::npos) << out;
  ASSERT_NE(c, std::string::npos) << out;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  setenv("VECTOR_DB_STARTUP_TRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  { auto s = MustOpen(SmallOptions(dir)); }
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("brindlow startup"), std::string::npos);
  unsetenv("VECTOR_DB_STARTUP_TRACE");
}

// ---- validation -----------------------------------------------------------------

TEST(ServiceIngest, ValidationTextsAndLimits) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.MaxVectorDim = 4;
  auto s = MustOpen(o);
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    index::Vector v;
    Error want;
    std::string text;
  };
  const Case cases[] = {
      {"blank id", {"  ", {1}, {}}, ErrInvalidID, "id is required"},
      {"no values", {"a", {}, {}}, ErrInvalidValues, "values are required"},
      {"too long", {"a", {1, 2, 3, 4, 5}, {}}, ErrVectorDimTooHigh, "vector dimension exceeds configured max (4)"},
      {"nan", {"a", {1, std::nan("")}, {}}, ErrValuesNotFinite, "values must be finite"},
      {"inf", {"a", {-inf}, {}}, ErrValuesNotFinite, "values must be finite"},
      {"float overflow", {"a", {1e39}, {}}, ErrValuesNotFinite, "values must be finite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = s->AddVectors({{"ok", {1}, {}}, c.v});
    EXPECT_TRUE(err.Is(c.want)) << err.message();
    EXPECT_EQ(err.message(), c.text);
  }
  EXPECT_TRUE(s->AddVectors({}).Is(ErrInvalidValues));
  EXPECT_EQ(s->ListVectors().size(), 0u);
  // The largest value single precision holds, and exactly the limit, pass.
  ASSERT_TRUE(s->AddVector("a", {3.4028234663852886e38, 1, 2, 3}).ok());
  EXPECT_TRUE(s->AddVector("a", {1}).Is(index::ErrVectorExists));
}

TEST(ServiceSearch, ValidationTextsAndLimits) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.MaxVectorDim = 4;
  o.MaxK = 10;
  auto s = MustOpen(o);
  ASSERT_TRUE(s->AddVector("a", {1, 2, 3, 4}).ok());
  EXPECT_TRUE(s->Search({1, 2, 3, 4}, 10).ok());
  EXPECT_TRUE(s->Search({}, 1).error().Is(ErrInvalidValues));
  EXPECT_TRUE(s->Search({1}, 0).error().Is(ErrInvalidK));
  EXPECT_EQ(s->Search({1}, 11).error().message(), "k exceeds configured max (10)");
  EXPECT_TRUE(s->Search({1}, 11).error().Is(ErrKTooHigh));
  EXPECT_EQ(s->Search({1, 2, 3, 4, 5}, 1).error().message(), "vector dimension exceeds configured max (4)");
  EXPECT_TRUE(s->Search({1, std::nan("")}, 1).error().Is(ErrValuesNotFinite));
  EXPECT_TRUE(s->Search({1e39}, 1).error().Is(ErrValuesNotFinite));
  // Refused requests count nothing.
  EXPECT_EQ(s->Stats().SearchRequestsTotal, 1u);
}

// ---- rollback ----------------------------------------------------------------------

// The state a failed call must leave untouched.
struct Seen {
  std::vector<index::Vector> stored;
  std::map<int64_t, std::vector<double>> ann;
  size_t wal = 0;
};

class RollbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.VectorStore = store_;
    deps_.ANNIndex = ann_;
    deps_.IDResolver = resolver_;
    deps_.Persistence = persistence_;
    deps_.Index = index_;
    s_ = MustOpen(SmallOptions(dir_), deps_);
    ASSERT_TRUE(s_->AddVectors({{"a", {1, 1}, {}}, {"b", {2, 2}, {}}}).ok());
  }
  Seen Now() {
    std::lock_guard lock(ann_->mu);
    return Seen{store_->ListVectors(), ann_->live, persistence_->wal.size()};
  }
  void ExpectUnchanged(const Seen& before) {
    Seen after = Now();
    ASSERT_EQ(after.stored.size(), before.stored.size());
    for (size_t i = 0; i < before.stored.size(); i++) {
      EXPECT_EQ(after.stored[i].ID, before.stored[i].ID);
      EXPECT_EQ(after.stored[i].Values, before.stored[i].Values);
    }
    EXPECT_EQ(after.ann, before.ann);
    EXPECT_EQ(after.wal, before.wal);
    EXPECT_EQ(index_->Size(), before.stored.size());
    for (const auto& v : before.stored) EXPECT_TRUE(index_->SearchVector(v.ID).ok()) << v.ID;
  }

  TempDir dir_;
  std::shared_ptr<SpyStore> store_ = std::make_shared<SpyStore>();
  std::shared_ptr<SpyANN> ann_ = std::make_shared<SpyANN>();
  std::shared_ptr<MemoryIDResolver> resolver_ = std::make_shared<MemoryIDResolver>();
  std::shared_ptr<SpyPersistence> persistence_ = std::make_shared<SpyPersistence>();
  std::shared_ptr<index::Index> index_ = std::make_shared<index::Index>();
  ServiceDeps deps_;
  std::unique_ptr<Service> s_;
};

TEST_F(RollbackTest, EachFailurePointLeavesEveryStructureAsItWas) {
  const std::vector<index::Vector> batch = {{"c", {3, 3}, {}}, {"d", {4, 4}, {}}, {"e", {5, 5}, {}}};
  struct Case {
    std::string name;
    std::function<void()> arm, disarm;
  };
  const Case cases[] = {
      {"store", [&] { store_->failUpsert = true; }, [&] { store_->failUpsert = false; }},
      {"ann third insert", [&] { ann_->failAddAt = ann_->adds + 3; }, [&] { ann_->failAddAt = -1; }},
      {"wal", [&] { persistence_->failAppend = true; }, [&] { persistence_->failAppend = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen before = Now();
    c.arm();
    EXPECT_FALSE(s_->AddVectors(batch).ok());
    c.disarm();
    ExpectUnchanged(before);
  }
  // A duplicate within the batch and an existing ID fail at the index view.
  Seen before = Now();
  EXPECT_TRUE(s_->AddVectors({{"c", {3, 3}, {}}, {"c", {4, 4}, {}}}).Is(index::ErrVectorExists));
  EXPECT_TRUE(s_->AddVectors({{"c", {3, 3}, {}}, {"a", {9, 9}, {}}}).Is(index::ErrVectorExists));
  ExpectUnchanged(before);
  EXPECT_EQ(*testing::StoredValues(*store_, "a"), (std::vector<double>{1, 1}));
  // The batch goes in once the faults are gone.
  ASSERT_TRUE(s_->AddVectors(batch).ok());
  EXPECT_EQ(store_->ListVectors().size(), 5u);
}

TEST_F(RollbackTest, RollbackNeverAssignsInternalIDs) {
  store_->failUpsert = true;
  EXPECT_FALSE(s_->AddVectors({{"c", {3, 3}, {}}, {"d", {4, 4}, {}}}).ok());
  // The store failed before the ANN stage: no internal ID was taken.
  EXPECT_FALSE(resolver_->LookupExternalID("c")->has_value());
  EXPECT_FALSE(resolver_->LookupExternalID("d")->has_value());
  EXPECT_EQ(resolver_->MemoryStats().IDs, 2);
}

// An index view that accepts existing IDs (as a view over the store does):
// the store then replaces, and a rollback must put the earlier version back.
class AcceptingIndex : public index::VectorIndex {
 public:
  Error AddVector(const index::Vector&) override { return {}; }
  Error DeleteVector(std::string_view) override { return {}; }
  std::vector<index::Vector> ListVectors() const override { return {}; }
  void RangeVectors(absl::FunctionRef<bool(const index::Vector&)>) const override {}
  Result<index::Vector> SearchVector(std::string_view) const override { return index::ErrVectorNotFound; }
};

TEST(ServiceIngestRollback, ReplacedVectorsGetTheirEarlierVersionBack) {
  TempDir dir;
  auto store = std::make_shared<SpyStore>();
  auto ann = std::make_shared<SpyANN>();
  auto persistence = std::make_shared<SpyPersistence>();
  ServiceDeps deps;
  deps.Index = std::make_shared<AcceptingIndex>();
  deps.VectorStore = store;
  deps.ANNIndex = ann;
  deps.Persistence = persistence;
  auto s = MustOpen(SmallOptions(dir), deps);
  ASSERT_TRUE(s->AddVector("a", {1, 1}).ok());
  auto annBefore = ann->live;

  persistence->failAppend = true;
  EXPECT_FALSE(s->AddVectors({{"a", {9, 9}, {}}, {"b", {2, 2}, {}}}).ok());
  EXPECT_EQ(*testing::StoredValues(*store, "a"), (std::vector<double>{1, 1}));
  EXPECT_FALSE(testing::StoredValues(*store, "b").has_value());
  EXPECT_EQ(ann->live, annBefore);
}

// ---- search ----------------------------------------------------------------------

TEST(ServiceSearch, ExactAnswersEuclideanDistancesInOrder) {
  TempDir dir;
  // The spy index takes vectors of any length; the graph index would not.
  ServiceDeps deps;
  deps.ANNIndex = std::make_shared<SpyANN>();
  auto s = MustOpen(SmallOptions(dir), deps);
  EXPECT_TRUE(s->Search({0, 0}, 3)->empty());
  ASSERT_TRUE(s->AddVectors({{"far", {0, 3}, {}}, {"near", {0, 2}, {}}, {"other-dim", {0, 0, 0}, {}}}).ok());
  auto r = s->Search({0, 0}, 3);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].ID, "near");
  EXPECT_DOUBLE_EQ((*r)[0].Distance, 2.0);  // squared distance 4
  EXPECT_EQ((*r)[1].ID, "far");
  EXPECT_DOUBLE_EQ((*r)[1].Distance, 3.0);
}

TEST(TopKAccumulator, BoundaryTiesKeepTheFirstAndResultsSort) {
  topKAccumulator acc(1);
  acc.Add("first", 4);
  acc.Add("second", 4);
  auto r = acc.Results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].ID, "first");
  EXPECT_DOUBLE_EQ(r[0].Distance, 2.0);

  topKAccumulator raw(3);
  for (auto [id, d] : std::vector<std::pair<std::string, double>>{{"c", 1}, {"x", 9}, {"b", 1}, {"a", 5}, {"d", 1}}) {
    raw.Add(id, d);
  }
  auto rr = raw.ResultsRaw();
  ASSERT_EQ(rr.size(), 3u);
  EXPECT_EQ(rr[0].ID, "b");
  EXPECT_EQ(rr[1].ID, "c");
  EXPECT_EQ(rr[2].ID, "d");
  EXPECT_DOUBLE_EQ(rr[0].Distance, 1.0);

  topKAccumulator none(0);
  none.Add("a", 1);
  EXPECT_TRUE(none.Results().empty());
}

class ANNSearchTest : public ::testing::Test {
 protected:
  // A fresh service (own directory and resolver) over ann_ with v0..v19.
  std::unique_ptr<Service> Open(std::function<void(ServiceOptions&)> set = nullptr) {
    dirs_.push_back(std::make_unique<TempDir>());
    resolver_ = std::make_shared<MemoryIDResolver>();
    ServiceOptions o = SmallOptions(*dirs_.back());
    o.SearchMode = "ann";
    if (set) set(o);
    ServiceDeps deps;
    deps.ANNIndex = ann_;
    deps.IDResolver = resolver_;
    auto s = MustOpen(o, deps);
    std::vector<index::Vector> vs;
    for (int i = 0; i < 20; i++) vs.push_back({"v" + std::to_string(i), {double(i), 0}, {}});
    EXPECT_TRUE(s->AddVectors(vs).ok());
    return s;
  }
  std::vector<std::unique_ptr<TempDir>> dirs_;
  std::shared_ptr<SpyANN> ann_ = std::make_shared<SpyANN>();
  std::shared_ptr<MemoryIDResolver> resolver_ = std::make_shared<MemoryIDResolver>();
};

TEST_F(ANNSearchTest, CandidateCounts) {
  struct Case {
    std::string name;
    bool exact;
    int64_t maxK;
    bool adaptive;
    int64_t minCandidates;
    int want;
  };
  const Case cases[] = {
      {"exact distances", true, 10, false, 0, 10},
      {"inexact", false, 10, false, 0, 40},
      {"adaptive bounded by 4 maxK", false, 10, true, 200, 40},
      {"adaptive with room", false, 100, true, 200, 200},
      {"adaptive raises exact too", true, 100, true, 50, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ann_ = std::make_shared<SpyANN>();
    ann_->exact = c.exact;
    auto s = Open([&](ServiceOptions& o) {
      o.MaxK = c.maxK;
      o.ANNAdaptive = c.adaptive;
      o.ANNMinCandidates = c.minCandidates;
    });
    ASSERT_TRUE(s->Search({0, 0}, 10).ok());
    ASSERT_FALSE(ann_->askedK.empty());
    EXPECT_EQ(ann_->askedK.back(), c.want);
  }
}

TEST_F(ANNSearchTest, InexactCandidatesAreRescoredAgainstStoredValues) {
  ann_->exact = false;
  auto s = Open();
  int64_t v3 = **resolver_->LookupExternalID("v3");
  int64_t v1 = **resolver_->LookupExternalID("v1");
  ann_->answer = std::vector<ann::Result>{{v3, 0.0}, {v1, 100.0}};
  auto r = s->Search({1, 0}, 2);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].ID, "v1");
  EXPECT_DOUBLE_EQ((*r)[0].Distance, 0.0);
  EXPECT_EQ((*r)[1].ID, "v3");
  EXPECT_DOUBLE_EQ((*r)[1].Distance, 2.0);
  EXPECT_EQ(s->Stats().ANNCandidatesReturned, 2u);
}

TEST_F(ANNSearchTest, FallbackToTheExactScanIsCounted) {
  auto s = Open();
  // An index error: counted, never shown to the caller.
  ann_->searchErr = ann::ErrInvalidVectorDim;
  auto r = s->Search({2, 0}, 1);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].ID, "v2");
  ServiceStats st = s->Stats();
  EXPECT_EQ(st.ANNSearchErrorsTotal, 1u);
  EXPECT_EQ(st.ANNSearchFallbacks, 1u);
  EXPECT_EQ(st.ExactSearchesTotal, 1u);
  EXPECT_EQ(st.ANNSearchHitsTotal, 0u);

  // Candidates the resolver does not know: fallback without an error.
  ann_->searchErr = Error();
  ann_->answer = std::vector<ann::Result>{{9999, 0.0}};
  r = s->Search({2, 0}, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].ID, "v2");
  st = s->Stats();
  EXPECT_EQ(st.ANNSearchErrorsTotal, 1u);
  EXPECT_EQ(st.ANNSearchFallbacks, 2u);
  EXPECT_EQ(st.ANNSearchesTotal, 2u);

  // A hit.
  ann_->answer.reset();
  r = s->Search({2, 0}, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].ID, "v2");
  st = s->Stats();
  EXPECT_EQ(st.ANNSearchHitsTotal, 1u);
  EXPECT_EQ(st.ExactSearchesTotal, 2u);
  EXPECT_EQ(st.SearchRequestsTotal, 3u);
}

TEST_F(ANNSearchTest, RecallSampling) {
  struct Case {
    int64_t rate;
    int searches;
    uint64_t wantSamples;
  };
  // With rate 1 only the searches whose running count is a multiple of 100.
  const Case cases[] = {{100, 5, 5}, {0, 5, 0}, {1, 150, 1}, {50, 100, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    ann_ = std::make_shared<SpyANN>();
    auto s = Open([&](ServiceOptions& o) { o.ANNEvalSampleRate = c.rate; });
    for (int i = 0; i < c.searches; i++) ASSERT_TRUE(s->Search({0, 0}, 5).ok());
    EXPECT_EQ(s->Stats().ANNEvalSamplesTotal, c.wantSamples);
  }

  // Three approximate results against ten exact ones compare three.
  ann_ = std::make_shared<SpyANN>();
  auto s = Open([&](ServiceOptions& o) { o.ANNEvalSampleRate = 100; });
  auto id = [&](const char* name) { return **resolver_->LookupExternalID(name); };
  ann_->answer = std::vector<ann::Result>{{id("v0"), 0}, {id("v1"), 1}, {id("v7"), 49}};
  ASSERT_TRUE(s->Search({0, 0}, 10).ok());
  ServiceStats st = s->Stats();
  EXPECT_EQ(st.ANNEvalSamplesTotal, 1u);
  EXPECT_EQ(st.ANNEvalComparedResults, 3u);
  EXPECT_EQ(st.ANNEvalOverlapResults, 3u);
  EXPECT_EQ(st.ANNEvalTop1Matches, 1u);
}

TEST(ServiceSearch, GraphIndexAnswersAndRefusesOtherDimensions) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.SearchMode = "ann";
  o.MaxVectorDim = 16;
  auto s = MustOpen(o);
  EXPECT_TRUE(s->Search({0, 0}, 3)->empty());  // empty store: fallback, empty answer

  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-1, 1);
  std::vector<index::Vector> vs;
  for (int i = 0; i < 500; i++) {
    index::Vector v{"v" + std::to_string(i), {}, {}};
    for (int d = 0; d < 16; d++) v.Values.push_back(u(rng));
    vs.push_back(v);
  }
  ASSERT_TRUE(s->AddVectors(vs).ok());
  // Each stored vector finds itself first at distance 0.
  for (int i = 0; i < 50; i++) {
    auto r = s->Search(vs[i].Values, 5);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->empty());
    EXPECT_EQ((*r)[0].ID, vs[i].ID);
    EXPECT_NEAR((*r)[0].Distance, 0.0, 1e-6);
  }
  EXPECT_EQ(s->Stats().ANNSearchHitsTotal, 51u - 1u);

  // A query of another dimension: the index refuses it, every stored vector
  // is skipped by the scan, the answer is empty without an error.
  uint64_t errorsBefore = s->Stats().ANNSearchErrorsTotal;
  auto r = s->Search({1, 2, 3}, 5);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(s->Stats().ANNSearchErrorsTotal, errorsBefore + 1);
}

TEST(ServiceSearch, BatchAnswersEachQueryLikeSearch) {
  TempDir dir;
  auto s = MustOpen(SmallOptions(dir));
  std::vector<index::Vector> vs;
  for (int i = 0; i < 30; i++) vs.push_back({"v" + std::to_string(i), {double(i), double(i % 3)}, {}});
  ASSERT_TRUE(s->AddVectors(vs).ok());
  EXPECT_TRUE(s->SearchBatch({}).error().Is(ErrInvalidValues));

  std::vector<BatchSearchQuery> queries;
  for (int i = 0; i < 11; i++) {
    BatchSearchQuery q;
    q.ID = i == 0 ? "  named " : "";
    if (i % 2) {
      q.Values32 = {float(i) + 0.25f, 1};
    } else {
      q.Values = {double(i) + 0.25, 1};
    }
    q.K = 1 + i % 4;
    queries.push_back(q);
  }
  queries[5].Values32 = {1, 2, 3};  // another dimension: finds nothing
  auto r = s->SearchBatch(queries);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), queries.size());
  EXPECT_EQ((*r)[0].ID, "named");
  EXPECT_EQ((*r)[1].ID, "query-1");
  EXPECT_TRUE((*r)[5].Results.empty());
  for (size_t i = 0; i < queries.size(); i++) {
    if (i == 5) continue;
    std::vector<double> q = queries[i].Values.empty()
                                ? std::vector<double>(queries[i].Values32.begin(), queries[i].Values32.end())
                                : queries[i].Values;
    auto single = s->Search(q, queries[i].K);
    ASSERT_TRUE(single.ok());
    ASSERT_EQ(single->size(), (*r)[i].Results.size()) << i;
    for (size_t j = 0; j < single->size(); j++) {
      EXPECT_DOUBLE_EQ((*single)[j].Distance, (*r)[i].Results[j].Distance);
    }
  }
  queries[3].K = 11;
  EXPECT_EQ(s->SearchBatch(queries).error().message(), "k exceeds configured max (10)");
}

TEST(ServiceIngest, Float32BatchesAndStreams) {
  TempDir dir;
  auto persistence = std::make_shared<SpyPersistence>();
  ServiceDeps deps;
  deps.Persistence = persistence;
  auto s = MustOpen(SmallOptions(dir), deps);
  ASSERT_TRUE(s->AddVectors32({}).ok());
  EXPECT_TRUE(s->AddVectors32({{"a", {}}}).Is(ErrInvalidValues));
  ASSERT_TRUE(s->AddVectors32({{"a", {0.5f, 1}}, {"b", {2, 3}}}).ok());
  EXPECT_EQ(persistence->wal.size(), 2u);  // the memory store gets its WAL lines
  EXPECT_EQ(s->GetVector("a")->Values, (std::vector<double>{0.5, 1}));

  // A stream: a batch of two, then the end.
  int calls = 0;
  ASSERT_TRUE(s->AddVectorsStream([&]() -> Result<std::vector<index::Vector>> {
                 if (calls++ == 0) return std::vector<index::Vector>{{"c", {1, 1}, {}}, {"d", {2, 2}, {}}};
                 return std::vector<index::Vector>{};
               }).ok());
  EXPECT_EQ(s->ListVectors().size(), 4u);
  // A source error after the first batch keeps the first batch.
  calls = 0;
  Error boom = Error::New("source failed");
  EXPECT_TRUE(s->AddVectorsStream32([&]() -> Result<std::vector<VectorBatch32>> {
                 if (calls++ == 0) return std::vector<VectorBatch32>{{"e", {1, 1}}};
                 return boom;
               }).Is(boom));
  EXPECT_TRUE(s->GetVector("e").ok());
}

}  // namespace
}  // namespace brindlow::core
