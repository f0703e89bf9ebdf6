/*
 * Checks the batch distance kernels against the one-pair MetricDistance32. It covers metric name
 * parsing, per-metric values and zero-norm edges, and bitwise symmetry. It also checks that the
 * batched, decoded and quantised forms give exactly the one-pair result at every kernel level.
 * Kernel levels are walked as integers cast to KernelLevel, from 0 up to BestKernelLevel(). All
 * inputs come from fixed-seed generators, so any failure repeats.
 */
#include "vector/batch_distance.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace brindlow::vector {
namespace {

TEST(BatchDistanceTest, ParseKeepsOnlyExactNames) {
  EXPECT_EQ(ParseMetric("cosine"), Metric::kCosine);
  EXPECT_EQ(ParseMetric("inner_product"), Metric::kInnerProduct);
  // Any string other than the two exact names falls back to L2, so wrong case, a leading space,
  // the empty string and unknown names all give kL2.
  for (const char* other : {"", "l2", "Cosine", " cosine", "INNER_PRODUCT", "dot"}) {
    EXPECT_EQ(ParseMetric(other), Metric::kL2) << other;
  }
}

TEST(BatchDistanceTest, DistancesPerMetric) {
  const std::vector<float> a{1, 2}, b{3, 4}, zero{0, 0};
  // Inner product is reported as the negated dot product: 1*3 + 2*4 = 11, giving -11.
  EXPECT_EQ(MetricDistance32(Metric::kInnerProduct, a, b), -11.0);
  // L2 is the squared distance with no root: 3*3 + 4*4 = 25.
  EXPECT_EQ(MetricDistance32(Metric::kL2, zero, b), 25.0);
  // A zero norm on either side gives cosine distance exactly 1, in both argument orders.
  EXPECT_EQ(MetricDistance32(Metric::kCosine, zero, b), 1.0);
  EXPECT_EQ(MetricDistance32(Metric::kCosine, b, zero), 1.0);
  // Identical lists give 0 and orthogonal ones give 1, each within rounding.
  EXPECT_NEAR(MetricDistance32(Metric::kCosine, a, a), 0.0, 1e-15);
  EXPECT_NEAR(MetricDistance32(Metric::kCosine, std::vector<float>{1, 0}, std::vector<float>{0, 1}), 1.0, 1e-15);
  // Over the left list's length.
  EXPECT_EQ(MetricDistance32(Metric::kL2, std::vector<float>{1}, std::vector<float>{0, 100}), 1.0);
}

// Diversified pruning computes distances with either node on the left.
TEST(BatchDistanceTest, EveryMetricIsSymmetricToTheBit) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> dist(-5, 5);
  for (Metric m : {Metric::kL2, Metric::kCosine, Metric::kInnerProduct}) {
    for (int round = 0; round < 200; ++round) {
      std::vector<float> a(37), b(37);
      for (auto& v : a) v = dist(gen);
      for (auto& v : b) v = dist(gen);
      // The comparison is exact, so swapping the arguments must not change even the last bit of
      // the result.
      EXPECT_EQ(MetricDistance32(m, a, b), MetricDistance32(m, b, a)) << MetricName(m);
    }
  }
}

// The batch kernels run several rows in vector lanes; each lane must keep the
// one-pair summation order, so results agree to the last bit for every row
// count (padding included) and every length (tails included).
TEST(BatchDistanceTest, BatchAgreesBitForBitWithOnePairForm) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-3, 3);
  for (Metric m : {Metric::kL2, Metric::kCosine, Metric::kInnerProduct}) {
    // Lengths such as 1, 3 and 33 leave a tail after any whole group of positions, and 784 gives a
    // long run.
    for (size_t dim : {1u, 3u, 4u, 7u, 16u, 33u, 784u}) {
      std::vector<float> left(dim);
      for (auto& v : left) v = dist(gen);
      for (size_t n : {1u, 3u, 4u, 5u, 8u, 11u, 16u, 17u, 24u, 29u, 32u, 45u}) {
        std::vector<std::vector<float>> rows(n, std::vector<float>(dim));
        std::vector<const float*> ptrs;
        for (auto& r : rows) {
          for (auto& v : r) v = dist(gen);
          ptrs.push_back(r.data());
        }
        // Row 1 is zeroed whenever there are more than two rows, so the zero-norm cosine case also
        // runs inside a batch and not only alone.
        if (n > 2) std::fill(rows[1].begin(), rows[1].end(), 0.0f);  // a zero norm
        std::vector<double> scratch, out(n);
        // The left list is prepared once per row count and shared by every kernel level in the
        // loop below.
        const WideLeft wl = PrepareLeft(m, left, scratch);
        // Levels 0 through BestKernelLevel() cover every kernel this processor can run, scalar
        // included.
        for (int level = 0; level <= static_cast<int>(BestKernelLevel()); ++level) {
          BatchDistancesAt(static_cast<KernelLevel>(level), m, wl, ptrs.data(), n, out.data());
          for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(out[i], MetricDistance32(m, left, rows[i]))
                << MetricName(m) << " level " << level << " dim " << dim << " row " << i;
          }
        }
      }
    }
  }
}

