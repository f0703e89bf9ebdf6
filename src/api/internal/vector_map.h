// The two-dimensional similarity map of the administration API: a fixed
// random projection of each vector onto two axes, scaled into [0, 1], and
// for each point an edge to its nearest neighbour in that plane. Pure
// functions: the same vectors always give the same map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "core/service/vector_service.h"

namespace brindlow::api {

struct VectorMapPoint {
  std::string id;
  double x = 0;  // in [0, 1]
  double y = 0;  // in [0, 1]
  std::vector<double> values;
};

struct VectorMapEdge {
  int64_t source = 0;  // index into the points
  int64_t target = 0;
  double score = 0;  // in (0, 1]
};

struct VectorMap {
  std::vector<VectorMapPoint> points;
  std::vector<VectorMapEdge> edges;
  int64_t dimension = 0;  // the first vector's length
  int64_t sampled = 0;
};

// A point of the raw (not normalised) projection.
struct ProjectedPoint {
  double x = 0;
  double y = 0;
};

// The map of the page's vectors. Each vector projects over its own values,
// whatever its length.
VectorMap ProjectVectors(const core::ListVectorsPage& page);

// The weight of value index j on an axis (1 or 2): a SplitMix64 hash of
// both, in [-1, 1] and shrinking with the index as 1 / sqrt(j + 1).
double ProjectionWeight(uint64_t j, uint64_t axis);

// (value - min) / (max - min); 0.5 when min equals max.
double NormalizeProjection(double value, double min, double max);

// For each point its nearest other point by squared distance (a later
// candidate wins only when strictly nearer), kept as an edge i -> j only
// when j > i, with score 1 / (1 + distance); ordered by descending score.
std::vector<VectorMapEdge> NearestEdges(const std::vector<ProjectedPoint>& points);

// {"points": [...], "edges": [...], "dimension": n, "sampled": n}
void WriteVectorMapJSON(JsonWriter& w, const VectorMap& map);

}  // namespace brindlow::api
