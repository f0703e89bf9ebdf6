// The kernels of one instruction-set level, as one table of function
// pointers, and the scalar pieces the vectorised kernels share for their
// tails. Private to the vector module: callers use distance.h,
// batch_distance.h and distance64.h.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "vector/batch_distance.h"
#include "vector/code_distance.h"
#include "vector/distance.h"
#include "vector/distance64.h"
#include "vector/kernel_level.h"

namespace brindlow::vector::internal {

inline constexpr size_t kMetricCount = 3;

struct KernelTable {
  // Exact scan (distance.h), single-precision differences summed in groups
  // of four.
  double (*same_len32)(const float* a, const float* b, size_t n);
  // The same with b's values little-endian at any byte alignment (a little-
  // endian host: the big-endian one takes SameLenScalarPacked).
  double (*same_len32_packed)(const float* a, const unsigned char* b, size_t n);
  std::array<double, 4> (*x4_same_len32)(const float* a0, const float* a1, const float* a2, const float* a3,
                                         const float* b, size_t n);
  // q holds position j of query r at q[4j + r].
  std::array<double, 4> (*block4)(const float* q, const float* b, size_t n);
  // The four distances to b0 in out[0..3], to b1 in out[4..7].
  void (*block4_pair)(const float* q, const float* b0, const float* b1, size_t n, double* out);

  // Graph metrics (batch_distance.h), indexed by Metric; left.dim > 0, n > 0.
  std::array<void (*)(const WideLeft& left, const float* const* rows, size_t n, double* out), kMetricCount> batch;
  void (*decode_codes)(const uint8_t* codes, const float* lo, const float* span, size_t dim, float* out);
  // Approximate distances to code rows (code_distance.h); n > 0.
  void (*code_batch)(const CodeQuery& q, const uint8_t* const* codes, size_t n, double* out);

