// The gRPC server's shares: the bytes calls hold (CallBudget) and the
// places of the streams (StreamSlots), each shared fairly between the
// connections or addresses that want them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/grpc/internal/call_budget.h"
#include "api/grpc/internal/stream_slots.h"

namespace brindlow::api {
namespace {

using namespace std::chrono_literals;

// A call as the budget sees it: what it was told.
struct FakeCall : BudgetCall {
  void WaitOver(bool granted) override { over = granted; }
  void EndAnswer(bool timed_out) override { (timed_out ? ended_late : reclaimed) = true; }
  std::optional<bool> over;
  bool reclaimed = false;
  bool ended_late = false;
  CallBudget::Hold hold;
};

CallBudgetOptions Options(std::chrono::steady_clock::duration wait = 1h) {
  CallBudgetOptions o;
  o.limit = 1000;
  o.vector_limit = 800;
  o.connection_limit = 400;
  o.wait = wait;
  o.max_wait = wait;
  o.reclaim_after = 0s;
  o.answer_timeout = 1h;
  return o;
}

TEST(CallBudgetTest, CallsWaitForRoomAndGetItLeastHeldConnectionFirst) {
  CallBudget budget(Options());
  FakeCall a1, a2, b1, c1, peer;
  budget.Join(&a1.hold, "a", false);
  budget.Join(&a2.hold, "a", false);
  budget.Join(&b1.hold, "b", false);
  budget.Join(&c1.hold, "c", false);
  budget.Join(&peer.hold, "p", /*peer=*/true);
  EXPECT_EQ(budget.Reserve(&a1.hold, 300, &a1), CallBudget::Outcome::kHeld);
  EXPECT_EQ(budget.Reserve(&b1.hold, 400, &b1), CallBudget::Outcome::kHeld);
  // 700 of the vector API's 800 are held: a is refused more without a
  // waiter, and waits with one; so does c, which holds nothing yet.
  EXPECT_EQ(budget.Reserve(&a2.hold, 200, nullptr), CallBudget::Outcome::kRefused);
  EXPECT_EQ(budget.Reserve(&a2.hold, 200, &a2), CallBudget::Outcome::kWaiting);
  EXPECT_EQ(budget.Reserve(&c1.hold, 200, &c1), CallBudget::Outcome::kWaiting);
  // The peer services keep the last fifth here.
  EXPECT_EQ(budget.Reserve(&peer.hold, 250, &peer), CallBudget::Outcome::kHeld);
  EXPECT_EQ(budget.Held(), 950);
  budget.Set(&peer.hold, 0);
  EXPECT_FALSE(a2.over.has_value());
  // b's room goes to c, which holds less than a, though a asked first.
  budget.Set(&b1.hold, 0);
  EXPECT_EQ(c1.over, std::optional<bool>(true));
  EXPECT_FALSE(a2.over.has_value());
  budget.Set(&a1.hold, 100);
  EXPECT_EQ(a2.over, std::optional<bool>(true));
  EXPECT_EQ(budget.Held(), 500);
  for (FakeCall* c : {&a1, &a2, &b1, &c1, &peer}) budget.Leave(&c->hold);
  EXPECT_EQ(budget.Held(), 0);
}

TEST(CallBudgetTest, WaitsEndRefusedAtTheirTimeOrTheClose) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "time");
    CallBudget budget(Options(close ? 1h : 0s));
    FakeCall a, b;
    budget.Join(&a.hold, "a", false);
    budget.Join(&b.hold, "b", false);
    ASSERT_EQ(budget.Reserve(&a.hold, 800, &a), CallBudget::Outcome::kHeld);
    ASSERT_EQ(budget.Reserve(&b.hold, 10, &b), CallBudget::Outcome::kWaiting);
    if (close) {
      budget.Close();
    } else {
      budget.Tick();
    }
    EXPECT_EQ(b.over, std::optional<bool>(false));
    EXPECT_EQ(b.hold.bytes, 0);
    EXPECT_EQ(budget.Reserve(&b.hold, 10, &b), close ? CallBudget::Outcome::kRefused : CallBudget::Outcome::kWaiting);
    budget.Leave(&a.hold);
    if (!close) {
      EXPECT_EQ(b.over, std::optional<bool>(true));
    }
    budget.Leave(&b.hold);
    EXPECT_EQ(budget.Held(), 0);
  }
}

// A connection holds at most its part; a call alone on its connection, or
// on the server, may hold more.
TEST(CallBudgetTest, OneConnectionHoldsItsPartOnly) {
  CallBudget budget(Options());
  FakeCall a1, a2, b1;
  budget.Join(&a1.hold, "a", false);
  budget.Join(&a2.hold, "a", false);
  budget.Join(&b1.hold, "b", false);
  EXPECT_EQ(budget.Reserve(&a1.hold, 500, &a1), CallBudget::Outcome::kHeld);
  EXPECT_EQ(budget.Reserve(&a2.hold, 10, &a2), CallBudget::Outcome::kWaiting);
  EXPECT_EQ(budget.Reserve(&b1.hold, 300, &b1), CallBudget::Outcome::kHeld);
  budget.Set(&a1.hold, 0);
  EXPECT_EQ(a2.over, std::optional<bool>(true));
  for (FakeCall* c : {&a1, &a2, &b1}) budget.Leave(&c->hold);
}

