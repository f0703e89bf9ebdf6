// Segmented snapshots on Fashion-MNIST: an index of six quantised sealed
// segments and a float delta, saved as "BRSEG002" and opened again, in one
// run against the plain system calls that bound them:
//   - WriteSegmentedCompactBinary to a file, against one large write() of the
//     same byte count (target: at least 0.5x the throughput);
//   - OpenSegmentedCompactBinaryFileRegion of the file, against a read() of
//     the same bytes into memory (target: at most 0.25x the time), and the
//     growth of the process's anonymous resident memory by the open (target:
//     at most a quarter of the file: the codes stay in the mapping).
//
//   bench_segmented_snapshot [segment-size]   (default 4500: 6 x 4500 sealed
//                                             vectors plus 1000 in the delta)
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_result.h"
#include "base/file_system.h"
#include "fashion_mnist.h"
#include "index/ann/format/byte_io.h"
#include "index/ann/format/segmented_snapshot.h"
#include "index/ann/segmented/segmented_index.h"

namespace {

using brindlow::ann::SegmentedIndex;
using brindlow::bench::Dataset;
using Clock = std::chrono::steady_clock;

constexpr int kPasses = 7;  // best of: the machine may be shared
constexpr size_t kSealed = 6;
constexpr size_t kDelta = 1000;
constexpr int64_t kRegionOffset = 4096;  // the snapshot sits inside a larger file

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_segmented_snapshot: %s\n", what.c_str());
  std::exit(1);
}

int Create(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail("create " + path);
  return fd;
}

// A fresh file of the FileSystem seam, as the snapshot writers get one.
std::unique_ptr<brindlow::File> CreateFile(const std::string& path) {
  auto file = brindlow::FileSystem::Default()->Open(path, {.flags = O_WRONLY | O_CREAT | O_TRUNC, .mode = 0600});
  if (!file.ok()) Fail(file.error().message());
  return std::move(*file);
}

// Kilobytes of the process's resident memory of one kind ("RssAnon:",
// "VmRSS:").
long ResidentKB(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
  }
  return 0;
}

// Seconds of one WriteSegmentedCompactBinary into a fresh file, after a
// padding of kRegionOffset bytes.
double TimeSnapshotWrite(const SegmentedIndex& idx, const std::string& path, uint64_t* written) {
  const std::unique_ptr<brindlow::File> file = CreateFile(path);
  const std::string pad(kRegionOffset, '\0');
  if (!file->Append(pad).ok()) Fail("write " + path);
  brindlow::ann::FileSink sink(*file);
  const auto start = Clock::now();
  const brindlow::ann::WriteOutcome out = idx.WriteSegmentedCompactBinary(sink);
  const double secs = Seconds(start);
  (void)file->Close();
  if (!out.err.ok()) Fail("write snapshot: " + out.err.message());
  *written = out.n;
  return secs;
}

// Seconds of one write() of n bytes into a fresh file.
double TimePlainWrite(const std::vector<uint8_t>& bytes, const std::string& path) {
  const int fd = Create(path);
  const auto start = Clock::now();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) Fail("write " + path);
    done += static_cast<size_t>(n);
  }
  const double secs = Seconds(start);
  ::close(fd);
  return secs;
}

// Seconds of reading the snapshot's bytes into a new buffer.
double TimePlainRead(const std::string& path, size_t size) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("open " + path);
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(size);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, buf.get() + done, size - done, kRegionOffset + static_cast<off_t>(done));
    if (n <= 0) Fail("read " + path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  const double secs = Seconds(start);
  if (buf[size - 1] == 0xFF && buf[0] == 0xFF) std::printf(" ");  // keep the read
  return secs;
}

const char* Verdict(bool ok) { return ok ? "meets" : "MISSES"; }

}  // namespace

