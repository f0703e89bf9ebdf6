// The read cache, measured in one run:
//   - a hit of GetVectorReadOnly32 against a lookup of the same IDs in an
//     absl::flat_hash_map holding the same lists (target: at most 3x the
//     time), and the hits per second on 1 and on 8 threads;
//   - exact search on a segment-store service with the cache on against the
//     same service with it off, on the same data (target: at least 0.8x the
//     rate).
//
//   bench_read_cache [stored-count [directory]]   (defaults: 20,000 vectors of
//                                                 Fashion-MNIST, and a fresh
//                                                 directory under the system's
//                                                 temporary one)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "bench_result.h"
#include "core/service/internal/service.h"
#include "core/storage/cached_vector_store.h"
#include "core/storage/memory_vector_store.h"
#include "fashion_mnist.h"

namespace {

using namespace brindlow;
using Clock = std::chrono::steady_clock;

constexpr int kPasses = 5;  // best of: the machine may be shared
// Equal to the cache's max_items below, so every ID fits in the cache at once.
constexpr size_t kCachedItems = 1024;
constexpr size_t kCachedDim = 128;
// Order grows in whole rounds of 1024, so it ends at 1,954 rounds, or 2,000,896 lookups.
constexpr size_t kLookupsPerPass = 2'000'000;
constexpr size_t kThreadLookups = 2'000'000;  // per thread
constexpr size_t kQueries = 20;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_read_cache: %s\n", what.c_str());
  std::exit(1);
}

// IDs are 1-based and zero-padded to six digits: ID(0) is "vec-000001".
std::string ID(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "vec-%06zu", i + 1);
  return buf;
}

// ---- hits -----------------------------------------------------------------

struct HitSetup {
  std::vector<std::string> ids;
  std::vector<uint32_t> order;  // lookups: every ID, shuffled, repeated
  std::shared_ptr<core::CachedVectorStore> cache;
  // Maps each ID to the very handle that the cache returned for it, so both sides hand back the
  // same list.
  absl::flat_hash_map<std::string, core::SharedValues32> reference;
};

// Fills a cached memory store with 1024 random 128-value vectors from seed 7, then reads each ID
// once through the cache to build the reference map.
HitSetup MakeHitSetup() {
  HitSetup h;
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-1, 1);
  std::vector<index::Vector> vectors;
  for (size_t i = 0; i < kCachedItems; i++) {
    h.ids.push_back(ID(i));
    std::vector<double> v(kCachedDim);
    for (double& x : v) x = value(rng);
    vectors.push_back(index::Vector{h.ids.back(), std::move(v), {}});
  }
  h.cache = std::make_shared<core::CachedVectorStore>(
      std::make_shared<core::MemoryVectorStore>(),
      core::CacheOptions{.enabled = true, .max_items = static_cast<int64_t>(kCachedItems)});
  if (Error err = h.cache->UpsertVectors(vectors); !err.ok()) Fail("upsert: " + err.message());
  for (const std::string& id : h.ids) {
    auto got = h.cache->GetVectorReadOnly32(id);
    if (!got.ok()) Fail("read: " + got.error().message());
    h.reference.emplace(id, *got);
  }
  // Appends whole shuffled rounds, so every ID appears equally often in order.
  while (h.order.size() < kLookupsPerPass) {
    std::vector<uint32_t> round(kCachedItems);
    for (uint32_t i = 0; i < round.size(); i++) round[i] = i;
    std::shuffle(round.begin(), round.end(), rng);
    h.order.insert(h.order.end(), round.begin(), round.end());
  }
  return h;
}

// Nanoseconds per lookup of the reference map.
double TimeReference(const HitSetup& h) {
  size_t sink = 0;
  const auto start = Clock::now();
  for (uint32_t i : h.order) {
    auto it = h.reference.find(h.ids[i]);
    // Every ID was inserted, so find always succeeds. The running sum keeps the loop's work
    // observable and is checked against 128 values per lookup.
    sink += it->second->size();
  }
  const double secs = Seconds(start);
  if (sink != h.order.size() * kCachedDim) Fail("reference lookups lost an ID");
  // For example, 0.04 s over 2,000,896 lookups is about 20 ns per lookup.
  return secs * 1e9 / static_cast<double>(h.order.size());
}

