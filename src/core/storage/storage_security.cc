#include "core/storage/storage_security.h"

#include "base/file_util.h"

namespace brindlow::core {

StorageSecurityOptions NormalizeStorageSecurityOptions(StorageSecurityOptions options) {
  options.dir_mode = PermissionBits(options.dir_mode);
  options.file_mode = PermissionBits(options.file_mode);
  const bool strict = options.strict_file_permissions;
  if (options.dir_mode == 0) options.dir_mode = strict ? 0700 : 0755;
  if (options.file_mode == 0) options.file_mode = strict ? 0600 : 0644;
  return options;
}

uint32_t ParseFileMode(std::string_view raw, uint32_t fallback) { return ParseOctalMode(raw).value_or(fallback); }

}  // namespace brindlow::core
