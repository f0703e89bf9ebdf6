// JsonAny: any JSON value, for data this system passes along without a
// schema of its own (configuration values handed to an outside controller).
//
// Numbers are read as doubles; objects keep one member per name (the last
// one wins) and are written back with their names in byte order. Reading
// applies the reader's rules (JsonParser, json_reader.h): invalid UTF-8 in
// strings becomes U+FFFD, numbers must fit a double.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace brindlow {

// Values nested deeper than this many arrays and objects are refused
// (ErrJsonTooDeep): reading, writing and copying a value recurse.
inline constexpr int kMaxJsonAnyDepth = 512;

class JsonAny {
 public:
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  struct Member;

  JsonAny() = default;  // null
  static JsonAny Bool(bool b);
  static JsonAny Number(double v);
  static JsonAny String(std::string s);
  static JsonAny Array(std::vector<JsonAny> items);
  // Members are sorted by name; for a repeated name the last one stays.
  static JsonAny Object(std::vector<Member> members);

  Kind kind() const { return kind_; }
  bool bool_value() const { return bool_; }
  double number() const { return number_; }
  const std::string& string() const { return string_; }
  const std::vector<JsonAny>& items() const { return items_; }
  // Sorted by name, one per name.
  const std::vector<Member>& members() const { return members_; }
  // The member's value, or nullptr.
  const JsonAny* Find(std::string_view name) const;

  friend bool operator==(const JsonAny& a, const JsonAny& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<JsonAny> items_;
  std::vector<Member> members_;
};

struct JsonAny::Member {
  std::string name;
  JsonAny value;
  friend bool operator==(const Member& a, const Member& b) { return a.name == b.name && a.value == b.value; }
};

// Reads any value, null included.
Error DecodeJsonAny(JsonValue& value, JsonAny* out);
// The members of an object value, sorted by name with the last of a
// repeated name kept; null gives none. Any other type is an error.
Error DecodeJsonAnyObject(JsonValue& value, std::vector<JsonAny::Member>* out);
// Writes the value; a number that is not finite fails the writer.
void WriteJsonAny(JsonWriter& w, const JsonAny& value);

}  // namespace brindlow
