// The single-file store on Fashion-MNIST (60,000 x 784, IDs "fm-00001" on),
// measured in one run against the plain system calls that bound it:
//   - ingest in batches of 1,000 with an fsync after every batch, against
//     writing the same record bytes to a plain file with one write and one
//     fsync per batch (target: at least 0.8x the rate);
//   - the open scan of the resulting file, against a plain sequential read
//     of it, both from the page cache (target: at least 0.5x the rate);
//   - the restart of a service on the store (scan, index view, graph build),
//     against the raw graph build of the same vectors (target: at most 1.3x
//     the time).
//
//   bench_file_store [stored-count [directory]]   (defaults: all 60,000, and
//                                                 a fresh directory under
//                                                 the system's temporary one)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/service/internal/service.h"
#include "core/storage/file_vector_record.h"
#include "core/storage/file_vector_store.h"
#include "fashion_mnist.h"
#include "index/ann/graph/graph_index.h"
#include "bench_result.h"
#include "plain_writes.h"

namespace {

using namespace brindlow;
using Clock = std::chrono::steady_clock;

constexpr size_t kBatch = 1000;
constexpr int kPasses = 4;  // best of: the machine may be shared

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_file_store: %s\n", what.c_str());
  std::exit(1);
}

std::string ID(size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "fm-%05zu", i + 1);
  return buf;
}

// Seconds of ingesting every batch into a fresh store that fsyncs each one.
double TimeStoreIngest(const std::vector<std::vector<index::Vector>>& batches, const std::string& dir) {
  std::filesystem::remove_all(dir);
  auto opened = core::NewFileVectorStoreWithOptions(dir, {.sync_every = 1});
  if (!opened.ok()) Fail("open store: " + opened.error().message());
  std::shared_ptr<core::FileVectorStore> store = *opened;
  ::sync();  // the previous run's deletions are not this run's cost
  const auto start = Clock::now();
  for (const auto& b : batches) {
    if (Error err = store->UpsertVectors(b); !err.ok()) Fail("upsert: " + err.message());
  }
  const double secs = Seconds(start);
  if (Error err = store->Close(); !err.ok()) Fail("close: " + err.message());
  return secs;
}

// Seconds of reading the whole file front to back in 1 MiB reads.
double TimePlainRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path);
  std::vector<char> buf(size_t{1} << 20);
  const auto start = Clock::now();
  uint64_t sum = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) Fail("read " + path);
    if (n == 0) break;
    sum += static_cast<unsigned char>(buf[static_cast<size_t>(n) - 1]);
  }
  const double secs = Seconds(start);
  ::close(fd);
  if (sum == 1) std::printf(" ");  // keeps the reads
  return secs;
}

double TimeOpenScan(const std::string& dir, size_t want) {
  const auto start = Clock::now();
  auto opened = core::NewFileVectorStoreWithOptions(dir, {});
  const double secs = Seconds(start);
  if (!opened.ok()) Fail("open store: " + opened.error().message());
  if ((*opened)->DiskStats().records != want) Fail("open scan found the wrong number of vectors");
  return secs;
}

