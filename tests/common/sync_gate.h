// SyncGateFileSystem: forwards every call to another file system (a
// FaultFileSystem, so that faults and counts still apply) and holds the
// first sync of a file whose path contains a given part until released, so
// that a test can line writers up behind the one whose sync is in flight and
// see which of them share the next one. Syncs pass freely until Arm.
//
//   FaultFileSystem fs;
//   SyncGateFileSystem gate(&fs, "vectors.dat");
//   ... open the store on &gate ...
//   gate.Arm();
//   std::thread first([&] { store->UpsertVector(...); });  // its sync waits
//   gate.WaitHeld();
//   ... queue more writers ...
//   gate.Release();
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_system.h"

namespace brindlow::testing {

class SyncGateFileSystem final : public FileSystem {
 public:
  SyncGateFileSystem(FileSystem* base, std::string path) : base_(base), path_(std::move(path)) {}
  ~SyncGateFileSystem() override { Release(); }
  SyncGateFileSystem(const SyncGateFileSystem&) = delete;
  SyncGateFileSystem& operator=(const SyncGateFileSystem&) = delete;

  // The next sync of a matching file is held until Release.
  void Arm() {
    std::lock_guard lock(mu_);
    armed_ = true;
  }
  // Waits until a sync is held; false after ten seconds without one.
  bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  Result<std::unique_ptr<File>> Open(std::string_view path, const OpenOptions& options) override {
    return Wrap(base_->Open(path, options));
  }
  Result<std::unique_ptr<File>> CreateUniqueFile(std::string_view dir, std::string_view prefix,
                                                 std::string_view suffix) override {
    return Wrap(base_->CreateUniqueFile(dir, prefix, suffix));
  }
  Result<std::string> CreateUniqueDirectory(std::string_view dir, std::string_view prefix) override {
    return base_->CreateUniqueDirectory(dir, prefix);
  }
  Error RemoveAll(std::string_view path) override { return base_->RemoveAll(path); }
  Error Rename(std::string_view from, std::string_view to) override { return base_->Rename(from, to); }
  Error RenameNoReplace(std::string_view from, std::string_view to) override {
    return base_->RenameNoReplace(from, to);
  }
  Result<std::vector<std::string>> ListDirectory(std::string_view dir) override { return base_->ListDirectory(dir); }
  Error Remove(std::string_view path) override { return base_->Remove(path); }
  Error SyncDir(std::string_view dir) override { return base_->SyncDir(dir); }
  Error CreateDirectories(std::string_view dir, uint32_t mode, std::vector<std::string>* created) override {
    return base_->CreateDirectories(dir, mode, created);
  }
  Result<bool> FileExists(std::string_view path) override { return base_->FileExists(path); }
  Result<uint64_t> FileSize(std::string_view path) override { return base_->FileSize(path); }
  Error EnsureWritableDir(std::string_view dir) override { return base_->EnsureWritableDir(dir); }
  Result<uint64_t> AvailableBytes(std::string_view path) override { return base_->AvailableBytes(path); }

 private:
  class GatedFile final : public File {
   public:
    GatedFile(SyncGateFileSystem* gate, std::unique_ptr<File> inner) : gate_(gate), inner_(std::move(inner)) {}
    const std::string& path() const override { return inner_->path(); }
    int fd() const override { return inner_->fd(); }
    Result<size_t> ReadAt(uint64_t offset, std::span<char> dst) override { return inner_->ReadAt(offset, dst); }
    Error Append(std::string_view data) override { return inner_->Append(data); }
    Error WriteAt(uint64_t offset, std::string_view data) override { return inner_->WriteAt(offset, data); }
    Error Sync() override {
      gate_->MaybeHold(path());
      return inner_->Sync();
    }
    Error DataSync() override {
      gate_->MaybeHold(path());
      return inner_->DataSync();
    }
    Error Truncate(uint64_t size) override { return inner_->Truncate(size); }
    Error Allocate(uint64_t offset, uint64_t length) override { return inner_->Allocate(offset, length); }
    Result<uint64_t> Size() override { return inner_->Size(); }
    Error Close() override { return inner_->Close(); }

   private:
    SyncGateFileSystem* const gate_;
    const std::unique_ptr<File> inner_;
  };

  Result<std::unique_ptr<File>> Wrap(Result<std::unique_ptr<File>> opened) {
    if (!opened.ok()) return opened.error();
    return std::unique_ptr<File>(new GatedFile(this, std::move(*opened)));
  }

  void MaybeHold(std::string_view path) {
    if (path.find(path_) == std::string_view::npos) return;
    std::unique_lock lock(mu_);
    if (!armed_ || used_) return;
    used_ = true;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }

  FileSystem* const base_;
  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool used_ = false;
  bool held_ = false;
  bool released_ = false;
};

// Polls until count() reaches want; false after ten seconds.
inline bool WaitForCount(const std::function<size_t()>& count, size_t want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (count() < want) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace brindlow::testing
