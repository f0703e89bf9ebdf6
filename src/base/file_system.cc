/*
 * Implements File and FileSystem on POSIX system calls, plus helpers that use only the FileSystem
 * and File interfaces. PosixFile owns one descriptor and the path it was opened under. Its methods
 * turn a failing call's errno into PathError with that path, retrying calls that report EINTR.
 * FileSystem::Default hands out a single PosixFileSystem that is never freed.
 */
#include "base/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "fmt/format.h"

#include "base/file_util.h"
#include "base/strings.h"

namespace brindlow {
namespace {

// System error texts start in lower case in every message of this program.
std::string LowerFirst(std::string s) {
  // Only an ASCII capital is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Removes name in the directory open as parent (its path is path, for
// errors): a file or link by unlink, a directory by removing its entries
// through descriptors opened without following links, then itself.
Error RemoveTreeAt(int parent, const std::string& name, const std::string& path) {
  // The entry is first tried as a non-directory. One already gone counts as removed, so a missing
  // path is success.
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return Error();
  // unlink of a directory fails with EISDIR on Linux and EPERM under POSIX, so either leads into
  // the directory walk.
  if (errno != EISDIR && errno != EPERM) return PathError("remove", path, errno);
  // O_NOFOLLOW makes a symbolic link at this name fail to open instead of being entered.
  // O_DIRECTORY refuses anything that is not a directory.
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return PathError("open", path, errno);
  // On success fdopendir takes over fd, so closedir closes it; only when fdopendir fails is fd
  // closed by hand, after errno is saved.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd), &::closedir);
  if (dir == nullptr) {
    const int errnum = errno;
    ::close(fd);
    return PathError("open", path, errnum);
  }
  // The names first: entries are not removed while the listing runs.
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno first is what tells the
    // two apart.
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) {
      if (errno != 0) return PathError("read", path, errno);
      break;
    }
    const std::string_view entry(e->d_name);
    if (entry != "." && entry != "..") names.emplace_back(entry);
  }
  for (const std::string& entry : names) {
    // Each child is reached relative to this directory's descriptor, so no full path is resolved
    // again. The first failure stops the walk and leaves the remaining entries in place.
    if (Error err = RemoveTreeAt(::dirfd(dir.get()), entry, path + "/" + entry); !err.ok()) return err;
  }
  dir.reset();
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return PathError("remove", path, errno);
  return Error();
}

class PosixFile final : public File {
 public:
  PosixFile(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  const std::string& path() const override { return path_; }
  int fd() const override { return fd_.get(); }

  Result<size_t> ReadAt(uint64_t offset, std::span<char> dst) override {
    size_t done = 0;
    while (done < dst.size()) {
      // pread may return fewer bytes than asked, so the loop continues at offset + done until dst
      // is full or a read returns 0. For example, a 10-byte file read from offset 4 into a 16-byte
      // span returns 6.
      const ssize_t n = ::pread(fd_.get(), dst.data() + done, dst.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("read", path_, errno);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Error Append(std::string_view data) override { return WriteAll(fd_.get(), data, path_); }

  Error WriteAt(uint64_t offset, std::string_view data) override {
    while (!data.empty()) {
      const ssize_t n = ::pwrite(fd_.get(), data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return PathError("write", path_, errno);
      }
      // A write that accepts no bytes would otherwise loop forever, so it is reported as EIO.
      if (n == 0) return PathError("write", path_, EIO);
      data.remove_prefix(static_cast<size_t>(n));
      offset += static_cast<uint64_t>(n);
    }
    return Error();
  }

  Error Sync() override {
    if (::fsync(fd_.get()) != 0) return PathError("sync", path_, errno);
    return Error();
  }

  Error DataSync() override {
    if (::fdatasync(fd_.get()) != 0) return PathError("sync", path_, errno);
    return Error();
  }

  Error Truncate(uint64_t size) override {
    while (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) {
      if (errno != EINTR) return PathError("truncate", path_, errno);
    }
    return Error();
  }

  Error Allocate(uint64_t offset, uint64_t length) override {
    int rc;
    do {
      rc = ::posix_fallocate(fd_.get(), static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (rc == EINTR);
    // posix_fallocate returns its error number rather than setting errno, so rc is passed as it
    // is.
    if (rc != 0) return PathError("allocate", path_, rc);
    return Error();
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) return PathError("stat", path_, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Error Close() override { return fd_.Close(path_); }

 private:
  UniqueFd fd_;
  const std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  Result<std::unique_ptr<File>> Open(std::string_view path_view, const OpenOptions& options) override {
    std::string path(path_view);
    UniqueFd fd;
    do {
      // Close-on-exec is added to the caller's flags, so programs this process executes do not
      // inherit the descriptor.
      fd = UniqueFd(::open(path.c_str(), options.flags | O_CLOEXEC, PermissionBits(options.mode)));
    } while (!fd.valid() && errno == EINTR);
    if (!fd.valid()) return PathError("open", path, errno);
    return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(fd), std::move(path)));
  }

  Result<std::unique_ptr<File>> LockFile(std::string_view path, uint32_t mode) override {
    Result<std::unique_ptr<File>> file = Open(path, OpenOptions{.flags = O_RDWR | O_CREAT, .mode = mode});
    if (!file.ok()) return file.error();
    // An open file description's lock, not a process's: a second open in
    // this process is refused like one elsewhere, and closing some other
    // descriptor of the file never drops it. The whole file, for writing.
    struct flock lock {};
    // The zeroed struct leaves l_start and l_len at 0, which covers the whole file at any length,
    // and l_pid at 0 as F_OFD_SETLK requires. The call never waits. On failure, dropping the
    // result closes the opened file, and the file stays on disk.
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    while (::fcntl((*file)->fd(), F_OFD_SETLK, &lock) != 0) {
      if (errno != EINTR) return LockError(path, errno);
    }
    return file;
  }

  Result<std::unique_ptr<File>> CreateUniqueFile(std::string_view dir, std::string_view prefix,
                                                 std::string_view suffix) override {
    std::string path;
    UniqueFd fd;
    if (Error err = brindlow::CreateUniqueFile(dir, prefix, suffix, &path, &fd); !err.ok()) return err;
    return std::unique_ptr<File>(std::make_unique<PosixFile>(std::move(fd), std::move(path)));
  }

  Result<std::string> CreateUniqueDirectory(std::string_view dir, std::string_view prefix) override {
    // mkdtemp replaces the six trailing X characters in place, hence the edit through data(); it
    // creates the directory with mode 0700.
    std::string path = JoinPath(dir, std::string(prefix) + "XXXXXX");
    if (::mkdtemp(path.data()) == nullptr) return PathError("mkdir", path, errno);
    return path;
  }

  Error RemoveAll(std::string_view path_view) override {
    const std::string path(path_view);
    return RemoveTreeAt(AT_FDCWD, path, path);
  }

  Error Rename(std::string_view from, std::string_view to) override {
    const std::string from_path(from), to_path(to);
    if (::rename(from_path.c_str(), to_path.c_str()) != 0) {
      return PathError("rename", from_path + " " + to_path, errno);
    }
    return Error();
  }

  Error RenameNoReplace(std::string_view from, std::string_view to) override {
    const std::string from_path(from), to_path(to);
    int rc = 0;
    // renameat2 with RENAME_NOREPLACE fails with EEXIST when to exists. Where the flag or call is
    // unsupported (EINVAL, ENOSYS, EOPNOTSUPP), link refuses an existing to in the same way, and
    // the unlink of from completes the move.
    if (::renameat2(AT_FDCWD, from_path.c_str(), AT_FDCWD, to_path.c_str(), RENAME_NOREPLACE) != 0) {
      rc = errno;
      if (rc == EINVAL || rc == ENOSYS || rc == EOPNOTSUPP) {
        rc = ::link(from_path.c_str(), to_path.c_str()) == 0 ? 0 : errno;
        if (rc == 0) ::unlink(from_path.c_str());
      }
    }
    if (rc != 0) return PathError("rename", from_path + " " + to_path, rc);
    return Error();
  }

  Result<std::vector<std::string>> ListDirectory(std::string_view dir_view) override {
    const std::string dir(dir_view);
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
    if (d == nullptr) return PathError("open", dir, errno);
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d.get());
      if (e == nullptr) {
        if (errno != 0) return PathError("read", dir, errno);
        break;
      }
      const std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
    }
    return names;
  }

  Error Remove(std::string_view path_view) override {
    const std::string path(path_view);
    if (::unlink(path.c_str()) != 0) return PathError("remove", path, errno);
    return Error();
  }

  Error SyncDir(std::string_view dir) override { return SyncDirectory(dir); }

  Error CreateDirectories(std::string_view dir, uint32_t mode, std::vector<std::string>* created) override {
    return brindlow::CreateDirectories(dir, mode, created);
  }

  Result<bool> FileExists(std::string_view path_view) override {
    const std::string path(path_view);
    struct stat st;
    // stat follows links, so a dangling link reads as missing. ENOTDIR, a file where a directory
    // part of path should be, is also false rather than an error.
    if (::stat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return PathError("stat", path, errno);
  }

  Result<uint64_t> FileSize(std::string_view path_view) override {
    const std::string path(path_view);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Result<FileStatus> Lstat(std::string_view path_view) override {
    const std::string path(path_view);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
    FileStatus out;
    out.mode = PermissionBits(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      out.type = FileType::kRegular;
    } else if (S_ISDIR(st.st_mode)) {
      out.type = FileType::kDirectory;
    } else if (S_ISLNK(st.st_mode)) {
      out.type = FileType::kSymlink;
    }
    return out;
  }

  Error Chmod(std::string_view path_view, uint32_t mode) override {
    const std::string path(path_view);
    if (::fchmodat(AT_FDCWD, path.c_str(), PermissionBits(mode), AT_SYMLINK_NOFOLLOW) != 0) {
      return PathError("chmod", path, errno);
    }
    return Error();
  }

  Error EnsureWritableDir(std::string_view dir_view) override {
    const std::string dir(dir_view);
    std::error_code ec;
    // The checks run in order: create, stat, type, then writability. The first that fails decides
    // the error, and access tests W_OK with the process's real user and group IDs.
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::New(ErrorCode::kIOError, fmt::format("mkdir {}: {}", dir, LowerFirst(ec.message())));
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      return Error::New(ErrorCode::kIOError, fmt::format("stat {}: {}", dir, LowerFirst(std::strerror(errno))));
    }
    if (!S_ISDIR(st.st_mode)) {
      return Error::New(ErrorCode::kFailedPrecondition, fmt::format("{} is not a directory", dir));
    }
    if (::access(dir.c_str(), W_OK) != 0) {
      return Error::New(ErrorCode::kIOError, fmt::format("access {}: {}", dir, LowerFirst(std::strerror(errno))));
    }
    return Error();
  }

  Result<uint64_t> AvailableBytes(std::string_view path_view) override {
    const std::string path(path_view);
    struct statvfs st;
    if (::statvfs(path.c_str(), &st) != 0) return PathError("statvfs", path, errno);
    // f_bavail counts blocks free to unprivileged users in units of f_frsize; for example, 1000
    // blocks of 4096 bytes give 4096000 bytes.
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  }
};

}  // namespace

FileSystem* FileSystem::Default() {
  // The function-local static is initialized once, even when first calls race. It is never
  // deleted, so callers may still use it while the program exits.
  static PosixFileSystem* const kPosix = new PosixFileSystem();  // never destroyed: used until exit
  return kPosix;
}

Error ReadWholeFile(FileSystem& fs, std::string_view path, std::string* out, size_t spare) {
  Result<std::unique_ptr<File>> file = fs.Open(path, OpenOptions{});
  if (!file.ok()) return file.error();
  Result<uint64_t> size = (*file)->Size();
  if (!size.ok()) return size.error();
  out->clear();
  // The size only sizes the reservation. Reading goes on in 64 KiB chunks until a read returns 0,
  // so a file that changes size meanwhile is read to its actual end. out is cleared only after the
  // open and Size succeed; a later read failure leaves it partly filled.
  out->reserve(static_cast<size_t>(*size) + spare);
  char buf[1 << 16];
  for (uint64_t offset = 0;;) {
    Result<size_t> n = (*file)->ReadAt(offset, std::span<char>(buf, sizeof(buf)));
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    out->append(buf, *n);
    offset += *n;
  }
  return Error();
}

Error SyncDirs(FileSystem& fs, std::vector<std::string>* dirs) {
  while (!dirs->empty()) {
    if (Error err = fs.SyncDir(dirs->front()); !err.ok()) return err;
    // Erasing each directory after its flush keeps *dirs holding exactly those not yet flushed, so
    // a retry starts at the one that failed.
    dirs->erase(dirs->begin());
  }
  return Error();
}

Error EnsureWritableParent(FileSystem& fs, std::string_view path) {
  if (IsAsciiBlank(path)) return Error::New(ErrorCode::kInvalidArgument, "path is empty");
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // parent_path of a bare name such as "wal.log" is empty, hence "."; "/data/wal.log" checks
  // "/data".
  return fs.EnsureWritableDir(dir.empty() ? std::string_view(".") : std::string_view(dir));
}

Error CreateDirectoriesDurably(FileSystem& fs, std::string_view dir, uint32_t mode,
                               std::vector<std::string>* unsynced) {
  std::vector<std::string> created;
  Error err = fs.CreateDirectories(dir, mode, &created);
  // Parents are recorded even when creation fails partway, so entries already made can be flushed
  // by a later SyncDirs of the same list. For example, making /a/b/c where only /a exists creates
  // /a/b and /a/b/c, and adds /a and /a/b.
  for (const std::string& made : created) unsynced->push_back(DirName(made));
  if (!err.ok()) return err;
  return SyncDirs(fs, unsynced);
}

}  // namespace brindlow
