// Unicode case mapping shared by the text index, the structured filter and
// the HTTP handlers, so that all of them lower text the same way.
#pragma once

#include <string>
#include <string_view>

namespace brindlow {

// Lower case by the simple per-code-point mapping (no context, no change of
// length in code points). Bytes that are not valid UTF-8 are copied as they
// are.
std::string UnicodeLower(std::string_view s);

}  // namespace brindlow
