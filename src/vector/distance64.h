// Squared Euclidean distances between double-precision lists, the IVF
// index's kernels.
//
// Every distance is summed over the positions in order: sum += (a[j] -
// b[j])^2. The vectorised kernel runs its lanes across rows, never across
// positions, so each sum is bit-identical to the plain loop.
#pragma once

#include <cstddef>
#include <span>

#include "vector/kernel_level.h"

namespace brindlow::vector {

// a and b have one length.
double SquaredEuclideanDistance64(std::span<const double> a, std::span<const double> b);

// out[r] = the distance from q to row r of n row-major rows of dim values.
void SquaredEuclideanRows64(const double* q, const double* rows, size_t n, size_t dim, double* out);
// The same at a given level, which must not exceed BestKernelLevel().
void SquaredEuclideanRows64At(KernelLevel level, const double* q, const double* rows, size_t n, size_t dim,
                              double* out);

// Rows stored in blocks of kRowBlock64, position-major inside a block:
// value j of row r lies at ((r / kRowBlock64) * dim + j) * kRowBlock64 +
// r % kRowBlock64, a last partial block padded to its full size. One load
// then gives one position of a whole block, with no shuffles.
inline constexpr size_t kRowBlock64 = 8;

// The index of value j of row r in that layout.
inline size_t BlockedIndex64(size_t r, size_t j, size_t dim) {
  return ((r / kRowBlock64) * dim + j) * kRowBlock64 + r % kRowBlock64;
}

// out[r] = the distance from q to row r of the first n blocked rows.
void SquaredEuclideanBlocks64(const double* q, const double* blocks, size_t n, size_t dim, double* out);
// The same at a given level, which must not exceed BestKernelLevel().
void SquaredEuclideanBlocks64At(KernelLevel level, const double* q, const double* blocks, size_t n, size_t dim,
                                double* out);

}  // namespace brindlow::vector
