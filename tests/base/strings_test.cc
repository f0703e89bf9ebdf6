/*
 * Tests the string helpers. TrimSpace and IsBlank treat Unicode white space as space, while the
 * Ascii variants treat only ASCII white space that way. The lower-casing helpers change only ASCII
 * letters, and EqualFoldAscii compares ignoring ASCII case but needs equal lengths. QuoteGo quotes
 * text in Go's style.
 */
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
  // Ä keeps its case because only ASCII letters are lowered.
  EXPECT_EQ(AsciiLower("MiXeD-Ä1"), "mixed-Ä1");
  EXPECT_EQ(TrimLower("  SeGment \n"), "segment");
  // TrimLower strips the no-break space before lowering, while TrimAsciiLower keeps it.
  EXPECT_EQ(TrimLower("\xC2\xA0" "File"), "file");
  EXPECT_EQ(TrimAsciiLower("\vSeGment \n"), "segment");
  EXPECT_EQ(TrimAsciiLower("\xC2\xA0" "File"), "\xC2\xA0" "file");
  EXPECT_TRUE(EqualFoldAscii("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFoldAscii("abc", "abd"));
  EXPECT_FALSE(EqualFoldAscii("abc", "ab"));
}

}  // namespace
}  // namespace brindlow

namespace brindlow {
namespace {

TEST(StringsTest, QuoteGoMatchesGoQuoting) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"done", R"("done")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},  // printable, kept
      {"\xC2\xA0\xC2\x85\xE2\x80\xA8", R"("\u00a0\u0085\u2028")"},          // spaces and controls
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},                             // a format character
      {"\xFF" "a\xED\xA0\x80", R"("\xffa\xed\xa0\x80")"},                  // invalid bytes, one by one
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteGo(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace brindlow
