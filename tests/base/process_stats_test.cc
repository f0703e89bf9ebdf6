// Process figures from /proc status texts and the running process.
#include "base/process_stats.h"

#include <gtest/gtest.h>

namespace brindlow {
namespace {

// A name matches only the whole key before the colon, so VmRS misses VmRSS. A kB value is
// multiplied by 1024, a plain count is taken as is, and a non-numeric value counts as not found.
TEST(ProcessStatsTest, StatusValues) {
  const std::string status =
      "Name:\tbrindlow\nVmPeak:\t  123 kB\nVmRSS:\t    4096 kB\nThreads:\t7\nVmRSSX:\t1\nBad:\tx kB\n";
  struct Case {
    std::string name;
    bool found;
    uint64_t want;
  } cases[] = {
      {"VmRSS", true, 4096 * 1024}, {"Threads", true, 7}, {"VmPeak", true, 123 * 1024},
      {"VmRS", false, 0},           {"Bad", false, 0},    {"Missing", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(ProcStatusValue(status, c.name, &v), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(v, c.want) << c.name;
    }
  }
  uint64_t v = 0;
  // A value too wide for uint64 is reported as not found rather than wrapped.
  EXPECT_FALSE(ProcStatusValue("VmRSS:\t99999999999999999999 kB\n", "VmRSS", &v));
}

TEST(ProcessStatsTest, TheRunningProcess) {
  EXPECT_GE(ProcessThreadCount(), 1);
  EXPECT_GT(ReadProcessMemory().sys_bytes, 0u);
}

}  // namespace
}  // namespace brindlow
