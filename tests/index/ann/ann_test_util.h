// Helpers shared by the graph index tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "index/ann/graph/graph_index.h"
#include "vector/batch_distance.h"

namespace brindlow::ann::testing {

inline std::vector<std::vector<double>> RandomVectors(size_t n, size_t dim, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-1, 1);
  std::vector<std::vector<double>> out(n, std::vector<double>(dim));
  for (auto& v : out) {
    for (auto& x : v) x = dist(gen);
  }
  return out;
}

// The IDs of the k nearest by a full scan with the index's own metric.
inline std::vector<int64_t> BruteForce(const std::vector<std::vector<double>>& data, const std::vector<double>& q,
                                       size_t k, vector::Metric m) {
  std::vector<std::pair<double, int64_t>> all;
  std::vector<float> q32(q.begin(), q.end());
  for (size_t i = 0; i < data.size(); ++i) {
    std::vector<float> v(data[i].begin(), data[i].end());
    all.emplace_back(vector::MetricDistance32(m, q32, v), static_cast<int64_t>(i));
  }
  std::partial_sort(all.begin(), all.begin() + k, all.end());
  std::vector<int64_t> ids;
  for (size_t i = 0; i < k; ++i) ids.push_back(all[i].second);
  return ids;
}

}  // namespace brindlow::ann::testing
