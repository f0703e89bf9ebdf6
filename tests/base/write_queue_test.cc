// The write queue's groups: writers that queue while a group runs go in
// the next group together, in arrival order, at most max_group at a time,
// and each caller gets the answer the leader set for its own entry.
#include "base/write_queue.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/gate.h"
#include "gtest/gtest.h"

namespace brindlow {
namespace {

struct Tagged : WriteQueue::Entry {
  int tag = 0;
};

// Runs the groups of a queue, remembering each group's tags; the first run
// waits until released, so that writers pile up behind it.
class Runner {
 public:
  // The queue runs one group at a time, so only the first run sees no
  // groups yet.
  void operator()(std::span<WriteQueue::Entry* const> group) {
    if (groups().empty()) gate.Enter();
    std::vector<int> tags;
    for (WriteQueue::Entry* e : group) {
      const int tag = static_cast<Tagged*>(e)->tag;
      tags.push_back(tag);
      e->result = tag % 2 == 0 ? Error() : Error::New(ErrorCode::kIOError, "write " + std::to_string(tag));
    }
    std::lock_guard lock(mu_);
    groups_.push_back(std::move(tags));
  }
  std::vector<std::vector<int>> groups() {
    std::lock_guard lock(mu_);
    return groups_;
  }

  testing::Gate gate;

 private:
  std::mutex mu_;
  std::vector<std::vector<int>> groups_;
};

TEST(WriteQueue, WritersQueuedBehindARunningGroupRunTogetherWithTheirOwnAnswers) {
  struct Case {
    size_t max_group;
    int followers;
    std::vector<size_t> sizes;  // of the groups after the first
  };
  const Case cases[] = {
      {64, 7, {7}},
      {3, 7, {3, 3, 1}},
      {1, 3, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_group);
    WriteQueue queue(c.max_group);
    Runner runner;
    auto submit = [&](int tag) {
      Tagged entry;
      entry.tag = tag;
      return queue.Submit(entry, [&](std::span<WriteQueue::Entry* const> group) { runner(group); });
    };
    Error first;
    std::thread leader([&] { first = submit(0); });
    EXPECT_TRUE(runner.gate.WaitEntered());
    std::vector<Error> results(c.followers);
    std::vector<std::thread> threads;
    for (int i = 0; i < c.followers; i++) {
      threads.emplace_back([&, i] { results[i] = submit(i + 1); });
      // One at a time, so the arrival order is the tag order.
      while (queue.Queued() < static_cast<size_t>(i + 2)) std::this_thread::yield();
    }
    runner.gate.Open();
    leader.join();
    for (std::thread& t : threads) t.join();

    EXPECT_TRUE(first.ok());
    for (int i = 0; i < c.followers; i++) {
      const int tag = i + 1;
      if (tag % 2 == 0) {
        EXPECT_TRUE(results[i].ok()) << tag;
      } else {
        EXPECT_EQ(results[i].message(), "write " + std::to_string(tag));
      }
    }
    const std::vector<std::vector<int>> groups = runner.groups();
    ASSERT_EQ(groups.size(), 1 + c.sizes.size());
    EXPECT_EQ(groups[0], std::vector<int>{0});
    int next = 1;
    for (size_t g = 0; g < c.sizes.size(); g++) {
      std::vector<int> want;
      for (size_t j = 0; j < c.sizes[g]; j++) want.push_back(next++);
      EXPECT_EQ(groups[g + 1], want) << "group " << g + 1;
    }
    EXPECT_EQ(queue.Queued(), 0u);
  }
}

// Many writers at once, each run by whichever leader comes first: every
// write runs exactly once and every caller gets its own answer.
TEST(WriteQueue, EveryWriteRunsOnceUnderContention) {
  WriteQueue queue(16);
  std::atomic<int> running{0};
  std::vector<int> runs(400, 0);
  std::mutex runs_mu;
  auto run = [&](std::span<WriteQueue::Entry* const> group) {
    EXPECT_EQ(running.fetch_add(1), 0) << "two groups ran at once";
    for (WriteQueue::Entry* e : group) {
      const int tag = static_cast<Tagged*>(e)->tag;
      {
        std::lock_guard lock(runs_mu);
        runs[tag]++;
      }
      e->result = Error::New(ErrorCode::kInternal, std::to_string(tag));
    }
    running.fetch_sub(1);
  };
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; i++) {
        Tagged entry;
        entry.tag = t * 50 + i;
        Error got = queue.Submit(entry, run);
        if (got.message() != std::to_string(entry.tag)) wrong++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), 400);
}

}  // namespace
}  // namespace brindlow
