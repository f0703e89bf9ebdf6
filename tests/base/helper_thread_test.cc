// The helper thread runs its job beside the caller's, on another thread and
// at the same time, and returns only once both have ended; it can be stopped
// and used again.
#include "base/helper_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "gtest/gtest.h"

namespace brindlow {
namespace {

// A flag one side raises and the other waits for, at most ten seconds.
class Flag {
 public:
  void Raise() {
    std::lock_guard lock(mu_);
    up_ = true;
    cv_.notify_all();
  }
  bool Await() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return up_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = false;
};

TEST(HelperThread, BothJobsRunAtOnceOnTwoThreadsAndTheCallWaitsForBoth) {
  HelperThread helper;
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    // Each job waits for the other's flag: run one after the other, the
    // first would wait in vain.
    Flag there_started, here_started;
    std::thread::id there_thread;
    bool there_saw_here = false, here_saw_there = false;
    std::atomic<bool> there_ended = false;
    helper.RunAlongside(
        [&] {
          there_thread = std::this_thread::get_id();
          there_started.Raise();
          there_saw_here = here_started.Await();
          // Ends well after the caller's job, which must still be waited for.
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          there_ended = true;
        },
        [&] {
          here_started.Raise();
          here_saw_there = there_started.Await();
        });
    EXPECT_TRUE(there_ended.load());
    EXPECT_TRUE(there_saw_here);
    EXPECT_TRUE(here_saw_there);
    EXPECT_NE(there_thread, std::this_thread::get_id());
    EXPECT_TRUE(helper.Running());
  }
}

TEST(HelperThread, StopJoinsAndALaterCallStartsAgain) {
  HelperThread helper;
  EXPECT_FALSE(helper.Running());  // nothing started before first use
  helper.Stop();                   // harmless before any start
  int runs = 0;
  helper.RunAlongside([&] { runs++; }, [] {});
  EXPECT_TRUE(helper.Running());
  helper.Stop();
  EXPECT_FALSE(helper.Running());
  helper.Stop();  // twice is harmless
  std::thread::id there_thread;
  helper.RunAlongside([&] { there_thread = std::this_thread::get_id(); runs++; }, [] {});
  EXPECT_EQ(runs, 2);
  EXPECT_NE(there_thread, std::this_thread::get_id());
  EXPECT_TRUE(helper.Running());
}

// Callers on several threads share the one helper: each call gets its own
// job run exactly once.
TEST(HelperThread, ConcurrentCallersEachGetTheirJobRun) {
  HelperThread helper;
  constexpr int kCallers = 4, kCalls = 200;
  std::atomic<int> there_runs = 0, here_runs = 0;
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; c++) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls; i++) {
        int mine = 0;
        helper.RunAlongside([&] { mine++; there_runs++; }, [&] { here_runs++; });
        EXPECT_EQ(mine, 1);
      }
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(there_runs.load(), kCallers * kCalls);
  EXPECT_EQ(here_runs.load(), kCallers * kCalls);
}

}  // namespace
}  // namespace brindlow
