// Filtered, structured, multi-vector and re-ranked search: metric distances
// on every value path, validation orders, candidate sets and the predicate
// form of a structured filter.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/service/internal/service.h"
#include "fake_store.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::FakeStore;
using testing::TempDir;

// A filter that accepts every vector; passing it instead of nullptr still sends a search down the
// filtered path, which for "l2" reports the squared distance where the unfiltered Search reports
// the Euclidean one.
const VectorFilter kAcceptAll = [](const VectorView&) { return true; };

// Keeps the result order, so comparing two ID lists checks the ranking as well as membership.
std::vector<std::string> IDs(const std::vector<SearchResult>& r) {
  std::vector<std::string> out;
  for (const SearchResult& x : r) out.push_back(x.id);
  return out;
}

// A store with every walk the searches can use, or with none of the float32
// ones (the listing paths).
std::shared_ptr<FakeStore> FullStore() {
  // Offers all five float32 and ID walks; the FakeStore also counts how often the selected walks
  // run, which the single-pair shortcut test reads back through full_.
  return std::make_shared<FakeStore>(StoreCapabilities{
      StoreCapability::kRange32, StoreCapability::kReadOnlyGet32, StoreCapability::kRangeIDs,
      StoreCapability::kRangeSelected32, StoreCapability::kRangeSelectedIDs32});
}
// Only the ID range walk is offered, so every search on this store must reach the values another
// way and still give the same IDs and distances as the memory and full stores.
std::shared_ptr<FakeStore> ListingStore() {
  return std::make_shared<FakeStore>(StoreCapabilities{StoreCapability::kRangeIDs});
}

// The store passed in through ServiceDeps is the one the service serves from; MustOpen yields a
// null pointer on failure, which each caller asserts against before use.
std::unique_ptr<Service> OpenWith(const TempDir& dir, std::shared_ptr<VectorStore> store,
                                  std::string mode = "exact") {
  ServiceOptions o = testing::SmallOptions(dir);
  o.search_mode = mode;
  ServiceDeps deps;
  deps.vector_store = std::move(store);
  return testing::MustOpen(o, std::move(deps));
}

struct Expected {
  std::string id;
  double distance;
};