// Nanoseconds per hit of the cache, one thread.
double TimeHits(const HitSetup& h) {
  size_t sink = 0;
  const auto start = Clock::now();
  for (uint32_t i : h.order) {
    auto got = h.cache->GetVectorReadOnly32(h.ids[i]);
    // The result is dereferenced without an ok check; the size check after the loop is what
    // reports a wrong list.
    sink += (*got)->size();
  }
  const double secs = Seconds(start);
  if (sink != h.order.size() * kCachedDim) Fail("cache lookups lost an ID");
  return secs * 1e9 / static_cast<double>(h.order.size());
}

// Hits per second with threads readers, each over the shuffled order from
// its own offset.
double HitsPerSecond(const HitSetup& h, int threads) {
  std::atomic<bool> go{false};
  std::atomic<size_t> lost{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; t++) {
    workers.emplace_back([&, t] {
      // Each worker spins until go is released, so all threads start together after every thread
      // has been created; the clock starts just before the release.
      while (!go.load(std::memory_order_acquire)) {
      }
      // A fixed per-thread offset spreads the readers over the order: thread 0 starts at 0, thread
      // 1 at 7919.
      size_t at = (static_cast<size_t>(t) * 7919) % h.order.size();
      for (size_t n = 0; n < kThreadLookups; n++) {
        auto got = h.cache->GetVectorReadOnly32(h.ids[h.order[at]]);
        if (!got.ok()) lost++;
        if (++at == h.order.size()) at = 0;
      }
    });
  }
  const auto start = Clock::now();
  go.store(true, std::memory_order_release);
  for (auto& w : workers) w.join();
  const double secs = Seconds(start);
  if (lost.load() != 0) Fail("threaded lookups missed");
  // For example, 8 threads times 2,000,000 hits in 0.5 s gives 3.2e7 hits per second.
  return static_cast<double>(kThreadLookups) * threads / secs;
}

void MeasureHits() {
  HitSetup h = MakeHitSetup();
  double ref = 1e30, hit = 1e30;
  for (int p = 0; p < kPasses; p++) {
    // Reference and cache timings alternate within each pass, so drift on a shared machine affects
    // both.
    ref = std::min(ref, TimeReference(h));
    hit = std::min(hit, TimeHits(h));
  }
  const core::StoreCacheStats st = h.cache->CacheStats();
  // The run fails unless the cache reports no misses and exactly kCachedItems items.
  if (st.misses != 0 || st.items != kCachedItems) Fail("the cache did not hold every ID");
  std::printf("cache hit: %.1f ns, flat_hash_map lookup: %.1f ns (%zu IDs of %zu values)\n", hit, ref, kCachedItems,
              kCachedDim);
  double one = 0, eight = 0;
  for (int p = 0; p < 3; p++) {
    // These are rates, so the best of the three tries is the largest.
    one = std::max(one, HitsPerSecond(h, 1));
    eight = std::max(eight, HitsPerSecond(h, 8));
  }
  std::printf("hits per second: %.3g on 1 thread, %.3g on 8 threads\n", one, eight);
  // For example, a 45 ns hit against a 20 ns lookup gives 2.25, reported against a 3.0 bar of kind
  // kAtMost.
  bench::PrintResult("read_cache_hit_vs_flat_hash_map", hit / ref, 3.0, bench::Bar::kAtMost);
}

// ---- exact search over the segment store -----------------------------------------

core::ServiceOptions SegmentOptions(const std::string& dir, size_t dim, bool cached) {
  // The two services differ only in the cache flag; both use exact search over a segment store,
  // with the limit set to the data's dimension.
  core::ServiceOptions o;
  o.max_vector_dim = static_cast<int64_t>(dim);
  o.max_k = 100;
  o.snapshot_path = dir + "/snapshot.json";
  o.wal_path = dir + "/wal.log";
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir + "/vectors";
  o.search_mode = "exact";
  o.cache.enabled = cached;
  return o;
}

