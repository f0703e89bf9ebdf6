// The distances of the graph index, and their batch kernels.
//
// Every metric widens each element to double precision and sums position by
// position in one running sum, left to right:
//   l2             sum of (l - r)^2, no square root
//   inner_product  -(sum of l * r)
//   cosine         1 - dot / (sqrt(|l|^2) * sqrt(|r|^2)); 1 when a norm is 0
// The batch kernels compute several right-hand rows at once, one row per
// vector lane, each lane keeping that same order, so they agree bit for bit
// with the one-pair form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vector/kernel_level.h"

namespace brindlow::vector {

// The values index the kernel tables: keep them dense from 0.
enum class Metric { kL2 = 0, kCosine = 1, kInnerProduct = 2 };

// "cosine" and "inner_product" exactly; anything else is l2.
Metric ParseMetric(std::string_view name);
std::string_view MetricName(Metric m);

// The distance over the left list's length; right is at least as long.
double MetricDistance32(Metric m, std::span<const float> left, std::span<const float> right);

// A left operand prepared for batch kernels: widened once, with its squared
// norm for cosine.
struct WideLeft {
  const double* values = nullptr;
  size_t dim = 0;
  double norm = 0;  // sum of squares, position by position (cosine only)
};

// Widens left into scratch (resized to its length) and fills the norm.
WideLeft PrepareLeft(Metric m, std::span<const float> left, std::vector<double>& scratch);

// out[i] = distance from left to rows[i] for i < n; each row holds at least
// left.dim values.
void BatchDistances(Metric m, const WideLeft& left, const float* const* rows, size_t n, double* out);

// BatchDistances at a given level, which must not exceed BestKernelLevel().
void BatchDistancesAt(KernelLevel level, Metric m, const WideLeft& left, const float* const* rows, size_t n,
                      double* out);

// Decodes one row of 8-bit codes: out[j] = lo[j] + (span[j] * code[j]) / 255
// in single precision, span[j] being max[j] - min[j]. The vectorised form
// divides by multiplying by 1/255 in double precision and rounding back,
// which gives the correctly rounded quotient for every finite float.
void DecodeCodes(const uint8_t* codes, const float* lo, const float* span, size_t dim, float* out);
// DecodeCodes at a given level, which must not exceed BestKernelLevel().
void DecodeCodesAt(KernelLevel level, const uint8_t* codes, const float* lo, const float* span, size_t dim,
                   float* out);

// Rows BatchDistancesQuantized decodes before measuring them: one full pass
// of the widest batch kernel, small enough to stay in the first-level cache
// between the decode and the sums (a whole search's candidates decoded at
// once went out to memory and back).
inline constexpr size_t kQuantizedBlockRows = 32;

// out[i] = distance from left to the decoded codes of row i (dim codes per
// row, decoded as DecodeCodes does). Rows are decoded into scratch
// kQuantizedBlockRows at a time, and each block measured in one kernel pass;
// a row's distance does not depend on the rows beside it.
void BatchDistancesQuantized(Metric m, const WideLeft& left, const uint8_t* const* codes, const float* lo,
                             const float* span, size_t n, std::vector<float>& scratch, std::vector<const float*>& rows,
                             double* out);

}  // namespace brindlow::vector
