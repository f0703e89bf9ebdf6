// The JSON reader on arbitrary bytes: every helper a decoder uses, over any
// document, must answer with a value or an error and never fault, whatever
// the nesting, the encoding or the numbers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/json_reader.h"

namespace {

using brindlow::Error;
using brindlow::JsonValue;

// Decodes an object the way the request and file decoders do: known members
// by type, nested objects member by member, everything else skipped.
Error DecodeMembers(std::string_view name, JsonValue& v, int depth) {
  using namespace brindlow;
  if (name.empty()) return SkipJsonValue(v);
  switch (name[0] % 9) {
    case 0: {
      std::string s;
      return DecodeJsonString(v, &s);
    }
    case 1: {
      bool b = false;
      return DecodeJsonBool(v, &b);
    }
    case 2: {
      double d = 0;
      return DecodeJsonFloat64(v, &d);
    }
    case 3: {
      int64_t i = 0;
      return DecodeJsonInt64(v, &i, -1000, 1000);
    }
    case 4: {
      uint64_t u = 0;
      return DecodeJsonUint64(v, &u);
    }
    case 5: {
      std::vector<double> list;
      return DecodeJsonFloat64List(v, &list);
    }
    case 6: {
      std::map<std::string, std::string> m;
      return DecodeJsonStringMap(v, &m);
    }
    case 7:
      // A bounded number of typed levels, as the real forms have.
      if (depth < 4) {
        return DecodeJsonObject(v, [depth](std::string_view n, JsonValue& x) { return DecodeMembers(n, x, depth + 1); });
      }
      return SkipJsonValue(v);
    default:
      return SkipJsonValue(v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  brindlow::JsonParser parser;
  brindlow::JsonDocument doc;
  if (!parser.Parse(text, &doc).ok()) return 0;
  Error err = brindlow::DecodeJsonObjectDocument(
      doc, [](std::string_view name, JsonValue& v) { return DecodeMembers(name, v, 0); });
  // Every failure is a JSON error, never anything else.
  if (!err.ok() && !err.Is(brindlow::ErrInvalidJSON)) __builtin_trap();
  return 0;
}
