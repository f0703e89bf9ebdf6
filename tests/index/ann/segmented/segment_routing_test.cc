#include "index/ann/segmented/internal/segment_routing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "index/ann/segmented/segmented_index.h"

namespace brindlow::ann {
namespace {

TEST(SegmentRoutingTest, HammingNeighborsCountsAndOrder) {
  std::vector<uint32_t> seen;
  VisitHammingNeighbors(0xABCDEFu, 0, [&](uint32_t c) { seen.push_back(c); });
  EXPECT_EQ(seen, std::vector<uint32_t>{0xABCDEFu});

  seen.clear();
  VisitHammingNeighbors(0, 1, [&](uint32_t c) { seen.push_back(c); });
  ASSERT_EQ(seen.size(), 24u);
  for (uint32_t b = 0; b < 24; ++b) EXPECT_EQ(seen[b], uint32_t{1} << b);

  seen.clear();
  const uint32_t base = 0xFF000000u;  // bits 24..31 are never flipped
  VisitHammingNeighbors(base, 2, [&](uint32_t c) { seen.push_back(c); });
  ASSERT_EQ(seen.size(), 276u);
  std::vector<uint32_t> want;
  for (uint32_t a = 0; a < 24; ++a) {
    for (uint32_t b = a + 1; b < 24; ++b) want.push_back(base ^ ((1u << a) | (1u << b)));
  }
  EXPECT_EQ(seen, want);
  EXPECT_EQ(seen.front(), base ^ 0x3u);
  EXPECT_EQ(seen.back(), base ^ 0xC00000u);
  EXPECT_EQ(std::set<uint32_t>(seen.begin(), seen.end()).size(), 276u);
}

TEST(SegmentRoutingTest, DirectoryLayout) {
  // Segment 0: {5, 9}; 1: {}; 2: {5}; 3: {1, 9}.
  const RouteDirectory dir = BuildRouteDirectory({{5, 9}, {}, {5}, {1, 9}}, 7);
  EXPECT_EQ(dir.keys, (std::vector<uint32_t>{1, 5, 9}));
  EXPECT_EQ(dir.offsets, (std::vector<uint32_t>{0, 1, 3, 5}));
  EXPECT_EQ(dir.segments, (std::vector<uint32_t>{3, 0, 2, 0, 3}));
  EXPECT_EQ(dir.posting_bytes, 12u * 5 + 4);
  EXPECT_EQ(dir.epoch, 7u);
  EXPECT_EQ(std::vector<uint32_t>(dir.Postings(9).begin(), dir.Postings(9).end()), (std::vector<uint32_t>{0, 3}));
  EXPECT_TRUE(dir.Postings(6).empty());

  const RouteDirectory empty = BuildRouteDirectory({}, 0);
  EXPECT_EQ(empty.offsets, std::vector<uint32_t>{0});
  EXPECT_EQ(empty.posting_bytes, 4u);
}

TEST(SegmentRoutingTest, QuerySignatureBits) {
  const double q[] = {1, -1, -0.0, NAN, 0};
  EXPECT_EQ(QuerySignature(q), 0b10101u);  // short query: the rest stay 0
  std::vector<double> wide(30, 1.0);
  EXPECT_EQ(QuerySignature(wide), 0xFFFFFFu);
}

// A segmented index with segment limit 1, so each 24-dimensional +-1 vector is
// a sealed segment whose only signature the test chooses: the all-ones
// pattern with `flips` bits cleared. A search with a large k returns exactly
// the IDs of the segments it visited.
class RoutedIndex {
 public:
  explicit RoutedIndex(bool routing) {
    Options opts;
    opts.segment_routing = routing;
    idx_ = NewSegmentedIndex(opts, 1);
  }

  // Adds a segment whose signature differs from the query's in the bits
  // listed; its ID is its position.
  void AddSegment(std::initializer_list<int> flipped) {
    std::vector<double> v(24, 1.0);
    for (int b : flipped) v[static_cast<size_t>(b)] = -1.0;
    ASSERT_TRUE(idx_->AddVector(next++, v).ok());
  }
  void AddAtDistance(int r) {
    std::vector<int> bits;
    // Different bits per segment keep the signatures distinct.
    for (int i = 0; i < r; ++i) bits.push_back((static_cast<int>(next) * 3 + i * 7) % 24);
    std::sort(bits.begin(), bits.end());
    bits.erase(std::unique(bits.begin(), bits.end()), bits.end());
    while (static_cast<int>(bits.size()) < r) {
      for (int b = 0; b < 24; ++b) {
        if (std::find(bits.begin(), bits.end(), b) == bits.end()) {
          bits.push_back(b);
          break;
        }
      }
    }
    std::vector<double> v(24, 1.0);
    for (int b : bits) v[static_cast<size_t>(b)] = -1.0;
    ASSERT_TRUE(idx_->AddVector(next++, v).ok());
  }

