// Optional operations of the approximate indexes that the service looks for
// with dynamic_cast beyond the ANNIndex role: batch inserts, publication of
// prebuilt segments, adaptive search and segment counts. The graph index
// offers none of them; the segmented and IVF indexes implement them.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "index/ann/ann_types.h"

namespace brindlow::core {

// Inserts a batch in one call; the first error ends it.
class ANNBatchAdder {
 public:
  virtual ~ANNBatchAdder() = default;
  virtual Error AddBatch(std::span<const ann::BatchVector> batch) = 0;
};

class ANNBatchAdder32 {
 public:
  virtual ~ANNBatchAdder32() = default;
  virtual Error AddBatch32(std::span<const ann::BatchVector32> batch) = 0;
};

// Builds fresh sealed segments from a batch and publishes them.
class ANNStagedPublisher {
 public:
  virtual ~ANNStagedPublisher() = default;
  virtual Error BuildAndPublishBatch(std::span<const ann::BatchVector> batch) = 0;
};

class ANNStagedPublisher32 {
 public:
  virtual ~ANNStagedPublisher32() = default;
  virtual Error BuildAndPublishBatch32(std::span<const ann::BatchVector32> batch) = 0;
};

// Search that widens its probes until minCandidates and n results are found
// or maxProbe is reached. dst's contents are replaced.
class ANNAdaptiveSearcher {
 public:
  virtual ~ANNAdaptiveSearcher() = default;
  virtual Error SearchAdaptiveWithDistancesInto(std::span<const double> query, int n, int minCandidates,
                                                int maxProbe, std::vector<ann::Result>& dst) = 0;
};

class ANNSegmentCounter {
 public:
  virtual ~ANNSegmentCounter() = default;
  virtual int64_t SegmentCount() const = 0;
};

}  // namespace brindlow::core
