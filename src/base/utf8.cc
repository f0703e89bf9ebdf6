/*
 * Decodes one strict UTF-8 sequence by checking the lead byte's range, then that the whole
 * sequence fits in s, then each continuation byte.
 */
#include "base/utf8.h"

namespace brindlow {

size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  }
  size_t n;
  // lo and hi bound only the second byte: E0 and F0 raise lo to refuse overlong forms, ED lowers
  // hi to refuse surrogates, and F4 lowers hi to stay within U+10FFFF; e.g. E0 80 80 fails at k ==
  // 1.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    *rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    *rune = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    *rune = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    *rune = (*rune << 6) | (b & 0x3F);
  }
  return n;
}

}  // namespace brindlow
