// Data directory locks: a data directory belongs to one process at a time,
// as LevelDB's LOCK file and PostgreSQL's postmaster.pid make theirs.
//
// The lock is the file "LOCK" in the directory, locked through
// FileSystem::LockFile: an open-file-description lock, which the kernel
// frees when the process ends however it ends, so a lock never outlives its
// holder and nothing stale is ever cleared by hand. The holder writes its
// process ID into the file for a refused start to name; the file stays
// when the lock goes (removing it would let two processes lock two files of
// one name).
//
// Within one process a directory is locked once: a later LockDirectory of
// the same directory (by its absolute, lexically normal path) shares that
// lock, which goes when the last DirLock of it does. So a process may open
// a directory it holds again (a layout over shards it opened, the root a
// node locked before its service opened) while every other process is
// refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"

namespace brindlow {

// The lock file's name in every locked directory.
inline constexpr std::string_view kDirLockFile = "LOCK";

struct DirLockOptions;

// One hold on a locked directory; released at destruction.
class DirLock {
 public:
  DirLock() = default;  // holds nothing
  ~DirLock();
  DirLock(DirLock&& other) noexcept : key_(std::move(other.key_)) { other.key_.clear(); }
  DirLock& operator=(DirLock&& other) noexcept;
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  friend Result<DirLock> LockDirectory(std::string_view dir, const DirLockOptions& options);
  explicit DirLock(std::string key) : key_(std::move(key)) {}
  void Release();

  std::string key_;  // the directory's absolute path; empty: holds nothing
};

struct DirLockOptions {
  FileSystem* file_system = nullptr;  // null: FileSystem::Default()
  uint32_t dir_mode = 0755;           // of the directories created
  uint32_t file_mode = 0644;          // of a new lock file
};

// Creates dir and its missing parents (durably) and locks it for this
// process. Errors: "data directory <dir> is in use by another server
// (process <pid>)" carrying ErrLocked when another process holds it (the
// process left out when the file names none); "data directory <dir>: " and
// the cause when it cannot be created, or its lock file opened, locked or
// written.
Result<DirLock> LockDirectory(std::string_view dir, const DirLockOptions& options);

// LockDirectory of each of dirs in order; the first failure is the error,
// the locks taken before it released.
Result<std::vector<DirLock>> LockDirectories(const std::vector<std::string>& dirs, const DirLockOptions& options);

}  // namespace brindlow
