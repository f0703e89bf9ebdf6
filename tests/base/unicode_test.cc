// The one lower-casing that the text index, the structured filter and the
// HTTP handlers share.
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace brindlow {
namespace {

TEST(UnicodeLower, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"Hello, World 42", "hello, world 42"},
      {"ÄÖÜ ÉCOLE", "äöü école"},
      {"ΣΟΦΙΑ", "σοφια"},            // per code point: no final sigma
      {"\u216B", "\u217B"},          // a number of category Nl has a lower case
      {"İ", "i"},                    // the simple mapping: one code point out
      {"a\xff" "B", "a\xff" "b"},    // an invalid byte is kept as it is
      {"ẞ", "ß"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnicodeLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brindlow
