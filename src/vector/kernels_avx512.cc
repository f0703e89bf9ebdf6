// The AVX-512 kernels: the graph metrics eight rows per register, the
// decode sixteen codes at a time, and the exact scan's pair of stored lists.
#include "vector/internal/kernel_table.h"

#include <algorithm>

#if defined(__x86_64__)
// Many AVX-512 intrinsics (_mm512_reduce_add_ps, the extracts and casts)
// fill the lanes they leave unused from a self-initialised placeholder
// (_mm256_undefined_pd and the like), which GCC 12 reports as used, or
// maybe used, uninitialized wherever they are inlined. Those warnings point
// into the header, so the pragmas cover the header alone and this file's
// own code keeps both warnings.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace brindlow::vector::internal {
namespace {

// ---- exact scan ----

// Two stored lists at once in the eight double lanes of one 512-bit
// register: lanes 0..3 hold the four queries against b0, lanes 4..7 against
// b1, each lane running its own pair's summation order.
__attribute__((target("avx512f"))) inline __m512d Square512(__m256 e) {
  const __m512d d = _mm512_maskz_cvtps_pd(0xFF, e);  // the unmasked form trips a false GCC 12 warning
  return _mm512_mul_pd(d, d);
}

// Position j of the four queries, less b0[j] in lanes 0..3 and b1[j] in 4..7.
__attribute__((target("avx512f"))) inline __m256 PairDiff(const float* q, const float* b0, const float* b1,
                                                          size_t j) {
  const __m256 qq = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(q + 4 * j));
  const __m256 bb = _mm256_blend_ps(_mm256_broadcast_ss(b0 + j), _mm256_broadcast_ss(b1 + j), 0xF0);
  return _mm256_sub_ps(qq, bb);
}

__attribute__((target("avx512f"))) void BlockAvx512Pair(const float* q, const float* b0, const float* b1, size_t n,
                                                        double* out) {
  __m512d sum = _mm512_setzero_pd();
  const size_t limit = n - n % 4;
  size_t i = 0;
  for (; i < limit; i += 4) {
    __m512d g = _mm512_add_pd(Square512(PairDiff(q, b0, b1, i)), Square512(PairDiff(q, b0, b1, i + 1)));
    g = _mm512_add_pd(g, Square512(PairDiff(q, b0, b1, i + 2)));
    g = _mm512_add_pd(g, Square512(PairDiff(q, b0, b1, i + 3)));
    sum = _mm512_add_pd(sum, g);
  }
  for (; i < n; ++i) sum = _mm512_add_pd(sum, Square512(PairDiff(q, b0, b1, i)));
  _mm512_storeu_pd(out, sum);
}

// ---- graph metrics ----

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
    if (j % kFloatsPerLine == 0) PrefetchRowsAhead(rows, 8 * G, j, dim);
    for (int g = 0; g < G; ++g) {
      const float* const* r = rows + 8 * g;
      const __m256 a0 = LoadPair(r[0] + j, r[4] + j);
      const __m256 a1 = LoadPair(r[1] + j, r[5] + j);
      const __m256 a2 = LoadPair(r[2] + j, r[6] + j);
      const __m256 a3 = LoadPair(r[3] + j, r[7] + j);
      const __m256 t0 = _mm256_unpacklo_ps(a0, a1);
      const __m256 t1 = _mm256_unpackhi_ps(a0, a1);
      const __m256 t2 = _mm256_unpacklo_ps(a2, a3);
      const __m256 t3 = _mm256_unpackhi_ps(a2, a3);
      // ck = position j+k of rows 0..7, in lane order.
      const __m256 c0 = _mm256_shuffle_ps(t0, t2, 0x44);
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
      const __m256 c = _mm256_setr_ps(r[0][j], r[1][j], r[2][j], r[3][j], r[4][j], r[5][j], r[6][j], r[7][j]);
      Step512<M>(sum[g], norm[g], _mm512_cvtps_pd(c), _mm512_set1_pd(l[j]));
    }
  }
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
  for (; i + 32 <= n; i += 32) BatchAvx512<M, 4>(left, rows + i, out + i);
  if (i == n) return;
  const float* pad[32];
  double pad_out[32];
  const size_t rest = n - i;
  for (size_t k = 0; k < 32; ++k) pad[k] = rows[i + (k < rest ? k : 0)];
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
  DecodeTail(codes, lo, span, j, dim, out);
}

// ---- approximate code distances ----

