#include "vector/code_distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "vector/batch_distance.h"

namespace brindlow::vector {
namespace {

// Every level against the decoded double-precision distance, to a tolerance
// far below one position's share: a lost tail, a wrong bias or a row read
// from the wrong place shows.
TEST(CodeDistanceTest, EveryLevelTracksTheDecodedDistance) {
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> dist(-3, 3);
  std::uniform_int_distribution<int> code(0, 255);
  for (Metric m : {Metric::kL2, Metric::kCosine, Metric::kInnerProduct}) {
    for (size_t dim : {1u, 5u, 8u, 15u, 16u, 17u, 23u, 48u, 784u}) {
      std::vector<float> query(dim), lo(dim), span(dim);
      for (size_t j = 0; j < dim; ++j) {
        query[j] = dist(gen);
        lo[j] = dist(gen);
        span[j] = j % 7 == 3 ? 0.0f : std::abs(dist(gen));  // some constant dimensions
      }
      CodeQuery q;
      PrepareCodeQuery(m, query, lo.data(), span.data(), q);
      for (size_t n : {1u, 3u, 4u, 5u, 9u}) {
        std::vector<std::vector<uint8_t>> codes(n, std::vector<uint8_t>(dim));
        std::vector<const uint8_t*> ptrs;
        for (auto& r : codes) {
          for (auto& c : r) c = static_cast<uint8_t>(code(gen));
          ptrs.push_back(r.data());
        }
        std::vector<double> out(n);
        std::vector<float> decoded(dim);
        for (int level = 0; level <= static_cast<int>(BestKernelLevel()); ++level) {
          CodeDistancesAt(static_cast<KernelLevel>(level), q, ptrs.data(), n, out.data());
          for (size_t i = 0; i < n; ++i) {
            double magnitude = 0;
            for (size_t j = 0; j < dim; ++j) {
              decoded[j] = lo[j] + (span[j] * static_cast<float>(codes[i][j])) / 255.0f;
              const double a = std::abs(query[j]), b = std::abs(decoded[j]);
              magnitude += m == Metric::kL2 ? (a + b) * (a + b) : a * b;
            }
            const double want = MetricDistance32(m, query, decoded);
            const double tol = m == Metric::kCosine ? 1e-4 : 1e-4 * magnitude;
            EXPECT_NEAR(out[i], want, tol) << MetricName(m) << " level " << level << " dim " << dim << " row " << i;
          }
        }
        // The dispatched form is the best level's.
        std::vector<double> best(n);
        CodeDistances(q, ptrs.data(), n, out.data());
        CodeDistancesAt(BestKernelLevel(), q, ptrs.data(), n, best.data());
        EXPECT_EQ(out, best);
      }
    }
  }
}

// A traversal measures a row in whatever pass it falls into (with its
// batch, or ahead with another expansion's): at every level a row's
// distance must be the one it gets alone, bit for bit, whatever the batch
// size and its place in the batch.
TEST(CodeDistanceTest, ARowsDistanceDoesNotDependOnItsBatch) {
  std::mt19937 gen(29);
  std::uniform_real_distribution<float> dist(-3, 3);
  std::uniform_int_distribution<int> code(0, 255);
  for (Metric m : {Metric::kL2, Metric::kCosine, Metric::kInnerProduct}) {
    for (size_t dim : {7u, 16u, 40u, 784u}) {
      std::vector<float> query(dim), lo(dim), span(dim);
      for (size_t j = 0; j < dim; ++j) {
        query[j] = dist(gen);
        lo[j] = dist(gen);
        span[j] = std::abs(dist(gen));
      }
      CodeQuery q;
      PrepareCodeQuery(m, query, lo.data(), span.data(), q);
      constexpr size_t kRows = 11;
      std::vector<std::vector<uint8_t>> codes(kRows, std::vector<uint8_t>(dim));
      std::vector<const uint8_t*> ptrs;
      for (auto& r : codes) {
        for (auto& c : r) c = static_cast<uint8_t>(code(gen));
        ptrs.push_back(r.data());
      }
      for (int level = 0; level <= static_cast<int>(BestKernelLevel()); ++level) {
        const auto at = static_cast<KernelLevel>(level);
        std::vector<double> alone(kRows);
        for (size_t i = 0; i < kRows; ++i) CodeDistancesAt(at, q, &ptrs[i], 1, &alone[i]);
        for (size_t n = 2; n <= kRows; ++n) {
          for (size_t first = 0; first + n <= kRows; ++first) {
            std::vector<double> out(n);
            CodeDistancesAt(at, q, ptrs.data() + first, n, out.data());
            for (size_t i = 0; i < n; ++i) {
              ASSERT_EQ(out[i], alone[first + i])
                  << MetricName(m) << " level " << level << " dim " << dim << " batch " << n << " row " << first + i;
            }
          }
        }
      }
    }
  }
}

// The edges of the cosine form: a zero row or a zero query is at distance 1,
// and a row equal to the query at distance 0.
TEST(CodeDistanceTest, CosineEdges) {
  const size_t dim = 20;
  std::vector<float> lo(dim, 0.0f), span(dim, 2.0f), query(dim, 0.0f);
  std::vector<uint8_t> zeros(dim, 0), full(dim, 255);
  const uint8_t* rows[] = {zeros.data(), full.data()};
  struct Case {
    const char* name;
    float query_value;
    double want_zero_row, want_full_row;
  };
  const Case cases[] = {{"zero query", 0.0f, 1.0, 1.0}, {"query along the full row", 2.0f, 1.0, 0.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(query.begin(), query.end(), c.query_value);
    CodeQuery q;
    PrepareCodeQuery(Metric::kCosine, query, lo.data(), span.data(), q);
    for (int level = 0; level <= static_cast<int>(BestKernelLevel()); ++level) {
      double out[2];
      CodeDistancesAt(static_cast<KernelLevel>(level), q, rows, 2, out);
      EXPECT_EQ(out[0], c.want_zero_row) << level;
      EXPECT_NEAR(out[1], c.want_full_row, 1e-6) << level;
    }
  }
}

}  // namespace
}  // namespace brindlow::vector
