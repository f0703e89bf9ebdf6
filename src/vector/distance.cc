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

// Four pairs in the four lanes: each lane runs the full summation order of
// its own pair, so b is read once for four distances.
__attribute__((target("avx"))) std::array<double, 4> X4Avx(const float* a0, const float* a1, const float* a2,
                                                             const float* a3, const float* b, size_t n) {
  __m256d sum = _mm256_setzero_pd();
  const size_t limit = n - n % 4;
  size_t i = 0;
  for (; i < limit; i += 4) {
    __m128 p0 = _mm_loadu_ps(a0 + i);
    __m128 p1 = _mm_loadu_ps(a1 + i);
    __m128 p2 = _mm_loadu_ps(a2 + i);
    __m128 p3 = _mm_loadu_ps(a3 + i);
    _MM_TRANSPOSE4_PS(p0, p1, p2, p3);  // pk = position i+k of a0..a3
    const __m128 bv = _mm_loadu_ps(b + i);
    const __m256d d0 = _mm256_cvtps_pd(_mm_sub_ps(p0, _mm_shuffle_ps(bv, bv, 0x00)));
    const __m256d d1 = _mm256_cvtps_pd(_mm_sub_ps(p1, _mm_shuffle_ps(bv, bv, 0x55)));
    const __m256d d2 = _mm256_cvtps_pd(_mm_sub_ps(p2, _mm_shuffle_ps(bv, bv, 0xAA)));
    const __m256d d3 = _mm256_cvtps_pd(_mm_sub_ps(p3, _mm_shuffle_ps(bv, bv, 0xFF)));
    __m256d g = _mm256_add_pd(_mm256_mul_pd(d0, d0), _mm256_mul_pd(d1, d1));
    g = _mm256_add_pd(g, _mm256_mul_pd(d2, d2));
    g = _mm256_add_pd(g, _mm256_mul_pd(d3, d3));
    sum = _mm256_add_pd(sum, g);
  }
  for (; i < n; ++i) {
    const __m128 p = _mm_setr_ps(a0[i], a1[i], a2[i], a3[i]);
    const __m256d d = _mm256_cvtps_pd(_mm_sub_ps(p, _mm_set1_ps(b[i])));
    sum = _mm256_add_pd(sum, _mm256_mul_pd(d, d));
  }
  alignas(32) double out[4];
  _mm256_store_pd(out, sum);
  return {out[0], out[1], out[2], out[3]};
}

bool HaveAvx() {
  static const bool have = __builtin_cpu_supports("avx");
  return have;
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

double SquaredEuclideanDistance32Reference(std::span<const float> a, std::span<const float> b) {
  assert(b.size() >= a.size());
  return SameLenScalar(a.data(), b.data(), a.size());
}

}  // namespace brindlow::vector
