// Graph index on Fashion-MNIST: build time, recall@10 and single-threaded
// queries per second at several search widths, for M 16 with construction
// widths 64 and 200, float and quantised (the quantised index searched in
// turns with a float copy: its queries per second over the float's at equal
// recall is a result); and, when the header-only hnswlib
// is installed, the same figures for hnswlib on the same data in the same
// run, with our queries per second over hnswlib's at equal recall (the two
// curves measured in turns), and our one-batch parallel build over hnswlib's
// addPoint called from as many threads.
//
//   bench_ann [stored-count [query-count [figure]]]   (defaults 20000 and
//   1000; 0 stores all 60,000; figure "build" runs only the builds at
//   EfConstruction 64, ours diversified, one thread and every processor,
//   against hnswlib's, best of three in turns, and their two ratios)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "base/processors.h"
#include "bench_result.h"
#include "fashion_mnist.h"
#include "index/ann/format/snapshot.h"
#include "index/ann/graph/graph_index.h"
#include "vector/distance.h"

// BRINDLOW_HAVE_HNSWLIB: bench/CMakeLists.txt found hnswlib's header.
#ifdef BRINDLOW_HAVE_HNSWLIB
#include <hnswlib/hnswlib.h>
#endif

namespace {

using brindlow::bench::Bar;
using brindlow::bench::Dataset;
using brindlow::bench::PrintResult;
using Clock = std::chrono::steady_clock;

constexpr int kK = 10;
constexpr int kM = 16;
constexpr int kPasses = 3;
const int kEfSearch[] = {16, 32, 64, 128};
const int kEfConstruction[] = {64, 200};

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Exact top-k by full scan with the squared Euclidean kernel, in parallel.
std::vector<std::vector<int64_t>> GroundTruth(const Dataset& base, size_t n, const Dataset& q, size_t nq) {
  std::vector<std::vector<int64_t>> truth(nq);
  const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::vector<std::pair<double, int64_t>> all(n);
      for (size_t i = w; i < nq; i += workers) {
        const std::span<const float> query(q.Row(i), q.dim);
        for (size_t r = 0; r < n; ++r) {
          all[r] = {brindlow::vector::SquaredEuclideanDistance32SameLen(query, {base.Row(r), base.dim}),
                    static_cast<int64_t>(r)};
        }
        std::partial_sort(all.begin(), all.begin() + kK, all.end());
        for (int j = 0; j < kK; ++j) truth[i].push_back(all[static_cast<size_t>(j)].second);
      }
    });
  }
  for (auto& t : threads) t.join();
  return truth;
}

struct Point {
  int ef;
  double recall;
  double qps;
};

double Recall(const std::vector<int64_t>& got, const std::vector<int64_t>& want) {
  const std::set<int64_t> w(want.begin(), want.end());
  size_t hits = 0;
  for (int64_t id : got) hits += w.count(id);
  return static_cast<double>(hits) / kK;
}

std::vector<Point> SearchOurs(brindlow::ann::GraphIndex& idx, const Dataset& q, size_t nq,
                              const std::vector<std::vector<int64_t>>& truth, uint64_t* allocations) {
  std::vector<std::vector<double>> queries(nq);
  for (size_t i = 0; i < nq; ++i) queries[i].assign(q.Row(i), q.Row(i) + q.dim);
  std::vector<brindlow::ann::Neighbor> dst;
  dst.reserve(kK);
  std::vector<Point> out;
  std::vector<int64_t> ids;
  std::vector<brindlow::ann::Neighbor> results(nq * kK);
  std::vector<size_t> counts(nq);
  for (int ef : kEfSearch) {
    for (size_t i = 0; i < std::min<size_t>(nq, 100); ++i) (void)idx.SearchWithDistancesEfInto(queries[i], kK, ef, dst);
    const uint64_t before = brindlow::bench::AllocationCount();
    // Best of three passes: the machine may be shared.
    double secs = 1e300;
    for (int pass = 0; pass < kPasses; ++pass) {
      const auto start = Clock::now();
      for (size_t i = 0; i < nq; ++i) {
        (void)idx.SearchWithDistancesEfInto(queries[i], kK, ef, dst);
        std::copy(dst.begin(), dst.end(), results.begin() + static_cast<ptrdiff_t>(i * kK));
        counts[i] = dst.size();
      }
      secs = std::min(secs, Seconds(start));
    }
    *allocations = std::max(*allocations, brindlow::bench::AllocationCount() - before);
    double recall = 0;
    for (size_t i = 0; i < nq; ++i) {
      ids.clear();
      for (size_t j = 0; j < counts[i]; ++j) ids.push_back(results[i * kK + j].id);
      recall += Recall(ids, truth[i]);
    }
    out.push_back({ef, recall / static_cast<double>(nq), static_cast<double>(nq) / secs});
  }
  return out;
}

