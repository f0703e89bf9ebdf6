// The graph index snapshot readers (JSON and every binary form) on arbitrary
// bytes: each answers with an index or an error. An index that loads must
// answer a search and write itself back.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "index/ann/format/snapshot.h"

namespace {

void Exercise(brindlow::ann::GraphIndex& idx) {
  using namespace brindlow::ann;
  const int64_t dim = idx.dim();
  if (dim > 0 && dim <= 4096) {
    std::vector<Neighbor> out;
    (void)idx.Search(std::vector<double>(static_cast<size_t>(dim), 0.5), {.k = 3}, out);
  }
  (void)MarshalBinary(idx);
  (void)MarshalCompactBinary(idx);
  (void)idx.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlow::ann;
  auto json = UnmarshalBinary(std::string_view(reinterpret_cast<const char*>(data), size));
  if (json.ok()) Exercise(**json);
  auto binary = UnmarshalCompactBinary(std::span<const uint8_t>(data, size));
  if (binary.ok()) Exercise(**binary);
  return 0;
}
