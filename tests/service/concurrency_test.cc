// Writers, deleters, searchers and readers on one service at once. Run under
// ThreadSanitizer (make tsan) to check the locking.
#include <atomic>
#include <thread>

#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::MustOpen;
using testing::SmallOptions;
using testing::TempDir;

void Hammer(const std::string& mode) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.search_mode = mode;
  o.snapshot_every = 10;
  o.ann_eval_sample_rate = 10;
  auto s = MustOpen(o);
  constexpr int kWriters = 2, kBatches = 16, kBatch = 10;

  std::atomic<bool> writing{true};
  std::atomic<int> search_errors{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) {
    threads.emplace_back([&, w] {
      for (int b = 0; b < kBatches; b++) {
        std::vector<index::Vector> batch;
        for (int i = 0; i < kBatch; i++) {
          double x = w * 1000 + b * kBatch + i;
          batch.push_back({"w" + std::to_string(w) + "-" + std::to_string(b) + "-" + std::to_string(i),
                           {x, x / 2, 1, 0}, {}});
        }
        EXPECT_TRUE(s->AddVectors(batch).ok());
        // Every other batch loses its first vector again.
        if (b % 2 == 0) {
          EXPECT_TRUE(s->DeleteVector(batch[0].id).ok());
        }
      }
    });
  }
  for (int r = 0; r < 3; r++) {
    threads.emplace_back([&, r] {
      while (writing.load()) {
        double x = r * 300;
        if (!s->Search({x, x / 2, 1, 0}, 5).ok()) search_errors++;
        if (!s->SearchBatch({{"", {x, 1, 1, 0}, {}, 3}, {"", {}, {1, 2, 3, 4}, 2}}).ok()) search_errors++;
      }
    });
  }
  threads.emplace_back([&] {
    while (writing.load()) {
      core::ListVectorsPage page = s->ListVectorsPage({"", 7, false});
      std::string cursor = page.next_cursor;
      while (!cursor.empty()) cursor = s->ListVectorsPage({cursor, 7, true}).next_cursor;
      (void)s->Stats();
      (void)s->VectorCount();
      (void)s->GetVector("w0-1-3");
    }
  });
  for (int w = 0; w < kWriters; w++) threads[w].join();
  writing = false;
  for (size_t i = kWriters; i < threads.size(); i++) threads[i].join();

  EXPECT_EQ(search_errors.load(), 0);
  const int want = kWriters * (kBatches * kBatch - kBatches / 2);
  EXPECT_EQ(*s->VectorCount(), want);
  EXPECT_EQ(s->ListVectors().size(), static_cast<size_t>(want));
  ASSERT_TRUE(s->Close().ok());

  // Everything acknowledged is there after a restart.
  o.search_mode = "exact";
  auto again = MustOpen(o);
  EXPECT_EQ(*again->VectorCount(), want);
  auto r = again->Search({1001, 500.5, 1, 0}, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].id, "w1-0-1");
}

TEST(ServiceConcurrency, WritersAndSearchersExact) { Hammer("exact"); }
TEST(ServiceConcurrency, WritersAndSearchersANN) { Hammer("ann"); }

}  // namespace
}  // namespace brindlow::core
