/*
 * Reads one split's gzip-compressed IDX image file, checks its header, and fills the Dataset
 * row-major with each pixel byte scaled into [0, 1]. On any failure it sets the error and leaves
 * the Dataset untouched.
 */
#include "fashion_mnist.h"

#include <zlib.h>

#include <cstdint>

namespace brindlow::bench {
namespace {

constexpr const char* kDir = "/usr/share/datasets/fashion-mnist/";

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

}  // namespace

bool LoadFashionMNIST(const std::string& split, Dataset* out, std::string* error) {
  const std::string path = std::string(kDir) + split + "-images-idx3-ubyte.gz";
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) {
    *error = "cannot open " + path + " (install dataset-fashion-mnist)";
    return false;
  }
  unsigned char header[16];
  // The header is four big-endian words: a type tag checked here, then rows, height and width.
  if (gzread(f, header, sizeof header) != sizeof header || BigEndian32(header) != 0x00000803) {
    gzclose(f);
    *error = "bad idx header in " + path;
    return false;
  }
  const size_t rows = BigEndian32(header + 4);
  // A row holds height times width values, e.g. 28 x 28 = 784.
  const size_t dim = size_t(BigEndian32(header + 8)) * BigEndian32(header + 12);
  std::vector<unsigned char> bytes(rows * dim);
  size_t done = 0;
  while (done < bytes.size()) {
    // Each gzread is capped at 1 GiB so the count fits its unsigned argument. An end of data or an
    // error stops the loop, and the size check below reports it.
    const int n = gzread(f, bytes.data() + done, static_cast<unsigned>(std::min<size_t>(bytes.size() - done, 1 << 30)));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  gzclose(f);
  if (done != bytes.size()) {
    *error = "short idx data in " + path;
    return false;
  }
  out->rows = rows;
  out->dim = dim;
  out->values.resize(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) out->values[i] = bytes[i] / 255.0f;
  return true;
}

}  // namespace brindlow::bench
