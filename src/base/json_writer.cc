#include "base/json_writer.h"

#include "base/utf8.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace brindlow {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that are written as they are.
constexpr bool SafeASCII(unsigned char c) {
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}


// A negative exponent is written without a leading zero: "1e-07" -> "1e-7".
void TrimExponent(char* begin, char** end) {
  const size_t n = *end - begin;
  if (n >= 4 && begin[n - 4] == 'e' && begin[n - 3] == '-' && begin[n - 2] == '0') {
    begin[n - 2] = begin[n - 1];
    --*end;
  }
}

// Rewrites the shortest scientific form ("-1.2345e+02") in plain decimal
// layout ("-123.45") at dst. libstdc++'s own fixed form of the shortest
// digits is about twice as slow as its scientific one.
char* WritePlain(const char* begin, const char* end, char* dst) {
  const char* p = begin;
  if (*p == '-') *dst++ = *p++;
  const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<size_t>(end - p)));
  char digits[32];
  size_t n = 0;
  for (const char* q = p; q < e; q++) {
    if (*q != '.') digits[n++] = *q;
  }
  int exp = 0;
  std::from_chars(e + (e[1] == '+' ? 2 : 1), end, exp);
  if (exp < 0) {
    *dst++ = '0';
    *dst++ = '.';
    dst = std::fill_n(dst, -exp - 1, '0');
    dst = std::copy_n(digits, n, dst);
  } else if (static_cast<size_t>(exp) + 1 >= n) {
    dst = std::copy_n(digits, n, dst);
    dst = std::fill_n(dst, static_cast<size_t>(exp) + 1 - n, '0');
  } else {
    dst = std::copy_n(digits, static_cast<size_t>(exp) + 1, dst);
    *dst++ = '.';
    dst = std::copy_n(digits + exp + 1, n - static_cast<size_t>(exp) - 1, dst);
  }
  return dst;
}

// Below this magnitude every integer is representable and its neighbours
// are at least one apart, so its shortest round-trip form is its digits.
template <typename F>
constexpr F kExactIntegerLimit = sizeof(F) == 4 ? F(16777216) : F(9007199254740992.0);

// "00".."99", for writing digits two at a time.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint64_t kPowersOf10[] = {1,
                                    10,
                                    100,
                                    1000,
                                    10000,
                                    100000,
                                    1000000,
                                    10000000,
                                    100000000,
                                    1000000000,
                                    10000000000,
                                    100000000000,
                                    1000000000000,
                                    10000000000000,
                                    100000000000000,
                                    1000000000000000,
                                    10000000000000000,
                                    100000000000000000,
                                    1000000000000000000,
                                    10000000000000000000u};

// The number of decimal digits of v.
int DigitCount(uint64_t v) {
  // log10(2) ~ 1233 / 4096: a guess from the bit width, one too small at most.
  const int guess = ((64 - std::countl_zero(v | 1)) * 1233) >> 12;
  return guess + (v >= kPowersOf10[guess] ? 1 : 0);
}

// Exactly four and eight digits of v, leading zeros included; the halves
// are independent, so their divisions overlap.
void WriteFour(uint32_t v, char* p) {
  std::memcpy(p, kDigitPairs + (v / 100) * 2, 2);
  std::memcpy(p + 2, kDigitPairs + (v % 100) * 2, 2);
}
void WriteEight(uint32_t v, char* p) {
  WriteFour(v / 10000, p);
  WriteFour(v % 10000, p + 4);
}

// Writes the n digits of v (v < 10^n) at dst, most significant first.
void WriteDigits(uint64_t v, int n, char* dst) {
  char* p = dst + n;
  while (n > 8) {
    p -= 8;
    WriteEight(static_cast<uint32_t>(v % 100000000), p);
    v /= 100000000;
    n -= 8;
  }
  while (n >= 2) {
    p -= 2;
    std::memcpy(p, kDigitPairs + (v % 100) * 2, 2);
    v /= 100;
    n -= 2;
  }
  if (n == 1) *--p = static_cast<char>('0' + v);
}

// Copies len bytes (at most 16) eight at a time: up to seven more bytes
// than asked are written, which the callers have room for. Short copies of
// unknown length through memcpy cost a library call each.
void CopyShort(char* dst, const char* src, int len) {
  std::memcpy(dst, src, 8);
  if (len > 8) std::memcpy(dst + 8, src + 8, 8);
}

// The shortest round-trip digits of a finite, non-zero double in the
// layout WriteFloat gives them. Dragonbox finds the same digits as the
// standard library's shortest form (the nearest of the shortest
// candidates) in less time, and the text is laid out once instead of being
// printed in scientific form and rewritten: the numbers are nearly all of a
// log's and a snapshot's bytes.
char* WriteShortest(double v, char* dst) {
  const auto dec = fmt::detail::dragonbox::to_decimal(v);
  const int n = DigitCount(dec.significand);
  const int exp = dec.exponent + n - 1;  // of the first digit
  if (v < 0) *dst++ = '-';
  const double abs = std::fabs(v);
  if (abs < 1e-6 || abs >= 1e21) {
    char digits[20];
    WriteDigits(dec.significand, n, digits);
    *dst++ = digits[0];
    if (n > 1) {
      *dst++ = '.';
      for (int i = 1; i < n; i++) *dst++ = digits[i];
    }
    *dst++ = 'e';
    *dst++ = exp < 0 ? '-' : '+';
    const int mag = exp < 0 ? -exp : exp;
    const int mag_digits = mag >= 100 ? 3 : mag >= 10 ? 2 : 1;
    WriteDigits(static_cast<uint64_t>(mag), mag_digits, dst);
    return dst + mag_digits;
  }
  if (exp < 0) {
    // "0.", at most five zeros (|v| >= 1e-6), the digits.
    std::memcpy(dst, "0.000000", 8);
    dst += 1 - exp;
    WriteDigits(dec.significand, n, dst);
    return dst + n;
  }
  if (exp + 1 >= n) {
    // An integer of up to 21 digits.
    WriteDigits(dec.significand, n, dst);
    dst += n;
    for (int i = n; i <= exp; i++) *dst++ = '0';
    return dst;
  }
  // Digits on both sides of the point: at most 16 before it, 16 after.
  char digits[32];
  WriteDigits(dec.significand, n, digits);
  CopyShort(dst, digits, exp + 1);
  dst += exp + 1;
  *dst++ = '.';
  CopyShort(dst, digits + exp + 1, n - exp - 1);
  return dst + (n - exp - 1);
}

