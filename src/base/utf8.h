// Strict UTF-8 decoding, shared by the JSON writer and reader: a bad
// sequence fails at its first byte, so callers replace bad input byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace brindlow {

// Decodes one UTF-8 sequence at s[i] (no surrogates, no overlong forms,
// nothing above U+10FFFF). Returns its length and stores the code point in
// *rune, or returns 0 when the byte at i does not start a valid sequence.
size_t DecodeRune(std::string_view s, size_t i, uint32_t* rune);

// Length of the valid UTF-8 sequence at s[i], 0 when invalid.
inline size_t ValidRuneLength(std::string_view s, size_t i) {
  uint32_t rune;
  return DecodeRune(s, i, &rune);
}

}  // namespace brindlow
