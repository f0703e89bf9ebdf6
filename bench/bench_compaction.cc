// Compaction and publication benchmarks on Fashion-MNIST, segment limit
// 10,000 (m 16, ef_construction 64, ef_search 64), one run each:
//
//  1. Search rate (k 10, two search threads) while a compaction merges two
//     half-deleted segments, over the rate of the same index idle.
//  2. BuildAndPublishBatch32 of the training vectors against AddBatch32 of
//     the same vectors.
//  3. Publishing a 10,000-vector segment with fresh IDs into an index of 50
//     sealed segments against publishing it into an index of one.
//
//   bench_compaction [vectors]   (default 60000: the whole training set)
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fashion_mnist.h"
#include "index/ann/format/snapshot.h"
#include "index/ann/segmented/segmented_index.h"

namespace {

using brindlow::Error;
using brindlow::ann::GraphIndex;
using brindlow::ann::BatchVector32;
using brindlow::ann::Options;
using brindlow::ann::Neighbor;
using brindlow::ann::SegmentedIndex;
using brindlow::bench::Dataset;
using Clock = std::chrono::steady_clock;

// Segment limit for every SegmentedIndex here, and also the row and ID count of the prebuilt graph
// that WithIDsFrom rewrites.
constexpr int64_t kLimit = 10000;
constexpr int kK = 10;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Counts processors in this process's affinity mask, reporting 1 if the mask can't be read; only
// the printed note uses it.
size_t Processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  return static_cast<size_t>(std::max(1, CPU_COUNT(&set)));
}

Options BenchOptions() {
  Options o;
  o.m = 16;
  o.ef_construction = 64;
  o.ef_search = 64;
  return o;
}

// IDs run from first_id regardless of the row index: Rows(base, 10000, 10000, 0) takes rows 10000
// to 19999 under IDs 0 to 9999.
std::vector<BatchVector32> Rows(const Dataset& d, size_t first, size_t count, int64_t first_id) {
  std::vector<BatchVector32> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const float* r = d.Row(first + i);
    out.push_back(BatchVector32{first_id + static_cast<int64_t>(i), std::vector<float>(r, r + d.dim)});
  }
  return out;
}

