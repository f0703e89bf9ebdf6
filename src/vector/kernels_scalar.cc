// The scalar kernels: the reference orders themselves, and the level every
// processor has.
#include "vector/internal/kernel_table.h"

namespace brindlow::vector::internal {
namespace {

// Each of the four results is a separate SameLenScalar call against the same b, so every lane is
// summed in exactly the order a single-row call would use. The results come back in the order a0,
// a1, a2, a3.
std::array<double, 4> X4Scalar(const float* a0, const float* a1, const float* a2, const float* a3, const float* b,
                               size_t n) {
  return {SameLenScalar(a0, b, n), SameLenScalar(a1, b, n), SameLenScalar(a2, b, n), SameLenScalar(a3, b, n)};
}

// Element k of query row r sits at q[4 * k + r], so the four rows are interleaved. Each row is
// summed against the same b on its own: whole groups of four first, then the leftover elements one
// at a time.
std::array<double, 4> BlockScalar(const float* q, const float* b, size_t n) {
  std::array<double, 4> out{};
  for (size_t r = 0; r < 4; ++r) {
    double sum = 0;
    // This is the largest multiple of four not above n. For n = 10 it is 8, so groups start at j =
    // 0 and j = 4 and the tail covers j = 8 and j = 9. For n < 4 it is 0, and every element goes
    // through the tail loop.
    const size_t limit = n - n % 4;
    size_t j = 0;
    auto sq = [&](size_t k) { return Sq(q[4 * k + r], b[k]); };
    for (; j < limit; j += 4) {
      // The four terms are added together before the running sum is touched. Adding them one at a
      // time instead would round differently and change the last bits of the result.
      const double group = sq(j) + sq(j + 1) + sq(j + 2) + sq(j + 3);
      sum += group;
    }
    for (; j < n; ++j) sum += sq(j);
    out[r] = sum;
  }
  return out;
}

// One row, the reference order.
template <Metric M>
double RowDistance(const WideLeft& left, const float* row) {
  // The left side is already held as doubles. Each float of the row is widened to double before
  // any arithmetic.
  const double* l = left.values;
  if constexpr (M == Metric::kCosine) {
    // The row's squared norm is accumulated in the same pass as the dot product. The left side's
    // norm comes in precomputed as left.norm, and FinishCosine combines the three.
    double dot = 0, nr = 0;
    for (size_t j = 0; j < left.dim; ++j) {
      const double r = row[j];
      dot += l[j] * r;
      nr += r * r;
    }
    return FinishCosine(dot, left.norm, nr);
  } else if constexpr (M == Metric::kInnerProduct) {
    double sum = 0;
    for (size_t j = 0; j < left.dim; ++j) sum += l[j] * static_cast<double>(row[j]);
    // The sum is negated so that a larger inner product gives a smaller returned value.
    return -sum;
  } else {
    double sum = 0;
    for (size_t j = 0; j < left.dim; ++j) {
      const double e = l[j] - static_cast<double>(row[j]);
      sum += e * e;
    }
    // This is the squared distance; no square root is taken.
    return sum;
  }
}

template <Metric M>
void BatchScalar(const WideLeft& left, const float* const* rows, size_t n, double* out) {
  // rows holds n pointers to rows of left.dim floats each. out[i] receives the distance for
  // rows[i].
  for (size_t i = 0; i < n; ++i) out[i] = RowDistance<M>(left, rows[i]);
}

void DecodeScalar(const uint8_t* codes, const float* lo, const float* span, size_t dim, float* out) {
  // Starting DecodeTail at index 0 sends the whole vector of dim codes through the tail routine.
  DecodeTail(codes, lo, span, 0, dim, out);
}

// Run is a static member of a metric-templated struct so that CodeBatchByMetric can take the whole
// template. Each code row starts with fresh zero accumulators. CodeTail from index 0 covers the
// entire row, and CodeFinish turns sum and norm into the value stored.
template <Metric M>
struct CodeScalar {
  static void Run(const CodeQuery& q, const uint8_t* const* codes, size_t n, double* out) {
    for (size_t i = 0; i < n; ++i) {
      float sum = 0, norm = 0;
      CodeTail<M>(q, codes[i], 0, sum, norm);
      out[i] = CodeFinish<M>(q, sum, norm);
    }
  }
};

void L2RowsScalar(const double* q, const double* rows, size_t n, size_t dim, double* out) {
  // Rows are laid out back to back, so row r starts at offset r * dim.
  for (size_t r = 0; r < n; ++r) out[r] = L2Pair64(rows + r * dim, q, dim);
}

void L2BlocksScalar(const double* q, const double* blocks, size_t n, size_t dim, double* out) {
  for (size_t r = 0; r < n; ++r) {
    double sum = 0;
    for (size_t j = 0; j < dim; ++j) {
      // BlockedIndex64 maps row r, element j to its place in the blocked layout. The per-row
      // result is a squared distance with no square root.
      const double d = blocks[BlockedIndex64(r, j, dim)] - q[j];
      sum += d * d;
    }
    out[r] = sum;
  }
}

double SameLenPackedScalar(const float* a, const unsigned char* b, size_t n) {
  // The raw bytes are wrapped as a PackedFloats view of n floats before calling the shared scalar
  // routine.
  return SameLenScalarPacked(a, PackedFloats{b, n}, n);
}

}  // namespace

KernelTable ScalarKernels() {
  KernelTable t;
  t.same_len32 = SameLenScalar;
  t.same_len32_packed = SameLenPackedScalar;
  t.x4_same_len32 = X4Scalar;
  t.block4 = BlockScalar;
  // The pair kernel is not a separate loop. It is built from BlockScalar through Block4PairByTwo.
  t.block4_pair = Block4PairByTwo<BlockScalar>;
  // The batch entries are stored in the order L2, cosine, inner product.
  t.batch = {BatchScalar<Metric::kL2>, BatchScalar<Metric::kCosine>, BatchScalar<Metric::kInnerProduct>};
  t.decode_codes = DecodeScalar;
  t.code_batch = CodeBatchByMetric<CodeScalar>;
  t.l2_rows64 = L2RowsScalar;
  t.l2_blocks64 = L2BlocksScalar;
  return t;
}

}  // namespace brindlow::vector::internal
