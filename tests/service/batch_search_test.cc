// Batch search: validation before any work, the split over workers, and
// answers equal to single searches.
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "base/processors.h"
#include "core/service/search/internal/batch_search.h"
#include "fake_store.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::FakeStore;
using testing::MustOpen;
using testing::SmallOptions;
using testing::SpyANN;
using testing::TempDir;

// The exact-plan rows fit one rule: workers are capped by the processors and by one per four
// queries, the chunk is the even split rounded up to a multiple of 4, and the workers are then
// recounted from that chunk. For example, 13 queries on 3 processors allow 3 workers, 13/3 rounds
// up to a chunk of 8, and chunks of 8 and 5 need only 2 workers. With a single worker, the chunk
// is all n queries.
TEST(BatchSearchPlan, WorkersAndChunks) {
  struct Case {
    size_t n;
    int processors;
    size_t want_workers, want_chunk;
  } exact_cases[] = {
      {8, 8, 2, 4},    // two workers of four queries
      {7, 8, 1, 7},    // too few queries: the caller alone
      {8, 1, 1, 8},    // one processor: the caller alone
      {10, 8, 2, 8},   // chunks of 8 and 2
      {9, 2, 2, 8},    // 9 / 2 rounded up to a multiple of 4
      {20, 16, 5, 4},  // at most one worker per four queries
      {64, 8, 8, 8},
      {12, 3, 3, 4},
      {13, 3, 2, 8},   // chunks of 8 and 5: fewer workers than processors
  };
  for (const Case& c : exact_cases) {
    ExactBatchPlan plan = PlanExactBatch(c.n, c.processors);
    EXPECT_EQ(plan.workers, c.want_workers) << c.n << " queries on " << c.processors;
    EXPECT_EQ(plan.chunk, c.want_chunk) << c.n << " queries on " << c.processors;
  }

  // In the ANN rows, the wanted count never exceeds the query count, the processor count or 8, and
  // zero processors still yields one worker.
  struct ANNCase {
    size_t n;
    int processors;
    int want;
  } ann_cases[] = {{20, 16, 8}, {20, 8, 8}, {20, 3, 3}, {5, 16, 5}, {1, 16, 1}, {20, 1, 1}, {20, 0, 1}};
  for (const ANNCase& c : ann_cases) {
    EXPECT_EQ(ANNBatchWorkers(c.n, c.processors), c.want) << c.n << " queries on " << c.processors;
  }
}

// A store that notes the thread of every full walk.
class CountingStore : public FakeStore {
 public:
  CountingStore() : FakeStore({StoreCapability::kRange32, StoreCapability::kReadOnlyGet32}) {}
  // Records the calling thread under mu before delegating, because the helpers of one batch walk
  // the store from several threads at once.
  Error RangeVectors32(Vector32Visitor fn) const override {
    {
      std::lock_guard lock(mu);
      walks.push_back(std::this_thread::get_id());
    }
    return FakeStore::RangeVectors32(fn);
  }
  // Passes straight through without recording, so only full walks are counted.
  Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const override {
    return inner.GetVectorReadOnly32(id);
  }
  // Reads under mu so the count is consistent with any walk still being recorded.
  size_t Walks() const {
    std::lock_guard lock(mu);
    return walks.size();
  }

  // Both fields are mutable because the const overrides above must record into them.
  mutable std::mutex mu;
  mutable std::vector<std::thread::id> walks;
};

// Draws dim values uniformly from -4 to 4, advancing rng by dim draws, so the order of calls fixes
// every value.
std::vector<double> RandomValues(std::mt19937& rng, size_t dim) {
  std::uniform_real_distribution<double> u(-4, 4);
  std::vector<double> v(dim);
  for (double& x : v) x = u(rng);
  return v;
}

// 30 vectors of 4 values and 10 of 3.
std::vector<index::Vector> MixedVectors() {
  // The fixed seed makes every call return the same vectors, so separately opened services hold
  // identical data.
  std::mt19937 rng(7);
  std::vector<index::Vector> vs;
  // Ids run v0 to v39; i < 30 picks length 4, and the remaining ten get length 3.
  for (int i = 0; i < 40; i++) vs.push_back({"v" + std::to_string(i), RandomValues(rng, i < 30 ? 4 : 3), {}});
  return vs;
}

