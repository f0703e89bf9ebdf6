// Segmented index benchmarks, one run each:
//
//  1. Fashion-MNIST, 60,000 vectors in segments of 10,000 (m 16,
//     ef_construction 64, ef_search 64), k 10: recall@10 against the exact
//     scan, the latency of one parallel search over the time of searching
//     the same segments one after another on one thread, and heap
//     allocations per warm search.
//  2. AddBatch32 of the 60,000 vectors against building graph segments of
//     the same sizes directly.
//  3. Routing on synthetic clustered data (each cluster fills about 8
//     consecutive segments of 64): segments visited, recall and rate, routed
//     and unrouted.
//
//   bench_segmented [query-count]   (default 1000)
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "fashion_mnist.h"
#include "index/ann/internal/work_pool.h"
#include "index/ann/segmented/internal/segment_routing.h"
#include "index/ann/segmented/segmented_index.h"
#include "vector/distance.h"

namespace {

using brindlow::ann::GraphIndex;
using brindlow::ann::BatchVector32;
using brindlow::ann::Options;
using brindlow::ann::Neighbor;
using brindlow::ann::SegmentedIndex;
using brindlow::bench::Dataset;
using Clock = std::chrono::steady_clock;

// Every search asks for this many neighbours, and Recall divides by it, so a result that comes
// back shorter than kK scores lower rather than being judged on its own length.
constexpr int kK = 10;
// Timed figures keep the fastest of these passes, so one slow pass on a busy machine does not set
// the result.
constexpr int kPasses = 3;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Counts the CPUs in this process's affinity mask rather than the machine's total, falling back to
// 1 if the call fails; main's figures use it to decide whether the parallel-over-sequential ratio
// is worth printing.
size_t Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

// Exact top-k by full scan, in parallel.
std::vector<std::vector<int64_t>> GroundTruth(const std::vector<float>& base, size_t dim,
                                              const std::vector<std::vector<double>>& queries) {
  // Assumes base holds whole rows, so its size divided by dim gives the row count.
  const size_t n = base.size() / dim;
  std::vector<std::vector<int64_t>> truth(queries.size());
  // Between 1 and 4 threads; hardware_concurrency may report 0, and the max then still yields one
  // worker.
  const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      // Per-thread scratch, sized once and overwritten for every query this worker handles.
      std::vector<std::pair<double, int64_t>> all(n);
      std::vector<float> q(dim);
      // Worker w takes queries w, w+workers, w+2·workers and so on; with 4 workers, worker 1 gets
      // queries 1, 5, 9. Each truth entry is therefore written by exactly one thread.
      for (size_t i = w; i < queries.size(); i += workers) {
        // The double query is narrowed to float so the distance uses the same 32-bit kernel and
        // float data as the index.
        std::copy(queries[i].begin(), queries[i].end(), q.begin());
        for (size_t r = 0; r < n; ++r) {
          all[r] = {brindlow::vector::SquaredEuclideanDistance32SameLen(q, {base.data() + r * dim, dim}),
                    static_cast<int64_t>(r)};
        }
        // Requires n >= kK; pairs compare distance first, then row, so equal distances rank the
        // lower row first.
        std::partial_sort(all.begin(), all.begin() + kK, all.end());
        // Internal IDs count from 1.
        for (int j = 0; j < kK; ++j) truth[i].push_back(all[static_cast<size_t>(j)].second + 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  return truth;
}

// Counts how many returned IDs appear in the exact top-k; a duplicate ID in got would be counted
// twice.
double Recall(const std::vector<Neighbor>& got, const std::vector<int64_t>& want) {
  const std::set<int64_t> w(want.begin(), want.end());
  size_t hits = 0;
  for (const Neighbor& r : got) hits += w.count(r.id);
  return static_cast<double>(hits) / kK;
}

// Row i gets ID i+1, matching the +1 in GroundTruth so recall compares like with like.
std::vector<BatchVector32> Batch(const std::vector<float>& values, size_t dim) {
  std::vector<BatchVector32> out(values.size() / dim);
  for (size_t i = 0; i < out.size(); ++i) {
    out[i].id = static_cast<int64_t>(i) + 1;  // internal IDs count from 1
    out[i].values.assign(values.begin() + static_cast<ptrdiff_t>(i * dim),
                         values.begin() + static_cast<ptrdiff_t>((i + 1) * dim));
  }
  return out;
}

struct SearchFigures {
  double recall = 0;
  double qps = 0;
  double allocations_per_search = 0;
};

// Best of three passes over the queries on this thread.
SearchFigures RunSearches(SegmentedIndex& idx, const std::vector<std::vector<double>>& queries,
                          const std::vector<std::vector<int64_t>>& truth) {
  std::vector<Neighbor> dst;
  dst.reserve(kK);
  // Up to 100 untimed warm-up searches, so caches and the index's scratch already exist before
  // allocations are counted.
  for (size_t i = 0; i < std::min<size_t>(queries.size(), 100); ++i) (void)idx.Search(queries[i], {.k = kK}, dst);
  SearchFigures f;
  double secs = 1e300;
  uint64_t allocations = 0;
  // Preallocated so copying results during the timed loop allocates nothing; the allocation count
  // then reflects only the searches themselves.
  std::vector<Neighbor> results(queries.size() * kK);
  std::vector<size_t> counts(queries.size());
  for (int pass = 0; pass < kPasses; ++pass) {
    const uint64_t before = brindlow::bench::AllocationCount();
    const auto start = Clock::now();
    for (size_t i = 0; i < queries.size(); ++i) {
      (void)idx.Search(queries[i], {.k = kK}, dst);
      // Assumes a search returns at most kK neighbours; counts keeps the actual length so recall
      // ignores unused slots.
      std::copy(dst.begin(), dst.end(), results.begin() + static_cast<ptrdiff_t>(i * kK));
      counts[i] = dst.size();
    }
    // Time is the best pass, while allocations and the stored results (and so recall) come from
    // the last pass.
    secs = std::min(secs, Seconds(start));
    allocations = brindlow::bench::AllocationCount() - before;
  }
  for (size_t i = 0; i < queries.size(); ++i) {
    const auto from = results.begin() + static_cast<ptrdiff_t>(i * kK);
    f.recall += Recall(std::vector<Neighbor>(from, from + static_cast<ptrdiff_t>(counts[i])), truth[i]);
  }
  f.recall /= static_cast<double>(queries.size());
  f.qps = static_cast<double>(queries.size()) / secs;
  f.allocations_per_search = static_cast<double>(allocations) / static_cast<double>(queries.size());
  return f;
}

// The same segments searched one after another on this thread, merged the
// same way: the sequential baseline of a parallel search.
double SequentialSeconds(SegmentedIndex& idx, const std::vector<std::vector<double>>& queries) {
  // Only sealed segments are collected, as raw pointers valid while idx lives.
  std::vector<GraphIndex*> segments;
  (void)idx.VisitSealedSegments([&](int64_t, const std::shared_ptr<GraphIndex>& s) {
    segments.push_back(s.get());
    return brindlow::Error();
  });
  std::vector<Neighbor> part, acc, tmp;
  part.reserve(kK);
  acc.reserve(kK);
  tmp.reserve(kK);
  // With kK 10 this is max(80, 64) = 80.
  const int ef = std::max(8 * kK, 64);
  double secs = 1e300;
  for (int pass = 0; pass < kPasses; ++pass) {
    const auto start = Clock::now();
    for (const auto& q : queries) {
      acc.clear();
      for (GraphIndex* s : segments) {
        (void)s->SearchWithDistancesEfInto(q, kK, ef, part);
        // The running top-k and this segment's list merge into tmp, then swap so acc holds the
        // merge; reserved buffers keep the loop from reallocating.
        brindlow::ann::MergeSortedTopK(acc, part, kK, tmp);
        std::swap(acc, tmp);
      }
    }
    secs = std::min(secs, Seconds(start));
  }
  return secs;
}

int FashionMNIST(size_t nq) {
  Dataset base, qset;
  std::string err;
  if (!brindlow::bench::LoadFashionMNIST("train", &base, &err) ||
      !brindlow::bench::LoadFashionMNIST("t10k", &qset, &err)) {
    std::fprintf(stderr, "bench_segmented: %s\n", err.c_str());
    return 1;
  }
  // Caps the query count at the test set's rows.
  nq = std::min(nq, qset.rows);
  std::vector<std::vector<double>> queries(nq);
  for (size_t i = 0; i < nq; ++i) queries[i].assign(qset.Row(i), qset.Row(i) + qset.dim);
  // Ground truth is computed once over the float training values, before any index is built.
  const auto truth = GroundTruth(base.values, base.dim, queries);
  const std::vector<BatchVector32> batch = Batch(base.values, base.dim);

  // The balanced profile. The diversified pruning rule: with nearest-M
  // links a Fashion-MNIST graph tops out near 0.76 recall@10 at ef 64.
  Options opts;
  opts.m = 16;
  opts.ef_construction = 64;
  opts.ef_search = 64;
  opts.diversified_pruning = true;
  // Segment size: 60,000 vectors make 6 sealed segments.
  constexpr int64_t kLimit = 10000;

  // Direct segment builds (kept, as the index keeps its segments), then the
  // segmented index; best of two interleaved passes on a shared machine.
  double direct = 1e300, segmented = 1e300;
  std::unique_ptr<SegmentedIndex> idx;
  // Direct builds and AddBatch32 alternate within each pass so both see similar machine load; each
  // keeps its fastest time.
  for (int pass = 0; pass < 2; ++pass) {
    {
      // The segments stay alive until the block ends, after the clock has been read, so freeing
      // them is not timed.
      std::vector<std::unique_ptr<GraphIndex>> segments;
      const auto start = Clock::now();
      for (size_t from = 0; from < batch.size(); from += kLimit) {
        // Each direct segment is built with IngestOptions(opts) and compacted once it is full.
        auto& seg = segments.emplace_back(std::make_unique<GraphIndex>(brindlow::ann::IngestOptions(opts), 0));
        for (size_t i = from; i < std::min(batch.size(), from + kLimit); ++i) {
          (void)seg->AddVector32(batch[i].id, batch[i].values);
        }
        (void)seg->CompactAdjacency();
      }
      direct = std::min(direct, Seconds(start));
    }
    // Frees the previous pass's index first, so two full indexes never coexist; the last one built
    // is the one searched.
    idx.reset();
    idx = std::make_unique<SegmentedIndex>(opts, kLimit);
    const auto start = Clock::now();
    if (brindlow::Error e = idx->AddBatch32(batch); !e.ok()) {
      std::fprintf(stderr, "bench_segmented: %s\n", e.message().c_str());
      return 1;
    }
    segmented = std::min(segmented, Seconds(start));
  }
  std::printf("Fashion-MNIST: %zu vectors, %zu queries, segment limit %lld, M 16, EfConstruction 64, EfSearch 64, "
              "diversified pruning: %lld sealed segments\n", batch.size(), nq,
              static_cast<long long>(kLimit), static_cast<long long>(idx->SegmentCount()));
  std::printf("  AddBatch32 %.2f s, direct segment builds %.2f s: ratio %.3f (target <= 1.10)\n", segmented, direct,
              segmented / direct);

  const SearchFigures f = RunSearches(*idx, queries, truth);
  // Total seconds of the best search pass, recovered from its rate, to compare with the sequential
  // total.
  const double parallel = static_cast<double>(nq) / f.qps;
  const double sequential = SequentialSeconds(*idx, queries);
  const size_t cpus = Processors();
  std::printf("  recall@10 %.4f (target >= 0.95), %.0f queries/s, %.2f heap allocations per warm search (target <= 1)\n",
              f.recall, f.qps, f.allocations_per_search);
  std::printf("  usable processors: %zu\n", cpus);
  std::printf("  one query: parallel %.1f us, segments one after another %.1f us", 1e6 * parallel / nq,
              1e6 * sequential / nq);
  // Below 4 usable processors a parallel search has too few cores to gain, so the ratio is not
  // judged.
  if (cpus >= 4) {
    std::printf(": ratio %.3f (target <= 0.5)\n", parallel / sequential);
  } else {
    std::printf(" (ratio skipped below 4 processors)\n");
  }
  return 0;
}

// Clustered data: 8 clusters, each with its own sign pattern in the routed
// coordinates, inserted cluster after cluster so that each fills 8
// consecutive segments of 64.
int Routing(size_t nq) {
  constexpr size_t kDim = 32;
  constexpr size_t kClusters = 8;
  constexpr int64_t kLimit = 1000;
  constexpr size_t kSegments = 64;
  // 64 / 8 × 1000 = 8,000 vectors per cluster, 64,000 in all, filling 64 segments of 1,000.
  const size_t per_cluster = kSegments / kClusters * static_cast<size_t>(kLimit);
  // A fixed seed makes the data and queries the same on every run.
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, 0.35f);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  std::vector<std::vector<float>> centers(kClusters, std::vector<float>(kDim));
  for (auto& c : centers) {
    // Coordinates 0 to 23 get a random sign of ±1; the loop below overwrites 24 to 31 with uniform
    // values.
    for (float& x : c) x = uni(gen) < 0 ? -1.0f : 1.0f;
    for (size_t d = 24; d < kDim; ++d) c[d] = uni(gen);
  }
  std::vector<float> values;
  values.reserve(kClusters * per_cluster * kDim);
  for (size_t c = 0; c < kClusters; ++c) {
    for (size_t i = 0; i < per_cluster; ++i) {
      // Each coordinate gets Gaussian noise with standard deviation 0.35 around its cluster
      // centre.
      for (size_t d = 0; d < kDim; ++d) values.push_back(centers[c][d] + noise(gen));
    }
  }
  std::vector<std::vector<double>> queries(nq);
  for (size_t i = 0; i < nq; ++i) {
    // Query i is drawn around cluster i % 8, so queries cycle evenly through the clusters.
    const auto& c = centers[i % kClusters];
    for (size_t d = 0; d < kDim; ++d) queries[i].push_back(static_cast<double>(c[d] + noise(gen)));
  }
  const auto truth = GroundTruth(values, kDim, queries);

  Options opts;
  opts.m = 16;
  opts.ef_construction = 64;
  opts.ef_search = 64;
  SegmentedIndex idx(opts, kLimit);
  if (brindlow::Error e = idx.AddBatch32(Batch(values, kDim)); !e.ok()) {
    std::fprintf(stderr, "bench_segmented: %s\n", e.message().c_str());
    return 1;
  }

  // The selection the index makes, from the same directory it builds.
  std::vector<std::vector<uint32_t>> signatures;
  (void)idx.VisitSealedSegments([&](int64_t, const std::shared_ptr<GraphIndex>& s) {
    signatures.push_back(s->RouteSignatureSnapshot());
    return brindlow::Error();
  });
  const auto dir = brindlow::ann::BuildRouteDirectory(signatures, 0);
  std::vector<uint32_t> order;
  std::vector<brindlow::ann::RoutedSegment> scratch;
  double visited = 0;
  for (const auto& q : queries) {
    // When selection declines to route, the query is counted as visiting every sealed segment.
    const bool routed = brindlow::ann::SelectRoutedSegments(dir, signatures.size(), q, order, scratch);
    visited += routed ? static_cast<double>(order.size()) : static_cast<double>(signatures.size());
  }
  visited /= static_cast<double>(nq);

  // Unrouted first, then routing is turned on for the same index; swapping the order would measure
  // routed twice.
  const SearchFigures off = RunSearches(idx, queries, truth);
  idx.SetSegmentRouting(true);
  const SearchFigures on = RunSearches(idx, queries, truth);
  std::printf("Routing: %zu clustered vectors of %zu dimensions, %zu sealed segments\n", values.size() / kDim, kDim,
              signatures.size());
  // The target is a quarter of the sealed segments: 64 / 4 = 16.
  std::printf("  routed: %.1f sealed segments visited per query (target <= %zu), recall@10 %.4f, %.0f queries/s\n",
              visited, signatures.size() / 4, on.recall, on.qps);
  std::printf("  unrouted: %zu sealed segments, recall@10 %.4f, %.0f queries/s\n", signatures.size(), off.recall,
              off.qps);
  std::printf("  routed rate over unrouted: %.2f (target >= 2.5)\n", on.qps / off.qps);
  return 0;
}

}  // namespace

// One call fanned out to four workers that each work 100 us: the search
// pool against starting and joining three threads per call. The ideal is
// 100 us; one thread alone takes 400 us.
void FanOutCost() {
  constexpr int kCalls = 1000;
  // Busy-waits instead of sleeping, so each worker really occupies a CPU for 100 us.
  auto work = [] {
    const auto until = Clock::now() + std::chrono::microseconds(100);
    while (Clock::now() < until) {
    }
  };
  brindlow::ann::WorkPool pool(3);
  // One untimed call first, so starting the pool's threads is not counted against it.
  pool.Run(4, [&](size_t) { work(); });
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) pool.Run(4, [&](size_t) { work(); });
  const double pooled = Seconds(start) / kCalls;
  start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    // The baseline starts three threads per call while the calling thread does the fourth share,
    // then joins them.
    std::thread helpers[3];
    for (auto& t : helpers) t = std::thread(work);
    work();
    for (auto& t : helpers) t.join();
  }
  const double threads = Seconds(start) / kCalls;
  std::printf("One call fanned out to 4 workers of 100 us each: pool %.1f us, new threads per call %.1f us\n",
              1e6 * pooled, 1e6 * threads);
}

int main(int argc, char** argv) {
  // Line buffering makes each result line appear as soon as it is printed, even when output is
  // piped.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const size_t nq = argc > 1 ? static_cast<size_t>(std::strtoull(argv[1], nullptr, 10)) : 1000;
  FanOutCost();
  // Routing runs only if the Fashion-MNIST benchmark returned 0; a nonzero code ends the run with
  // that code.
  if (int rc = FashionMNIST(nq)) return rc;
  return Routing(nq);
}
