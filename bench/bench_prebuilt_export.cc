// Prebuilt snapshot export against its floor: a float graph segment of
// Fashion-MNIST (784 dimensions) written by WritePrebuiltSnapshotFile, which
// streams the compact form once into the file and SHA-256 together and then
// flushes it, compared in the same run with hashing the same bytes already
// in memory plus one large write() and the same flush; and the export's
// stream without its flush against the floor without it.
//
//   bench_prebuilt_export [nodes [passes]]   (defaults 10000 and 5)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/file_system.h"
#include "fashion_mnist.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/format/byte_io.h"
#include "index/ann/format/snapshot.h"
#include "index/ann/transfer/segment_manifest.h"
#include "index/ann/transfer/snapshot_export.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Hash in memory, then one write() of everything; optionally fsync.
double Floor(const std::vector<uint8_t>& bytes, const std::string& path, bool sync) {
  const auto start = Clock::now();
  brindlow::Sha256 hash;
  hash.Update(bytes.data(), bytes.size());
  const auto digest = hash.HexDigest();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || !digest.ok()) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) std::abort();
  ::close(fd);
  return Seconds(start);
}

// The export's own pass without its flush and rename: the compact form
// streamed through one sink that writes each piece and then hashes it.
class HashingFileSink final : public brindlow::ann::ByteSink {
 public:
  explicit HashingFileSink(brindlow::File& file) : file_(file) {}
  brindlow::ann::WriteOutcome Write(std::span<const uint8_t> data) override {
    const auto out = file_.Write(data);
    hash.Update(data.data(), out.n);
    return out;
  }
  brindlow::Sha256 hash;

 private:
  brindlow::ann::FileSink file_;
};

double Stream(const brindlow::ann::GraphIndex& segment, const std::string& path) {
  const auto start = Clock::now();
  auto file = brindlow::FileSystem::Default()->Open(path, {.flags = O_WRONLY | O_CREAT | O_TRUNC, .mode = 0600});
  if (!file.ok()) std::abort();
  HashingFileSink sink(**file);
  if (!WriteCompactBinary(segment, sink).err.ok() || !sink.hash.HexDigest().ok()) std::abort();
  (void)(*file)->Close();
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t nodes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  const int passes = argc > 2 ? std::atoi(argv[2]) : 5;

  brindlow::bench::Dataset data;
  std::string error;
  if (!brindlow::bench::LoadFashionMNIST("train", &data, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const size_t n = std::min(nodes, data.rows);

  brindlow::ann::Options options;
  options.m = 16;
  options.ef_construction = 64;
  auto segment = brindlow::ann::NewGraphIndexWithOptionsCapacity(options, static_cast<int64_t>(n));
  const auto build_start = Clock::now();
  for (size_t i = 0; i < n; ++i) {
    if (!segment->AddVector32(static_cast<int64_t>(i) + 1, std::span<const float>(data.Row(i), data.dim)).ok()) return 1;
  }
  std::printf("built %zu nodes x %zu dims in %.2f s\n", n, data.dim, Seconds(build_start));

  char tmpl[] = "/tmp/brindlow-export-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  const auto bytes = MarshalCompactBinary(*segment);
  if (!bytes.ok()) return 1;
  const double mib = static_cast<double>(bytes->size()) / (1 << 20);

  double best_export = 1e9, best_floor_sync = 1e9, best_floor = 1e9, best_stream = 1e9;
  for (int pass = 0; pass < passes; ++pass) {
    // Each flushing measurement starts from a clean page cache: on ext4 a
    // flush also writes out the other files' dirty data.
    ::sync();
    const auto start = Clock::now();
    auto manifest = brindlow::ann::WritePrebuiltSnapshotFile(dir + "/seg.snapshot", "seg-000000", "l2", segment.get());
    best_export = std::min(best_export, Seconds(start));
    if (!manifest.ok()) {
      std::fprintf(stderr, "export: %s\n", manifest.error().message().c_str());
      return 1;
    }
    ::sync();
    best_floor_sync = std::min(best_floor_sync, Floor(*bytes, dir + "/floor-sync.bin", true));
    best_floor = std::min(best_floor, Floor(*bytes, dir + "/floor.bin", false));
    best_stream = std::min(best_stream, Stream(*segment, dir + "/stream.bin"));
  }
  std::filesystem::remove_all(dir);

  std::printf("snapshot %.1f MiB, best of %d passes\n", mib, passes);
  std::printf("  export (stream + hash + fsync + rename)  %8.1f MiB/s\n", mib / best_export);
  std::printf("  floor: hash in memory + write() + fsync  %8.1f MiB/s   export/floor %.2fx\n", mib / best_floor_sync,
              best_floor_sync / best_export);
  std::printf("  stream + hash, no flush                  %8.1f MiB/s\n", mib / best_stream);
  std::printf("  floor: hash in memory + write()          %8.1f MiB/s   stream/floor %.2fx\n", mib / best_floor,
              best_floor / best_stream);
  return 0;
}
