/*
 * Checks CapabilitySet over a byte-sized enum whose members sit at 0, 1, 31 and 63. A default set
 * holds nothing. With and Without return a set that differs only in the named member. The list
 * constructor ignores repeats. Equality compares membership, however the set was built.
 */
#include "base/capabilities.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace brindlow {
namespace {

enum class Cap : uint8_t { kFirst = 0, kSecond = 1, kMiddle = 31, kLast = 63 };
using Caps = CapabilitySet<Cap>;

TEST(CapabilitySetTest, EmptyByDefault) {
  constexpr Caps kNone;
  for (Cap c : {Cap::kFirst, Cap::kSecond, Cap::kMiddle, Cap::kLast}) EXPECT_FALSE(kNone.Has(c));
  EXPECT_EQ(kNone, Caps{});
}

// Each enumerator owns its own bit, the highest one included: adding or
// removing one never touches another.
TEST(CapabilitySetTest, WithAndWithoutTouchOnlyTheirOwnMember) {
  const Cap all[] = {Cap::kFirst, Cap::kSecond, Cap::kMiddle, Cap::kLast};
  for (Cap added : all) {
    const Caps one = Caps{}.With(added);
    for (Cap c : all) EXPECT_EQ(one.Has(c), c == added) << static_cast<int>(added) << " " << static_cast<int>(c);
    EXPECT_EQ(one.Without(added), Caps{});
  }
  const Caps full{Cap::kFirst, Cap::kSecond, Cap::kMiddle, Cap::kLast};
  for (Cap removed : all) {
    const Caps rest = full.Without(removed);
    for (Cap c : all) EXPECT_EQ(rest.Has(c), c != removed);
    EXPECT_EQ(rest.With(removed), full);
  }
}

TEST(CapabilitySetTest, ListAndEquality) {
  // kSecond is listed twice but counts once. Because the set is constexpr, the static_assert below
  // shows that Has also works at compile time.
  constexpr Caps kListed{Cap::kSecond, Cap::kLast, Cap::kSecond};
  static_assert(kListed.Has(Cap::kLast) && !kListed.Has(Cap::kFirst));
  EXPECT_EQ(kListed, Caps{}.With(Cap::kLast).With(Cap::kSecond));
  EXPECT_FALSE(kListed == Caps{Cap::kSecond});
  EXPECT_EQ(kListed.Without(Cap::kFirst), kListed);  // removing an absent member changes nothing
}

}  // namespace
}  // namespace brindlow
