/*
 * Implements the atomic write. CreateTemporary picks the temporary file, then WriteFileAtomicWith
 * streams content into it through the caller's fill function, syncs, closes and renames it over
 * the target, and removes the temporary on any failure.
 */
#include "base/atomic_file.h"

#include <fcntl.h>

#include "base/file_util.h"

namespace brindlow {
namespace {

// Creates the temporary file.
Result<std::unique_ptr<File>> CreateTemporary(FileSystem& fs, const std::string& path,
                                              const AtomicFileOptions& options) {
  if (options.unique_prefix.empty()) {
    const std::string tmp_path = path + ".tmp";
    if (Error err = fs.Remove(tmp_path); !err.ok() && !err.Is(ErrNotExist)) return err;
    return fs.Open(tmp_path, OpenOptions{O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, PermissionBits(options.mode)});
  }
  return fs.CreateUniqueFile(DirName(path), options.unique_prefix, ".tmp");
}

}  // namespace

Error WriteFileAtomic(std::string_view path, std::string_view data, const AtomicFileOptions& options) {
  return WriteFileAtomicWith(path, [data](const AtomicFileAppend& append) { return append(data); }, options);
}

Error WriteFileAtomicWith(std::string_view path_view, const std::function<Error(const AtomicFileAppend&)>& fill,
                          const AtomicFileOptions& options) {
  FileSystem& fs = options.file_system != nullptr ? *options.file_system : *FileSystem::Default();
  const std::string path(path_view);
  Result<std::unique_ptr<File>> tmp = CreateTemporary(fs, path, options);
  if (!tmp.ok()) return tmp.error();
  std::unique_ptr<File> file = std::move(*tmp);
  // Read from the file because a unique name is only known once it has been created.
  const std::string tmp_path = file->path();

  // The append function holds file by reference, so it is valid only while fill runs.
  Error err = fill([&file](std::string_view data) { return file->Append(data); });
  if (err.ok() && options.sync) err = file->Sync();
  if (err.ok()) err = file->Close();
  if (err.ok()) err = fs.Rename(tmp_path, path);
  if (!err.ok()) {
    file.reset();
    (void)fs.Remove(tmp_path);
    return err;
  }
  // A directory sync failure is returned after the rename has happened, so the target may already
  // hold the new content.
  if (options.sync_dir) return fs.SyncDir(DirName(path));
  return Error();
}

}  // namespace brindlow