// Answers out to clients that do not take them are reclaimed for a
// connection that holds less than its share, oldest first, and only as
// many as it needs; the connection that keeps its share keeps the rest.
TEST(CallBudgetTest, UntakenAnswersAreReclaimedForConnectionsBelowTheirShare) {
  CallBudget budget(Options());
  std::vector<FakeCall> out(4);
  FakeCall honest;
  for (size_t i = 0; i < out.size(); i++) {
    budget.Join(&out[i].hold, i < 2 ? "slow1" : "slow2", false);
    ASSERT_EQ(budget.Reserve(&out[i].hold, 200, nullptr), CallBudget::Outcome::kHeld);
    budget.Posted(&out[i].hold, &out[i], 200);
  }
  budget.Join(&honest.hold, "honest", false);
  // Three connections want room: a share is 266 bytes. 800 are held.
  ASSERT_EQ(budget.Reserve(&honest.hold, 300, &honest), CallBudget::Outcome::kWaiting);
  int reclaimed = 0;
  for (FakeCall& c : out) reclaimed += c.reclaimed ? 1 : 0;
  EXPECT_EQ(reclaimed, 2);  // 300 bytes needed: two answers of 200
  EXPECT_TRUE(out[0].reclaimed);  // the oldest of its connection
  EXPECT_TRUE(out[2].reclaimed);
  budget.Tick();  // nothing more is reclaimed while those are on their way
  reclaimed = 0;
  for (FakeCall& c : out) reclaimed += c.reclaimed ? 1 : 0;
  EXPECT_EQ(reclaimed, 2);
  for (size_t i : {size_t{0}, size_t{2}}) budget.Taken(&out[i].hold, &out[i]);
  EXPECT_EQ(honest.over, std::optional<bool>(true));
  for (FakeCall& c : out) EXPECT_FALSE(c.ended_late);
  for (FakeCall& c : out) budget.Leave(&c.hold);
  budget.Leave(&honest.hold);
}

TEST(CallBudgetTest, AnswersLeftUntakenEndTheirCallsAtTheAnswerTimeout) {
  CallBudgetOptions o = Options();
  o.answer_timeout = 0s;
  CallBudget budget(o);
  FakeCall a;
  budget.Join(&a.hold, "a", false);
  ASSERT_EQ(budget.Reserve(&a.hold, 300, &a), CallBudget::Outcome::kHeld);
  budget.Posted(&a.hold, &a, 100);
  EXPECT_EQ(budget.Held(), 100);
  budget.Tick();
  EXPECT_TRUE(a.ended_late);
  EXPECT_FALSE(a.reclaimed);
  budget.Taken(&a.hold, &a);
  EXPECT_EQ(budget.Held(), 0);
  budget.Leave(&a.hold);
}

struct FakeStream : SlotStream {
  void WaitOver(bool e) override { entered = e; }
  bool AwaitingClient() const override { return awaiting; }
  void Preempt() override { preempted = true; }
  std::optional<bool> entered;
  bool awaiting = true;
  bool preempted = false;
};

// Four addresses take every place; a fifth address's stream waits, and
// an address above its share loses its youngest stream that waits on its
// client; the freed place goes to the fifth.
TEST(StreamSlotsTest, AddressesShareThePlacesWhenOthersWait) {
  StreamSlots slots(32, 8, 1h);
  std::vector<FakeStream> held(32);
  for (size_t i = 0; i < held.size(); i++) {
    held[i].awaiting = i != 31;  // the youngest of d is busy with work of its own
    ASSERT_EQ(slots.Enter(&held[i], std::string(1, static_cast<char>('a' + i / 8))),
              StreamSlots::Outcome::kEntered);
  }
  FakeStream more_of_a;
  EXPECT_EQ(slots.Enter(&more_of_a, "a"), StreamSlots::Outcome::kWaiting);
  for (const FakeStream& s : held) EXPECT_FALSE(s.preempted);  // a at its cap: no one else waits
  FakeStream e;
  EXPECT_EQ(slots.Enter(&e, "e"), StreamSlots::Outcome::kWaiting);
  std::vector<size_t> preempted;
  for (size_t i = 0; i < held.size(); i++) {
    if (held[i].preempted) preempted.push_back(i);
  }
  ASSERT_EQ(preempted.size(), 1u);
  EXPECT_EQ(preempted[0], 30u);  // the youngest of the last address, waiting on its client
  slots.Leave(&held[30]);
  EXPECT_EQ(e.entered, std::optional<bool>(true));
  EXPECT_FALSE(more_of_a.entered.has_value());
  slots.Leave(&held[0]);
  EXPECT_EQ(more_of_a.entered, std::optional<bool>(true));
}

TEST(StreamSlotsTest, WaitsEndAtTheirTimeAndAtTheClose) {
  StreamSlots slots(1, 1, 0s);
  FakeStream a, b, c;
  ASSERT_EQ(slots.Enter(&a, "x"), StreamSlots::Outcome::kEntered);
  ASSERT_EQ(slots.Enter(&b, "y"), StreamSlots::Outcome::kWaiting);
  a.awaiting = false;
  slots.Tick();
  EXPECT_EQ(b.entered, std::optional<bool>(false));
  EXPECT_FALSE(a.preempted);
  StreamSlots closing(1, 1, 1h);
  ASSERT_EQ(closing.Enter(&b, "y"), StreamSlots::Outcome::kEntered);
  ASSERT_EQ(closing.Enter(&c, "z"), StreamSlots::Outcome::kWaiting);
  std::vector<SlotStream*> running;
  closing.Close([&](SlotStream* s) { running.push_back(s); });
  EXPECT_EQ(running, std::vector<SlotStream*>{&b});
  EXPECT_EQ(c.entered, std::optional<bool>(false));
  EXPECT_EQ(closing.Enter(&c, "z"), StreamSlots::Outcome::kRefused);
}

}  // namespace
}  // namespace brindlow::api
