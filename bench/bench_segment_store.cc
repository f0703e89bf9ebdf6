// The segment store and its delta log, measured in one run against the
// plain system calls and the single-file store that bound them:
//   - delta log: AppendBatch of 1,000 x 784 values against writing and
//     fsyncing the same bytes to a plain file (target: at least 0.8x the
//     rate); opening a log of about 1 GB with a trusted side file against the
//     scanning open (target: at most 1/100 of its time);
//   - ingest of Fashion-MNIST in batches of 1,000, memory and table mode,
//     against the single-file store (target: at least 0.35x its vectors per
//     second; the segment store writes each vector twice, segment and log);
//   - single-vector commits: the fsyncs of one commit, and the latency at 10
//     and at 2,000 listed files (target: at most 2x apart).
//
//   bench_segment_store [stored-count [log-megabytes [directory]]]
//   (defaults: all 60,000 vectors, a 1,024 MB log, and a fresh directory
//   under the system's temporary one)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_result.h"
#include "plain_writes.h"
#include "common/fault_file_system.h"
#include "core/storage/delta_wal.h"
#include "core/storage/file_vector_store.h"
#include "core/storage/segment_vector_store.h"
#include "fashion_mnist.h"

namespace {

using namespace brindlow;
using Clock = std::chrono::steady_clock;

constexpr size_t kBatch = 1000;
constexpr int kPasses = 3;  // best of: the machine may be shared

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_segment_store: %s\n", what.c_str());
  std::exit(1);
}

std::string ID(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "fm-%05zu", i + 1);
  return buf;
}

double TimeLogAppends(const std::vector<std::vector<core::DeltaRecord>>& batches, const std::string& path) {
  std::filesystem::remove(path);
  std::filesystem::remove(path + ".offset");
  auto log = core::OpenDeltaWAL(path);
  if (!log.ok()) Fail("open log: " + log.error().message());
  ::sync();
  const auto start = Clock::now();
  for (const auto& b : batches) {
    if (auto got = (*log)->AppendBatch(b); !got.ok()) Fail("append: " + got.error().message());
  }
  return Seconds(start);
}

double TimeLogOpen(const std::string& path, uint64_t want_next) {
  const auto start = Clock::now();
  auto log = core::OpenDeltaWAL(path);
  const double secs = Seconds(start);
  if (!log.ok()) Fail("open log: " + log.error().message());
  if ((*log)->CurrentOffset() != want_next) Fail("the log open found the wrong offset");
  return secs;
}

template <typename Open>
double TimeStoreIngest(const std::vector<std::vector<index::Vector>>& batches, const std::string& dir, Open open) {
  std::filesystem::remove_all(dir);
  std::shared_ptr<core::VectorStore> store = open(dir);
  ::sync();
  const auto start = Clock::now();
  for (const auto& b : batches) {
    if (Error err = store->UpsertVectors(b); !err.ok()) Fail("upsert: " + err.message());
  }
  const double secs = Seconds(start);
  if (Error err = store->Close(); !err.ok()) Fail("close: " + err.message());
  return secs;
}

