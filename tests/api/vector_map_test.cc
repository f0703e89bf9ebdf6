// The vector map's pure functions: the projection weights, the scaling into
// [0, 1], the nearest-neighbour edges and the map of a page.
#include "api/internal/vector_map.h"

#include <gtest/gtest.h>

#include <cmath>

namespace brindlow::api {
namespace {

core::ListVectorsPage Page(std::vector<std::pair<std::string, std::vector<double>>> vectors) {
  core::ListVectorsPage page;
  for (auto& [id, values] : vectors) page.vectors.push_back(index::Vector{id, values, {}});
  return page;
}

TEST(VectorMapTest, ProjectionWeightsAreTheSplitMixHashScaledByTheIndex) {
  // Reference values computed independently with arbitrary-precision
  // integers reduced modulo 2^64; the last index makes (j + 1) wrap.
  struct Case {
    uint64_t j, axis;
    double want;
  } cases[] = {
      {0, 1, 0.41094071869993143},    {0, 2, 0.8807660028992141},       {1, 1, 0.05298850083782914},
      {7, 2, 0.08837351173126447},    {1000, 1, -0.0193963194705805}, {UINT64_MAX - 1, 2, -1.2177822495649177e-10},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(ProjectionWeight(c.j, c.axis), c.want) << c.j << " " << c.axis;
  }
  for (uint64_t j = 0; j < 2000; j++) {
    for (uint64_t axis : {1, 2}) {
      double w = ProjectionWeight(j, axis);
      ASSERT_LE(std::abs(w), 1 / std::sqrt(static_cast<double>(j + 1)) + 1e-12) << j;
    }
  }
}

TEST(VectorMapTest, NormalizeProjection) {
  EXPECT_EQ(NormalizeProjection(3, 3, 3), 0.5);
  EXPECT_EQ(NormalizeProjection(-2, -2, 6), 0);
  EXPECT_EQ(NormalizeProjection(6, -2, 6), 1);
  EXPECT_EQ(NormalizeProjection(0, -2, 6), 0.25);
}

TEST(VectorMapTest, NearestEdges) {
  EXPECT_TRUE(NearestEdges({}).empty());
  EXPECT_TRUE(NearestEdges({{1, 1}}).empty());

  // Three points on a line at 0, 1 and 3: point 0's nearest is 1; point 1's
  // is 0 and point 2's is 1, both lower, so they add nothing.
  std::vector<VectorMapEdge> e = NearestEdges({{0, 0}, {1, 0}, {3, 0}});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].source, 0);
  EXPECT_EQ(e[0].target, 1);
  EXPECT_EQ(e[0].score, 0.5);

  // A tie goes to the lowest index: point 1 is as near to 0 as to 2, so
  // 0 -> 1 is kept; point 2's nearest, 1, is lower.
  e = NearestEdges({{0, 0}, {1, 0}, {2, 0}});
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].target, 1);

  // Two pairs, sorted by descending score; duplicates score 1.
  e = NearestEdges({{10, 10}, {13, 14}, {0, 0}, {0, 0}});
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].source, 2);
  EXPECT_EQ(e[0].target, 3);
  EXPECT_EQ(e[0].score, 1);
  EXPECT_EQ(e[1].source, 0);
  EXPECT_EQ(e[1].target, 1);
  EXPECT_DOUBLE_EQ(e[1].score, 1.0 / 6);
}

TEST(VectorMapTest, EmptyOneAndTwoVectors) {
  VectorMap empty = ProjectVectors({});
  EXPECT_TRUE(empty.points.empty());
  EXPECT_TRUE(empty.edges.empty());
  EXPECT_EQ(empty.dimension, 0);
  EXPECT_EQ(empty.sampled, 0);
  std::string text;
  JsonWriter w(&text);
  WriteVectorMapJSON(w, empty);
  EXPECT_EQ(text, R"({"points":[],"edges":[],"dimension":0,"sampled":0})");

  VectorMap one = ProjectVectors(Page({{"a", {1, 2, 3}}}));
  ASSERT_EQ(one.points.size(), 1u);
  EXPECT_EQ(one.points[0].x, 0.5);
  EXPECT_EQ(one.points[0].y, 0.5);
  EXPECT_EQ(one.points[0].values, (std::vector<double>{1, 2, 3}));
  EXPECT_TRUE(one.edges.empty());
  EXPECT_EQ(one.dimension, 3);
  EXPECT_EQ(one.sampled, 1);

  VectorMap two = ProjectVectors(Page({{"a", {1, 0}}, {"b", {0, 1}}}));
  ASSERT_EQ(two.points.size(), 2u);
  for (const VectorMapPoint& p : two.points) {
    EXPECT_TRUE(p.x == 0 || p.x == 1) << p.x;
    EXPECT_TRUE(p.y == 0 || p.y == 1) << p.y;
  }
  EXPECT_EQ(two.points[0].x + two.points[1].x, 1);
  ASSERT_EQ(two.edges.size(), 1u);
  EXPECT_EQ(two.edges[0].source, 0);
  EXPECT_EQ(two.edges[0].target, 1);
  // The score comes from the raw plane: (1, 0) lands on (w(0,1), w(0,2)),
  // (0, 1) on (w(1,1), w(1,2)).
  double dx = ProjectionWeight(0, 1) - ProjectionWeight(1, 1);
  double dy = ProjectionWeight(0, 2) - ProjectionWeight(1, 2);
  EXPECT_DOUBLE_EQ(two.edges[0].score, 1 / (1 + std::sqrt(dx * dx + dy * dy)));
}

TEST(VectorMapTest, MixedLengthsProjectOverTheirOwnValuesAndTheMapIsStable) {
  core::ListVectorsPage page = Page({{"a", {1}}, {"b", {1, 1, 1}}, {"c", {}}, {"d", {-2, 0.5}}});
  VectorMap m = ProjectVectors(page);
  EXPECT_EQ(m.dimension, 1);
  EXPECT_EQ(m.sampled, 4);
  // "c" has no values and projects onto the origin; the others by their
  // own lengths.
  std::vector<double> raw_x;
  for (const index::Vector& v : page.vectors) {
    double x = 0;
    for (size_t j = 0; j < v.values.size(); j++) x += ProjectionWeight(j, 1) * v.values[j];
    raw_x.push_back(x);
  }
  double lo = *std::min_element(raw_x.begin(), raw_x.end()), hi = *std::max_element(raw_x.begin(), raw_x.end());
  for (size_t i = 0; i < raw_x.size(); i++) {
    EXPECT_DOUBLE_EQ(m.points[i].x, (raw_x[i] - lo) / (hi - lo)) << i;
    EXPECT_GE(m.points[i].y, 0);
    EXPECT_LE(m.points[i].y, 1);
  }
  // The same vectors give the same answer every time.
  auto text = [](const VectorMap& map) {
    std::string s;
    JsonWriter w(&s);
    WriteVectorMapJSON(w, map);
    return s;
  };
  EXPECT_EQ(text(ProjectVectors(page)), text(m));
}

}  // namespace
}  // namespace brindlow::api
