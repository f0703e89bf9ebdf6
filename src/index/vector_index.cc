/*
 * Fallbacks for views without single-precision paths: AddVector32 widens into a Vector with empty
 * metadata, and RangeVectors32 narrows each walked Vector into one reused buffer.
 */
#include "index/vector_index.h"

namespace brindlow::index {

Error VectorIndexBase::AddVector32(std::string_view id, std::span<const float> values) {
  return AddVector(Vector{std::string(id), std::vector<double>(values.begin(), values.end()), {}});
}

Error VectorIndexBase::RangeVectors32(Vector32Visitor fn) const {
  std::vector<float> values32;
  return RangeVectors([&](const Vector& v) {
    values32.assign(v.values.begin(), v.values.end());
    return fn(v.id, values32);
  });
}

}  // namespace brindlow::index
