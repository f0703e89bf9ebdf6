// The codes the service's answers carry: a front end chooses its status from
// them, so each kind of refusal must arrive with its own code.
#include <cmath>
#include <limits>

#include "index/vector_index.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::MustOpen;
using testing::SmallOptions;
using testing::TempDir;

// Each call in the table runs once, as the array is built and before the loop, so the cases share
// one open service; each error must match its sentinel and also carry the invalid-argument code.
TEST(ServiceErrorCodes, RefusedInputIsAnInvalidArgument) {
  TempDir dir;
  auto s = MustOpen(SmallOptions(dir));
  ASSERT_NE(s, nullptr);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string name;
    Error err;
    Error want;
  };
  // AddVector answers with an Error directly, while Search answers with a Result, whose error()
  // the two k cases take.
  const Case cases[] = {
      {"blank id", s->AddVector(" ", {1}), ErrInvalidID},
      {"no values", s->AddVector("a", {}), ErrInvalidValues},
      {"too many values", s->AddVector("a", std::vector<double>(9, 1.0)), ErrVectorDimTooHigh},
      {"not finite", s->AddVector("a", {1, nan}), ErrValuesNotFinite},
      {"k of 0", s->Search({1}, 0).error(), ErrInvalidK},
      {"k above the limit", s->Search({1}, 11).error(), ErrKTooHigh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Is() checks which refusal it was; the code is what a front end maps to a status, so both
    // must hold.
    EXPECT_TRUE(c.err.Is(c.want)) << c.err.message();
    EXPECT_EQ(c.err.code(), ErrorCode::kInvalidArgument) << ErrorCodeName(c.err.code());
  }
  EXPECT_TRUE(s->Close().ok());
}

TEST(ServiceErrorCodes, MissingVectorIsNotFound) {
  TempDir dir;
  auto s = MustOpen(SmallOptions(dir));
  ASSERT_NE(s, nullptr);
  // Storing "a" first makes the lookup miss an ID in a shard that is not empty.
  ASSERT_TRUE(s->AddVector("a", {1, 2}).ok());
  auto got = s->GetVector("b");
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(index::ErrVectorNotFound)) << got.error().message();
  EXPECT_EQ(got.error().code(), ErrorCode::kNotFound);
  // For the delete, only the code is checked, not which sentinel it matches.
  const Error del = s->DeleteVector("b");
  EXPECT_EQ(del.code(), ErrorCode::kNotFound) << del.message();
  EXPECT_TRUE(s->Close().ok());
}

// No service is opened: the codes belong to the sentinel values themselves.
TEST(ServiceErrorCodes, SentinelsCarryTheirKind) {
  EXPECT_EQ(index::ErrVectorExists.code(), ErrorCode::kAlreadyExists);
  EXPECT_EQ(index::ErrVectorNotFound.code(), ErrorCode::kNotFound);
  EXPECT_EQ(ErrInvalidMetric.code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(ErrFilteredUnsupported.code(), ErrorCode::kUnimplemented);
}

}  // namespace
}  // namespace brindlow::core
