/*
 * Tests how a worker pool sizes and queues its threads. Gate builds tasks that block until opened,
 * so a test can hold some tasks running, count the pool's threads, then release them and wait for
 * all to finish. The pool grows up to max_threads and drops back to keep_idle once threads sit
 * idle. Stop drains the queue and later submissions are refused. With grow_after set, queued tasks
 * wait for the kept threads, or get new threads once that interval passes.
 */
#include "api/http/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace brindlow::api {
namespace {

using namespace std::chrono_literals;

// Tasks that wait until released, counting how many run at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int running = 0, most = 0, done = 0;

  // Each task raises running, records the peak in most, then blocks until Open. Every change
  // notifies all waiters so that WaitRunning and WaitDone wake on any step.
  WorkerPool::Task Task() {
    return [this] {
      std::unique_lock<std::mutex> lock(mu);
      most = std::max(most, ++running);
      cv.notify_all();
      cv.wait(lock, [&] { return open; });
      running--;
      done++;
      cv.notify_all();
    };
  }
  void WaitRunning(int n) {
    std::unique_lock<std::mutex> lock(mu);
    // Waits for running to equal n exactly, not for at least n.
    cv.wait(lock, [&] { return running == n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
  void WaitDone(int n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done == n; });
  }
};

WorkerPoolOptions Options(size_t max_threads, size_t keep_idle) {
  WorkerPoolOptions o;
  o.max_threads = max_threads;
  o.keep_idle = keep_idle;
  // The short idle timeout lets extra threads retire well within the first test's polling of up to
  // 200 × 10 ms.
  o.idle_timeout = 50ms;
  return o;
}

TEST(WorkerPoolTest, ThreadsStopAtTheCapAndTheRestWait) {
  WorkerPool pool(Options(3, 1));
  Gate gate;
  for (int i = 0; i < 10; i++) ASSERT_TRUE(pool.Submit(gate.Task()));
  gate.WaitRunning(3);
  EXPECT_EQ(pool.Threads(), 3u);
  gate.Open();
  gate.WaitDone(10);
  EXPECT_EQ(gate.most, 3);
  // The extra threads retire once idle; one stays.
  for (int i = 0; i < 200 && pool.Threads() > 1; i++) std::this_thread::sleep_for(10ms);
  // With max 3 and keep_idle 1, two threads should have retired after 50 ms idle. The pool must
  // still accept and run a task on the one kept thread.
  EXPECT_EQ(pool.Threads(), 1u);
  ASSERT_TRUE(pool.Submit(gate.Task()));
  gate.WaitDone(11);
}

TEST(WorkerPoolTest, StopRunsWhatIsQueuedAndRefusesMore) {
  std::atomic<int> ran{0};
  WorkerPool pool(Options(1, 1));
  Gate gate;
  ASSERT_TRUE(pool.Submit(gate.Task()));
  gate.WaitRunning(1);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(pool.Submit([&] { ran++; }));
  // Stop runs on its own thread because it waits for the five queued tasks, which cannot start
  // until the gated task on the single thread ends. Opening the gate afterwards lets Stop finish.
  std::thread stopper([&] { pool.Stop(); });
  gate.Open();
  stopper.join();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(pool.Threads(), 0u);
  EXPECT_FALSE(pool.Submit([&] { ran++; }));
}

TEST(WorkerPoolTest, WithGrowAfterQueuedTasksWaitForTheKeptThreads) {
  // A wait longer than any test: only a task ending frees a worker.
  WorkerPoolOptions o = Options(8, 2);
  // An hour-long grow_after means the five plain tasks stay queued behind the two held ones. So
  // ran stays 0 and the pool keeps just the 2 kept threads.
  o.grow_after = 1h;
  WorkerPool pool(o);
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; i++) ASSERT_TRUE(pool.Submit(gate.Task()));
  for (int i = 0; i < 5; i++) ASSERT_TRUE(pool.Submit([&] { ran++; }));
  gate.WaitRunning(2);
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(ran.load(), 0);
  gate.Open();
  gate.WaitDone(2);
  pool.Stop();
  EXPECT_EQ(ran.load(), 5);
}

TEST(WorkerPoolTest, WithGrowAfterHeldWorkersGetCompanyUpToTheCap) {
  struct Case {
    size_t max_threads;
    int tasks;
    int at_once;  // tasks running together once the pool has grown
  };
  // For example, 8 threads and 3 tasks give 3 running together, while 3 threads and 10 tasks also
  // give 3, with 7 waiting.
  const Case cases[] = {
      {8, 3, 3},   // one thread per held task, no more
      {3, 10, 3},  // never past the cap; the rest wait
      {64, 40, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_threads << " threads at most, " << c.tasks << " tasks");
    WorkerPoolOptions o = Options(c.max_threads, 1);
    // After 1 ms the pool adds threads for the waiting tasks, so every held task runs, up to
    // max_threads.
    o.grow_after = 1ms;
    WorkerPool pool(o);
    Gate gate;
    for (int i = 0; i < c.tasks; i++) ASSERT_TRUE(pool.Submit(gate.Task()));
    gate.WaitRunning(c.at_once);
    EXPECT_EQ(pool.Threads(), static_cast<size_t>(c.at_once));
    gate.Open();
    gate.WaitDone(c.tasks);
    EXPECT_EQ(gate.most, c.at_once);
  }
}

}  // namespace
}  // namespace brindlow::api
