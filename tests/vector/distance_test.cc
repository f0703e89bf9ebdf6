#include "vector/distance.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>

#include "vector/internal/kernel_table.h"

namespace brindlow::vector {
namespace {

uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }

TEST(DistanceTest, MismatchIsTheFixedNaNAndEmptyIsZero) {
  std::vector<float> a{1, 2}, b{1, 2, 3}, empty;
  const double d = SquaredEuclideanDistance32(a, b);
  EXPECT_TRUE(std::isnan(d));
  EXPECT_EQ(Bits(d), 0x7FF8000000000001u);
  EXPECT_EQ(SquaredEuclideanDistance32(empty, empty), 0.0);
  EXPECT_EQ(SquaredEuclideanDistance32SameLen(empty, empty), 0.0);
}

TEST(DistanceTest, GroupAndTail) {
  std::vector<float> a{0, 0, 0, 0, 0}, b{1, 2, 3, 4, 5};
  EXPECT_EQ(SquaredEuclideanDistance32SameLen(a, b), 55.0);
  EXPECT_EQ(SquaredEuclideanDistance32(a, b), 55.0);
}

TEST(DistanceTest, DifferenceIsFormedInSinglePrecision) {
  // 1 + 2^-24 is not representable at single precision: the float difference
  // rounds, so the result is the square of a float difference, not of the
  // exact double difference.
  std::vector<float> a{16777216.0f}, b{1.0f};
  const double e = static_cast<double>(16777216.0f - 1.0f);
  EXPECT_EQ(SquaredEuclideanDistance32SameLen(a, b), e * e);
}

TEST(DistanceTest, ConversionsRoundToNearestAndWidenExactly) {
  std::vector<double> in{0.1, -2.5, 1e40};
  std::vector<float> f = ToFloat32(in);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], 0.1f);
  EXPECT_EQ(f[1], -2.5f);
  EXPECT_TRUE(std::isinf(f[2]));
  std::vector<double> back = ToFloat64(f);
  EXPECT_EQ(back[0], 0.10000000149011612);
  EXPECT_TRUE(ToFloat32(std::vector<double>{}).empty());
  EXPECT_TRUE(ToFloat64(std::vector<float>{}).empty());
}

// The vectorised kernels must agree bit for bit with the plain loop, for
// every length including the ones that leave a tail or a partial block.
TEST(DistanceTest, FastKernelsMatchThePlainOrderBitForBit) {
  std::mt19937 rng(42);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  auto random_list = [&](size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = dist(rng) * (rng() % 2 ? 1e-3f : 1e3f);
    return v;
  };
  QueryBlock4 block;  // reused across lengths, as a scan's pooled block is
  for (size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 31, 33, 64, 127, 784, 1536}) {
    for (int round = 0; round < 20; ++round) {
      auto a0 = random_list(n), a1 = random_list(n), a2 = random_list(n), a3 = random_list(n), b = random_list(n);
      const double r0 = SquaredEuclideanDistance32Reference(a0, b);
      EXPECT_EQ(Bits(SquaredEuclideanDistance32SameLen(a0, b)), Bits(r0)) << "n=" << n;
      EXPECT_EQ(Bits(SquaredEuclideanDistance32(a0, b)), Bits(r0)) << "n=" << n;
      // a - b and b - a differ only in sign, so the pair order does not matter.
      EXPECT_EQ(Bits(SquaredEuclideanDistance32SameLen(b, a0)), Bits(r0)) << "n=" << n;
      auto x4 = SquaredEuclideanDistance32x4SameLen(a0, a1, a2, a3, b);
      EXPECT_EQ(Bits(x4[0]), Bits(r0)) << "n=" << n;
      EXPECT_EQ(Bits(x4[1]), Bits(SquaredEuclideanDistance32Reference(a1, b))) << "n=" << n;
      EXPECT_EQ(Bits(x4[2]), Bits(SquaredEuclideanDistance32Reference(a2, b))) << "n=" << n;
      EXPECT_EQ(Bits(x4[3]), Bits(SquaredEuclideanDistance32Reference(a3, b))) << "n=" << n;
      block.Assign(a0, a1, a2, a3);
      const std::vector<float>* queries[] = {&a0, &a1, &a2, &a3};
      auto block_query = [&](size_t r) -> std::span<const float> { return *queries[r]; };
      EXPECT_EQ(block.dim(), n);
      auto blocked = block.Distances(b);
      for (size_t r = 0; r < 4; ++r) EXPECT_EQ(Bits(blocked[r]), Bits(x4[r])) << "n=" << n << " r=" << r;
      auto pair = block.Distances2(b, a0);
      for (size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(Bits(pair[r]), Bits(x4[r])) << "n=" << n << " r=" << r;
        EXPECT_EQ(Bits(pair[4 + r]), Bits(SquaredEuclideanDistance32Reference(block_query(r), a0))) << "n=" << n;
      }
    }
  }
}

// Values read in place from a file lie at whatever byte offset the record
// layout leaves: every offset and every length (tails, partial blocks) must
// give the bit pattern of the same values in an aligned list, on every
// kernel level the processor runs.
TEST(DistanceTest, PackedValuesAtAnyOffsetMatchTheAlignedListBitForBit) {
  std::mt19937 rng(7);
  std::normal_distribution<float> dist(0.0f, 3.0f);
  std::vector<KernelLevel> levels{KernelLevel::kScalar};
  for (auto l : {KernelLevel::kAvx, KernelLevel::kAvx2, KernelLevel::kAvx512}) {
    if (static_cast<int>(l) <= static_cast<int>(BestKernelLevel())) levels.push_back(l);
  }
  std::vector<unsigned char> bytes;
  for (size_t n : {0, 1, 3, 4, 5, 15, 16, 17, 33, 784}) {
    std::vector<float> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = dist(rng) * (rng() % 2 ? 1e-3f : 1e3f);
      b[i] = dist(rng);
    }
    const double want = SquaredEuclideanDistance32Reference(a, b);
    for (size_t offset = 0; offset < 8; ++offset) {
      bytes.assign(offset + 4 * n + 1, 0xAB);
      if (n > 0) std::memcpy(bytes.data() + offset, b.data(), 4 * n);
      const PackedFloats packed{bytes.data() + offset, n};
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(packed[i], b[i]);
      EXPECT_EQ(Bits(SquaredEuclideanDistance32Packed(a, packed)), Bits(want)) << "n=" << n << " offset=" << offset;
      for (KernelLevel level : levels) {
        EXPECT_EQ(Bits(internal::KernelsAt(level).same_len32_packed(a.data(), packed.data, n)), Bits(want))
            << "n=" << n << " offset=" << offset << " level=" << static_cast<int>(level);
      }
    }
  }
}

TEST(DistanceTest, NonFiniteValuesPropagate) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> a{inf, 0, 0, 0, 0}, b{0, 0, 0, 0, 0};
  EXPECT_TRUE(std::isinf(SquaredEuclideanDistance32SameLen(a, b)));
  std::vector<float> n{std::nanf(""), 0, 0, 0, 0};
  EXPECT_TRUE(std::isnan(SquaredEuclideanDistance32SameLen(n, b)));
  auto x4 = SquaredEuclideanDistance32x4SameLen(a, b, n, b, b);
  EXPECT_TRUE(std::isinf(x4[0]));
  EXPECT_EQ(x4[1], 0.0);
  EXPECT_TRUE(std::isnan(x4[2]));
}

}  // namespace
}  // namespace brindlow::vector
