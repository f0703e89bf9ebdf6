// Approximate distances from a query to rows of 8-bit codes, for the
// traversal of a quantised graph.
//
// A row's code c_j stands for lo_j + span_j * c_j / 255. Decoding each row to
// floats and summing in double precision (batch_distance.h) is what a
// quantised index reports; the traversal only ranks candidates, and its
// caller re-scores what it keeps, so here the codes are widened in registers
// and summed in single precision, several rows per pass:
//   l2             sum of (x_j - scale_j * c_j)^2,  x = query - lo
//   inner_product  -(bias + sum of x_j * c_j),     x = query * scale,
//                                                  bias = sum of query * lo
//   cosine         1 - dot / (|query| |row|), the row decoded as
//                  lo + scale * c; 1 when a norm is 0
// with scale_j = span_j / 255. Results agree with the decoded double form to
// single-precision rounding, not bit for bit, and differ between levels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/batch_distance.h"
#include "vector/kernel_level.h"

namespace brindlow::vector {

// A query prepared against one set of code ranges. Reused between searches
// without allocating once its buffers have grown.
struct CodeQuery {
  Metric metric = Metric::kL2;
  size_t dim = 0;
  std::vector<float> x;      // per metric, as above
  std::vector<float> scale;  // span / 255
  std::vector<float> lo;     // the minima (cosine only)
  double bias = 0;           // inner product only
  double norm = 0;           // the query's squared norm (cosine only)
};

// Fills out for query against per-dimension minima lo and spans (max - min),
// each of query.size() values.
void PrepareCodeQuery(Metric m, std::span<const float> query, const float* lo, const float* span, CodeQuery& out);

// out[i] = the approximate distance from q to codes[i] (q.dim codes each).
void CodeDistances(const CodeQuery& q, const uint8_t* const* codes, size_t n, double* out);
// CodeDistances at a given level, which must not exceed BestKernelLevel().
void CodeDistancesAt(KernelLevel level, const CodeQuery& q, const uint8_t* const* codes, size_t n, double* out);

}  // namespace brindlow::vector
