// IVF index on Fashion-MNIST: all 60,000 training images stored, the first
// test images as queries, one thread. Trains with the server's defaults (64
// centroids by k-means from 4,096 samples in 8 passes), then prints the
// training time, queries per second and recall@10 at 4, 8 and 16 probes and
// for the adaptive search with 500 minimum candidates, against the
// one-query-at-a-time exact scan that the service runs without an ANN index.
// When libfaiss-dev is installed, FAISS IVF-Flat runs with the same list
// count and probes on the same data, and the rate ratio is printed.
//
//   bench_ivf [query-count]   (default 1000)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "bench_result.h"
#include "fashion_mnist.h"
#include "index/ann/ivf/ivf_adapter.h"
#include "index/ann/ivf/ivf_index.h"
#include "vector/distance.h"

#if defined(BRINDLOW_HAVE_FAISS)
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFFlat.h>
#include <omp.h>
#endif

namespace {

using brindlow::bench::Dataset;
using Clock = std::chrono::steady_clock;
namespace ann = brindlow::ann;

// Number of neighbours per query. ExactScan's fixed top array and Recall's denominator both use
// it, so recall@10 means hits out of nq times 10.
constexpr size_t kK = 10;
// The list count, pass count and sample cap feed both our k-means and the FAISS run, so both sides
// train on the same terms.
constexpr int kCentroids = 64;
constexpr int kIterations = 8;
constexpr int kSampleLimit = 4096;

// Elapsed steady-clock time since the given point, in seconds as a double.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// View of row i of the flat float32 dataset, dim floats long, with no copy.
std::span<const float> Row(const Dataset& d, size_t i) { return {d.Row(i), d.dim}; }

// The exact scan, one query at a time: four stored rows fill the kernel's
// four lanes, the ten nearest kept by insertion.
std::vector<std::vector<int64_t>> ExactScan(const Dataset& base, const Dataset& q, size_t nq) {
  std::vector<std::vector<int64_t>> out(nq);
  for (size_t i = 0; i < nq; ++i) {
    // Up to kK (distance, row) pairs, kept sorted by ascending distance; size counts the filled
    // slots.
    std::array<std::pair<double, int64_t>, kK> top;
    size_t size = 0;
    auto push = [&](double d, int64_t row) {
      // Once full, a candidate no nearer than the current tenth is dropped. Because ties are
      // dropped too, the lower row number wins an equal distance.
      if (size == kK && d >= top[kK - 1].first) return;
      // While filling, the new entry starts past the end and size grows. Once full, it starts in
      // the last slot, which evicts the current tenth.
      size_t at = size < kK ? size++ : kK - 1;
      // Insertion step, shifting larger entries right. For example, with distances [1,3,5], size 3
      // and d=2: at starts at 3, 5 and then 3 move up, the loop stops at 1, and d lands at index
      // 1.
      while (at > 0 && top[at - 1].first > d) {
        top[at] = top[at - 1];
        --at;
      }
      top[at] = {d, row};
    };
    const auto query = Row(q, i);
    size_t r = 0;
    // Stored rows go to the four-lane kernel in groups of four. The loop below handles the zero to
    // three rows left over; for example, 60,002 rows would leave two.
    for (; r + 4 <= base.rows; r += 4) {
      const auto d = brindlow::vector::SquaredEuclideanDistance32x4SameLen(Row(base, r), Row(base, r + 1),
                                                                         Row(base, r + 2), Row(base, r + 3), query);
      for (size_t j = 0; j < 4; ++j) push(d[j], static_cast<int64_t>(r + j));
    }
    for (; r < base.rows; ++r) push(brindlow::vector::SquaredEuclideanDistance32SameLen(query, Row(base, r)), r);
    // Ids come out nearest first. A list is shorter than kK only when base holds fewer than kK
    // rows.
    for (size_t j = 0; j < size; ++j) out[i].push_back(top[j].second);
  }
  return out;
}

// For each query, counts the returned ids found in its true top ten, then divides by queries times
// kK. got must have at least as many entries as truth.
double Recall(const std::vector<std::vector<int64_t>>& truth, const std::vector<std::vector<int64_t>>& got) {
  size_t hits = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    for (int64_t id : got[i]) hits += std::count(truth[i].begin(), truth[i].end(), id);
  }
  return static_cast<double>(hits) / static_cast<double>(truth.size() * kK);
}

