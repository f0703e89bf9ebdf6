// IDLocks: plain writes share their IDs; a batch that may put its IDs back
// holds them alone, claims them before the plain writes already running
// end, and parks them when its put-back fails, so that a writer meeting
// them settles the batch first instead of waiting for nobody.
#include "core/shard/internal/id_locks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/wait_until.h"

namespace brindlow::core::shard_internal {
namespace {

using namespace std::chrono_literals;
using Views = std::vector<std::string_view>;

using brindlow::testing::WaitUntil;

IDHold MustHold(IDLocks::Acquired got) {
  EXPECT_FALSE(got.settle_first);
  return std::move(got.hold);
}

TEST(IDLocksTest, PlainWritesShareTheirIDs) {
  IDLocks locks;
  const Views xy = {"x", "y", "x"};
  IDHold first = MustHold(locks.Shared(xy));
  // Acquired on another thread: were it to wait, the future would not end.
  auto second = std::async(std::launch::async, [&] {
    const Views yx = {"y", "x"};
    return locks.Shared(yx).settle_first;
  });
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(second.get());
}

TEST(IDLocksTest, ABatchWaitsForRunningWritesAndHoldsOffNewOnes) {
  IDLocks locks;
  IDHold plain = MustHold(locks.Shared("x"));
  std::atomic<bool> batch_in{false}, later_in{false};
  std::promise<void> end_batch;
  std::thread batch([&] {
    const Views ids = {"x", "z"};
    IDHold held = MustHold(locks.Exclusive(ids));
    batch_in = true;
    end_batch.get_future().wait();
  });
  ASSERT_TRUE(WaitUntil([&] { return locks.waiting() == 1; }));
  // The batch has claimed z while it waits for x: a new write of z waits.
  std::thread later([&] {
    IDHold held = MustHold(locks.Shared("z"));
    later_in = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return locks.waiting() == 2; }));
  EXPECT_FALSE(batch_in);
  EXPECT_FALSE(later_in);
  // An ID the batch does not name is free.
  IDHold other = MustHold(locks.Shared("w"));

  plain.Release();
  ASSERT_TRUE(WaitUntil([&] { return batch_in.load(); }));
  EXPECT_EQ(locks.waiting(), 1u);
  EXPECT_FALSE(later_in);
  end_batch.set_value();
  batch.join();
  later.join();
  EXPECT_TRUE(later_in);
}

TEST(IDLocksTest, ParkedIDsSendWritersToSettleFirst) {
  IDLocks locks;
  IDHold parked;
  {
    const Views ids = {"p", "q"};
    IDHold batch = MustHold(locks.Exclusive(ids));
    // A writer already waiting for the batch is told once it parks.
    auto waiter = std::async(std::launch::async, [&] { return locks.Shared("p").settle_first; });
    ASSERT_TRUE(WaitUntil([&] { return locks.waiting() == 1; }));
    parked = batch.Park();
    ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
  }
  const Views pr = {"r", "p"};
  for (bool exclusive : {false, true}) {
    IDLocks::Acquired got = exclusive ? locks.Exclusive(pr) : locks.Shared(pr);
    EXPECT_TRUE(got.settle_first);
  }
  // Those refusals held nothing: r is free for a batch.
  const Views r = {"r"};
  { IDHold free = MustHold(locks.Exclusive(r)); }
  parked.Release();
  const Views pq = {"p", "q"};
  IDHold again = MustHold(locks.Exclusive(pq));
}

// Batches over overlapping IDs, taken in every order, among plain writes:
// all of them finish, and no ID is ever held by a batch and anyone else.
TEST(IDLocksTest, OverlappingBatchesAndWritesNeverDeadlockNorMeet) {
  IDLocks locks;
  constexpr int kIDs = 10, kThreads = 8, kRounds = 300;
  std::array<std::string, kIDs> names;
  for (int i = 0; i < kIDs; i++) names[i] = "id-" + std::to_string(i);
  // Per ID: plain writers inside, and batches inside (1 at most, alone).
  std::array<std::atomic<int>, kIDs> plain{}, batches{};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t);
      for (int round = 0; round < kRounds; round++) {
        const bool exclusive = rng() % 2 == 0;
        std::vector<int> picked;
        Views ids;
        for (int k = 0; k < 1 + static_cast<int>(rng() % 4); k++) {
          const int i = static_cast<int>(rng() % kIDs);
          picked.push_back(i);
          ids.push_back(names[i]);
        }
        IDHold held = MustHold(exclusive ? locks.Exclusive(ids) : locks.Shared(ids));
        std::sort(picked.begin(), picked.end());
        picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
        for (int i : picked) {
          if (exclusive) {
            if (batches[i]++ != 0 || plain[i] != 0) overlaps++;
          } else {
            plain[i]++;
            if (batches[i] != 0) overlaps++;
          }
        }
        std::this_thread::yield();
        for (int i : picked) (exclusive ? batches[i] : plain[i])--;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(locks.waiting(), 0u);
}

}  // namespace
}  // namespace brindlow::core::shard_internal
