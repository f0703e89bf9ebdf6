// Permissions for the directories and files that storage components create.
#pragma once

#include <cstdint>
#include <string_view>

namespace brindlow::core {

// Modes take effect only when a file or directory is created. Only the
// permission bits (0777) of a mode are ever applied.
struct StorageSecurityOptions {
  bool strict_file_permissions = false;  // private modes where none is given
  uint32_t dir_mode = 0;                 // 0 means 0755, or 0700 when strict
  uint32_t file_mode = 0;                // 0 means 0644, or 0600 when strict
};

// Masks both modes to their permission bits, then turns a zero dir_mode into
// 0755 and a zero file_mode into 0644 (0700 and 0600 when strict).
StorageSecurityOptions NormalizeStorageSecurityOptions(StorageSecurityOptions options);

// A configured mode text: blanks around it are ignored, the rest must be an
// unsigned octal number of at most 32 bits (digits 0-7 only, leading zeros
// allowed, no sign, prefix or separators). Empty or invalid text gives
// fallback.
uint32_t ParseFileMode(std::string_view raw, uint32_t fallback);

}  // namespace brindlow::core
