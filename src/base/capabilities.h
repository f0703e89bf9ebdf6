// CapabilitySet: which optional operations of a role an implementation
// offers, so that callers choose their path with Has() instead of probing
// types at run time.
//
// The rule every role keeps (the role headers refer here):
// - A role declares all its operations; its ...Base class answers each
//   optional one with a fallback or "not offered" (kUnimplemented) and has
//   the empty set. An implementation overrides what it does itself and lists
//   each of those overrides that has a flag.
// - An operation has a flag only when some caller branches on it; a caller
//   that only needs an answer calls without asking and gets the fallback or
//   "not offered".
// - A wrapper derives from the role itself, so the compiler makes it forward
//   every operation, and declares its own set: the wrapped object's set minus
//   what it does not forward, plus what it does itself (its own fallback over
//   the wrapped object, or figures of its own).
#pragma once

#include <cstdint>
#include <initializer_list>

namespace brindlow {

// A small set of optional operations a role's implementation offers.
template <typename Enum>
class CapabilitySet {
 public:
  constexpr CapabilitySet() = default;
  constexpr CapabilitySet(std::initializer_list<Enum> caps) {  // NOLINT: implicit by design
    for (Enum c : caps) bits_ |= Bit(c);
  }

  constexpr bool Has(Enum c) const { return (bits_ & Bit(c)) != 0; }
  constexpr CapabilitySet With(Enum c) const {
    CapabilitySet out = *this;
    out.bits_ |= Bit(c);
    return out;
  }
  constexpr CapabilitySet Without(Enum c) const {
    CapabilitySet out = *this;
    out.bits_ &= ~Bit(c);
    return out;
  }

  friend constexpr bool operator==(CapabilitySet, CapabilitySet) = default;

 private:
  static constexpr uint64_t Bit(Enum c) { return uint64_t{1} << static_cast<unsigned>(c); }

  uint64_t bits_ = 0;  // bit i = enumerator with value i (enumerators 0..63)
};

}  // namespace brindlow
