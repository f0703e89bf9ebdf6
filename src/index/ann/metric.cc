/*
 * Computes distances between one query and rows of floats under three metrics: squared L2, negated
 * inner product and cosine distance, so that a smaller value means nearer. RowDistance is the
 * reference order; the AVX and AVX-512 batch kernels put one row in each lane and add one position
 * at a time, so each lane follows that row's sequence of multiplies and adds. PrepareLeft must run
 * first to widen the query to double and, for cosine, sum its squared norm. BatchDistances picks
 * the widest kernel the CPU offers once and caches it, and quantized rows are decoded from 8-bit
 * codes into float scratch before taking the same batch path.
 */
#include "index/ann/metric.h"

#include <algorithm>
#include <cassert>
#include <cmath>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brindlow::ann {
namespace {

// Turns a dot product and two squared norms into 1 minus the cosine; a zero norm on either side
// gives 1 instead of dividing by zero. Example: dot 2, nl 4, nr 1 gives 1 - 2 / (2 * 1) = 0.
double FinishCosine(double dot, double nl, double nr) {
  if (nl == 0 || nr == 0) return 1;
  return 1 - dot / (std::sqrt(nl) * std::sqrt(nr));
}

// One row, the reference order.
double RowDistance(Metric m, const WideLeft& left, const float* row) {
  // left.norm is the query's squared norm from PrepareLeft, so only the row's norm is summed here;
  // each float of the row is widened to double before use.
  const double* l = left.values;
  switch (m) {
    case Metric::kCosine: {
      double dot = 0, nr = 0;
      for (size_t j = 0; j < left.dim; ++j) {
        const double r = row[j];
        dot += l[j] * r;
        nr += r * r;
      }
      return FinishCosine(dot, left.norm, nr);
    }
    case Metric::kInnerProduct: {
      double sum = 0;
      for (size_t j = 0; j < left.dim; ++j) sum += l[j] * static_cast<double>(row[j]);
      // Negated so that a larger inner product sorts as a smaller distance.
      return -sum;
    }
    case Metric::kL2:
    default: {
      double sum = 0;
      for (size_t j = 0; j < left.dim; ++j) {
        const double e = l[j] - static_cast<double>(row[j]);
        sum += e * e;
      }
      return sum;
    }
  }
}

#if defined(__x86_64__)

// One position of four rows (p) against the left value (q), into the
// lane sums of their metric.
template <Metric M>
__attribute__((target("avx"), always_inline)) inline void Step(__m256d& sum, __m256d& norm, __m256d p, __m256d q) {
  // p holds one position of four rows and q the same query value in every lane; cosine also
  // accumulates each row's squared norm in norm, which the other metrics leave at zero.
  if constexpr (M == Metric::kL2) {
    const __m256d e = _mm256_sub_pd(q, p);
    sum = _mm256_add_pd(sum, _mm256_mul_pd(e, e));
  } else if constexpr (M == Metric::kInnerProduct) {
    sum = _mm256_add_pd(sum, _mm256_mul_pd(q, p));
  } else {
    sum = _mm256_add_pd(sum, _mm256_mul_pd(q, p));
    norm = _mm256_add_pd(norm, _mm256_mul_pd(p, p));
  }
}

// G groups of four rows; lane k of group g is row 4g + k. Each lane runs the
// reference order of its own row: one position at a time into its own sums.
template <Metric M, int G>
__attribute__((target("avx"))) void BatchAvx(const WideLeft& left, const float* const* rows, double* out) {
  const size_t dim = left.dim;
  // dim rounded down to a multiple of 4, e.g. 4 for dim 7; positions from limit on are read one at
  // a time by the second loop.
  const size_t limit = dim - dim % 4;
  const double* l = left.values;
  __m256d sum[G], norm[G];
  for (int g = 0; g < G; ++g) sum[g] = norm[g] = _mm256_setzero_pd();


  size_t j = 0;
  for (; j < limit; j += 4) {
    for (int g = 0; g < G; ++g) {
      const float* const* r = rows + 4 * g;
      __m128 a0 = _mm_loadu_ps(r[0] + j);
      __m128 a1 = _mm_loadu_ps(r[1] + j);
      __m128 a2 = _mm_loadu_ps(r[2] + j);
      __m128 a3 = _mm_loadu_ps(r[3] + j);
      _MM_TRANSPOSE4_PS(a0, a1, a2, a3);  // ak = position j+k of the four rows
      // Positions are added in ascending order j, j+1, j+2, j+3, the same order as the reference
      // loop.
      Step<M>(sum[g], norm[g], _mm256_cvtps_pd(a0), _mm256_broadcast_sd(l + j));
      Step<M>(sum[g], norm[g], _mm256_cvtps_pd(a1), _mm256_broadcast_sd(l + j + 1));
      Step<M>(sum[g], norm[g], _mm256_cvtps_pd(a2), _mm256_broadcast_sd(l + j + 2));
      Step<M>(sum[g], norm[g], _mm256_cvtps_pd(a3), _mm256_broadcast_sd(l + j + 3));
    }
  }
  for (; j < dim; ++j) {
    for (int g = 0; g < G; ++g) {
      const float* const* r = rows + 4 * g;
      // Tail positions are gathered one row at a time, e.g. positions 4 to 6 for dim 7.
      Step<M>(sum[g], norm[g], _mm256_cvtps_pd(_mm_setr_ps(r[0][j], r[1][j], r[2][j], r[3][j])),
              _mm256_broadcast_sd(l + j));
    }
  }
  // Lane sums are spilled to aligned arrays and finished one lane at a time, so out receives its
  // 4G entries in row order.
  alignas(32) double s[4], n[4];
  for (int g = 0; g < G; ++g) {
    _mm256_store_pd(s, sum[g]);
    _mm256_store_pd(n, norm[g]);
    for (int k = 0; k < 4; ++k) {
      double d;
      if constexpr (M == Metric::kL2) {
        d = s[k];
      } else if constexpr (M == Metric::kInnerProduct) {
        d = -s[k];
      } else {
        d = FinishCosine(s[k], left.norm, n[k]);
      }
      out[4 * g + k] = d;
    }
  }
}

template <Metric M>
void BatchAvxAll(const WideLeft& left, const float* const* rows, size_t n, double* out) {
  size_t i = 0;
  // Full passes take eight rows as two groups; out receives exactly n values in all.
  for (; i + 8 <= n; i += 8) BatchAvx<M, 2>(left, rows + i, out + i);
  if (i == n) return;
  // The last rows, padded with copies of the first so every lane reads a row.
  const float* pad[8];
  double pad_out[8];
  const size_t rest = n - i;
  // Example: n = 11 leaves rest 3, so pad holds rows 8, 9, 10 and then row 8 five more times; the
  // extra results land in pad_out and are dropped.
  for (size_t k = 0; k < 8; ++k) pad[k] = rows[i + (k < rest ? k : 0)];
  // Four or fewer leftover rows need only one group, half the work of two.
  if (rest <= 4) {
    BatchAvx<M, 1>(left, pad, pad_out);
  } else {
    BatchAvx<M, 2>(left, pad, pad_out);
  }
  for (size_t k = 0; k < rest; ++k) out[i + k] = pad_out[k];
}

// Decodes eight codes per pass as lo + span * code / 255: span * code is formed in float, scaled
// by 1/255 in double, narrowed back to float and then added to lo; leftover positions use the
// scalar formula.
__attribute__((target("avx2"))) void DecodeAvx2(const uint8_t* codes, const float* lo, const float* span,
                                                size_t dim, float* out) {
  const __m256d inv = _mm256_set1_pd(1.0 / 255.0);
  size_t j = 0;
  for (; j + 8 <= dim; j += 8) {
    // A 64-bit load, so exactly the eight code bytes from position j are read.
    const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + j));
    const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(raw));
    const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(span + j), c);
    const __m128 q0 = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(p)), inv));
    const __m128 q1 = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)), inv));
    _mm256_storeu_ps(out + j, _mm256_add_ps(_mm256_loadu_ps(lo + j), _mm256_set_m128(q1, q0)));
  }
  for (; j < dim; ++j) out[j] = lo[j] + (span[j] * static_cast<float>(codes[j])) / 255.0f;
}