core::ServiceOptions ServiceOn(const std::string& dir) {
  core::ServiceOptions o;
  o.max_vector_dim = 784;
  o.max_k = 100;
  o.vector_store = config::StoreKind::kFile;
  o.vector_path = dir;
  o.snapshot_path = dir + "/snapshot.json";
  o.wal_path = dir + "/wal.log";
  o.search_mode = "ann";
  o.ann_profile = "balanced";
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Dataset train;
  std::string err;
  if (!bench::LoadFashionMNIST("train", &train, &err)) Fail(err);
  const size_t rows = argc > 1 ? std::min<size_t>(std::atol(argv[1]), train.rows) : train.rows;
  const std::string root =
      argc > 2 ? std::string(argv[2])
               : (std::filesystem::temp_directory_path() / ("bench-file-store-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(root);
  std::printf("Fashion-MNIST: %zu vectors x %zu, batches of %zu, in %s\n", rows, train.dim, kBatch, root.c_str());

  std::vector<std::vector<index::Vector>> batches;
  std::vector<std::string> batch_bytes;  // what the store writes for each batch
  for (size_t from = 0; from < rows; from += kBatch) {
    std::vector<index::Vector> b;
    std::string bytes;
    const size_t to = std::min(rows, from + kBatch);
    if (to - from > 1) core::AppendFileVectorBatchHeader(bytes, static_cast<uint32_t>(to - from));
    for (size_t i = from; i < to; i++) {
      b.push_back({ID(i), std::vector<double>(train.Row(i), train.Row(i) + train.dim), {}});
      if (Error e = core::AppendFileVectorRecord32(bytes, core::kRecordUpsert32, b.back().id,
                                                   {train.Row(i), train.dim});
          !e.ok()) {
        Fail("encode: " + e.message());
      }
    }
    batches.push_back(std::move(b));
    batch_bytes.push_back(std::move(bytes));
  }

  // Ingest, alternating the two sides so that both meet the same disk.
  const std::string store_dir = root + "/store";
  const std::string plain_path = root + "/plain.dat";
  double store_s = 1e30, plain_s = 1e30;
  for (int pass = 0; pass < kPasses; pass++) {
    // Each side goes first in turn.
    if (pass % 2 == 0) store_s = std::min(store_s, TimeStoreIngest(batches, store_dir));
    plain_s = std::min(plain_s, bench::TimePlainWrites(batch_bytes, plain_path));
    if (pass % 2 == 1) store_s = std::min(store_s, TimeStoreIngest(batches, store_dir));
  }
  const uint64_t file_bytes = std::filesystem::file_size(store_dir + "/vectors.dat");
  if (file_bytes != std::filesystem::file_size(plain_path)) Fail("the store wrote other bytes than the plain file");
  std::printf("ingest, store (fsync per batch):  %8.3f s  (%8.0f vectors/s, %.0f MB)\n", store_s, rows / store_s,
              file_bytes / 1e6);
  std::printf("ingest, plain write + fsync:      %8.3f s  (%8.0f vectors/s)\n", plain_s, rows / plain_s);
  bench::PrintResult("file_store_ingest_rate_vs_plain", plain_s / store_s, 0.8, bench::Bar::kAtLeast);
  std::filesystem::remove(plain_path);

  // Open scan against a plain read, both from the page cache (one read first
  // brings the file in).
  const std::string data_path = store_dir + "/vectors.dat";
  (void)TimePlainRead(data_path);
  double scan_s = 1e30, read_s = 1e30;
  for (int pass = 0; pass < kPasses; pass++) {
    read_s = std::min(read_s, TimePlainRead(data_path));
    scan_s = std::min(scan_s, TimeOpenScan(store_dir, rows));
  }
  std::printf("open scan:                        %8.3f s  (%8.0f MB/s)\n", scan_s, file_bytes / scan_s / 1e6);
  std::printf("plain sequential read:            %8.3f s  (%8.0f MB/s)\n", read_s, file_bytes / read_s / 1e6);
  bench::PrintResult("file_store_open_scan_rate_vs_read", read_s / scan_s, 0.5, bench::Bar::kAtLeast);

  // Restart of a service on the store against the raw graph build.
  double raw_s = 0;
  {
    ann::GraphIndex raw(core::ApplyANNProfile("balanced", {}), 0);
    const auto start = Clock::now();
    for (size_t i = 0; i < rows; i++) (void)raw.AddVector32(static_cast<int64_t>(i + 1), {train.Row(i), train.dim});
    raw_s = Seconds(start);
  }
  double restart_s = 0;
  {
    const auto start = Clock::now();
    auto svc = core::NewServiceWithDeps(ServiceOn(store_dir), {});
    restart_s = Seconds(start);
    if (!svc.ok()) Fail("open service: " + svc.error().message());
    if ((*svc)->Stats().ann_nodes != static_cast<int64_t>(rows)) Fail("the restart did not index every vector");
    if (Error e = (*svc)->Close(); !e.ok()) Fail("close service: " + e.message());
  }
  std::printf("raw graph build:                  %8.2f s\n", raw_s);
  std::printf("service restart on the store:     %8.2f s\n", restart_s);
  bench::PrintResult("file_store_restart_vs_raw_build", restart_s / raw_s, 1.3, bench::Bar::kAtMost);

  if (argc <= 2) std::filesystem::remove_all(root);
  return 0;
}
