#include "base/dir_lock.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/file_util.h"
#include "base/strings.h"

namespace brindlow {
namespace {

// The locks this process holds, by directory. The count and the file
// change only under the mutex, so a release and a new hold of the same
// directory never overlap: the file is closed (and the kernel's lock gone)
// before anyone may lock the directory again.
struct DirLockRegistry {
  struct Held {
    std::unique_ptr<File> file;
    int64_t holders = 0;
  };
  std::mutex mu;
  std::map<std::string, Held> held;
};

DirLockRegistry& HeldDirLocks() {
  static DirLockRegistry* const registry = new DirLockRegistry();  // never destroyed: holds may go during exit
  return *registry;
}

// One spelling per directory: "data", "./data/" and "/srv/x/data" from
// /srv/x are one key. Links are not followed: two names of one directory
// through a link are two keys, and the second is refused like any holder.
std::string DirLockKey(std::string_view dir) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(dir), ec);
  if (ec) p = std::filesystem::path(dir);
  std::string key = p.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

// The refusal, naming the holder when its lock file does.
Error InUseError(FileSystem& fs, std::string_view dir, const std::string& path) {
  std::string text;
  std::string holder;
  if (ReadWholeFile(fs, path, &text).ok()) {
    const std::string_view pid = TrimAsciiSpace(text);
    // A holder that has not written its ID yet, or a file of some other
    // program, names nobody.
    if (!pid.empty() && pid.size() <= 20 && std::all_of(pid.begin(), pid.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      holder = fmt::format(" (process {})", pid);
    }
  }
  return WrapText(ErrLocked, fmt::format("data directory {} is in use by another server{}", dir, holder));
}

}  // namespace

DirLock& DirLock::operator=(DirLock&& other) noexcept {
  if (this != &other) {
    Release();
    key_ = std::move(other.key_);
    other.key_.clear();
  }
  return *this;
}

DirLock::~DirLock() { Release(); }

void DirLock::Release() {
  if (key_.empty()) return;
  DirLockRegistry& r = HeldDirLocks();
  std::lock_guard lock(r.mu);
  auto it = r.held.find(key_);
  key_.clear();
  if (it == r.held.end() || --it->second.holders > 0) return;
  // Closing the file is what frees the lock; the file itself stays.
  (void)it->second.file->Close();
  r.held.erase(it);
}

Result<DirLock> LockDirectory(std::string_view dir, const DirLockOptions& options) {
  FileSystem& fs = options.file_system != nullptr ? *options.file_system : *FileSystem::Default();
  std::string key = DirLockKey(dir);
  DirLockRegistry& r = HeldDirLocks();
  std::lock_guard lock(r.mu);
  if (auto it = r.held.find(key); it != r.held.end()) {
    it->second.holders++;
    return DirLock(std::move(key));
  }
  auto failed = [dir](const Error& err) { return Wrap(err, fmt::format("data directory {}", dir)); };
  std::vector<std::string> unsynced;
  if (Error err = CreateDirectoriesDurably(fs, dir, options.dir_mode, &unsynced); !err.ok()) return failed(err);
  const std::string path = JoinPath(dir, kDirLockFile);
  Result<std::unique_ptr<File>> file = fs.LockFile(path, options.file_mode);
  if (!file.ok()) return file.error().Is(ErrLocked) ? InUseError(fs, dir, path) : failed(file.error());
  // The ID is for people; the lock is what counts, so it is not synced.
  Error err = (*file)->Truncate(0);
  if (err.ok()) err = (*file)->WriteAt(0, fmt::format("{}\n", ::getpid()));
  if (!err.ok()) return failed(err);  // the file closes, and the lock goes with it
  r.held.emplace(key, DirLockRegistry::Held{std::move(*file), 1});
  return DirLock(std::move(key));
}

Result<std::vector<DirLock>> LockDirectories(const std::vector<std::string>& dirs, const DirLockOptions& options) {
  std::vector<DirLock> locks;
  locks.reserve(dirs.size());
  for (const std::string& dir : dirs) {
    Result<DirLock> lock = LockDirectory(dir, options);
    if (!lock.ok()) return lock.error();
    locks.push_back(std::move(*lock));
  }
  return locks;
}

}  // namespace brindlow
