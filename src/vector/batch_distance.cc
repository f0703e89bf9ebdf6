/*
 * Computes the metric distances in two ways. MetricDistance32 loops over one pair of lists in
 * double precision. The batch entry points pick a kernel table, either the detected best level or
 * a given one, and index its batch array by the metric's value. Callers widen the left operand
 * once with PrepareLeft and reuse it across batches. BatchDistancesQuantized decodes code rows
 * into float scratch a block at a time and passes each block to BatchDistances.
 */
#include "vector/batch_distance.h"

#include <algorithm>
#include <cassert>

#include "vector/internal/kernel_table.h"

namespace brindlow::vector {

using internal::Kernels;
using internal::KernelsAt;

Metric ParseMetric(std::string_view name) {
  if (name == "cosine") return Metric::kCosine;
  if (name == "inner_product") return Metric::kInnerProduct;
  return Metric::kL2;
}

std::string_view MetricName(Metric m) {
  switch (m) {
    case Metric::kCosine:
      return "cosine";
    case Metric::kInnerProduct:
      return "inner_product";
    case Metric::kL2:
    default:
      return "l2";
  }
}

// The norm is summed only for cosine and stays 0 for the other metrics. The returned WideLeft
// points into scratch, so it is valid only until scratch is resized or destroyed.
WideLeft PrepareLeft(Metric m, std::span<const float> left, std::vector<double>& scratch) {
  scratch.resize(left.size());
  double norm = 0;
  for (size_t j = 0; j < left.size(); ++j) {
    const double v = left[j];
    scratch[j] = v;
    if (m == Metric::kCosine) norm += v * v;
  }
  return WideLeft{scratch.data(), left.size(), norm};
}

double MetricDistance32(Metric m, std::span<const float> left, std::span<const float> right) {
  assert(right.size() >= left.size());
  double dot = 0, nl = 0, nr = 0, sum = 0;
  for (size_t j = 0; j < left.size(); ++j) {
    const double l = left[j], r = right[j];
    // The metric switch sits inside the loop so each metric keeps its single left-to-right running
    // sum. For cosine the three sums go to FinishCosine; for inner product the sum is negated, so
    // a larger dot product gives a smaller distance.
    switch (m) {
      case Metric::kCosine:
        dot += l * r;
        nl += l * l;
        nr += r * r;
        break;
      case Metric::kInnerProduct:
        sum += l * r;
        break;
      case Metric::kL2: {
        const double e = l - r;
        sum += e * e;
        break;
      }
    }
  }
  switch (m) {
    case Metric::kCosine:
      return internal::FinishCosine(dot, nl, nr);
    case Metric::kInnerProduct:
      return -sum;
    case Metric::kL2:
    default:
      return sum;
  }
}

void BatchDistances(Metric m, const WideLeft& left, const float* const* rows, size_t n, double* out) {
  // With n == 0 no table is touched and out is not written.
  if (n == 0) return;
  // An empty left operand has nothing to put in lanes.
  const internal::KernelTable& k = left.dim > 0 ? Kernels() : KernelsAt(KernelLevel::kScalar);
  k.batch[static_cast<size_t>(m)](left, rows, n, out);
}

void BatchDistancesAt(KernelLevel level, Metric m, const WideLeft& left, const float* const* rows, size_t n,
                      double* out) {
  if (n == 0) return;
  KernelsAt(left.dim > 0 ? level : KernelLevel::kScalar).batch[static_cast<size_t>(m)](left, rows, n, out);
}

void DecodeCodes(const uint8_t* codes, const float* lo, const float* span, size_t dim, float* out) {
  Kernels().decode_codes(codes, lo, span, dim, out);
}

void DecodeCodesAt(KernelLevel level, const uint8_t* codes, const float* lo, const float* span, size_t dim,
                   float* out) {
  KernelsAt(level).decode_codes(codes, lo, span, dim, out);
}

void BatchDistancesQuantized(Metric m, const WideLeft& left, const uint8_t* const* codes, const float* lo,
                             const float* span, size_t n, std::vector<float>& scratch, std::vector<const float*>& rows,
                             double* out) {
  if (n == 0) return;
  const size_t dim = left.dim;
  // Example: n = 70 gives block 32, scratch of 32 * dim floats, and passes of 32, 32 and 6 rows,
  // the last one writing out[64..69]. Scratch and rows only grow, so buffers that are reused stop
  // allocating.
  const size_t block = std::min(n, kQuantizedBlockRows);
  if (scratch.size() < block * dim) scratch.resize(block * dim);
  if (rows.size() < block) rows.resize(block);
  const internal::KernelTable& k = Kernels();
  for (size_t start = 0; start < n; start += block) {
    const size_t count = std::min(block, n - start);
    for (size_t i = 0; i < count; ++i) {
      float* row = scratch.data() + i * dim;
      k.decode_codes(codes[start + i], lo, span, dim, row);
      rows[i] = row;
    }
    BatchDistances(m, left, rows.data(), count, out + start);
  }
}

}  // namespace brindlow::vector
