#include "base/strings.h"

#include <gtest/gtest.h>

namespace brindlow {
namespace {

TEST(StringsTest, TrimRules) {
  struct Case {
    std::string_view in, unicode, ascii;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b  ", "a b", "a b"},
      // No-break space and ideographic space are Unicode white space only.
      {"\xC2\xA0x\xE3\x80\x80", "x", "\xC2\xA0x\xE3\x80\x80"},
      // A lone continuation byte is not white space.
      {"\xA0x", "\xA0x", "\xA0x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.unicode) << c.in;
    EXPECT_EQ(TrimAsciiSpace(c.in), c.ascii) << c.in;
  }
  EXPECT_TRUE(IsBlank(" \xE2\x80\xA8 "));
  EXPECT_FALSE(IsBlank(" . "));
  EXPECT_TRUE(IsAsciiBlank(" \t\r\n\v\f"));
  EXPECT_FALSE(IsAsciiBlank(" \xE2\x80\xA8 "));
}

TEST(StringsTest, AsciiCase) {
  EXPECT_EQ(AsciiLower("MiXeD-Ä1"), "mixed-Ä1");
  EXPECT_EQ(TrimLower("  SeGment \n"), "segment");
  EXPECT_EQ(TrimLower("\xC2\xA0" "File"), "file");
  EXPECT_EQ(TrimAsciiLower("\vSeGment \n"), "segment");
  EXPECT_EQ(TrimAsciiLower("\xC2\xA0" "File"), "\xC2\xA0" "file");
  EXPECT_TRUE(EqualFoldAscii("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFoldAscii("abc", "abd"));
  EXPECT_FALSE(EqualFoldAscii("abc", "ab"));
}

}  // namespace
}  // namespace brindlow