// Any failing step ends the program with status 1, so a printed figure means every step behind it
// succeeded.
void Check(const Error& err, const char* what) {
  if (!err.ok()) {
    std::fprintf(stderr, "bench_compaction: %s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

// Queries per second of two threads searching until *stop holds, or for
// `seconds` without a stop flag.
double SearchRate(SegmentedIndex& idx, const std::vector<std::vector<double>>& queries, double seconds,
                  const std::atomic<bool>* stop) {
  // Counts searches finished by both threads together; end is the threads' own stop flag, raised
  // once the wait below ends.
  std::atomic<uint64_t> done{0};
  std::atomic<bool> end{false};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Neighbor> out;
      // Thread t starts at query t and steps by two, so the pair interleaves queries 0,2,4 and
      // 1,3,5, wrapping past the end.
      for (size_t i = t; !end.load(std::memory_order_relaxed); i += 2) {
        Check(idx.Search(queries[i % queries.size()], {.k = kK}, out), "search");
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  // Polls every millisecond: with a stop flag the seconds argument is ignored, otherwise the wait
  // ends after that many seconds.
  for (;;) {
    if (stop != nullptr ? stop->load() : Seconds(start) >= seconds) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  end = true;
  for (auto& th : threads) th.join();
  return static_cast<double>(done.load()) / Seconds(start);
}

void SearchDuringCompaction(const Dataset& base, const std::vector<std::vector<double>>& queries) {
  SegmentedIndex idx(BenchOptions(), kLimit);
  idx.SetQuietPeriodForTesting(std::chrono::milliseconds(0));
  // 2 * kLimit rows with IDs 0 to 19999 fill two segments; deleting each even ID leaves both half
  // deleted.
  Check(idx.AddBatch32(Rows(base, 0, 2 * kLimit, 0)), "insert");
  for (int64_t id = 0; id < 2 * kLimit; id += 2) idx.DeleteVector(id);

  const double idle = SearchRate(idx, queries, 3.0, nullptr);
  idx.RequestConsolidation();
  while (!idx.CompactionRunningForTesting()) std::this_thread::yield();
  std::atomic<bool> finished{false};
  // Raises finished once the compaction stops running, which ends the busy SearchRate below.
  std::thread watcher([&] {
    while (idx.CompactionRunningForTesting()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    finished = true;
  });
  const auto start = Clock::now();
  const double busy = SearchRate(idx, queries, 0.0, &finished);
  const double run_seconds = Seconds(start);
  watcher.join();
  std::printf("Search during a compaction of two half-deleted segments (%zu usable processors):\n", Processors());
  std::printf("  idle %.0f queries/s, during the %.2f s run %.0f queries/s: ratio %.3f (target >= 0.7%s)\n", idle,
              run_seconds, busy, busy / idle, Processors() >= 4 ? "" : ", needs 4 processors");
  std::printf("  sealed segments after the run: %lld\n", static_cast<long long>(idx.SegmentCount()));
}

// Rows are copied once outside the timers, and each index lives only in its block, so one is alive
// at a time and only the batch call is timed.
void PublishAgainstInsert(const Dataset& base, size_t n) {
  const std::vector<BatchVector32> rows = Rows(base, 0, n, 0);
  double insert = 0, publish = 0;
  {
    SegmentedIndex idx(BenchOptions(), kLimit);
    const auto start = Clock::now();
    Check(idx.AddBatch32(rows), "AddBatch32");
    insert = Seconds(start);
  }
  {
    SegmentedIndex idx(BenchOptions(), kLimit);
    const auto start = Clock::now();
    Check(idx.BuildAndPublishBatch32(rows), "BuildAndPublishBatch32");
    publish = Seconds(start);
  }
  std::printf("Batch of %zu vectors: AddBatch32 %.2f s, BuildAndPublishBatch32 %.2f s: ratio %.3f (target <= 1.15)\n",
              n, insert, publish, publish / insert);
}

// The IDs of a float "BRANN004" snapshot start at byte 74: shifting them
// gives the same segment under fresh IDs without building it again.
std::vector<uint8_t> WithIDsFrom(std::vector<uint8_t> bytes, int64_t n, int64_t first) {
  // bytes is a copy, so the caller's snapshot stays as built; ID i goes to byte 74 + 8i, e.g.
  // first 1,000,000 and i 3 write 1,000,003 at byte 98.
  for (int64_t i = 0; i < n; ++i) {
    const int64_t id = first + i;
    std::memcpy(bytes.data() + 74 + 8 * i, &id, 8);  // little-endian host
  }
  return bytes;
}

void PublishIntoManySegments(const Dataset& base) {
  constexpr int kReps = 3;
  // kSmall rows per filled batch: 50 batches cover rows 0 to 9999 under the same IDs, and the
  // prebuilt segment takes the next 10,000 rows.
  constexpr int64_t kSmall = 200;
  // The prebuilt segment: 10,000 vectors after the ones the indexes hold.
  GraphIndex prebuilt(BenchOptions(), kLimit);
  for (const auto& v : Rows(base, 50 * kSmall, kLimit, 0)) Check(prebuilt.AddVector32(v.id, v.values), "build");
  // Check exits if marshalling failed, so bytes.value() below is only read on success.
  auto bytes = MarshalCompactBinary(prebuilt);
  Check(bytes.error(), "marshal");

  auto fill = [&](SegmentedIndex& idx, int segments) {
    for (int s = 0; s < segments; ++s) {
      Check(idx.BuildAndPublishBatch32(Rows(base, s * kSmall, kSmall, s * kSmall)), "fill");
    }
  };
  double one = 1e9, many = 1e9;
  for (int rep = 0; rep < kReps; ++rep) {
    // Fresh IDs from 1,000,000 times the rep number, past the filled IDs 0 to 9999 and the
    // prebuilt's own 0 to 9999.
    const int64_t first = 1000000 * (rep + 1);
    for (int segments : {1, 50}) {
      SegmentedIndex idx(BenchOptions(), kLimit);
      fill(idx, segments);
      // The ID rewrite happens before the timer, so only the publish is timed.
      std::vector<uint8_t> copy = WithIDsFrom(bytes.value(), kLimit, first);
      const auto start = Clock::now();
      Check(idx.PublishPrebuiltSnapshot(std::move(copy)), "publish");
      const double t = Seconds(start);
      (segments == 1 ? one : many) = std::min(segments == 1 ? one : many, t);
    }
  }
  std::printf("Publishing a %lld-vector snapshot (best of %d): into 1 sealed segment %.1f ms, into 50 %.1f ms: "
              "ratio %.3f (target <= 1.5)\n",
              static_cast<long long>(kLimit), kReps, 1e3 * one, 1e3 * many, many / one);
}

}  // namespace

int main(int argc, char** argv) {
  Dataset base, qset;
  std::string err;
  if (!brindlow::bench::LoadFashionMNIST("train", &base, &err) ||
      !brindlow::bench::LoadFashionMNIST("t10k", &qset, &err)) {
    std::fprintf(stderr, "bench_compaction: %s\n", err.c_str());
    return 1;
  }
  size_t n = base.rows;
  // The count is held between 2 * kLimit and the training rows: an argument of 5000, or one atoll
  // reads as 0, becomes 20000.
  if (argc > 1) n = std::min(n, static_cast<size_t>(std::max<int64_t>(2 * kLimit, std::atoll(argv[1]))));
  std::vector<std::vector<double>> queries;
  for (size_t i = 0; i < 1000 && i < qset.rows; ++i) queries.emplace_back(qset.Row(i), qset.Row(i) + qset.dim);

  SearchDuringCompaction(base, queries);
  PublishAgainstInsert(base, n);
  PublishIntoManySegments(base);
  return 0;
}
