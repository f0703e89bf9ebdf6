// Graph snapshots on Fashion-MNIST: one graph built once, saved in float and
// in quantised form, and measured in one run against the plain system calls
// that bound them:
//   - WriteCompactBinary of the float form to a file, against one large
//     write() of the same byte count (target: at least 0.5x the throughput);
//   - OpenCompactBinaryFile of the quantised file, against a read() of the
//     whole file into memory (target: at most 0.25x the time);
//   - searches on the mapped quantised index, against the same index
//     quantised in memory (target: at least 0.9x the rate).
//
//   bench_snapshot [stored-count [query-count]]   (defaults: all 60,000 and
//                                                 1000)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "fashion_mnist.h"
#include "index/ann/format/snapshot.h"

namespace {

using brindlow::ann::GraphIndex;
using brindlow::bench::Dataset;
using Clock = std::chrono::steady_clock;

constexpr int kK = 10;
constexpr int kEf = 64;
constexpr int kPasses = 7;  // best of: the machine may be shared

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_snapshot: %s\n", what.c_str());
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

// Seconds of one WriteCompactBinary into a fresh file.
double TimeSnapshotWrite(const GraphIndex& idx, const std::string& path) {
  const std::unique_ptr<brindlow::File> file = CreateFile(path);
  brindlow::ann::FileSink sink(*file);
  const auto start = Clock::now();
  const brindlow::ann::WriteOutcome out = WriteCompactBinary(idx, sink);
  const double secs = Seconds(start);
  (void)file->Close();
  if (!out.err.ok()) Fail("write snapshot: " + out.err.message());
  return secs;
}

// Seconds of one write() of the bytes into a fresh file.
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

// Seconds of reading the whole file into memory: a new buffer, or (for
// context) one whose pages are already in place.
double TimePlainRead(const std::string& path, std::vector<uint8_t>* reuse) {
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || ::fstat(fd, &st) != 0) Fail("open " + path);
  const size_t size = static_cast<size_t>(st.st_size);
  std::unique_ptr<uint8_t[]> fresh;
  uint8_t* buf;
  if (reuse != nullptr) {
    reuse->resize(size);
    buf = reuse->data();
  } else {
    fresh = std::make_unique_for_overwrite<uint8_t[]>(size);
    buf = fresh.get();
  }
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buf + done, size - done);
    if (n <= 0) Fail("read " + path);
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  const double secs = Seconds(start);
  if (buf[size - 1] == 0xFF && buf[0] == 0xFF) std::printf(" ");  // keep the read
  return secs;
}

double TimeOpen(const std::string& path) {
  const auto start = Clock::now();
  auto idx = brindlow::ann::OpenCompactBinaryFile(path);
  const double secs = Seconds(start);
  if (!idx.ok()) Fail("open snapshot: " + idx.error().message());
  (void)(*idx)->Close();
  return secs;
}

// Queries per second of one pass.
double SearchRate(GraphIndex& idx, const std::vector<std::vector<double>>& queries, int64_t* checksum) {
  std::vector<brindlow::ann::Neighbor> dst;
  const auto start = Clock::now();
  for (const auto& q : queries) {
    (void)idx.SearchWithDistancesEfInto(q, kK, kEf, dst);
    for (const auto& r : dst) *checksum += r.id;
  }
  return static_cast<double>(queries.size()) / Seconds(start);
}

const char* Verdict(bool ok) { return ok ? "meets" : "MISSES"; }

}  // namespace

