// The service with the read cache in front of its store: every operation
// answers as without it, over each store, and what the service asks of its
// store (counts, float32 ingest, close, the change log, the figures) goes
// through the cache.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_store.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::FakeStore;
using testing::MustOpen;
using testing::SmallOptions;
using testing::SpyStore;
using testing::TempDir;

CacheOptions SmallCache() {
  // Fewer slots than the script below stores, so entries are evicted too.
  return CacheOptions{.enabled = true, .max_bytes = 0, .max_items = 3, .ttl = std::chrono::nanoseconds(0)};
}

// What a client sees of a service, gathered by one fixed script of writes
// and reads, for comparing a service with the cache and one without.
struct Observed {
  std::vector<std::string> log;

  void Note(const std::string& what, const Error& err) { log.push_back(what + ": " + (err.ok() ? "ok" : err.message())); }
  void Note(const std::string& what, const Result<index::Vector>& v) {
    if (!v.ok()) return Note(what, v.error());
    std::string line = what + ": " + v->id;
    for (double x : v->values) line += " " + std::to_string(x);
    log.push_back(line);
  }
  void Note(const std::string& what, const std::vector<index::Vector>& vs) {
    for (const index::Vector& v : vs) Note(what, Result<index::Vector>(v));
    log.push_back(what + ": " + std::to_string(vs.size()) + " vectors");
  }
  void Note(const std::string& what, const Result<std::vector<SearchResult>>& rs) {
    if (!rs.ok()) return Note(what, rs.error());
    std::string line = what + ":";
    for (const SearchResult& r : *rs) line += " " + r.id + "=" + std::to_string(r.distance);
    log.push_back(line);
  }
};

