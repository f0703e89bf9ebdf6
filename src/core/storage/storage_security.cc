#include "core/storage/storage_security.h"

#include "base/file_util.h"

namespace brindlow::core {
namespace {

// Length of a Unicode white-space character at the start (or, with back,
// the end) of s; 0 when there is none. ASCII plus the multi-byte spaces.
size_t SpaceLength(std::string_view s, bool back) {
  if (s.empty()) return 0;
  const char c = back ? s.back() : s.front();
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
      "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
      "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
      "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view sp : kSpaces) {
    if (back ? s.ends_with(sp) : s.starts_with(sp)) return sp.size();
  }
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceLength(s, false)) s.remove_prefix(n);
  while (size_t n = SpaceLength(s, true)) s.remove_suffix(n);
  return s;
}

}  // namespace

StorageSecurityOptions NormalizeStorageSecurityOptions(StorageSecurityOptions options) {
  options.dir_mode = PermissionBits(options.dir_mode);
  options.file_mode = PermissionBits(options.file_mode);
  if (options.dir_mode == 0) options.dir_mode = 0755;
  if (options.file_mode == 0) options.file_mode = 0644;
  return options;
}

uint32_t ParseFileMode(std::string_view raw, uint32_t fallback) {
  const std::string_view text = TrimSpace(raw);
  if (text.empty()) return fallback;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return fallback;
    value = value * 8 + static_cast<uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return fallback;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace brindlow::core
