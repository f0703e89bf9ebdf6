// The segmented index snapshot readers (JSON and "BRSEG002") on arbitrary
// bytes: each answers with an index or an error. An index that loads must
// take or refuse an insert, answer a search and write itself back.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "index/ann/format/segmented_snapshot.h"
#include "index/ann/segmented/segmented_index.h"

namespace {

void Exercise(brindlow::ann::SegmentedIndex& idx) {
  using namespace brindlow::ann;
  // Refused when the index has another dimension; searched either way.
  const std::vector<double> v(3, 0.25);
  (void)idx.AddVector(int64_t{1} << 40, v);
  std::vector<Neighbor> out;
  (void)idx.Search(v, {.k = 3}, out);
  (void)idx.MarshalBinary();
  (void)idx.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brindlow::ann;
  auto json = UnmarshalSegmentedBinary(std::string_view(reinterpret_cast<const char*>(data), size));
  if (json.ok()) Exercise(**json);
  auto binary = UnmarshalSegmentedCompactBinary(std::vector<uint8_t>(data, data + size));
  if (binary.ok()) Exercise(**binary);
  return 0;
}