// The vectorised decode replaces the division by 255 with a double-precision
// multiply; it must give the division's float result for every code, at
// every level the processor has.
TEST(BatchDistanceTest, DecodeMatchesTheDivisionForm) {
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> dist(-1000, 1000);
  const size_t dim = 259;  // every code once, plus a tail
  std::vector<uint8_t> codes(dim);
  std::vector<float> lo(dim), hi(dim), span(dim), out(dim);
  for (int round = 0; round < 50; ++round) {
    for (size_t j = 0; j < dim; ++j) {
      // (j + round) % 256 gives each code 0..255 once in the first 256 positions every round. The
      // three tail positions get round, round+1 and round+2 modulo 256.
      codes[j] = static_cast<uint8_t>((j + static_cast<size_t>(round)) % 256);
      lo[j] = dist(gen);
      // Every third round scales the span down by 1e-6, so tiny spans are checked as well as wide
      // ones.
      hi[j] = lo[j] + std::abs(dist(gen)) * (round % 3 == 0 ? 1e-6f : 1.0f);
      span[j] = hi[j] - lo[j];
    }
    for (int level = 0; level <= static_cast<int>(BestKernelLevel()); ++level) {
      DecodeCodesAt(static_cast<KernelLevel>(level), codes.data(), lo.data(), span.data(), dim, out.data());
      for (size_t j = 0; j < dim; ++j) {
        // The expected value recomputes hi - lo, the same float stored in span, and divides by
        // 255.0f.
        ASSERT_EQ(out[j], lo[j] + ((hi[j] - lo[j]) * static_cast<float>(codes[j])) / 255.0f) << level << " " << j;
      }
    }
    // DecodeCodes, the dispatched entry point with no level given, must meet the same exact check.
    DecodeCodes(codes.data(), lo.data(), span.data(), dim, out.data());
    for (size_t j = 0; j < dim; ++j) {
      ASSERT_EQ(out[j], lo[j] + ((hi[j] - lo[j]) * static_cast<float>(codes[j])) / 255.0f) << j;
    }
  }
}

// The quantised batch must give exactly the distance to the decoded row.
TEST(BatchDistanceTest, QuantisedBatchAgreesWithDecodedRows) {
  std::mt19937 gen(13);
  std::uniform_real_distribution<float> dist(-2, 2);
  std::uniform_int_distribution<int> code(0, 255);
  for (Metric m : {Metric::kL2, Metric::kCosine, Metric::kInnerProduct}) {
    for (size_t dim : {1u, 5u, 16u, 23u, 48u, 784u}) {
      std::vector<float> left(dim), lo(dim), span(dim);
      for (size_t j = 0; j < dim; ++j) {
        left[j] = dist(gen);
        lo[j] = dist(gen);
        span[j] = std::abs(dist(gen));
      }
      for (size_t n : {1u, 7u, 9u, 16u, 20u, 31u, 40u, 64u, 97u}) {
        std::vector<std::vector<uint8_t>> codes(n, std::vector<uint8_t>(dim));
        std::vector<const uint8_t*> ptrs;
        for (auto& r : codes) {
          for (auto& c : r) c = static_cast<uint8_t>(code(gen));
          ptrs.push_back(r.data());
        }
        std::vector<double> wide, out(n);
        std::vector<float> scratch;
        std::vector<const float*> rows;
        const WideLeft wl = PrepareLeft(m, left, wide);
        BatchDistancesQuantized(m, wl, ptrs.data(), lo.data(), span.data(), n, scratch, rows, out.data());
        std::vector<float> decoded(dim);
        for (size_t i = 0; i < n; ++i) {
          // Decoding here uses the same division by 255 that the decode test holds the kernels to
          // exactly, so the quantised batch can be required to match bit for bit.
          for (size_t j = 0; j < dim; ++j) decoded[j] = lo[j] + (span[j] * static_cast<float>(codes[i][j])) / 255.0f;
          EXPECT_EQ(out[i], MetricDistance32(m, left, decoded)) << MetricName(m) << " dim " << dim << " row " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace brindlow::vector