// Two indexes' curves measured in turns, so that both see the same load on
// a shared machine; each point keeps its best rate.
std::pair<std::vector<Point>, std::vector<Point>> SearchInTurns(brindlow::ann::GraphIndex& a,
                                                                brindlow::ann::GraphIndex& b, const Dataset& q,
                                                                size_t nq,
                                                                const std::vector<std::vector<int64_t>>& truth) {
  uint64_t allocations = 0;
  std::vector<Point> pa, pb;
  for (int round = 0; round < kPasses; ++round) {
    const auto ra = SearchOurs(a, q, nq, truth, &allocations);
    const auto rb = SearchOurs(b, q, nq, truth, &allocations);
    if (round == 0) {
      pa = ra;
      pb = rb;
      continue;
    }
    for (size_t i = 0; i < ra.size(); ++i) {
      pa[i].qps = std::max(pa[i].qps, ra[i].qps);
      pb[i].qps = std::max(pb[i].qps, rb[i].qps);
    }
  }
  return {pa, pb};
}

void Print(const char* label, const std::vector<Point>& points) {
  for (const Point& p : points) {
    std::printf("  %-24s ef %4d  recall@10 %.4f  %9.0f queries/s\n", label, p.ef, p.recall, p.qps);
  }
}

// The queries per second of a measured curve at the given recall,
// interpolated between its widths (clamped at the ends).
double QpsAtRecall(const std::vector<Point>& ref, double recall) {
  if (recall <= ref.front().recall) return ref.front().qps;
  for (size_t i = 1; i < ref.size(); ++i) {
    if (recall <= ref[i].recall) {
      const double t = (recall - ref[i - 1].recall) / (ref[i].recall - ref[i - 1].recall);
      return ref[i - 1].qps + t * (ref[i].qps - ref[i - 1].qps);
    }
  }
  return ref.back().qps;
}

#ifdef BRINDLOW_HAVE_HNSWLIB
// A value measured at each width of a curve, at the given recall,
// interpolated as QpsAtRecall does.
double ValueAtRecall(const std::vector<Point>& ref, const std::vector<double>& values, double recall) {
  if (recall <= ref.front().recall) return values.front();
  for (size_t i = 1; i < ref.size(); ++i) {
    if (recall <= ref[i].recall) {
      const double t = (recall - ref[i - 1].recall) / (ref[i].recall - ref[i - 1].recall);
      return values[i - 1] + t * (values[i] - values[i - 1]);
    }
  }
  return values.back();
}

// Our mean distance computations per query at each width.
std::vector<double> OurDistanceCounts(brindlow::ann::GraphIndex& idx, const Dataset& q, size_t nq) {
  std::vector<double> out;
  std::vector<double> query(q.dim);
  for (int ef : kEfSearch) {
    double total = 0;
    for (size_t i = 0; i < nq; ++i) {
      query.assign(q.Row(i), q.Row(i) + q.dim);
      total += static_cast<double>(idx.SearchDistanceCount(query, kK, ef));
    }
    out.push_back(total / static_cast<double>(nq));
  }
  return out;
}

// hnswlib's distance function, counted: swapped in for a counting pass only.
hnswlib::DISTFUNC<float> g_hnsw_distance = nullptr;
uint64_t g_hnsw_distance_count = 0;
float CountedHnswDistance(const void* a, const void* b, const void* param) {
  ++g_hnsw_distance_count;
  return g_hnsw_distance(a, b, param);
}

