/*
 * Tests JsonWriter and the free append functions: string escaping, the number layout for doubles
 * and floats, non-finite numbers as errors, and the compact and indented layouts of a whole
 * document. Escaping turns HTML-sensitive characters, controls and U+2028/U+2029 into escapes, and
 * replaces invalid UTF-8 one byte at a time. Several tests compare the writer's digits against
 * std::to_chars over large seeded random samples. They use either its fixed form directly or its
 * scientific form reshaped by FromStandardDigits. WriteJsonFloat64 into a kJsonNumberMaxChars
 * buffer is checked to produce the same text as AppendJsonFloat64.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <limits>

namespace brindlow {
namespace {

std::string Quote(std::string_view s) {
  std::string out;
  AppendJsonString(&out, s);
  return out;
}

// Records a test failure if the append reports an error, but still returns whatever was appended.
std::string Number(double v) {
  std::string out;
  EXPECT_TRUE(AppendJsonFloat64(&out, v).ok());
  return out;
}

TEST(JsonWriterTest, StringEscapes) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff", R"("bad\ufffd")"},
      // A cut sequence: each byte of it is replaced.
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},
      // Encoded surrogate and overlong forms are invalid, byte by byte.
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Magnitudes in [1e-6, 1e21) are written plainly, and others in exponent form with no padding and
// an explicit + sign. So 1e-6 gives 0.000001, 1e-7 gives 1e-7, 1e20 gives 21 digits and 1e21 gives
// 1e+21. The digits are the shortest that read back exactly, so 0.1f widened to double prints all
// 17 significant digits.
TEST(JsonWriterTest, Float64Layout) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {2, "2"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.2345e22, "-1.2345e+22"},
      {5e-324, "5e-324"},
      {1e-300, "1e-300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
      {123.45, "123.45"},
      {-0.001234, "-0.001234"},
      {1.5e-6, "0.0000015"},
      {999999999999999900000.0, "999999999999999900000"},
      // Integers: digits as they are below 2^53, shortest digits from there.
      {255, "255"},
      {-4096, "-4096"},
      {9007199254740991.0, "9007199254740991"},
      {-9007199254740991.0, "-9007199254740991"},
      {9007199254740994.0, "9007199254740994"},
      {1152921504606846976.0, "1152921504606847000"},
  };
  for (const auto& c : cases) EXPECT_EQ(Number(c.in), c.want) << c.in;
}

// The direct form writes exactly what the appending one does.
TEST(JsonWriterTest, DirectFormMatchesAppend) {
  std::vector<double> values = {0, -0.0, 1, -1, 0.5, 1e-7, 1e21, 1e20, 5e-324, 9007199254740991.0,
                                9007199254740992.0, -9007199254740994.0, std::numeric_limits<double>::max(),
                                -std::numeric_limits<double>::max(), static_cast<double>(0.1f)};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  std::uniform_int_distribution<int> exponent(-30, 30);
  for (int i = 0; i < 20000; i++) {
    double v = mantissa(rng) * std::pow(10.0, exponent(rng));
    // Every third value is rounded to an integer and every fourth narrowed to float precision, so
    // integers and short-digit values are sampled as well.
    if (i % 3 == 0) v = std::round(v);
    if (i % 4 == 0) v = static_cast<double>(static_cast<float>(v));
    values.push_back(v);
  }
  for (double v : values) {
    // kJsonNumberMaxChars bounds the text of any one number. The return value of WriteJsonFloat64
    // marks the end of what it wrote.
    char buf[kJsonNumberMaxChars];
    const std::string direct(buf, WriteJsonFloat64(v, buf));
    ASSERT_EQ(direct, Number(v)) << std::hexfloat << v;
  }
}

// Within 1e-6 <= |x| < 1e21 the layout is the shortest digits in plain
// decimal form. Below 2^53 that is exactly the standard library's fixed
// form; above it the library prints every digit of the integer, while the
// shortest digits are padded with zeros (Go, ECMAScript).
TEST(JsonWriterTest, PlainLayoutMatchesFixedForm) {
  // Above 2^53 the shortest digits are padded with zeros, so -577077172100386816 prints as
  // -577077172100386800 and not as the library's exact integer.
  EXPECT_EQ(Number(-577077172100386816.0), "-577077172100386800");
  // The literal rounds to 2^53 as a double, so 9007199254740992 is what is stored and printed.
  EXPECT_EQ(Number(9007199254740993.0), "9007199254740992");
  EXPECT_EQ(Number(123456789012345680000.0), "123456789012345680000");
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> mantissa(1, 10);
  std::uniform_int_distribution<int> exponent(-6, 20);
  for (int i = 0; i < 200000; i++) {
    double v = mantissa(rng) * std::pow(10.0, exponent(rng));
    if (i % 3 == 0) v = static_cast<double>(static_cast<float>(v));
    if (i % 5 == 0) v = std::round(v);
    if (i % 2 == 0) v = -v;
    // Below 1e-6 the writer switches to exponent form, and from 2^53 upward it pads the shortest
    // digits with zeros. Fixed form would differ in both ranges, so those values are skipped.
    if (std::fabs(v) < 1e-6 || std::fabs(v) >= 9007199254740992.0) continue;
    char buf[64];
    // to_chars in fixed form with no precision gives the shortest round-trip digits laid out
    // plainly.
    const std::string want(buf, std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed).ptr);
    ASSERT_EQ(Number(v), want) << std::hexfloat << v;
  }
}

// The text the layout gives the standard library's shortest digits: its
// scientific form taken apart and laid out plainly, or with the exponent's
// padding dropped ("1e-07" -> "1e-7", "1e+21" kept).
std::string FromStandardDigits(double v) {
  char buf[64];
  // The shortest scientific form, for example -1.25e+02 or 1e-07, holds the digits and the
  // exponent to be rearranged.
  const std::string sci(buf, std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific).ptr);
  const size_t e = sci.find('e');
  const bool negative = sci[0] == '-';
  std::string digits;
  // Gathers the significand digits without sign or point, so -1.25e+02 gives 125 with exp 2.
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0))) {
    if (c != '.') digits.push_back(c);
  }
  const int exp = std::stoi(sci.substr(e + 1));
  std::string out = negative ? "-" : "";
  // Outside the plain range the first digit stands before the point, and the exponent loses its
  // padding but keeps its sign.
  if (std::fabs(v) < 1e-6 || std::fabs(v) >= 1e21) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + "e" + (exp < 0 ? "-" : "+") + std::to_string(std::abs(exp));
  }
  // A negative exponent puts -exp-1 zeros after "0.": 1.5e-06 becomes 0.0000015.
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const size_t point = static_cast<size_t>(exp) + 1;
  // When the point falls at or after the last digit, zeros are padded on: digits 1 with exp 20
  // give 1 followed by twenty zeros.
  if (point >= digits.size()) return out + digits + std::string(point - digits.size(), '0');
  // Otherwise the point splits the digits: 12345 with exp 2 gives 123.45.
  return out + digits.substr(0, point) + "." + digits.substr(point);
}

// The writer's own digit search gives the standard library's shortest
// round-trip digits (the log's bytes must not change with it): a sample of
// every float widened to double, the pixel-like fractions k/255, and
// random doubles of every exponent.
TEST(JsonWriterTest, ShortestDigitsMatchStandardLibrary) {
  std::vector<double> values;
  // Takes every 65537th 32-bit pattern as a float and drops the infinities and NaNs.
  for (uint64_t bits = 0; bits < (uint64_t{1} << 32); bits += 65537) {
    const uint32_t b = static_cast<uint32_t>(bits);
    float f;
    std::memcpy(&f, &b, sizeof(f));
    if (std::isfinite(f)) values.push_back(static_cast<double>(f));
  }
  for (int k = 1; k < 255; k++) values.push_back(static_cast<double>(static_cast<float>(k / 255.0)));
  std::mt19937_64 rng(17);
  for (int i = 0; i < 200000; i++) {
    const uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof(d));
    if (std::isfinite(d)) values.push_back(d);
  }
  for (double v : values) {
    if (v == 0) continue;  // "0" and "-0", in Float64Layout
    char buf[kJsonNumberMaxChars];
    const std::string got(buf, WriteJsonFloat64(v, buf));
    ASSERT_EQ(got, FromStandardDigits(v)) << std::hexfloat << v;
  }
}

// Floats get their own shortest digits, so 0.1f prints as 0.1 rather than the widened double's
// digits. Integers such as 16777218 and 1e10 print in full.
TEST(JsonWriterTest, Float32UsesSinglePrecisionShortestForm) {
  const struct {
    float in;
    const char* want;
  } cases[] = {{0.1f, "0.1"},           {1e-7f, "1e-7"},          {1e21f, "1e+21"},
               {3.4028235e38f, "3.4028235e+38"}, {-0.0f, "-0"},  {-3.f, "-3"},
               {16777215.f, "16777215"},   {16777216.f, "16777216"}, {1e10f, "10000000000"},
               {16777218.f, "16777218"}};
  for (const auto& c : cases) {
    std::string out;
    EXPECT_TRUE(AppendJsonFloat32(&out, c.in).ok());
    EXPECT_EQ(out, c.want);
  }
}

// A non-finite value leaves ErrJSONUnsupportedValue as the writer's error, even after valid
// content was written.
TEST(JsonWriterTest, NonFiniteNumbersFail) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    std::string out;
    JsonWriter w(&out);
    w.BeginArray();
    w.Float64(1);
    w.Float64(v);
    w.EndArray();
    EXPECT_TRUE(w.error().Is(ErrJSONUnsupportedValue)) << v;
  }
  std::string out;
  // The direct append names the value in its message and appends nothing when it fails.
  EXPECT_EQ(AppendJsonFloat64(&out, -std::numeric_limits<double>::infinity()).message(),
            "json: unsupported value: -Inf");
  EXPECT_EQ(out, "");
}

// Writes one document with nested and empty containers and most value kinds, shared by the compact
// and indented layout tests so that both see the same calls.
void WriteSample(JsonWriter& w) {
  w.BeginObject();
  w.Key("id");
  w.String("a<b");
  w.Key("values");
  w.BeginArray();
  w.Float64(1);
  w.Float64(0.5);
  w.EndArray();
  w.Key("empty");
  w.BeginObject();
  w.EndObject();
  w.Key("none");
  w.BeginArray();
  w.EndArray();
  w.Key("n");
  w.Int(-3);
  w.Key("u");
  // The largest uint64 checks that unsigned values are written in full, with no sign.
  w.Uint(18446744073709551615u);
  w.Key("ok");
  w.Bool(true);
  w.Key("nil");
  w.Null();
  w.Key("nested");
  w.BeginArray();
  w.BeginObject();
  w.Key("k");
  w.String("v");
  w.EndObject();
  w.EndArray();
  w.EndObject();
}

TEST(JsonWriterTest, CompactLayoutKeepsMemberOrder) {
  std::string out;
  JsonWriter w(&out);
  WriteSample(w);
  EXPECT_TRUE(w.error().ok());
  EXPECT_EQ(out,
            R"({"id":"a\u003cb","values":[1,0.5],"empty":{},"none":[],"n":-3,)"
            R"("u":18446744073709551615,"ok":true,"nil":null,"nested":[{"k":"v"}]})");
}

TEST(JsonWriterTest, IndentedLayoutMatchesMarshalIndent) {
  std::string out;
  // The second argument is the indent unit. Empty containers stay on one line, and each key is
  // followed by a colon and a space.
  JsonWriter w(&out, "  ");
  WriteSample(w);
  EXPECT_EQ(out, R"({
  "id": "a\u003cb",
  "values": [
    1,
    0.5
  ],
  "empty": {},
  "none": [],
  "n": -3,
  "u": 18446744073709551615,
  "ok": true,
  "nil": null,
  "nested": [
    {
      "k": "v"
    }
  ]
})");
}

}  // namespace
}  // namespace brindlow
