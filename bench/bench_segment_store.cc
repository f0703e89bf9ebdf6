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
//     and at 2,000 listed files (target: at most 2x apart);
//   - RangeVectors32 over the stored files against reading the same files
//     front to back with plain reads (target: at least 0.5x the rate), and
//     the allocations a warm walk makes per record (target: none);
//   - single-vector commits while a compaction pass copies against idle
//     commits (target: at most 1.5x the latency);
//   - over the first 20,000 vectors (service-count): the restart of a
//     segment-store service, which rebuilds its segmented index, against
//     building that index from the same vectors directly (target: at most
//     1.3x the time), then exact searches through that service against a
//     memory-store service holding the same vectors (target: at least 0.6x
//     the queries per second).
//
//   bench_segment_store [stored-count [log-megabytes [directory [service-count]]]]
//   (defaults: all 60,000 vectors, a 1,024 MB log, a fresh directory under
//   the system's temporary one, and 20,000 vectors for the service)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <limits>
#include <thread>

#include "alloc_counter.h"
#include "bench_result.h"
#include "plain_writes.h"
#include "common/fault_file_system.h"
#include "core/service/internal/service.h"
#include "core/storage/internal/delta_wal.h"
#include "core/storage/file_vector_store.h"
#include "core/storage/segment_vector_store.h"
#include "core/storage/memory_vector_store.h"
#include "fashion_mnist.h"
#include "index/ann/segmented/segmented_index.h"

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

std::shared_ptr<core::SegmentVectorStore> OpenSegment(const std::string& dir, uint64_t capacity,
                                                     FileSystem* fs = nullptr) {
  auto s = core::NewSegmentVectorStore(dir, {.location_capacity = capacity, .file_system = fs});
  if (!s.ok()) Fail("open segment store: " + s.error().message());
  return *s;
}

// No compaction: the files stay as the writes made them.
void HoldCompaction(core::SegmentVectorStore& s) {
  s.SetCompactionForTesting(std::numeric_limits<size_t>::max(), core::kSegmentCompactBudgetBytes, nullptr);
}

// Reads every listed file front to back in 1 MiB reads, touching each byte.
double TimePlainReads(const std::string& dir, const std::vector<std::string>& files, uint64_t* checksum) {
  std::vector<char> buf(size_t{1} << 20);
  const auto start = Clock::now();
  for (const std::string& f : files) {
    const int fd = ::open((dir + "/" + f).c_str(), O_RDONLY);
    if (fd < 0) Fail("open " + f);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) Fail("read " + f);
      if (n == 0) break;
      for (ssize_t i = 0; i < n; i += 64) *checksum += static_cast<unsigned char>(buf[i]);
    }
    ::close(fd);
  }
  return Seconds(start);
}

