// PauseFileSystem: forwards every call to another file system (a
// FaultFileSystem, so that faults and counts still apply) and, once armed,
// holds the first write or sync of a file whose path contains a given part
// until released, so that a test can line other writers up behind the call
// in flight. Calls pass freely until Arm; one call is held, once.
//
//   FaultFileSystem fs;
//   PauseFileSystem gate(&fs);
//   ... open the store on &gate ...
//   gate.Arm(PauseFileSystem::Op::kSync, "vectors.dat");
//   std::thread first([&] { store->UpsertVector(...); });  // its sync waits
//   ASSERT_TRUE(gate.WaitHeld());
//   ... queue more writers ...
//   gate.Release();
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/file_system.h"
#include "common/forwarding_file_system.h"
#include "common/wait_until.h"

namespace brindlow::testing {

class PauseFileSystem final : public ForwardingFileSystem {
 public:
  enum class Op { kWrite, kSync };

  using ForwardingFileSystem::ForwardingFileSystem;
  ~PauseFileSystem() override { Release(); }
  PauseFileSystem(const PauseFileSystem&) = delete;
  PauseFileSystem& operator=(const PauseFileSystem&) = delete;

  // The next op on a file whose path contains part is held until Release.
  void Arm(Op op, std::string part) {
    std::lock_guard lock(mu_);
    op_ = op;
    part_ = std::move(part);
    armed_ = true;
  }
  // Waits until a call is held; false only when none came within the bound
  // a loaded machine needs.
  [[nodiscard]] bool WaitHeld() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kStateBound, [&] { return held_; });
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
  class PausingFile final : public ForwardingFile {
   public:
    PausingFile(PauseFileSystem* fs, std::unique_ptr<File> inner) : ForwardingFile(std::move(inner)), fs_(fs) {}
    Error Append(std::string_view data) override {
      fs_->MaybeHold(Op::kWrite, path());
      return ForwardingFile::Append(data);
    }
    Error WriteAt(uint64_t offset, std::string_view data) override {
      fs_->MaybeHold(Op::kWrite, path());
      return ForwardingFile::WriteAt(offset, data);
    }
    Error Sync() override {
      fs_->MaybeHold(Op::kSync, path());
      return ForwardingFile::Sync();
    }
    Error DataSync() override {
      fs_->MaybeHold(Op::kSync, path());
      return ForwardingFile::DataSync();
    }

   private:
    PauseFileSystem* const fs_;
  };

  Result<std::unique_ptr<File>> Wrap(Result<std::unique_ptr<File>> opened) {
    if (!opened.ok()) return opened.error();
    return std::unique_ptr<File>(std::make_unique<PausingFile>(this, std::move(*opened)));
  }

  void MaybeHold(Op op, std::string_view path) {
    std::unique_lock lock(mu_);
    if (!armed_ || op != op_ || path.find(part_) == std::string_view::npos) return;
    armed_ = false;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  Op op_ = Op::kWrite;
  std::string part_;
  bool armed_ = false, held_ = false, released_ = false;
};

// Polls until count() reaches want; false when it did not within the bound
// a loaded machine needs.
[[nodiscard]] inline bool WaitForCount(const std::function<size_t()>& count, size_t want) {
  return WaitUntil([&] { return count() >= want; });
}

}  // namespace brindlow::testing
