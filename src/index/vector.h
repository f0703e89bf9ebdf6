// The vector records exchanged between the index, the stores and the service.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace brindlow::index {

// One stored vector at the double-precision interface.
struct Vector {
  std::string ID;
  std::vector<double> Values;
  std::map<std::string, std::string> Metadata;  // may be empty
};

// One stored vector at single precision, as the stores and indexes hold it.
struct Vector32 {
  std::string ID;
  std::vector<float> Values;
};

}  // namespace brindlow::index
