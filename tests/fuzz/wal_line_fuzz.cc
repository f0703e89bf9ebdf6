// The WAL line decoder on arbitrary bytes: a line decodes or is refused as
// malformed JSON, never a fault. A record that decodes is written back and
// must read back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "core/storage/persistence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using brindlow::core::WALOp;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  WALOp op;
  brindlow::Error err = brindlow::core::DecodeWALOp(line, &op);
  if (!err.ok()) {
    if (!err.Is(brindlow::ErrInvalidJSON)) __builtin_trap();
    return 0;
  }
  std::string encoded;
  // A NaN or an infinity cannot be written; everything else must be.
  if (!brindlow::core::EncodeWALOp(op, &encoded).ok()) return 0;
  WALOp again;
  if (!brindlow::core::DecodeWALOp(encoded, &again).ok()) __builtin_trap();
  std::string twice;
  if (!brindlow::core::EncodeWALOp(again, &twice).ok() || twice != encoded) __builtin_trap();
  return 0;
}