// R rows at once, sixteen positions per step, each row with its own sums.
template <Metric M, int R>
__attribute__((target("avx512f"))) void CodeRowsAvx512(const CodeQuery& q, const uint8_t* const* codes,
                                                       double* out) {
  const size_t dim = q.dim;
  const float* x = q.x.data();
  const float* s = q.scale.data();
  const float* lo = q.lo.data();
  __m512 sum[R], norm[R];
  for (int r = 0; r < R; ++r) sum[r] = norm[r] = _mm512_setzero_ps();
  size_t j = 0;
  for (; j + 16 <= dim; j += 16) {
    const __m512 xv = _mm512_loadu_ps(x + j);
    const __m512 sv = _mm512_loadu_ps(s + j);
    for (int r = 0; r < R; ++r) {
      const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes[r] + j));
      const __m512 c = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(raw));
      if constexpr (M == Metric::kL2) {
        const __m512 e = _mm512_fnmadd_ps(sv, c, xv);
        sum[r] = _mm512_fmadd_ps(e, e, sum[r]);
      } else if constexpr (M == Metric::kInnerProduct) {
        sum[r] = _mm512_fmadd_ps(xv, c, sum[r]);
      } else {
        const __m512 v = _mm512_fmadd_ps(sv, c, _mm512_loadu_ps(lo + j));
        sum[r] = _mm512_fmadd_ps(xv, v, sum[r]);
        norm[r] = _mm512_fmadd_ps(v, v, norm[r]);
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    float total = _mm512_reduce_add_ps(sum[r]);
    float total_norm = _mm512_reduce_add_ps(norm[r]);
    CodeTail<M>(q, codes[r], j, total, total_norm);
    out[r] = CodeFinish<M>(q, total, total_norm);
  }
}

template <Metric M>
struct CodeAvx512 {
  static void Run(const CodeQuery& q, const uint8_t* const* codes, size_t n, double* out) {
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      PrefetchCodeRows(codes + i + 4, std::min<size_t>(4, n - i - 4), q.dim);
      CodeRowsAvx512<M, 4>(q, codes + i, out + i);
    }
    // One row alone is one chain of dependent adds: the last two or three
    // go in one pass, each with the same sums it would get alone.
    switch (n - i) {
      case 3:
        CodeRowsAvx512<M, 3>(q, codes + i, out + i);
        break;
      case 2:
        CodeRowsAvx512<M, 2>(q, codes + i, out + i);
        break;
      case 1:
        CodeRowsAvx512<M, 1>(q, codes + i, out + i);
        break;
      default:
        break;
    }
  }
};

// ---- blocked double-precision rows ----

// G blocks at once, one eight-lane sum each; each position also asks for
// the same position of the next G blocks (a hint: past the end it is
// dropped), so the next pass finds its lines arriving.
template <int G>
__attribute__((target("avx512f"))) void L2BlocksAvx512Group(const double* q, const double* blocks, size_t dim,
                                                           double* out) {
  __m512d sum[G];
  for (int g = 0; g < G; ++g) sum[g] = _mm512_setzero_pd();
  const size_t stride = kRowBlock64 * dim;
  const double* next = blocks + G * stride;
  for (size_t j = 0; j < dim; ++j) {
    const __m512d qj = _mm512_set1_pd(q[j]);
    for (int g = 0; g < G; ++g) {
      const __m512d d = _mm512_sub_pd(_mm512_loadu_pd(blocks + g * stride + j * kRowBlock64), qj);
      sum[g] = _mm512_add_pd(sum[g], _mm512_mul_pd(d, d));
    }
    for (int g = 0; g < G; ++g) {
      _mm_prefetch(reinterpret_cast<const char*>(next + g * stride + j * kRowBlock64), _MM_HINT_T0);
    }
  }
  for (int g = 0; g < G; ++g) _mm512_storeu_pd(out + g * kRowBlock64, sum[g]);
}

void L2BlocksAvx512(const double* q, const double* blocks, size_t n, size_t dim, double* out) {
  const size_t stride = kRowBlock64 * dim;
  const size_t whole = n / kRowBlock64;
  size_t b = 0;
  for (; b + 4 <= whole; b += 4) L2BlocksAvx512Group<4>(q, blocks + b * stride, dim, out + b * kRowBlock64);
  if (b == whole && n % kRowBlock64 == 0) return;
  // The last blocks, through a buffer: the padding rows have no room in out.
  double tail[4 * kRowBlock64];
  const size_t left = n - b * kRowBlock64;
  const size_t groups = (left + kRowBlock64 - 1) / kRowBlock64;
  switch (groups) {
    case 1:
      L2BlocksAvx512Group<1>(q, blocks + b * stride, dim, tail);
      break;
    case 2:
      L2BlocksAvx512Group<2>(q, blocks + b * stride, dim, tail);
      break;
    case 3:
      L2BlocksAvx512Group<3>(q, blocks + b * stride, dim, tail);
      break;
    default:
      L2BlocksAvx512Group<4>(q, blocks + b * stride, dim, tail);
      break;
  }
  for (size_t r = 0; r < left; ++r) out[b * kRowBlock64 + r] = tail[r];
}

}  // namespace

KernelTable Avx512Kernels() {
  KernelTable t = Avx2Kernels();
  t.block4_pair = BlockAvx512Pair;
  t.batch = {BatchAvx512All<Metric::kL2>, BatchAvx512All<Metric::kCosine>, BatchAvx512All<Metric::kInnerProduct>};
  t.decode_codes = DecodeAvx512;
  t.code_batch = CodeBatchByMetric<CodeAvx512>;
  t.l2_blocks64 = L2BlocksAvx512;
  return t;
}

}  // namespace brindlow::vector::internal

#endif
