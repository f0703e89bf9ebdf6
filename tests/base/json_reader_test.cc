/*
 * Exercises the JSON reader by parsing text with a JsonParser and walking the root object's
 * members through a callback that fills a small Record. The tests pin Go-style decoding rules:
 * member names match case-insensitively, a later duplicate wins, null leaves a field untouched,
 * and invalid UTF-8 and lone surrogate escapes become replacement characters. Integer members are
 * range-checked. Malformed input and nesting past kMaxJsonDepth must fail with ErrInvalidJSON, and
 * deep nesting also with ErrJsonTooDeep. The last test writes doubles with JsonWriter and reads
 * them back bit for bit, tying the reader to the writer.
 */
#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/json_writer.h"

namespace brindlow {
namespace {

// A small record decoded the way the storage code decodes its records.
struct Record {
  std::string id;
  std::vector<double> values;
  std::map<std::string, std::string> metadata;
};

// Parses the whole text before any member is seen, and returns a parse error unchanged. Each name
// is then matched case-insensitively, so both "ID" and "id" land in r->id and the later one
// overwrites the earlier. Any other name goes to SkipJsonValue. Malformed unknown members are
// still refused, as RefusesMalformedInput shows.
Error DecodeRecord(std::string_view text, Record* r) {
  JsonParser parser;
  JsonDocument doc;
  if (Error err = parser.Parse(text, &doc); !err.ok()) return err;
  return DecodeJsonObjectDocument(doc, [r](std::string_view name, JsonValue& v) {
    if (JsonNameMatches(name, "id")) return DecodeJsonString(v, &r->id);
    if (JsonNameMatches(name, "values")) return DecodeJsonFloat64List(v, &r->values);
    if (JsonNameMatches(name, "metadata")) return DecodeJsonStringMap(v, &r->metadata);
    return SkipJsonValue(v);
  });
}

// One input covers several rules. "ID" is matched but overwritten by the later "id". "extra" is
// skipped although it is nested. "Values" fills the values member. The null list element and the
// null map value decode to 0 and "" instead of being dropped.
TEST(JsonReaderTest, DecodesMembersWithGoRules) {
  Record r;
  ASSERT_TRUE(DecodeRecord(
                  R"({"ID":"first","extra":{"deep":[1,"x",null,true]},"id":"a\u003cb\n",)"
                  R"("Values":[1,-0,0.1,1e-7,100000000000000000000,1e+21,null],"metadata":{"k":"v","e":null}})",
                  &r)
                  .ok());
  EXPECT_EQ(r.id, "a<b\n");  // the last of the repeated members wins
  ASSERT_EQ(r.values.size(), 7u);
  EXPECT_EQ(r.values[0], 1);
  // -0 compares equal to 0, so its sign is checked through signbit.
  EXPECT_TRUE(std::signbit(r.values[1]));
  EXPECT_EQ(r.values[2], 0.1);
  EXPECT_EQ(r.values[3], 1e-7);
  EXPECT_EQ(r.values[4], 1e20);  // wider than 64-bit integers
  EXPECT_EQ(r.values[5], 1e21);
  // The null element keeps its slot as 0, which is why the size is 7.
  EXPECT_EQ(r.values[6], 0);
  EXPECT_EQ(r.metadata, (std::map<std::string, std::string>{{"k", "v"}, {"e", ""}}));
}

TEST(JsonReaderTest, NullLeavesFieldsAndRootNullIsEmpty) {
  Record r;
  r.id = "kept";
  // Each null member leaves its field as it was: id keeps "kept" and values stays empty.
  ASSERT_TRUE(DecodeRecord(R"({"id":null,"values":null})", &r).ok());
  EXPECT_EQ(r.id, "kept");
  EXPECT_TRUE(r.values.empty());
  Record empty;
  // A bare null root, with white space around it, decodes like an empty object and leaves id at
  // its default.
  EXPECT_TRUE(DecodeRecord(" null ", &empty).ok());
  EXPECT_EQ(empty.id, "");
  // A word that merely starts with "n" is not null.
  for (const char* bad : {R"({"id":nope})", R"({"values":nul})", R"({"metadata":nan})"}) {
    Record x;
    EXPECT_TRUE(DecodeRecord(bad, &x).Is(ErrInvalidJSON)) << bad;
  }
}

// A match covers the whole name, ignoring case, including the Unicode folding of the Kelvin sign
// and long s onto ASCII letters. A prefix or an extension of the name does not match.
TEST(JsonReaderTest, NameMatching) {
  EXPECT_TRUE(JsonNameMatches("id", "id"));
  EXPECT_TRUE(JsonNameMatches("Id", "id"));
  EXPECT_TRUE(JsonNameMatches("METADATA_ENTRIES", "metadata_entries"));
  EXPECT_TRUE(JsonNameMatches("\xE2\x84\xAA", "k"));   // Kelvin sign
  EXPECT_TRUE(JsonNameMatches("\xC5\xBF", "S"));       // long s
  EXPECT_FALSE(JsonNameMatches("ids", "id"));
  EXPECT_FALSE(JsonNameMatches("i", "id"));
  EXPECT_FALSE(JsonNameMatches("value", "values"));
}

TEST(JsonReaderTest, ReplacesInvalidUTF8) {
  Record r;
  // The lone 0xff byte gives one replacement. The sequence e2 82, cut off by the closing quote,
  // gives one replacement per byte, so two follow the b.
  ASSERT_TRUE(DecodeRecord("{\"id\":\"a\xff" "b\xe2\x82\"}", &r).ok());
  EXPECT_EQ(r.id, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

// A high surrogate escape without a following low one, and a low one alone, each become U+FFFD
// while the text after them is kept. A valid pair joins into one four-byte character. In the last
// case the first high surrogate is unmatched, and the second pairs with the low one.
TEST(JsonReaderTest, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const struct {
    const char* json;
    std::string want;
  } cases[] = {
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\udc00x")", "\xEF\xBF\xBDx"},
      {R"("\uD800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, then plain text
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    Record r;
    // Wraps each string literal in an object so that it decodes through the id member.
    const std::string text = std::string(R"({"id":)") + c.json + "}";
    ASSERT_TRUE(DecodeRecord(text, &r).ok()) << c.json;
    EXPECT_EQ(r.id, c.want) << c.json;
  }
}

// Decodes {"n": <literal>} into an integer field of the given range.
Error DecodeCount(const std::string& literal, int64_t* n, uint64_t* u, int64_t min, int64_t max) {
  JsonParser parser;
  JsonDocument doc;
  // The literal is spliced in as is, so text that is not exactly one value makes the parse fail
  // before any decoding.
  if (Error err = parser.Parse(R"({"n":)" + literal + "}", &doc); !err.ok()) return err;
  return DecodeJsonObjectDocument(doc, [&](std::string_view, JsonValue& v) {
    // A non-null u selects the unsigned decoder, bounded above by max; n and min are then unused.
    if (u != nullptr) return DecodeJsonUint64(v, u, static_cast<uint64_t>(max));
    return DecodeJsonInt64(v, n, min, max);
  });
}

// Each literal decodes either as an int64 over the full range or as an unsigned value bounded by
// 4294967295. Fractions, exponents, strings, booleans and out-of-range numbers fail with
// ErrInvalidJSON, and null succeeds. For example, 9223372036854775808 is one past INT64_MAX and
// 4294967296 one past the unsigned bound.
TEST(JsonReaderTest, IntegerFields) {
  const struct {
    const char* literal;
    bool unsigned32;  // else int64
    bool ok;
  } cases[] = {
      {"5", false, true},          {"-9223372036854775808", false, true},
      {"9223372036854775808", false, false},  {"1.0", false, false},
      {"1e2", false, false},       {"\"5\"", false, false},
      {"true", false, false},      {"null", false, true},
      {"4294967295", true, true},  {"4294967296", true, false},
      {"-1", true, false},         {"0.5", true, false},
  };
  for (const auto& c : cases) {
    int64_t n = 0;
    uint64_t u = 0;
    Error err = c.unsigned32 ? DecodeCount(c.literal, nullptr, &u, 0, 4294967295)
                             : DecodeCount(c.literal, &n, nullptr, INT64_MIN, INT64_MAX);
    EXPECT_EQ(err.ok(), c.ok) << c.literal << ": " << err.message();
    if (!c.ok) {
      EXPECT_TRUE(err.Is(ErrInvalidJSON)) << c.literal;
    }
  }
  // The range message uses Go's wording and repeats the literal as written.
  uint64_t u = 0;
  EXPECT_EQ(DecodeCount("4294967296", nullptr, &u, 0, 4294967295).message(),
            "json: cannot unmarshal number 4294967296 into Go value of type unsigned integer");
}

// Every text must fail with ErrInvalidJSON. The faults are syntax, trailing content after the
// root, a type that does not suit the member's decoder, a number beyond double range, or a root
// that is not an object.
TEST(JsonReaderTest, RefusesMalformedInput) {
  const char* bad[] = {
      "",                                  // nothing
      "{",                                 // cut
      R"({"id":"a"} x)",                   // trailing content
      R"({"id":"a"}})",                    // trailing brace
      R"({"id":5})",                       // wrong type
      R"({"values":"1,2"})",               // wrong type
      R"({"values":[1,"2"]})",             // wrong element type
      R"({"values":[1e400]})",             // beyond double range
      R"({"values":[01]})",                // leading zero
      R"({"metadata":{"k":1}})",           // metadata values are strings
      R"({"other":[1,tru]})",              // malformed unknown member
      R"({"other":nul})",                  // malformed literal
      "[1,2]",                             // not an object
      "{\"id\":\"a\x01\"}",                // raw control character
  };
  for (const char* text : bad) {
    Record r;
    Error err = DecodeRecord(text, &r);
    EXPECT_TRUE(err.Is(ErrInvalidJSON)) << text << " -> " << err.message();
  }
}

// Unknown members are walked without recursion: nesting far beyond any
// thread's stack is refused cleanly, and the limit counts from the root
// (the root object is the first level).
TEST(JsonReaderTest, DeepNestingIsRefusedWithoutExhaustingTheStack) {
  // A record whose unknown member holds levels nested arrays or objects.
  auto nested = [](bool arrays, int levels) {
    // levels counts bracket pairs in the member's value: levels-1 openers wrap one empty
    // container. With arrays and levels 3 this gives [[[]]], and with objects {"k":{"k":{}}}.
    std::string inner;
    for (int i = 0; i < levels - 1; i++) inner += arrays ? "[" : R"({"k":)";
    inner += arrays ? "[]" : "{}";
    for (int i = 0; i < levels - 1; i++) inner += arrays ? "]" : "}";
    return R"({"id":"a","other":)" + inner + "}";
  };
  // The root object is the first level, so limit - 1 levels in the member reach kMaxJsonDepth
  // exactly and are accepted, while limit levels are one too many.
  const int limit = static_cast<int>(kMaxJsonDepth);
  struct Case {
    const char* name;
    bool arrays;
    int levels;  // below the root object
    bool ok;
  } cases[] = {
      {"arrays at the limit", true, limit - 1, true},
      {"arrays one past the limit", true, limit, false},
      {"objects at the limit", false, limit - 1, true},
      {"objects one past the limit", false, limit, false},
      {"66,000 arrays", true, 66000, false},
      {"a million arrays", true, 1000000, false},
  };
  for (const Case& c : cases) {
    Record r;
    Error err = DecodeRecord(nested(c.arrays, c.levels), &r);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.message();
      EXPECT_EQ(r.id, "a") << c.name;
    } else {
      // A depth failure is also an invalid-JSON failure, so callers that check only ErrInvalidJSON
      // still see it.
      EXPECT_TRUE(err.Is(ErrJsonTooDeep)) << c.name << ": " << err.message();
      EXPECT_TRUE(err.Is(ErrInvalidJSON)) << c.name;
    }
  }
  // A malformed value deep inside is still found.
  std::string bad = R"({"other":)" + std::string(5000, '[') + "tru" + std::string(5000, ']') + "}";
  Record r;
  Error err = DecodeRecord(bad, &r);
  EXPECT_TRUE(err.Is(ErrInvalidJSON)) << err.message();
  EXPECT_FALSE(err.Is(ErrJsonTooDeep));
}

TEST(JsonReaderTest, WriterOutputReadsBackExactly) {
  // A fixed seed keeps the sample the same on every run.
  std::mt19937_64 rng(7);
  std::vector<double> values = {0.1, -0.0, 1e-7, 1e20, 1e21, 5e-324, 1.7976931348623157e308,
                                static_cast<double>(0.1f), 123456789.125};
  for (int i = 0; i < 2000; i++) {
    double v;
    uint64_t bits = rng();
    std::memcpy(&v, &bits, sizeof(v));
    if (std::isfinite(v)) values.push_back(v);
  }
  // And many in the plain layout's range.
  std::uniform_real_distribution<double> mantissa(-10, 10);
  // Scaling by powers of ten from 1e-6 to 1e21 makes the writer use both its plain and its
  // exponent layout.
  for (int i = 0; i < 2000; i++) values.push_back(mantissa(rng) * std::pow(10.0, i % 28 - 6));
  std::string text;
  JsonWriter w(&text);
  w.BeginObject();
  w.Key("values");
  w.BeginArray();
  for (double v : values) w.Float64(v);
  w.EndArray();
  w.EndObject();
  ASSERT_TRUE(w.error().ok());
  Record r;
  ASSERT_TRUE(DecodeRecord(text, &r).ok());
  ASSERT_EQ(r.values.size(), values.size());
  for (size_t i = 0; i < values.size(); i++) {
    // Bytes are compared rather than values, so negative zero must come back with its sign.
    EXPECT_EQ(std::memcmp(&r.values[i], &values[i], sizeof(double)), 0) << values[i];
  }
}

}  // namespace
}  // namespace brindlow
