// A segmented search fans out over pooled threads that it starts on first
// use. A system that refuses new threads must leave the search to the
// calling thread, with the same answer.
#include "common/thread_refusal.h"
#include "index/ann/segmented/segmented_test_util.h"

namespace brindlow::ann {
namespace {

using brindlow::testing::ThreadRefusal;
using testing::Batch32;
using testing::MakeIndex;
using testing::RandomVectors;

TEST(SegmentSearchThreads, SearchRunsOnTheCallerWhenThreadsAreRefused) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: no pool threads";
  auto idx = MakeIndex(20);
  const auto data = RandomVectors(110, 8, 3);
  ASSERT_TRUE(idx->AddBatch32(Batch32(data, 0)).ok());
  ASSERT_GE(testing::SealedNodes(*idx).size(), 5u);

  const std::vector<double>& query = data[42];
  std::vector<Neighbor> refused_answer;
  int refused = 0;
  {
    // The pool has no thread yet: this search asks for them and gets none.
    ThreadRefusal refuse;
    ASSERT_TRUE(idx->Search(query, {.k = 5}, refused_answer).ok());
    refused = refuse.refused();
  }
  EXPECT_GT(refused, 0) << "the search never asked for a thread";
  std::vector<Neighbor> answer;
  ASSERT_TRUE(idx->Search(query, {.k = 5}, answer).ok());
  ASSERT_EQ(refused_answer.size(), answer.size());
  for (size_t i = 0; i < answer.size(); i++) {
    EXPECT_EQ(refused_answer[i].id, answer[i].id);
    EXPECT_EQ(refused_answer[i].distance, answer[i].distance);
  }
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(answer[0].id, 42);
}

}  // namespace
}  // namespace brindlow::ann
