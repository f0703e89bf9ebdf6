/*
 * Computes a SHA-256 over vectors in a fixed byte layout, either for a whole list, which
 * VectorChecksum sorts by ID before feeding it, or as a stream fed through Add, Add32 or AddParts
 * and ended by one Sum.
 */
#include "core/shard/vector_checksum.h"

#include <algorithm>
#include <cstring>

namespace brindlow::core {
namespace {

void AppendDouble(Sha256& hash, double v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  uint8_t le[8];
  // Byte i holds bits 8i to 8i+7, so the bytes come out little-endian whatever the host's order.
  for (int i = 0; i < 8; i++) le[i] = static_cast<uint8_t>(bits >> (8 * i));
  hash.Update(le, sizeof le);
}

}  // namespace

void VectorChecksummer::Add(const index::Vector& v) {
  hash_.Update(v.id);
  for (const double x : v.values) AppendDouble(hash_, x);
  static constexpr char kZero = 0;
  for (const auto& [key, value] : v.metadata) {  // std::map: ascending byte order
    hash_.Update(key);
    // Each key and each value ends in a zero byte, so key "ab" with value "c" and key "a" with
    // value "bc" hash differently.
    hash_.Update(&kZero, 1);
    hash_.Update(value);
    hash_.Update(&kZero, 1);
  }
}

void VectorChecksummer::Add32(std::string_view id, std::span<const float> values) {
  hash_.Update(id);
  for (const float x : values) AppendDouble(hash_, static_cast<double>(x));
}

void VectorChecksummer::AddParts(std::string_view id, std::span<const double> values) {
  hash_.Update(id);
  for (const double x : values) AppendDouble(hash_, x);
}

Result<Sha256Sum> VectorChecksum(std::span<const index::Vector> vectors) {
  std::vector<const index::Vector*> sorted;
  sorted.reserve(vectors.size());
  for (const index::Vector& v : vectors) sorted.push_back(&v);
  // Stable, so vectors that share an ID keep their input order, and the checksum then depends on
  // that order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const index::Vector* a, const index::Vector* b) { return a->id < b->id; });
  VectorChecksummer sum;
  for (const index::Vector* v : sorted) sum.Add(*v);
  return sum.Sum();
}

}  // namespace brindlow::core
