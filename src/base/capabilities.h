// CapabilitySet: the optional operations a role's implementation offers.
//
// A role declares every operation, optional ones included; its
// implementation answers Capabilities() with the set of optional operations
// it really offers, so a caller that behaves differently with and without
// one asks Has() instead of probing the object's type.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace brindlow {

// A small set of optional operations a role's implementation offers.
template <typename Enum>
class CapabilitySet {
 public:
  constexpr CapabilitySet() = default;
  constexpr CapabilitySet(std::initializer_list<Enum> caps) {
    for (Enum c : caps) bits_ |= Bit(c);
  }

  constexpr bool Has(Enum c) const { return (bits_ & Bit(c)) != 0; }
  constexpr CapabilitySet With(Enum c) const {
    CapabilitySet s = *this;
    s.bits_ |= Bit(c);
    return s;
  }
  constexpr CapabilitySet Without(Enum c) const {
    CapabilitySet s = *this;
    s.bits_ &= ~Bit(c);
    return s;
  }

  friend constexpr bool operator==(CapabilitySet, CapabilitySet) = default;

 private:
  static constexpr uint64_t Bit(Enum c) { return uint64_t{1} << static_cast<unsigned>(c); }

  uint64_t bits_ = 0;  // bit i = enumerator with value i (enumerators 0..63)
};

}  // namespace brindlow
