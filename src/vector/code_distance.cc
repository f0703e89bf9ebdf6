/*
 * Turns a query and per-dimension code ranges into a CodeQuery whose fields depend on the metric.
 * It then passes batches of code rows to the code_batch kernel of the active level or of a chosen
 * one.
 */
#include "vector/code_distance.h"

#include "vector/internal/kernel_table.h"

namespace brindlow::vector {

void PrepareCodeQuery(Metric m, std::span<const float> query, const float* lo, const float* span, CodeQuery& out) {
  const size_t dim = query.size();
  out.metric = m;
  out.dim = dim;
  out.x.resize(dim);
  out.scale.resize(dim);
  // Bias and norm are reset because a CodeQuery may be reused from an earlier search. Lo is filled
  // only for cosine, so the other metrics leave whatever it held before.
  out.bias = 0;
  out.norm = 0;
  for (size_t j = 0; j < dim; ++j) out.scale[j] = span[j] / 255.0f;
  switch (m) {
    case Metric::kL2:
      for (size_t j = 0; j < dim; ++j) out.x[j] = query[j] - lo[j];
      break;
    case Metric::kInnerProduct:
      for (size_t j = 0; j < dim; ++j) {
        out.x[j] = query[j] * out.scale[j];
        out.bias += static_cast<double>(query[j]) * lo[j];
      }
      break;
    case Metric::kCosine:
      out.lo.assign(lo, lo + dim);
      for (size_t j = 0; j < dim; ++j) {
        out.x[j] = query[j];
        out.norm += static_cast<double>(query[j]) * query[j];
      }
      break;
  }
}

void CodeDistances(const CodeQuery& q, const uint8_t* const* codes, size_t n, double* out) {
  if (n == 0) return;
  internal::Kernels().code_batch(q, codes, n, out);
}

void CodeDistancesAt(KernelLevel level, const CodeQuery& q, const uint8_t* const* codes, size_t n, double* out) {
  if (n == 0) return;
  internal::KernelsAt(level).code_batch(q, codes, n, out);
}

}  // namespace brindlow::vector
