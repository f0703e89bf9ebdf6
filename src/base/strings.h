// Small text helpers shared by every module.
//
// Two trimming rules exist because the settings and request members are
// trimmed of every Unicode white-space character (TrimSpace), while the
// HTTP layer trims only ASCII blanks as the protocol says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brindlow {

// Removes ASCII white space (space, \t, \n, \v, \f, \r) at both ends.
std::string_view TrimAsciiSpace(std::string_view s);

// Removes Unicode white space at both ends of UTF-8 text: the ASCII set,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
// and U+3000. Invalid UTF-8 is not white space and stops the trimming.
std::string_view TrimSpace(std::string_view s);

// True when s holds nothing but Unicode white space.
inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// True when s holds nothing but ASCII white space.
inline bool IsAsciiBlank(std::string_view s) { return TrimAsciiSpace(s).empty(); }

// ASCII letters lowered; every other byte unchanged.
std::string AsciiLower(std::string_view s);

// Equal under ASCII case folding.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// AsciiLower(TrimSpace(s)): the form in which settings such as a mode or a
// store kind are compared.
inline std::string TrimLower(std::string_view s) { return AsciiLower(TrimSpace(s)); }

// AsciiLower(TrimAsciiSpace(s)): the same for values that are trimmed of
// ASCII white space only.
inline std::string TrimAsciiLower(std::string_view s) { return AsciiLower(TrimAsciiSpace(s)); }

// An optional "+" or "-", then one or more ASCII digits, nothing else (no
// blanks), within int64. False otherwise, with *out left untouched.
bool ParseInt64(std::string_view s, int64_t* out);

// s as a double-quoted literal in Go's "%q" form (strconv.Quote), for error
// texts that must show a value with every odd byte visible: \a \b \f \n \r
// \t \v \\ and \" escaped; printable characters (letters, marks, numbers,
// punctuation, symbols, the ASCII space) as they are; other characters as
// \xXX below U+0080, else \uXXXX or \UXXXXXXXX; each byte of invalid UTF-8
// as \xXX.
std::string QuoteGo(std::string_view s);

}  // namespace brindlow
