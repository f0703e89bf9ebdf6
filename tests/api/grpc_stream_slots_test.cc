// The places of the peer transfer's streams (StreamSlots), shared fairly
// between the client addresses that want them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/grpc/internal/stream_slots.h"

namespace brindlow::api {
namespace {

using namespace std::chrono_literals;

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