int main(int argc, char** argv) {
  Dataset base, query_data;
  std::string err;
  if (!brindlow::bench::LoadFashionMNIST("train", &base, &err) ||
      !brindlow::bench::LoadFashionMNIST("t10k", &query_data, &err)) {
    Fail(err);
  }
  size_t n = argc > 1 ? std::stoul(argv[1]) : 0;
  if (n == 0 || n > base.rows) n = base.rows;
  size_t nq = argc > 2 ? std::stoul(argv[2]) : 1000;
  nq = std::min(nq, query_data.rows);

  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench-snapshot-XXXXXX";
  if (::mkdtemp(dir.data()) == nullptr) Fail("mkdtemp");
  const std::string float_path = dir + "/float.snapshot";
  const std::string quant_path = dir + "/quantised.snapshot";
  const std::string plain_path = dir + "/plain.bin";

  brindlow::ann::Options opts;
  opts.m = 16;
  opts.ef_construction = 64;
  opts.ef_search = kEf;
  auto idx = brindlow::ann::NewGraphIndexWithOptionsCapacity(opts, static_cast<int64_t>(n));
  const auto build_start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    if (auto e = idx->AddVector32(static_cast<int64_t>(i), {base.Row(i), base.dim}); !e.ok()) Fail(e.message());
  }
  std::printf("graph snapshots: Fashion-MNIST %zu x %zu, M 16, built in %.1f s\n", n, base.dim,
              Seconds(build_start));

  // Float form: the snapshot writer against one large write().
  auto float_bytes = MarshalCompactBinary(*idx);
  if (!float_bytes.ok()) Fail(float_bytes.error().message());
  double snap_write = 1e300, plain_write = 1e300;
  for (int pass = 0; pass < kPasses; ++pass) {
    plain_write = std::min(plain_write, TimePlainWrite(*float_bytes, plain_path));
    snap_write = std::min(snap_write, TimeSnapshotWrite(*idx, float_path));
  }
  const double mb = static_cast<double>(float_bytes->size()) / 1e6;
  const double write_ratio = plain_write / snap_write;
  std::printf("  float form %.1f MB: WriteCompactBinary %.0f MB/s, one write() %.0f MB/s: %.2fx (%s >= 0.5x)\n", mb,
              mb / snap_write, mb / plain_write, write_ratio, Verdict(write_ratio >= 0.5));
  float_bytes = std::vector<uint8_t>();

  // Quantised form, in memory and mapped.
  if (auto e = idx->Quantize(); !e.ok()) Fail(e.message());
  if (TimeSnapshotWrite(*idx, quant_path) < 0) Fail("unreachable");
  double open = 1e300, read = 1e300, warm_read = 1e300;
  std::vector<uint8_t> warm;
  for (int pass = 0; pass < kPasses; ++pass) {
    read = std::min(read, TimePlainRead(quant_path, nullptr));
    warm_read = std::min(warm_read, TimePlainRead(quant_path, &warm));
    open = std::min(open, TimeOpen(quant_path));
  }
  struct stat st;
  ::stat(quant_path.c_str(), &st);
  const double open_ratio = open / read;
  std::printf("  quantised file %.1f MB: OpenCompactBinaryFile %.2f ms, read() %.2f ms: %.2fx (%s <= 0.25x)\n",
              static_cast<double>(st.st_size) / 1e6, open * 1e3, read * 1e3, open_ratio, Verdict(open_ratio <= 0.25));
  std::printf("    (for context: read() into a buffer already paged in %.2f ms)\n", warm_read * 1e3);

  auto mapped = brindlow::ann::OpenCompactBinaryFile(quant_path);
  if (!mapped.ok()) Fail(mapped.error().message());
  std::vector<std::vector<double>> queries(nq);
  for (size_t i = 0; i < nq; ++i) queries[i].assign(query_data.Row(i), query_data.Row(i) + query_data.dim);
  int64_t sum_mem = 0, sum_mapped = 0;
  (void)SearchRate(*idx, queries, &sum_mem);  // warm both, the mapping's pages included
  (void)SearchRate(**mapped, queries, &sum_mapped);
  double mem_rate = 0, mapped_rate = 0;
  // Many short interleaved passes: the two rates are close, so each needs
  // its best moment on a shared machine.
  for (int pass = 0; pass < 3 * kPasses; ++pass) {
    mem_rate = std::max(mem_rate, SearchRate(*idx, queries, &sum_mem));
    mapped_rate = std::max(mapped_rate, SearchRate(**mapped, queries, &sum_mapped));
  }
  if (sum_mem != sum_mapped) Fail("mapped and in-memory searches disagree");
  const double search_ratio = mapped_rate / mem_rate;
  std::printf("  quantised search, %zu queries, k %d, ef %d: mapped %.0f/s, in memory %.0f/s: %.2fx (%s >= 0.9x)\n", nq,
              kK, kEf, mapped_rate, mem_rate, search_ratio, Verdict(search_ratio >= 0.9));
  (void)(*mapped)->Close();

  for (const auto& p : {float_path, quant_path, plain_path}) ::unlink(p.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
