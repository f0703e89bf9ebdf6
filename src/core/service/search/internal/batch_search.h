// Batch search: the prepared form of a query and how a batch is spread over
// workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/service/search/internal/top_k.h"

namespace brindlow::core {

// One validated query of a batch. The lists live in pooled buffers of the
// service and are handed back when the batch ends.
struct PreparedBatchQuery {
  std::string id;                 // trimmed, or "query-<position>"
  const std::vector<double>* vals = nullptr;  // ANN batch: the caller's values or vals64
  std::vector<double> vals64;     // ANN batch: double copy of single-precision values
  bool pooled64 = false;          // vals64 came from the double pool
  std::span<const float> vals32;  // exact batch: a stretch of the batch's flat buffer
  int64_t k = 0;
  TopKAccumulator acc;
};

// Workers of an ANN batch of n queries: one per usable processor, at most 8
// (each runs whole searches, which already fan out inside the index) and
// never more than there are queries.
int ANNBatchWorkers(size_t n, int processors);

// How an exact batch of n queries is split. Each worker scans every stored
// vector once for its chunk, so a worker is only worth starting for at least
// four queries; below 8 queries or on one processor the caller scans alone.
struct ExactBatchPlan {
  size_t workers = 1;  // 1: the calling thread scans the whole batch
  size_t chunk = 0;    // queries per worker, a multiple of 4 when parallel
};
ExactBatchPlan PlanExactBatch(size_t n, int processors);

}  // namespace brindlow::core
