// The AVX kernels (and the AVX2 decode). Every function carries its own
// target, so the rest of the program needs no vector flags; the dispatch
// calls them only on processors that have the instructions.
#include "vector/internal/kernel_table.h"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>

namespace brindlow::vector::internal {
namespace {

// ---- exact scan ----

// Where the kernels read b: an aligned list, or packed values at any byte
// alignment (the loads are unaligned either way).
inline __m128 Load4(const float* b, size_t i) { return _mm_loadu_ps(b + i); }
inline __m128 Load4(const unsigned char* b, size_t i) {
  return _mm_loadu_ps(reinterpret_cast<const float*>(b + 4 * i));
}
inline float At(const float* b, size_t i) { return b[i]; }
inline float At(const unsigned char* b, size_t i) { return PackedFloats{b, i + 1}[i]; }

// One pair: four groups at a time. After the transpose, lane g of register k
// holds the k-th difference of group g, so the vertical adds form each group
// value in its own order; the group values then join the sum one by one.
template <typename B>
__attribute__((target("avx"))) double SameLenAvxOf(const float* a, const B* b, size_t n) {
  double sum = 0;
  const size_t limit = n - n % 4;
  size_t i = 0;
  alignas(32) double groups[4];
  for (; i + 16 <= limit; i += 16) {
    __m128 e0 = _mm_sub_ps(_mm_loadu_ps(a + i), Load4(b, i));
    __m128 e1 = _mm_sub_ps(_mm_loadu_ps(a + i + 4), Load4(b, i + 4));
    __m128 e2 = _mm_sub_ps(_mm_loadu_ps(a + i + 8), Load4(b, i + 8));
    __m128 e3 = _mm_sub_ps(_mm_loadu_ps(a + i + 12), Load4(b, i + 12));
    _MM_TRANSPOSE4_PS(e0, e1, e2, e3);
    const __m256d d0 = _mm256_cvtps_pd(e0);
    const __m256d d1 = _mm256_cvtps_pd(e1);
    const __m256d d2 = _mm256_cvtps_pd(e2);
    const __m256d d3 = _mm256_cvtps_pd(e3);
    __m256d g = _mm256_add_pd(_mm256_mul_pd(d0, d0), _mm256_mul_pd(d1, d1));
    g = _mm256_add_pd(g, _mm256_mul_pd(d2, d2));
    g = _mm256_add_pd(g, _mm256_mul_pd(d3, d3));
    _mm256_store_pd(groups, g);
    sum += groups[0];
    sum += groups[1];
    sum += groups[2];
    sum += groups[3];
  }
  for (; i < limit; i += 4) {
    const double group =
        Sq(a[i], At(b, i)) + Sq(a[i + 1], At(b, i + 1)) + Sq(a[i + 2], At(b, i + 2)) + Sq(a[i + 3], At(b, i + 3));
    sum += group;
  }
  for (; i < n; ++i) sum += Sq(a[i], At(b, i));
  return sum;
}

__attribute__((target("avx"))) double SameLenAvx(const float* a, const float* b, size_t n) {
  return SameLenAvxOf(a, b, n);
}

__attribute__((target("avx"))) double SameLenPackedAvx(const float* a, const unsigned char* b, size_t n) {
  return SameLenAvxOf(a, b, n);
}

// Lanes of one squared difference per pair: adds e^2 of each lane to acc.
__attribute__((target("avx"))) inline __m256d SquareWiden(__m128 e) {
  const __m256d d = _mm256_cvtps_pd(e);
  return _mm256_mul_pd(d, d);
}

// Group value of four positions whose differences sit, one pair per lane, in
// e0..e3: ((e0^2 + e1^2) + e2^2) + e3^2.
__attribute__((target("avx"))) inline __m256d GroupValue(__m128 e0, __m128 e1, __m128 e2, __m128 e3) {
  __m256d g = _mm256_add_pd(SquareWiden(e0), SquareWiden(e1));
  g = _mm256_add_pd(g, SquareWiden(e2));
  return _mm256_add_pd(g, SquareWiden(e3));
}

// Four pairs in the four lanes: each lane runs the full summation order of
// its own pair, so b is read once for four distances. Differences are formed
// in the natural layout, then each block of eight positions is transposed in
// two 4x4 halves so that lane r holds pair r.
__attribute__((target("avx"))) std::array<double, 4> X4Avx(const float* a0, const float* a1, const float* a2,
                                                             const float* a3, const float* b, size_t n) {
  __m256d sum = _mm256_setzero_pd();
  const size_t limit = n - n % 4;
  size_t i = 0;
  for (; i + 8 <= limit; i += 8) {
    const __m256 bv = _mm256_loadu_ps(b + i);
    const __m256 e0 = _mm256_sub_ps(_mm256_loadu_ps(a0 + i), bv);
    const __m256 e1 = _mm256_sub_ps(_mm256_loadu_ps(a1 + i), bv);
    const __m256 e2 = _mm256_sub_ps(_mm256_loadu_ps(a2 + i), bv);
    const __m256 e3 = _mm256_sub_ps(_mm256_loadu_ps(a3 + i), bv);
    const __m256 t0 = _mm256_unpacklo_ps(e0, e1);
    const __m256 t1 = _mm256_unpackhi_ps(e0, e1);
    const __m256 t2 = _mm256_unpacklo_ps(e2, e3);
    const __m256 t3 = _mm256_unpackhi_ps(e2, e3);
    const __m256 p0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));  // positions i, i+4
    const __m256 p1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));  // i+1, i+5
    const __m256 p2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));  // i+2, i+6
    const __m256 p3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));  // i+3, i+7
    sum = _mm256_add_pd(sum, GroupValue(_mm256_castps256_ps128(p0), _mm256_castps256_ps128(p1),
                                        _mm256_castps256_ps128(p2), _mm256_castps256_ps128(p3)));
    sum = _mm256_add_pd(sum, GroupValue(_mm256_extractf128_ps(p0, 1), _mm256_extractf128_ps(p1, 1),
                                        _mm256_extractf128_ps(p2, 1), _mm256_extractf128_ps(p3, 1)));
  }
  for (; i < limit; i += 4) {
    __m128 p0 = _mm_loadu_ps(a0 + i);
    __m128 p1 = _mm_loadu_ps(a1 + i);
    __m128 p2 = _mm_loadu_ps(a2 + i);
    __m128 p3 = _mm_loadu_ps(a3 + i);
    _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
    sum = _mm256_add_pd(sum, GroupValue(_mm_sub_ps(p0, _mm_broadcast_ss(b + i)), _mm_sub_ps(p1, _mm_broadcast_ss(b + i + 1)),
                                        _mm_sub_ps(p2, _mm_broadcast_ss(b + i + 2)),
                                        _mm_sub_ps(p3, _mm_broadcast_ss(b + i + 3))));
  }
  for (; i < n; ++i) {
    const __m128 p = _mm_setr_ps(a0[i], a1[i], a2[i], a3[i]);
    sum = _mm256_add_pd(sum, SquareWiden(_mm_sub_ps(p, _mm_broadcast_ss(b + i))));
  }
  alignas(32) double out[4];
  _mm256_store_pd(out, sum);
  return {out[0], out[1], out[2], out[3]};
}

