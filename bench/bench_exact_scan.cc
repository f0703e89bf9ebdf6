// Exact k-NN scan of Fashion-MNIST: 60,000 stored images, the test images as
// queries, single-threaded, over contiguous rows read a few rows ahead. Prints queries per second for the plain loop of
// the summation order, for one query at a time through the vector kernels,
// and for four queries at a time, and checks all three give the same answers.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "fashion_mnist.h"
#include "vector/distance.h"

namespace {

using brindlow::bench::Dataset;
using namespace brindlow::vector;

constexpr size_t kK = 10;

// The k smallest (distance, row) pairs, kept sorted; a plain insertion into a
// tiny array beats a heap at k = 10.
struct TopK {
  std::array<std::pair<double, size_t>, kK> items;
  size_t size = 0;
  void Push(double d, size_t row) {
    if (size == kK && d >= items[kK - 1].first) return;
    size_t i = size < kK ? size++ : kK - 1;
    while (i > 0 && items[i - 1].first > d) {
      items[i] = items[i - 1];
      --i;
    }
    items[i] = {d, row};
  }
};

std::span<const float> Row(const Dataset& d, size_t i) { return {d.Row(i), d.dim}; }

std::vector<TopK> ScanPlain(const Dataset& base, const Dataset& q, size_t nq) {
  std::vector<TopK> out(nq);
  for (size_t i = 0; i < nq; ++i) {
    for (size_t r = 0; r < base.rows; ++r) out[i].Push(SquaredEuclideanDistance32Reference(Row(q, i), Row(base, r)), r);
  }
  return out;
}

// One query at a time: four stored rows fill the kernel's four lanes.
std::vector<TopK> ScanOne(const Dataset& base, const Dataset& q, size_t nq) {
  std::vector<TopK> out(nq);
  for (size_t i = 0; i < nq; ++i) {
    const auto query = Row(q, i);
    size_t r = 0;
    for (; r + 4 <= base.rows; r += 4) {
      if (r + 12 <= base.rows) Prefetch({base.Row(r + 8), 4 * base.dim});
      auto d = SquaredEuclideanDistance32x4SameLen(Row(base, r), Row(base, r + 1), Row(base, r + 2), Row(base, r + 3),
                                                   query);
      for (size_t j = 0; j < 4; ++j) out[i].Push(d[j], r + j);
    }
    for (; r < base.rows; ++r) out[i].Push(SquaredEuclideanDistance32SameLen(query, Row(base, r)), r);
  }
  return out;
}

// Four queries at a time: each stored row is read once for four distances.
std::vector<TopK> ScanFour(const Dataset& base, const Dataset& q, size_t nq) {
  std::vector<TopK> out(nq);
  QueryBlock4 block;
  for (size_t i = 0; i + 4 <= nq; i += 4) {
    block.Assign(Row(q, i), Row(q, i + 1), Row(q, i + 2), Row(q, i + 3));
    size_t r = 0;
    for (; r + 2 <= base.rows; r += 2) {
      if (r + 6 <= base.rows) Prefetch({base.Row(r + 4), 2 * base.dim});
      auto d = block.Distances2(Row(base, r), Row(base, r + 1));
      for (size_t j = 0; j < 4; ++j) out[i + j].Push(d[j], r);
      for (size_t j = 0; j < 4; ++j) out[i + j].Push(d[4 + j], r + 1);
    }
    for (; r < base.rows; ++r) {
      auto d = block.Distances(Row(base, r));
      for (size_t j = 0; j < 4; ++j) out[i + j].Push(d[j], r);
    }
  }
  return out;
}

template <typename F>
double QueriesPerSecond(F&& scan, size_t nq, std::vector<TopK>* result) {
  const auto start = std::chrono::steady_clock::now();
  *result = scan();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(nq) / secs;
}

bool Same(const std::vector<TopK>& a, const std::vector<TopK>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    for (size_t j = 0; j < kK; ++j) {
      if (a[i].items[j] != b[i].items[j]) return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Dataset base, queries;
  std::string err;
  if (!brindlow::bench::LoadFashionMNIST("train", &base, &err) ||
      !brindlow::bench::LoadFashionMNIST("t10k", &queries, &err)) {
    std::fprintf(stderr, "bench_exact_scan: %s\n", err.c_str());
    return 1;
  }
  const size_t nq = argc > 1 ? std::stoul(argv[1]) / 4 * 4 : 200;
  std::printf("exact scan: %zu stored x %zu dims, %zu queries, k=%zu, one thread\n", base.rows, base.dim, nq, kK);

  std::vector<TopK> plain, one, four;
  const double qps_plain = QueriesPerSecond([&] { return ScanPlain(base, queries, nq); }, nq, &plain);
  const double qps_one = QueriesPerSecond([&] { return ScanOne(base, queries, nq); }, nq, &one);
  const double qps_four = QueriesPerSecond([&] { return ScanFour(base, queries, nq); }, nq, &four);

  std::printf("  plain loop          %8.1f queries/s\n", qps_plain);
  std::printf("  one at a time       %8.1f queries/s  (%.2fx)\n", qps_one, qps_one / qps_plain);
  std::printf("  four at a time      %8.1f queries/s  (%.2fx)\n", qps_four, qps_four / qps_plain);
  if (!Same(plain, one) || !Same(plain, four)) {
    std::fprintf(stderr, "bench_exact_scan: the kernels disagree with the plain loop\n");
    return 1;
  }
  std::printf("  results identical across all three\n");
  return 0;
}