// Every exact metric path agrees, on float32 and float64 values alike:
// zero norms give cosine 1, ties go by ID, another length is skipped.
TEST(FilteredSearchTest, MetricDistancesOnEveryPath) {
  // Each case pairs a metric and query with the full expected ranking over the four stored
  // vectors, e.g. L2 from {1,0}: a 0, c and z both 1 (squared, tie broken by ID), b 2.
  struct Case {
    std::string metric;
    std::vector<double> query;
    std::vector<Expected> want;
  } cases[] = {
      {kMetricL2, {1, 0}, {{"a", 0}, {"c", 1}, {"z", 1}, {"b", 2}}},
      {kMetricCosine, {1, 0}, {{"a", 0}, {"c", 0}, {"b", 1}, {"z", 1}}},
      {kMetricCosine, {0, 0}, {{"a", 1}, {"b", 1}, {"c", 1}, {"z", 1}}},
      {kMetricInnerProduct, {1, 0}, {{"c", -2}, {"a", -1}, {"b", 0}, {"z", 0}}},
      {kMetricInnerProduct, {0.5, 3}, {{"b", -3}, {"c", -1}, {"a", -0.5}, {"z", 0}}},
  };
  // Inserted in reverse ID order, so an ID-ordered result cannot come from insertion order; z has
  // zero norm, which makes its cosine distance 1 against any query.
  const std::vector<index::Vector> stored = {{"z", {0, 0}, {}}, {"c", {2, 0}, {}}, {"b", {0, 1}, {}}, {"a", {1, 0}, {}}};

  struct Path {
    std::string name;
    std::function<std::shared_ptr<VectorStore>()> store;
  } paths[] = {
      {"memory store", [] { return std::make_shared<MemoryVectorStore>(); }},
      {"full store", [] { return FullStore(); }},
      {"listing store", [] { return ListingStore(); }},
  };
  // A fresh directory and store per path keeps one path's vectors and index out of the next.
  for (const Path& path : paths) {
    TempDir dir;
    // Ingest refuses a second length, but a store may hold one (a restore
    // keeps it): it is there before the service opens.
    std::shared_ptr<VectorStore> store = path.store();
    // None of the expected rankings holds "long", so each path must pass over a vector whose
    // length differs from the query rather than fail or score it.
    ASSERT_TRUE(store->UpsertVector({"long", {1, 0, 0}, {}}).ok());
    auto s = OpenWith(dir, store);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->AddVectors(stored).ok());
    for (const Case& c : cases) {
      using Op = std::function<Result<std::vector<SearchResult>>(int64_t k)>;
      // Five entry points over the same data: a one-query multi-vector search with and without a
      // filter, and a re-ranked search with zero extra candidates and no reranker, must all
      // reproduce the plain filtered ranking.
      const std::pair<std::string, Op> ops[] = {
          {"filtered", [&](int64_t k) { return s->SearchFilteredMetric(c.query, k, kAcceptAll, c.metric); }},
          {"structured", [&](int64_t k) { return s->SearchStructured(c.query, k, StructuredFilter{}, c.metric); }},
          {"multi", [&](int64_t k) { return Internals(*s).search().SearchMultiVector({c.query}, k, nullptr, c.metric); }},
          {"multi filtered", [&](int64_t k) { return Internals(*s).search().SearchMultiVector({c.query}, k, kAcceptAll, c.metric); }},
          {"reranked", [&](int64_t k) { return Internals(*s).search().SearchFilteredReranked(c.query, k, 0, kAcceptAll, c.metric, {}); }},
      };
      for (const auto& [name, op] : ops) {
        SCOPED_TRACE(path.name + " " + name + " " + c.metric);
        // The full list, and a cut inside a tie: the smaller ID stays.
        for (int64_t k : {10, 2}) {
          auto got = op(k);
          ASSERT_TRUE(got.ok()) << got.error().message();
          // With k 10 every case expects four results, since "long" is skipped; with k 2 the L2
          // case cuts inside the c/z tie at 1 and keeps c.
          const size_t n = std::min<size_t>(c.want.size(), static_cast<size_t>(k));
          ASSERT_EQ(got->size(), n);
          for (size_t i = 0; i < n; i++) {
            EXPECT_EQ((*got)[i].id, c.want[i].id) << i;
            EXPECT_DOUBLE_EQ((*got)[i].distance, c.want[i].distance) << i;
          }
        }
      }
    }
  }
}

// Unfiltered "l2" is Search's answer (Euclidean); with a filter, or as a
// structured search even in "ann" mode, the distance is squared.
TEST(FilteredSearchTest, UnfilteredL2IsEuclideanFilteredIsSquared) {
  TempDir dir;
  auto s = OpenWith(dir, std::make_shared<MemoryVectorStore>(), "ann");
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->AddVectors({{"a", {3, 4}, {}}, {"b", {6, 8}, {}}}).ok());
  const std::vector<double> origin{0, 0};

  // A null filter goes through Search: from the origin a {3,4} is at 5 and b {6,8} at 10.
  auto plain = s->SearchFiltered(origin, 2, nullptr);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(IDs(*plain), (std::vector<std::string>{"a", "b"}));
  EXPECT_DOUBLE_EQ((*plain)[0].distance, 5);
  EXPECT_DOUBLE_EQ((*plain)[1].distance, 10);

  // Both the accept-all filter and the structured search square the same distances, 25 and 100,
  // even though the service runs in "ann" mode.
  for (auto got : {s->SearchFiltered(origin, 2, kAcceptAll), s->SearchStructured(origin, 2, {}, kMetricL2)}) {
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(IDs(*got), (std::vector<std::string>{"a", "b"}));
    EXPECT_DOUBLE_EQ((*got)[0].distance, 25);
    EXPECT_DOUBLE_EQ((*got)[1].distance, 100);
  }
  // The counter counts Search requests, so it is 1 here and the two squared-distance calls above
  // are shown not to pass through Search.
  const uint64_t searches = s->Stats().search_requests_total;
  EXPECT_EQ(searches, 1u);  // only the unfiltered one went through Search
}