// Four interleaved queries against b: q holds position j of query r at
// q[4j + r], so one load gives the four lanes and b[j] is a broadcast load.
__attribute__((target("avx"))) std::array<double, 4> BlockAvx(const float* q, const float* b, size_t n) {
  __m256d sum = _mm256_setzero_pd();
  const size_t limit = n - n % 4;
  size_t i = 0;
  for (; i < limit; i += 4) {
    const float* p = q + 4 * i;
    sum = _mm256_add_pd(sum, GroupValue(_mm_sub_ps(_mm_loadu_ps(p), _mm_broadcast_ss(b + i)),
                                        _mm_sub_ps(_mm_loadu_ps(p + 4), _mm_broadcast_ss(b + i + 1)),
                                        _mm_sub_ps(_mm_loadu_ps(p + 8), _mm_broadcast_ss(b + i + 2)),
                                        _mm_sub_ps(_mm_loadu_ps(p + 12), _mm_broadcast_ss(b + i + 3))));
  }
  for (; i < n; ++i) sum = _mm256_add_pd(sum, SquareWiden(_mm_sub_ps(_mm_loadu_ps(q + 4 * i), _mm_broadcast_ss(b + i))));
  alignas(32) double out[4];
  _mm256_store_pd(out, sum);
  return {out[0], out[1], out[2], out[3]};
}

