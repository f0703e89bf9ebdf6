// Receiving prebuilt segments, each figure a ratio against a reference in
// the same run:
//   spool_vs_plain_rate: 100,000 records of dimension 128 appended to a
//     record spool, sealed and replayed, against a plain write, fsync and
//     read of the same bytes (rate = plain time / spool time);
//   prebuilt_upload_vs_file_copy_rate: uploading a Fashion-MNIST graph
//     segment into a shard's incoming directory against copying its file
//     with one fsync;
//   prebuilt_apply_vs_ingest_time: applying that segment (spool, journal,
//     vectors, publication, catalog, checkpoint) to a segment-store shard
//     against AddVectors32 of the same vectors into an equal shard;
//   prebuilt_transfer_vs_graph_build_time: the whole local transfer
//     (reserve, build, snapshot, upload, apply) against building the graph
//     alone.
// Each time is the best of the passes.
//
//   bench_prebuilt [nodes [passes]]   (defaults 10000 and 2)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_result.h"
#include "core/service/prebuilt_spool.h"
#include "core/service/internal/service.h"
#include "core/shard/prebuilt_transfer.h"
#include "core/storage/prebuilt_record_spool.h"
#include "fashion_mnist.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/transfer/snapshot_export.h"

namespace {

namespace fs = std::filesystem;
using brindlow::Error;
using Clock = std::chrono::steady_clock;
using namespace brindlow::core;  // NOLINT: a benchmark of this module

// Returns the steady-clock time elapsed since the given point, in seconds as a double, so
// adjustments to the wall clock cannot skew a measurement.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Any failing Error prints the label and its message, then ends the whole benchmark with status 1,
// so no figure is ever printed from a partly failed run.
void Check(const Error& err, const char* what) {
  if (err.ok()) return;
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  std::exit(1);
}

// Deletes whatever is at parent/name and recreates it empty, so a pass never finds files left by
// an earlier pass; returns the path.
std::string FreshDir(const std::string& parent, const std::string& name) {
  const std::string dir = (fs::path(parent) / name).string();
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// ---- the spool against plain file I/O ----------------------------------------------------

constexpr size_t kChunk = 256 << 10;

// Reference for the spool figure. It writes the bytes in kChunk (256 KiB) pieces, advancing by
// whatever each short write returned, then fsyncs, then preads the file back from offset 0 until a
// zero-length read. Any I/O failure aborts the process.
double PlainWriteSyncRead(const std::string& bytes, const std::string& path) {
  // The old file is removed so open creates it anew, and the sync below flushes dirty data before
  // the clock starts, so earlier work is not flushed inside this measurement.
  fs::remove(path);
  ::sync();
  const auto start = Clock::now();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, std::min(kChunk, bytes.size() - at));
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) std::abort();
  std::vector<char> buf(kChunk);
  size_t sum = 0;
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) std::abort();
    if (n == 0) break;
    // Only the first byte of each chunk is summed, which is enough to make the result depend on
    // every read.
    sum += static_cast<unsigned char>(buf[0]);
    at += n;
  }
  ::close(fd);
  const double secs = Seconds(start);
  if (sum == 1) std::printf(" ");  // keeps the reads
  return secs;
}

// Builds 100,000 records of 128 floats from a fixed seed (3), with IDs "vector-0" onward. Each
// pass times creating a spool, appending every record, sealing it and replaying it, then times the
// plain write, fsync and read of exactly the bytes the spool left on disk.
void SpoolFigure(const std::string& root, int passes) {
  constexpr int kRecords = 100000;
  constexpr int kDim = 128;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1, 1);
  std::vector<float> values(size_t(kRecords) * kDim);
  for (float& v : values) v = dist(rng);
  std::vector<std::string> ids;
  for (int i = 0; i < kRecords; i++) ids.push_back("vector-" + std::to_string(i));

  double best_spool = 1e9, best_plain = 1e9;
  // Runs passes + 1 times, so that after pass 0 is discarded, passes measured passes remain.
  for (int pass = 0; pass < passes + 1; pass++) {
    const std::string dir = FreshDir(root, "spool");
    ::sync();
    const auto start = Clock::now();
    auto spool = NewPrebuiltRecordSpool(dir, "seg", kDim);
    Check(spool.error(), "spool");
    for (int i = 0; i < kRecords; i++) {
      // Internal IDs start at 1 (record i gets i + 1) and are folded into the replay checksum
      // below.
      Check((*spool)->Append32(ids[size_t(i)], i + 1, std::span<const float>(&values[size_t(i) * kDim], kDim)),
            "append");
    }
    Check((*spool)->Seal(), "seal");
    double checksum = 0;
    // Replay hands back each record's values as doubles, although they were appended as floats.
    // The visitor adds the first value and the internal ID, and returns an empty Error so that
    // replay continues.
    Check((*spool)->Replay([&](std::string_view, int64_t internal, std::span<const double> v) {
      checksum += v[0] + double(internal);
      return Error();
    }),
          "replay");
    const double spool_secs = Seconds(start);
    // Printing only on an unlikely checksum makes the replay's result observable, so the replay
    // work cannot be dropped.
    if (checksum == 0.5) std::printf(" ");

    std::string bytes;
    Check(brindlow::ReadWholeFile(*brindlow::FileSystem::Default(), (*spool)->path(), &bytes), "read");
    // The plain file sits in the same fresh directory as the spool, so both are measured on the
    // same filesystem.
    const double plain_secs = PlainWriteSyncRead(bytes, (fs::path(dir) / "plain.bin").string());
    if (pass > 0) {  // the first pass warms the allocator and the page cache
      best_spool = std::min(best_spool, spool_secs);
      best_plain = std::min(best_plain, plain_secs);
    }
    std::printf("spool pass %d: spool %.3f s, plain %.3f s (%zu bytes)\n", pass, spool_secs, plain_secs,
                bytes.size());
  }
  // A rate ratio: for example, plain 0.40 s against spool 0.45 s gives 0.89, reported against the
  // 0.8 bar of kind kAtLeast.
  brindlow::bench::PrintResult("spool_vs_plain_rate", best_plain / best_spool, 0.8, brindlow::bench::Bar::kAtLeast);
}

