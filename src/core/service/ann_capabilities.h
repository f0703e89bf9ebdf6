// The one optional operation of the approximate indexes that the service
// looks for and that no index offers yet: publishing a large batch as
// freshly built sealed segments (the segmented index's staged ingest). Batch
// inserts (ann::BatchAdder), segment counts (ann::SegmentedIndex) and
// adaptive search (ann::IVFANNIndex) come from the index module itself.
#pragma once

#include <span>

#include "base/error.h"
#include "index/ann/ann_types.h"

namespace brindlow::core {

class ANNStagedPublisher {
 public:
  virtual ~ANNStagedPublisher() = default;
  virtual Error BuildAndPublishBatch(std::span<const ann::BatchVector> batch) = 0;
};

}  // namespace brindlow::core