Observed RunScript(Service& s) {
  Observed o;
  o.Note("add batch", s.AddVectors({{"v1", {1, 0, 0}, {}}, {"v2", {0, 2, 0}, {}}, {"v3", {0, 0, 3}, {}},
                                    {"v4", {4, 1, 0}, {}}, {"v5", {-1, -2, 0.5}, {}}}));
  o.Note("add one", s.AddVector("v6", {0.25, 0.5, 0.75}));
  o.Note("add float32", s.AddVectors32({{"v7", {7, 0, 1}}, {"v8", {0.5, 8, 0}}}));
  o.Note("add existing", s.AddVector("v1", {9, 9, 9}));
  o.Note("add invalid", s.AddVector("v9", {}));
  for (int round = 0; round < 2; round++) {  // the second round is answered by the cache where it holds them
    for (const char* id : {"v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "missing"}) o.Note(id, s.GetVector(id));
  }
  o.Note("search", s.Search({1, 0.1, 0}, 3));
  o.Note("search far", s.Search({-1, -2, 0.4}, 8));
  o.Note("delete", s.DeleteVector("v2"));
  o.Note("get deleted", s.GetVector("v2"));
  o.Note("delete again", s.DeleteVector("v2"));
  o.Note("rewrite after delete", s.AddVector("v2", {0, 2.5, 0}));
  o.Note("get rewritten", s.GetVector("v2"));
  o.Note("list", s.ListVectors());
  ListVectorsPage first = s.ListVectorsPage({"", 3, false});
  o.Note("page 1", first.vectors);
  o.Note("page 2", s.ListVectorsPage({first.next_cursor, 3, false}).vectors);
  o.Note("page ids", s.ListVectorsPage({"v6", 10, true}).vectors);
  auto count = s.VectorCount();
  o.log.push_back("count: " + (count.ok() ? std::to_string(*count) : count.error().message()));
  o.Note("search after changes", s.Search({0, 2.4, 0}, 4));
  return o;
}

ServiceOptions OptionsFor(const TempDir& dir, const std::string& store, const std::string& mode, bool cached) {
  ServiceOptions o = SmallOptions(dir);
  o.vector_store = config::ParseStoreKind(store);
  o.vector_path = dir.File("vectors");
  o.search_mode = mode;
  if (cached) o.cache = SmallCache();
  return o;
}

TEST(ServiceReadCache, EveryOperationAnswersAsWithoutTheCacheOverEachStore) {
  for (const std::string store : {"memory", "file", "segment"}) {
    for (const std::string mode : {"exact", "ann"}) {
      SCOPED_TRACE(store + " " + mode);
      TempDir plain_dir, cached_dir;
      auto plain = MustOpen(OptionsFor(plain_dir, store, mode, false));
      auto cached = MustOpen(OptionsFor(cached_dir, store, mode, true));
      ASSERT_TRUE(plain && cached);

      const Observed want = RunScript(*plain);
      const Observed got = RunScript(*cached);
      EXPECT_EQ(got.log, want.log);

      const ServiceStats off = plain->Stats();
      EXPECT_EQ(off.cache_hits_total + off.cache_misses_total + off.cache_items, 0u);
      const ServiceStats on = cached->Stats();
      EXPECT_GT(on.cache_hits_total, 0u);
      EXPECT_GT(on.cache_misses_total, 0u);
      EXPECT_GT(on.cache_evictions_total, 0u);
      EXPECT_EQ(on.cache_items, 3u);
      EXPECT_GT(on.cache_bytes, 0u);
      // The disk figures reach the service through the cache.
      EXPECT_EQ(on.disk_records, off.disk_records);
      if (store != "memory") {
        EXPECT_EQ(on.disk_records, 8u);
      }

      // After a restart the store's contents come back through the cache.
      ASSERT_TRUE(cached->Close().ok());
      cached.reset();
      auto again = MustOpen(OptionsFor(cached_dir, store, mode, true));
      ASSERT_TRUE(again);
      EXPECT_EQ(again->ListVectors().size(), 8u);
      auto v = again->GetVector("v2");
      ASSERT_TRUE(v.ok());
      EXPECT_EQ(v->values, (std::vector<double>{0, 2.5, 0}));
      auto nearest = again->Search({7, 0, 1}, 1);
      ASSERT_TRUE(nearest.ok());
      ASSERT_EQ(nearest->size(), 1u);
      EXPECT_EQ((*nearest)[0].id, "v7");
    }
  }
}

// With the cache on, the service finds neither the store's count nor its
// float32 batch write, and takes its own way: it counts the IDs and ingests
// float32 vectors through the double path. Without the cache it uses both.
TEST(ServiceReadCache, CountsAndFloat32IngestWithoutTheStoreCapabilities) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cache on" : "cache off");
    TempDir dir;
    auto store = std::make_shared<FakeStore>(StoreCapabilities{
        StoreCapability::kBatchUpsert, StoreCapability::kVectorCount, StoreCapability::kRangeIDs,
        StoreCapability::kFloat32BatchUpsert, StoreCapability::kRange32});
    store->count_answer = Result<int64_t>(int64_t{42});  // the store's own answer, told apart
    ServiceOptions o = SmallOptions(dir);
    if (cached) o.cache = SmallCache();
    ServiceDeps deps;
    deps.vector_store = store;
    auto s = MustOpen(o, deps);
    ASSERT_TRUE(s);

    ASSERT_TRUE(s->AddVectors32({{"a", {1, 2}}, {"b", {3, 4}}, {"c", {5, 6}}}).ok());
    ASSERT_TRUE(s->DeleteVector("b").ok());
    auto count = s->VectorCount();
    ASSERT_TRUE(count.ok());
    EXPECT_EQ(*count, cached ? 2 : 42);
    EXPECT_EQ(store->float32_upserts, cached ? 0 : 1);
    auto a = store->inner.GetVector("a");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->values, (std::vector<double>{1, 2}));
  }
}