TEST(FilteredSearchTest, ValidationOrders) {
  TempDir dir;
  auto s = OpenWith(dir, std::make_shared<MemoryVectorStore>());
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->AddVector("a", {1, 2}).ok());
  // Each case below is wrong in more than one way where it can be, so the error returned shows
  // which check runs first.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> q{1, 2};
  // Nine values, one over the dimension limit of 8 that the expected message names.
  const std::vector<double> too_long(9, 1.0);
  struct Case {
    std::string name;
    std::function<Error()> call;
    Error want;
    std::string message;
  } cases[] = {
      // The filtered search: the request, then the metric.
      {"filtered no values", [&] { return s->SearchFilteredMetric({}, 1, kAcceptAll, "L2").error(); },
       ErrInvalidValues, "values are required"},
      {"filtered k", [&] { return s->SearchFilteredMetric(q, 0, nullptr, "").error(); }, ErrInvalidK, ""},
      {"filtered k high", [&] { return s->SearchFilteredMetric(q, 11, nullptr, "x").error(); }, ErrKTooHigh,
       "k exceeds configured max (10)"},
      {"filtered dim", [&] { return s->SearchFiltered(too_long, 1, nullptr).error(); }, ErrVectorDimTooHigh,
       "vector dimension exceeds configured max (8)"},
      {"filtered nan", [&] { return s->SearchFilteredMetric({nan, 1}, 1, kAcceptAll, kMetricCosine).error(); },
       ErrValuesNotFinite, ""},
      {"filtered L2", [&] { return s->SearchFilteredMetric(q, 1, nullptr, "L2").error(); }, ErrInvalidMetric,
       "unsupported search metric"},
      {"filtered empty metric", [&] { return s->SearchFilteredMetric(q, 1, kAcceptAll, "").error(); },
       ErrInvalidMetric, ""},
      // The structured search: the metric first.
      {"structured metric", [&] { return s->SearchStructured({}, 0, {}, "Cosine").error(); }, ErrInvalidMetric, ""},
      {"structured values", [&] { return s->SearchStructured({}, 0, {}, kMetricL2).error(); }, ErrInvalidValues, ""},
      {"structured ids k",
       [&] { return s->SearchStructured(q, 11, StructuredFilter{{"a"}, "", {}}, kMetricL2).error(); }, ErrKTooHigh,
       ""},
      {"structured pair k",
       [&] { return s->SearchStructured(q, 0, StructuredFilter{{}, "", {{"k", "v"}}}, kMetricL2).error(); },
       ErrInvalidK, ""},
      // The multi-vector search: queries, k, metric, then each query.
      {"multi none", [&] { return Internals(*s).search().SearchMultiVector({}, 0, nullptr, "x").error(); }, ErrInvalidValues, ""},
      {"multi k", [&] { return Internals(*s).search().SearchMultiVector({{}}, 0, nullptr, "x").error(); }, ErrInvalidK, ""},
      {"multi metric", [&] { return Internals(*s).search().SearchMultiVector({{}}, 1, nullptr, "x").error(); }, ErrInvalidMetric, ""},
      {"multi second query", [&] { return Internals(*s).search().SearchMultiVector({q, {nan}}, 1, nullptr, kMetricL2).error(); },
       ErrValuesNotFinite, ""},
      {"multi k high", [&] { return Internals(*s).search().SearchMultiVector({q}, 11, nullptr, kMetricL2).error(); }, ErrKTooHigh, ""},
      // The re-ranked search: the candidate count is a k of its own.
      {"reranked candidates", [&] { return Internals(*s).search().SearchFilteredReranked(q, 1, 11, nullptr, kMetricL2, {}).error(); },
       ErrKTooHigh, ""},
      {"reranked k", [&] { return Internals(*s).search().SearchFilteredReranked(q, 0, 5, nullptr, kMetricL2, {}).error(); }, ErrInvalidK,
       ""},
  };
  // The error's kind is always checked; its message only where a case gives one, so empty expected
  // messages put no constraint on the text.
  for (const Case& c : cases) {
    Error err = c.call();
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.message();
    if (!c.message.empty()) {
      EXPECT_EQ(err.message(), c.message) << c.name;
    }
  }
}

