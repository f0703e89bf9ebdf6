// VectorBatch32: one vector of a single-precision bulk ingest, shared by the
// stores and the vector service.
#pragma once

#include <string>
#include <vector>

namespace brindlow::core {

struct VectorBatch32 {
  std::string id;
  std::vector<float> values;
};

}  // namespace brindlow::core
