/*
 * Tests CachedVectorStore, a size- and time-bounded cache of single-precision vector values that
 * sits in front of a VectorStore backend. SpyBackend wraps a MemoryVectorStore, advertises only
 * the capabilities a test hands it and counts every call, so a test can tell whether the cache
 * forwarded an operation or served it through its own fallback; its switches inject errors that
 * arrive after the write took effect. FakeClock lets expiry be stepped by hand. PausingBackend
 * holds a read after it has its answer, so a write can complete between a miss's backend read and
 * its fill. The tests cover cost and budget accounting, LRU eviction and expiry, capability
 * forwarding, what stays cached after failed writes, and that no read started after a completed
 * write returns older values.
 */
#include "core/storage/cached_vector_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"
#include "core/storage/memory_vector_store.h"

namespace brindlow::core {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using TimePoint = std::chrono::steady_clock::time_point;

// A store over the memory store whose optional operations are switched on
// one by one, counting every call it receives. Operations it does not offer
// still answer, so a cache that calls them regardless is caught by the
// counters rather than by an error.
class SpyBackend : public VectorStoreBase {
 public:
  // With no capabilities given, every optional operation is reached only if the cache calls it
  // regardless, which the counters then show.
  explicit SpyBackend(StoreCapabilities caps = {}) : caps_(caps) {}

  // The cache reads this set to choose between forwarding and its own fallback, while the spy
  // still implements every operation.
  StoreCapabilities Capabilities() const override { return caps_; }

  Error UpsertVector(const index::Vector& v) override {
    // Counted before the check, so with fail_upsert_after = n the first n calls store and every
    // later call fails without storing.
    upserts++;
    if (fail_upsert_after >= 0 && upserts > fail_upsert_after) return Failure();
    return inner.UpsertVector(v);
  }
  // Stores the batch first and only then reports fail_batch, modelling an error that arrives after
  // the commit.
  Error UpsertVectors(std::span<const index::Vector> vs) override {
    batch_upserts++;
    if (Error err = inner.UpsertVectors(vs); !err.ok()) return err;
    // The batch is stored (durable and visible) before the error comes.
    return fail_batch ? Failure() : Error{};
  }
  // An absent ID returns the inner store's error even when fail_delete is set; otherwise
  // fail_delete reports Failure after the vector is already gone.
  Error DeleteVector(std::string_view id) override {
    deletes++;
    Error err = inner.DeleteVector(id);
    return err.ok() && fail_delete ? Failure() : err;
  }
  // Tags the result's metadata, so a test can tell the vector came through this path unchanged;
  // damaged_id fails only here and in GetVectorReadOnly32.
  Result<index::Vector> GetVector(std::string_view id) const override {
    gets++;
    if (id == damaged_id) return Damaged();
    auto v = inner.GetVector(id);
    if (v.ok()) v->metadata["from"] = "GetVector";
    return v;
  }
  // Answers from the inner GetVector without the tag, so a vector carrying the tag did not come
  // through this path.
  Result<index::Vector> GetVectorReadOnly(std::string_view id) const override {
    read_only_gets++;
    return inner.GetVector(id);
  }
  // Keeps the shared list it handed out, so a test can compare pointers with what the cache
  // returned and check that no copy was made.
  Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const override {
    read_only32_gets++;
    if (id == damaged_id) return Damaged();
    auto got = inner.GetVectorReadOnly32(id);
    if (got.ok()) last_read_only32 = *got;
    return got;
  }
  std::vector<index::Vector> ListVectors() const override {
    lists++;
    std::vector<index::Vector> all = inner.ListVectors();
    // With the seed a..d, a fallback built on this listing yields d, c first, while the ordered ID
    // walk yields a, b.
    std::reverse(all.begin(), all.end());  // not in ID order
    return all;
  }
  Error ScanVectors32(Vector32Visitor fn) const override {
    // Counted apart from bulk_walks, so a forwarded restore scan is not mistaken for a refused
    // bulk walk.
    scans++;
    return inner.RangeVectors32(fn);
  }
  Error RangeVectors32(Vector32Visitor fn) const override {
    // All three bulk walks share one counter, so a single zero shows that none of them reached the
    // backend.
    bulk_walks++;
    return inner.RangeVectors32(fn);
  }
  Error RangeVectors32From(uint64_t n, Vector32Visitor fn) const override {
    bulk_walks++;
    return inner.RangeVectors32From(n, fn);
  }
  Error RangeVectorsByID32(Vector32Visitor fn) const override {
    bulk_walks++;
    return inner.RangeVectorsByID32(fn);
  }
  Error RangeVectorIDs(VectorIDVisitor fn) const override {
    id_walks++;
    return inner.RangeVectorIDs(fn);
  }
  Result<std::vector<std::string>> PageVectorIDs(std::string_view after_id, int limit) const override {
    pages++;
    // A fixed answer whatever the arguments, so a page of "paged" proves the call was forwarded.
    return std::vector<std::string>{"paged"};
  }
  // Both selected walks visit nothing and succeed, so any vector a visitor sees came from the
  // cache's own fallback.
  Error RangeSelectedVectors32(const absl::flat_hash_set<std::string>& ids, Vector32Visitor fn) const override {
    selected_walks++;
    return {};
  }
  Error RangeSelectedVectorIDs32(std::span<const std::string> ids, Vector32Visitor fn) const override {
    selected_id_walks++;
    return {};
  }
  bool IsPersistent() const override { return persistent; }
  // Fixed, recognisable figures; a cache that does not forward DiskStats answers zeros instead.
  DiskStoreStats DiskStats() const override { return DiskStoreStats{.file_bytes = 7, .records = 3, .segments = 2}; }
  Error Close() override {
    closes++;
    return close_err;
  }
  Error SaveRecoveryIndex() override {
    recovery_saves++;
    return recovery_err;
  }
  // Always true here, so a cache reporting false did not forward the call.
  bool RecoveryIndexLoaded() const override { return true; }
  Error RebuildRecoveryIndex() override {
    recovery_rebuilds++;
    return recovery_err;
  }