TEST(FilteredSearchTest, MatchTable) {
  // Keys and values differ in case from the filters below, and "empty" holds an empty value, to
  // show that pair matching is exact.
  const std::map<std::string, std::string> md{{"Color", "Red"}, {"size", "10"}, {"empty", ""}};
  const std::map<std::string, std::string> none;
  // Lets the table show that text matching folds case beyond ASCII, "ÉTÉ" finding "été".
  const std::map<std::string, std::string> summer{{"s", "un été chaud"}};
  struct Case {
    std::string name;
    StructuredFilter filter;
    std::string id;
    const std::map<std::string, std::string>* metadata;
    bool want;
  } cases[] = {
      {"empty filter", {}, "x", nullptr, true},
      {"id allowed", {{"x", "y"}, "", {}}, "x", &md, true},
      {"id not allowed", {{"y"}, "", {}}, "x", &md, false},
      {"pair exact", {{}, "", {{"Color", "Red"}}}, "x", &md, true},
      {"pair value case", {{}, "", {{"Color", "red"}}}, "x", &md, false},
      {"pair key case", {{}, "", {{"color", "Red"}}}, "x", &md, false},
      {"pair both", {{}, "", {{"Color", "Red"}, {"size", "10"}}}, "x", &md, true},
      {"pair one missing", {{}, "", {{"Color", "Red"}, {"size", "11"}}}, "x", &md, false},
      {"absent key reads empty", {{}, "", {{"shape", ""}}}, "x", &md, true},
      {"no metadata has no pair", {{}, "", {{"shape", ""}}}, "x", nullptr, false},
      {"empty map has absent key", {{}, "", {{"shape", ""}}}, "x", &none, true},
      {"text in id", {{}, "  DOC ", {}}, "my-doc-1", nullptr, true},
      {"text in key", {{}, "colo", {}}, "x", &md, true},
      {"text in value", {{}, "RED", {}}, "x", &md, true},
      {"text nowhere", {{}, "blue", {}}, "x", &md, false},
      {"text unicode case", {{}, "ÉTÉ", {}}, "x", &summer, true},
      {"blank text", {{}, " \t ", {}}, "x", nullptr, true},
      {"punctuation text", {{}, "--", {}}, "a--b", nullptr, true},
      {"ids before text", {{"y"}, "x", {}}, "x", nullptr, false},
  };
  // The table reads: an empty filter accepts even without metadata; the ID list is checked before
  // text and refuses a vector the text would accept; a pair with an empty value matches an absent
  // key in a present map but not null metadata; text is trimmed, case-folded and may match inside
  // the ID, a key or a value.
  for (const Case& c : cases) {
    EXPECT_EQ(c.filter.Match(VectorView{c.id, {}, c.metadata}), c.want) << c.name;
  }
}

// A shard with metadata and text to narrow, searched under every store
// path; each answer must equal the exact scan over the vectors Match
// accepts.
class StructuredSearchTest : public ::testing::TestWithParam<int> {
 protected:
  // Parameter 0 uses the memory store, 1 the full FakeStore (also kept in full_ for its walk
  // counters), any other the listing-only store.
  void SetUp() override {
    std::shared_ptr<VectorStore> store;
    switch (GetParam()) {
      case 0:
        store = std::make_shared<MemoryVectorStore>();
        break;
      case 1:
        store = full_ = FullStore();
        break;
      default:
        store = ListingStore();
    }
    svc_ = OpenWith(dir_, store);
    ASSERT_NE(svc_, nullptr);
    // "red" and "Red" are distinct values to a pair filter: with i % 3 each of red, blue and Red
    // lands on ten of the thirty vectors.
    const char* colors[] = {"red", "blue", "Red"};
    // Six vectors (i = 0, 5, 10, 15, 20, 25) get the note, hence six for "crispy"; fifteen are
    // "low", fifteen "high".
    for (int i = 0; i < 30; i++) {
      std::map<std::string, std::string> md{{"color", colors[i % 3]}, {"shard", i < 15 ? "low" : "high"}};
      if (i % 5 == 0) md["note"] = "Extra-Crispy item";
      ASSERT_TRUE(svc_->AddVectorWithMetadata("v" + std::to_string(i), {static_cast<double>(i), 1}, md).ok());
    }
    // The 31st vector, without metadata: only a filter that narrows nothing, such as blank text,
    // reaches it.
    ASSERT_TRUE(svc_->AddVector("plain", {2.5, 1}).ok());
  }

