// The fan-out: how many shards it calls at once, how it reports failures,
// what it does when the system refuses threads, and the calls that end a
// layout (once, and only for a shard's last holder).
#include "common/thread_refusal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fake_shard.h"

namespace brindlow::core {
namespace {

using brindlow::testing::ThreadRefusal;
using testing::Fakes;
using testing::FakeShard;
using testing::HandlesOf;
using testing::ModuloOver;

// Counts the calls running at once. Each call waits (a while at most)
// until the expected number run together, so a fan-out narrower than
// promised shows as a smaller peak rather than by luck of timing.
class Overlap {
 public:
  explicit Overlap(int expect) : expect_(expect) {}
  Error Run() {
    const int now = ++running_;
    int seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (peak_.load() < expect_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    calls_++;
    --running_;
    return {};
  }
  int peak() const { return peak_.load(); }
  int calls() const { return calls_.load(); }

 private:
  const int expect_;
  std::atomic<int> running_{0}, peak_{0}, calls_{0};
};

TEST(ShardFanOutTest, CallsAtMostTheWidthAtOnce) {
  struct Case {
    int64_t width;
    int peak;
  } cases[] = {{1, 1}, {2, 2}, {0, 4}, {-1, 4}, {9, 4}, {4, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    auto layout = ModuloOver(Fakes(4), c.width);
    Overlap overlap(c.peak);
    ASSERT_TRUE(layout->ParallelShards([&](size_t, VectorService&) { return overlap.Run(); }).ok());
    EXPECT_EQ(overlap.peak(), c.peak);
    EXPECT_EQ(overlap.calls(), 4);
  }
  // The explicit limit: 0 or less is one at a time.
  auto layout = ModuloOver(Fakes(3));
  for (int64_t limit : {0, -2}) {
    Overlap overlap(1);
    ASSERT_TRUE(layout->ParallelShardsLimit(limit, [&](size_t, VectorService&) { return overlap.Run(); }).ok());
    EXPECT_EQ(overlap.peak(), 1);
    EXPECT_EQ(overlap.calls(), 3);
  }
}

TEST(ShardFanOutTest, WidthOneRunsOnTheCaller) {
  auto layout = ModuloOver(Fakes(3), 1);
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<size_t> order;
  ASSERT_TRUE(layout
                  ->ParallelShards([&](size_t i, VectorService&) {
                    EXPECT_EQ(std::this_thread::get_id(), caller);
                    order.push_back(i);
                    return Error();
                  })
                  .ok());
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
}

TEST(ShardFanOutTest, FailuresAreJoinedInTheOrderTheyArose) {
  auto fakes = Fakes(3);
  auto layout = ModuloOver(fakes);
  const Error first = Error::New(ErrorCode::kIOError, "shard 2 failed");
  const Error second = Error::New(ErrorCode::kUnavailable, "shard 0 failed");
  std::atomic<bool> first_failed{false};
  std::atomic<int> ran{0};
  Error err = layout->ParallelShards([&](size_t i, VectorService&) -> Error {
    ran++;
    if (i == 2) {
      first_failed = true;
      return first;
    }
    if (i == 0) {
      // Fails only after shard 2 has: shard order is not failure order.
      while (!first_failed.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return second;
    }
    return {};
  });
  EXPECT_EQ(ran.load(), 3);  // no task cancelled
  ASSERT_EQ(err.Members().size(), 2u);
  EXPECT_EQ(err.Members()[0], first);
  EXPECT_EQ(err.Members()[1], second);
  EXPECT_TRUE(err.Is(first));
  EXPECT_TRUE(err.Is(second));
  EXPECT_EQ(err.message(), "shard 2 failed\nshard 0 failed");
}

TEST(ShardFanOutTest, ARefusedThreadLeavesItsShardToTheCaller) {
  for (int allow : {0, 1}) {
    SCOPED_TRACE(allow);
    auto layout = ModuloOver(Fakes(4));
    std::atomic<int> ran{0};
    Error err;
    int refused = 0;
    {
      ThreadRefusal refuse(allow);
      err = layout->ParallelShards([&](size_t, VectorService&) {
        ran++;
        return Error();
      });
      refused = refuse.refused();
    }
    EXPECT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(ran.load(), 4);
    EXPECT_GE(refused, 1);
  }
}

TEST(ShardFanOutTest, FanOutsNest) {
  // Every outer task runs an inner fan-out over the same layout while the
  // outer one holds all its workers: nothing waits for a worker it holds.
  auto layout = ModuloOver(Fakes(3));
  std::atomic<int> inner{0};
  Error err = layout->ParallelShards([&](size_t, VectorService&) {
    return layout->ParallelShards([&](size_t, VectorService&) {
      inner++;
      return Error();
    });
  });
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(inner.load(), 9);
}

TEST(ShardFanOutTest, ConcurrentCallsShareBoundedHelpers) {
  // Many callers at once, each with nested fan-outs: every task runs once,
  // on the callers and on at most shards - 1 helper threads the layout
  // keeps; no thread is started per call.
  constexpr int kCallers = 6, kRounds = 40;
  auto layout = ModuloOver(Fakes(4));
  std::atomic<int> tasks{0}, failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; c++) {
    callers.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int r = 0; r < kRounds; r++) {
        Error err = layout->ParallelShards([&](size_t, VectorService&) {
          return layout->ParallelShards([&](size_t, VectorService&) {
            tasks++;
            return Error();
          });
        });
        if (!err.ok()) failures++;
      }
    });
  }
  int refused;
  {
    ThreadRefusal refuse(/*allow=*/3);  // the layout's helpers, nothing more
    go = true;
    for (std::thread& t : callers) t.join();
    refused = refuse.refused();
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(tasks.load(), kCallers * kRounds * 16);
  EXPECT_EQ(refused, 0);
}

TEST(ShardFanOutTest, NoShardsIsAnError) {
  auto layout = ModuloOver({});
  EXPECT_TRUE(layout->ParallelShards([](size_t, VectorService&) { return Error(); }).Is(ErrNoShardsConfigured));
  EXPECT_EQ(ErrNoShardsConfigured.message(), "no shards configured");
}

TEST(ShardLifecycleTest, CloseRunsOnceAndRemembersItsResult) {
  auto fakes = Fakes(3);
  fakes[1]->close_error = Error::New(ErrorCode::kIOError, "disk gone");
  auto layout = ModuloOver(fakes, 1);
  Error first = layout->Close();
  EXPECT_TRUE(first.Is(fakes[1]->close_error));
  Error again = layout->Close();
  EXPECT_EQ(again, first);  // the same error value
  for (const auto& f : fakes) EXPECT_EQ(f->close_calls, 1);
}

TEST(ShardLifecycleTest, AShardClosesOnlyForItsLastHolder) {
  auto fakes = Fakes(2);
  auto old_layout = ModuloOver(fakes);
  // A second layout over the same shards, routed otherwise, as a
  // migration builds one.
  auto built = NewShardedServiceFromShards(old_layout->shards(), {"x", "y"}, ShardRouting::kRendezvous, 0);
  ASSERT_TRUE(built.ok());
  std::unique_ptr<ShardedService> new_layout = std::move(*built);

  EXPECT_TRUE(old_layout->Retire().ok());
  for (const auto& f : fakes) EXPECT_EQ(f->close_calls, 0) << "retired while the new layout serves it";
  EXPECT_TRUE(old_layout->Close().ok());
  for (const auto& f : fakes) EXPECT_EQ(f->close_calls, 0) << "closed while the new layout serves it";

  EXPECT_TRUE(new_layout->Close().ok());
  for (const auto& f : fakes) EXPECT_EQ(f->close_calls, 1);
}

TEST(ShardLifecycleTest, RetireClosesWhatNoOtherLayoutHolds) {
  auto fakes = Fakes(2);
  auto layout = ModuloOver(fakes);
  // A third shard that a later layout shares with this one's first.
  auto extra = std::make_shared<FakeShard>();
  std::vector<ShardHandle> next = {layout->shards()[0], ShardHandle{extra, nullptr}};
  auto built = NewShardedServiceFromShards(next, {}, ShardRouting::kModulo, 0);
  ASSERT_TRUE(built.ok());

  fakes[1]->close_error = Error::New(ErrorCode::kIOError, "retire failed");
  Error err = layout->Retire();
  EXPECT_EQ(err, fakes[1]->close_error);
  EXPECT_EQ(fakes[0]->close_calls, 0);
  EXPECT_EQ(fakes[1]->close_calls, 1);
  // Close after Retire asks again only a shard nobody holds any more.
  (void)layout->Close();
  EXPECT_EQ(fakes[0]->close_calls, 0);
  EXPECT_EQ(fakes[1]->close_calls, 2);

  // A layout that goes away without closing lets go of its shards too.
  built->reset();
  auto last = NewShardedServiceFromShards({layout->shards()[0]}, {}, ShardRouting::kModulo, 0);
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE((*last)->Close().ok());
  EXPECT_EQ(fakes[0]->close_calls, 1);
  EXPECT_EQ(extra->close_calls, 0);
}

TEST(ShardLifecycleTest, CheckpointSkipsShardsWithoutIt) {
  auto with = std::make_shared<FakeShard>(ServiceCapabilities{ServiceCapability::kCheckpoint});
  auto without = std::make_shared<FakeShard>();
  auto layout = ModuloOver({with, without});
  EXPECT_TRUE(layout->Checkpoint().ok());
  EXPECT_EQ(with->Count("Checkpoint"), 1);
  EXPECT_EQ(without->Count("Checkpoint"), 0);
  auto none = ModuloOver(Fakes(2));
  EXPECT_TRUE(none->Checkpoint().ok());
}

// A shard's own count of prebuilt segments built on its side.
class CountingTransfer : public ShardTransferBase {
 public:
  explicit CountingTransfer(uint64_t n) : n_(n) {}
  ShardTransferCapabilities Capabilities() const override { return {ShardTransferCapability::kDestinationBuilds}; }
  uint64_t DestinationPrebuiltBuilds() override { return n_; }

