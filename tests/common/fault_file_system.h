// FaultFileSystem: a FileSystem that forwards every call to another one (the
// POSIX one by default), counts the calls by kind and path, and makes chosen
// calls fail, or write only part of their data, the way a full or failing
// disk would (or then kill the process, the way a crash in the middle of a
// write does).
//
//   FaultFileSystem fs;
//   fs.Inject({.op = FileOp::kSync, .path = "wal.log"});  // the next flush of the log fails
//   fs.Inject({.op = FileOp::kWrite, .path = "wal.log", .written = 100, .kill = true});  // dies mid-write
//   ... Count(FileOp::kSync, "wal.log") flushes of the log so far ...
//
// Injected errors have PathError's form ("sync /x/wal.log: input/output
// error"). Thread-safe.
#pragma once

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/file_system.h"
#include "base/file_util.h"

namespace brindlow::testing {

// The kinds of calls, as counted and as chosen for a fault.
enum class FileOp : uint8_t {
  kOpen,               // FileSystem::Open, FileSystem::CreateUniqueFile
  kRead,               // File::ReadAt
  kWrite,              // File::Append, File::WriteAt
  kSync,               // File::Sync, File::DataSync
  kTruncate,           // File::Truncate
  kAllocate,           // File::Allocate
  kSize,               // File::Size
  kClose,              // File::Close (the descriptor is released even when it fails)
  kRename,             // FileSystem::Rename, FileSystem::RenameNoReplace; its path is "<from> <to>"
  kRemove,             // FileSystem::Remove, FileSystem::RemoveAll
  kSyncDir,            // FileSystem::SyncDir
  kCreateDirectories,  // FileSystem::CreateDirectories, FileSystem::EnsureWritableDir,
                       // FileSystem::CreateUniqueDirectory
  kStat,               // FileSystem::FileExists, FileSystem::FileSize, FileSystem::AvailableBytes,
                       // FileSystem::Lstat
  kList,               // FileSystem::ListDirectory
  kChmod,              // FileSystem::Chmod
  kLock,               // FileSystem::LockFile (EAGAIN: the lock is held elsewhere)
};

// One fault: of the calls of kind op on a path containing path, the first
// skip pass, the next times fail (-1: all later ones).
struct Fault {
  FileOp op = FileOp::kWrite;
  std::string path = {};  // empty: every path
  int skip = 0;
  int times = 1;
  int errnum = EIO;
  size_t written = 0;  // kWrite: bytes of the data written before the failure
  bool kill = false;   // kWrite: after those bytes the process dies by SIGKILL (a crash mid-write)
};

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem* base = FileSystem::Default()) : base_(base) {}

  void Inject(Fault fault) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(fault));
  }
  void ClearFaults() {
    std::lock_guard lock(mu_);
    faults_.clear();
  }
  // Calls of kind op so far (failed ones included) on paths containing path.
  int Count(FileOp op, std::string_view path = "") const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& [call_op, call_path] : calls_) {
      if (call_op == op && call_path.find(path) != std::string::npos) n++;
    }
    return n;
  }

  // The error of an injected failure.
  static Error FaultError(FileOp op, std::string_view path, int errnum) {
    static constexpr const char* kNames[] = {"open",     "read",  "write",  "sync",   "truncate",
                                             "allocate", "stat",  "close",  "rename", "remove",
                                             "sync",     "mkdir", "stat",   "open",   "chmod"};
    if (op == FileOp::kLock) return LockError(path, errnum);
    return PathError(kNames[static_cast<int>(op)], path, errnum);
  }

  // Records a call; the fault that fires on it, if any.
  std::optional<Fault> Check(FileOp op, std::string_view path) {
    std::lock_guard lock(mu_);
    calls_.emplace_back(op, std::string(path));
    for (Fault& f : faults_) {
      if (f.op != op || path.find(f.path) == std::string_view::npos || f.times == 0) continue;
      if (f.skip > 0) {
        f.skip--;
        continue;
      }
      if (f.times > 0) f.times--;
      return f;
    }
    return std::nullopt;
  }

  Result<std::unique_ptr<File>> Open(std::string_view path, const OpenOptions& options) override;
  Result<std::unique_ptr<File>> LockFile(std::string_view path, uint32_t mode) override;
  Result<std::unique_ptr<File>> CreateUniqueFile(std::string_view dir, std::string_view prefix,
                                                 std::string_view suffix) override;
  Result<std::string> CreateUniqueDirectory(std::string_view dir, std::string_view prefix) override {
    if (auto f = Check(FileOp::kCreateDirectories, dir)) return FaultError(FileOp::kCreateDirectories, dir, f->errnum);
    return base_->CreateUniqueDirectory(dir, prefix);
  }
  Error RemoveAll(std::string_view path) override {
    if (auto f = Check(FileOp::kRemove, path)) return FaultError(FileOp::kRemove, path, f->errnum);
    return base_->RemoveAll(path);
  }
  Error Rename(std::string_view from, std::string_view to) override {
    const std::string both = std::string(from) + " " + std::string(to);
    if (auto f = Check(FileOp::kRename, both)) return FaultError(FileOp::kRename, both, f->errnum);
    return base_->Rename(from, to);
  }
  Error RenameNoReplace(std::string_view from, std::string_view to) override {
    const std::string both = std::string(from) + " " + std::string(to);
    if (auto f = Check(FileOp::kRename, both)) return FaultError(FileOp::kRename, both, f->errnum);
    return base_->RenameNoReplace(from, to);
  }
  Result<std::vector<std::string>> ListDirectory(std::string_view dir) override {
    if (auto f = Check(FileOp::kList, dir)) return FaultError(FileOp::kList, dir, f->errnum);
    return base_->ListDirectory(dir);
  }
  Error Remove(std::string_view path) override {
    if (auto f = Check(FileOp::kRemove, path)) return FaultError(FileOp::kRemove, path, f->errnum);
    return base_->Remove(path);
  }
  Error SyncDir(std::string_view dir) override {
    if (auto f = Check(FileOp::kSyncDir, dir)) return FaultError(FileOp::kSyncDir, dir, f->errnum);
    return base_->SyncDir(dir);
  }
  Error CreateDirectories(std::string_view dir, uint32_t mode, std::vector<std::string>* created) override {
    if (auto f = Check(FileOp::kCreateDirectories, dir)) return FaultError(FileOp::kCreateDirectories, dir, f->errnum);
    return base_->CreateDirectories(dir, mode, created);
  }
  Error EnsureWritableDir(std::string_view dir) override {
    if (auto f = Check(FileOp::kCreateDirectories, dir)) return FaultError(FileOp::kCreateDirectories, dir, f->errnum);
    return base_->EnsureWritableDir(dir);
  }
  Result<bool> FileExists(std::string_view path) override {
    if (auto f = Check(FileOp::kStat, path)) return FaultError(FileOp::kStat, path, f->errnum);
    return base_->FileExists(path);
  }
  Result<uint64_t> FileSize(std::string_view path) override {
    if (auto f = Check(FileOp::kStat, path)) return FaultError(FileOp::kStat, path, f->errnum);
    return base_->FileSize(path);
  }
  Result<uint64_t> AvailableBytes(std::string_view path) override {
    if (auto f = Check(FileOp::kStat, path)) return FaultError(FileOp::kStat, path, f->errnum);
    return base_->AvailableBytes(path);
  }
  Result<FileStatus> Lstat(std::string_view path) override {
    if (auto f = Check(FileOp::kStat, path)) return FaultError(FileOp::kStat, path, f->errnum);
    return base_->Lstat(path);
  }
  Error Chmod(std::string_view path, uint32_t mode) override {
    if (auto f = Check(FileOp::kChmod, path)) return FaultError(FileOp::kChmod, path, f->errnum);
    return base_->Chmod(path, mode);
  }

 private:
  FileSystem* const base_;
  mutable std::mutex mu_;
  std::vector<Fault> faults_;
  std::vector<std::pair<FileOp, std::string>> calls_;
};

