#include "index/ann/internal/heap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace brindlow::ann {
namespace {

template <typename Heap>
std::vector<int32_t> PopAll(Heap& h) {
  std::vector<int32_t> out;
  while (!h.Empty()) out.push_back(h.Pop().id);
  return out;
}

// Equal distances surface in the order the sift rules fix, not in insertion
// order: the tie order is part of the results' contract.
TEST(DistHeapTest, MinHeapTieOrderFollowsSiftRules) {
  MinDistHeap h;
  h.Push({1, 5.0});
  h.Push({2, 5.0});
  h.Push({3, 5.0});
  h.Push({4, 1.0});
  EXPECT_EQ(h.Peek().id, 4);
  EXPECT_EQ(PopAll(h), (std::vector<int32_t>{4, 2, 3, 1}));
}

TEST(DistHeapTest, MaxHeapReplaceTopSiftsDownOverAllPositions) {
  MaxDistHeap h;
  h.Push({1, 1.0});
  h.Push({2, 3.0});
  h.Push({3, 3.0});
  EXPECT_EQ(h.Peek().id, 2);
  h.ReplaceTop({4, 2.0});
  EXPECT_EQ(h.Len(), 3u);
  EXPECT_EQ(PopAll(h), (std::vector<int32_t>{3, 4, 1}));
}

TEST(DistHeapTest, HeapsOrderManyDistances) {
  MinDistHeap lo;
  MaxDistHeap hi;
  for (int i = 0; i < 200; ++i) {
    const double d = (i * 7919) % 101;
    lo.Push({i, d});
    hi.Push({i, d});
  }
  double last = -1;
  while (!lo.Empty()) {
    const double d = lo.Pop().distance;
    EXPECT_GE(d, last);
    last = d;
  }
  last = 1e9;
  while (!hi.Empty()) {
    const double d = hi.Pop().distance;
    EXPECT_LE(d, last);
    last = d;
  }
}

TEST(SelectNearestTest, SelectsAscendingAndEarliestOfEqualWins) {
  std::vector<DistancePair> pairs{{0, 3}, {1, 1}, {2, 1}, {3, 0.5}};
  SelectNearest(pairs, 2);
  EXPECT_EQ(pairs[0].id, 3);
  EXPECT_EQ(pairs[1].id, 1);

  std::vector<DistancePair> all{{9, 4}, {5, 2}, {6, 2}, {7, 1}};
  SelectNearest(all, all.size());
  std::vector<int32_t> ids;
  for (const auto& p : all) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<int32_t>{7, 5, 6, 9}));
}

// The selector stands in for SelectNearest in the search: every place of
// the result, the unselected rest included, must be the scan's. Few
// distinct distances make ties everywhere (their order is what the swaps
// of the scan decide); -0 ties with 0; a NaN sends it to the scan.
TEST(NearestSelectorTest, SameArrangementAsTheScan) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> values;  // drawn from
    size_t n;
    size_t limit;
  };
  const std::vector<Case> cases = {
      {"many ties", {0, 1, 2, 3}, 200, 40},
      {"all equal", {0.5}, 150, 150},
      {"signed zeros and infinity", {-0.0, 0.0, 1, inf}, 120, 100},
      {"distinct, one selected", {}, 1600, 1},
      {"distinct, a few hundred", {}, 1600, 200},
      {"ties, all selected", {0, 0.25, 0.5}, 97, 97},
      {"a NaN among ties", {0, 1, nan, 2}, 100, 50},
  };
  std::mt19937 gen(7);
  NearestSelector selector;  // one selector for all: buffers left from a larger call must not leak
  for (const Case& c : cases) {
    for (int round = 0; round < 5; ++round) {
      std::vector<DistancePair> pairs(c.n);
      for (size_t i = 0; i < c.n; ++i) {
        pairs[i].id = static_cast<int32_t>(i);
        pairs[i].distance = c.values.empty() ? std::uniform_real_distribution<double>(0, 2)(gen)
                                             : c.values[gen() % c.values.size()];
      }
      std::vector<DistancePair> want = pairs;
      SelectNearest(want, c.limit);
      selector.Select(pairs, c.limit);
      for (size_t i = 0; i < c.n; ++i) {
        ASSERT_EQ(pairs[i].id, want[i].id) << c.name << " round " << round << " place " << i;
        ASSERT_EQ(std::signbit(pairs[i].distance), std::signbit(want[i].distance)) << c.name << " place " << i;
      }
    }
  }
}

TEST(SeededRandomTest, SameDrawsEverywhere) {
  // The published first SplitMix64 output for state 0: draws must not
  // depend on the platform's standard library.
  SeededRandom zero(0);
  EXPECT_EQ(zero.Next(), 0xE220A8397B1DCDAFULL);

  SeededRandom a(42), b(42), c(43);
  bool differs = false;
  int low = 0;
  for (int i = 0; i < 10000; ++i) {
    const uint32_t x = a.Uniform(100);
    ASSERT_LT(x, 100u);
    EXPECT_EQ(x, b.Uniform(100));
    differs |= x != c.Uniform(100);
    low += x < 5;
  }
  EXPECT_TRUE(differs);
  EXPECT_GT(low, 350);  // about 5 % of 10,000
  EXPECT_LT(low, 650);
}

}  // namespace
}  // namespace brindlow::ann