  // Failure builds a fresh IOError on each call. Damaged hands out one shared instance, which the
  // tests match with Error::Is.
  static Error Failure() { return Error::New(ErrorCode::kIOError, "spy backend: write failed"); }
  static Error Damaged() {
    static const Error damaged = Error::New(ErrorCode::kDataLoss, "spy backend: record damaged");
    return damaged;
  }

  MemoryVectorStore inner;
  bool persistent = false;
  std::string damaged_id;  // its reads fail with Damaged()
  bool fail_batch = false;
  bool fail_delete = false;
  int fail_upsert_after = -1;  // UpsertVector calls that succeed before the failures begin; -1: never
  Error close_err;
  Error recovery_err;
  mutable SharedValues32 last_read_only32;  // the list GetVectorReadOnly32 handed out last
  // Mutable so the const read methods can count too; tests read the counters as ints.
  mutable std::atomic<int> upserts{0}, batch_upserts{0}, deletes{0}, gets{0}, read_only_gets{0},
      read_only32_gets{0}, lists{0}, scans{0}, bulk_walks{0}, id_walks{0}, pages{0}, selected_walks{0},
      selected_id_walks{0}, closes{0}, recovery_saves{0}, recovery_rebuilds{0};

 private:
  StoreCapabilities caps_;
};

// A clock the test moves by hand.
struct FakeClock {
  TimePoint now = TimePoint{} + std::chrono::hours(1);
  // The returned clock captures this, so the FakeClock must outlive every cache built with it;
  // moving now changes what the cache sees on its next call.
  CacheClock Fn() {
    return [this] { return now; };
  }
};

// Zero budgets and a zero time to live ask for the defaults, as the second worked case checks.
CacheOptions Enabled(int64_t max_items = 0, int64_t max_bytes = 0, nanoseconds ttl = nanoseconds(0)) {
  return CacheOptions{.enabled = true, .max_bytes = max_bytes, .max_items = max_items, .ttl = ttl};
}

StoreCacheStats Stats(const VectorStore& s) { return s.CacheStats(); }

// Any error becomes an empty vector, so callers compare against non-empty values only.
std::vector<float> Values32(const CachedVectorStore& cache, std::string_view id) {
  auto got = cache.GetVectorReadOnly32(id);
  if (!got.ok()) return {};
  return **got;
}

TEST(CachedVectorStore, WorkedCases) {
  struct Case {
    std::string name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"disabled options return the backend itself; a null backend becomes a memory store",
       [] {
         auto backend = std::make_shared<SpyBackend>();
         // Disabled options return the backend pointer itself, even when a budget such as
         // max_items is set.
         EXPECT_EQ(NewCachedVectorStore(backend, CacheOptions{}).get(), backend.get());
         EXPECT_EQ(NewCachedVectorStore(backend, CacheOptions{.max_items = 5}).get(), backend.get());
         std::shared_ptr<VectorStore> plain = NewCachedVectorStore(nullptr, CacheOptions{});
         ASSERT_NE(plain, nullptr);
         // kRange32 identifies the bare memory store, since a CachedVectorStore never offers that
         // capability.
         EXPECT_TRUE(plain->Capabilities().Has(StoreCapability::kRange32));  // the memory store
         std::shared_ptr<VectorStore> cached = NewCachedVectorStore(nullptr, Enabled());
         ASSERT_NE(cached, nullptr);
         EXPECT_TRUE(cached->Capabilities().Has(StoreCapability::kCacheStats));
         EXPECT_TRUE(cached->UpsertVector({"a", {1}, {}}).ok());
         EXPECT_EQ(cached->ListVectors().size(), 1u);
       }},
      {"budgets and a time to live of zero or less take the defaults",
       [] {
         // All-zero and all-negative budgets both fall back to the defaults, and a negative time
         // to live is reported as zero.
         for (const CacheOptions& o : {Enabled(0, 0, nanoseconds(0)), Enabled(-1, -5, -seconds(3))}) {
           CachedVectorStore cache(std::make_shared<SpyBackend>(), o);
           EXPECT_EQ(cache.max_bytes(), 8388608);
           EXPECT_EQ(cache.max_items(), 1024);
           EXPECT_EQ(cache.ttl(), nanoseconds(0));
         }
         CachedVectorStore set(std::make_shared<SpyBackend>(), Enabled(3, 100, seconds(2)));
         EXPECT_EQ(set.max_bytes(), 100);
         EXPECT_EQ(set.max_items(), 3);
         EXPECT_EQ(set.ttl(), seconds(2));
       }},
      {"an entry costs its ID's bytes and 4 per value",
       [] {
         CachedVectorStore cache(std::make_shared<SpyBackend>(), Enabled());
         ASSERT_TRUE(cache.UpsertVector({"abc", std::vector<double>(128, 0.5), {}}).ok());
         // The cost is 3 bytes for "abc" plus 128 values at 4 bytes each, 512, for 515 in all.
         EXPECT_EQ(Stats(cache).bytes, 515u);
         EXPECT_EQ(Stats(cache).items, 1u);
         // A refresh replaces the cost rather than adding to it.
         ASSERT_TRUE(cache.UpsertVector({"abc", std::vector<double>(2, 0.5), {}}).ok());
         // 3 + 2 × 4 = 11.
         EXPECT_EQ(Stats(cache).bytes, 11u);
         ASSERT_TRUE(cache.DeleteVector("abc").ok());
         EXPECT_EQ(Stats(cache).bytes, 0u);
         EXPECT_EQ(Stats(cache).items, 0u);
       }},
      {"the least recently used entry is evicted",
       [] {
         auto backend = std::make_shared<SpyBackend>();
         ASSERT_TRUE(backend->inner.UpsertVectors(std::vector<index::Vector>{{"A", {1}, {}}, {"B", {2}, {}}}).ok());
         CachedVectorStore cache(backend, Enabled(2));
         // With two slots: A misses and fills, B misses and fills, then A hits and becomes the
         // most recent. The upsert of C then fills a third entry and evicts B, the least recently
         // used, giving 1 eviction, 2 items, 1 hit and 2 misses.
         for (const char* id : {"A", "B", "A"}) ASSERT_TRUE(cache.GetVector(id).ok());
         ASSERT_TRUE(cache.UpsertVector({"C", {3}, {}}).ok());
         StoreCacheStats st = Stats(cache);
         EXPECT_EQ(st.evictions, 1u);
         EXPECT_EQ(st.items, 2u);
         EXPECT_EQ(st.hits, 1u);
         EXPECT_EQ(st.misses, 2u);
         const int before = backend->gets;
         ASSERT_TRUE(cache.GetVector("A").ok());  // kept
         ASSERT_TRUE(cache.GetVector("C").ok());  // kept
         EXPECT_EQ(backend->gets, before);
         ASSERT_TRUE(cache.GetVector("B").ok());  // gone: read again
         EXPECT_EQ(backend->gets, before + 1);
         // After reading A and then C, A is the least recent, so B's fill evicts it.
         EXPECT_EQ(Stats(cache).evictions, 2u);  // B's fill pushed A out
       }},
      {"a vector costing more than the byte budget empties the cache",
       [] {
         // With a 64-byte budget, "a" and "b" cost 1 + 4 = 5 bytes each.
         CachedVectorStore cache(std::make_shared<SpyBackend>(), Enabled(0, 64));
         ASSERT_TRUE(cache.UpsertVectors(std::vector<index::Vector>{{"a", {1}, {}}, {"b", {2}, {}}}).ok());
         EXPECT_EQ(Stats(cache).items, 2u);
         ASSERT_TRUE(cache.UpsertVector({"big", std::vector<double>(16, 1), {}}).ok());  // 3 + 64 bytes
         StoreCacheStats st = Stats(cache);
         EXPECT_EQ(st.items, 0u);
         EXPECT_EQ(st.bytes, 0u);
         // "big" costs 3 + 16 × 4 = 67 bytes, more than the budget, so a, b and big itself are all
         // evicted, three evictions in all.
         EXPECT_EQ(st.evictions, 3u);
         // The store has it all the same.
         EXPECT_EQ(Values32(cache, "big").size(), 16u);
       }},
      {"an entry expires its time to live after its last write; hits do not extend it",
       [] {
         FakeClock clock;
         auto backend = std::make_shared<SpyBackend>();
         // Upserting fills the entry, and its 10-second life counts from that write.
         CachedVectorStore cache(backend, Enabled(0, 0, seconds(10)), clock.Fn());
         ASSERT_TRUE(cache.UpsertVector({"a", {1}, {}}).ok());
         clock.now += seconds(9);
         ASSERT_TRUE(cache.GetVector("a").ok());  // a hit, which does not extend the life
         clock.now += seconds(1);
         // Expiry is strictly after write time plus ttl, so a read at exactly 10 s is still a hit.
         ASSERT_TRUE(cache.GetVector("a").ok());  // exactly at the expiry: still a hit
         EXPECT_EQ(Stats(cache).hits, 2u);
         EXPECT_EQ(backend->gets, 0);
         clock.now += nanoseconds(1);
         ASSERT_TRUE(cache.GetVector("a").ok());  // expired: one miss, read again
         StoreCacheStats st = Stats(cache);
         EXPECT_EQ(st.misses, 1u);
         EXPECT_EQ(st.evictions, 0u);  // an expiry is no eviction
         EXPECT_EQ(st.items, 1u);      // refilled, with a fresh life
         EXPECT_EQ(backend->gets, 1);
         clock.now += seconds(10);
         // The refill happened at 10 s + 1 ns and this read comes exactly 10 s later, so it is
         // still a hit.
         ASSERT_TRUE(cache.GetVector("a").ok());
         EXPECT_EQ(Stats(cache).hits, 3u);
         // Expired entries count towards the budgets until a lookup finds them.
         clock.now += seconds(11);
         // Only a lookup removes an expired entry; reading the stats does not.
         EXPECT_EQ(Stats(cache).items, 1u);
       }},
      {"repeated read-only hits return the same list until a write replaces it",
       [] {
         // The backend offers kReadOnlyGet32, so a miss fills with the backend's own shared list.
         auto backend = std::make_shared<SpyBackend>(StoreCapabilities{StoreCapability::kReadOnlyGet32});
         ASSERT_TRUE(backend->inner.UpsertVector({"a", {1, 2}, {}}).ok());
         CachedVectorStore cache(backend, Enabled());
         // A fresh cache starts with every counter at zero.
         EXPECT_EQ(Stats(cache).hits + Stats(cache).misses + Stats(cache).evictions + Stats(cache).items +
                       Stats(cache).bytes,
                   0u);
         auto first = cache.GetVectorReadOnly32("a");
         auto second = cache.GetVectorReadOnly32("a");
         auto third = cache.GetVectorReadOnly32("a");
         ASSERT_TRUE(first.ok() && second.ok() && third.ok());
         EXPECT_EQ(second->get(), first->get());  // the backend's immutable list, kept as is
         EXPECT_EQ(third->get(), first->get());
         EXPECT_EQ(Stats(cache).misses, 1u);
         EXPECT_EQ(Stats(cache).hits, 2u);
         // The upsert puts a new list in place instead of changing the shared one, which is why
         // first still holds {1, 2}.
         ASSERT_TRUE(cache.UpsertVector({"a", {3, 4}, {}}).ok());
         auto fourth = cache.GetVectorReadOnly32("a");
         ASSERT_TRUE(fourth.ok());
         EXPECT_NE(fourth->get(), first->get());
         EXPECT_EQ(**fourth, (std::vector<float>{3, 4}));
         EXPECT_EQ(**first, (std::vector<float>{1, 2}));  // an old reader's list is untouched
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

TEST(CachedVectorStore, ReadsAnswerAsTheirPathsPrescribe) {
  // The backend offers the wide read-only read only, so a GetVector miss reads the backend's
  // GetVector, whose result carries the tag.
  auto backend = std::make_shared<SpyBackend>(StoreCapabilities{StoreCapability::kReadOnlyGet});
  ASSERT_TRUE(backend->inner.UpsertVector({"a", {1.5, -2}, {}}).ok());
  CachedVectorStore cache(backend, Enabled());

  // A miss through GetVector: the backend's vector without its metadata.
  auto v = cache.GetVector("a");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->id, "a");
  EXPECT_EQ(v->values, (std::vector<double>{1.5, -2}));
  // The tag the spy added is gone, so the miss returns the values alone, not the backend's vector.
  EXPECT_TRUE(v->metadata.empty());
  // A hit: the cached values widened.
  auto hit = cache.GetVectorReadOnly("a");
  ASSERT_TRUE(hit.ok());
  EXPECT_EQ(hit->values, (std::vector<double>{1.5, -2}));
  // The hit is widened from the cached floats without reaching the backend.
  EXPECT_EQ(backend->read_only_gets, 0);

  // Absent IDs: the backend's error, nothing cached.
  for (auto read : std::vector<std::function<Error()>>{
           [&] { return cache.GetVector("x").error(); },
           [&] { return cache.GetVectorReadOnly("x").error(); },
           [&] { return cache.GetVectorReadOnly32("x").error(); },
       }) {
    Error err = read();
    EXPECT_TRUE(err.Is(index::ErrVectorNotFound)) << err.message();
  }
  // The three absent reads add three misses to the one for "a", and nothing is filled for them.
  EXPECT_EQ(Stats(cache).items, 1u);
  EXPECT_EQ(Stats(cache).misses, 4u);

  // Without a read-only read, GetVectorReadOnly hands back the backend's
  // vector as it came, metadata included.
  auto plain = std::make_shared<SpyBackend>();
  ASSERT_TRUE(plain->inner.UpsertVector({"a", {1}, {}}).ok());
  CachedVectorStore plain_cache(plain, Enabled());
  auto as_came = plain_cache.GetVectorReadOnly("a");
  ASSERT_TRUE(as_came.ok());
  // The tag shows the backend's GetVector answered, and the miss still filled the cache, so the
  // following read is a hit that makes no further backend call.
  EXPECT_EQ(as_came->metadata.at("from"), "GetVector");
  EXPECT_EQ(Values32(plain_cache, "a"), (std::vector<float>{1}));
  EXPECT_EQ(plain->gets, 1);
  EXPECT_EQ(plain->read_only32_gets, 0);
}

// Each case runs twice, over a backend offering only its capability and over one offering none.
// The cache must advertise the same full set either way, forwarding when the backend offers the
// capability and using its own fallback when it does not.
TEST(CachedVectorStore, OffersEveryForwardedCapabilityAndTakesTheFallbackWithout) {
  struct Case {
    std::string name;
    StoreCapability cap;
    // Runs the operation on a cache in front of a backend that has (or
    // lacks) cap, and checks the answer.
    std::function<void(CachedVectorStore& cache, SpyBackend& backend, bool offered)> run;
  };
  // Seeded out of ID order, so an answer in ID order comes from the store's ordering, not from
  // insertion order.
  const std::vector<index::Vector> seed = {{"d", {4}, {}}, {"b", {2}, {}}, {"a", {1}, {}}, {"c", {3}, {}}};
  const Case cases[] = {
      {"batch upsert", StoreCapability::kBatchUpsert,
       [](CachedVectorStore& cache, SpyBackend& backend, bool offered) {
         const int singles = backend.upserts;
         ASSERT_TRUE(cache.UpsertVectors(std::vector<index::Vector>{{"x", {1}, {}}, {"y", {2}, {}}}).ok());
         EXPECT_EQ(backend.batch_upserts, offered ? 1 : 0);
         // Without kBatchUpsert the cache upserts each vector on its own: two single calls.
         EXPECT_EQ(backend.upserts - singles, offered ? 0 : 2);
         EXPECT_EQ(Values32(cache, "y"), (std::vector<float>{2}));
       }},
      {"read-only read", StoreCapability::kReadOnlyGet,
       [](CachedVectorStore& cache, SpyBackend& backend, bool offered) {
         ASSERT_TRUE(cache.GetVectorReadOnly("a").ok());
         EXPECT_EQ(backend.read_only_gets, offered ? 1 : 0);
         EXPECT_EQ(backend.gets, offered ? 0 : 1);
       }},
      {"single-precision read-only read", StoreCapability::kReadOnlyGet32,
       [](CachedVectorStore& cache, SpyBackend& backend, bool offered) {
         auto got = cache.GetVectorReadOnly32("a");
         ASSERT_TRUE(got.ok());
         EXPECT_EQ(**got, (std::vector<float>{1}));
         EXPECT_EQ(backend.read_only32_gets, offered ? 1 : 0);
         EXPECT_EQ(backend.gets, offered ? 0 : 1);
         if (offered) {
           // The backend's own list, not a copy of it.
           EXPECT_EQ(got->get(), backend.last_read_only32.get());
         }
       }},
      {"ID walk", StoreCapability::kRangeIDs,
       [](CachedVectorStore& cache, SpyBackend& backend, bool offered) {
         std::vector<std::string> first_two;
         ASSERT_TRUE(cache.RangeVectorIDs([&](std::string_view id) {
                             first_two.emplace_back(id);
                             return first_two.size() < 2;
                           }).ok());
         // Without the walk, the IDs of the backend's listing in its order.
         EXPECT_EQ(first_two, offered ? (std::vector<std::string>{"a", "b"}) : (std::vector<std::string>{"d", "c"}));
         EXPECT_EQ(backend.id_walks, offered ? 1 : 0);
         EXPECT_EQ(backend.lists, offered ? 0 : 1);
       }},
      {"ID pages", StoreCapability::kPageIDs,
       [](CachedVectorStore& cache, SpyBackend& backend, bool offered) {
         auto page = cache.PageVectorIDs("a", 2);
         ASSERT_TRUE(page.ok());
         // The fallback pages over sorted IDs strictly after after_id, so "a" with limit 2 gives b
         // and c.
         EXPECT_EQ(*page, offered ? (std::vector<std::string>{"paged"}) : (std::vector<std::string>{"b", "c"}));
         EXPECT_EQ(backend.pages, offered ? 1 : 0);
         if (!offered) {
           // An empty after_id starts at the first ID, a limit of 0 yields nothing, and an
           // after_id at the last ID yields nothing.
           EXPECT_EQ(*cache.PageVectorIDs("", 10), (std::vector<std::string>{"a", "b", "c", "d"}));
           EXPECT_TRUE(cache.PageVectorIDs("", 0)->empty());
           EXPECT_TRUE(cache.PageVectorIDs("d", 3)->empty());
         }
       }},
      {"selected set walk", StoreCapability::kRangeSelected32,
       [](CachedVectorStore& cache, SpyBackend& backend, bool offered) {
         const absl::flat_hash_set<std::string> ids{"a", "absent", "c"};
         std::map<std::string, std::vector<float>> seen;
         ASSERT_TRUE(cache.RangeSelectedVectors32(ids, [&](std::string_view id, std::span<const float> v) {
                             seen[std::string(id)].assign(v.begin(), v.end());
                             return true;
                           }).ok());
         EXPECT_EQ(backend.selected_walks, offered ? 1 : 0);
         if (offered) {
           EXPECT_TRUE(seen.empty());  // the spy's own walk visits nothing
         } else {
           EXPECT_EQ(seen, (std::map<std::string, std::vector<float>>{{"a", {1}}, {"c", {3}}}));
           // The fallback reads each selected ID through the cache: three misses, the absent one
           // included, and two fills.
           EXPECT_EQ(Stats(cache).misses, 3u);  // read through the cache, the absent one too
           EXPECT_EQ(Stats(cache).items, 2u);
         }
       }},
      {"selected list walk", StoreCapability::kRangeSelectedIDs32,
       [](CachedVectorStore& cache, SpyBackend& backend, bool offered) {
         // The list fallback keeps list order and duplicates, passes over the absent ID, and stops
         // once the visitor returns false on its third vector.
         const std::vector<std::string> ids{"c", "absent", "a", "c", "b"};
         std::vector<std::string> seen;
         ASSERT_TRUE(cache.RangeSelectedVectorIDs32(ids, [&](std::string_view id, std::span<const float>) {
                             seen.emplace_back(id);
                             return seen.size() < 3;  // the visitor ends the walk
                           }).ok());
         EXPECT_EQ(backend.selected_id_walks, offered ? 1 : 0);
         EXPECT_EQ(seen, offered ? (std::vector<std::string>{}) : (std::vector<std::string>{"c", "a", "c"}));
         if (!offered) {
           // The first "c" filled the cache, so the second is a hit.
           EXPECT_EQ(Stats(cache).hits, 1u);  // the second "c"
         }
       }},
      {"disk figures", StoreCapability::kDiskStats,
       [](CachedVectorStore& cache, SpyBackend&, bool offered) {
         const DiskStoreStats ds = cache.DiskStats();
         EXPECT_EQ(ds.file_bytes, offered ? 7u : 0u);
         EXPECT_EQ(ds.records, offered ? 3u : 0u);
         EXPECT_EQ(ds.segments, offered ? 2u : 0u);
       }},
      {"recovery index", StoreCapability::kRecoveryIndex,
       [](CachedVectorStore& cache, SpyBackend& backend, bool offered) {
         backend.recovery_err = Error::New(ErrorCode::kIOError, "recovery index write failed");
         Error saved = cache.SaveRecoveryIndex();
         Error rebuilt = cache.RebuildRecoveryIndex();
         // Without kRecoveryIndex, save and rebuild succeed without calling the backend, and
         // RecoveryIndexLoaded reports false.
         EXPECT_EQ(saved.ok(), !offered);
         EXPECT_EQ(rebuilt.ok(), !offered);
         if (offered) {
           EXPECT_EQ(saved.message(), "recovery index write failed");
         }
         EXPECT_EQ(cache.RecoveryIndexLoaded(), offered);
         EXPECT_EQ(backend.recovery_saves + backend.recovery_rebuilds, offered ? 2 : 0);
       }},
      {"restore walk", StoreCapability::kScan32,
       [](CachedVectorStore& cache, SpyBackend& backend, bool offered) {
         // kScan32 is advertised only when the backend has it, yet the scan is forwarded either
         // way and fills nothing.
         EXPECT_EQ(cache.Capabilities().Has(StoreCapability::kScan32), offered);
         int n = 0;
         ASSERT_TRUE(cache.ScanVectors32([&](std::string_view, std::span<const float>) {
                             n++;
                             return true;
                           }).ok());
         EXPECT_EQ(n, 4);
         EXPECT_EQ(backend.scans, 1);  // the backend's own answer either way
         EXPECT_EQ(Stats(cache).items, 0u);
       }},
  };
  for (const Case& c : cases) {
    for (bool offered : {true, false}) {
      SCOPED_TRACE(c.name + (offered ? ": offered" : ": lacking"));
      // The backend offers this case's capability alone, or nothing.
      auto backend = std::make_shared<SpyBackend>(offered ? StoreCapabilities{c.cap} : StoreCapabilities{});
      ASSERT_TRUE(backend->inner.UpsertVectors(seed).ok());
      CachedVectorStore cache(backend, Enabled());
      const StoreCapabilities caps = cache.Capabilities();
      for (StoreCapability always :
           {StoreCapability::kBatchUpsert, StoreCapability::kReadOnlyGet, StoreCapability::kReadOnlyGet32,
            StoreCapability::kRangeIDs, StoreCapability::kPageIDs, StoreCapability::kRangeSelected32,
            StoreCapability::kRangeSelectedIDs32, StoreCapability::kDiskStats, StoreCapability::kCacheStats,
            StoreCapability::kRecoveryIndex}) {
        EXPECT_TRUE(caps.Has(always)) << static_cast<int>(always);
      }
      c.run(cache, *backend, offered);
    }
  }
}

// The selected walks the cache serves itself, over a backend without them:
// an ID the store does not hold is passed over, one it cannot read ends
// the walk with its error, so that a search over the selection never
// leaves that vector out unseen.
TEST(CachedVectorStore, SelectedWalksReportAVectorTheStoreCannotRead) {
  // Each case runs the same walk through the set form or the list form.
  struct Case {
    const char* name;
    std::function<Error(CachedVectorStore&, Vector32Visitor)> walk;
  };
  const Case cases[] = {
      {"set", [](CachedVectorStore& c, Vector32Visitor fn) { return c.RangeSelectedVectors32({"absent", "b"}, fn); }},
      {"list",
       [](CachedVectorStore& c, Vector32Visitor fn) {
         return c.RangeSelectedVectorIDs32(std::vector<std::string>{"absent", "b"}, fn);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<SpyBackend>(StoreCapabilities{StoreCapability::kReadOnlyGet32});
    ASSERT_TRUE(backend->inner.UpsertVectors(std::vector<index::Vector>{{"a", {1}, {}}, {"b", {2}, {}}}).ok());
    CachedVectorStore cache(backend, Enabled());
    std::vector<std::string> seen;
    auto visit = [&](std::string_view id, std::span<const float>) {
      seen.emplace_back(id);
      return true;
    };
    ASSERT_TRUE(c.walk(cache, visit).ok());
    // "absent" is passed over without an error, and "b" is read and visited.
    EXPECT_EQ(seen, std::vector<std::string>{"b"});

    backend->damaged_id = "b";
    CachedVectorStore cold(backend, Enabled());  // nothing cached: b is read from the store
    seen.clear();
    Error err = c.walk(cold, visit);
    // The read error of "b" ends the walk before the visitor sees it, so seen stays empty.
    EXPECT_TRUE(err.Is(SpyBackend::Damaged())) << err.message();
    EXPECT_TRUE(seen.empty());
  }
}

// Although the backend offers every capability, the cache withholds the bulk 32-bit walks, the
// float batch upsert, the count and the change log. It refuses those calls with kUnimplemented
// instead of forwarding them. Persistence and Close are forwarded.
TEST(CachedVectorStore, WalksCountsAndChangeLogAreNeverOfferedAndCloseAndPersistenceForward) {
  const StoreCapabilities everything{
      StoreCapability::kBatchUpsert,    StoreCapability::kFloat32BatchUpsert, StoreCapability::kVectorCount,
      StoreCapability::kReadOnlyGet,    StoreCapability::kReadOnlyGet32,      StoreCapability::kRange32,
      StoreCapability::kRangeByID32,    StoreCapability::kRangeIDs,
      StoreCapability::kPageIDs,        StoreCapability::kRangeSelected32,    StoreCapability::kRangeSelectedIDs32,
      StoreCapability::kDiskStats,      StoreCapability::kCacheStats,         StoreCapability::kRecoveryIndex,
      StoreCapability::kScan32,         StoreCapability::kDeltaLog};
  auto backend = std::make_shared<SpyBackend>(everything);
  ASSERT_TRUE(backend->inner.UpsertVectors(std::vector<index::Vector>{{"a", {1}, {}}, {"b", {2}, {}}}).ok());
  CachedVectorStore cache(backend, Enabled());
  EXPECT_EQ(cache.backend().get(), backend.get());

  const StoreCapabilities caps = cache.Capabilities();
  for (StoreCapability never : {StoreCapability::kRange32, StoreCapability::kRangeByID32, StoreCapability::kVectorCount,
                                StoreCapability::kFloat32BatchUpsert, StoreCapability::kDeltaLog}) {
    EXPECT_FALSE(caps.Has(never)) << static_cast<int>(never);
  }
  auto visit = [](std::string_view, std::span<const float>) { return true; };
  const VectorBatch32 batch{"c", {3}};
  for (Error err : {cache.RangeVectors32(visit), cache.RangeVectors32From(0, visit),
                    cache.RangeVectorsByID32(visit), cache.UpsertVectors32({&batch, 1})}) {
    EXPECT_EQ(err.code(), ErrorCode::kUnimplemented) << err.message();
  }
  EXPECT_EQ(backend->bulk_walks, 0);  // refused here, not forwarded
  EXPECT_EQ(cache.ChangeLog(), nullptr);
  // Counted without the backend's count, from the ID walk.
  auto count = cache.VectorCount();
  ASSERT_TRUE(count.ok());
  // Two vectors counted by walking the IDs, since kVectorCount is withheld from the backend path.
  EXPECT_EQ(*count, 2);

  // ListVectors is the backend's answer, the cache neither read nor filled.
  EXPECT_EQ(cache.ListVectors().size(), 2u);
  EXPECT_EQ(Stats(cache).items + Stats(cache).hits + Stats(cache).misses, 0u);

  for (bool persistent : {true, false}) {
    backend->persistent = persistent;
    // Read from the backend on each call, so a change to the backend shows at once.
    EXPECT_EQ(cache.IsPersistent(), persistent);
  }
  ASSERT_TRUE(cache.GetVector("a").ok());
  backend->close_err = Error::New(ErrorCode::kIOError, "sync failed");
  EXPECT_EQ(cache.Close().message(), "sync failed");
  EXPECT_EQ(backend->closes, 1);
  EXPECT_EQ(Stats(cache).items, 1u);  // closing leaves the entries
}

// After a write error the store may hold the call's values (a failure after
// the commit, or part of a one-by-one upsert) or may not: the cache keeps no
// entry of the call's IDs, so every read afterwards answers what the store
// holds. Entries of other IDs stay.
TEST(CachedVectorStore, AFailedWriteLeavesNoEntryOfItsIDs) {
  const std::string failed = SpyBackend::Failure().message();
  struct Case {
    std::string name;
    StoreCapabilities caps;
    std::function<Error(CachedVectorStore&, SpyBackend&)> write;
    std::string want_error;
    uint64_t items_after;                             // entries left: those of IDs outside the call
    std::map<std::string, std::vector<float>> want;  // afterwards; absent: not stored
  };
  const Case cases[] = {
      {"batch stored, then the error",
       {StoreCapability::kBatchUpsert},
       [](CachedVectorStore& cache, SpyBackend& backend) {
         backend.fail_batch = true;
         return cache.UpsertVectors(std::vector<index::Vector>{{"a", {10}, {}}, {"b", {20}, {}}});
       },
       failed,
       1,
       {{"a", {10}}, {"b", {20}}, {"c", {3}}}},
      {"one by one, failing at the second",
       {},
       [](CachedVectorStore& cache, SpyBackend& backend) {
         // The setup upserted three vectors one at a time, so upserts is 3 and the threshold
         // becomes 4: "a" is call 4 and stores, "b" is call 5 and fails, leaving b at {2}.
         backend.fail_upsert_after = backend.upserts + 1;
         return cache.UpsertVectors(std::vector<index::Vector>{{"a", {10}, {}}, {"b", {20}, {}}});
       },
       failed,
       1,
       {{"a", {10}}, {"b", {2}}, {"c", {3}}}},
      {"single upsert stored, then the error",
       {StoreCapability::kBatchUpsert},
       [](CachedVectorStore& cache, SpyBackend& backend) {
         backend.fail_batch = true;
         return cache.UpsertVector({"b", {20}, {}});
       },
       failed,
       2,
       {{"a", {1}}, {"b", {20}}, {"c", {3}}}},
      {"delete done, then the error",
       {},
       [](CachedVectorStore& cache, SpyBackend& backend) {
         backend.fail_delete = true;
         return cache.DeleteVector("a");
       },
       failed,
       2,
       {{"b", {2}}, {"c", {3}}}},
      {"delete of an absent ID",
       {},
       [](CachedVectorStore& cache, SpyBackend&) { return cache.DeleteVector("zz"); },
       index::ErrVectorNotFound.message(),
       3,
       {{"a", {1}}, {"b", {2}}, {"c", {3}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<SpyBackend>(c.caps);
    CachedVectorStore cache(backend, Enabled());
    ASSERT_TRUE(cache.UpsertVectors(std::vector<index::Vector>{{"a", {1}, {}}, {"b", {2}, {}}, {"c", {3}, {}}}).ok());
    ASSERT_EQ(Stats(cache).items, 3u);

    Error err = c.write(cache, *backend);
    // Only entries of IDs outside the call survive; for the one-by-one case that is c, even though
    // a was stored.
    EXPECT_EQ(err.message(), c.want_error);  // the backend's error, unchanged
    EXPECT_EQ(Stats(cache).items, c.items_after);

    const uint64_t hits_before = Stats(cache).hits;
    for (const char* id : {"a", "b", "c"}) {
      auto got = cache.GetVectorReadOnly32(id);
      auto want = c.want.find(id);
      if (want == c.want.end()) {
        EXPECT_FALSE(got.ok()) << id;
      } else {
        ASSERT_TRUE(got.ok()) << id;
        EXPECT_EQ(**got, want->second) << id;
      }
    }
    // The entries left were answered from the cache.
    EXPECT_EQ(Stats(cache).hits - hits_before, c.items_after);
  }
}

// A backend whose reads can be held after they took their answer, to place
// a write between a miss's read and its fill.
class PausingBackend : public VectorStoreBase {
 public:
  // Batch upsert is offered, so the cache's writes land in UpsertVectors, which applies the write
  // and then reports fail_writes.
  StoreCapabilities Capabilities() const override {
    return {StoreCapability::kBatchUpsert, StoreCapability::kReadOnlyGet32};
  }
  Error UpsertVector(const index::Vector& v) override { return UpsertVectors({&v, 1}); }
  Error UpsertVectors(std::span<const index::Vector> vs) override {
    if (Error err = inner.UpsertVectors(vs); !err.ok()) return err;
    return fail_writes ? SpyBackend::Failure() : Error{};
  }
  Error DeleteVector(std::string_view id) override {
    if (Error err = inner.DeleteVector(id); !err.ok()) return err;
    return fail_writes ? SpyBackend::Failure() : Error{};
  }
  Result<index::Vector> GetVector(std::string_view id) const override {
    auto v = inner.GetVector(id);
    // Holds after the answer is taken, so the reader carries values from before any write made
    // while it waits.
    Hold();
    return v;
  }
  Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const override {
    auto v = inner.GetVectorReadOnly32(id);
    Hold();
    return v;
  }
  std::vector<index::Vector> ListVectors() const override { return inner.ListVectors(); }

  // The next read waits, once it has its answer, until Release.
  void HoldNextRead() {
    // Clearing held_ makes WaitUntilHeld wait for this hold, not an earlier one.
    std::lock_guard lock(mu_);
    hold_ = true;
    held_ = false;
  }
  void WaitUntilHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  // Clearing hold_ wakes the held reader and lets later reads pass without waiting.
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  MemoryVectorStore inner;
  bool fail_writes = false;

 private:
  // Only reads made while hold_ is set wait. Setting held_ and notifying lets WaitUntilHeld return
  // while the reader is still blocked.
  void Hold() const {
    std::unique_lock lock(mu_);
    if (!hold_) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool hold_ = false;
  mutable bool held_ = false;
};

// The reader's miss takes the old value {1} and is held; a write of "a" then completes, with or
// without an error after its commit, before the reader fills. The reader may still return {1}, but
// the cache must not keep it.
TEST(CachedVectorStore, AMissNeverFillsValuesOlderThanAWriteThatCompletedDuringIt) {
  struct Case {
    std::string name;
    bool fail_writes;
    std::function<Error(CachedVectorStore&)> write;
    std::vector<float> want;  // empty: not stored
  };
  const Case cases[] = {
      {"upsert", false, [](CachedVectorStore& c) { return c.UpsertVector({"a", {2}, {}}); }, {2}},
      {"delete", false, [](CachedVectorStore& c) { return c.DeleteVector("a"); }, {}},
      {"upsert that fails after its commit", true, [](CachedVectorStore& c) { return c.UpsertVector({"a", {2}, {}}); },
       {2}},
      {"delete that fails after its commit", true, [](CachedVectorStore& c) { return c.DeleteVector("a"); }, {}},
  };
  for (const Case& c : cases) {
    for (bool read32 : {true, false}) {
      SCOPED_TRACE(c.name + (read32 ? " during GetVectorReadOnly32" : " during GetVector"));
      auto backend = std::make_shared<PausingBackend>();
      ASSERT_TRUE(backend->inner.UpsertVector({"a", {1}, {}}).ok());
      CachedVectorStore cache(backend, Enabled());

      backend->HoldNextRead();
      std::vector<float> reader_saw;
      std::thread reader([&] {
        if (read32) {
          auto got = cache.GetVectorReadOnly32("a");
          if (got.ok()) reader_saw = **got;
        } else {
          auto got = cache.GetVector("a");
          if (got.ok()) reader_saw.assign(got->values.begin(), got->values.end());
        }
      });
      backend->WaitUntilHeld();  // the reader has the old values in hand
      // Only the write under test fails; it is reset before Release so that later calls succeed.
      backend->fail_writes = c.fail_writes;
      EXPECT_EQ(c.write(cache).ok(), !c.fail_writes);
      backend->fail_writes = false;
      backend->Release();
      reader.join();
      EXPECT_EQ(reader_saw, (std::vector<float>{1}));  // it began before the write

      // Read twice: a stale fill would be answered by the second read too.
      for (int i = 0; i < 2; i++) {
        auto after = cache.GetVectorReadOnly32("a");
        if (c.want.empty()) {
          EXPECT_FALSE(after.ok());
        } else {
          ASSERT_TRUE(after.ok());
          EXPECT_EQ(**after, c.want);
        }
      }
    }
  }
}

// A write to another ID during the miss must not stop that miss from filling.
TEST(CachedVectorStore, AMissFillsWhenNoWriteOfItsIDCameBetween) {
  auto backend = std::make_shared<PausingBackend>();
  ASSERT_TRUE(backend->inner.UpsertVectors(std::vector<index::Vector>{{"a", {1}, {}}, {"b", {5}, {}}}).ok());
  CachedVectorStore cache(backend, Enabled());
  backend->HoldNextRead();
  std::thread reader([&] { ASSERT_TRUE(cache.GetVectorReadOnly32("a").ok()); });
  backend->WaitUntilHeld();
  ASSERT_TRUE(cache.UpsertVector({"b", {6}, {}}).ok());  // another ID
  backend->Release();
  reader.join();
  EXPECT_EQ(Stats(cache).items, 2u);
  ASSERT_TRUE(cache.GetVectorReadOnly32("a").ok());
  // The second read of "a" is a hit, so the held miss did fill.
  EXPECT_EQ(Stats(cache).hits, 1u);
}

// Writers rewrite and delete a few IDs while readers read them. Values grow
// with every write, so a reader can tell an older answer: once step n of an
// ID has returned, a read that begins afterwards must find that step's
// values or newer, or no vector when a delete came at or after step n.
TEST(CachedVectorStore, ReadsAfterACompletedWriteNeverSeeOlderValues) {
  constexpr int kIDs = 4;
  constexpr int kSteps = 3000;
  constexpr int kReaders = 4;
  auto backend = std::make_shared<MemoryVectorStore>();
  CachedVectorStore cache(backend, Enabled(3));  // fewer slots than IDs: evictions too
  const std::string ids[kIDs] = {"k0", "k1", "k2", "k3"};
  std::atomic<int> completed[kIDs];
  for (auto& c : completed) c.store(0);
  // Every third step deletes all IDs, and the other steps upsert the step number as the value.
  auto is_delete = [](int step) { return step % 3 == 0; };

  std::atomic<bool> done{false};
  std::atomic<int> stale{0};
  std::atomic<int> reading{0};  // readers that have read once
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&, r] {
      for (int n = 0; !done.load(); n++) {
        // Counted after a reader's first read, which the writer waits for.
        if (n == 1) reading++;
        const int k = (n + r) % kIDs;
        // The acquire load pairs with the writer's release store, so a step published before this
        // read began must be visible to it: a value below before is stale.
        const int before = completed[k].load(std::memory_order_acquire);
        int found = -1;
        if (r % 2 == 0) {
          auto got = cache.GetVectorReadOnly32(ids[k]);
          if (got.ok()) found = static_cast<int>((**got)[0]);
        } else {
          auto got = cache.GetVector(ids[k]);
          if (got.ok()) found = static_cast<int>(got->values[0]);
        }
        const int after = completed[k].load(std::memory_order_acquire);
        if (found >= 0) {
          if (found < before) stale++;
        } else {
          // Absent is right only when a delete came at or after `before`
          // (one may be running: after + 1).
          bool deleted = before == 0;
          // For example, with before = 4 and after = 5, steps 4, 5 and 6 are checked, and 6 is a
          // delete, so absent is accepted; after + 1 covers a write still in flight.
          for (int s = std::max(before, 1); s <= after + 1 && !deleted; s++) deleted = is_delete(s);
          if (!deleted) stale++;
        }
      }
    });
  }
  // The writes begin once every reader reads: on a loaded machine they
  // could otherwise all be done before a reader ran.
  EXPECT_TRUE(brindlow::testing::WaitUntil([&] { return reading.load() == kReaders; }));
  for (int step = 1; step <= kSteps; step++) {
    for (int k = 0; k < kIDs; k++) {
      // The value is the step number, so a reader can order what it finds against completed.
      Error err = is_delete(step) ? cache.DeleteVector(ids[k]) : cache.UpsertVector({ids[k], {double(step)}, {}});
      ASSERT_TRUE(err.ok()) << err.message();
      // Published only after the write returns, so readers count the step once it has completed.
      completed[k].store(step, std::memory_order_release);
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale.load(), 0);
  const StoreCacheStats st = cache.CacheStats();
  // Three slots for four IDs, so items never exceed max_items.
  EXPECT_LE(st.items, 3u);
  EXPECT_GT(st.hits + st.misses, 0u);
}

}  // namespace
}  // namespace brindlow::core
