// Permissions for the directories and files that storage components create.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/file_system.h"
#include "base/result.h"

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

// An entry the server keeps on disk, for TightenStorageModes: the entry
// alone, or (tree) the entry and everything beneath it.
struct OwnedPath {
  std::string path;
  bool tree = false;
};

// Takes from every owned entry the permission bits its configured mode
// lacks (a directory's: security.dir_mode, a file's: file_mode, both
// normalized), never adding one, so that data written before strict modes
// were turned on is as private as data written after. A symbolic link is
// neither changed nor followed (but a tree's own path may be a link to its
// directory, whose entries are then tightened); a missing entry is passed
// over. Returns how many entries changed; an entry that cannot be read,
// listed or changed stops the walk with its error, which names it.
Result<int64_t> TightenStorageModes(FileSystem& fs, std::span<const OwnedPath> owned,
                                    const StorageSecurityOptions& security);

// A configured mode text: blanks around it are ignored, the rest must be an
// unsigned octal number of at most 32 bits (digits 0-7 only, leading zeros
// allowed, no sign, prefix or separators). Empty or invalid text gives
// fallback.
uint32_t ParseFileMode(std::string_view raw, uint32_t fallback);

}  // namespace brindlow::core