  // Double-precision rows (distance64.h).
  void (*l2_rows64)(const double* q, const double* rows, size_t n, size_t dim, double* out);
  // The same over blocked rows (distance64.h); n > 0.
  void (*l2_blocks64)(const double* q, const double* blocks, size_t n, size_t dim, double* out);
};

// The table of one level; levels above BestKernelLevel() must not be called.
const KernelTable& KernelsAt(KernelLevel level);

// The best level's table, chosen on first use and kept.
inline const KernelTable& Kernels() {
  static const KernelTable& table = KernelsAt(BestKernelLevel());
  return table;
}

// Each level's entries; a level without a kernel of its own borrows a lower
// level's.
KernelTable ScalarKernels();
#if defined(__x86_64__)
KernelTable AvxKernels();     // the scalar decode
KernelTable Avx2Kernels();    // AvxKernels() with the AVX2 decode
KernelTable Avx512Kernels();  // over Avx2Kernels()
#endif

// ---- scalar pieces shared by every level ----

// The squared single-precision difference, widened.
inline double Sq(float a, float b) {
  const double e = static_cast<double>(a - b);
  return e * e;
}

// The exact-scan summation order itself, one pair at a time: the reference
// of every single-precision kernel. B is a float pointer or packed values
// (distance.h): anything that reads the i-th value as b[i].
template <typename B>
inline double SameLenScalarOver(const float* a, B b, size_t n) {
  double sum = 0;
  const size_t limit = n - n % 4;
  size_t i = 0;
  for (; i < limit; i += 4) {
    const double group = Sq(a[i], b[i]) + Sq(a[i + 1], b[i + 1]) + Sq(a[i + 2], b[i + 2]) + Sq(a[i + 3], b[i + 3]);
    sum += group;
  }
  for (; i < n; ++i) sum += Sq(a[i], b[i]);
  return sum;
}
inline double SameLenScalar(const float* a, const float* b, size_t n) { return SameLenScalarOver(a, b, n); }
inline double SameLenScalarPacked(const float* a, PackedFloats b, size_t n) { return SameLenScalarOver(a, b, n); }

inline double FinishCosine(double dot, double nl, double nr) {
  if (nl == 0 || nr == 0) return 1;
  return 1 - dot / (std::sqrt(nl) * std::sqrt(nr));
}

// A pair of stored lists as two passes of a four-query kernel, for levels
// without a kernel that takes both at once.
template <std::array<double, 4> (*Block)(const float*, const float*, size_t)>
void Block4PairByTwo(const float* q, const float* b0, const float* b1, size_t n, double* out) {
  const std::array<double, 4> d0 = Block(q, b0, n);
  const std::array<double, 4> d1 = Block(q, b1, n);
  for (size_t r = 0; r < 4; ++r) {
    out[r] = d0[r];
    out[4 + r] = d1[r];
  }
}

// The squared Euclidean distance of two double-precision lists in position
// order.
inline double L2Pair64(const double* a, const double* b, size_t dim) {
  double sum = 0;
  for (size_t j = 0; j < dim; ++j) {
    const double d = a[j] - b[j];
    sum += d * d;
  }
  return sum;
}

// One code row decoded by the division form.
inline void DecodeTail(const uint8_t* codes, const float* lo, const float* span, size_t from, size_t dim,
                       float* out) {
  for (size_t j = from; j < dim; ++j) out[j] = lo[j] + (span[j] * static_cast<float>(codes[j])) / 255.0f;
}

// The positions from `from` of one code row, in single precision, added to
// the running sums; the scalar form and every vectorised tail.
template <Metric M>
inline void CodeTail(const CodeQuery& q, const uint8_t* row, size_t from, float& sum, float& norm) {
  const float* x = q.x.data();
  const float* s = q.scale.data();
  for (size_t j = from; j < q.dim; ++j) {
    const float c = static_cast<float>(row[j]);
    if constexpr (M == Metric::kL2) {
      const float e = x[j] - s[j] * c;
      sum += e * e;
    } else if constexpr (M == Metric::kInnerProduct) {
      sum += x[j] * c;
    } else {
      const float v = q.lo[j] + s[j] * c;
      sum += x[j] * v;
      norm += v * v;
    }
  }
}

// The distance from the finished sums.
template <Metric M>
inline double CodeFinish(const CodeQuery& q, double sum, double norm) {
  if constexpr (M == Metric::kL2) {
    return sum;
  } else if constexpr (M == Metric::kInnerProduct) {
    return -(q.bias + sum);
  } else {
    return FinishCosine(sum, q.norm, norm);
  }
}

// Kernel<M>::Run for the query's metric.
template <template <Metric> class Kernel>
void CodeBatchByMetric(const CodeQuery& q, const uint8_t* const* codes, size_t n, double* out) {
  switch (q.metric) {
    case Metric::kL2:
      Kernel<Metric::kL2>::Run(q, codes, n, out);
      break;
    case Metric::kInnerProduct:
      Kernel<Metric::kInnerProduct>::Run(q, codes, n, out);
      break;
    case Metric::kCosine:
      Kernel<Metric::kCosine>::Run(q, codes, n, out);
      break;
  }
}

// Floats in a 64-byte cache line, and how far ahead of the position summed
// the graph batch kernels ask for each row's lines.
inline constexpr size_t kFloatsPerLine = 16;
inline constexpr size_t kPrefetchAhead = 8 * kFloatsPerLine;

// Rows of a batch come from anywhere in a large arena: called once per line
// read, asks for each row's line kPrefetchAhead positions on.
inline void PrefetchRowsAhead(const float* const* rows, int count, size_t j, size_t dim) {
  if (j + kPrefetchAhead >= dim) return;
  for (int k = 0; k < count; ++k) __builtin_prefetch(rows[k] + j + kPrefetchAhead);
}

// Asks for the next rows' cache lines while the current ones are summed.
inline void PrefetchCodeRows(const uint8_t* const* codes, size_t count, size_t dim) {
  for (size_t r = 0; r < count; ++r) {
    for (size_t b = 0; b < dim; b += 64) __builtin_prefetch(codes[r] + b);
  }
}

}  // namespace brindlow::vector::internal
