// ANNIndex: the role through which the vector service drives its approximate
// index (the graph index, the segmented index or the IVF index), and the
// optional capabilities it discovers with dynamic_cast.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "index/ann/ann_types.h"

namespace brindlow::ann {

class ANNIndex {
 public:
  virtual ~ANNIndex() = default;

  // Inserts, or replaces, the vector of an internal ID. A length other than
  // the index's dimension, or an empty vector: ErrInvalidVectorDim.
  virtual Error AddVector(int64_t id, std::span<const double> values) = 0;

  // Tombstones the ID so searches skip it; an unknown ID is no error.
  virtual void DeleteVector(int64_t id) = 0;

  // Replaces dst's contents with up to k live hits in ascending distance.
  // dst's storage is reused, so a warm buffer costs no allocation. k <= 0:
  // ErrInvalidK; an empty or wrongly sized query: ErrInvalidVectorDim.
  virtual Error SearchWithDistancesInto(std::span<const double> query, int k, std::vector<Neighbor>& dst) = 0;

  virtual ann::Stats Stats() const = 0;
};

// Whether the distances an index returns are exact for the stored vectors;
// when false the caller re-scores candidates.
class ExactDistancer {
 public:
  virtual ~ExactDistancer() = default;
  virtual bool ExactDistances() const = 0;
};

class MemoryStatser {
 public:
  virtual ~MemoryStatser() = default;
  virtual ann::MemoryStats MemoryStats() const = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

}  // namespace brindlow::ann
