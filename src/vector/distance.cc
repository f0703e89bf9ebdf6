/*
 * Entry points over the squared Euclidean kernels: each routes to the table Kernels() returns and
 * leaves the summation to that kernel. QueryBlock4 interleaves four queries once in Assign, so
 * Distances and Distances2 can be called repeatedly against stored lists without rearranging the
 * queries.
 */
#include "vector/distance.h"

#include <bit>
#include <cassert>
#include <cstdint>

#include "vector/internal/kernel_table.h"

namespace brindlow::vector {

using internal::Kernels;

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
  // Only this entry checks lengths at run time and returns the NaN. The other forms rely on the
  // caller's guarantee, which only asserts check.
  if (a.size() != b.size()) return LengthMismatchNaN();
  return SquaredEuclideanDistance32SameLen(a, b);
}

double SquaredEuclideanDistance32SameLen(std::span<const float> a, std::span<const float> b) {
  assert(b.size() >= a.size());
  return Kernels().same_len32(a.data(), b.data(), a.size());
}

double SquaredEuclideanDistance32Packed(std::span<const float> a, PackedFloats b) {
  assert(b.size >= a.size());
  // On a big-endian host the table's kernels are bypassed for a scalar loop over the packed
  // values.
  if constexpr (std::endian::native == std::endian::big) {
    return internal::SameLenScalarPacked(a.data(), b, a.size());
  }
  return Kernels().same_len32_packed(a.data(), b.data, a.size());
}

std::array<double, 4> SquaredEuclideanDistance32x4SameLen(std::span<const float> a0, std::span<const float> a1,
                                                          std::span<const float> a2, std::span<const float> a3,
                                                          std::span<const float> b) {
  const size_t n = b.size();
  assert(a0.size() >= n && a1.size() >= n && a2.size() >= n && a3.size() >= n);
  return Kernels().x4_same_len32(a0.data(), a1.data(), a2.data(), a3.data(), b.data(), n);
}

void QueryBlock4::Assign(std::span<const float> a0, std::span<const float> a1, std::span<const float> a2,
                         std::span<const float> a3) {
  assert(a1.size() == a0.size() && a2.size() == a0.size() && a3.size() == a0.size());
  dim_ = a0.size();
  // Example: for dim 3 the block holds 12 floats, a0[0], a1[0], a2[0], a3[0], then a0[1] and so
  // on. Resize reuses the capacity left by an earlier Assign.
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
  return Kernels().block4(interleaved_.data(), b.data(), b.size());
}

std::array<double, 8> QueryBlock4::Distances2(std::span<const float> b0, std::span<const float> b1) const {
  assert(b0.size() == dim_ && b1.size() == dim_);
  std::array<double, 8> out;
  Kernels().block4_pair(interleaved_.data(), b0.data(), b1.data(), dim_, out.data());
  return out;
}

// Calls the scalar kernel directly instead of going through the dispatched table, so its result
// does not depend on the processor's detected level.
double SquaredEuclideanDistance32Reference(std::span<const float> a, std::span<const float> b) {
  assert(b.size() >= a.size());
  return internal::SameLenScalar(a.data(), b.data(), a.size());
}

}  // namespace brindlow::vector