// AVX-512: eight rows per register. Two rows share each 256-bit load (one
// per 128-bit half), so one in-lane transpose yields a position of eight
// rows; this halves the shuffles per distance, which bound the AVX form.
template <Metric M>
__attribute__((target("avx512f"), always_inline)) inline void Step512(__m512d& sum, __m512d& norm, __m512d p,
                                                                      __m512d q) {
  if constexpr (M == Metric::kL2) {
    const __m512d e = _mm512_sub_pd(q, p);
    sum = _mm512_add_pd(sum, _mm512_mul_pd(e, e));
  } else if constexpr (M == Metric::kInnerProduct) {
    sum = _mm512_add_pd(sum, _mm512_mul_pd(q, p));
  } else {
    sum = _mm512_add_pd(sum, _mm512_mul_pd(q, p));
    norm = _mm512_add_pd(norm, _mm512_mul_pd(p, p));
  }
}

// Two rows' four values at one position range, one row per 128-bit half.
__attribute__((target("avx512f"), always_inline)) inline __m256 LoadPair(const float* lo, const float* hi) {
  // The lower 128 bits take lo's four values and the upper 128 bits hi's.
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}

template <Metric M, int G>
__attribute__((target("avx512f"))) void BatchAvx512(const WideLeft& left, const float* const* rows, double* out) {
  const size_t dim = left.dim;
  const size_t limit = dim - dim % 4;
  const double* l = left.values;
  __m512d sum[G], norm[G];
  for (int g = 0; g < G; ++g) sum[g] = norm[g] = _mm512_setzero_pd();
  size_t j = 0;
  for (; j < limit; j += 4) {
    for (int g = 0; g < G; ++g) {
      const float* const* r = rows + 8 * g;
      // Pairs row k with row k+4, so after the in-half transpose the lower half holds rows 0 to 3
      // and the upper half rows 4 to 7.
      const __m256 a0 = LoadPair(r[0] + j, r[4] + j);
      const __m256 a1 = LoadPair(r[1] + j, r[5] + j);
      const __m256 a2 = LoadPair(r[2] + j, r[6] + j);
      const __m256 a3 = LoadPair(r[3] + j, r[7] + j);
      // Unpacks interleave within each 128-bit half: t0 is r0[j], r1[j], r0[j+1], r1[j+1] in the
      // lower half and the same for rows 4 and 5 in the upper half.
      const __m256 t0 = _mm256_unpacklo_ps(a0, a1);
      const __m256 t1 = _mm256_unpackhi_ps(a0, a1);
      const __m256 t2 = _mm256_unpacklo_ps(a2, a3);
      const __m256 t3 = _mm256_unpackhi_ps(a2, a3);
      // ck = position j+k of rows 0..7, in lane order.
      const __m256 c0 = _mm256_shuffle_ps(t0, t2, 0x44);
      // 0x44 picks elements 0 and 1 of each source in each half and 0xEE elements 2 and 3, so c0
      // gets position j and c1 position j+1 of rows 0 to 3 from t0 and t2.
      const __m256 c1 = _mm256_shuffle_ps(t0, t2, 0xEE);
      const __m256 c2 = _mm256_shuffle_ps(t1, t3, 0x44);
      const __m256 c3 = _mm256_shuffle_ps(t1, t3, 0xEE);
      Step512<M>(sum[g], norm[g], _mm512_cvtps_pd(c0), _mm512_set1_pd(l[j]));
      Step512<M>(sum[g], norm[g], _mm512_cvtps_pd(c1), _mm512_set1_pd(l[j + 1]));
      Step512<M>(sum[g], norm[g], _mm512_cvtps_pd(c2), _mm512_set1_pd(l[j + 2]));
      Step512<M>(sum[g], norm[g], _mm512_cvtps_pd(c3), _mm512_set1_pd(l[j + 3]));
    }
  }
  for (; j < dim; ++j) {
    for (int g = 0; g < G; ++g) {
      const float* const* r = rows + 8 * g;
      // A tail position for all eight rows of the group, gathered one value at a time.
      const __m256 c = _mm256_setr_ps(r[0][j], r[1][j], r[2][j], r[3][j], r[4][j], r[5][j], r[6][j], r[7][j]);
      Step512<M>(sum[g], norm[g], _mm512_cvtps_pd(c), _mm512_set1_pd(l[j]));
    }
  }
  // Aligned to 64 bytes because _mm512_store_pd needs that alignment.
  alignas(64) double s[8], nr[8];
  for (int g = 0; g < G; ++g) {
    _mm512_store_pd(s, sum[g]);
    _mm512_store_pd(nr, norm[g]);
    for (int k = 0; k < 8; ++k) {
      double d;
      if constexpr (M == Metric::kL2) {
        d = s[k];
      } else if constexpr (M == Metric::kInnerProduct) {
        d = -s[k];
      } else {
        d = FinishCosine(s[k], left.norm, nr[k]);
      }
      out[8 * g + k] = d;
    }
  }
}

