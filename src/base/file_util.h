// Small POSIX file helpers shared by the storage code.
//
// Errors read "op path: text", the system's text starting lower-case
// ("open /data/x: no such file or directory"); a missing file carries
// ErrNotExist so callers can tell it apart without reading texts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindlow {

inline const Error ErrNotExist = Error::New(ErrorCode::kNotFound, "file does not exist");
inline const Error ErrExist = Error::New(ErrorCode::kAlreadyExists, "file already exists");
// A file lock that another open of the file holds.
inline const Error ErrLocked = Error::New(ErrorCode::kFailedPrecondition, "file is locked");

// "op path: text of errnum"; ENOENT keeps the identity of ErrNotExist and
// EEXIST that of ErrExist.
Error PathError(std::string_view op, std::string_view path, int errnum);
// "lock path: text of errnum"; a lock held elsewhere (EAGAIN, EACCES) keeps
// the identity of ErrLocked.
Error LockError(std::string_view path, int errnum);

// Only permission bits of a configured mode are ever applied: set-user-ID,
// set-group-ID, sticky and anything above stay off.
constexpr uint32_t PermissionBits(uint32_t mode) { return mode & 0777; }

// A configured mode text: blanks around it are ignored, the rest must be an
// unsigned octal number of at most 32 bits (digits 0-7 only, leading zeros
// allowed, no sign, prefix or separators). nullopt for anything else, an
// empty text included.
std::optional<uint32_t> ParseOctalMode(std::string_view text);

// An owned file descriptor, closed at destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();
  // Closes now and reports the close's error.
  Error Close(std::string_view path);

 private:
  int fd_ = -1;
};

// The directory part of a path ("." when there is none).
std::string DirName(std::string_view path);
// name inside dir, with one slash between them; name alone when dir is empty.
std::string JoinPath(std::string_view dir, std::string_view name);

// Creates dir and its missing parents with mode (permission bits only, under
// the process umask). An existing directory is success; an existing
// non-directory is an error. When created is not null, each directory made
// here is appended to it (without trailing slashes), parents first.
Error CreateDirectories(std::string_view dir, uint32_t mode, std::vector<std::string>* created = nullptr);

// Writes all of data at the descriptor's position, retrying short writes
// and interrupts.
Error WriteAll(int fd, std::string_view data, std::string_view path);

// Flushes a directory's entries to stable storage (after a rename in it).
Error SyncDirectory(std::string_view dir);

// Creates a new file "<dir>/<prefix>XXXXXX<suffix>" with a unique random
// part, exclusively and with mode 0600, opened for writing and closed on
// exec. Fills *path with its name.
Error CreateUniqueFile(std::string_view dir, std::string_view prefix, std::string_view suffix,
                       std::string* path, UniqueFd* fd);

// Reads a whole file. spare reserves room beyond the content (a parser's
// padding) so the caller can grow the text without a copy.
Error ReadFile(std::string_view path, std::string* out, size_t spare = 0);

}  // namespace brindlow
