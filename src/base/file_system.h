// FileSystem and File: the seam between the storage code and the operating
// system's files, so that tests can make any single call fail (or write
// short) and count the calls that reach the disk.
//
// FileSystem::Default() is the POSIX implementation. Errors have PathError's
// form ("sync /data/wal.log: input/output error"); a missing file or
// directory carries ErrNotExist, an existing one where none may be ErrExist. Every call retries interrupted system calls.
// A File's ReadAt (a positioned read) may run on several threads at once and
// beside the file's other calls except Close; the other calls come from one
// thread at a time. A FileSystem is used by any number of threads.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace brindlow {

// How File::Open opens a file.
struct OpenOptions {
  int flags = O_RDONLY;  // open(2) flags; close-on-exec is always added
  uint32_t mode = 0644;  // with O_CREAT; permission bits only, under the umask
};

// What an entry of the file system is, as Lstat sees it.
enum class FileType : uint8_t { kRegular, kDirectory, kSymlink, kOther };

struct FileStatus {
  FileType type = FileType::kOther;
  uint32_t mode = 0;  // the permission bits (0777)
};

// An open file, closed at destruction (errors of that close are lost: call
// Close to see them).
class File {
 public:
  virtual ~File() = default;

  // The path the file was opened under.
  virtual const std::string& path() const = 0;
  // The descriptor, for memory mapping; -1 once closed. The File still owns it.
  virtual int fd() const = 0;

  // Reads into dst from offset on; fewer bytes than dst holds only at the
  // end of the file.
  virtual Result<size_t> ReadAt(uint64_t offset, std::span<char> dst) = 0;
  // Writes all of data at the file's position (its end with O_APPEND). Bytes
  // that cannot be written are an error; some of data may be written then.
  virtual Error Append(std::string_view data) = 0;
  // Writes all of data at offset, as Append.
  virtual Error WriteAt(uint64_t offset, std::string_view data) = 0;
  // fsync: data and metadata on stable storage.
  virtual Error Sync() = 0;
  // fdatasync: data (and the size) on stable storage.
  virtual Error DataSync() = 0;
  virtual Error Truncate(uint64_t size) = 0;
  // posix_fallocate: reserves [offset, offset + length) so later writes there
  // cannot fail for want of space.
  virtual Error Allocate(uint64_t offset, uint64_t length) = 0;
  virtual Result<uint64_t> Size() = 0;
  // Closes now and reports the close's error. Closing twice is harmless.
  virtual Error Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // The POSIX file system; lives for the whole program.
  static FileSystem* Default();

  virtual Result<std::unique_ptr<File>> Open(std::string_view path, const OpenOptions& options) = 0;
  // Opens path for reading and writing (creating it with mode) and locks it
  // exclusively for as long as the returned file stays open. The lock
  // belongs to this open, not to the process: another LockFile of the file
  // is refused, in this process as in any other, and the kernel frees the
  // lock when the process ends, however it ends. Never waits: a file locked
  // elsewhere is an error carrying ErrLocked.
  virtual Result<std::unique_ptr<File>> LockFile(std::string_view path, uint32_t mode) = 0;
  // Creates a new file "<dir>/<prefix>XXXXXX<suffix>" with a unique random
  // part, exclusively and with mode 0600, opened for writing; its name is
  // the file's path().
  virtual Result<std::unique_ptr<File>> CreateUniqueFile(std::string_view dir, std::string_view prefix,
                                                         std::string_view suffix) = 0;
  // Creates a new directory "<dir>/<prefix>XXXXXX" with a unique random
  // part and mode 0700, and returns its path.
  virtual Result<std::string> CreateUniqueDirectory(std::string_view dir, std::string_view prefix) = 0;
  // Removes path and, when it is a directory, everything beneath it. A
  // symbolic link is removed itself and never followed, so nothing outside
  // path is touched. A missing path is success.
  virtual Error RemoveAll(std::string_view path) = 0;
  // rename(2); the error names both paths ("rename <from> <to>: ...").
  virtual Error Rename(std::string_view from, std::string_view to) = 0;
  // Moves from to to unless something is at to: then nothing moves and the
  // error (named as Rename's) carries ErrExist. Where the file system refuses
  // the no-replace flag, a hard link and an unlink of from do the same (a
  // link never replaces either).
  virtual Error RenameNoReplace(std::string_view from, std::string_view to) = 0;
  // The names of dir's entries, "." and ".." left out, in no given order.
  virtual Result<std::vector<std::string>> ListDirectory(std::string_view dir) = 0;
  // Removes a file; a missing one is ErrNotExist.
  virtual Error Remove(std::string_view path) = 0;
  // Flushes a directory's entries to stable storage (after a create, rename
  // or remove in it).
  virtual Error SyncDir(std::string_view dir) = 0;
  // Creates dir and its missing parents with mode (permission bits only,
  // under the umask). An existing directory is success; an existing
  // non-directory is an error. When created is not null, each directory
  // made here is appended to it, parents first.
  virtual Error CreateDirectories(std::string_view dir, uint32_t mode, std::vector<std::string>* created) = 0;
  // Whether anything exists under path (symbolic links are followed).
  virtual Result<bool> FileExists(std::string_view path) = 0;
  virtual Result<uint64_t> FileSize(std::string_view path) = 0;
  // lstat(2): the entry at path itself; a symbolic link is reported as one,
  // never followed. A missing path carries ErrNotExist.
  virtual Result<FileStatus> Lstat(std::string_view path) = 0;
  // Sets the permission bits of path to mode (0777 only). A symbolic link
  // is never followed: one at path is an error.
  virtual Error Chmod(std::string_view path, uint32_t mode) = 0;
  // Creates dir and its missing parents (default mode, under the umask),
  // then checks that it is a directory this process may write in: a store
  // may be unable to write although its directory exists. Errors read
  // "mkdir <dir>: ...", "stat <dir>: ...", "<dir> is not a directory" or
  // "access <dir>: ...".
  virtual Error EnsureWritableDir(std::string_view dir) = 0;
  // The bytes an unprivileged writer may still put on the volume that holds
  // path (statvfs: available blocks times fragment size).
  virtual Result<uint64_t> AvailableBytes(std::string_view path) = 0;
};

// Reads a whole file through fs. spare reserves room beyond the content (a
// parser's padding) so the caller can grow the text without a copy.
Error ReadWholeFile(FileSystem& fs, std::string_view path, std::string* out, size_t spare = 0);

// fs.EnsureWritableDir of the directory path lies in ("." for a bare
// name); a blank path is "path is empty".
Error EnsureWritableParent(FileSystem& fs, std::string_view path);

// Flushes each directory of *dirs in order, dropping it from the list once
// flushed; the first failure is returned and the directories not yet
// flushed stay for a later call.
Error SyncDirs(FileSystem& fs, std::vector<std::string>* dirs);

// Creates dir as FileSystem::CreateDirectories does and makes the entry of
// each directory it creates durable: the parents of the new directories are
// added to *unsynced and SyncDirs flushes the list.
Error CreateDirectoriesDurably(FileSystem& fs, std::string_view dir, uint32_t mode,
                               std::vector<std::string>* unsynced);

}  // namespace brindlow
