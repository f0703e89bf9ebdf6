// Writers, deleters, searchers and readers on one service at once. Run under
// ThreadSanitizer (make tsan) to check the locking.
#include <atomic>
#include <condition_variable>
#include <mutex>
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

// Exact scans hold the store's lock shared for their whole walk. With
// several clients scanning back to back there is always one inside, so a
// lock that lets new readers in while a writer waits never lets the writer
// in. The writes must complete while the searchers keep going; the bound is
// only there so a starved writer fails the test instead of hanging it.
TEST(ServiceConcurrency, WritersProgressUnderContinuousExactSearches) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.max_vector_dim = 64;
  auto s = MustOpen(o);
  constexpr int kDim = 64, kStored = 20000, kSearchers = 4, kWrites = 5;
  std::vector<index::Vector> batch;
  for (int i = 0; i < kStored; i++) {
    std::vector<double> v(kDim);
    for (int j = 0; j < kDim; j++) v[j] = (i * 31 + j * 7) % 97;
    batch.push_back({"s" + std::to_string(i), std::move(v), {}});
  }
  ASSERT_TRUE(s->AddVectors(batch).ok());

  std::atomic<bool> searching{true};
  std::atomic<int64_t> searches{0};
  std::atomic<int> search_errors{0};
  std::vector<std::thread> searchers;
  for (int t = 0; t < kSearchers; t++) {
    searchers.emplace_back([&, t] {
      std::vector<double> q(kDim, t);
      while (searching.load()) {
        if (!s->Search(q, 3).ok()) search_errors++;
        searches++;
      }
    });
  }
  // Let the scans overlap before the writer comes.
  while (searches.load() < 2 * kSearchers) std::this_thread::yield();

  std::mutex mu;
  std::condition_variable cv;
  int written = 0;
  std::thread writer([&] {
    for (int i = 0; i < kWrites; i++) {
      EXPECT_TRUE(s->AddVector("w" + std::to_string(i), std::vector<double>(kDim, 1000 + i)).ok());
      std::lock_guard lock(mu);
      written++;
      cv.notify_all();
    }
  });
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return written == kWrites; });
    EXPECT_EQ(written, kWrites) << "the writer starved behind " << searches.load() << " searches";
  }
  searching = false;
  for (std::thread& t : searchers) t.join();
  writer.join();
  EXPECT_EQ(search_errors.load(), 0);
  auto r = s->Search(std::vector<double>(kDim, 1000 + kWrites - 1), 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].id, "w" + std::to_string(kWrites - 1));
}

// Streams from several clients at once, with searches running: each batch
// is prepared outside the write lock, and every acknowledged batch is in
// the log, whole, after a restart.
TEST(ServiceConcurrency, StreamsAndSearches) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.search_mode = "ann";
  auto s = MustOpen(o);
  constexpr int kStreams = 3, kBatches = 12, kBatch = 20;
  std::atomic<bool> streaming{true};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kStreams; t++) {
    threads.emplace_back([&, t] {
      int b = 0;
      Error err = s->AddVectorsStream([&]() -> Result<std::optional<std::vector<index::Vector>>> {
        if (b == kBatches) return std::optional<std::vector<index::Vector>>();
        std::vector<index::Vector> batch;
        for (int i = 0; i < kBatch; i++) {
          const double x = t * 10000 + b * kBatch + i;
          batch.push_back({"t" + std::to_string(t) + "-" + std::to_string(b * kBatch + i), {x, x * 0.5, 1, 0.1}, {}});
        }
        b++;
        return std::optional(std::move(batch));
      });
      if (!err.ok()) errors++;
    });
  }
  threads.emplace_back([&] {
    while (streaming.load()) {
      if (!s->Search({100, 50, 1, 0.1}, 5).ok()) errors++;
      (void)s->GetVector("t1-3");
    }
  });
  for (int t = 0; t < kStreams; t++) threads[t].join();
  streaming = false;
  threads.back().join();
  EXPECT_EQ(errors.load(), 0);
  constexpr int kWant = kStreams * kBatches * kBatch;
  EXPECT_EQ(*s->VectorCount(), kWant);
  ASSERT_TRUE(s->Close().ok());

  // The three streams lie far apart on one line, which a graph need not
  // connect: the exact answer checks the values.
  o.search_mode = "exact";
  auto again = MustOpen(o);
  EXPECT_EQ(*again->VectorCount(), kWant);
  EXPECT_EQ(again->Stats().ann_nodes, kWant);
  auto r = again->Search({20005, 10002.5, 1, 0.1}, 1);
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->empty());
  EXPECT_EQ((*r)[0].id, "t2-5");
}

TEST(ServiceConcurrency, WritersAndSearchersExact) { Hammer("exact"); }
TEST(ServiceConcurrency, WritersAndSearchersANN) { Hammer("ann"); }

}  // namespace
}  // namespace brindlow::core
