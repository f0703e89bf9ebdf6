// Kernel throughput at the dimensions that matter, next to the plain loop.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "vector/distance.h"

namespace {

using namespace brindlow::vector;

// n floats drawn uniformly from [-1, 1) by a seeded generator, so every run benchmarks the same
// data.
std::vector<float> RandomList(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Baseline: the plain-loop distance, one distance counted per iteration.
void BM_Reference(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto a = RandomList(n, 1), b = RandomList(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(SquaredEuclideanDistance32Reference(a, b));
  state.SetItemsProcessed(state.iterations());
}

// The same-length kernel on the same pair of inputs, so its rate compares directly with the
// baseline.
void BM_SameLen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto a = RandomList(n, 1), b = RandomList(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(SquaredEuclideanDistance32SameLen(a, b));
  state.SetItemsProcessed(state.iterations());
}

// Four stored vectors against one query per call, so each iteration counts four distances.
void BM_X4(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto a0 = RandomList(n, 1), a1 = RandomList(n, 3), a2 = RandomList(n, 4), a3 = RandomList(n, 5);
  auto b = RandomList(n, 2);
  for (auto _ : state) benchmark::DoNotOptimize(SquaredEuclideanDistance32x4SameLen(a0, a1, a2, a3, b));
  state.SetItemsProcessed(state.iterations() * 4);  // distances
}

// The four vectors are loaded into the block once, before the loop, so only Distances is timed.
void BM_Block4(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto a0 = RandomList(n, 1), a1 = RandomList(n, 3), a2 = RandomList(n, 4), a3 = RandomList(n, 5);
  auto b = RandomList(n, 2);
  QueryBlock4 block;
  block.Assign(a0, a1, a2, a3);
  for (auto _ : state) benchmark::DoNotOptimize(block.Distances(b));
  state.SetItemsProcessed(state.iterations() * 4);  // distances
}

// Two queries against the four loaded vectors per call, which makes eight distances per iteration.
void BM_Block4Pair(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto a0 = RandomList(n, 1), a1 = RandomList(n, 3), a2 = RandomList(n, 4), a3 = RandomList(n, 5);
  auto b0 = RandomList(n, 2), b1 = RandomList(n, 6);
  QueryBlock4 block;
  block.Assign(a0, a1, a2, a3);
  for (auto _ : state) benchmark::DoNotOptimize(block.Distances2(b0, b1));
  state.SetItemsProcessed(state.iterations() * 8);  // distances
}

// 784 is the Fashion-MNIST dimension; 128 and 1536 bracket it.
BENCHMARK(BM_Reference)->Arg(128)->Arg(784)->Arg(1536);
BENCHMARK(BM_SameLen)->Arg(128)->Arg(784)->Arg(1536);
BENCHMARK(BM_X4)->Arg(128)->Arg(784)->Arg(1536);
BENCHMARK(BM_Block4)->Arg(128)->Arg(784)->Arg(1536);
BENCHMARK(BM_Block4Pair)->Arg(128)->Arg(784)->Arg(1536);

}  // namespace

// Google Benchmark's main runs every registered benchmark and parses its flags.
BENCHMARK_MAIN();