  // The exact scan over what Match accepts.
  std::vector<SearchResult> Reference(const std::vector<double>& q, int64_t k, const StructuredFilter& f) {
    // Ties go by ID here too, so the reference order matches the service's for equal distances.
    TopKAccumulator acc(k, TopKAccumulator::Ties::kByID);
    for (const index::Vector& v : svc_->ListVectors()) {
      // A vector without metadata is matched with a null pointer, as the service passes it to
      // Match.
      auto md = Internals(*svc_).metadata().For(v.id);
      if (!f.Match(VectorView{v.id, v.values, md ? &*md : nullptr})) continue;
      double d = 0;
      // Squared L2 in double precision, matching the squared distance the structured search
      // reports; every stored vector has the query's length 2.
      for (size_t i = 0; i < q.size(); i++) d += (q[i] - v.values[i]) * (q[i] - v.values[i]);
      acc.Add(v.id, d);
    }
    return acc.ResultsRaw();
  }

  TempDir dir_;
  // Stays null except for parameter 1, which is how the shortcut test knows to skip.
  std::shared_ptr<FakeStore> full_;
  std::unique_ptr<Service> svc_;
};

TEST_P(StructuredSearchTest, AnswersWhatMatchAccepts) {
  struct Case {
    std::string name;
    StructuredFilter filter;
    size_t want_count;
  } cases[] = {
      {"text word", {{}, "crispy", {}}, 6},
      {"text across words", {{}, "extra-crispy", {}}, 6},
      {"text id", {{}, "V1", {}}, 11},
      {"text without letters", {{}, "-", {}}, 6},
      {"ids with unknown", {{"v3", "v4", "nope"}, "", {}}, 2},
      {"one pair", {{}, "", {{"color", "red"}}}, 10},
      {"one pair case-sensitive", {{}, "", {{"color", "Red"}}}, 10},
      {"pair nobody has", {{}, "", {{"color", "green"}}}, 0},
      {"two pairs", {{}, "", {{"color", "blue"}, {"shard", "high"}}}, 5},
      {"ids and pair", {{"v0", "v1", "v3", "plain"}, "", {{"color", "red"}}}, 2},
      {"text and pair", {{}, "crispy", {{"shard", "low"}}}, 3},
      {"text and ids", {{"v5", "v6"}, "crispy", {}}, 1},
      {"blank text", {{}, "   ", {}}, 31},
  };
  const std::vector<double> q{7.25, 1};  // exact in single precision: every path agrees
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The inner-product search only has to succeed; its answer is not compared, since the
    // reference computes L2 alone.
    for (const std::string& metric : {std::string(kMetricL2), std::string(kMetricInnerProduct)}) {
      auto got = svc_->SearchStructured(q, 10, c.filter, metric);
      ASSERT_TRUE(got.ok()) << got.error().message();
      if (metric != kMetricL2) continue;
      auto want = Reference(q, 10, c.filter);
      // Checks the case's count against the reference itself, e.g. "text id" finds v1 and v10 to
      // v19, eleven, cut to ten; "two pairs" finds blue and high at i = 16, 19, 22, 25, 28.
      EXPECT_EQ(want.size(), std::min<size_t>(c.want_count, 10));
      ASSERT_EQ(IDs(*got), IDs(want));
      for (size_t i = 0; i < want.size(); i++) EXPECT_DOUBLE_EQ((*got)[i].distance, want[i].distance);
    }
  }
}

// Text that trims to nothing builds no text index, so an unneeded index is not paid for.
TEST_P(StructuredSearchTest, TextIndexBuiltOnlyForText) {
  const std::vector<double> q{1, 1};
  ASSERT_TRUE(svc_->SearchStructured(q, 3, StructuredFilter{{}, "  \t", {}}, kMetricL2).ok());
  EXPECT_FALSE(Internals(*svc_).text().ready());
  // Built even though the request is then refused for its k.
  EXPECT_TRUE(svc_->SearchStructured(q, 0, StructuredFilter{{}, "red", {}}, kMetricL2).error().Is(ErrInvalidK));
  // Shows the index is built before k is validated, so a refused request can still leave it ready.
  EXPECT_TRUE(Internals(*svc_).text().ready());
}