// ---- graph metrics ----

// One position of four rows (p) against the left value (q), into the
// lane sums of their metric.
template <Metric M>
__attribute__((target("avx"), always_inline)) inline void Step(__m256d& sum, __m256d& norm, __m256d p, __m256d q) {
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
  const size_t limit = dim - dim % 4;
  const double* l = left.values;
  __m256d sum[G], norm[G];
  for (int g = 0; g < G; ++g) sum[g] = norm[g] = _mm256_setzero_pd();


  size_t j = 0;
  for (; j < limit; j += 4) {
    if (j % kFloatsPerLine == 0) PrefetchRowsAhead(rows, 4 * G, j, dim);
    for (int g = 0; g < G; ++g) {
      const float* const* r = rows + 4 * g;
      __m128 a0 = _mm_loadu_ps(r[0] + j);
      __m128 a1 = _mm_loadu_ps(r[1] + j);
      __m128 a2 = _mm_loadu_ps(r[2] + j);
      __m128 a3 = _mm_loadu_ps(r[3] + j);
      _MM_TRANSPOSE4_PS(a0, a1, a2, a3);  // ak = position j+k of the four rows
      Step<M>(sum[g], norm[g], _mm256_cvtps_pd(a0), _mm256_broadcast_sd(l + j));
      Step<M>(sum[g], norm[g], _mm256_cvtps_pd(a1), _mm256_broadcast_sd(l + j + 1));
      Step<M>(sum[g], norm[g], _mm256_cvtps_pd(a2), _mm256_broadcast_sd(l + j + 2));
      Step<M>(sum[g], norm[g], _mm256_cvtps_pd(a3), _mm256_broadcast_sd(l + j + 3));
    }
  }
  for (; j < dim; ++j) {
    for (int g = 0; g < G; ++g) {
      const float* const* r = rows + 4 * g;
      Step<M>(sum[g], norm[g], _mm256_cvtps_pd(_mm_setr_ps(r[0][j], r[1][j], r[2][j], r[3][j])),
              _mm256_broadcast_sd(l + j));
    }
  }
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
  for (; i + 8 <= n; i += 8) BatchAvx<M, 2>(left, rows + i, out + i);
  if (i == n) return;
  // The last rows, padded with copies of the first so every lane reads a row.
  const float* pad[8];
  double pad_out[8];
  const size_t rest = n - i;
  for (size_t k = 0; k < 8; ++k) pad[k] = rows[i + (k < rest ? k : 0)];
  if (rest <= 4) {
    BatchAvx<M, 1>(left, pad, pad_out);
  } else {
    BatchAvx<M, 2>(left, pad, pad_out);
  }
  for (size_t k = 0; k < rest; ++k) out[i + k] = pad_out[k];
}

__attribute__((target("avx2"))) void DecodeAvx2(const uint8_t* codes, const float* lo, const float* span,
                                                size_t dim, float* out) {
  const __m256d inv = _mm256_set1_pd(1.0 / 255.0);
  size_t j = 0;
  for (; j + 8 <= dim; j += 8) {
    const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes + j));
    const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(raw));
    const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(span + j), c);
    const __m128 q0 = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(p)), inv));
    const __m128 q1 = _mm256_cvtpd_ps(_mm256_mul_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(p, 1)), inv));
    _mm256_storeu_ps(out + j, _mm256_add_ps(_mm256_loadu_ps(lo + j), _mm256_set_m128(q1, q0)));
  }
  DecodeTail(codes, lo, span, j, dim, out);
}

// ---- approximate code distances ----

__attribute__((target("avx2"))) inline float SumLanes(__m256 v) {
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  return _mm_cvtss_f32(h);
}