  std::set<int64_t> Visited() {
    std::vector<double> q(24, 1.0);
    std::vector<Neighbor> out;
    EXPECT_TRUE(idx_->Search(q, {.k = 1000}, out).ok());
    std::set<int64_t> ids;
    for (const Neighbor& r : out) ids.insert(r.id);
    return ids;
  }

  SegmentedIndex& index() { return *idx_; }
  int64_t next = 0;

 private:
  std::unique_ptr<SegmentedIndex> idx_;
};

std::set<int64_t> Range(int64_t from, int64_t to) {
  std::set<int64_t> s;
  for (int64_t i = from; i < to; ++i) s.insert(i);
  return s;
}

TEST(SegmentRoutingTest, RoutingAppliesAboveSixteenSegments) {
  RoutedIndex idx(true);
  for (int i = 0; i < 8; ++i) idx.AddAtDistance(0);
  for (int i = 0; i < 8; ++i) idx.AddAtDistance(5);
  EXPECT_EQ(idx.Visited(), Range(0, 16));  // 16 sealed: every one
  idx.AddAtDistance(5);
  EXPECT_EQ(idx.Visited(), Range(0, 8));  // 17: only the 8 exact matches
}

TEST(SegmentRoutingTest, RoutingOffVisitsEverySegment) {
  RoutedIndex idx(false);
  for (int i = 0; i < 10; ++i) idx.AddAtDistance(0);
  for (int i = 0; i < 10; ++i) idx.AddAtDistance(6);
  EXPECT_EQ(idx.Visited(), Range(0, 20));
}

TEST(SegmentRoutingTest, SelectionCases) {
  struct Case {
    const char* name;
    std::vector<int> distances;  // per segment, in position order
    std::set<int64_t> want;
  };
  std::vector<Case> cases;
  // Fewer than 8 within radius 2: every segment.
  {
    Case c{"few matches", {}, Range(0, 17)};
    for (int i = 0; i < 17; ++i) c.distances.push_back(i % 3 == 0 ? 1 : 3);
    cases.push_back(c);
  }
  // 10 exact, 7 far: the 10; radius 2 is not examined.
  {
    Case c{"ten exact", {}, {}};
    for (int i = 0; i < 17; ++i) {
      const bool exact = i % 2 == 0 || i == 15;
      c.distances.push_back(exact ? 0 : 4);
      if (exact) c.want.insert(i);
    }
    cases.push_back(c);
  }
  // 3 at radius 0, 2 at 1, 6 at 2, 9 unmatched: the 5 near ones and the 3
  // lowest radius-2 positions.
  {
    Case c{"fill to eight", {9, 9, 2, 0, 9, 2, 1, 9, 2, 0, 2, 9, 9, 2, 1, 9, 2, 0, 9, 9}, {}};
    c.want = {3, 9, 17, 6, 14, 2, 5, 8};
    cases.push_back(c);
  }
  // Radius-2 segments never join when radius 1 already gives 8 or more.
  {
    Case c{"radius one suffices", {}, {}};
    for (int i = 0; i < 20; ++i) {
      const int d = i < 9 ? 1 : 2;
      c.distances.push_back(d);
      if (d == 1) c.want.insert(i);
    }
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutedIndex idx(true);
    for (int d : c.distances) idx.AddAtDistance(d == 9 ? 6 : d);
    EXPECT_EQ(idx.Visited(), c.want);
  }
}

TEST(SegmentRoutingTest, DirectoryRebuiltAfterTheListChanges) {
  RoutedIndex idx(true);
  for (int i = 0; i < 8; ++i) idx.AddAtDistance(0);
  for (int i = 0; i < 9; ++i) idx.AddAtDistance(5);
  EXPECT_EQ(idx.Visited(), Range(0, 8));
  const uint64_t before = idx.index().MemoryStats().route_bytes;
  idx.AddAtDistance(1);  // a new matching segment after the directory was built
  std::set<int64_t> want = Range(0, 8);
  want.insert(17);
  EXPECT_EQ(idx.Visited(), want);
  EXPECT_GT(idx.index().MemoryStats().route_bytes, before);

  // Routing turned off and on again: the directory still follows the list.
  idx.index().SetSegmentRouting(false);
  idx.AddAtDistance(0);
  EXPECT_EQ(idx.Visited(), Range(0, 19));
  idx.index().SetSegmentRouting(true);
  want.insert(18);
  EXPECT_EQ(idx.Visited(), want);
}

}  // namespace
}  // namespace brindlow::ann
