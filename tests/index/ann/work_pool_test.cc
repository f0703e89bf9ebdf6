// The kept worker threads of the approximate indexes: every slot of a call
// runs exactly once, from many callers at once, and a call completes on its
// own thread when the pool's threads are busy or stopped.
#include "index/ann/internal/work_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brindlow::ann {
namespace {

TEST(WorkPoolTest, RunsEverySlotOnce) {
  WorkPool pool(3);
  std::vector<std::thread> callers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int round = 0; round < 200; ++round) {
        std::atomic<int> seen[4] = {};
        pool.Run(4, [&](size_t slot) { seen[slot].fetch_add(1); });
        for (auto& s : seen) {
          if (s.load() != 1) bad.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(bad.load(), 0);
  pool.Stop();
  int ran = 0;
  pool.Run(3, [&](size_t) { ++ran; });  // stopped: all on the caller
  EXPECT_EQ(ran, 3);
}

TEST(WorkPoolTest, CallCompletesWhileThreadsAreBusy) {
  WorkPool pool(1);
  std::atomic<bool> release{false};
  std::atomic<bool> blocked{false};
  // The pool's only thread takes slot 1 of the first call and holds it.
  std::thread first([&] {
    pool.Run(2, [&](size_t slot) {
      if (slot == 1) {
        blocked = true;
        while (!release) std::this_thread::yield();
      } else {
        while (!blocked) std::this_thread::yield();  // keeps slot 1 offered to the pool
      }
    });
  });
  while (!blocked) std::this_thread::yield();
  std::atomic<int> ran{0};
  const std::thread::id self = std::this_thread::get_id();
  pool.Run(4, [&](size_t) {
    EXPECT_EQ(std::this_thread::get_id(), self);  // every slot falls back to this thread
    ++ran;
  });
  EXPECT_EQ(ran.load(), 4);
  release = true;
  first.join();
}

}  // namespace
}  // namespace brindlow::ann