// hnswlib's mean distance computations per query at each width, upper
// layers included.
std::vector<double> HnswDistanceCounts(hnswlib::HierarchicalNSW<float>& hnsw, const Dataset& q, size_t nq) {
  std::vector<double> out;
  g_hnsw_distance = hnsw.fstdistfunc_;
  hnsw.fstdistfunc_ = CountedHnswDistance;
  for (int ef : kEfSearch) {
    hnsw.setEf(static_cast<size_t>(ef));
    g_hnsw_distance_count = 0;
    for (size_t i = 0; i < nq; ++i) (void)hnsw.searchKnn(q.Row(i), kK);
    out.push_back(static_cast<double>(g_hnsw_distance_count) / static_cast<double>(nq));
  }
  hnsw.fstdistfunc_ = g_hnsw_distance;
  return out;
}

// Where the equal-recall cost goes: distances per query and the time per
// distance (a query's time over its distances) of both, and the distances
// hnswlib needs at our recall.
void PrintDistanceWork(const std::vector<Point>& ours, const std::vector<double>& our_counts,
                       const std::vector<Point>& ref, const std::vector<double>& ref_counts) {
  for (size_t i = 0; i < ours.size(); ++i) {
    const Point& p = ours[i];
    const double h_at = ValueAtRecall(ref, ref_counts, p.recall);
    const double h_ns_at = 1e9 / (QpsAtRecall(ref, p.recall) * h_at);
    std::printf(
        "  work at ef %d: ours %.0f distances/query, %.0f ns each; hnswlib at recall %.4f %.0f distances/query, "
        "%.0f ns each (at its ef %d: %.0f, %.0f ns)\n",
        p.ef, our_counts[i], 1e9 / (p.qps * our_counts[i]), p.recall, h_at, h_ns_at, ref[i].ef, ref_counts[i],
        1e9 / (ref[i].qps * ref_counts[i]));
  }
}

// hnswlib's curve, best of kPasses per width.
std::vector<Point> SearchHnsw(hnswlib::HierarchicalNSW<float>& hnsw, const Dataset& q, size_t nq,
                              const std::vector<std::vector<int64_t>>& truth) {
  std::vector<Point> out;
  std::vector<std::vector<int64_t>> got(nq);
  for (int ef : kEfSearch) {
    hnsw.setEf(static_cast<size_t>(ef));
    double secs = 1e300;
    for (int pass = 0; pass < kPasses; ++pass) {
      const auto start = Clock::now();
      for (size_t i = 0; i < nq; ++i) {
        auto res = hnsw.searchKnn(q.Row(i), kK);
        got[i].clear();
        while (!res.empty()) {
          got[i].push_back(static_cast<int64_t>(res.top().second));
          res.pop();
        }
      }
      secs = std::min(secs, Seconds(start));
    }
    double recall = 0;
    for (size_t i = 0; i < nq; ++i) recall += Recall(got[i], truth[i]);
    out.push_back({ef, recall / static_cast<double>(nq), static_cast<double>(nq) / secs});
  }
  return out;
}
#endif

// Our one-at-a-time build of the first n rows; negative on an error.
double OurBuildSeconds(brindlow::ann::GraphIndex& idx, const Dataset& base, size_t n) {
  const auto start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    if (auto e = idx.AddVector32(static_cast<int64_t>(i), {base.Row(i), base.dim}); !e.ok()) {
      std::fprintf(stderr, "bench_ann: insert: %s\n", e.message().c_str());
      return -1;
    }
  }
  return Seconds(start);
}

// Our build of the first n rows as one batch, linked on every processor;
// negative on an error.
double OurParallelBuildSeconds(brindlow::ann::GraphIndex& idx, const Dataset& base, size_t n) {
  std::vector<brindlow::ann::BatchVector32> batch(n);
  for (size_t i = 0; i < n; ++i) {
    batch[i].id = static_cast<int64_t>(i);
    batch[i].values.assign(base.Row(i), base.Row(i) + base.dim);
  }
  const auto start = Clock::now();
  if (auto e = idx.AddBatch32(batch); !e.ok()) {
    std::fprintf(stderr, "bench_ann: batch: %s\n", e.message().c_str());
    return -1;
  }
  return Seconds(start);
}

