// Permissions for the directories and files that storage components create.
#pragma once

#include <cstdint>
#include <string_view>

namespace brindlow::core {

// Modes take effect only when a file or directory is created. Only the
// permission bits (0777) of a mode are ever applied.
struct StorageSecurityOptions {
  bool strict_file_permissions = false;  // carried for the configuration; storage does not consult it
  uint32_t dir_mode = 0;                // 0 means 0755
  uint32_t file_mode = 0;               // 0 means 0644
};

// Masks both modes to their permission bits, then turns a zero dir_mode into
// 0755 and a zero file_mode into 0644.
StorageSecurityOptions NormalizeStorageSecurityOptions(StorageSecurityOptions options);

// A configured mode text: blanks around it are ignored, the rest must be an
// unsigned octal number of at most 32 bits (digits 0-7 only, leading zeros
// allowed, no sign, prefix or separators). Empty or invalid text gives
// fallback.
uint32_t ParseFileMode(std::string_view raw, uint32_t fallback);

}  // namespace brindlow::core