core::ServiceOptions ServiceOptionsFor(const std::string& store, const std::string& path, size_t dim) {
  core::ServiceOptions o;
  o.max_vector_dim = static_cast<int64_t>(dim);
  o.max_k = 100;
  o.search_mode = "exact";
  o.vector_store = config::ParseStoreKind(store);
  o.vector_path = path;
  o.snapshot_path = path + "/snapshot.json";
  o.wal_path = path + "/wal.log";
  o.snapshot_every = 1 << 30;
  return o;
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
  const size_t service_rows = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 20000;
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
    std::shared_ptr<core::SegmentVectorStore> store = OpenSegment(dir, 8192, &fs);
    HoldCompaction(*store);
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

  // ---- RangeVectors32 against plain reads of the same files ----
  {
    const std::string dir = root + "/walk";
    std::filesystem::remove_all(dir);
    std::shared_ptr<core::SegmentVectorStore> store = OpenSegment(dir, 0);
    HoldCompaction(*store);
    for (const auto& b : batches) {
      if (Error e = store->UpsertVectors(b); !e.ok()) Fail("upsert: " + e.message());
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("segment-")) files.push_back(name);
    }
    std::sort(files.begin(), files.end());
    double sum = 0;
    size_t visited = 0;
    auto walk = [&] {
      visited = 0;
      const auto start = Clock::now();
      Error e = store->RangeVectors32([&](std::string_view, std::span<const float> values) {
        sum += values[0];
        visited++;
        return true;
      });
      if (!e.ok()) Fail("walk: " + e.message());
      if (visited != rows) Fail("the walk missed vectors");
      return Seconds(start);
    };
    uint64_t checksum = 0;
    double walk_s = 1e30, plain_s = 1e30;
    walk();  // warm: page cache and buffers
    TimePlainReads(dir, files, &checksum);
    uint64_t allocations = 0;
    for (int pass = 0; pass < kPasses; pass++) {
      const uint64_t before = bench::AllocationCount();
      walk_s = std::min(walk_s, walk());
      allocations = bench::AllocationCount() - before;
      plain_s = std::min(plain_s, TimePlainReads(dir, files, &checksum));
    }
    std::printf("RangeVectors32 over %zu files:     %8.3f s  (%8.0f vectors/s, %llu allocations)\n", files.size(),
                walk_s, rows / walk_s, static_cast<unsigned long long>(allocations));
    std::printf("plain reads of the same files:    %8.3f s  (checksum %llu, sum %.0f)\n", plain_s,
                static_cast<unsigned long long>(checksum), sum);
    bench::PrintResult("segment_store_range_rate_vs_plain_reads", plain_s / walk_s, 0.5, bench::Bar::kAtLeast);
    // The work list takes a few allocations per walk, none per record.
    bench::PrintResult("segment_store_range_allocations_per_record", static_cast<double>(allocations) / rows, 0.001,
                       bench::Bar::kAtMost);

    // ---- commits while a pass copies, against idle commits ----
    constexpr int kTimed = 30;
    size_t next_row = 0;
    auto commit = [&] {
      const size_t i = next_row++ % rows;
      index::Vector v{"c" + ID(i), std::vector<double>(train.Row(i), train.Row(i) + train.dim), {}};
      const auto start = Clock::now();
      if (Error e = store->UpsertVector(v); !e.ok()) Fail("upsert: " + e.message());
      return Seconds(start);
    };
    double idle = 0;
    for (int i = 0; i < kTimed; i++) idle += commit();
    idle /= kTimed;
    // Every commit from here asks for a pass over all files, which copies
    // up to the budget; commits during the copy stay listed after its file.
    store->SetCompactionForTesting(2, core::kSegmentCompactBudgetBytes, nullptr);
    const core::DiskStoreStats before = store->DiskStats();
    double busy = 0;
    int counted = 0;
    for (int i = 0; i < 20 * kTimed && counted < kTimed; i++) {
      const bool copying = store->DiskStats().compaction_active;
      const double t = commit();
      if (copying) busy += t, counted++;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (counted == 0) Fail("no commit met a running pass");
    busy /= counted;
    std::printf("single-vector commit, idle:       %8.3f ms\n", idle * 1e3);
    std::printf("single-vector commit, copying:    %8.3f ms  (%d commits)\n", busy * 1e3, counted);
    const core::DiskStoreStats after = store->DiskStats();
    std::printf("passes finished meanwhile:        %8llu     (files listed %llu before, %llu after)\n",
                static_cast<unsigned long long>(after.compactions - before.compactions),
                static_cast<unsigned long long>(before.segments), static_cast<unsigned long long>(after.segments));
    bench::PrintResult("segment_store_commit_latency_compacting_vs_idle", busy / idle, 1.5, bench::Bar::kAtMost);
    if (Error e = store->Close(); !e.ok()) Fail("close: " + e.message());
    std::filesystem::remove_all(dir);
  }

  // ---- restart of a segment-store service, then exact searches ----
  {
    const size_t n = std::min(service_rows, rows);
    const std::string dir = root + "/service";
    std::filesystem::remove_all(dir);
    std::vector<ann::BatchVector32> all;
    {
      std::shared_ptr<core::SegmentVectorStore> store = OpenSegment(dir + "/vectors", 0);
      HoldCompaction(*store);
      std::vector<core::VectorBatch32> batch;
      for (size_t i = 0; i < n; i++) {
        batch.push_back({ID(i), std::vector<float>(train.Row(i), train.Row(i) + train.dim)});
        all.push_back({static_cast<int64_t>(i + 1), batch.back().values});
        if (batch.size() == kBatch || i + 1 == n) {
          if (Error e = store->UpsertVectors32(batch); !e.ok()) Fail("upsert: " + e.message());
          batch.clear();
        }
      }
      if (Error e = store->Close(); !e.ok()) Fail("close: " + e.message());
    }
    const core::ServiceOptions seg_opts = ServiceOptionsFor("segment", dir + "/vectors", train.dim);
    const ann::Options ann_opts = core::ApplyANNProfile(seg_opts.ann_profile, seg_opts.ann_options);

    auto t0 = Clock::now();
    {
      ann::SegmentedIndex raw(ann_opts, 0);
      for (size_t from = 0; from < all.size(); from += 10000) {
        const size_t to = std::min(all.size(), from + 10000);
        if (Error e = raw.AddBatch32(std::span(all).subspan(from, to - from)); !e.ok()) Fail("build: " + e.message());
      }
      if (raw.Stats().nodes != static_cast<int64_t>(n)) Fail("the raw build missed vectors");
    }
    const double raw_s = Seconds(t0);
    t0 = Clock::now();
    auto seg = core::NewServiceWithDeps(seg_opts, {});
    const double restart_s = Seconds(t0);
    if (!seg.ok()) Fail("open service: " + seg.error().message());
    if ((*seg)->Stats().ann_nodes != static_cast<int64_t>(n)) Fail("the restart missed vectors");
    std::printf("segmented index build, %zu:     %8.3f s\n", n, raw_s);
    std::printf("segment-store service restart:    %8.3f s\n", restart_s);
    bench::PrintResult("segment_service_restart_vs_segmented_build", restart_s / raw_s, 1.3, bench::Bar::kAtMost);

    auto memory_store = std::make_shared<core::MemoryVectorStore>();
    {
      std::vector<index::Vector> batch;
      for (size_t i = 0; i < n; i++) batch.push_back({ID(i), std::vector<double>(train.Row(i), train.Row(i) + train.dim), {}});
      if (Error e = memory_store->UpsertVectors(batch); !e.ok()) Fail("memory upsert: " + e.message());
    }
    std::filesystem::create_directories(dir + "/memory");
    core::ServiceDeps mem_deps;
    mem_deps.vector_store = memory_store;
    auto mem = core::NewServiceWithDeps(ServiceOptionsFor("memory", dir + "/memory", train.dim), std::move(mem_deps));
    if (!mem.ok()) Fail("open memory service: " + mem.error().message());
    bench::Dataset test;
    if (!bench::LoadFashionMNIST("t10k", &test, &err)) Fail(err);
    constexpr size_t kQueries = 20;
    auto time_queries = [&](core::Service& s) {
      const auto start = Clock::now();
      for (size_t q = 0; q < kQueries; q++) {
        auto hits = s.Search(std::vector<double>(test.Row(q), test.Row(q) + test.dim), 10);
        if (!hits.ok() || hits->size() != 10) Fail("search failed");
      }
      return kQueries / Seconds(start);
    };
    double seg_qps = 0, mem_qps = 0;
    for (int pass = 0; pass < kPasses; pass++) {
      seg_qps = std::max(seg_qps, time_queries(**seg));
      mem_qps = std::max(mem_qps, time_queries(**mem));
    }
    std::printf("exact search, segment store:      %8.1f queries/s\n", seg_qps);
    std::printf("exact search, memory store:       %8.1f queries/s\n", mem_qps);
    bench::PrintResult("segment_service_exact_qps_vs_memory", seg_qps / mem_qps, 0.6, bench::Bar::kAtLeast);
    (void)(*seg)->Close();
    (void)(*mem)->Close();
    std::filesystem::remove_all(dir);
  }

  if (argc <= 3) std::filesystem::remove_all(root);
  return 0;
}
