// Whether a run of values holds only finite numbers: the one check every
// import of vectors from outside makes before anything is stored. Written
// without an early exit over the bit patterns, so the compiler turns the
// loop into vector compares and a row costs about as much as reading it.
#pragma once

#include <bit>
#include <cfloat>
#include <cstdint>
#include <span>

namespace brindlow {

// True when no value is NaN or infinite.
inline bool AllFinite(std::span<const float> values) {
  constexpr uint32_t kExponent = 0x7f800000u;  // all ones: infinity or NaN
  uint32_t bad = 0;
  for (float v : values) bad |= static_cast<uint32_t>((std::bit_cast<uint32_t>(v) & kExponent) == kExponent);
  return bad == 0;
}

// True when every value is finite and stays finite once rounded to single
// precision (a double beyond FLT_MAX plus half its last unit becomes
// infinity).
inline bool AllFiniteAsFloat32(std::span<const double> values) {
  constexpr double kOverflow = static_cast<double>(FLT_MAX) + 0x1p103;
  uint32_t bad = 0;
  // NaN compares false, so it counts as bad too.
  for (double v : values) bad |= static_cast<uint32_t>(!(v < kOverflow && v > -kOverflow));
  return bad == 0;
}

}  // namespace brindlow