// Wipes dir, then ingests count rows in batches of 1000, the last one shorter: 20,500 rows are 20
// full batches plus one of 500. Both services get identical IDs and values, so their answers can
// be compared.
std::unique_ptr<core::Service> OpenFilled(const std::string& dir, const bench::Dataset& data, size_t count,
                                          bool cached) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto opened = core::NewServiceWithDeps(SegmentOptions(dir, data.dim, cached), {});
  if (!opened.ok()) Fail("open service: " + opened.error().message());
  std::unique_ptr<core::Service> s = std::move(*opened);
  constexpr size_t kBatch = 1000;
  for (size_t at = 0; at < count; at += kBatch) {
    std::vector<core::VectorBatch32> batch;
    for (size_t i = at; i < std::min(count, at + kBatch); i++) {
      batch.push_back(core::VectorBatch32{ID(i), std::vector<float>(data.Row(i), data.Row(i) + data.dim)});
    }
    if (Error err = s->AddVectors32(batch); !err.ok()) Fail("ingest: " + err.message());
  }
  return s;
}

// Seconds of answering every query once; the answers are kept in out.
double TimeSearches(core::Service& s, const std::vector<std::vector<double>>& queries,
                    std::vector<std::vector<core::SearchResult>>* out) {
  // Each call replaces the previous answers, so the last pass's answers are the ones compared.
  out->clear();
  const auto start = Clock::now();
  for (const auto& q : queries) {
    auto got = s.Search(q, 10);
    if (!got.ok()) Fail("search: " + got.error().message());
    out->push_back(std::move(*got));
  }
  return Seconds(start);
}

// Takes the first 20 test images as double queries, fills one service without the cache and one
// with it, and times 10-nearest searches, best of 5. Then it requires identical IDs and exactly
// equal distances in every answer.
void MeasureExactSearch(size_t count, const std::string& base) {
  bench::Dataset train, test;
  std::string error;
  if (!bench::LoadFashionMNIST("train", &train, &error) || !bench::LoadFashionMNIST("t10k", &test, &error)) {
    Fail(error);
  }
  count = std::min(count, train.rows);
  std::vector<std::vector<double>> queries;
  for (size_t i = 0; i < kQueries; i++) queries.emplace_back(test.Row(i), test.Row(i) + test.dim);

  auto off = OpenFilled(base + "/off", train, count, false);
  auto on = OpenFilled(base + "/on", train, count, true);
  double off_secs = 1e30, on_secs = 1e30;
  std::vector<std::vector<core::SearchResult>> off_answers, on_answers;
  for (int p = 0; p < kPasses; p++) {
    off_secs = std::min(off_secs, TimeSearches(*off, queries, &off_answers));
    on_secs = std::min(on_secs, TimeSearches(*on, queries, &on_answers));
  }
  for (size_t q = 0; q < queries.size(); q++) {
    if (off_answers[q].size() != on_answers[q].size()) Fail("the cache changed an answer's length");
    for (size_t r = 0; r < off_answers[q].size(); r++) {
      if (off_answers[q][r].id != on_answers[q][r].id || off_answers[q][r].distance != on_answers[q][r].distance) {
        Fail("the cache changed an answer");
      }
    }
  }
  // For example, 20 queries in 0.5 s is 40 queries per second.
  const double off_rate = static_cast<double>(queries.size()) / off_secs;
  const double on_rate = static_cast<double>(queries.size()) / on_secs;
  std::printf(
      "exact search over %zu segment-store vectors of %zu values: %.1f queries/s without the cache, %.1f with it\n",
      count, train.dim, off_rate, on_rate);
  if (Error err = off->Close(); !err.ok()) Fail("close: " + err.message());
  if (Error err = on->Close(); !err.ok()) Fail("close: " + err.message());
  // A rate ratio, on over off, reported against a 0.8 bar of kind kAtLeast.
  bench::PrintResult("read_cache_exact_search_vs_no_cache", on_rate / off_rate, 0.8, bench::Bar::kAtLeast);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000;
  // The default directory is named with the process ID, so concurrent runs do not share one.
  const std::string dir =
      argc > 2 ? argv[2]
               : (std::filesystem::temp_directory_path() / ("bench_read_cache." + std::to_string(::getpid()))).string();
  MeasureHits();
  MeasureExactSearch(count, dir);
  // Only a directory this program chose itself is deleted; a given directory keeps its off and on
  // subdirectories.
  if (argc <= 2) std::filesystem::remove_all(dir);
  return 0;
}