template <typename F>
char* WriteFloat(F v, char* dst) {
  const F abs = std::fabs(v);
  if (abs < kExactIntegerLimit<F> && static_cast<F>(static_cast<int64_t>(v)) == v) {
    // Integers, the common case of many embeddings and pixel data: no
    // shortest-digit search. Zero keeps its sign ("-0").
    if (v == 0 && std::signbit(v)) *dst++ = '-';
    return std::to_chars(dst, dst + kJsonNumberMaxChars, static_cast<int64_t>(v)).ptr;
  }
  if constexpr (sizeof(F) == 8) {
    return WriteShortest(v, dst);
  } else {
    char buf[64];
    char* end = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific).ptr;
    if (abs < F(1e-6) || abs >= F(1e21)) {
      TrimExponent(buf, &end);
      return std::copy(buf, end, dst);
    }
    return WritePlain(buf, end, dst);
  }
}

template <typename F>
Error AppendFloat(std::string* out, F v) {
  if (!std::isfinite(v)) {
    return WrapText(ErrJSONUnsupportedValue,
                    std::string("json: unsupported value: ") + FormatFloat64(static_cast<double>(v)));
  }
  char buf[kJsonNumberMaxChars];
  out->append(buf, WriteFloat(v, buf));
  return Error();
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  out->push_back('"');
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (SafeASCII(c)) {
        i++;
        continue;
      }
      out->append(s.substr(start, i - start));
      switch (c) {
        case '"':
        case '\\':
          out->push_back('\\');
          out->push_back(static_cast<char>(c));
          break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        default:
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    uint32_t rune = 0;
    const size_t n = DecodeRune(s, i, &rune);
    if (n == 0) {
      out->append(s.substr(start, i - start));
      out->append("\\ufffd");
      start = ++i;
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      out->append(s.substr(start, i - start));
      out->append(rune == 0x2028 ? "\\u2028" : "\\u2029");
      start = i + n;
    }
    i += n;
  }
  out->append(s.substr(start));
  out->push_back('"');
}

char* WriteJsonFloat64(double v, char* dst) { return WriteFloat(v, dst); }

Error AppendJsonFloat64(std::string* out, double v) { return AppendFloat(out, v); }
Error AppendJsonFloat32(std::string* out, float v) { return AppendFloat(out, v); }

std::string FormatFloat64(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string s;
  (void)AppendFloat(&s, v);  // finite here, so it cannot fail
  return s;
}

JsonWriter::JsonWriter(std::string* out, std::string indent)
    : out_(out), indent_(std::move(indent)) {}

void JsonWriter::NewLine(size_t depth) {
  out_->push_back('\n');
  for (size_t i = 0; i < depth; i++) out_->append(indent_);
}

void JsonWriter::BeginValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  assert(!level.object && "object members need a Key first");
  if (!level.empty) out_->push_back(',');
  level.empty = false;
  if (!indent_.empty()) NewLine(stack_.size());
}

void JsonWriter::Key(std::string_view name) {
  assert(!stack_.empty() && stack_.back().object && !after_key_);
  Level& level = stack_.back();
  if (!level.empty) out_->push_back(',');
  level.empty = false;
  if (!indent_.empty()) NewLine(stack_.size());
  AppendJsonString(out_, name);
  out_->append(indent_.empty() ? ":" : ": ");
  after_key_ = true;
}

void JsonWriter::BeginObject() {
  BeginValue();
  out_->push_back('{');
  stack_.push_back({true, true});
}

void JsonWriter::BeginArray() {
  BeginValue();
  out_->push_back('[');
  stack_.push_back({false, true});
}

void JsonWriter::End(bool object) {
  assert(!stack_.empty() && stack_.back().object == object && !after_key_);
  const bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && !indent_.empty()) NewLine(stack_.size());
  out_->push_back(object ? '}' : ']');
}

void JsonWriter::EndObject() { End(true); }
void JsonWriter::EndArray() { End(false); }

void JsonWriter::String(std::string_view s) {
  BeginValue();
  AppendJsonString(out_, s);
}

void JsonWriter::Float64(double v) {
  BeginValue();
  Error err = AppendJsonFloat64(out_, v);
  if (!err.ok() && error_.ok()) error_ = err;
}

void JsonWriter::Float32(float v) {
  BeginValue();
  Error err = AppendJsonFloat32(out_, v);
  if (!err.ok() && error_.ok()) error_ = err;
}

void JsonWriter::Int(int64_t v) {
  BeginValue();
  char buf[24];
  out_->append(buf, std::to_chars(buf, buf + sizeof(buf), v).ptr);
}

void JsonWriter::Uint(uint64_t v) {
  BeginValue();
  char buf[24];
  out_->append(buf, std::to_chars(buf, buf + sizeof(buf), v).ptr);
}

void JsonWriter::Bool(bool v) {
  BeginValue();
  out_->append(v ? "true" : "false");
}

void JsonWriter::Null() {
  BeginValue();
  out_->append("null");
}

}  // namespace brindlow
