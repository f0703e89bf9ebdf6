// JSON reading on simdjson's on-demand parser, with the decoding rules below.
//
// JsonParser::Parse takes any text: invalid UTF-8 is first replaced by U+FFFD
// byte by byte and an escaped surrogate without its partner (\ud800) becomes
// \ufffd, so such strings still decode (outside strings such input stays a
// syntax error either way); then the text is copied into a padded buffer
// that the returned document reads from until the next Parse.
//
// The helpers below decode one value into a C++ field:
//   - null leaves the field unchanged, except that a list or map becomes
//     empty;
//   - a value of another JSON type is an error; numbers must fit a double;
//   - member names match a field exactly or case-insensitively
//     (JsonNameMatches), and for a repeated member the last one wins
//     (callers visit members in order);
//   - members nobody wants are still checked to be valid JSON (SkipValue).
// Every simdjson failure becomes an Error carrying ErrInvalidJSON; nothing
// here throws.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindlow {

// Identity of every syntax and type error reported by the JSON reader.
inline const Error ErrInvalidJSON = Error::New(ErrorCode::kInvalidArgument, "invalid JSON");

using JsonValue = simdjson::ondemand::value;
using JsonObject = simdjson::ondemand::object;
using JsonDocument = simdjson::ondemand::document;

// Documents nested deeper than this many arrays and objects are refused
// (ErrJsonTooDeep); the root container is the first level.
inline constexpr int64_t kMaxJsonDepth = 10000;
inline const Error ErrJsonTooDeep = WrapText(ErrInvalidJSON, "json: exceeded max depth");

// The error for a simdjson error code ("json: problem while parsing a number").
Error JsonError(simdjson::error_code code);

// A reusable parser. One document at a time.
class JsonParser {
 public:
  JsonParser() = default;
  JsonParser(const JsonParser&) = delete;
  JsonParser& operator=(const JsonParser&) = delete;

  // Starts reading text; *doc stays valid until the next Parse.
  Error Parse(std::string_view text, JsonDocument* doc);
  // The same without a copy for text the caller gives away (large files).
  Error ParseOwned(std::string text, JsonDocument* doc);

 private:
  Error Iterate(JsonDocument* doc);

  simdjson::ondemand::parser parser_;
  std::string buffer_;
};

// Each byte that does not start a valid sequence (utf8.h) becomes U+FFFD,
// so a three-byte sequence cut after two bytes gives two of them. Returns
// false (and leaves *out alone) when the text is valid already.
bool ReplaceInvalidUTF8(std::string_view text, std::string* out);

// \u escapes that name half a surrogate pair without the other half (a high
// one not directly followed by a low one, or a low one alone): each becomes
// \ufffd. Returns false (and leaves *out alone) when there is none.
bool ReplaceLoneSurrogates(std::string_view text, std::string* out);

// True when a JSON member name selects a field: exactly, or equal under
// ASCII case folding in which U+212A (Kelvin sign) also equals 'k' and
// U+017F (long s) equals 's'; other non-ASCII bytes must match exactly.
bool JsonNameMatches(std::string_view name, std::string_view field);

// Root of a document that should be an object: calls member(name, value)
// for each member in order and checks that nothing follows the object. A
// root null calls nothing and succeeds (the target stays unchanged).
Error DecodeJsonObjectDocument(JsonDocument& doc,
                               const std::function<Error(std::string_view, JsonValue&)>& member);

// A nested object (null visits nothing).
Error DecodeJsonObject(JsonValue& value,
                       const std::function<Error(std::string_view, JsonValue&)>& member);

// For a value whose type reads as null: simdjson types a value by its first
// byte, so this checks that the whole literal null stands there and refuses
// any other word with ErrInvalidJSON.
Error CheckJsonNull(JsonValue& value);

Error DecodeJsonString(JsonValue& value, std::string* out);
Error DecodeJsonBool(JsonValue& value, bool* out);
Error DecodeJsonFloat64(JsonValue& value, double* out);

// Integer fields take only integer literals: fractions ("1.0"), exponents
// ("1e2"), strings and values outside [min, max] are errors.
Error DecodeJsonInt64(JsonValue& value, int64_t* out, int64_t min = INT64_MIN, int64_t max = INT64_MAX);
Error DecodeJsonUint64(JsonValue& value, uint64_t* out, uint64_t max = UINT64_MAX);
Error DecodeJsonFloat64List(JsonValue& value, std::vector<double>* out);
// A list of strings; a value that is not an array is the array reader's
// error.
Error DecodeJsonStringList(JsonValue& value, std::vector<std::string>* out);
Error DecodeJsonStringMap(JsonValue& value, std::map<std::string, std::string>* out);

// Walks a value nobody decodes, so that a malformed one is still an error.
// Iterative: any nesting costs heap, not stack; nesting deeper than
// kMaxJsonDepth is ErrJsonTooDeep.
Error SkipJsonValue(JsonValue& value);

}  // namespace brindlow