// Each register is one chain of dependent adds, so a pass costs about the
// same for one row as for eight: up to 32 rows go in one pass.
template <Metric M>
void BatchAvx512All(const WideLeft& left, const float* const* rows, size_t n, double* out) {
  size_t i = 0;
  // Four groups of eight rows per full pass.
  for (; i + 32 <= n; i += 32) BatchAvx512<M, 4>(left, rows + i, out + i);
  if (i == n) return;
  const float* pad[32];
  double pad_out[32];
  const size_t rest = n - i;
  // Leftover rows are padded with copies of row i; e.g. n = 45 leaves rest 13, which takes two
  // groups: rows 32 to 44 plus three copies of row 32.
  for (size_t k = 0; k < 32; ++k) pad[k] = rows[i + (k < rest ? k : 0)];
  // The group count is the smallest that covers rest in steps of eight rows.
  if (rest <= 8) {
    BatchAvx512<M, 1>(left, pad, pad_out);
  } else if (rest <= 16) {
    BatchAvx512<M, 2>(left, pad, pad_out);
  } else if (rest <= 24) {
    BatchAvx512<M, 3>(left, pad, pad_out);
  } else {
    BatchAvx512<M, 4>(left, pad, pad_out);
  }
  for (size_t k = 0; k < rest; ++k) out[i + k] = pad_out[k];
}

