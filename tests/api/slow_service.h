// A service whose searches wait until released, for tests of how a server
// stops while a call is running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "api/fake_service.h"

namespace brindlow::api::testing {

// Notes whether it was closed while a search was running.
class SlowService : public FakeService {
 public:
  Result<std::vector<core::SearchResult>> Search(const std::vector<double>& values, int64_t k) override {
    {
      std::unique_lock<std::mutex> lock(slow_mu);
      running++;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
      running--;
    }
    return FakeService::Search(values, k);
  }
  Error Close() override {
    std::lock_guard<std::mutex> lock(slow_mu);
    closed_while_running = running > 0;
    return FakeService::Close();
  }
  void WaitRunning() {
    std::unique_lock<std::mutex> lock(slow_mu);
    cv.wait(lock, [&] { return running > 0; });
  }
  // True once n searches run at once; false when that takes longer than
  // timeout.
  bool WaitRunning(int n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(slow_mu);
    return cv.wait_for(lock, timeout, [&] { return running >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(slow_mu);
    released = true;
    cv.notify_all();
  }

  std::mutex slow_mu;
  std::condition_variable cv;
  int running = 0;
  bool released = false;
  bool closed_while_running = false;
};

}  // namespace brindlow::api::testing