struct Run {
  double qps = 0;
  double recall = 0;
};

// Queries in order through the service's entry point, one reused buffer.
template <typename Search>
Run Measure(const std::vector<std::vector<double>>& queries, const std::vector<std::vector<int64_t>>& truth,
            Search search) {
  // dst is reused for every query, and the search refills it. Only the ids are copied out, in the
  // order returned.
  std::vector<std::vector<int64_t>> got(queries.size());
  std::vector<ann::Neighbor> dst;
  // The timed span covers the searches and the id copies. Recall is computed after the clock has
  // been read.
  const auto start = Clock::now();
  for (size_t i = 0; i < queries.size(); ++i) {
    // Any search error ends the whole benchmark with exit status 1.
    if (brindlow::Error err = search(queries[i], dst); !err.ok()) {
      std::fprintf(stderr, "bench_ivf: search: %s\n", err.message().c_str());
      std::exit(1);
    }
    for (const auto& r : dst) got[i].push_back(r.id);
  }
  Run run;
  // For example, 1000 queries in 0.25 s gives 4000 queries/s.
  run.qps = static_cast<double>(queries.size()) / Seconds(start);
  run.recall = Recall(truth, got);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  Dataset base, test;
  std::string err;
  if (!brindlow::bench::LoadFashionMNIST("train", &base, &err) ||
      !brindlow::bench::LoadFashionMNIST("t10k", &test, &err)) {
    std::fprintf(stderr, "bench_ivf: %s\n", err.c_str());
    return 1;
  }
  // Query count comes from the first argument, default 1000, capped at the test set's row count.
  const size_t nq = std::min<size_t>(argc > 1 ? std::stoul(argv[1]) : 1000, test.rows);
  std::printf("IVF index: %zu stored x %zu dims, %zu queries, k=%zu, one thread\n", base.rows, base.dim, nq, kK);

  // The IVF index takes float64 vectors, so stored rows and queries are widened here. The exact
  // scan reads the float32 originals.
  std::vector<std::vector<double>> stored(base.rows);
  for (size_t i = 0; i < base.rows; ++i) stored[i] = brindlow::vector::ToFloat64(Row(base, i));
  std::vector<std::vector<double>> queries(nq);
  for (size_t i = 0; i < nq; ++i) queries[i] = brindlow::vector::ToFloat64(Row(test, i));

  // The exact scan is timed once, and its result serves as the ground truth for every recall
  // below.
  auto start = Clock::now();
  const auto truth = ExactScan(base, test, nq);
  const double exact_qps = static_cast<double>(nq) / Seconds(start);
  std::printf("  exact scan, one query at a time   %8.1f queries/s\n", exact_qps);

  start = Clock::now();
  // k-means runs on the float64 rows, with at most kSampleLimit of them used as samples.
  auto centroids = ann::TrainIVFCentroidsKMeans(stored, kCentroids, kIterations, kSampleLimit);
  if (!centroids.ok()) {
    std::fprintf(stderr, "bench_ivf: train: %s\n", centroids.error().message().c_str());
    return 1;
  }
  const double train_secs = Seconds(start);
  // One index per probe count (the count is fixed at creation), filled in
  // stored order under the row numbers.
  double fill_secs = 0;
  // Builds and fills a fresh index for one probe count. Each call overwrites fill_secs, so the
  // value printed at 4 probes is the time of that build's fill.
  auto filled = [&](int nprobe) {
    auto built = ann::NewIVFANNIndex(*centroids, nprobe);
    if (!built.ok()) {
      std::fprintf(stderr, "bench_ivf: %s\n", built.error().message().c_str());
      std::exit(1);
    }
    const auto fill_start = Clock::now();
    for (size_t i = 0; i < stored.size(); ++i) {
      if (brindlow::Error e = (*built)->AddVector(static_cast<int64_t>(i), stored[i]); !e.ok()) {
        std::fprintf(stderr, "bench_ivf: add: %s\n", e.message().c_str());
        std::exit(1);
      }
    }
    fill_secs = Seconds(fill_start);
    // Moves the owned index out of the Result, so the caller holds it for its loop iteration.
    return std::move(*built);
  };

  Run at4;
  for (int probes : {4, 8, 16}) {
    auto idx = filled(probes);
    // Printed after the first fill, so that fill_secs is already set.
    if (probes == 4) {
      std::printf("  training (%d centroids, %d samples, %d passes) %.2f s; filling %.2f s\n", kCentroids,
                  kSampleLimit, kIterations, train_secs, fill_secs);
    }
    const Run run = Measure(queries, truth, [&](const std::vector<double>& q, std::vector<ann::Neighbor>& dst) {
      return idx->Search(q, {.k = kK}, dst);
    });
    // The 4-probe run is kept for the FAISS comparison and the final ratio.
    if (probes == 4) at4 = run;
    std::printf("  IVF %2d probes                     %8.1f queries/s  recall@10 %.4f  (%.1fx the exact scan)\n",
                probes, run.qps, run.recall, run.qps / exact_qps);
    if (probes == 4) {
      const Run adaptive =
          Measure(queries, truth, [&](const std::vector<double>& q, std::vector<ann::Neighbor>& dst) {
            // Reuses the 4-probe index, so the adaptive search starts from 4 probes and asks for
            // at least 500 candidates.
            return idx->Search(q, {.k = kK, .adaptive_probing = true, .min_candidates = 500, .max_probe = 0}, dst);
          });
      std::printf("  IVF adaptive from 4, 500 min cand %8.1f queries/s  recall@10 %.4f  (%.1fx the exact scan)\n",
                  adaptive.qps, adaptive.recall, adaptive.qps / exact_qps);
    }
  }

#if defined(BRINDLOW_HAVE_FAISS)
  {
    // One OpenMP thread, to match the single-threaded runs above.
    omp_set_num_threads(1);
    const int d = static_cast<int>(base.dim);
    // FAISS's IVF index keeps a pointer to this quantizer, so it is declared first and is
    // destroyed last.
    faiss::IndexFlatL2 quantizer(d);
    faiss::IndexIVFFlat faiss_index(&quantizer, d, kCentroids);
    // Number of k-means iterations, set equal to our pass count.
    faiss_index.cp.niter = kIterations;
    std::vector<float> samples;
    // Gathers kSampleLimit rows picked by EvenlySpacedPick, back to back in one float buffer, the
    // layout train expects.
    for (int64_t i = 0; i < kSampleLimit; ++i) {
      const auto row = Row(base, static_cast<size_t>(ann::EvenlySpacedPick(base.rows, kSampleLimit, i)));
      samples.insert(samples.end(), row.begin(), row.end());
    }
    start = Clock::now();
    faiss_index.train(kSampleLimit, samples.data());
    const double faiss_train = Seconds(start);
    // FAISS numbers added vectors 0 to rows-1 in order, which matches the row ids of the
    // exact-scan truth.
    faiss_index.add(static_cast<int64_t>(base.rows), base.values.data());
    faiss_index.nprobe = 4;
    std::vector<float> distances(kK);
    std::vector<int64_t> labels(kK);  // faiss::idx_t
    std::vector<std::vector<int64_t>> got(nq);
    start = Clock::now();
    for (size_t i = 0; i < nq; ++i) {
      // One query per call, mirroring the one-at-a-time pattern of our measurement.
      faiss_index.search(1, test.Row(i), kK, distances.data(), labels.data());
      got[i].assign(labels.begin(), labels.end());
    }
    const double faiss_qps = static_cast<double>(nq) / Seconds(start);
    const double faiss_recall = Recall(truth, got);
    std::printf("  FAISS IVF-Flat 4 probes           %8.1f queries/s  recall@10 %.4f  (training %.2f s)\n", faiss_qps,
                faiss_recall, faiss_train);
    std::printf("  ours / FAISS at 4 probes          %.2f (recall %.4f against %.4f)\n", at4.qps / faiss_qps, at4.recall,
                faiss_recall);
    // The rate counts only at a recall at least FAISS's.
    brindlow::bench::PrintResult("ivf_4_probes_over_faiss_ivf_flat", at4.recall >= faiss_recall ? at4.qps / faiss_qps : 0,
                                 1.0, brindlow::bench::Bar::kAtLeast);
  }
#else
  std::printf("  FAISS: libfaiss-dev is not installed, comparison skipped\n");
#endif
  // Ratio of our 4-probe rate to the exact scan, printed next to the 3x bar it is judged against.
  std::printf("  4-probe rate over the exact scan: %.1fx (bar: 3x)\n", at4.qps / exact_qps);
  return 0;
}
