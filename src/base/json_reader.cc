/*
 * Turns text into simdjson on-demand documents and decodes their values into C++ fields, reporting
 * every failure as an Error wrapping ErrInvalidJSON. A JsonParser first repairs invalid UTF-8 and
 * lone surrogate escapes, then keeps the text in its own padded buffer that the document reads
 * from. The decode helpers each read a value's type first: null is accepted after its literal is
 * checked, and a mismatched type gives a "cannot unmarshal" message. Object members reach a
 * caller's callback in document order, and values no callback decodes are walked by SkipJsonValue
 * with a heap stack, so malformed or over-deep input is still refused.
 */
#include "base/json_reader.h"

#include "base/utf8.h"

#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace brindlow {
namespace {

using simdjson::ondemand::json_type;

const char* TypeName(json_type t) {
  switch (t) {
    case json_type::array: return "array";
    case json_type::object: return "object";
    case json_type::number: return "number";
    case json_type::string: return "string";
    case json_type::boolean: return "bool";
    case json_type::null: return "null";
  }
  // Reached only for a json_type value outside the cases above; the message then names it "value".
  return "value";
}

Error TypeError(json_type got, const char* want) {
  return WrapText(ErrInvalidJSON,
                  fmt::format("json: cannot unmarshal {} into Go value of type {}", TypeName(got), want));
}


// Two non-ASCII runes fold onto ASCII letters: the Kelvin sign (U+212A)
// onto 'k' and the long s (U+017F) onto 's'. Reads one folded unit from s at
// *i: an ASCII letter in lower case, or the byte itself.
int FoldedUnit(std::string_view s, size_t* i) {
  // compare reads at most three bytes from *i, so a name ending within the sequence does not
  // compare equal and falls through to the byte path.
  if (s.compare(*i, 3, "\xE2\x84\xAA") == 0) {
    *i += 3;
    return 'k';
  }
  if (s.compare(*i, 2, "\xC5\xBF") == 0) {
    *i += 2;
    return 's';
  }
  // Any byte other than these two sequences is returned as it is, so other multi-byte characters
  // match only byte for byte.
  const auto c = static_cast<unsigned char>(s[(*i)++]);
  return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

Error CheckDocumentEnd(JsonDocument& doc) {
  auto loc = doc.current_location();
  // OUT_OF_BOUNDS means the iterator stands past the last token, so nothing follows the root
  // value.
  if (loc.error() == simdjson::OUT_OF_BOUNDS) return Error();
  if (loc.error()) return JsonError(loc.error());
  // Any readable location left means more tokens follow the root, as in "{} 1".
  return JsonError(simdjson::TRAILING_CONTENT);
}

Error VisitObject(JsonObject& object,
                  const std::function<Error(std::string_view, JsonValue&)>& member) {
  for (auto field : object) {
    std::string_view name;
    if (auto code = field.unescaped_key().get(name)) return JsonError(code);
    // The key's storage is reused by the next string read: keep a copy.
    std::string key(name);
    JsonValue value;
    if (auto code = field.value().get(value)) return JsonError(code);
    // The first error from the callback ends the walk, and later members are not read.
    if (Error err = member(key, value); !err.ok()) return err;
  }
  return Error();
}

}  // namespace

Error JsonError(simdjson::error_code code) {
  std::string text = simdjson::error_message(code);
  // Lower-case the first word unless it is an acronym ("JSON").
  if (text.size() > 1 && !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  while (!text.empty() && text.back() == '.') text.pop_back();
  return WrapText(ErrInvalidJSON, "json: " + text);
}

bool ReplaceInvalidUTF8(std::string_view text, std::string* out) {
  // Valid text returns here without a copy, which is the common case.
  if (simdjson::validate_utf8(text.data(), text.size())) return false;
  std::string fixed;
  // Each byte that is replaced grows from one byte to three, so a little room is reserved beyond
  // the input size.
  fixed.reserve(text.size() + 16);
  size_t i = 0;
  while (i < text.size()) {
    // A return of 0 means no valid sequence starts at i; for example, a lone 0xFF byte becomes EF
    // BF BD and the scan moves on by one byte.
    const size_t n = ValidRuneLength(text, i);
    if (n == 0) {
      fixed.append("\xEF\xBF\xBD");
      i++;
    } else {
      fixed.append(text.substr(i, n));
      i += n;
    }
  }
  *out = std::move(fixed);
  return true;
}

bool ReplaceLoneSurrogates(std::string_view text, std::string* out) {
  // Most texts hold no \u escape of a surrogate at all.
  bool any = false;
  for (size_t i = text.find('\\'); i != std::string_view::npos; i = text.find('\\', i + 2)) {
    if (i + 2 < text.size() && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D')) {
      any = true;
      break;
    }
  }
  if (!any) return false;

  // The code unit of a \uXXXX escape at text[i], or -1.
  auto unit = [text](size_t i) -> int {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    int v = 0;
    for (size_t k = i + 2; k < i + 6; k++) {
      const char c = text[k];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string fixed;
  fixed.reserve(text.size());
  bool changed = false;
  size_t i = 0;
  while (i < text.size()) {
    // A plain byte, or a final backslash with nothing after it, is copied unchanged.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      fixed.push_back(text[i++]);
      continue;
    }
    const int u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      const int next = unit(i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        fixed.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      fixed.append("\\ufffd");
      changed = true;
      i += 6;
      continue;
    }
    // Any other escape: copy the backslash and the escaped character.
    fixed.append(text.substr(i, 2));
    i += 2;
  }
  if (!changed) return false;
  *out = std::move(fixed);
  return true;
}

Error JsonParser::Parse(std::string_view text, JsonDocument* doc) {
  std::string utf8, surrogates;
  // UTF-8 is repaired first, and text may then view utf8, which lives until the copy into buffer_
  // below.
  if (ReplaceInvalidUTF8(text, &utf8)) text = utf8;
  if (ReplaceLoneSurrogates(text, &surrogates)) text = surrogates;
  buffer_.assign(text);  // reuses the buffer's capacity from earlier documents
  return Iterate(doc);
}

Error JsonParser::ParseOwned(std::string text, JsonDocument* doc) {
  std::string replaced;
  if (ReplaceInvalidUTF8(text, &replaced)) text.swap(replaced);
  // The same string is reused for both repairs; each swap moves the repaired text into text.
  if (ReplaceLoneSurrogates(text, &replaced)) text.swap(replaced);
  buffer_ = std::move(text);
  return Iterate(doc);
}

Error JsonParser::Iterate(JsonDocument* doc) {
  const size_t size = buffer_.size();
  // simdjson reads past the end of the text, so SIMDJSON_PADDING spaces are appended while the
  // view keeps the unpadded size as its length.
  buffer_.append(simdjson::SIMDJSON_PADDING, ' ');
  simdjson::padded_string_view view(buffer_.data(), size, buffer_.size());
  // The document reads from buffer_, so it is valid only until the next Parse or ParseOwned
  // reassigns that buffer.
  if (auto code = parser_.iterate(view).get(*doc)) return JsonError(code);
  return Error();
}

bool JsonNameMatches(std::string_view name, std::string_view field) {
  // The exact comparison is a fast path; folding only runs when the two names differ.
  if (name == field) return true;
  size_t i = 0, j = 0;
  while (i < name.size() && j < field.size()) {
    if (FoldedUnit(name, &i) != FoldedUnit(field, &j)) return false;
  }
  // Both names must be used up, so "ab" against "abc" fails even though every unit compared was
  // equal.
  return i == name.size() && j == field.size();
}

Error DecodeJsonObjectDocument(JsonDocument& doc,
                               const std::function<Error(std::string_view, JsonValue&)>& member) {
  json_type type;
  if (auto code = doc.type().get(type)) return JsonError(code);
  if (type == json_type::null) {
    bool is_null = false;
    // A root null is read as a literal and then checked for trailing content, so "null x" is still
    // an error.
    if (auto code = doc.is_null().get(is_null)) return JsonError(code);
    return CheckDocumentEnd(doc);
  }
  if (type != json_type::object) return TypeError(type, "object");
  JsonObject object;
  if (auto code = doc.get_object().get(object)) return JsonError(code);
  if (Error err = VisitObject(object, member); !err.ok()) return err;
  // The end is checked only after every member has been visited, so trailing content is reported
  // after the callbacks have run.
  return CheckDocumentEnd(doc);
}

Error CheckJsonNull(JsonValue& value) {
  bool is_null = false;
  if (auto code = value.is_null().get(is_null)) return JsonError(code);
  // The type was taken from the first byte, so a word such as "nul" or "nope" ends up here.
  if (!is_null) return JsonError(simdjson::N_ATOM_ERROR);
  return Error();
}

Error DecodeJsonObject(JsonValue& value,
                       const std::function<Error(std::string_view, JsonValue&)>& member) {
  json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  if (type == json_type::null) return CheckJsonNull(value);
  if (type != json_type::object) return TypeError(type, "object");
  JsonObject object;
  if (auto code = value.get_object().get(object)) return JsonError(code);
  return VisitObject(object, member);
}

Error DecodeJsonString(JsonValue& value, std::string* out) {
  json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  if (type == json_type::null) return CheckJsonNull(value);
  if (type != json_type::string) return TypeError(type, "string");
  std::string_view s;
  if (auto code = value.get_string().get(s)) return JsonError(code);
  out->assign(s);
  return Error();
}

Error DecodeJsonBool(JsonValue& value, bool* out) {
  json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  if (type == json_type::null) return CheckJsonNull(value);
  if (type != json_type::boolean) return TypeError(type, "bool");
  bool v;
  if (auto code = value.get_bool().get(v)) return JsonError(code);
  *out = v;
  return Error();
}

namespace {

// The literal text of a number, for error messages.
std::string NumberText(JsonValue& value) {
  std::string_view raw = value.raw_json_token();
  // The raw token includes any whitespace that follows it, so "42 \n" is trimmed to "42" before it
  // appears in a message.
  while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\n' ||
                          raw.back() == '\r')) {
    raw.remove_suffix(1);
  }
  return std::string(raw);
}

Error IntegerError(JsonValue& value, const char* want) {
  return WrapText(ErrInvalidJSON,
                  fmt::format("json: cannot unmarshal number {} into Go value of type {}", NumberText(value), want));
}

}  // namespace

Error DecodeJsonInt64(JsonValue& value, int64_t* out, int64_t min, int64_t max) {
  json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  if (type == json_type::null) return CheckJsonNull(value);
  if (type != json_type::number) return TypeError(type, "integer");
  int64_t v;
  auto code = value.get_int64().get(v);
  // These two codes, and a value outside [min, max], give a message with the literal text; for
  // example, 300 with max 255 gives "cannot unmarshal number 300 into Go value of type integer".
  if (code == simdjson::INCORRECT_TYPE || code == simdjson::NUMBER_OUT_OF_RANGE ||
      (!code && (v < min || v > max))) {
    return IntegerError(value, "integer");
  }
  // Any other failure, such as a malformed number, gives simdjson's own message.
  if (code) return JsonError(code);
  *out = v;
  return Error();
}

Error DecodeJsonUint64(JsonValue& value, uint64_t* out, uint64_t max) {
  json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  if (type == json_type::null) return CheckJsonNull(value);
  if (type != json_type::number) return TypeError(type, "unsigned integer");
  uint64_t v;
  auto code = value.get_uint64().get(v);
  if (code == simdjson::INCORRECT_TYPE || code == simdjson::NUMBER_OUT_OF_RANGE ||
      (!code && v > max)) {
    return IntegerError(value, "unsigned integer");
  }
  if (code) return JsonError(code);
  *out = v;
  return Error();
}

Error DecodeJsonFloat64(JsonValue& value, double* out) {
  json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  if (type == json_type::null) return CheckJsonNull(value);
  if (type != json_type::number) return TypeError(type, "float64");
  double v;
  if (auto code = value.get_double().get(v)) return JsonError(code);
  *out = v;
  return Error();
}

Error DecodeJsonFloat64List(JsonValue& value, std::vector<double>* out) {
  json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  // The list is cleared before the null check so that null leaves it empty; an error partway
  // through leaves the elements read so far.
  out->clear();
  if (type == json_type::null) return CheckJsonNull(value);
  if (type != json_type::array) return TypeError(type, "[]float64");
  simdjson::ondemand::array array;
  if (auto code = value.get_array().get(array)) return JsonError(code);
  for (auto element : array) {
    JsonValue item;
    if (auto code = element.get(item)) return JsonError(code);
    double v = 0;
    // A null element passes CheckJsonNull and leaves v at 0, so [1, null] gives {1, 0}.
    if (Error err = DecodeJsonFloat64(item, &v); !err.ok()) return err;
    out->push_back(v);
  }
  return Error();
}

Error DecodeJsonStringList(JsonValue& value, std::vector<std::string>* out) {
  json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  out->clear();
  if (type == json_type::null) return CheckJsonNull(value);
  simdjson::ondemand::array array;
  // A value that is not an array fails here with simdjson's type error rather than a "cannot
  // unmarshal" message.
  if (auto code = value.get_array().get(array)) return JsonError(code);
  for (auto element : array) {
    JsonValue item;
    if (auto code = element.get(item)) return JsonError(code);
    std::string s;
    // A null element leaves s empty, so an empty string is appended.
    if (Error err = DecodeJsonString(item, &s); !err.ok()) return err;
    out->push_back(std::move(s));
  }
  return Error();
}

Error DecodeJsonStringMap(JsonValue& value, std::map<std::string, std::string>* out) {
  json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  if (type == json_type::null) {
    // Only null clears the map; an object merges into it, so keys missing from the input keep
    // their old values, and for a repeated key operator[] keeps the last one.
    out->clear();
    return CheckJsonNull(value);
  }
  if (type != json_type::object) return TypeError(type, "map[string]string");
  return DecodeJsonObject(value, [out](std::string_view key, JsonValue& v) {
    std::string s;
    if (Error err = DecodeJsonString(v, &s); !err.ok()) return err;
    (*out)[std::string(key)] = std::move(s);
    return Error();
  });
}

namespace {

// A scalar nobody decodes, read through so that a malformed one is an error.
Error CheckJsonScalar(JsonValue& value, json_type type) {
  switch (type) {
    case json_type::number: {
      double v;
      // Numbers are read as double only to check their syntax; the value is discarded.
      if (auto code = value.get_double().get(v)) return JsonError(code);
      return Error();
    }
    case json_type::string: {
      std::string_view s;
      if (auto code = value.get_string().get(s)) return JsonError(code);
      return Error();
    }
    case json_type::boolean: {
      bool b;
      if (auto code = value.get_bool().get(b)) return JsonError(code);
      return Error();
    }
    case json_type::null:
      return CheckJsonNull(value);
    case json_type::array:
    case json_type::object:
      // Containers are opened by the caller as new frames instead of being checked here.
      break;
  }
  return Error();
}

// One open container of an iterative skip: where its walk stands.
struct SkipFrame {
  bool is_object = false;
  // false until the first element is taken, so the iterator is not advanced before the first
  // element has been read.
  bool started = false;
  // Only the pair of iterators that matches is_object is ever used.
  simdjson::ondemand::array_iterator array_at, array_end;
  simdjson::ondemand::object_iterator object_at, object_end;
};

// Opens the container value (of the given type) as the next frame.
Error OpenSkipFrame(JsonValue& value, json_type type, std::vector<SkipFrame>* stack) {
  SkipFrame frame;
  if (type == json_type::array) {
    simdjson::ondemand::array array;
    if (auto code = value.get_array().get(array)) return JsonError(code);
    if (auto code = array.begin().get(frame.array_at)) return JsonError(code);
    if (auto code = array.end().get(frame.array_end)) return JsonError(code);
  } else {
    frame.is_object = true;
    simdjson::ondemand::object object;
    if (auto code = value.get_object().get(object)) return JsonError(code);
    if (auto code = object.begin().get(frame.object_at)) return JsonError(code);
    if (auto code = object.end().get(frame.object_end)) return JsonError(code);
  }
  stack->push_back(frame);
  return Error();
}

}  // namespace

// Walks the value with an explicit stack of open containers rather than by
// recursion: a request of a few hundred kilobytes can nest tens of thousands
// of levels, far more than a thread's stack holds frames for. Nesting beyond
// kMaxJsonDepth (counted from the document's root, which is level 1) is
// refused with ErrJsonTooDeep.
Error SkipJsonValue(JsonValue& value) {
  json_type type;
  if (auto code = value.type().get(type)) return JsonError(code);
  if (type != json_type::array && type != json_type::object) return CheckJsonScalar(value, type);
  // The depth of this value's container among the document's containers.
  const int64_t base = value.current_depth();
  if (base > kMaxJsonDepth) return ErrJsonTooDeep;
  std::vector<SkipFrame> stack;
  if (Error err = OpenSkipFrame(value, type, &stack); !err.ok()) return err;
  while (!stack.empty()) {
    // The reference is taken again on each pass, because the push_back in OpenSkipFrame can move
    // the frames.
    SkipFrame& frame = stack.back();
    JsonValue child;
    if (frame.is_object) {
      // The previous child has been read fully, either as a scalar or when its frame was popped,
      // before the iterator moves past it.
      if (frame.started) ++frame.object_at;
      frame.started = true;
      if (!(frame.object_at != frame.object_end)) {
        stack.pop_back();
        continue;
      }
      simdjson::ondemand::field field;
      if (auto code = (*frame.object_at).get(field)) return JsonError(code);
      std::string_view key;
      // The key is unescaped only so that a malformed escape in a name is still an error.
      if (auto code = field.unescaped_key().get(key)) return JsonError(code);
      child = field.value();
    } else {
      if (frame.started) ++frame.array_at;
      frame.started = true;
      if (!(frame.array_at != frame.array_end)) {
        stack.pop_back();
        continue;
      }
      if (auto code = (*frame.array_at).get(child)) return JsonError(code);
    }
    if (auto code = child.type().get(type)) return JsonError(code);
    if (type != json_type::array && type != json_type::object) {
      if (Error err = CheckJsonScalar(child, type); !err.ok()) return err;
      continue;
    }
    // With n frames open, the child would sit at depth base + n; for base 9999 and one frame, the
    // child is at 10000 and allowed, but one level deeper is refused.
    if (base + static_cast<int64_t>(stack.size()) > kMaxJsonDepth) return ErrJsonTooDeep;
    if (Error err = OpenSkipFrame(child, type, &stack); !err.ok()) return err;
  }
  return Error();
}

}  // namespace brindlow
