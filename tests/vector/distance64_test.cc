#include "vector/distance64.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace brindlow::vector {
namespace {

uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

TEST(Distance64Test, PositionOrderSum) {
  const std::vector<double> a{1, 2, 3}, b{4, 6, 3};
  EXPECT_EQ(SquaredEuclideanDistance64(a, b), 25.0);
  EXPECT_EQ(SquaredEuclideanDistance64(std::vector<double>{}, std::vector<double>{}), 0.0);
  // Summed left to right: (1e16 + 1) + 1 rounds away both ones, any other
  // order keeps one of them.
  const std::vector<double> big{1e8, 1, 1}, zero{0, 0, 0};
  EXPECT_EQ(SquaredEuclideanDistance64(big, zero), 1e16);
}

// The row kernel runs its lanes across rows (three blocks of four, then
// blocks of four, then single rows) and pairs of positions; every row count
// and length must agree to the bit with the one-pair sum, at every level.
TEST(Distance64Test, RowsAgreeBitForBitWithThePairSum) {
  std::mt19937 gen(17);
  std::uniform_real_distribution<double> dist(-1e3, 1e3);
  for (size_t dim : {1u, 2u, 3u, 7u, 16u, 33u, 128u}) {
    std::vector<double> q(dim);
    for (auto& v : q) v = dist(gen);
    for (size_t n : {0u, 1u, 3u, 4u, 5u, 11u, 12u, 13u, 16u, 25u, 40u}) {
      std::vector<double> rows(n * dim);
      for (auto& v : rows) v = dist(gen);
      if (n > 2) rows[dim] = std::nan("");  // a NaN stays in its own row
      for (int level = 0; level <= static_cast<int>(BestKernelLevel()); ++level) {
        std::vector<double> out(n, -1);
        SquaredEuclideanRows64At(static_cast<KernelLevel>(level), q.data(), rows.data(), n, dim, out.data());
        for (size_t r = 0; r < n; ++r) {
          const double want = SquaredEuclideanDistance64(std::span<const double>(rows.data() + r * dim, dim), q);
          EXPECT_EQ(Bits(out[r]), Bits(want)) << "level " << level << " dim " << dim << " row " << r;
        }
      }
      std::vector<double> best(n, -1);
      SquaredEuclideanRows64(q.data(), rows.data(), n, dim, best.data());
      for (size_t r = 0; r < n; ++r) {
        EXPECT_EQ(Bits(best[r]), Bits(SquaredEuclideanDistance64(std::span<const double>(rows.data() + r * dim, dim), q)));
      }
    }
  }
}

// The blocked layout: lanes across the rows of a block, groups of blocks,
// and a partial last block whose padding must never reach out. Every count
// and length agrees to the bit with the one-pair sum, at every level.
TEST(Distance64Test, BlockedRowsAgreeBitForBitWithThePairSum) {
  std::mt19937 gen(19);
  std::uniform_real_distribution<double> dist(-1e3, 1e3);
  for (size_t dim : {1u, 3u, 16u, 33u, 128u}) {
    std::vector<double> q(dim);
    for (auto& v : q) v = dist(gen);
    for (size_t n : {1u, 7u, 8u, 9u, 16u, 17u, 31u, 32u, 33u, 40u, 70u}) {
      std::vector<double> rows(n * dim);
      for (auto& v : rows) v = dist(gen);
      if (n > 2) rows[dim] = std::nan("");  // a NaN stays in its own row
      const size_t padded = (n + kRowBlock64 - 1) / kRowBlock64 * kRowBlock64;
      std::vector<double> blocks(padded * dim, 7.0);
      for (size_t r = 0; r < n; ++r) {
        for (size_t j = 0; j < dim; ++j) blocks[BlockedIndex64(r, j, dim)] = rows[r * dim + j];
      }
      for (int level = 0; level <= static_cast<int>(BestKernelLevel()) + 1; ++level) {
        std::vector<double> out(n + 1, -1);  // one past the rows: must stay untouched
        if (level > static_cast<int>(BestKernelLevel())) {
          SquaredEuclideanBlocks64(q.data(), blocks.data(), n, dim, out.data());
        } else {
          SquaredEuclideanBlocks64At(static_cast<KernelLevel>(level), q.data(), blocks.data(), n, dim, out.data());
        }
        for (size_t r = 0; r < n; ++r) {
          const double want = SquaredEuclideanDistance64(std::span<const double>(rows.data() + r * dim, dim), q);
          EXPECT_EQ(Bits(out[r]), Bits(want)) << "level " << level << " dim " << dim << " row " << r;
        }
        EXPECT_EQ(out[n], -1) << "level " << level << " n " << n;
      }
    }
  }
}

}  // namespace
}  // namespace brindlow::vector