int main(int argc, char** argv) {
  Dataset base;
  std::string err;
  if (!brindlow::bench::LoadFashionMNIST("train", &base, &err)) Fail(err);
  size_t limit = argc > 1 ? std::stoul(argv[1]) : 4500;
  limit = std::clamp<size_t>(limit, 1, (base.rows - kDelta) / kSealed);
  const size_t n = kSealed * limit + kDelta;

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-segsnap-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) Fail("mkdtemp");
  const std::string snap_path = dir + "/segmented.snapshot";
  const std::string plain_path = dir + "/plain.bin";

  brindlow::ann::Options opts;
  opts.m = 16;
  opts.ef_construction = 64;
  opts.ef_search = 64;
  opts.quantize_segments = true;
  auto idx = brindlow::ann::NewSegmentedIndex(opts, static_cast<int64_t>(limit));
  const auto build_start = Clock::now();
  std::vector<brindlow::ann::BatchVector32> batch;
  for (size_t i = 0; i < n; i += 1000) {
    batch.clear();
    for (size_t j = i; j < std::min(n, i + 1000); ++j) {
      batch.push_back({static_cast<int64_t>(j), std::vector<float>(base.Row(j), base.Row(j) + base.dim)});
    }
    if (auto e = idx->AddBatch32(batch); !e.ok()) Fail(e.message());
  }
  std::printf("segmented snapshots: Fashion-MNIST %zu x %zu in %lld segments (%zu quantised + delta), built in %.1f s\n",
              n, base.dim, static_cast<long long>(idx->SegmentCount()), kSealed, Seconds(build_start));

  // Writing: the streamed writer against one large write() of as many bytes.
  double snap_write = 1e300, plain_write = 1e300;
  uint64_t size = 0;
  std::vector<uint8_t> plain;
  for (int pass = 0; pass < kPasses; ++pass) {
    snap_write = std::min(snap_write, TimeSnapshotWrite(*idx, snap_path, &size));
    if (plain.empty()) plain.assign(size, 0x5A);
    plain_write = std::min(plain_write, TimePlainWrite(plain, plain_path));
  }
  plain = std::vector<uint8_t>();
  const double mb = static_cast<double>(size) / 1e6;
  const double write_ratio = plain_write / snap_write;
  std::printf("  snapshot %.1f MB: WriteSegmentedCompactBinary %.0f MB/s, one write() %.0f MB/s: %.2fx (%s >= 0.5x)\n",
              mb, mb / snap_write, mb / plain_write, write_ratio, Verdict(write_ratio >= 0.5));

  // A checkpoint is synced before anyone opens it; so is this file.
  {
    const int fd = ::open(snap_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) Fail("fsync " + snap_path);
    ::close(fd);
  }

  // Opening: the region opener against read() of the same bytes; resident
  // growth measured on the first open.
  double open = 1e300, read = 1e300;
  long anon_growth = 0, rss_growth = 0;
  for (int pass = 0; pass < kPasses; ++pass) {
    read = std::min(read, TimePlainRead(snap_path, size));
    ::malloc_trim(0);  // freed buffers would otherwise hide the open's own growth
    const long anon_before = ResidentKB("RssAnon:"), rss_before = ResidentKB("VmRSS:");
    const auto start = Clock::now();
    auto opened = brindlow::ann::OpenSegmentedCompactBinaryFileRegion(snap_path, kRegionOffset, static_cast<int64_t>(size));
    const double secs = Seconds(start);
    if (!opened.ok()) Fail("open snapshot: " + opened.error().message());
    if (pass == 0) {  // later passes reuse the memory the earlier ones freed
      anon_growth = ResidentKB("RssAnon:") - anon_before;
      rss_growth = ResidentKB("VmRSS:") - rss_before;
    }
    open = std::min(open, secs);
    if (pass == 0 && opened.value()->Stats().nodes != idx->Stats().nodes) Fail("opened index differs");
    (void)opened.value()->Close();
  }
  const double open_ratio = open / read;
  const double file_kb = static_cast<double>(size) / 1024;
  std::printf("  OpenSegmentedCompactBinaryFileRegion %.2f ms, read() %.2f ms: %.2fx (%s <= 0.25x)\n", open * 1e3,
              read * 1e3, open_ratio, Verdict(open_ratio <= 0.25));
  brindlow::bench::PrintResult("segmented_snapshot_open_vs_read", open_ratio, 0.25, brindlow::bench::Bar::kAtMost);
  std::printf("  resident growth by the open: anonymous %.1f MB = %.2f of the file (%s <= 0.25); "
              "with mapped pages %.1f MB = %.2f\n",
              anon_growth / 1024.0, anon_growth / file_kb, Verdict(anon_growth <= file_kb / 4), rss_growth / 1024.0,
              rss_growth / file_kb);

  (void)idx->Close();
  ::unlink(snap_path.c_str());
  ::unlink(plain_path.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
