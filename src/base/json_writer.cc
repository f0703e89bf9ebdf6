#include "base/json_writer.h"

#include "base/utf8.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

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

template <typename F>
char* WriteFloat(F v, char* dst) {
  const F abs = std::fabs(v);
  if (abs < kExactIntegerLimit<F> && static_cast<F>(static_cast<int64_t>(v)) == v) {
    // Integers, the common case of many embeddings and pixel data: no
    // shortest-digit search. Zero keeps its sign ("-0").
    if (v == 0 && std::signbit(v)) *dst++ = '-';
    return std::to_chars(dst, dst + kJsonNumberMaxChars, static_cast<int64_t>(v)).ptr;
  }
  char buf[64];
  char* end = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific).ptr;
  if (abs < F(1e-6) || abs >= F(1e21)) {
    TrimExponent(buf, &end);
    return std::copy(buf, end, dst);
  }
  return WritePlain(buf, end, dst);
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
