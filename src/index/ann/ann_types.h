// Shared types and error values of the approximate indexes: the options that
// build them, the results they return, their statistics, the units of batch
// inserts, and the owner of a file mapping that backs a frozen index.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace brindlow::ann {

// Error values compared by identity by the callers.
inline const Error ErrInvalidK = Error::New(ErrorCode::kInvalidArgument, "k must be greater than 0");
// An empty or wrongly sized query, and also an empty or wrongly sized vector.
inline const Error ErrInvalidVectorDim = Error::New(ErrorCode::kInvalidArgument, "query dimension mismatch");
inline const Error ErrQuantizedIndex = Error::New(ErrorCode::kFailedPrecondition, "quantized ANN segment is immutable");
// A long-running call (a retrain loop, a maintenance wait) ended by a stop
// request: the one cancellation error of the system.
inline const Error& ErrStopped = ErrCanceled;

// Build and search settings. Zero values take the index's defaults.
struct Options {
  int m = 0;               // most neighbours per node (16)
  int ef_construction = 0;  // beam width of inserts (64)
  int ef_search = 0;        // beam width of searches (64)
  int64_t seed = 0;        // seed of the entry-point draws (42)
  bool quantize_segments = false;
  bool segment_routing = false;
  std::string metric;  // "l2" (default), "cosine" or "inner_product"
  bool diversified_pruning = false;
};

// One search hit: an internal ID and its distance (smaller is closer).
struct Neighbor {
  int64_t id = 0;
  double distance = 0;
};

struct Stats {
  int64_t nodes = 0;    // node slots, tombstoned ones included
  int64_t deleted = 0;  // tombstoned slots
};

// Memory accounting of one graph index, in bytes.
struct MemoryStats {
  uint64_t vector_bytes = 0;
  uint64_t quantized_bytes = 0;
  uint64_t node_bytes = 0;
  uint64_t adjacency_bytes = 0;
  uint64_t map_bytes = 0;
  uint64_t mapped_bytes = 0;
  uint64_t route_bytes = 0;
  uint64_t total_bytes = 0;
};

// The units of batch inserts and exports.
struct BatchVector {
  int64_t id = 0;
  std::vector<double> values;
};
struct BatchVector32 {
  int64_t id = 0;
  std::vector<float> values;
};

// Owns a read-only file mapping behind the mapped views of an index; the
// index releases it in its own Close.
class SnapshotMapping {
 public:
  virtual ~SnapshotMapping() = default;
  virtual Error Close() = 0;
};

}  // namespace brindlow::ann
