// SyncGate: holds the first sync of a path made through a FaultFileSystem
// until released, so that a test can line writers up behind the one whose
// sync is in flight and see which of them share the next one.
//
//   SyncGate gate(fs, "vectors.dat");
//   std::thread first([&] { store->UpsertVector(...); });  // its sync waits
//   gate.WaitHeld();
//   ... queue more writers ...
//   gate.Release();
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/fault_file_system.h"

namespace brindlow::testing {

class SyncGate {
 public:
  SyncGate(FaultFileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {
    fs_.SetHook([this](FileOp op, std::string_view path) {
      if (op != FileOp::kSync || path.find(path_) == std::string_view::npos) return;
      std::unique_lock lock(mu_);
      if (used_) return;
      used_ = true;
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    });
  }
  ~SyncGate() {
    Release();
    fs_.SetHook(nullptr);
  }
  SyncGate(const SyncGate&) = delete;
  SyncGate& operator=(const SyncGate&) = delete;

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

 private:
  FaultFileSystem& fs_;
  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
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
