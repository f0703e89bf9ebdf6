// The administration API's vector map at its largest: 500 Fashion-MNIST
// vectors of 784 values.
//   - ProjectVectors, nearest-neighbour edges included (at most 250,000
//     distance evaluations), against writing the same map as JSON with
//     JsonWriter; bar: the map takes no longer than writing it (ratio at
//     most 1).
// Times are CPU seconds of the calling thread, best of several passes.
//
//   bench_vector_map [passes]   (default 20)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "api/internal/vector_map.h"
#include "base/json_writer.h"
#include "bench_result.h"
#include "fashion_mnist.h"

namespace {

using brindlow::bench::Bar;
using brindlow::bench::PrintResult;

constexpr size_t kVectors = 500;

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  brindlow::bench::Dataset data;
  std::string error;
  if (!brindlow::bench::LoadFashionMNIST("t10k", &data, &error)) {
    std::fprintf(stderr, "bench_vector_map: %s\n", error.c_str());
    return 1;
  }
  brindlow::core::ListVectorsPage page;
  for (size_t i = 0; i < kVectors && i < data.rows; i++) {
    const float* row = data.Row(i);
    char id[16];
    std::snprintf(id, sizeof(id), "fm-%05zu", i);
    page.vectors.push_back(brindlow::index::Vector{id, std::vector<double>(row, row + data.dim), {}});
  }

  double project_best = 1e300, write_best = 1e300;
  size_t edges = 0, bytes = 0;
  for (int p = 0; p < passes; p++) {
    double start = ThreadSeconds();
    brindlow::api::VectorMap map = brindlow::api::ProjectVectors(page);
    project_best = std::min(project_best, ThreadSeconds() - start);
    edges = map.edges.size();

    std::string text;
    start = ThreadSeconds();
    brindlow::JsonWriter w(&text);
    brindlow::api::WriteVectorMapJSON(w, map);
    write_best = std::min(write_best, ThreadSeconds() - start);
    bytes = text.size();
  }
  std::printf("vector map of %zu vectors x %zu values: %zu edges, %zu bytes of JSON\n", page.vectors.size(), data.dim,
              edges, bytes);
  std::printf("project and edges: %.3f ms   write JSON: %.3f ms\n", project_best * 1e3, write_best * 1e3);
  PrintResult("vector_map_project_over_write", project_best / write_best, 1.0, Bar::kAtMost);
  return 0;
}