// One pair with no IDs and no text is answered through the selected ID walk alone, without the
// selected value walk.
TEST_P(StructuredSearchTest, SinglePairShortcutUsesTheSelectedWalk) {
  if (!full_) GTEST_SKIP() << "only the full store offers the selected walks";
  const StructuredFilter one{{}, "", {{"color", "blue"}}};
  auto got = svc_->SearchStructured({3, 1}, 4, one, kMetricCosine);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(full_->selected_id_walks.load(), 1);
  EXPECT_EQ(full_->selected_walks.load(), 0);
  // The general path (the same pair twice over, through IDs) agrees.
  StructuredFilter general = one;
  // Adding every vector's ID (v30 does not exist and is ignored) forces the general path, which
  // uses the selected value walk once and must give the same ranking and distances.
  for (int i = 0; i < 31; i++) general.ids.insert("v" + std::to_string(i));
  auto same = svc_->SearchStructured({3, 1}, 4, general, kMetricCosine);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(full_->selected_walks.load(), 1);
  ASSERT_EQ(IDs(*got), IDs(*same));
  for (size_t i = 0; i < got->size(); i++) EXPECT_DOUBLE_EQ((*got)[i].distance, (*same)[i].distance);
}

// The names are indexed by the parameter, so they must line up with the Values(0, 1, 2) below.
std::string StoreName(const ::testing::TestParamInfo<int>& info) {
  static const char* const kNames[] = {"Memory", "FullStore", "Listing"};
  return kNames[info.param];
}

INSTANTIATE_TEST_SUITE_P(Stores, StructuredSearchTest, ::testing::Values(0, 1, 2), StoreName);

TEST(FilteredSearchTest, FilterSeesValuesAndLiveMetadata) {
  for (auto store : std::vector<std::shared_ptr<VectorStore>>{std::make_shared<MemoryVectorStore>(), ListingStore()}) {
    TempDir dir;
    auto s = OpenWith(dir, store);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->AddVectorWithMetadata("m", {1, 2}, {{"k", "v"}}).ok());
    ASSERT_TRUE(s->AddVector("n", {3, 4}).ok());
    std::map<std::string, std::string> seen;
    auto got = s->SearchFilteredMetric(
        {0, 0}, 5,
        [&](const VectorView& v) {
          std::string values;
          for (double x : v.values) values += std::to_string(static_cast<int>(x));
          // Records each vector's values and, when present, its metadata value; m shows "12+v" and
          // n, having none, only "34".
          seen[std::string(v.id)] = values + (v.metadata ? "+" + v.metadata->at("k") : "");
          return v.id == "n";
        },
        kMetricL2);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(IDs(*got), std::vector<std::string>{"n"});
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"m", "12+v"}, {"n", "34"}}));
  }
}

// Enough vectors for several runs of the metadata cursor, with gaps in the
// metadata and vectors added and deleted between: each vector meets its own.
TEST(FilteredSearchTest, FilterMeetsEachVectorsOwnMetadata) {
  TempDir dir;
  ServiceOptions o = testing::SmallOptions(dir);
  // Raised so that k 1000 passes validation and the search can return all 466 accepted vectors.
  o.max_k = 1000;
  ServiceDeps deps;
  deps.vector_store = std::make_shared<MemoryVectorStore>();
  auto s = testing::MustOpen(o, std::move(deps));
  ASSERT_NE(s, nullptr);
  // Every third vector (i % 3 == 0, 234 of 700) has no metadata; the other 466 carry their own ID
  // under "self".
  for (int i = 0; i < 700; i++) {
    const std::string id = "v" + std::to_string(1000 + i);
    if (i % 3 == 0) {
      ASSERT_TRUE(s->AddVector(id, {static_cast<double>(i)}).ok());
    } else {
      ASSERT_TRUE(s->AddVectorWithMetadata(id, {static_cast<double>(i)}, {{"self", id}}).ok());
    }
    // A vector with metadata that goes again.
    if (i % 50 == 0) {
      // Fourteen extra vectors are added and deleted between the others, leaving gaps a metadata
      // cursor must step over; the filter must never see them or their "gone" metadata.
      ASSERT_TRUE(s->AddVectorWithMetadata(id + "x", {1}, {{"self", "gone"}}).ok());
      ASSERT_TRUE(s->DeleteVector(id + "x").ok());
    }
  }
  int visited = 0, wrong = 0;
  auto got = s->SearchFilteredMetric(
      {0}, 1000,
      [&](const VectorView& v) {
        visited++;
        // The IDs v1000 to v1699 all have four digits, so their string order is their numeric
        // order, and this recovers i.
        const int i = std::stoi(std::string(v.id.substr(1))) - 1000;
        const bool has = v.metadata != nullptr;
        if (has != (i % 3 != 0) || (has && v.metadata->at("self") != v.id)) wrong++;
        return has;
      },
      kMetricL2);
  ASSERT_TRUE(got.ok());
  // Exactly 700 visits: each live vector once, none of the deleted ones.
  EXPECT_EQ(visited, 700);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(got->size(), 466u);
}

