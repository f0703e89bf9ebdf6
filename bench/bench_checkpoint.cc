// Restart of a segment-store service on Fashion-MNIST (60,000 x 784):
//   - a start that installs the ANN checkpoint against a start that rebuilds
//     the index from the same stored vectors, in memory and in table mode
//     (bar: at least 5x faster); the checkpointed start runs with the
//     start-up trace on, so its phases are printed on standard error;
//   - the recovery-index save after one more commit against the first save
//     (only the new segment file is hashed), and the longest wait of a
//     writer on the store while a save runs.
//
//   bench_checkpoint [stored-count]   (default 60000)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_result.h"
#include "core/service/internal/service.h"
#include "core/storage/segment_vector_store.h"
#include "fashion_mnist.h"

namespace {

using namespace brindlow;
using brindlow::bench::Bar;
using brindlow::bench::PrintResult;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

core::ServiceOptions Options(const std::string& dir, uint64_t capacity) {
  core::ServiceOptions o;
  o.max_vector_dim = 784;
  o.max_k = 100;
  o.snapshot_path = dir + "/snapshot.json";
  o.wal_path = dir + "/wal.log";
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir + "/vectors";
  o.location_index_capacity = capacity;
  o.search_mode = "ann";
  return o;
}

std::unique_ptr<core::Service> Open(const core::ServiceOptions& o, double* seconds) {
  const auto t = Clock::now();
  auto s = core::NewServiceWithDeps(o, {});
  *seconds = Seconds(t);
  if (!s.ok()) {
    std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

void Must(const Error& err, const char* what) {
  if (err.ok()) return;
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  std::exit(1);
}

void StartTimes(const bench::Dataset& d, size_t rows, uint64_t capacity, const char* name) {
  const std::string dir = std::filesystem::temp_directory_path() / ("bench-checkpoint-" + std::string(name));
  std::filesystem::remove_all(dir);
  const core::ServiceOptions o = Options(dir, capacity);
  double t = 0;
  {
    auto s = Open(o, &t);
    for (size_t from = 0; from < rows; from += 1000) {
      std::vector<core::VectorBatch32> batch;
      for (size_t i = from; i < std::min(rows, from + 1000); i++) {
        batch.push_back({"img-" + std::to_string(i), std::vector<float>(d.Row(i), d.Row(i) + d.dim)});
      }
      Must(s->AddVectors32(batch), "ingest");
    }
    const auto c = Clock::now();
    Must(s->Checkpoint(), "checkpoint");
    std::printf("%s: checkpoint of %zu vectors %.2f s\n", name, rows, Seconds(c));
    Must(s->Close(), "close");
  }
  double with_checkpoint = 0, rebuilt = 0;
  {
    ::setenv("VECTOR_DB_STARTUP_TRACE", "true", 1);
    auto s = Open(o, &with_checkpoint);
    ::unsetenv("VECTOR_DB_STARTUP_TRACE");
    if (!s->Stats().ann_checkpoint_loaded) {
      std::fprintf(stderr, "%s: the checkpoint did not load\n", name);
      std::exit(1);
    }
    Must(s->Close(), "close");
  }
  std::filesystem::remove(dir + "/vectors/ann-checkpoint.bin");
  {
    auto s = Open(o, &rebuilt);
    // Retired: the rebuilt index is not saved, so the data stay as they were.
    Must(s->Retire(), "close");
  }
  std::printf("%s: start with the checkpoint %.3f s, with a rebuild %.3f s\n", name, with_checkpoint, rebuilt);
  PrintResult((std::string("checkpoint_start_speedup_") + name).c_str(), rebuilt / with_checkpoint, 5, Bar::kAtLeast);
  std::filesystem::remove_all(dir);
}

// Recovery-index saves on a store of many segments: the first hashes every
// file, the next only the one committed since. A writer meanwhile notes its
// longest wait.
void SaveCosts(const bench::Dataset& d, size_t rows) {
  const std::string dir = std::filesystem::temp_directory_path() / "bench-checkpoint-saves";
  std::filesystem::remove_all(dir);
  auto store = core::NewSegmentVectorStore(dir, {});
  if (!store.ok()) std::exit(1);
  core::SegmentVectorStore& s = **store;
  for (size_t from = 0; from < rows; from += 2000) {
    std::vector<core::VectorBatch32> batch;
    for (size_t i = from; i < std::min(rows, from + 2000); i++) {
      batch.push_back({"img-" + std::to_string(i), std::vector<float>(d.Row(i), d.Row(i) + d.dim)});
    }
    Must(s.UpsertVectors32(batch), "upsert");
  }
  auto timed_save = [&] {
    std::atomic<bool> done{false};
    double longest = 0;
    std::thread writer([&] {
      size_t i = 0;
      while (!done.load()) {
        const auto t = Clock::now();
        std::vector<core::VectorBatch32> one = {{"w-" + std::to_string(i), std::vector<float>(d.Row(i), d.Row(i) + d.dim)}};
        Must(s.UpsertVectors32(one), "writer");
        longest = std::max(longest, Seconds(t));
        i++;
      }
    });
    const auto t = Clock::now();
    Must(s.SaveRecoveryIndex(), "save");
    const double took = Seconds(t);
    done = true;
    writer.join();
    return std::pair(took, longest);
  };
  const auto [first, first_wait] = timed_save();
  Must(s.UpsertVectors32(std::vector<core::VectorBatch32>{{"extra", std::vector<float>(d.Row(0), d.Row(0) + d.dim)}}),
       "upsert");
  const auto [next, next_wait] = timed_save();
  std::printf("recovery index save: first %.3f s (longest writer wait %.3f s), after more commits %.3f s "
              "(longest writer wait %.3f s)\n",
              first, first_wait, next, next_wait);
  (void)s.Close();
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  bench::Dataset d;
  std::string error;
  if (!bench::LoadFashionMNIST("train", &d, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  const size_t rows = argc > 1 ? std::min<size_t>(std::strtoul(argv[1], nullptr, 10), d.rows) : d.rows;
  StartTimes(d, rows, 0, "memory");
  StartTimes(d, rows, 2 * rows, "table");
  SaveCosts(d, rows);
  return 0;
}
