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
#include "common/forwarding_file_system.h"

namespace brindlow::testing {

class SyncGateFileSystem final : public ForwardingFileSystem {
 public:
  SyncGateFileSystem(FileSystem* base, std::string path) : ForwardingFileSystem(base), path_(std::move(path)) {}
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
    return Wrap(base()->Open(path, options));
  }
  Result<std::unique_ptr<File>> CreateUniqueFile(std::string_view dir, std::string_view prefix,
                                                 std::string_view suffix) override {
    return Wrap(base()->CreateUniqueFile(dir, prefix, suffix));
  }

 private:
  class GatedFile final : public ForwardingFile {
   public:
    GatedFile(SyncGateFileSystem* gate, std::unique_ptr<File> inner) : ForwardingFile(std::move(inner)), gate_(gate) {}
    Error Sync() override {
      gate_->MaybeHold(path());
      return ForwardingFile::Sync();
    }
    Error DataSync() override {
      gate_->MaybeHold(path());
      return ForwardingFile::DataSync();
    }

   private:
    SyncGateFileSystem* const gate_;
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