// A file of a FaultFileSystem: each call is counted and may fail.
class FaultFile final : public File {
 public:
  FaultFile(FaultFileSystem* fs, std::unique_ptr<File> inner) : fs_(fs), inner_(std::move(inner)) {}

  const std::string& path() const override { return inner_->path(); }
  int fd() const override { return inner_->fd(); }

  Result<size_t> ReadAt(uint64_t offset, std::span<char> dst) override {
    if (auto f = fs_->Check(FileOp::kRead, path())) return Fail(*f);
    return inner_->ReadAt(offset, dst);
  }
  Error Append(std::string_view data) override {
    if (auto f = fs_->Check(FileOp::kWrite, path())) {
      if (f->written > 0) (void)inner_->Append(data.substr(0, std::min(f->written, data.size())));
      if (f->kill) ::raise(SIGKILL);
      return Fail(*f);
    }
    return inner_->Append(data);
  }
  Error WriteAt(uint64_t offset, std::string_view data) override {
    if (auto f = fs_->Check(FileOp::kWrite, path())) {
      if (f->written > 0) (void)inner_->WriteAt(offset, data.substr(0, std::min(f->written, data.size())));
      if (f->kill) ::raise(SIGKILL);
      return Fail(*f);
    }
    return inner_->WriteAt(offset, data);
  }
  Error Sync() override {
    if (auto f = fs_->Check(FileOp::kSync, path())) return Fail(*f);
    return inner_->Sync();
  }
  Error DataSync() override {
    if (auto f = fs_->Check(FileOp::kSync, path())) return Fail(*f);
    return inner_->DataSync();
  }
  Error Truncate(uint64_t size) override {
    if (auto f = fs_->Check(FileOp::kTruncate, path())) return Fail(*f);
    return inner_->Truncate(size);
  }
  Error Allocate(uint64_t offset, uint64_t length) override {
    if (auto f = fs_->Check(FileOp::kAllocate, path())) return Fail(*f);
    return inner_->Allocate(offset, length);
  }
  Result<uint64_t> Size() override {
    if (auto f = fs_->Check(FileOp::kSize, path())) return Fail(*f);
    return inner_->Size();
  }
  Error Close() override {
    if (auto f = fs_->Check(FileOp::kClose, path())) {
      (void)inner_->Close();
      return Fail(*f);
    }
    return inner_->Close();
  }