// The same decode as DecodeAvx2, sixteen codes per pass from one 128-bit load; the float product
// is split into two halves of eight for the double-precision scaling, then joined back before
// adding lo.
__attribute__((target("avx512f"))) void DecodeAvx512(const uint8_t* codes, const float* lo, const float* span,
                                                    size_t dim, float* out) {
  const __m512d inv = _mm512_set1_pd(1.0 / 255.0);
  size_t j = 0;
  for (; j + 16 <= dim; j += 16) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes + j));
    const __m512 c = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(raw));
    const __m512 p = _mm512_mul_ps(_mm512_loadu_ps(span + j), c);
    const __m256 q0 = _mm512_cvtpd_ps(_mm512_mul_pd(_mm512_cvtps_pd(_mm512_castps512_ps256(p)), inv));
    const __m256 q1 = _mm512_cvtpd_ps(
        _mm512_mul_pd(_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(p), 1))), inv));
    const __m512 q = _mm512_castpd_ps(
        _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_castps_pd(q0)), _mm256_castps_pd(q1), 1));
    _mm512_storeu_ps(out + j, _mm512_add_ps(_mm512_loadu_ps(lo + j), q));
  }
  for (; j < dim; ++j) out[j] = lo[j] + (span[j] * static_cast<float>(codes[j])) / 255.0f;
}

bool HaveAvx512() {
  // Function-local statics query the CPU once, on first call, with thread-safe initialisation.
  static const bool kHave = __builtin_cpu_supports("avx512f");
  return kHave;
}

bool HaveAvx2() {
  static const bool kHave = __builtin_cpu_supports("avx2");
  return kHave;
}

bool HaveAvx() {
  static const bool kHave = __builtin_cpu_supports("avx");
  return kHave;
}

#endif

}  // namespace

// Any other name, including an empty or misspelt one, gives L2.
Metric ParseMetric(std::string_view name) {
  if (name == "cosine") return Metric::kCosine;
  if (name == "inner_product") return Metric::kInnerProduct;
  return Metric::kL2;
}

// Values outside the three known metrics are named l2, matching ParseMetric's fallback.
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

// The returned WideLeft points into scratch, so scratch must outlive it and must not be resized
// while it is in use. The squared norm is summed only for cosine; for the other metrics it is 0.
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

