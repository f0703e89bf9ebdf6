/*
 * Turns a page of listed vectors into a 2-D map for display. Each vector is projected onto two
 * pseudo-random axes whose weights come from a hash of the coordinate index, and the projected
 * coordinates are rescaled into [0, 1]. Each point is linked to its nearest neighbour in the raw
 * projected space, and WriteVectorMapJSON serialises the result. Because the weights depend only
 * on index and axis, a vector gets the same raw position on every call.
 */
#include "api/internal/vector_map.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace brindlow::api {

double ProjectionWeight(uint64_t j, uint64_t axis) {
  // Unsigned arithmetic wraps around, which the hash relies on.
  uint64_t z = (j + 1) * 0x9E3779B97F4A7C15ULL + axis * 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 30;
  z *= 0xBF58476D1CE4E5B9ULL;
  z ^= z >> 27;
  z *= 0x94D049BB133111EBULL;
  z ^= z >> 31;
  // The low 16 bits (0..65535) divided by 32767.5 give 0..2, so the weight lies in [-1, 1] before
  // dividing by sqrt(j+1): 65535 at j = 3 gives 1 / 2 = 0.5, so later coordinates count less.
  return (static_cast<double>(z & 0xFFFF) / 32767.5 - 1) / std::sqrt(static_cast<double>(j + 1));
}

double NormalizeProjection(double value, double min, double max) {
  // Here all points share this coordinate, so they are centred at 0.5 instead of dividing by zero;
  // otherwise value 3 in [1, 5] maps to 0.5.
  if (min == max) return 0.5;
  return (value - min) / (max - min);
}

std::vector<VectorMapEdge> NearestEdges(const std::vector<ProjectedPoint>& points) {
  std::vector<VectorMapEdge> edges;
  const size_t n = points.size();
  if (n < 2) return edges;
  for (size_t i = 0; i < n; i++) {
    size_t best = n;
    double best_d = std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < n; j++) {
      if (j == i) continue;
      const double dx = points[i].x - points[j].x;
      const double dy = points[i].y - points[j].y;
      const double d = dx * dx + dy * dy;
      // Strict < keeps the lowest index on ties, and the best == n test lets the first candidate
      // win even when its distance is not below infinity.
      if (best == n || d < best_d) {
        best = j;
        best_d = d;
      }
    }
    // Only pairs whose neighbour has a higher index are kept, so a mutual pair appears once; the
    // score 1/(1+distance) is 1 at distance 0 and 0.5 at distance 1.
    if (best > i) {
      edges.push_back({static_cast<int64_t>(i), static_cast<int64_t>(best), 1 / (1 + std::sqrt(best_d))});
    }
  }
  // Stable, so equal scores keep their source order.
  std::stable_sort(edges.begin(), edges.end(),
                   [](const VectorMapEdge& a, const VectorMapEdge& b) { return a.score > b.score; });
  return edges;
}

VectorMap ProjectVectors(const core::ListVectorsPage& page) {
  VectorMap map;
  const std::vector<index::Vector>& vectors = page.vectors;
  if (vectors.empty()) return map;
  map.dimension = static_cast<int64_t>(vectors.front().values.size());
  map.sampled = static_cast<int64_t>(vectors.size());

  // The weights depend on the index alone: computed once for the longest
  // vector.
  size_t longest = 0;
  for (const index::Vector& v : vectors) longest = std::max(longest, v.values.size());
  std::vector<double> wx(longest), wy(longest);
  for (size_t j = 0; j < longest; j++) {
    wx[j] = ProjectionWeight(j, 1);
    wy[j] = ProjectionWeight(j, 2);
  }

  std::vector<ProjectedPoint> raw(vectors.size());
  double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x;
  double min_y = min_x, max_y = -min_x;
  for (size_t i = 0; i < vectors.size(); i++) {
    const std::vector<double>& values = vectors[i].values;
    double x = 0, y = 0;
    for (size_t j = 0; j < values.size(); j++) {
      x += wx[j] * values[j];
      y += wy[j] * values[j];
    }
    raw[i] = {x, y};
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }

  map.points.reserve(vectors.size());
  for (size_t i = 0; i < vectors.size(); i++) {
    map.points.push_back({vectors[i].id, NormalizeProjection(raw[i].x, min_x, max_x),
                          NormalizeProjection(raw[i].y, min_y, max_y), vectors[i].values});
  }
  // Edges are found on raw coordinates, and their source and target are positions in page.vectors
  // and map.points.
  map.edges = NearestEdges(raw);
  return map;
}

void WriteVectorMapJSON(JsonWriter& w, const VectorMap& map) {
  w.BeginObject();
  w.Key("points");
  w.BeginArray();
  for (const VectorMapPoint& p : map.points) {
    w.BeginObject();
    w.Key("id");
    w.String(p.id);
    w.Key("x");
    w.Float64(p.x);
    w.Key("y");
    w.Float64(p.y);
    w.Key("values");
    w.BeginArray();
    for (double v : p.values) w.Float64(v);
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  w.Key("edges");
  w.BeginArray();
  for (const VectorMapEdge& e : map.edges) {
    w.BeginObject();
    w.Key("source");
    w.Int(e.source);
    w.Key("target");
    w.Int(e.target);
    w.Key("score");
    w.Float64(e.score);
    w.EndObject();
  }
  w.EndArray();
  w.Key("dimension");
  w.Int(map.dimension);
  w.Key("sampled");
  w.Int(map.sampled);
  w.EndObject();
}

}  // namespace brindlow::api
