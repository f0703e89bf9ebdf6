#include "core/storage/storage_security.h"

#include "base/file_util.h"
#include "base/strings.h"

namespace brindlow::core {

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
