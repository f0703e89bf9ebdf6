#include "vector/distance.h"

#include <bit>
#include <cassert>
#include <cstdint>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brindlow::vector {
namespace {

inline double Sq(float a, float b) {
  const double e = static_cast<double>(a - b);
  return e * e;
}

// The summation order itself, one pair at a time.
double SameLenScalar(const float* a, const float* b, size_t n) {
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

std::array<double, 4> X4Scalar(const float* a0, const float* a1, const float* a2, const float* a3, const float* b,
                               size_t n) {
  return {SameLenScalar(a0, b, n), SameLenScalar(a1, b, n), SameLenScalar(a2, b, n), SameLenScalar(a3, b, n)};
}

#if defined(__x86_64__)

// One pair: four groups at a time. After the transpose, lane g of register k
// holds the k-th difference of group g, so the vertical adds form each group
// value in its own order; the group values then join the sum one by one.
__attribute__((target("avx"))) double SameLenAvx(const float* a, const float* b, size_t n) {
  double sum = 0;
  const size_t limit = n - n % 4;
  size_t i = 0;
  alignas(32) double groups[4];
  for (; i + 16 <= limit; i += 16) {
    __m128 e0 = _mm_sub_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i));
    __m128 e1 = _mm_sub_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4));
    __m128 e2 = _mm_sub_ps(_mm_loadu_ps(a + i + 8), _mm_loadu_ps(b + i + 8));
    __m128 e3 = _mm_sub_ps(_mm_loadu_ps(a + i + 12), _mm_loadu_ps(b + i + 12));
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
    const double group = Sq(a[i], b[i]) + Sq(a[i + 1], b[i + 1]) + Sq(a[i + 2], b[i + 2]) + Sq(a[i + 3], b[i + 3]);
    sum += group;
  }
  for (; i < n; ++i) sum += Sq(a[i], b[i]);
  return sum;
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

bool HaveAvx512() {
  static const bool kHave = __builtin_cpu_supports("avx512f");
  return kHave;
}

bool HaveAvx() {
  static const bool kHave = __builtin_cpu_supports("avx");
  return kHave;
}

#endif

}  // namespace

double LengthMismatchNaN() { return std::bit_cast<double>(uint64_t{0x7FF8000000000001}); }

std::vector<float> ToFloat32(std::span<const double> values) {
  std::vector<float> out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[i] = static_cast<float>(values[i]);
  return out;
}

std::vector<double> ToFloat64(std::span<const float> values) {
  return std::vector<double>(values.begin(), values.end());
}

double SquaredEuclideanDistance32(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return LengthMismatchNaN();
  return SquaredEuclideanDistance32SameLen(a, b);
}

double SquaredEuclideanDistance32SameLen(std::span<const float> a, std::span<const float> b) {
  assert(b.size() >= a.size());
#if defined(__x86_64__)
  if (HaveAvx()) return SameLenAvx(a.data(), b.data(), a.size());
#endif
  return SameLenScalar(a.data(), b.data(), a.size());
}

std::array<double, 4> SquaredEuclideanDistance32x4SameLen(std::span<const float> a0, std::span<const float> a1,
                                                          std::span<const float> a2, std::span<const float> a3,
                                                          std::span<const float> b) {
  const size_t n = b.size();
  assert(a0.size() >= n && a1.size() >= n && a2.size() >= n && a3.size() >= n);
#if defined(__x86_64__)
  if (HaveAvx()) return X4Avx(a0.data(), a1.data(), a2.data(), a3.data(), b.data(), n);
#endif
  return X4Scalar(a0.data(), a1.data(), a2.data(), a3.data(), b.data(), n);
}

void QueryBlock4::Assign(std::span<const float> a0, std::span<const float> a1, std::span<const float> a2,
                         std::span<const float> a3) {
  assert(a1.size() == a0.size() && a2.size() == a0.size() && a3.size() == a0.size());
  dim_ = a0.size();
  interleaved_.resize(4 * dim_);
  for (size_t j = 0; j < dim_; ++j) {
    interleaved_[4 * j] = a0[j];
    interleaved_[4 * j + 1] = a1[j];
    interleaved_[4 * j + 2] = a2[j];
    interleaved_[4 * j + 3] = a3[j];
  }
}

std::array<double, 4> QueryBlock4::Distances(std::span<const float> b) const {
  assert(b.size() == dim_);
  const size_t n = b.size();
#if defined(__x86_64__)
  if (HaveAvx()) return BlockAvx(interleaved_.data(), b.data(), n);
#endif
  std::array<double, 4> out{};
  for (size_t r = 0; r < 4; ++r) {
    double sum = 0;
    const size_t limit = n - n % 4;
    size_t j = 0;
    auto sq = [&](size_t k) { return Sq(interleaved_[4 * k + r], b[k]); };
    for (; j < limit; j += 4) {
      const double group = sq(j) + sq(j + 1) + sq(j + 2) + sq(j + 3);
      sum += group;
    }
    for (; j < n; ++j) sum += sq(j);
    out[r] = sum;
  }
  return out;
}

std::array<double, 8> QueryBlock4::Distances2(std::span<const float> b0, std::span<const float> b1) const {
  assert(b0.size() == dim_ && b1.size() == dim_);
  std::array<double, 8> out;
#if defined(__x86_64__)
  if (HaveAvx512()) {
    BlockAvx512Pair(interleaved_.data(), b0.data(), b1.data(), dim_, out.data());
    return out;
  }
#endif
  const auto d0 = Distances(b0);
  const auto d1 = Distances(b1);
  for (size_t r = 0; r < 4; ++r) {
    out[r] = d0[r];
    out[4 + r] = d1[r];
  }
  return out;
}

double SquaredEuclideanDistance32Reference(std::span<const float> a, std::span<const float> b) {
  assert(b.size() >= a.size());
  return SameLenScalar(a.data(), b.data(), a.size());
}

}  // namespace brindlow::vector
