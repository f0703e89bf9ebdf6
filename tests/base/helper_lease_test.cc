// Helper places are shared by every call in the process: a lease takes what
// is free without waiting, gives it back when it goes, and RunParts runs
// every part once, on the caller and at most the leased helpers.
#include "base/helper_lease.h"

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/processors.h"
#include "gtest/gtest.h"

namespace brindlow {
namespace {

TEST(HelperLeaseTest, LeasesShareTheProcessorsAndGiveThemBack) {
  ScopedUsableProcessors processors(4);
  {
    HelperLease a(3);
    EXPECT_EQ(a.count(), 3u);
    {
      HelperLease b(3);
      EXPECT_EQ(b.count(), 1u) << "only what a left";
      HelperLease c(1);
      EXPECT_EQ(c.count(), 0u) << "none left: never waits";
    }
    HelperLease d(2);
    EXPECT_EQ(d.count(), 1u) << "b's place came back";
  }
  HelperLease e(9);
  EXPECT_EQ(e.count(), 4u) << "all came back, no more than the processors";
}

TEST(HelperLeaseTest, RunPartsRunsEachPartOnceOnTheCallerAndTheLeasedHelpers) {
  ScopedUsableProcessors processors(3);
  struct Case {
    size_t want, parts;
  };
  for (const Case k : {Case{0, 5}, Case{2, 3}, Case{2, 7}, Case{3, 1}, Case{2, 0}}) {
    SCOPED_TRACE(::testing::Message() << k.want << " wanted, " << k.parts << " parts");
    HelperLease lease(k.want);
    std::mutex mu;
    std::vector<int> runs(k.parts, 0);
    std::set<std::thread::id> threads;
    RunParts(lease, k.parts, [&](size_t p) {
      std::lock_guard lock(mu);
      runs[p]++;
      threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(runs, std::vector<int>(k.parts, 1));
    EXPECT_LE(threads.size(), lease.count() + 1);
    if (k.parts > 0) {
      EXPECT_TRUE(threads.count(std::this_thread::get_id())) << "the caller runs part 0";
    }
  }
}

}  // namespace
}  // namespace brindlow