 private:
  uint64_t n_;
};

TEST(ShardLifecycleTest, DestinationBuildsSumTheShardsThatCountThem) {
  CountingTransfer three(3), four(4);
  ShardTransferBase silent;
  auto fakes = Fakes(4);
  fakes[0]->transfer = &three;
  fakes[1]->transfer = &silent;  // offers nothing: not asked
  fakes[3]->transfer = &four;
  auto layout = ModuloOver(fakes);
  EXPECT_EQ(layout->DestinationPrebuiltBuilds(), 7u);
  ShardTransfer* own = layout->Transfer();
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->Capabilities().Has(ShardTransferCapability::kDestinationBuilds));
  EXPECT_EQ(own->DestinationPrebuiltBuilds(), 7u);
  EXPECT_EQ(ModuloOver(Fakes(2))->DestinationPrebuiltBuilds(), 0u);
}

TEST(ShardLifecycleTest, ReshardHooksAreKeptForTheReshard) {
  auto layout = ModuloOver(Fakes(1));
  EXPECT_FALSE(layout->after_snapshot_hook());
  EXPECT_FALSE(layout->before_drain_hook());
  std::vector<std::string> seen;
  layout->SetReshardHooks([&] { seen.push_back("snapshot"); }, [&] { seen.push_back("drain"); });
  layout->after_snapshot_hook()();
  layout->before_drain_hook()();
  EXPECT_EQ(seen, (std::vector<std::string>{"snapshot", "drain"}));
}

}  // namespace
}  // namespace brindlow::core
