/*
 * Checks Context cancellation. A fresh Context is live and a short wait times out. A Cancel from
 * another thread wakes a long WaitFor early. Afterwards Done, Err and zero-length waits all report
 * the cancellation.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace brindlow {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelEndsWaitsAndSetsErr) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().ok());
  EXPECT_FALSE(ctx.WaitFor(1ms));  // the timeout, not a cancellation

  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.WaitFor(1h));
  // A one-minute bound against a one-hour wait shows the wake came from Cancel, not from the
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1min);
  canceller.join();

  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled));
  EXPECT_EQ(ctx.Err().message(), "context canceled");
  ctx.Cancel();  // twice is harmless
  EXPECT_TRUE(ctx.WaitFor(0ms));
}

}  // namespace
}  // namespace brindlow