// R rows at once, eight positions per step, each row with its own sums.
template <Metric M, int R>
__attribute__((target("avx2"))) void CodeRowsAvx2(const CodeQuery& q, const uint8_t* const* codes, double* out) {
  const size_t dim = q.dim;
  const float* x = q.x.data();
  const float* s = q.scale.data();
  const float* lo = q.lo.data();
  __m256 sum[R], norm[R];
  for (int r = 0; r < R; ++r) sum[r] = norm[r] = _mm256_setzero_ps();
  size_t j = 0;
  for (; j + 8 <= dim; j += 8) {
    const __m256 xv = _mm256_loadu_ps(x + j);
    const __m256 sv = _mm256_loadu_ps(s + j);
    for (int r = 0; r < R; ++r) {
      const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(codes[r] + j));
      const __m256 c = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(raw));
      if constexpr (M == Metric::kL2) {
        const __m256 e = _mm256_sub_ps(xv, _mm256_mul_ps(sv, c));
        sum[r] = _mm256_add_ps(sum[r], _mm256_mul_ps(e, e));
      } else if constexpr (M == Metric::kInnerProduct) {
        sum[r] = _mm256_add_ps(sum[r], _mm256_mul_ps(xv, c));
      } else {
        const __m256 v = _mm256_add_ps(_mm256_loadu_ps(lo + j), _mm256_mul_ps(sv, c));
        sum[r] = _mm256_add_ps(sum[r], _mm256_mul_ps(xv, v));
        norm[r] = _mm256_add_ps(norm[r], _mm256_mul_ps(v, v));
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    float total = SumLanes(sum[r]);
    float total_norm = SumLanes(norm[r]);
    CodeTail<M>(q, codes[r], j, total, total_norm);
    out[r] = CodeFinish<M>(q, total, total_norm);
  }
}

template <Metric M>
struct CodeAvx2 {
  static void Run(const CodeQuery& q, const uint8_t* const* codes, size_t n, double* out) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      PrefetchCodeRows(codes + i + 4, std::min<size_t>(4, n - i - 4), q.dim);
      CodeRowsAvx2<M, 4>(q, codes + i, out + i);
    }
    // One row alone is one chain of dependent adds: the last two or three
    // go in one pass, each with the same sums it would get alone.
    switch (n - i) {
      case 3:
        CodeRowsAvx2<M, 3>(q, codes + i, out + i);
        break;
      case 2:
        CodeRowsAvx2<M, 2>(q, codes + i, out + i);
        break;
      case 1:
        CodeRowsAvx2<M, 1>(q, codes + i, out + i);
        break;
      default:
        break;
    }
  }
};

// ---- double-precision rows ----

// The positions past the last whole pair, one by one per row.
inline void TailPositions(const double* q, const double* a, size_t rows, size_t dim, size_t from, double* out) {
  for (size_t r = 0; r < rows; ++r) {
    const double* row = a + r * dim;
    double sum = out[r];
    for (size_t j = from; j < dim; ++j) {
      const double d = row[j] - q[j];
      sum += d * d;
    }
    out[r] = sum;
  }
}

// Four rows, positions j and j+1: rows 0 and 2 (1 and 3) share a register,
// one per 128-bit half, so one unpack pair gives each position across the
// four rows without lane-crossing shuffles; the two squares then join the
// four lane sums in position order.
__attribute__((target("avx"))) inline __m256d Pair4(__m256d acc, const double* a, size_t dim, size_t j,
                                                    const double* q) {
  const __m256d x =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a + j)), _mm_loadu_pd(a + 2 * dim + j), 1);
  const __m256d y =
      _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a + dim + j)), _mm_loadu_pd(a + 3 * dim + j), 1);
  const __m256d d0 = _mm256_sub_pd(_mm256_unpacklo_pd(x, y), _mm256_broadcast_sd(q + j));
  const __m256d d1 = _mm256_sub_pd(_mm256_unpackhi_pd(x, y), _mm256_broadcast_sd(q + j + 1));
  acc = _mm256_add_pd(acc, _mm256_mul_pd(d0, d0));
  return _mm256_add_pd(acc, _mm256_mul_pd(d1, d1));
}

