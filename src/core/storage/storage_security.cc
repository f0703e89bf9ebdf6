/*
 * Masks and defaults the configured modes, then walks the owned entries and clears every
 * permission bit their mode lacks. TightenStorageModes normalizes the options once and calls
 * Tighten on each entry as a root. Tighten recurses into a directory's children as non-roots, and
 * all calls add to one shared count of changed entries. The first error ends the whole walk.
 */
#include "core/storage/storage_security.h"

#include <vector>

#include "base/file_util.h"

namespace brindlow::core {

StorageSecurityOptions NormalizeStorageSecurityOptions(StorageSecurityOptions options) {
  // Masking comes before the zero test, so a mode with no permission bits set also gets the
  // default.
  options.dir_mode = PermissionBits(options.dir_mode);
  options.file_mode = PermissionBits(options.file_mode);
  const bool strict = options.strict_file_permissions;
  if (options.dir_mode == 0) options.dir_mode = strict ? 0700 : 0755;
  if (options.file_mode == 0) options.file_mode = strict ? 0600 : 0644;
  return options;
}

namespace {

Error Tighten(FileSystem& fs, const std::string& path, bool tree, bool root, const StorageSecurityOptions& modes,
              int64_t* changed) {
  Result<FileStatus> st = fs.Lstat(path);
  // A missing entry gives success, whether it was a configured path not yet created or one gone
  // since its parent was listed.
  if (!st.ok()) return st.error().Is(ErrNotExist) ? Error() : st.error();
  uint32_t want = 0;
  switch (st->type) {
    case FileType::kDirectory:
      want = modes.dir_mode;
      break;
    case FileType::kRegular:
      want = modes.file_mode;
      break;
    case FileType::kSymlink:
      // Never followed out of the data paths; only a configured tree's own
      // path is taken to its directory (a data disk mounted elsewhere).
      if (!root || !tree) return {};
      break;
    case FileType::kOther:
      return {};  // no socket or pipe is the server's
  }
  // Bits are only ever cleared. For example, mode 0664 with want 0600 becomes 0600, while 0600
  // with want 0644 stays 0600 and is not counted. A root link is skipped because want stays 0 for
  // it.
  if (st->type != FileType::kSymlink && (st->mode & want) != st->mode) {
    if (Error err = fs.Chmod(path, st->mode & want); !err.ok()) return err;
    ++*changed;
  }
  // An entry without tree, or a regular file, ends here; a directory or a tree's root link goes on
  // to its listing.
  if (!tree || st->type == FileType::kRegular) return {};
  Result<std::vector<std::string>> names = fs.ListDirectory(path);
  if (!names.ok()) {
    // A link that leads to no directory holds nothing to tighten.
    if (st->type == FileType::kSymlink) return {};
    return names.error();
  }
  for (const std::string& name : *names) {
    // Children are passed root false, so a link found inside a tree is neither changed nor
    // followed.
    if (Error err = Tighten(fs, JoinPath(path, name), true, false, modes, changed); !err.ok()) return err;
  }
  return {};
}

}  // namespace

Result<int64_t> TightenStorageModes(FileSystem& fs, std::span<const OwnedPath> owned,
                                    const StorageSecurityOptions& security) {
  const StorageSecurityOptions modes = NormalizeStorageSecurityOptions(security);
  int64_t changed = 0;
  for (const OwnedPath& p : owned) {
    if (Error err = Tighten(fs, p.path, p.tree, true, modes, &changed); !err.ok()) return err;
  }
  return changed;
}

// Any text ParseOctalMode rejects yields fallback.
uint32_t ParseFileMode(std::string_view raw, uint32_t fallback) { return ParseOctalMode(raw).value_or(fallback); }

}  // namespace brindlow::core
