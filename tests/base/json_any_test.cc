// JsonAny: any JSON value read with the reader's rules and written back.
#include "base/json_any.h"

#include <gtest/gtest.h>

namespace brindlow {
namespace {

// Reads text as the value of a member, where a scalar may stand.
Error Read(std::string_view text, JsonAny* out) {
  // The text is wrapped as the value of member v, so a bare scalar such as null can still be
  // parsed as a document. The callback receives that one member and decodes it.
  JsonParser parser;
  JsonDocument doc;
  if (Error err = parser.Parse("{\"v\":" + std::string(text) + "}", &doc); !err.ok()) return err;
  return DecodeJsonObjectDocument(doc, [out](std::string_view, JsonValue& v) { return DecodeJsonAny(v, out); });
}

// The members of text's value through DecodeJsonAnyObject.
Error ReadMembers(std::string_view text, std::vector<JsonAny::Member>* out) {
  JsonParser parser;
  JsonDocument doc;
  if (Error err = parser.Parse("{\"v\":" + std::string(text) + "}", &doc); !err.ok()) return err;
  // The wrapping is the same, but DecodeJsonAnyObject takes only an object or null; the cases
  // below show an array or string is refused.
  return DecodeJsonObjectDocument(doc, [out](std::string_view, JsonValue& v) { return DecodeJsonAnyObject(v, out); });
}

std::string Write(const JsonAny& v) {
  std::string out;
  JsonWriter w(&out);
  WriteJsonAny(w, v);
  // Checking the writer's own error makes a failed write fail the test instead of passing back
  // partial text.
  EXPECT_TRUE(w.error().ok());
  return out;
}

TEST(JsonAnyTest, ReadsAndWritesBackAsAnAnyValue) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"null", "null"},
      {"true", "true"},
      {"1.0", "1"},  // numbers are doubles
      {"-0", "-0"},
      {"12345678901234567890", "12345678901234567000"},
      {"1e-7", "1e-7"},
      {R"("a<b\u00e9")", R"("a\u003cbé")"},
      {"[]", "[]"},
      {"{}", "{}"},
      // Names in byte order; the last of a repeated name wins.
      {R"({"b":1,"a":[true,null,{"z":"","y":2}],"b":3,"B":4})", R"({"B":4,"a":[true,null,{"y":2,"z":""}],"b":3})"},
      // Invalid UTF-8 in a string becomes U+FFFD.
      {"\"x\xff\"", "\"x\xef\xbf\xbd\""},
  };
  for (const Case& c : cases) {
    JsonAny v;
    Error err = Read(c.in, &v);
    ASSERT_TRUE(err.ok()) << c.in << ": " << err.message();
    EXPECT_EQ(Write(v), c.out) << c.in;
  }
}

TEST(JsonAnyTest, RefusesWhatTheReaderRefuses) {
  // too_deep nests one level past kMaxJsonAnyDepth and must be refused. deep_enough stops exactly
  // at the limit and must parse, which pins the boundary.
  std::string too_deep(kMaxJsonAnyDepth + 1, '[');
  too_deep += std::string(kMaxJsonAnyDepth + 1, ']');
  std::string deep_enough(kMaxJsonAnyDepth, '[');
  deep_enough += std::string(kMaxJsonAnyDepth, ']');
  // 1e400 is out of double range and counts as invalid JSON. The message shows only the first 20
  // characters, so the deep case stays short.
  for (std::string bad : {"1e400", "nul", "[1,]", R"({"a" 1})", "tru", too_deep.c_str()}) {
    JsonAny v;
    Error err = Read(bad, &v);
    EXPECT_TRUE(err.Is(ErrInvalidJSON)) << bad.substr(0, 20);
  }
  JsonAny v;
  EXPECT_TRUE(Read(deep_enough, &v).ok());
}

TEST(JsonAnyTest, ObjectsFindAndCompare) {
  // Object orders names and keeps the last of a repeated name, so "a" comes first and "b" holds
  // true.
  JsonAny o = JsonAny::Object({{"b", JsonAny::Number(1)}, {"a", JsonAny::String("x")}, {"b", JsonAny::Bool(true)}});
  ASSERT_EQ(o.members().size(), 2u);
  EXPECT_EQ(o.members()[0].name, "a");
  ASSERT_NE(o.Find("b"), nullptr);
  EXPECT_EQ(*o.Find("b"), JsonAny::Bool(true));
  EXPECT_EQ(o.Find("c"), nullptr);
  JsonAny read;
  ASSERT_TRUE(Read(R"({"a":"x","b":true})", &read).ok());
  EXPECT_EQ(read, o);
  // Equality compares kind as well as contents. An array of the same values is not the object, and
  // Number(0) is not a default JsonAny.
  EXPECT_FALSE(read == JsonAny::Array({JsonAny::String("x"), JsonAny::Bool(true)}));
  EXPECT_FALSE(JsonAny::Number(0) == JsonAny());
}

TEST(JsonAnyTest, ObjectMembersOfAnObjectValue) {
  struct Case {
    std::string in;
    size_t members;
    bool ok;
  } cases[] = {
      {R"({"x":1,"y":{"z":[1]}})", 2, true},
      {"null", 0, true},
      {"{}", 0, true},
      {"[1]", 0, false},
      {R"("s")", 0, false},
  };
  for (const Case& c : cases) {
    std::vector<JsonAny::Member> members;
    Error err = ReadMembers(c.in, &members);
    EXPECT_EQ(err.ok(), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(members.size(), c.members) << c.in;
    }
  }
}

}  // namespace
}  // namespace brindlow
