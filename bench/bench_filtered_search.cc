// Filtered, structured and per-metric search of the vector service on
// Fashion-MNIST (60,000 x 784 stored, test images as queries, k = 10), one
// query at a time, memory store, balanced profile:
//   - cosine through SearchFilteredMetric on the per-metric ANN index after
//     warm-up: recall@10 against the exact cosine scan, queries per second
//     against that scan, and the warm-up's build against the main graph
//     build of the same vectors;
//   - the "l2" scan with an accept-all filter against the exact Search;
//   - a structured search for one metadata pair held by 1 % of the vectors
//     against the accept-all filtered scan.
//
//   bench_filtered_search [stored-count [query-count]]   (defaults 60000 and 200)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "bench_result.h"
#include "core/service/internal/service.h"
#include "core/storage/memory_vector_store.h"
#include "fashion_mnist.h"
#include "index/ann/graph/graph_index.h"

namespace {

using namespace brindlow;
using brindlow::bench::Bar;
using brindlow::bench::PrintResult;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::vector<double> RowValues(const bench::Dataset& d, size_t i) { return {d.Row(i), d.Row(i) + d.dim}; }

// Keeps nothing: the figures are about searching, not persisting.
class NoPersistence : public core::PersistenceBackendBase {
 public:
  brindlow::Error SaveSnapshot(const core::SnapshotSource&) override { return {}; }
  brindlow::Result<core::SnapshotVectors> LoadSnapshot() override { return core::SnapshotVectors{}; }
  brindlow::Error AppendWAL(const core::WALOp&) override { return {}; }
  brindlow::Error ReplayWAL(const core::WALApplyFunc&) override { return {}; }
  brindlow::Error TruncateWAL() override { return {}; }
};

// A main ANN index that keeps nothing: the searches measured here never ask
// it, and its graph is built once, separately, as the reference.
class NoANN : public ann::ApproximateIndexBase {
 public:
  brindlow::Error AddVector(int64_t, std::span<const double>) override { return {}; }
  void DeleteVector(int64_t) override {}
  brindlow::Error Search(std::span<const double>, const ann::SearchParams&, std::vector<ann::Neighbor>& dst) override {
    dst.clear();
    return {};
  }
  ann::Stats Stats() const override { return {}; }
  bool ExactDistances() const override { return true; }
};

std::unique_ptr<core::Service> Open(const std::string& mode, std::shared_ptr<core::VectorStore> store) {
  core::ServiceOptions o;
  o.max_vector_dim = 784;
  o.max_k = 100;
  o.search_mode = mode;
  o.ann_profile = "balanced";
  core::ServiceDeps deps;
  deps.vector_store = std::move(store);
  deps.persistence = std::make_shared<NoPersistence>();
  deps.ann_index = std::make_shared<NoANN>();
  auto s = core::NewServiceWithDeps(o, std::move(deps));
  if (!s.ok()) {
    std::fprintf(stderr, "open service: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

using SearchFn = std::function<brindlow::Result<std::vector<core::SearchResult>>(const std::vector<double>&)>;

// Runs every query once (best of three passes), keeping the answers of the
// last pass; queries per second.
double Rate(const std::vector<std::vector<double>>& queries, const SearchFn& fn,
            std::vector<std::vector<core::SearchResult>>* answers = nullptr) {
  double best = 1e300;
  for (int pass = 0; pass < 3; pass++) {
    if (answers != nullptr) answers->clear();
    auto t = Clock::now();
    for (const auto& q : queries) {
      auto r = fn(q);
      if (!r.ok()) {
        std::fprintf(stderr, "search: %s\n", r.error().message().c_str());
        std::exit(1);
      }
      if (answers != nullptr) answers->push_back(std::move(*r));
    }
    best = std::min(best, Seconds(t));
  }
  return static_cast<double>(queries.size()) / best;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Dataset train, test;
  std::string err;
  if (!bench::LoadFashionMNIST("train", &train, &err) || !bench::LoadFashionMNIST("t10k", &test, &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  const size_t rows = argc > 1 ? std::min<size_t>(std::atol(argv[1]), train.rows) : train.rows;
  const size_t nq = argc > 2 ? std::min<size_t>(std::atol(argv[2]), test.rows) : 200;
  const int k = 10;
  std::printf("Fashion-MNIST: %zu stored x %zu, %zu queries, k=%d, balanced profile\n", rows, train.dim, nq, k);

  // The main graph build of the same vectors, as the service's ingest makes it.
  double main_build_s = 0;
  {
    ann::GraphIndex graph(core::ApplyANNProfile("balanced", {}), 0);
    std::vector<std::vector<double>> values;
    for (size_t i = 0; i < rows; i++) values.push_back(RowValues(train, i));
    auto t = Clock::now();
    for (size_t i = 0; i < rows; i++) (void)graph.AddVector(static_cast<int64_t>(i + 1), values[i]);
    main_build_s = Seconds(t);
    std::printf("main graph build:               %8.2f s\n", main_build_s);
  }

  // One store, two services over it: exact mode, and "ann" mode for the
  // per-metric index. One vector in a hundred carries the rare pair.
  auto store = std::make_shared<core::MemoryVectorStore>();
  auto exact = Open("exact", store);
  {
    std::vector<index::Vector> batch;
    std::vector<core::Metadata> metadata;
    for (size_t i = 0; i < rows; i++) {
      batch.push_back({"img-" + std::to_string(i), RowValues(train, i), {}});
      metadata.push_back({{"group", i % 100 == 0 ? "rare" : "common"}});
      if (batch.size() == 1000 || i + 1 == rows) {
        if (brindlow::Error e = exact->AddVectorsWithMetadata(batch, metadata); !e.ok()) {
          std::fprintf(stderr, "ingest: %s\n", e.message().c_str());
          return 1;
        }
        batch.clear();
        metadata.clear();
      }
    }
  }
  auto approx = Open("ann", store);

  std::vector<std::vector<double>> queries;
  for (size_t i = 0; i < nq; i++) queries.push_back(RowValues(test, i));
  const core::VectorFilter accept_all = [](const core::VectorView&) { return true; };

  // Cosine: warm-up, then the ANN answers against the exact scan.
  double metric_build_s = 0;
  {
    auto t = Clock::now();
    if (brindlow::Error e = approx->WarmMetricANN({core::kMetricCosine}); !e.ok()) {
      std::fprintf(stderr, "warm-up: %s\n", e.message().c_str());
      return 1;
    }
    metric_build_s = Seconds(t);
    std::printf("cosine index build (warm-up):   %8.2f s\n", metric_build_s);
  }
  std::vector<std::vector<core::SearchResult>> truth, got;
  // The exact-mode service scans without a filter.
  const double scan_qps = Rate(
      queries, [&](const auto& q) { return exact->SearchFilteredMetric(q, k, nullptr, core::kMetricCosine); },
      &truth);
  const double ann_qps = Rate(
      queries, [&](const auto& q) { return approx->SearchFilteredMetric(q, k, nullptr, core::kMetricCosine); }, &got);
  size_t hits = 0, total = 0;
  for (size_t i = 0; i < nq; i++) {
    std::set<std::string> want;
    for (const auto& r : truth[i]) want.insert(r.id);
    for (const auto& r : got[i]) hits += want.count(r.id);
    total += truth[i].size();
  }
  const double recall = total == 0 ? 0 : static_cast<double>(hits) / static_cast<double>(total);
  std::printf("cosine exact scan:              %8.1f queries/s\n", scan_qps);
  std::printf("cosine per-metric ANN:          %8.1f queries/s\n", ann_qps);

  // "l2": the accept-all filtered scan against the exact Search.
  const double search_qps = Rate(queries, [&](const auto& q) { return exact->Search(q, k); });
  const double filtered_qps = Rate(queries, [&](const auto& q) { return exact->SearchFiltered(q, k, accept_all); });
  std::printf("l2 exact Search:                %8.1f queries/s\n", search_qps);
  std::printf("l2 accept-all filtered scan:    %8.1f queries/s\n", filtered_qps);

  // One pair held by 1 %.
  const core::StructuredFilter rare{{}, "", {{"group", "rare"}}};
  const double structured_qps =
      Rate(queries, [&](const auto& q) { return exact->SearchStructured(q, k, rare, core::kMetricL2); });
  std::printf("structured, 1 %% pair:           %8.1f queries/s\n", structured_qps);

  PrintResult("cosine_ann_recall_at_10", recall, 0.95, Bar::kAtLeast);
  PrintResult("cosine_ann_qps_vs_exact_scan", ann_qps / scan_qps, 4, Bar::kAtLeast);
  PrintResult("cosine_index_build_vs_main_graph_build", metric_build_s / main_build_s, 1.5, Bar::kAtMost);
  PrintResult("l2_accept_all_filtered_qps_vs_exact_search", filtered_qps / search_qps, 0.5, Bar::kAtLeast);
  PrintResult("structured_1pct_pair_cost_vs_accept_all_scan", filtered_qps / structured_qps, 0.05, Bar::kAtMost);
  return 0;
}
