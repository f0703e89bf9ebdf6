/*
 * Lowers UTF-8 text one code point at a time: ASCII by a fixed offset, other code points through
 * utf8proc's simple lower-case mapping, and undecodable bytes copied unchanged.
 */
#include "base/unicode.h"

#include <utf8proc.h>

#include "base/utf8.h"

namespace brindlow {

std::string UnicodeLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t rune;
    size_t n = DecodeRune(s, i, &rune);
    // A bad byte advances the scan by one, so a valid sequence right after it still decodes and is
    // lowered.
    if (n == 0) {
      out.push_back(s[i]);
      i++;
      continue;
    }
    if (rune < 0x80) {
      out.push_back(rune >= 'A' && rune <= 'Z' ? static_cast<char>(rune + ('a' - 'A')) : static_cast<char>(rune));
      i += n;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(rune)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    i += n;
  }
  return out;
}

}  // namespace brindlow