// Sums all three search counters, so any counted search of either kind changes the result.
uint64_t SearchCount(Service& s) {
  ServiceStats st = s.Stats();
  return st.search_requests_total + st.exact_searches_total + st.ann_searches_total;
}

TEST(ExactBatchSearch, SplitsOverTheUsableProcessorsAndAnswersAsSingleSearches) {
  struct Case {
    size_t n;
    int processors;
    size_t want_walks;
  } cases[] = {{8, 8, 2}, {7, 8, 1}, {8, 1, 1}, {10, 8, 2}, {20, 3, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " queries on " + std::to_string(c.processors));
    TempDir dir;
    auto store = std::make_shared<CountingStore>();
    // The spy index takes vectors of any length.
    auto s = MustOpen(SmallOptions(dir), ServiceDeps{.vector_store = store, .ann_index = std::make_shared<SpyANN>()});
    ASSERT_TRUE(s->AddVectors(MixedVectors()).ok());

    // Seeding with n gives each case its own queries, yet repeats them on every run.
    std::mt19937 rng(c.n);
    std::vector<BatchSearchQuery> queries(c.n);
    for (size_t i = 0; i < c.n; i++) {
      // Query 2 has another length, so its group of four cannot share a kernel call.
      const size_t dim = i == 2 ? 3 : 4;
      // Odd positions carry single-precision values and even ones double, so the batch handles
      // both input forms.
      if (i % 2) {
        std::vector<double> v = RandomValues(rng, dim);
        queries[i].values32.assign(v.begin(), v.end());
      } else {
        queries[i].values = RandomValues(rng, dim);
      }
      // k cycles through 1 to 10. Query 2 gets k 3, which stays within the ten three-value
      // vectors, so every query can be answered in full.
      queries[i].k = 1 + static_cast<int64_t>(i % 10);
    }
    // Taken before the batch. The single searches further down may raise the counters, so the
    // comparison must be made before them.
    const uint64_t counted = SearchCount(*s);
    // Drops the walks recorded before this point, so only the batch's walks are compared. No other
    // thread runs here, so touching walks without mu is fine.
    store->walks.clear();

    Result<std::vector<BatchSearchResult>> got = [&] {
      // The override lives only inside the lambda, so the single searches below run with the
      // default processor count.
      ScopedUsableProcessors procs(c.processors);
      return s->SearchBatch(queries);
    }();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(SearchCount(*s), counted) << "an exact batch counts nothing";
    // One walk per worker, each on its own thread, so the distinct thread count must match the
    // walk count.
    ASSERT_EQ(store->walks.size(), c.want_walks);
    const std::set<std::thread::id> threads(store->walks.begin(), store->walks.end());
    EXPECT_EQ(threads.size(), c.want_walks);
    // The caller scans a part itself, the helpers one each.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 1u);

    ASSERT_EQ(got->size(), c.n);
    for (size_t i = 0; i < c.n; i++) {
      const BatchSearchQuery& q = queries[i];
      // The queries carry no ids, so each result is named "query-" plus its position in the batch.
      EXPECT_EQ((*got)[i].id, "query-" + std::to_string(i));
      // Rebuilds the query in double form, widening values32 when values is empty, so that Search
      // receives the same numbers.
      std::vector<double> vals = q.values.empty() ? std::vector<double>(q.values32.begin(), q.values32.end()) : q.values;
      auto single = s->Search(vals, q.k);
      ASSERT_TRUE(single.ok());
      ASSERT_EQ((*got)[i].results.size(), single->size()) << i;
      // Each query must be answered in full, so both the batch and the single answer hold exactly
      // k results.
      ASSERT_EQ(single->size(), static_cast<size_t>(q.k)) << i;
      for (size_t j = 0; j < single->size(); j++) {
        EXPECT_EQ((*got)[i].results[j].id, (*single)[j].id) << i;
        EXPECT_DOUBLE_EQ((*got)[i].results[j].distance, (*single)[j].distance) << i;
      }
    }
  }
}