TEST(ServiceReadCache, CloseAndTheChangeLogGoThroughTheCache) {
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cache on" : "cache off");
    TempDir dir;
    ServiceOptions o = SmallOptions(dir);
    if (cached) o.cache = SmallCache();

    // The change log stays out of reach behind the cache.
    auto logged = std::make_shared<FakeStore>(StoreCapabilities{StoreCapability::kDeltaLog});
    logged->log = std::make_shared<testing::FakeDeltaLog>();
    ServiceDeps deps;
    deps.vector_store = logged;
    auto s = MustOpen(o, deps);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->AddVector("a", {1}).ok());
    int replayed = 0;
    Error replay = s->ReplayDeltasSince(0, [&](const DeltaRecord&) {
      replayed++;
      return Error{};
    });
    if (cached) {
      EXPECT_TRUE(replay.Is(ErrDeltaLogUnavailable)) << replay.message();
      EXPECT_EQ(s->CurrentDeltaOffset(), 0u);
    } else {
      EXPECT_TRUE(replay.ok()) << replay.message();
      EXPECT_EQ(replayed, 1);
      EXPECT_EQ(s->CurrentDeltaOffset(), 1u);
    }

    // Close reaches the store, once, and its error comes back.
    auto spy = std::make_shared<SpyStore>();
    spy->close_err = Error::New(ErrorCode::kIOError, "store close failed");
    ServiceDeps spy_deps;
    spy_deps.vector_store = spy;
    TempDir spy_dir;
    ServiceOptions so = SmallOptions(spy_dir);
    so.cache = o.cache;
    auto t = MustOpen(so, spy_deps);
    ASSERT_TRUE(t);
    Error closed = t->Close();
    EXPECT_NE(closed.message().find("store close failed"), std::string::npos) << closed.message();
    (void)t->Close();  // a second close does not reach the store again
    EXPECT_EQ(spy->closes, 1);
  }
}

// The float32 walk of the service's own store: offered for the memory and
// segment stores, resumed at the n-th entry of the store's order; behind
// the cache it is not offered and walks nothing.
TEST(ServiceReadCache, StoreRangeIsOfferedOnlyWithoutTheCache) {
  for (const std::string store : {"memory", "segment"}) {
    for (bool cached : {false, true}) {
      SCOPED_TRACE(store + (cached ? " cache on" : " cache off"));
      TempDir dir;
      auto s = MustOpen(OptionsFor(dir, store, "exact", cached));
      ASSERT_TRUE(s);
      ASSERT_TRUE(s->AddVectors({{"c", {3}, {}}, {"a", {1}, {}}, {"b", {2}, {}}}).ok());
      std::vector<std::pair<std::string, float>> seen;
      Error err = s->Transfer()->RangeStoreVectors32From(1, [&](std::string_view id, std::span<const float> values) {
        seen.emplace_back(id, values[0]);
        return true;
      });
      EXPECT_EQ(s->Transfer()->Capabilities().Has(ShardTransferCapability::kStoreRange32), !cached);
      if (cached) {
        EXPECT_EQ(err.code(), ErrorCode::kUnimplemented) << err.message();
        EXPECT_TRUE(seen.empty());
        continue;
      }
      ASSERT_TRUE(err.ok()) << err.message();
      // Both stores keep one segment or one ID order here: a, b, c.
      EXPECT_EQ(seen, (std::vector<std::pair<std::string, float>>{{"b", 2}, {"c", 3}}));
    }
  }
}

// A failed ingest is rolled back through the cache: no read afterwards
// answers the values of the failed call, whatever part of it the store kept.
TEST(ServiceReadCache, AFailedIngestLeavesNoValueOfTheCallBehind) {
  TempDir dir;
  auto spy = std::make_shared<SpyStore>();
  ServiceOptions o = SmallOptions(dir);
  o.cache = SmallCache();
  ServiceDeps deps;
  deps.vector_store = spy;
  auto s = MustOpen(o, deps);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AddVectors({{"a", {1, 1}, {}}, {"b", {2, 2}, {}}}).ok());
  ASSERT_TRUE(s->GetVector("a").ok());  // cached

  spy->fail_upsert = true;  // the batch write stores its first vector, then fails
  Error err = s->AddVectors({{"a", {5, 5}, {}}, {"new", {6, 6}, {}}});
  ASSERT_FALSE(err.ok());
  spy->fail_upsert = false;

  for (int i = 0; i < 2; i++) {
    auto a = s->GetVector("a");
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->values, (std::vector<double>{1, 1}));
    EXPECT_TRUE(s->GetVector("new").error().Is(index::ErrVectorNotFound));
  }
  auto nearest = s->Search({5, 5}, 1);
  ASSERT_TRUE(nearest.ok());
  ASSERT_EQ(nearest->size(), 1u);
  EXPECT_EQ((*nearest)[0].id, "b");
}

}  // namespace
}  // namespace brindlow::core