TEST(FilteredSearchTest, MultiVectorTakesEachVectorsNearestQuery) {
  for (auto store : std::vector<std::shared_ptr<VectorStore>>{std::make_shared<MemoryVectorStore>(), ListingStore()}) {
    TempDir dir;
    // d has three values, so only the third query, of the same length, can reach it.
    ASSERT_TRUE(store->UpsertVector({"d", {1, 1, 1}, {}}).ok());  // another length, as a restore keeps it
    auto s = OpenWith(dir, store);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->AddVectors({{"a", {0, 0}, {}}, {"b", {10, 0}, {}}, {"c", {5, 0}, {}}}).ok());
    // Two queries near a and b; a third of another length reaches only d.
    for (const VectorFilter& f : {VectorFilter(), kAcceptAll}) {
      auto got = Internals(*s).search().SearchMultiVector({{1, 0}, {9, 0}, {1, 1, 2}}, 4, f, kMetricL2);
      ASSERT_TRUE(got.ok());
      // Each vector takes its nearest query of its own length, squared: a 1 from {1,0}, b 1 from
      // {9,0}, d 1 from {1,1,2}, c 16 from either; the three ties at 1 go by ID.
      EXPECT_EQ(IDs(*got), (std::vector<std::string>{"a", "b", "d", "c"}));
      EXPECT_DOUBLE_EQ((*got)[0].distance, 1);
      EXPECT_DOUBLE_EQ((*got)[1].distance, 1);
      EXPECT_DOUBLE_EQ((*got)[2].distance, 1);
      EXPECT_DOUBLE_EQ((*got)[3].distance, 16);
    }
    // With a excluded and no three-value query, d is unreachable, so only b and c come back though
    // k is 4.
    auto filtered = Internals(*s).search().SearchMultiVector(
        {{1, 0}, {9, 0}}, 4, [](const VectorView& v) { return v.id != "a"; }, kMetricL2);
    ASSERT_TRUE(filtered.ok());
    EXPECT_EQ(IDs(*filtered), (std::vector<std::string>{"b", "c"}));
  }
}

TEST(FilteredSearchTest, RerankerReordersTheCandidates) {
  TempDir dir;
  auto s = OpenWith(dir, std::make_shared<MemoryVectorStore>());
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 8; i++) ASSERT_TRUE(s->AddVector("v" + std::to_string(i), {static_cast<double>(i)}).ok());
  const Reranker negate = [](const SearchResult& r) { return -r.distance; };

  // candidateK below k: k candidates, the farthest of them first.
  auto few = Internals(*s).search().SearchFilteredReranked(std::vector<double>{0}, 3, 1, kAcceptAll, kMetricL2, negate);
  ASSERT_TRUE(few.ok());
  EXPECT_EQ(IDs(*few), (std::vector<std::string>{"v2", "v1", "v0"}));
  EXPECT_DOUBLE_EQ((*few)[0].distance, -4);

  // Six candidates, the best three after re-ranking.
  auto wide = Internals(*s).search().SearchFilteredReranked(std::vector<double>{0}, 3, 6, kAcceptAll, kMetricL2, negate);
  ASSERT_TRUE(wide.ok());
  EXPECT_EQ(IDs(*wide), (std::vector<std::string>{"v5", "v4", "v3"}));

  // Ties after re-ranking go by ID; no reranker keeps the search's order.
  auto flat = Internals(*s).search().SearchFilteredReranked(std::vector<double>{3}, 4, 5, kAcceptAll, kMetricL2, [](const SearchResult&) { return 0.0; });
  ASSERT_TRUE(flat.ok());
  EXPECT_EQ(IDs(*flat), (std::vector<std::string>{"v1", "v2", "v3", "v4"}));
  // Without a reranker the inner-product order stands: distance is minus the dot product, v7 at
  // -21, v6 at -18.
  auto plain = Internals(*s).search().SearchFilteredReranked(std::vector<double>{3}, 2, 5, nullptr, kMetricInnerProduct, {});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(IDs(*plain), (std::vector<std::string>{"v7", "v6"}));
}

}  // namespace
}  // namespace brindlow::core
