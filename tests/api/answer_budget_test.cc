// The answer budget alone, and the answer writer that holds its bytes in it.
#include "api/http/internal/answer_budget.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/http/internal/transport.h"

namespace brindlow::api::http_internal {
namespace {

using namespace std::chrono_literals;
constexpr size_t kMiB = 1 << 20;

Clock::time_point In(Clock::duration d) { return Clock::now() + d; }

TEST(AnswerBudgetTest, WaitsForRoomInTheWholeAndInTheConnectionsShare) {
  AnswerBudget budget(8 * kMiB, 4 * kMiB);
  AnswerBudget::Account a, b;
  ASSERT_TRUE(budget.Acquire(&a, 3 * kMiB, In(1s)));
  // Past a's share, though the whole has room; b is not held back by a.
  EXPECT_FALSE(budget.Acquire(&a, 2 * kMiB, In(50ms)));
  EXPECT_FALSE(budget.Full(&a));
  ASSERT_TRUE(budget.Acquire(&b, 4 * kMiB, In(50ms)));
  EXPECT_TRUE(budget.Full(&b));
  // Past the whole: a connection-less answer waits until bytes go.
  EXPECT_FALSE(budget.Acquire(nullptr, 2 * kMiB, In(50ms)));
  EXPECT_EQ(budget.Held(), 7 * kMiB);
  auto waiting = std::async(std::launch::async, [&] { return budget.Acquire(nullptr, 2 * kMiB, In(5s)); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  budget.Release(&b, 4 * kMiB);
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(budget.Held(), 5 * kMiB);
  EXPECT_EQ(a.held.load(), 3 * kMiB);
  EXPECT_EQ(b.held.load(), 0u);
  // Counted without waiting, past the limit if need be.
  budget.Add(&a, 4 * kMiB);
  EXPECT_TRUE(budget.Full(nullptr));
  EXPECT_TRUE(budget.Full(&a));
}

TEST(AnswerBudgetTest, AnAnswerLargerThanTheBudgetWaitsForHalfOfIt) {
  AnswerBudget budget(8 * kMiB, 8 * kMiB);
  ASSERT_TRUE(budget.Acquire(nullptr, 5 * kMiB, In(1s)));
  EXPECT_FALSE(budget.Acquire(nullptr, 100 * kMiB, In(50ms)));
  budget.Release(nullptr, 2 * kMiB);
  EXPECT_TRUE(budget.Acquire(nullptr, 100 * kMiB, In(50ms)));
  EXPECT_EQ(budget.Held(), 103 * kMiB);
}

TEST(AnswerBudgetTest, AStopOrTheBudgetsCloseEndsAWait) {
  AnswerBudget budget(kMiB, kMiB);
  budget.Add(nullptr, kMiB);
  std::stop_source gone;
  auto stopped = std::async(std::launch::async, [&] { return budget.Acquire(nullptr, 1, In(10s), gone.get_token()); });
  auto closed = std::async(std::launch::async, [&] { return budget.Acquire(nullptr, 1, In(10s)); });
  std::this_thread::sleep_for(50ms);
  gone.request_stop();
  EXPECT_FALSE(stopped.get());
  EXPECT_FALSE(budget.Acquire(nullptr, 0, In(10s), gone.get_token()));  // room, but nobody to take the answer
  budget.Close();
  EXPECT_FALSE(closed.get());
  EXPECT_FALSE(budget.Acquire(nullptr, 0, In(10s)));
  EXPECT_EQ(budget.Held(), kMiB);
}

TEST(AnswerBudgetTest, DrainingAHighMarkAsksOnceForTheMemoryBack) {
  AnswerBudget budget(256 * kMiB, 256 * kMiB);
  int drained = 0;
  budget.OnDrained([&] { drained++; });
  budget.Add(nullptr, 4 * kMiB);
  budget.Release(nullptr, 4 * kMiB);
  EXPECT_EQ(drained, 0);  // below the mark worth a trim
  budget.Add(nullptr, 32 * kMiB);
  budget.Release(nullptr, 24 * kMiB);
  EXPECT_EQ(drained, 0);  // a quarter is still held
  budget.Release(nullptr, 4 * kMiB);
  EXPECT_EQ(drained, 1);
  budget.Release(nullptr, 4 * kMiB);
  EXPECT_EQ(drained, 1);
}

TEST(AnswerBudgetTest, TheWriterHoldsWhatItBuffersAndGivesUpWithoutRoom) {
  AnswerBudget budget(2 * kMiB, 2 * kMiB);
  AnswerHold other(&budget, nullptr);
  other.Set(kMiB + kMiB / 2);
  {
    Clock::time_point deadline = In(100ms);
    ConnWriter w(deadline, AnswerHold(&budget, nullptr));
    // Small answers are only counted.
    w.Write(std::string(1000, 'a'));
    EXPECT_EQ(budget.Held(), kMiB + kMiB / 2 + 1000);
    // A large one waits for room; none comes before the deadline.
    w.Write(std::string(kMiB, 'b'));
    EXPECT_TRUE(w.Dropped());
    EXPECT_TRUE(w.Body().empty());
    EXPECT_EQ(budget.Held(), kMiB + kMiB / 2);
  }
  other.Release(kMiB);
  {
    // A reservation waits until a second before the deadline.
    Clock::time_point deadline = In(1s + 100ms);
    ConnWriter w(deadline, AnswerHold(&budget, nullptr));
    // Room reserved ahead, then an answer smaller than the reservation.
    ASSERT_TRUE(w.ReserveAnswer(kMiB).ok());
    EXPECT_EQ(budget.Held(), kMiB + kMiB / 2);
    EXPECT_EQ(w.ReserveAnswer(2 * kMiB).message(), ErrNoAnswerRoom.message());
    w.Write(std::string(300 << 10, 'c'));
    w.Settle();
    EXPECT_FALSE(w.Dropped());
    EXPECT_EQ(budget.Held(), kMiB / 2 + (300 << 10));
  }
  EXPECT_EQ(budget.Held(), kMiB / 2);
}

}  // namespace
}  // namespace brindlow::api::http_internal
