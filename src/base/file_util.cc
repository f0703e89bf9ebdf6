/*
 * Wraps POSIX calls for the storage code so that each failure becomes an Error. PathError builds
 * that Error as "op path: reason", and ENOENT and EEXIST keep the identity of ErrNotExist and
 * ErrExist. UniqueFd owns a descriptor, so the helpers that open one (SyncDirectory, ReadFile,
 * CreateUniqueFile) release it on every return, while Close lets a caller see the close's own
 * error. DirName and JoinPath split and join slash-separated names, and CreateDirectories builds a
 * directory chain parents first. ParseOctalMode reads configured modes, which PermissionBits later
 * masks.
 */
#include "base/file_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"

namespace brindlow {

Error PathError(std::string_view op, std::string_view path, int errnum) {
  char buf[256];
  // The returned text, whether in buf or elsewhere, is copied into text at once, before buf goes
  // out of scope.
  std::string text = strerror_r(errnum, buf, sizeof(buf));
  // Only the first letter is lowered, so "No such file or directory" reads "no such file or
  // directory" after the colon.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  std::string message = fmt::format("{} {}: {}", op, path, text);
  // A missing file is still a failed system call: callers that expect it
  // test for ErrNotExist, and a front end never mistakes it for an absent
  // vector.
  if (errnum == ENOENT) return WrapText(ErrNotExist, std::move(message), ErrorCode::kIOError);
  if (errnum == EEXIST) return WrapText(ErrExist, std::move(message), ErrorCode::kIOError);
  return Error::New(ErrorCode::kIOError, std::move(message));
}

Error LockError(std::string_view path, int errnum) {
  Error err = PathError("lock", path, errnum);
  // Both codes mean another holder has the lock, so the result takes ErrLocked's identity and
  // keeps the "lock path: text" message; other codes return PathError's result unchanged.
  if (errnum == EAGAIN || errnum == EACCES) return WrapText(ErrLocked, err.message());
  return err;
}

void UniqueFd::Reset() {
  // A negative value means empty, so calling Reset twice closes the descriptor only once.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error UniqueFd::Close(std::string_view path) {
  if (fd_ < 0) return Error();
  // Released before closing, so the destructor never closes the same number again, even when close
  // fails.
  const int fd = Release();
  if (::close(fd) != 0) return PathError("close", path, errno);
  return Error();
}

std::string DirName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  // For "a/b/c" the result is "a/b", for "name" it is "." and for "/name" it is "/".
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  // A slash is added only when dir lacks one, so both "d" with "x" and "d/" with "x" give "d/x".
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Error CreateDirectories(std::string_view dir, uint32_t mode, std::vector<std::string>* created) {
  // An empty path is success, and nothing is made.
  if (dir.empty()) return Error();
  std::string path(dir);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, ENOTDIR);
  }
  // Parents first, then this one; a concurrent creator is fine.
  const size_t end = path.find_last_not_of('/');
  // end skips trailing slashes, so a path made only of slashes, which is the root, counts as
  // present.
  if (end == std::string::npos) return Error();  // "/"
  // For "a/b/", end is 2 and the slash before it is at 1, so "a" is made first, then "a/b/"
  // itself, which is recorded as "a/b".
  const size_t slash = path.find_last_of('/', end);
  // A slash at 0 means the parent is the root, which is not recursed into.
  if (slash != std::string::npos && slash > 0) {
    if (Error err = CreateDirectories(path.substr(0, slash), mode, created); !err.ok()) return err;
  }
  if (::mkdir(path.c_str(), PermissionBits(mode)) != 0) {
    const int saved = errno;
    // EEXIST from mkdir is success only when what stands there now is a directory, as when another
    // process made it between the stat and the mkdir.
    if (saved == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathError("mkdir", path, saved);
  }
  // The recursion has already appended the parents before this push, so the list runs outermost
  // first.
  if (created != nullptr) created->push_back(path.substr(0, end + 1));
  return Error();
}

Error WriteAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    // A write of zero bytes with data left would loop forever, so it is reported as EIO.
    if (n == 0) return PathError("write", path, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error SyncDirectory(std::string_view dir) {
  std::string path(dir);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  if (::fsync(fd.get()) != 0) return PathError("sync", path, errno);
  // Closed through Close rather than the destructor, so a failing close is reported too.
  return fd.Close(path);
}

Error CreateUniqueFile(std::string_view dir, std::string_view prefix, std::string_view suffix,
                       std::string* path, UniqueFd* fd) {
  std::string pattern = fmt::format("{}/{}XXXXXX{}", dir, prefix, suffix);
  // mkostemps rewrites the six X's in place, so the pattern goes into a writable, terminated
  // buffer; the suffix length tells it where the X's end.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  *fd = UniqueFd(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
  // The error names the pattern, since no file name was chosen.
  if (!fd->valid()) return PathError("open", pattern, errno);
  *path = name.data();
  return Error();
}

Error ReadFile(std::string_view path_view, std::string* out, size_t spare) {
  std::string path(path_view);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return PathError("stat", path, errno);
  // out is left untouched when open or fstat fails; a later read failure leaves the bytes read so
  // far in it.
  out->clear();
  // The file size only sizes the reservation; the loop below reads until read returns 0, so
  // content longer or shorter than st_size is still read whole.
  out->reserve(static_cast<size_t>(st.st_size) + spare);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
  }
  return Error();
}

std::optional<uint32_t> ParseOctalMode(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(c - '0');
    // The check after each digit keeps the 64-bit value from ever overflowing: "37777777777" is
    // 0xFFFFFFFF and is accepted, and one more digit is refused. "0755" gives 493.
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

}  // namespace brindlow
