// Shared types and error values of the approximate indexes: the options that
// build them, the results they return, their statistics, the units of batch
// inserts, and the owner of a file mapping that backs a frozen index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace brindlow::ann {

// Error values compared by identity by the callers.
inline const Error ErrInvalidK = Error::New("k must be greater than 0");
// An empty or wrongly sized query, and also an empty or wrongly sized vector.
inline const Error ErrInvalidVectorDim = Error::New("query dimension mismatch");
inline const Error ErrQuantizedIndex = Error::New("quantized ANN segment is immutable");

// Build and search settings. Zero values take the index's defaults.
struct Options {
  int M = 0;               // most neighbours per node (16)
  int EfConstruction = 0;  // beam width of inserts (64)
  int EfSearch = 0;        // beam width of searches (64)
  int64_t Seed = 0;        // seed of the entry-point draws (42)
  bool QuantizeSegments = false;
  bool SegmentRouting = false;
  std::string Metric;  // "l2" (default), "cosine" or "inner_product"
  bool DiversifiedPruning = false;
};

// One search hit: an internal ID and its distance (smaller is closer).
struct Result {
  int64_t ID = 0;
  double Distance = 0;
};

struct Stats {
  int64_t Nodes = 0;    // node slots, tombstoned ones included
  int64_t Deleted = 0;  // tombstoned slots
};

// Memory accounting of one graph index, in bytes.
struct MemoryStats {
  uint64_t VectorBytes = 0;
  uint64_t QuantizedBytes = 0;
  uint64_t NodeBytes = 0;
  uint64_t AdjacencyBytes = 0;
  uint64_t MapBytes = 0;
  uint64_t MappedBytes = 0;
  uint64_t RouteBytes = 0;
  uint64_t TotalBytes = 0;
};

// The units of batch inserts and exports.
struct BatchVector {
  int64_t ID = 0;
  std::vector<double> Values;
};
struct BatchVector32 {
  int64_t ID = 0;
  std::vector<float> Values;
};

// Owns a read-only file mapping behind the mapped views of an index; the
// index releases it in its own Close.
class SnapshotMapping {
 public:
  virtual ~SnapshotMapping() = default;
  virtual Error Close() = 0;
};

}  // namespace brindlow::ann
