#include "base/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlow {
namespace {

constexpr char kAbcSHA256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kEmptySHA256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256Test, KnownDigestsAcrossChunks) {
  Result<Sha256Sum> empty = Sha256Of("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(HexSha256(*empty), kEmptySHA256);
  Sha256 h;
  h.Update("a", 1);
  h.Update("", 0);
  h.Update("bc");
  EXPECT_EQ(*h.HexDigest(), kAbcSHA256);
  // The stream has ended: a second digest is refused, not a wrong answer.
  EXPECT_FALSE(h.Sum().ok());
  Result<Sha256Sum> abc = Sha256Of("abc");
  ASSERT_TRUE(abc.ok());
  EXPECT_EQ((*abc)[0], 0xba);
  EXPECT_EQ((*abc)[31], 0xad);
}

}  // namespace
}  // namespace brindlow
