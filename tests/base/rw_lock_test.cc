#include "base/rw_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace brindlow {
namespace {

// Once a writer waits, no new reader gets in: the writer needs only the
// readers already inside to leave. A reader-preferring lock keeps admitting
// readers, so overlapping readers can keep a writer out for good.
TEST(WriterPreferringMutexTest, WaitingWriterHoldsBackNewReaders) {
  WriterPreferringMutex mu;
  std::shared_lock first(mu);
  std::atomic<bool> writing{false}, wrote{false};
  std::thread writer([&] {
    writing = true;
    std::unique_lock lock(mu);
    wrote = true;
  });
  while (!writing.load()) std::this_thread::yield();
  // New readers are admitted only until the writer queues; the bound merely
  // keeps a lock that never refuses them from hanging the test.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < give_up) {
    if (mu.try_lock_shared()) {
      mu.unlock_shared();
      std::this_thread::yield();
    } else {
      refused = true;
    }
  }
  EXPECT_TRUE(refused) << "a new reader got in while a writer waited";
  EXPECT_FALSE(wrote.load());
  first.unlock();
  writer.join();
  EXPECT_TRUE(wrote.load());
  // Free again: readers share it, a writer excludes them.
  std::shared_lock a(mu);
  EXPECT_TRUE(mu.try_lock_shared());
  mu.unlock_shared();
  EXPECT_FALSE(mu.try_lock());
}

}  // namespace
}  // namespace brindlow