std::shared_ptr<core::VectorStore> OpenSegment(const std::string& dir, uint64_t capacity, FileSystem* fs = nullptr) {
  auto s = core::NewSegmentVectorStore(dir, {.location_capacity = capacity, .file_system = fs});
  if (!s.ok()) Fail("open segment store: " + s.error().message());
  return *s;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Dataset train;
  std::string err;
  if (!bench::LoadFashionMNIST("train", &train, &err)) Fail(err);
  const size_t rows = argc > 1 ? std::min<size_t>(std::atol(argv[1]), train.rows) : train.rows;
  const uint64_t log_mb = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const std::string root =
      argc > 3 ? std::string(argv[3])
               : (std::filesystem::temp_directory_path() / ("bench-segment-store-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(root);
  std::printf("Fashion-MNIST: %zu vectors x %zu, batches of %zu, in %s\n", rows, train.dim, kBatch, root.c_str());

  std::vector<std::vector<index::Vector>> batches;
  std::vector<std::vector<core::DeltaRecord>> deltas;
  for (size_t from = 0; from < rows; from += kBatch) {
    std::vector<index::Vector> b;
    std::vector<core::DeltaRecord> d;
    for (size_t i = from; i < std::min(rows, from + kBatch); i++) {
      b.push_back({ID(i), std::vector<double>(train.Row(i), train.Row(i) + train.dim), {}});
      d.push_back({0, ID(i), false, std::vector<float>(train.Row(i), train.Row(i) + train.dim)});
    }
    batches.push_back(std::move(b));
    deltas.push_back(std::move(d));
  }

  // ---- delta log appends against plain writes of the same bytes ----
  {
    std::vector<std::string> bytes;
    uint64_t offset = 0;
    for (const auto& d : deltas) {
      std::string buf;
      for (core::DeltaRecord r : d) {
        r.offset = ++offset;
        if (Error e = core::AppendDeltaBinaryRecord(buf, r); !e.ok()) Fail("encode: " + e.message());
      }
      bytes.push_back(std::move(buf));
    }
    const std::string log_path = root + "/append.wal";
    const std::string plain_path = root + "/plain.dat";
    double log_s = 1e30, plain_s = 1e30;
    for (int pass = 0; pass < kPasses; pass++) {
      if (pass % 2 == 0) log_s = std::min(log_s, TimeLogAppends(deltas, log_path));
      plain_s = std::min(plain_s, bench::TimePlainWrites(bytes, plain_path));
      if (pass % 2 == 1) log_s = std::min(log_s, TimeLogAppends(deltas, log_path));
    }
    std::printf("delta log AppendBatch:            %8.3f s  (%8.0f records/s)\n", log_s, rows / log_s);
    std::printf("plain write + fsync:              %8.3f s  (%8.0f records/s)\n", plain_s, rows / plain_s);
    bench::PrintResult("delta_wal_append_rate_vs_plain", plain_s / log_s, 0.8, bench::Bar::kAtLeast);
    std::filesystem::remove(log_path);
    std::filesystem::remove(log_path + ".offset");
    std::filesystem::remove(plain_path);
  }

  // ---- opening a large log: trusted side file against the scan ----
  {
    const std::string path = root + "/large.wal";
    uint64_t next = 0;
    {
      auto log = core::OpenDeltaWAL(path);
      if (!log.ok()) Fail("open log: " + log.error().message());
      // Big batches build it quickly; the open does not care how it was written.
      std::vector<core::DeltaRecord> big;
      for (const auto& d : deltas) big.insert(big.end(), d.begin(), d.end());
      while (std::filesystem::file_size(path) < log_mb << 20) {
        auto got = (*log)->AppendBatch(big);
        if (!got.ok()) Fail("append: " + got.error().message());
        next = got->back();
      }
    }
    const uint64_t size = std::filesystem::file_size(path);
    double trusted_s = 1e30, scan_s = 1e30;
    for (int pass = 0; pass < kPasses; pass++) {
      trusted_s = std::min(trusted_s, TimeLogOpen(path, next));
      std::filesystem::remove(path + ".offset");
      scan_s = std::min(scan_s, TimeLogOpen(path, next));  // rewrites the side file
    }
    std::printf("open of a %.0f MB log, trusted:    %8.4f s\n", size / 1e6, trusted_s);
    std::printf("open of a %.0f MB log, scanning:   %8.4f s\n", size / 1e6, scan_s);
    bench::PrintResult("delta_wal_trusted_open_vs_scan", trusted_s / scan_s, 0.01, bench::Bar::kAtMost);
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".offset");
  }

  // ---- ingest against the single-file store ----
  {
    const std::string dir = root + "/ingest";
    auto file_store = [](const std::string& d) -> std::shared_ptr<core::VectorStore> {
      auto s = core::NewFileVectorStoreWithOptions(d, {.sync_every = 1});
      if (!s.ok()) Fail("open file store: " + s.error().message());
      return *s;
    };
    const uint64_t capacity = std::max<uint64_t>(2 * rows, 8);
    double file_s = 1e30, memory_s = 1e30, table_s = 1e30;
    for (int pass = 0; pass < kPasses; pass++) {
      file_s = std::min(file_s, TimeStoreIngest(batches, dir, file_store));
      memory_s = std::min(memory_s, TimeStoreIngest(batches, dir, [](const std::string& d) { return OpenSegment(d, 0); }));
      table_s = std::min(table_s,
                         TimeStoreIngest(batches, dir, [&](const std::string& d) { return OpenSegment(d, capacity); }));
    }
    std::printf("ingest, single-file store:        %8.3f s  (%8.0f vectors/s)\n", file_s, rows / file_s);
    std::printf("ingest, segment store, memory:    %8.3f s  (%8.0f vectors/s)\n", memory_s, rows / memory_s);
    std::printf("ingest, segment store, table:     %8.3f s  (%8.0f vectors/s)\n", table_s, rows / table_s);
    bench::PrintResult("segment_store_memory_ingest_vs_file_store", file_s / memory_s, 0.35, bench::Bar::kAtLeast);
    bench::PrintResult("segment_store_table_ingest_vs_file_store", file_s / table_s, 0.35, bench::Bar::kAtLeast);
    std::filesystem::remove_all(dir);
  }

  // ---- single-vector commits at 10 and at 2,000 listed files ----
  {
    const std::string dir = root + "/single";
    std::filesystem::remove_all(dir);
    testing::FaultFileSystem fs;
    std::shared_ptr<core::VectorStore> store = OpenSegment(dir, 8192, &fs);
    constexpr int kTimed = 40;
    size_t next_row = 0;
    auto commit = [&] {
      const size_t i = next_row++ % rows;
      index::Vector v{ID(i), std::vector<double>(train.Row(i), train.Row(i) + train.dim), {}};
      if (Error e = store->UpsertVector(v); !e.ok()) Fail("upsert: " + e.message());
    };
    auto timed = [&](const char* label) {
      const int syncs = fs.Count(testing::FileOp::kSync) + fs.Count(testing::FileOp::kSyncDir);
      const auto start = Clock::now();
      for (int i = 0; i < kTimed; i++) commit();
      const double per = Seconds(start) / kTimed;
      const double fsyncs =
          static_cast<double>(fs.Count(testing::FileOp::kSync) + fs.Count(testing::FileOp::kSyncDir) - syncs) / kTimed;
      std::printf("single-vector commit at %s files: %8.3f ms, %.1f fsyncs\n", label, per * 1e3, fsyncs);
      return per;
    };
    // One listed file per commit (no compaction runs here).
    while (next_row < 10) commit();
    const double at10 = timed("10");
    while (next_row < 2000) commit();
    const double at2000 = timed("2,000");
    bench::PrintResult("segment_store_commit_latency_2000_vs_10", at2000 / at10, 2.0, bench::Bar::kAtMost);
    if (store->DiskStats().segments != next_row) Fail("a commit did not list one file");
    if (Error e = store->Close(); !e.ok()) Fail("close: " + e.message());
    std::filesystem::remove_all(dir);
  }

  if (argc <= 3) std::filesystem::remove_all(root);
  return 0;
}