// A single-pair distance that needs no PrepareLeft: it widens both sides itself and sums both
// norms for cosine. Only left.size() positions are compared, so any extra positions of right are
// ignored.
double MetricDistance32(Metric m, std::span<const float> left, std::span<const float> right) {
  assert(right.size() >= left.size());
  double dot = 0, nl = 0, nr = 0, sum = 0;
  for (size_t j = 0; j < left.size(); ++j) {
    const double l = left[j], r = right[j];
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
      return FinishCosine(dot, nl, nr);
    case Metric::kInnerProduct:
      return -sum;
    case Metric::kL2:
    default:
      return sum;
  }
}

// Prefers AVX-512, then AVX2, else the scalar formula; each path writes dim floats to out.
void DecodeCodes(const uint8_t* codes, const float* lo, const float* span, size_t dim, float* out) {
#if defined(__x86_64__)
  if (HaveAvx512()) return DecodeAvx512(codes, lo, span, dim, out);
  if (HaveAvx2()) return DecodeAvx2(codes, lo, span, dim, out);
#endif
  for (size_t j = 0; j < dim; ++j) out[j] = lo[j] + (span[j] * static_cast<float>(codes[j])) / 255.0f;
}

// The batch kernels need only AVX, not AVX2, so a CPU with AVX but no AVX2 still gets the
// four-lane kernel.
KernelLevel BestKernelLevel() {
#if defined(__x86_64__)
  if (HaveAvx512()) return KernelLevel::kAvx512;
  if (HaveAvx()) return KernelLevel::kAvx;
#endif
  return KernelLevel::kScalar;
}

void BatchDistances(Metric m, const WideLeft& left, const float* const* rows, size_t n, double* out) {
  // Chosen on the first call and reused by every later call.
  static const KernelLevel kBest = BestKernelLevel();
  BatchDistancesAt(kBest, m, left, rows, n, out);
}

// Runs the kernel of the given level without checking the CPU, so a caller must pass a level the
// CPU supports, as BestKernelLevel returns. A zero dimension, kScalar or a non-x86 build falls
// through to the per-row reference loop; n of 0 writes nothing.
void BatchDistancesAt(KernelLevel level, Metric m, const WideLeft& left, const float* const* rows, size_t n,
                      double* out) {
  if (n == 0) return;
#if defined(__x86_64__)
  if (level == KernelLevel::kAvx512 && left.dim > 0) {
    switch (m) {
      case Metric::kCosine:
        return BatchAvx512All<Metric::kCosine>(left, rows, n, out);
      case Metric::kInnerProduct:
        return BatchAvx512All<Metric::kInnerProduct>(left, rows, n, out);
      case Metric::kL2:
        return BatchAvx512All<Metric::kL2>(left, rows, n, out);
    }
  }
  if (level == KernelLevel::kAvx && left.dim > 0) {
    switch (m) {
      case Metric::kCosine:
        return BatchAvxAll<Metric::kCosine>(left, rows, n, out);
      case Metric::kInnerProduct:
        return BatchAvxAll<Metric::kInnerProduct>(left, rows, n, out);
      case Metric::kL2:
        return BatchAvxAll<Metric::kL2>(left, rows, n, out);
    }
  }
#endif
  for (size_t i = 0; i < n; ++i) out[i] = RowDistance(m, left, rows[i]);
}

// Each codes[i] is one row of dim 8-bit codes, decoded against the per-position lo and span that
// all rows share before the float batch path scores the rows.
void BatchDistancesQuantized(Metric m, const WideLeft& left, const uint8_t* const* codes, const float* lo,
                             const float* span, size_t n, std::vector<float>& scratch, std::vector<const float*>& rows,
                             double* out) {
  if (n == 0) return;
  const size_t dim = left.dim;
  // Scratch and rows grow to fit and are never shrunk, so a caller that reuses them avoids
  // allocating on later calls; row i is decoded into scratch from i*dim up to (i+1)*dim.
  if (scratch.size() < n * dim) scratch.resize(n * dim);
  if (rows.size() < n) rows.resize(n);
  for (size_t i = 0; i < n; ++i) {
    float* row = scratch.data() + i * dim;
    DecodeCodes(codes[i], lo, span, dim, row);
    rows[i] = row;
  }
  BatchDistances(m, left, rows.data(), n, out);
}

}  // namespace brindlow::ann
