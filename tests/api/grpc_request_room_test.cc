// The room the requests of running gRPC calls take (RequestRoom): who waits
// for it, and when the freed requests go back to the system.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "api/grpc/internal/request_room.h"

namespace brindlow::api {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

auto Never() {
  return [] { return false; };
}

// A connection that holds none takes room past the limit; one that holds
// some waits while the limit is used up, until its call gives up.
TEST(RequestRoomTest, OnlyAConnectionThatHoldsSomeWaits) {
  RequestRoom room(10 * kMiB);
  ASSERT_TRUE(room.Take("a:1", 8 * kMiB, 0, Never()));
  EXPECT_TRUE(room.Take("b:1", 8 * kMiB, 0, Never())) << "b holds none";
  int asked = 0;
  EXPECT_FALSE(room.Take("a:1", kMiB, 0, [&] { return ++asked >= 2; })) << "a holds some and the limit is used up";
  EXPECT_GE(asked, 2);
  EXPECT_TRUE(room.Take("a:1", kMiB, 8 * kMiB, Never())) << "the asking call's own bytes are not its connection's";
  room.Give("b:1", 8 * kMiB);
  EXPECT_TRUE(room.Take("a:1", kMiB, 0, Never())) << "b gave its room back";
}

// Under a steady flood the bytes held never drain, yet the freed requests
// go back each time a limit's worth was given back; a burst that drains
// gives them back too.
TEST(RequestRoomTest, FreedRequestsGoBackAsTheyPassTheLimit) {
  struct Step {
    int64_t take, give;
    bool trim;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const int64_t limit = 64 * kMiB;
  const Case cases[] = {
      // 40 MiB stay held throughout; 8 MiB come and go.
      {"a steady flood",
       {{40 * kMiB, 0, false}, {8 * kMiB, 8 * kMiB, false}, {8 * kMiB, 8 * kMiB, false}, {8 * kMiB, 8 * kMiB, false},
        {8 * kMiB, 8 * kMiB, false}, {8 * kMiB, 8 * kMiB, false}, {8 * kMiB, 8 * kMiB, false},
        {8 * kMiB, 8 * kMiB, false}, {8 * kMiB, 8 * kMiB, true}, {8 * kMiB, 8 * kMiB, false}}},
      {"a burst that drains", {{16 * kMiB, 0, false}, {0, 12 * kMiB, false}, {0, 2 * kMiB, true}}},
      {"small requests", {{kMiB, kMiB, false}, {kMiB, kMiB, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestRoom room(limit);
    // Each step's bytes on a connection of their own, so none waits.
    int i = 0;
    for (const Step& s : c.steps) {
      const std::string conn = "c:" + std::to_string(i++);
      if (s.take > 0) {
        ASSERT_TRUE(room.Take(conn, s.take, 0, Never()));
      }
      if (s.give > 0) {
        EXPECT_EQ(room.Give(s.take > 0 ? conn : "c:0", s.give), s.trim) << "step " << i;
      }
    }
  }
}

}  // namespace
}  // namespace brindlow::api
