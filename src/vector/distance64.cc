/*
 * Routes double-precision squared Euclidean distances to kernels. A single pair goes straight to
 * L2Pair64. Many rows, either row-major or in blocks of kRowBlock64 rows, go through the table of
 * the active level or of a chosen one.
 */
#include "vector/distance64.h"

#include <cassert>

#include "vector/internal/kernel_table.h"

namespace brindlow::vector {

double SquaredEuclideanDistance64(std::span<const double> a, std::span<const double> b) {
  assert(a.size() == b.size());
  return internal::L2Pair64(a.data(), b.data(), a.size());
}

void SquaredEuclideanRows64(const double* q, const double* rows, size_t n, size_t dim, double* out) {
  internal::Kernels().l2_rows64(q, rows, n, dim, out);
}

void SquaredEuclideanRows64At(KernelLevel level, const double* q, const double* rows, size_t n, size_t dim,
                              double* out) {
  internal::KernelsAt(level).l2_rows64(q, rows, n, dim, out);
}

void SquaredEuclideanBlocks64(const double* q, const double* blocks, size_t n, size_t dim, double* out) {
  // The row-major forms pass n == 0 through to the kernel, while the blocked forms return before
  // touching the table.
  if (n == 0) return;
  internal::Kernels().l2_blocks64(q, blocks, n, dim, out);
}

void SquaredEuclideanBlocks64At(KernelLevel level, const double* q, const double* blocks, size_t n, size_t dim,
                                double* out) {
  if (n == 0) return;
  internal::KernelsAt(level).l2_blocks64(q, blocks, n, dim, out);
}

}  // namespace brindlow::vector