TEST(BatchSearch, AnyBadQueryFailsTheBatchBeforeAnySearch) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    std::function<void(std::vector<BatchSearchQuery>&)> spoil;
    Error want;
    std::string want_text;
  } cases[] = {
      {"k above the limit", [](auto& q) { q[2].k = 11; }, ErrKTooHigh, "k exceeds configured max (10)"},
      {"k of 0", [](auto& q) { q[2].k = 0; }, ErrInvalidK, "k must be greater than 0"},
      {"no values", [](auto& q) { q[2].values.clear(); }, ErrInvalidValues, "values are required"},
      {"two lengths", [](auto& q) { q[2].values = {1, 2, 3}, q[2].values32 = {1, 2, 3, 4}; }, ErrInvalidValues,
       "values are required"},
      {"too many values", [](auto& q) { q[2].values.assign(9, 1); }, ErrVectorDimTooHigh,
       "vector dimension exceeds configured max (8)"},
      {"NaN", [nan](auto& q) { q[2].values[1] = nan; }, ErrValuesNotFinite, "values must be finite"},
      {"beyond single precision", [](auto& q) { q[2].values[0] = 1e39; }, ErrValuesNotFinite,
       "values must be finite"},
      {"infinite single precision",
       [](auto& q) { q[2].values.clear(), q[2].values32 = {1, std::numeric_limits<float>::infinity(), 0, 0}; },
       ErrValuesNotFinite, "values must be finite"},
      // Finiteness is the last check of a query.
      {"NaN and k of 0", [nan](auto& q) { q[2].values[0] = nan, q[2].k = 0; }, ErrInvalidK,
       "k must be greater than 0"},
      // The first bad query in batch order wins.
      {"earlier query", [nan](auto& q) { q[2].values[0] = nan, q[1].k = 11; }, ErrKTooHigh,
       "k exceeds configured max (10)"},
  };
  // Runs the whole table under both modes, so validation is shown to come before either the exact
  // or the ANN path.
  for (const std::string mode : {"exact", "ann"}) {
    TempDir dir;
    ServiceOptions o = SmallOptions(dir);
    o.search_mode = mode;
    auto store = std::make_shared<CountingStore>();
    auto ann = std::make_shared<SpyANN>();
    auto s = MustOpen(o, ServiceDeps{.vector_store = store, .ann_index = ann});
    ASSERT_TRUE(s->AddVectors(MixedVectors()).ok());
    // An empty batch is rejected with ErrInvalidValues.
    EXPECT_TRUE(s->SearchBatch({}).error().Is(ErrInvalidValues));
    for (const Case& c : cases) {
      SCOPED_TRACE(mode + ": " + c.name);
      std::vector<BatchSearchQuery> queries(3);
      // Builds three valid queries of four values with k 3; each case then spoils query 2, or
      // query 1 as well.
      for (int i = 0; i < 3; i++) queries[i] = BatchSearchQuery{"q", {0.5, 1, double(i), 2}, {}, 3};
      c.spoil(queries);
      // Takes a snapshot of the walks, counters and index queries before the call, so the checks
      // below can show that nothing ran.
      const size_t walks = store->Walks();
      const uint64_t counted = SearchCount(*s);
      const size_t asked = ann->asked.size();
      // With 8 processors, helpers could start if a bad batch got past validation.
      ScopedUsableProcessors procs(8);
      auto got = s->SearchBatch(queries);
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(c.want)) << got.error().message();
      EXPECT_EQ(got.error().message(), c.want_text);
      // No walk, no counted search and no index query may happen for a rejected batch.
      EXPECT_EQ(store->Walks(), walks);
      EXPECT_EQ(SearchCount(*s), counted);
      EXPECT_EQ(ann->asked.size(), asked);
    }
  }
}

