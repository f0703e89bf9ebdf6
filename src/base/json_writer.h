// JsonWriter: builds JSON text in this system's own byte forms.
//
// Strings escape '"', '\\', control characters (\b \f \n \r \t, others as
// \u00XX), '<', '>', '&', U+2028 and U+2029 as six-character escapes, and
// every byte of invalid UTF-8 becomes \ufffd. Numbers take the shortest form
// that reads back to the same value: exponent form when the magnitude is
// below 1e-6 (zero aside) or at least 1e21 ("1e-7", "1e+21"), plain decimal
// otherwise; a negative zero is "-0".
//
// Compact by default; with an indent string ("  "): one member or element
// per line, indented once per level, "key": value, the closing bracket on
// its own line at its parent's level, and empty containers written as {}
// and [].
//
// A NaN or infinite number cannot be encoded: the writer remembers the first
// such failure (ErrJSONUnsupportedValue) and the caller must not use the text.
// Members and elements are separated automatically; callers only have to
// nest Begin/End calls properly (asserted).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindlow {

inline const Error ErrJSONUnsupportedValue = Error::New(ErrorCode::kInvalidArgument, "json: unsupported value");

class JsonWriter {
 public:
  // Appends to *out, which must outlive the writer.
  explicit JsonWriter(std::string* out, std::string indent = "");

  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();

  // The name of the next object member.
  void Key(std::string_view name);

  void String(std::string_view s);
  void Float64(double v);
  void Float32(float v);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Bool(bool v);
  void Null();

  // The first encoding failure; success while the text is usable.
  const Error& error() const { return error_; }

 private:
  struct Level {
    bool object;
    bool empty;
  };

  // Writes the separator and line break that precede a value.
  void BeginValue();
  void NewLine(size_t depth);
  void End(bool object);

  std::string* out_;
  std::string indent_;
  std::vector<Level> stack_;
  bool after_key_ = false;
  Error error_;
};

// Appends s as a quoted JSON string with the escaping described above.
void AppendJsonString(std::string* out, std::string_view s);

// Appends the number in the layout described above. A NaN or an infinity
// appends nothing and returns the error.
Error AppendJsonFloat64(std::string* out, double v);
Error AppendJsonFloat32(std::string* out, float v);

// The longest number text AppendJsonFloat64 writes, with room to spare.
inline constexpr size_t kJsonNumberMaxChars = 32;
// The fastest form of AppendJsonFloat64 for a caller that has checked that
// v is finite: writes the same text at dst, which has room for
// kJsonNumberMaxChars, and returns its end.
char* WriteJsonFloat64(double v, char* dst);

// The number text alone ("0.1", "1e-7"); NaN and infinities give "NaN",
// "+Inf" and "-Inf".
std::string FormatFloat64(double v);

}  // namespace brindlow
