// Squared Euclidean distances between double-precision lists, the IVF
// index's kernels.
//
// Every distance is summed over the positions in order: sum += (a[j] -
// b[j])^2. The vectorised kernel runs its lanes across rows, never across
// positions, so each sum is bit-identical to the plain loop.
#pragma once

#include <cstddef>
#include <span>

#include "vector/dispatch.h"

namespace brindlow::vector {

// a and b have one length.
double SquaredEuclideanDistance64(std::span<const double> a, std::span<const double> b);

// out[r] = the distance from q to row r of n row-major rows of dim values.
void SquaredEuclideanRows64(const double* q, const double* rows, size_t n, size_t dim, double* out);
// The same at a given level, which must not exceed BestKernelLevel().
void SquaredEuclideanRows64At(KernelLevel level, const double* q, const double* rows, size_t n, size_t dim,
                              double* out);

}  // namespace brindlow::vector