// ---- the segment: upload, apply, transfer ----------------------------------------------------

ServiceOptions ShardOptions(const std::string& path) {
  // Every shard in the segment figures uses these options: a segment store at path, ANN search,
  // and a dimension limit of 1024, which admits Fashion-MNIST's 784.
  ServiceOptions o;
  o.max_vector_dim = 1024;
  o.max_k = 100;
  o.vector_store = brindlow::config::StoreKind::kSegment;
  o.vector_path = path;
  o.search_mode = "ann";
  return o;
}

// Opens a service with no extra dependencies and hands ownership to the caller; a failure exits
// through Check.
std::unique_ptr<Service> OpenShard(const std::string& path) {
  auto s = NewServiceWithDeps(ShardOptions(path), {});
  Check(s.error(), "open shard");
  return std::move(*s);
}

// Reference for the upload. It copies the file in 1 MiB reads, finishes each partial write, and
// makes one fsync on the destination at the end; timing starts only after the old copy is removed
// and the system synced.
double CopyWithOneSync(const std::string& from, const std::string& to) {
  fs::remove(to);
  ::sync();
  const auto start = Clock::now();
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || out < 0) std::abort();
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) std::abort();
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, size_t(n - done));
      if (w <= 0) std::abort();
      done += w;
    }
  }
  if (::fsync(out) != 0) std::abort();
  ::close(in);
  ::close(out);
  return Seconds(start);
}