#ifdef BRINDLOW_HAVE_HNSWLIB
// hnswlib's addPoint of the first n rows called from as many threads.
double HnswParallelBuildSeconds(const Dataset& base, size_t n, int efc, size_t threads) {
  hnswlib::L2Space space(base.dim);
  hnswlib::HierarchicalNSW<float> hnsw(&space, n, kM, static_cast<size_t>(efc), 42);
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) hnsw.addPoint(base.Row(i), i);
    });
  }
  for (auto& w : workers) w.join();
  return Seconds(start);
}
#endif

brindlow::ann::Options BuildOptions(int efc, bool diversified) {
  brindlow::ann::Options opts;
  opts.m = kM;
  opts.ef_construction = efc;
  opts.ef_search = 128;  // the widest width measured, so no width is capped
  opts.diversified_pruning = diversified;
  return opts;
}

// The build figures alone: hnswlib's and ours at EfConstruction 64, one
// thread then every processor, kPasses times in turns so that both see the
// same load on a shared machine; each keeps its best time.
int BuildsOnly(const Dataset& base, size_t n, size_t threads) {
  const int efc = kEfConstruction[0];
  std::printf("EfConstruction %d, builds only, best of %d in turns\n", efc, kPasses);
  const auto opts = BuildOptions(efc, true);
  double h_best = 1e300, h_par_best = 1e300, our_best = 1e300, par_best = 1e300;
  for (int pass = 0; pass < kPasses; ++pass) {
#ifdef BRINDLOW_HAVE_HNSWLIB
    {
      hnswlib::L2Space h_space(base.dim);
      hnswlib::HierarchicalNSW<float> h_index(&h_space, n, kM, static_cast<size_t>(efc), 42);
      const auto h_start = Clock::now();
      for (size_t i = 0; i < n; ++i) h_index.addPoint(base.Row(i), i);
      const double h_build = Seconds(h_start);
      h_best = std::min(h_best, h_build);
      std::printf("  hnswlib build %.2f s (%.0f inserts/s)\n", h_build, static_cast<double>(n) / h_build);
    }
#endif
    auto idx = brindlow::ann::NewGraphIndexWithOptionsCapacity(opts, static_cast<int64_t>(n));
    const double our_build = OurBuildSeconds(*idx, base, n);
    if (our_build < 0) return 1;
    idx.reset();
    our_best = std::min(our_best, our_build);
    std::printf("  ours diversified build %.2f s (%.0f inserts/s)\n", our_build, static_cast<double>(n) / our_build);
#ifdef BRINDLOW_HAVE_HNSWLIB
    const double h_parallel = HnswParallelBuildSeconds(base, n, efc, threads);
    h_par_best = std::min(h_par_best, h_parallel);
    std::printf("  hnswlib build on %zu threads %.2f s (%.0f inserts/s)\n", threads, h_parallel,
                static_cast<double>(n) / h_parallel);
#endif
    auto par = brindlow::ann::NewGraphIndexWithOptionsCapacity(opts, static_cast<int64_t>(n));
    const double par_build = OurParallelBuildSeconds(*par, base, n);
    if (par_build < 0) return 1;
    par_best = std::min(par_best, par_build);
    std::printf("  ours diversified parallel build on %zu threads %.2f s (%.0f inserts/s)\n", threads, par_build,
                static_cast<double>(n) / par_build);
  }
#ifdef BRINDLOW_HAVE_HNSWLIB
  PrintResult("ann_build_rate_over_hnswlib", h_best / our_best, 0.9, Bar::kAtLeast);
  PrintResult("ann_parallel_build_over_hnswlib", h_par_best / par_best, 0.8, Bar::kAtLeast);
#else
  std::printf("  hnswlib not installed: no comparison\n");
  (void)h_best;
  (void)h_par_best;
#endif
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Dataset base, queries;
  std::string err;
  if (!brindlow::bench::LoadFashionMNIST("train", &base, &err) ||
      !brindlow::bench::LoadFashionMNIST("t10k", &queries, &err)) {
    std::fprintf(stderr, "bench_ann: %s\n", err.c_str());
    return 1;
  }
  size_t n = argc > 1 ? std::stoul(argv[1]) : 20000;
  if (n == 0 || n > base.rows) n = base.rows;
  size_t nq = argc > 2 ? std::stoul(argv[2]) : 1000;
  nq = std::min(nq, queries.rows);
  const std::string only = argc > 3 ? argv[3] : "";
  if (!only.empty() && only != "build") {
    std::fprintf(stderr, "bench_ann: unknown figure %s (known: build)\n", only.c_str());
    return 1;
  }
  const size_t threads = static_cast<size_t>(brindlow::UsableProcessors());
  if (only == "build") {
    std::printf("graph index builds: Fashion-MNIST %zu stored x %zu dims, M=%d; parallel builds use %zu threads\n", n,
                base.dim, kM, threads);
    return BuildsOnly(base, n, threads);
  }
  std::printf("graph index: Fashion-MNIST %zu stored x %zu dims, %zu queries, k=%d, M=%d, one thread\n", n, base.dim,
              nq, kK, kM);

  const auto truth_start = Clock::now();
  const auto truth = GroundTruth(base, n, queries, nq);
  std::printf("  ground truth by exact scan in %.1f s\n", Seconds(truth_start));

  std::printf("parallel builds use %zu threads; the machine may be shared, so every ratio compares figures of this run\n",
              threads);
  for (int efc : kEfConstruction) {
    std::printf("EfConstruction %d\n", efc);
#ifdef BRINDLOW_HAVE_HNSWLIB
    std::vector<Point> ref;
    double h_rate = 0, h_parallel_rate = 0;
    // Kept for the comparisons in turns below.
    hnswlib::L2Space h_space(base.dim);
    hnswlib::HierarchicalNSW<float> h_index(&h_space, n, kM, static_cast<size_t>(efc), 42);
    {
      const auto h_start = Clock::now();
      for (size_t i = 0; i < n; ++i) h_index.addPoint(base.Row(i), i);
      const double h_build = Seconds(h_start);
      std::printf("  hnswlib build %.2f s (%.0f inserts/s)\n", h_build, static_cast<double>(n) / h_build);
      ref = SearchHnsw(h_index, queries, nq, truth);
      Print("hnswlib", ref);
      h_rate = static_cast<double>(n) / h_build;
    }
    if (efc == kEfConstruction[0]) {
      // hnswlib's addPoint called from as many threads as our parallel build uses.
      const double secs = HnswParallelBuildSeconds(base, n, efc, threads);
      h_parallel_rate = static_cast<double>(n) / secs;
      std::printf("  hnswlib build on %zu threads %.2f s (%.0f inserts/s)\n", threads, secs, h_parallel_rate);
    }
#else
    std::printf("  hnswlib not installed: no comparison\n");
#endif
    for (bool diversified : {false, true}) {
      const char* rule = diversified ? "diversified" : "nearest-M";
      const auto opts = BuildOptions(efc, diversified);
      auto idx = brindlow::ann::NewGraphIndexWithOptionsCapacity(opts, static_cast<int64_t>(n));
      const double our_build = OurBuildSeconds(*idx, base, n);
      if (our_build < 0) return 1;
      std::printf("  ours %s build %.2f s (%.0f inserts/s)\n", rule, our_build, static_cast<double>(n) / our_build);
      uint64_t allocs = 0;
      auto ours = SearchOurs(*idx, queries, nq, truth, &allocs);
#ifdef BRINDLOW_HAVE_HNSWLIB
      // hnswlib's curve again, in turns with ours, so that both see the same
      // load on a shared machine; each width keeps its best rate.
      ref = SearchHnsw(h_index, queries, nq, truth);
      for (int round = 1; round < kPasses; ++round) {
        const auto o = SearchOurs(*idx, queries, nq, truth, &allocs);
        const auto h = SearchHnsw(h_index, queries, nq, truth);
        for (size_t i = 0; i < ours.size(); ++i) {
          ours[i].qps = std::max(ours[i].qps, o[i].qps);
          ref[i].qps = std::max(ref[i].qps, h[i].qps);
        }
      }
      Print("hnswlib in turns", ref);
#endif
      Print(diversified ? "ours diversified" : "ours nearest-M", ours);
      std::printf("  heap allocations in the timed search loops: %llu\n", static_cast<unsigned long long>(allocs));
#ifdef BRINDLOW_HAVE_HNSWLIB
      for (const Point& p : ours) {
        std::printf("  ours %s / hnswlib at recall %.4f (ours ef %d): %.2fx queries/s\n", rule, p.recall, p.ef,
                    p.qps / QpsAtRecall(ref, p.recall));
      }
#endif
      const double our_rate = static_cast<double>(n) / our_build;
      if (diversified && efc == kEfConstruction[0]) {
#ifdef BRINDLOW_HAVE_HNSWLIB
        PrintDistanceWork(ours, OurDistanceCounts(*idx, queries, nq), ref, HnswDistanceCounts(h_index, queries, nq));
#endif
        // The defaults: M 16, EfConstruction 64, EfSearch 64, diversified.
        for (const Point& p : ours) {
          if (p.ef == 64) PrintResult("ann_recall_at_defaults", p.recall, 0.95, Bar::kAtLeast);
        }
#ifdef BRINDLOW_HAVE_HNSWLIB
        for (const Point& p : ours) {
          if (p.ef < 32) continue;
          const std::string name = "ann_qps_over_hnswlib_ef" + std::to_string(p.ef);
          PrintResult(name.c_str(), p.qps / QpsAtRecall(ref, p.recall), 1.0, Bar::kAtLeast);
        }
        PrintResult("ann_build_rate_over_hnswlib", our_rate / h_rate, 0.9, Bar::kAtLeast);
#endif
        // The same vectors as one batch, linked on every processor.
        auto par = brindlow::ann::NewGraphIndexWithOptionsCapacity(opts, static_cast<int64_t>(n));
        const double par_build = OurParallelBuildSeconds(*par, base, n);
        if (par_build < 0) return 1;
        const double par_rate = static_cast<double>(n) / par_build;
        std::printf("  ours %s parallel build on %zu threads %.2f s (%.0f inserts/s): %.2fx our single-threaded rate\n",
                    rule, threads, par_build, par_rate, par_rate / our_rate);
#ifdef BRINDLOW_HAVE_HNSWLIB
        std::printf("  ours parallel build / hnswlib addPoint on %zu threads: %.2fx inserts/s\n", threads,
                    par_rate / h_parallel_rate);
        PrintResult("ann_parallel_build_over_hnswlib", par_rate / h_parallel_rate, 0.8, Bar::kAtLeast);
#endif
        uint64_t par_allocs = 0;
        const auto par_points = SearchOurs(*par, queries, nq, truth, &par_allocs);
        Print("ours parallel-built", par_points);
        double worst = 0;
        for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, ours[i].recall - par_points[i].recall);
        PrintResult("ann_parallel_build_recall_loss", worst, 0.005, Bar::kAtMost);
      }
      // A float copy, searched in turns with the quantised index.
      auto bytes = MarshalCompactBinary(*idx);
      auto copy = bytes.ok() ? brindlow::ann::UnmarshalCompactBinary(std::span<const uint8_t>(bytes.value()))
                             : brindlow::ann::GraphIndexResult(bytes.error());
      if (!copy.ok()) {
        std::fprintf(stderr, "bench_ann: copy: %s\n", copy.error().message().c_str());
        return 1;
      }
      bytes = std::vector<uint8_t>();
      if (auto e = idx->Quantize(); !e.ok()) {
        std::fprintf(stderr, "bench_ann: quantize: %s\n", e.message().c_str());
        return 1;
      }
      const auto [float_turns, quantised] = SearchInTurns(*copy.value(), *idx, queries, nq, truth);
      Print(diversified ? "ours diversified quant." : "ours nearest-M quant.", quantised);
      // Quantised over float at the quantised curve's recall, ef 32 to 128,
      // against the float curve measured in the same turns.
      double worst = 1e300;
      for (const Point& p : quantised) {
        const double ratio = p.qps / QpsAtRecall(float_turns, p.recall);
        std::printf("  ours %s quant. / float at recall %.4f (ef %d): %.2fx queries/s\n", rule, p.recall, p.ef, ratio);
        if (p.ef >= 32) worst = std::min(worst, ratio);
      }
      if (efc == kEfConstruction[0] && diversified) {
        brindlow::bench::PrintResult("ann_quantised_over_float_qps_at_equal_recall", worst, 1.2,
                                     brindlow::bench::Bar::kAtLeast);
      }
    }
  }
  return 0;
}
