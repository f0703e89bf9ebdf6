/*
 * Checks Error and Result. An empty Error is success. Identity belongs to the created object, not
 * its message. Wrap, WrapText and WithLimit change the text but keep identity and code. Join
 * gathers several errors so that Is finds each of them.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace brindlow {
namespace {

// These two errors are made once at namespace scope. Another New with the same text is a different
// error, so it does not match ErrA.
const Error ErrA = Error::New(ErrorCode::kInvalidArgument, "a failed");
const Error ErrB = Error::New(ErrorCode::kNotFound, "b failed");

TEST(ErrorTest, EmptyIsSuccess) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.code(), ErrorCode::kOk);
  EXPECT_EQ(ok.message(), "");
  EXPECT_TRUE(ok.Is(Error()));
  EXPECT_FALSE(ok.Is(ErrA));
  // Wrapping or joining successes still yields success.
  EXPECT_TRUE(Wrap(ok, "ctx").ok());
  EXPECT_TRUE(Join({ok, ok}).ok());
}

TEST(ErrorTest, IdentityIsNotText) {
  const Error same_text = Error::New(ErrorCode::kInvalidArgument, "a failed");
  EXPECT_EQ(same_text.message(), ErrA.message());
  EXPECT_FALSE(same_text.Is(ErrA));
  EXPECT_TRUE(ErrA.Is(ErrA));
  EXPECT_FALSE(ErrA.Is(Error()));
}

TEST(ErrorTest, WrapKeepsIdentityThroughPrefixes) {
  Error e = Wrap(Wrap(ErrA, "open store"), "load config");
  EXPECT_EQ(e.message(), "load config: open store: a failed");
  EXPECT_TRUE(e.Is(ErrA));
  EXPECT_FALSE(e.Is(ErrB));
  // Is looks only inward: a wrapper finds its cause, but the cause never finds the wrapper.
  EXPECT_FALSE(ErrA.Is(e));

  Error limited = WithLimit(ErrA, 4096);
  EXPECT_EQ(limited.message(), "a failed (4096)");
  // The free function Is agrees with the member function, and the limit suffix does not break the
  // chain.
  EXPECT_TRUE(Is(Wrap(limited, "add"), ErrA));

  Error custom = WrapText(ErrB, "x: b failed at 3");
  EXPECT_TRUE(custom.Is(ErrB));
  EXPECT_EQ(custom.message(), "x: b failed at 3");
}

TEST(ErrorTest, JoinKeepsEveryMemberInOrder) {
  Error plain = Error::New(ErrorCode::kIOError, "plain");
  Error joined = Join({Wrap(ErrA, "sync"), Error(), plain, ErrB});
  // The empty member is dropped. The rest keep their order, one message per line, each with its
  // own prefixes.
  EXPECT_EQ(joined.message(), "sync: a failed\nplain\nb failed");
  EXPECT_TRUE(joined.Is(ErrA));
  EXPECT_TRUE(joined.Is(ErrB));
  EXPECT_TRUE(joined.Is(plain));
  auto members = joined.Members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_TRUE(members[0].Is(ErrA));
  EXPECT_EQ(members[1], plain);
  EXPECT_EQ(members[2], ErrB);

  // A wrapped join, joined again, still finds every member.
  Error outer = Join({Wrap(joined, "close"), Error::New(ErrorCode::kInternal, "other")});
  // Is looks through a wrapped join, so nesting joins keeps every cause reachable.
  EXPECT_TRUE(outer.Is(ErrA));
  EXPECT_TRUE(outer.Is(ErrB));

  // One member is that member itself.
  EXPECT_EQ(Join({Error(), ErrA}), ErrA);
}

TEST(ErrorTest, CodeIsChosenAtCreationAndKeptByWrapping) {
  EXPECT_EQ(ErrA.code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(Wrap(Wrap(ErrA, "open"), "load").code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(WrapText(ErrB, "x: b failed at 3").code(), ErrorCode::kNotFound);
  EXPECT_EQ(WithLimit(ErrB, 7).code(), ErrorCode::kNotFound);
  // A wrap may say what the cause means where it happened, keeping identity.
  Error damaged = Wrap(ErrA, "decode snapshot", ErrorCode::kDataLoss);
  EXPECT_EQ(damaged.code(), ErrorCode::kDataLoss);
  EXPECT_EQ(damaged.message(), "decode snapshot: a failed");
  EXPECT_TRUE(damaged.Is(ErrA));
  // A join answers with its first member's code.
  EXPECT_EQ(Join({Error(), ErrB, ErrA}).code(), ErrorCode::kNotFound);
  // ErrorCodeName gives the lower-case, underscore-separated name of a code.
  EXPECT_EQ(ErrorCodeName(ErrorCode::kDataLoss), "data_loss");
  EXPECT_EQ(ErrorCodeName(ErrA.code()), "invalid_argument");
}

TEST(ResultTest, ValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad(Wrap(ErrA, "read"));
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Is(ErrA));
  // value_or returns the fallback only when the Result holds an error.
  EXPECT_EQ(bad.value_or(3), 3);
}

}  // namespace
}  // namespace brindlow
