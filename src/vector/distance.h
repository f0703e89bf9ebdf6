// Distance kernels and precision conversion.
//
// All distances are squared Euclidean distances between single-precision
// lists, accumulated in double precision with one fixed summation order:
// differences are formed in single precision and widened; positions are taken
// in groups of four whose squares are added left to right into a group value,
// which then joins the running sum; the positions past the last whole group
// are added one by one. Every kernel here, vectorised or not, gives the
// bit-identical result of that order, so exact scans agree whichever kernel
// computed them.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

namespace brindlow::vector {

// The quiet NaN (bit pattern 0x7FF8000000000001) returned for lists of
// different lengths.
double LengthMismatchNaN();

// Narrows each value to the nearest single-precision value.
std::vector<float> ToFloat32(std::span<const double> values);
// Widens each value exactly.
std::vector<double> ToFloat64(std::span<const float> values);

// NaN (LengthMismatchNaN) when the lengths differ; two empty lists give 0.
double SquaredEuclideanDistance32(std::span<const float> a, std::span<const float> b);

// Walks a's length; the caller guarantees b is at least as long.
double SquaredEuclideanDistance32SameLen(std::span<const float> a, std::span<const float> b);

// Single-precision values stored little-endian at any byte alignment: a
// record's values read in place inside a mapped file, where the record
// layout puts them at whatever offset the ID's length leaves. Does not own
// the bytes.
struct PackedFloats {
  const unsigned char* data = nullptr;
  size_t size = 0;  // in values, not bytes

  // Value i (i < size).
  float operator[](size_t i) const {
    float v;
    std::memcpy(&v, data + 4 * i, sizeof v);
    if constexpr (std::endian::native == std::endian::big) {
      v = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<uint32_t>(v)));
    }
    return v;
  }
};

// SquaredEuclideanDistance32SameLen of a and the packed values b, read in
// place with the same kernels' unaligned loads: the result is bit-identical
// to that of the same values in an aligned list. Walks a's length; the
// caller guarantees b is at least as long.
double SquaredEuclideanDistance32Packed(std::span<const float> a, PackedFloats b);

// Four distances a0..a3 to b, in that order, walking b's length; each equals
// SquaredEuclideanDistance32SameLen of that pair. The caller guarantees every
// ai is at least as long as b.
std::array<double, 4> SquaredEuclideanDistance32x4SameLen(std::span<const float> a0, std::span<const float> a1,
                                                          std::span<const float> a2, std::span<const float> a3,
                                                          std::span<const float> b);

// Four queries of one length, interleaved position by position once, so that
// a scan computes their four distances to each stored list without
// rearranging them again: the batch exact scan's kernel. Distances gives the
// same four results as SquaredEuclideanDistance32x4SameLen of the queries.
class QueryBlock4 {
 public:
  // All four lists must have one length. Reuses the block's memory.
  void Assign(std::span<const float> a0, std::span<const float> a1, std::span<const float> a2,
              std::span<const float> a3);
  size_t dim() const { return dim_; }
  // b must have the queries' length.
  std::array<double, 4> Distances(std::span<const float> b) const;
  // The four distances to b0, then the four to b1, in one pass where the
  // processor has 512-bit vectors.
  std::array<double, 8> Distances2(std::span<const float> b0, std::span<const float> b1) const;

 private:
  std::vector<float> interleaved_;  // position j of query r at [4j + r]
  size_t dim_ = 0;
};

// Asks the processor to start loading values into cache. A scan over many
// stored lists calls it a few lists ahead of the one it computes, so the
// loads overlap the arithmetic; without it a single-threaded scan waits on
// memory far below the machine's bandwidth.
inline void Prefetch(std::span<const float> values) {
  const char* p = reinterpret_cast<const char*>(values.data());
  const size_t bytes = values.size() * sizeof(float);
  for (size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
}

// The plain one-position-at-a-time loop of the summation order; the reference
// the vectorised kernels are tested and benchmarked against.
double SquaredEuclideanDistance32Reference(std::span<const float> a, std::span<const float> b);

}  // namespace brindlow::vector