TEST(ANNBatchSearch, EveryQueryIsACountedSearch) {
  for (int processors : {1, 8}) {
    SCOPED_TRACE(std::to_string(processors) + " processors");
    TempDir dir;
    ServiceOptions o = SmallOptions(dir);
    o.search_mode = "ann";
    auto ann = std::make_shared<SpyANN>();
    // Without a vector_store, the service uses its default store.
    auto s = MustOpen(o, ServiceDeps{.ann_index = ann});
    ASSERT_TRUE(s->AddVectors(MixedVectors()).ok());
    std::mt19937 rng(3);
    std::vector<BatchSearchQuery> queries(5);
    for (size_t i = 0; i < queries.size(); i++) {
      std::vector<double> v = RandomValues(rng, 4);
      if (i == 1) {
        queries[i].values32.assign(v.begin(), v.end());
      } else {
        queries[i].values = v;
      }
      // The id of query 0 has spaces around it and comes back trimmed as "first". A blank id
      // counts as empty and gets the positional name, as query 3 shows.
      queries[i].id = i == 0 ? "  first " : "   ";
      queries[i].k = 3;
    }
    const ServiceStats before = s->Stats();
    auto got = [&] {
      ScopedUsableProcessors procs(processors);
      return s->SearchBatch(queries);
    }();
    ASSERT_TRUE(got.ok()) << got.error().message();
    const ServiceStats after = s->Stats();
    // Each of the five queries adds one to search_requests_total and one to ann_searches_total,
    // while the exact counter stays put.
    EXPECT_EQ(after.search_requests_total - before.search_requests_total, 5u);
    EXPECT_EQ(after.ann_searches_total - before.ann_searches_total, 5u);
    EXPECT_EQ(after.exact_searches_total, before.exact_searches_total);
    ASSERT_EQ(got->size(), 5u);
    EXPECT_EQ((*got)[0].id, "first");
    EXPECT_EQ((*got)[3].id, "query-3");
    for (size_t i = 0; i < queries.size(); i++) {
      const BatchSearchQuery& q = queries[i];
      std::vector<double> vals = q.values.empty() ? std::vector<double>(q.values32.begin(), q.values32.end()) : q.values;
      auto single = s->Search(vals, q.k);
      ASSERT_TRUE(single.ok());
      ASSERT_EQ((*got)[i].results.size(), single->size());
      for (size_t j = 0; j < single->size(); j++) EXPECT_EQ((*got)[i].results[j].id, (*single)[j].id);
    }
  }
}

// The memory resolver, failing the lookups of chosen internal IDs.
class FailingResolver : public IDResolverBase {
 public:
  Result<int64_t> AssignID(std::string_view id) override { return inner.AssignID(id); }
  Result<std::optional<std::string>> LookupID(int64_t internal) const override {
    // Chosen internal IDs return err instead of resolving, so a result that lands on them fails
    // its query.
    if (failing.count(internal)) return err;
    return inner.LookupID(internal);
  }
  Error RemoveID(std::string_view id) override { return inner.RemoveID(id); }

  MemoryIDResolver inner;
  std::set<int64_t> failing;
  // The test matches the batch's error against this value with Is.
  Error err = Error::New(ErrorCode::kIOError, "resolver unreadable");
};

TEST(ANNBatchSearch, AFailedQueryFailsTheBatch) {
  struct Case {
    int processors;
    size_t want_searched;  // queries that reached the index
  } cases[] = {
      {1, 4},   // one worker stops at the first failure (the fourth query)
      {4, 12},  // several workers run every query, then report the failure
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.processors) + " processors");
    TempDir dir;
    ServiceOptions o = SmallOptions(dir);
    o.search_mode = "ann";
    auto ann = std::make_shared<SpyANN>();
    auto resolver = std::make_shared<FailingResolver>();
    auto s = MustOpen(o, ServiceDeps{.ann_index = ann, .id_resolver = resolver});
    std::vector<index::Vector> vs;
    // Twelve vectors lie on the x axis at 0, 10, up to 110, so each query's nearest neighbour is
    // known.
    for (int i = 0; i < 12; i++) vs.push_back({"v" + std::to_string(i), {double(10 * i), 0}, {}});
    ASSERT_TRUE(s->AddVectors(vs).ok());
    // Internal IDs count from 1 in insertion order: v3 and v7.
    resolver->failing = {4, 8};
    std::vector<BatchSearchQuery> queries;
    // Query i sits 1 past vi with k 1, so its only result is vi. Queries 3 and 7 therefore hit
    // internal IDs 4 and 8, both of which fail.
    for (int i = 0; i < 12; i++) queries.push_back({"", {double(10 * i) + 1, 0}, {}, 1});
    const size_t asked = ann->asked.size();
    auto got = [&] {
      ScopedUsableProcessors procs(c.processors);
      return s->SearchBatch(queries);
    }();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(resolver->err));
    // Counts only the index queries made by this batch.
    EXPECT_EQ(ann->asked.size() - asked, c.want_searched);
  }
}

