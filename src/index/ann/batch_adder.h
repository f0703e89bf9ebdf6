// Optional capabilities of an approximate index for batch inserts, discovered
// with dynamic_cast by the vector service.
#pragma once

#include <span>

#include "base/error.h"
#include "index/ann/ann_types.h"

namespace brindlow::ann {

class BatchAdder {
 public:
  virtual ~BatchAdder() = default;
  virtual Error AddBatch(std::span<const BatchVector> vectors) = 0;
};

class BatchAdder32 {
 public:
  virtual ~BatchAdder32() = default;
  virtual Error AddBatch32(std::span<const BatchVector32> vectors) = 0;
};

}  // namespace brindlow::ann