// Each pass does the following on fresh directories. It reserves IDs on one shard, builds the
// graph alone at those IDs and snapshots it. It times a plain copy, the upload and the apply of
// that snapshot. It then times AddVectors32 of the same rows into a second shard, and the whole
// transfer into a third. Unlike SpoolFigure, every pass counts toward the best times.
void SegmentFigures(const std::string& root, size_t nodes, int passes) {
  brindlow::bench::Dataset data;
  std::string why;
  if (!brindlow::bench::LoadFashionMNIST("train", &data, &why)) {
    std::fprintf(stderr, "Fashion-MNIST: %s\n", why.c_str());
    std::exit(1);
  }
  // A node count larger than the training set is clamped to the rows available.
  nodes = std::min(nodes, data.rows);
  const size_t dim = data.dim;
  std::vector<std::string> ids;
  std::vector<VectorBatch32> rows(nodes);
  for (size_t i = 0; i < nodes; i++) {
    ids.push_back("fm-" + std::to_string(i));
    rows[i].id = ids.back();
    rows[i].values.assign(data.Row(i), data.Row(i) + dim);
  }
  // Makes a replay that visits the nodes in order with their IDs and values, and stops at, and
  // returns, the first error from the visitor. The closure captures nodes, ids and rows by
  // reference, so it must not outlive this function's locals; only the internal pointer is
  // captured by value.
  auto source_with = [&](const std::vector<int64_t>* internal) -> PrebuiltANNReplay {
    return [&, internal](const PrebuiltANNRecordVisitor& visit) -> Error {
      PrebuiltANNRecord r;
      for (size_t i = 0; i < nodes; i++) {
        r.id = ids[i];
        // With no reserved IDs given, each record carries internal ID 0; the whole transfer does
        // its own reservation.
        r.internal_id = internal ? (*internal)[i] : 0;
        r.values.assign(rows[i].values.begin(), rows[i].values.end());
        if (Error err = visit(r); !err.ok()) return err;
      }
      return {};
    };
  };
  // Default options, shared by the reference build and the transfer, so that both build the same
  // kind of graph.
  const brindlow::ann::Options options;

  double best_upload = 1e9, best_copy = 1e9, best_apply = 1e9, best_ingest = 1e9, best_transfer = 1e9,
         best_build = 1e9;
  for (int pass = 0; pass < passes; pass++) {
    // The graph at the IDs a shard reserved, built alone: the transfer's
    // reference.
    auto shard = OpenShard(FreshDir(root, "apply-shard"));
    // Reservation must come before the build, because the graph is built at the internal IDs the
    // shard hands out here, and the apply later replays the same IDs.
    auto reserved = Internals(*shard).transfer().ReservePrebuiltIDs(ids);
    Check(reserved.error(), "reserve");
    std::vector<int64_t> internal;
    for (const auto& e : *reserved) internal.push_back(e.internal_id);
    auto start = Clock::now();
    auto graph = brindlow::ann::NewGraphIndexWithOptionsCapacity(options, 0);
    std::vector<brindlow::ann::BatchVector32> batch(nodes);
    for (size_t i = 0; i < nodes; i++) batch[i] = {internal[i], rows[i].values};
    Check(graph->AddBatch32(batch), "build");
    const double build_secs = Seconds(start);
    const std::string work = FreshDir(root, "work");
    const std::string snapshot = (fs::path(work) / "seg.snapshot").string();
    // One snapshot serves both the copy reference and the upload, so both move the same file; its
    // manifest's payload_bytes is printed below.
    auto manifest = brindlow::ann::WritePrebuiltSnapshotFile(snapshot, "seg", "l2", graph.get());
    Check(manifest.error(), "snapshot");
    (void)graph->Close();

    const double copy_secs = CopyWithOneSync(snapshot, (fs::path(work) / "copy.snapshot").string());
    ::sync();
    start = Clock::now();
    Check(Internals(*shard).transfer().UploadPrebuiltSnapshot(*manifest, snapshot).error(), "upload");
    const double upload_secs = Seconds(start);

    ::sync();
    start = Clock::now();
    // The apply replays records carrying the reserved internal IDs, using the same manifest that
    // was just uploaded.
    Check(Internals(*shard).transfer().ApplyPrebuiltSegment(*manifest, source_with(&internal)), "apply");
    const double apply_secs = Seconds(start);
    // Each shard is closed before the next one is opened.
    Check(shard->Close(), "close");

    auto equal = OpenShard(FreshDir(root, "ingest-shard"));
    ::sync();
    start = Clock::now();
    Check(equal->AddVectors32(rows), "ingest");
    const double ingest_secs = Seconds(start);
    Check(equal->Close(), "close");

    auto target = OpenShard(FreshDir(root, "transfer-shard"));
    const std::string transfer_work = FreshDir(root, "transfer-work");
    ::sync();
    start = Clock::now();
    // The transfer starts from records with no internal IDs and goes through the fresh target
    // shard's Transfer interface.
    auto moved = TransferPrebuiltANNPartition(transfer_work, "seg", "l2", options, source_with(nullptr),
                                              *target->Transfer());
    const double transfer_secs = Seconds(start);
    // The time is taken before the error check, so the check is not counted in the measurement.
    Check(moved.error(), "transfer");
    Check(target->Close(), "close");

    std::printf(
        "segment pass %d (%zu nodes, dim %zu, %lld bytes): build %.3f s, copy %.3f s, upload %.3f s, apply %.3f s, "
        "ingest %.3f s, transfer %.3f s\n",
        pass, nodes, dim, static_cast<long long>(manifest->payload_bytes), build_secs, copy_secs, upload_secs,
        apply_secs, ingest_secs, transfer_secs);
    best_build = std::min(best_build, build_secs);
    best_copy = std::min(best_copy, copy_secs);
    best_upload = std::min(best_upload, upload_secs);
    best_apply = std::min(best_apply, apply_secs);
    best_ingest = std::min(best_ingest, ingest_secs);
    best_transfer = std::min(best_transfer, transfer_secs);
  }
  using brindlow::bench::Bar;
  using brindlow::bench::PrintResult;
  // Copy time over upload time is a rate ratio, reported against a 0.8 bar of kind kAtLeast.
  PrintResult("prebuilt_upload_vs_file_copy_rate", best_copy / best_upload, 0.8, Bar::kAtLeast);
  // A time ratio: for example, apply 0.06 s against ingest 0.30 s gives 0.2, reported against a
  // 0.3 bar of kind kAtMost.
  PrintResult("prebuilt_apply_vs_ingest_time", best_apply / best_ingest, 0.3, Bar::kAtMost);
  // The transfer includes the build, so this ratio is reported against a bar of 1.3, of kind
  // kAtMost.
  PrintResult("prebuilt_transfer_vs_graph_build_time", best_transfer / best_build, 1.3, Bar::kAtMost);
}

}  // namespace

int main(int argc, char** argv) {
  // strtoull yields 0 for an argument that is not a number.
  const size_t nodes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  // Passes are clamped to at least 1, so the best times are always set by a real measurement.
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2;
  std::string root = (fs::temp_directory_path() / "bench-prebuilt-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in root's own buffer, which leaves root holding the created
  // directory's path.
  if (::mkdtemp(root.data()) == nullptr) return 1;
  SpoolFigure(root, passes);
  SegmentFigures(root, nodes, passes);
  fs::remove_all(root);
  return 0;
}