TEST(BatchSearchConcurrency, BatchesRaceWriters) {
  for (const std::string mode : {"exact", "ann"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    ServiceOptions o = SmallOptions(dir);
    o.search_mode = mode;
    // A large snapshot interval keeps snapshots out of the race.
    o.snapshot_every = 1 << 20;
    auto s = MustOpen(o);
    std::mt19937 rng(11);
    std::vector<index::Vector> vs;
    for (int i = 0; i < 40; i++) vs.push_back({"v" + std::to_string(i), RandomValues(rng, 4), {}});
    ASSERT_TRUE(s->AddVectors(vs).ok());
    ScopedUsableProcessors procs(4);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; i < 60; i++) {
        const std::string id = "w" + std::to_string(i);
        // Every third added vector is deleted again, so the searchers also run alongside
        // deletions.
        EXPECT_TRUE(s->AddVectors({{id, {double(i), 1, 2, 3}, {}}}).ok());
        if (i % 3 == 0) {
          EXPECT_TRUE(s->DeleteVector(id).ok());
        }
      }
      done = true;
    });
    auto searcher = [&](int seed) {
      std::mt19937 rng(seed);
      // A searcher may finish without a single batch if the writer ends first.
      while (!done) {
        std::vector<BatchSearchQuery> queries(16);
        for (BatchSearchQuery& q : queries) q = {"", RandomValues(rng, 4), {}, 5};
        auto got = s->SearchBatch(queries);
        ASSERT_TRUE(got.ok()) << got.error().message();
        ASSERT_EQ(got->size(), queries.size());
        for (const BatchSearchResult& r : *got) EXPECT_LE(r.results.size(), 5u);
      }
    };
    std::thread a(searcher, 1), b(searcher, 2);
    writer.join();
    a.join();
    b.join();
  }
}


// Holds each walk (or search) that a batch's helper thread starts until
// every batch's calling thread is inside one too, or more helpers are
// inside than the bound allows; counts the most helpers inside at once.
// Batches that shared no bound would all have their helpers inside before
// any opened the gate.
class HelperGate {
 public:
  HelperGate(size_t callers, size_t bound) : callers_(callers), bound_(bound) {}

  // A caller adds to callers_in_, and a helper adds to helpers_in_ and raises peak_. Everyone is
  // then woken to recheck the wait condition.
  void Enter() {
    std::unique_lock lock(mu_);
    // Before Arm, nothing is counted and nobody waits, so the one-processor reference batches pass
    // straight through.
    if (!armed_) return;
    if (on_caller) {
      callers_in_++;
    } else {
      helpers_in_++;
      peak_ = std::max(peak_, helpers_in_);
    }
    cv_.notify_all();
    // With 4 callers and a bound of 4, the gate opens when all four callers are inside at once or
    // a fifth helper enters. Setting open_ then lets every later Enter through, so the gate never
    // closes again.
    cv_.wait(lock, [&] { return open_ || callers_in_ == callers_ || helpers_in_ > bound_; });
    open_ = true;
  }
  // Undoes the count made by the matching Enter, keyed by the same thread_local flag.
  void Leave() {
    std::lock_guard lock(mu_);
    if (!armed_) return;
    (on_caller ? callers_in_ : helpers_in_)--;
  }
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  size_t peak() const {
    std::lock_guard lock(mu_);
    return peak_;
  }

  // Set by each batch's calling thread.
  static thread_local bool on_caller;

 private:
  const size_t callers_, bound_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false, open_ = false;
  size_t callers_in_ = 0, helpers_in_ = 0, peak_ = 0;
};
// Starts false, so helper threads, which never set it, count as helpers.
thread_local bool HelperGate::on_caller = false;

class GatedStore : public FakeStore {
 public:
  explicit GatedStore(HelperGate& gate)
      : FakeStore({StoreCapability::kRange32, StoreCapability::kReadOnlyGet32}), gate_(gate) {}
  // Brackets each walk with Enter and Leave so the gate sees every exact scan.
  Error RangeVectors32(Vector32Visitor fn) const override {
    gate_.Enter();
    // The walk's error is held until after Leave, so the gate's counts stay balanced even when the
    // walk fails.
    Error err = FakeStore::RangeVectors32(fn);
    gate_.Leave();
    return err;
  }
  Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const override {
    return inner.GetVectorReadOnly32(id);
  }

