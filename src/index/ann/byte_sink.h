// ByteSink and little-endian byte access: what every approximate index
// shares with the snapshot formats (an index streams a snapshot to a sink,
// and reads stored rows little-endian from a mapping).
//
// ByteSink is the destination of a binary writer: it takes bytes and reports
// how many it accepted, with an error when it refused. Multi-byte fields are
// loaded and stored with memcpy: views into a file begin at unaligned
// offsets.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "base/error.h"

namespace brindlow::ann {

// ---- little-endian loads and stores on raw bytes (any alignment) ----

inline uint64_t LoadU64LE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline uint32_t LoadU32LE(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}
inline int64_t LoadI64LE(const uint8_t* p) { return static_cast<int64_t>(LoadU64LE(p)); }
inline int32_t LoadI32LE(const uint8_t* p) { return static_cast<int32_t>(LoadU32LE(p)); }
inline float LoadF32LE(const uint8_t* p) { return std::bit_cast<float>(LoadU32LE(p)); }

inline void StoreU64LE(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}
inline void StoreU32LE(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void StoreF32LE(uint8_t* p, float v) { StoreU32LE(p, std::bit_cast<uint32_t>(v)); }

// ---- sinks ----

// What one sink write did: bytes accepted and, on failure, why.
struct WriteOutcome {
  uint64_t n = 0;
  Error err;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Accepts up to data.size() bytes. Fewer without an error is allowed; the
  // caller decides what a short write means.
  virtual WriteOutcome Write(std::span<const uint8_t> data) = 0;
};

}  // namespace brindlow::ann
