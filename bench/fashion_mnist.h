// Loads the Fashion-MNIST images that the Debian package dataset-fashion-mnist
// installs, as rows of 784 single-precision values in [0, 1].
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace brindlow::bench {

struct Dataset {
  size_t rows = 0;
  size_t dim = 0;
  std::vector<float> values;  // rows * dim, row-major

  const float* Row(size_t i) const { return values.data() + i * dim; }
};

// "train" or "t10k". Returns false with a message when the files are missing.
bool LoadFashionMNIST(const std::string& split, Dataset* out, std::string* error);

}  // namespace brindlow::bench