 private:
  Error Fail(const Fault& f) const { return FaultFileSystem::FaultError(f.op, path(), f.errnum); }

  FaultFileSystem* const fs_;
  std::unique_ptr<File> inner_;
};

inline Result<std::unique_ptr<File>> FaultFileSystem::Open(std::string_view path, const OpenOptions& options) {
  if (auto f = Check(FileOp::kOpen, path)) return FaultError(FileOp::kOpen, path, f->errnum);
  Result<std::unique_ptr<File>> file = base_->Open(path, options);
  if (!file.ok()) return file.error();
  return std::unique_ptr<File>(std::make_unique<FaultFile>(this, std::move(*file)));
}

inline Result<std::unique_ptr<File>> FaultFileSystem::LockFile(std::string_view path, uint32_t mode) {
  if (auto f = Check(FileOp::kLock, path)) return FaultError(FileOp::kLock, path, f->errnum);
  Result<std::unique_ptr<File>> file = base_->LockFile(path, mode);
  if (!file.ok()) return file.error();
  return std::unique_ptr<File>(std::make_unique<FaultFile>(this, std::move(*file)));
}

inline Result<std::unique_ptr<File>> FaultFileSystem::CreateUniqueFile(std::string_view dir, std::string_view prefix,
                                                                       std::string_view suffix) {
  const std::string pattern = std::string(dir) + "/" + std::string(prefix) + "XXXXXX" + std::string(suffix);
  if (auto f = Check(FileOp::kOpen, pattern)) return FaultError(FileOp::kOpen, pattern, f->errnum);
  Result<std::unique_ptr<File>> file = base_->CreateUniqueFile(dir, prefix, suffix);
  if (!file.ok()) return file.error();
  return std::unique_ptr<File>(std::make_unique<FaultFile>(this, std::move(*file)));
}

}  // namespace brindlow::testing
