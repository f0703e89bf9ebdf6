#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file_util.h"

namespace brindlow {
namespace {

// Creates the temporary file; fills *tmp_path with its name.
Error CreateTemporary(const std::string& path, const AtomicFileOptions& options,
                      std::string* tmp_path, UniqueFd* fd) {
  if (options.unique_prefix.empty()) {
    *tmp_path = path + ".tmp";
    if (::unlink(tmp_path->c_str()) != 0 && errno != ENOENT) {
      return PathError("remove", *tmp_path, errno);
    }
    *fd = UniqueFd(::open(tmp_path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          PermissionBits(options.mode)));
    if (!fd->valid()) return PathError("open", *tmp_path, errno);
    return Error();
  }
  return CreateUniqueFile(DirName(path), options.unique_prefix, ".tmp", tmp_path, fd);
}

}  // namespace

Error WriteFileAtomic(std::string_view path_view, std::string_view data,
                      const AtomicFileOptions& options) {
  const std::string path(path_view);
  std::string tmp_path;
  UniqueFd fd;
  if (Error err = CreateTemporary(path, options, &tmp_path, &fd); !err.ok()) return err;

  Error err = WriteAll(fd.get(), data, tmp_path);
  if (err.ok() && options.sync && ::fsync(fd.get()) != 0) err = PathError("sync", tmp_path, errno);
  if (err.ok()) err = fd.Close(tmp_path);
  if (err.ok() && ::rename(tmp_path.c_str(), path.c_str()) != 0) {
    err = PathError("rename", tmp_path + " " + path, errno);
  }
  if (!err.ok()) {
    fd.Reset();
    ::unlink(tmp_path.c_str());
    return err;
  }
  if (options.sync_dir) return SyncDirectory(DirName(path));
  return Error();
}

}  // namespace brindlow