// Twelve rows at a time as three independent four-lane sums, so the
// additions of one block overlap the latency of the others'.
__attribute__((target("avx"))) void L2RowsAvx(const double* q, const double* rows, size_t n, size_t dim,
                                              double* out) {
  const size_t whole = dim - dim % 2;
  size_t r = 0;
  for (; r + 12 <= n; r += 12) {
    const double* a = rows + r * dim;
    __m256d acc0 = _mm256_setzero_pd();
    __m256d acc1 = _mm256_setzero_pd();
    __m256d acc2 = _mm256_setzero_pd();
    for (size_t j = 0; j < whole; j += 2) {
      acc0 = Pair4(acc0, a, dim, j, q);
      acc1 = Pair4(acc1, a + 4 * dim, dim, j, q);
      acc2 = Pair4(acc2, a + 8 * dim, dim, j, q);
    }
    _mm256_storeu_pd(out + r, acc0);
    _mm256_storeu_pd(out + r + 4, acc1);
    _mm256_storeu_pd(out + r + 8, acc2);
    if (whole < dim) TailPositions(q, a, 12, dim, whole, out + r);
  }
  for (; r + 4 <= n; r += 4) {
    const double* a = rows + r * dim;
    __m256d acc = _mm256_setzero_pd();
    for (size_t j = 0; j < whole; j += 2) acc = Pair4(acc, a, dim, j, q);
    _mm256_storeu_pd(out + r, acc);
    if (whole < dim) TailPositions(q, a, 4, dim, whole, out + r);
  }
  for (; r < n; ++r) out[r] = L2Pair64(rows + r * dim, q, dim);
}

// G blocks at once, each as two four-lane sums (rows 0..3 and 4..7 of the
// block): 2G independent chains of adds hide their latency.
template <int G>
__attribute__((target("avx"))) void L2BlocksAvxGroup(const double* q, const double* blocks, size_t dim,
                                                     double* out) {
  __m256d lo[G], hi[G];
  for (int g = 0; g < G; ++g) lo[g] = hi[g] = _mm256_setzero_pd();
  const size_t stride = kRowBlock64 * dim;
  for (size_t j = 0; j < dim; ++j) {
    const __m256d qj = _mm256_broadcast_sd(q + j);
    for (int g = 0; g < G; ++g) {
      const double* at = blocks + g * stride + j * kRowBlock64;
      const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(at), qj);
      const __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(at + 4), qj);
      lo[g] = _mm256_add_pd(lo[g], _mm256_mul_pd(d0, d0));
      hi[g] = _mm256_add_pd(hi[g], _mm256_mul_pd(d1, d1));
    }
  }
  for (int g = 0; g < G; ++g) {
    _mm256_storeu_pd(out + g * kRowBlock64, lo[g]);
    _mm256_storeu_pd(out + g * kRowBlock64 + 4, hi[g]);
  }
}

__attribute__((target("avx"))) void L2BlocksAvx(const double* q, const double* blocks, size_t n, size_t dim,
                                                double* out) {
  const size_t stride = kRowBlock64 * dim;
  const size_t whole = n / kRowBlock64;
  size_t b = 0;
  for (; b + 2 <= whole; b += 2) L2BlocksAvxGroup<2>(q, blocks + b * stride, dim, out + b * kRowBlock64);
  if (b == whole && n % kRowBlock64 == 0) return;
  // The last block or two, through a buffer: the padding rows have no room in out.
  double tail[2 * kRowBlock64];
  const size_t left = n - b * kRowBlock64;
  if (left > kRowBlock64) {
    L2BlocksAvxGroup<2>(q, blocks + b * stride, dim, tail);
  } else {
    L2BlocksAvxGroup<1>(q, blocks + b * stride, dim, tail);
  }
  for (size_t r = 0; r < left; ++r) out[b * kRowBlock64 + r] = tail[r];
}

}  // namespace

KernelTable AvxKernels() {
  KernelTable t = ScalarKernels();
  t.same_len32 = SameLenAvx;
  t.same_len32_packed = SameLenPackedAvx;
  t.x4_same_len32 = X4Avx;
  t.block4 = BlockAvx;
  t.block4_pair = Block4PairByTwo<BlockAvx>;
  t.batch = {BatchAvxAll<Metric::kL2>, BatchAvxAll<Metric::kCosine>, BatchAvxAll<Metric::kInnerProduct>};
  t.l2_rows64 = L2RowsAvx;
  t.l2_blocks64 = L2BlocksAvx;
  return t;
}

KernelTable Avx2Kernels() {
  KernelTable t = AvxKernels();
  t.decode_codes = DecodeAvx2;
  t.code_batch = CodeBatchByMetric<CodeAvx2>;
  return t;
}

}  // namespace brindlow::vector::internal

#endif
