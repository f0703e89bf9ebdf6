// The vector records exchanged between the index, the stores and the service.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace brindlow::index {

// One stored vector at the double-precision interface.
struct Vector {
  std::string id;
  std::vector<double> values;
  std::map<std::string, std::string> metadata;  // may be empty
};

// One stored vector at single precision, as the stores and indexes hold it.
struct Vector32 {
  std::string id;
  std::vector<float> values;
};

}  // namespace brindlow::index
