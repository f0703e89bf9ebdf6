#include "base/capabilities.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace brindlow {
namespace {

enum class Op : uint8_t { kFirst, kSecond, kLast = 63 };
using Ops = CapabilitySet<Op>;

TEST(CapabilitySetTest, MembershipAcrossTheWholeWord) {
  constexpr Ops kNone;
  static_assert(!kNone.Has(Op::kFirst) && !kNone.Has(Op::kLast));
  constexpr Ops kSome{Op::kFirst, Op::kLast};
  static_assert(kSome.Has(Op::kFirst) && kSome.Has(Op::kLast) && !kSome.Has(Op::kSecond));

  EXPECT_EQ(kNone.With(Op::kLast).With(Op::kFirst), kSome);
  EXPECT_EQ(kSome.Without(Op::kLast), Ops{Op::kFirst});
  EXPECT_EQ(kSome.Without(Op::kSecond), kSome);  // absent: nothing changes
  EXPECT_EQ(kSome.With(Op::kFirst), kSome);      // present: nothing changes
  EXPECT_FALSE(kSome == kNone);
  EXPECT_TRUE(kSome.Without(Op::kFirst).Without(Op::kLast) == kNone);
}

}  // namespace
}  // namespace brindlow
