// VectorChecksum: the one comparison of vectors between two shard layouts.
//
// SHA-256 over the vectors in ascending ID order (byte-wise), each
// contributing, with nothing between the parts or between vectors: the bytes
// of its ID; each value as an IEEE-754 double in 8 little-endian bytes; for
// each metadata key in ascending byte order the key, a zero byte, the value
// and a zero byte. An empty list gives the SHA-256 of no bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/sha256.h"
#include "index/vector.h"

namespace brindlow::core {

// The checksum of vectors in any order (a sorted copy of pointers is hashed).
// Fails only when the digest library cannot be used.
Result<Sha256Sum> VectorChecksum(std::span<const index::Vector> vectors);

// The same checksum fed one vector at a time, for lists too large to hold:
// the caller adds them in ascending ID order, as pages of a listing come.
class VectorChecksummer {
 public:
  void Add(const index::Vector& v);
  // A single-precision vector without metadata, widened as a listing would.
  void Add32(std::string_view id, std::span<const float> values);
  // A vector without metadata, given by its ID and values.
  void AddParts(std::string_view id, std::span<const double> values);
  // Ends the stream.
  Result<Sha256Sum> Sum() { return hash_.Sum(); }

 private:
  Sha256 hash_;
};

}  // namespace brindlow::core