 private:
  HelperGate& gate_;
};

class GatedANN : public SpyANN {
 public:
  explicit GatedANN(HelperGate& gate) : gate_(gate) {}
  // Brackets each index search with Enter and Leave, the ANN-mode counterpart of the gated walk.
  Error Search(std::span<const double> query, const ann::SearchParams& params,
               std::vector<ann::Neighbor>& dst) override {
    gate_.Enter();
    Error err = SpyANN::Search(query, params, dst);
    gate_.Leave();
    return err;
  }

 private:
  HelperGate& gate_;
};

// Batches running at once share one helper per usable processor between
// them: none waits for another's helpers, and each answers as alone on one
// thread.
TEST(BatchSearchConcurrency, BatchesAtOnceShareOneHelperPerProcessor) {
  constexpr size_t kCallers = 4, kProcessors = 4;
  for (const std::string mode : {"exact", "ann"}) {
    SCOPED_TRACE(mode);
    // The bound equals the processor count, so the gate opens early only if more helpers than
    // processors are inside at once.
    HelperGate gate(kCallers, kProcessors);
    TempDir dir;
    ServiceOptions o = SmallOptions(dir);
    o.search_mode = mode;
    ServiceDeps deps;
    if (mode == "exact") {
      deps.vector_store = std::make_shared<GatedStore>(gate);
      // Exact mode still gets an ungated SpyANN, so only walks reach the gate.
      deps.ann_index = std::make_shared<SpyANN>();
    } else {
      deps.ann_index = std::make_shared<GatedANN>(gate);
    }
    auto s = MustOpen(o, std::move(deps));
    ASSERT_TRUE(s->AddVectors(MixedVectors()).ok());
    // Enough queries for a helper per processor in either mode.
    std::mt19937 rng(5);
    std::vector<std::vector<BatchSearchQuery>> batches(kCallers);
    std::vector<Result<std::vector<BatchSearchResult>>> want;
    for (auto& queries : batches) {
      for (int i = 0; i < 16; i++) queries.push_back({"", RandomValues(rng, 4), {}, 3});
      // Reference answers are computed on one processor before Arm, so the gate lets them through
      // without counting.
      ScopedUsableProcessors one(1);
      want.push_back(s->SearchBatch(queries));
      ASSERT_TRUE(want.back().ok()) << want.back().error().message();
    }

    ScopedUsableProcessors procs(kProcessors);
    gate.Arm();
    // Pre-filled with an error, so a slot whose thread never stored a result fails the ok check.
    std::vector<Result<std::vector<BatchSearchResult>>> got(kCallers, Error::New(ErrorCode::kInternal, "not run"));
    std::vector<std::thread> callers;
    for (size_t c = 0; c < kCallers; c++) {
      callers.emplace_back([&, c] {
        // Marks this thread as a caller, so its own walks or searches count toward callers_in_.
        HelperGate::on_caller = true;
        got[c] = s->SearchBatch(batches[c]);
      });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_LE(gate.peak(), kProcessors);
    // Zero would mean no batch used a helper, and the bound would then prove nothing.
    EXPECT_GT(gate.peak(), 0u) << "no batch had a helper";
    for (size_t c = 0; c < kCallers; c++) {
      SCOPED_TRACE(c);
      ASSERT_TRUE(got[c].ok()) << got[c].error().message();
      ASSERT_EQ(got[c]->size(), want[c]->size());
      for (size_t i = 0; i < got[c]->size(); i++) {
        EXPECT_EQ((*got[c])[i].id, (*want[c])[i].id);
        ASSERT_EQ((*got[c])[i].results.size(), (*want[c])[i].results.size()) << i;
        for (size_t j = 0; j < (*want[c])[i].results.size(); j++) {
          EXPECT_EQ((*got[c])[i].results[j].id, (*want[c])[i].results[j].id) << i;
          // Exact equality, not DOUBLE_EQ, because a batch run alongside others must answer
          // exactly as it did alone.
          EXPECT_EQ((*got[c])[i].results[j].distance, (*want[c])[i].results[j].distance) << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace brindlow::core
