// The vector service on Fashion-MNIST (60,000 x 784), memory store, balanced
// profile:
//   - ingest in batches of 1,000 through the service (WAL on disk, and with
//     no persistence at all) against the raw graph build of the same vectors;
//   - ingest in batches of 10,000 with the WAL, and with no persistence,
//     against the raw build of the same batches, which the graph links on
//     every usable processor;
//   - one batch of 10,000 against ten batches of 1,000;
//   - single inserts (one AddVector per vector) with the WAL flushed every
//     1,000 records and after every record, and with a flush after every
//     record from 8 writers at once against 1;
//   - exact and ANN search, queries per second, recall@10 of the ANN answer
//     against the exact one, and the raw graph search at the same width;
//   - the restore of the whole set at start, from the WAL and from the
//     snapshot (the snapshot figure against the single-threaded raw build),
//     and from the WAL alone with its lines decoded on every usable
//     processor against one;
//   - batch search: an exact batch of 64 on one usable processor against 64
//     single exact searches, the same batch on 8 processors against one, and
//     an ANN batch of 1,000 on 8 processors against one;
//   - what Stats and VectorCount cost a store without a count of its own;
//   - resident memory after ingesting the whole set, in ANN and in exact
//     mode, against the raw single-precision bytes of the values;
//   - resident memory while the snapshot of the whole set is written.
//
//   bench_service [stored-count [query-count [figure]]]   (defaults 60000 and 200;
//   figure "group_commit" runs only the single-insert figures, "ingest" only
//   the batch ingest figures)
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "base/file_util.h"
#include "base/process_stats.h"
#include "base/processors.h"
#include "core/service/internal/service.h"
#include "core/storage/memory_vector_store.h"
#include "fashion_mnist.h"
#include "index/ann/graph/graph_index.h"
#include "bench_result.h"

namespace {

using namespace brindlow;
using brindlow::bench::Bar;
using brindlow::bench::PrintResult;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::vector<double> RowValues(const bench::Dataset& d, size_t i) { return {d.Row(i), d.Row(i) + d.dim}; }

std::vector<std::vector<index::Vector>> Batches(const bench::Dataset& d, size_t rows, size_t batch_size) {
  std::vector<std::vector<index::Vector>> out;
  for (size_t from = 0; from < rows; from += batch_size) {
    std::vector<index::Vector> batch;
    for (size_t i = from; i < std::min(rows, from + batch_size); i++) {
      batch.push_back({"img-" + std::to_string(i), RowValues(d, i), {}});
    }
    out.push_back(std::move(batch));
  }
  return out;
}

core::ServiceOptions Options(const std::string& dir, const std::string& mode) {
  core::ServiceOptions o;
  o.max_vector_dim = 784;
  o.max_k = 100;
  o.snapshot_path = dir + "/snapshot.json";
  o.wal_path = dir + "/wal.log";
  o.snapshot_every = 1 << 30;  // the ingest figure measures the WAL path, not snapshots
  o.search_mode = mode;
  o.ann_profile = "balanced";
  o.sync_every = 1000;
  return o;
}

std::unique_ptr<core::Service> Open(const core::ServiceOptions& o, core::ServiceDeps deps = {}) {
  auto s = core::NewServiceWithDeps(o, std::move(deps));
  if (!s.ok()) {
    std::fprintf(stderr, "open service: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

// Keeps nothing: isolates the service's own ingest cost from the WAL's.
class NoPersistence : public core::PersistenceBackendBase {
 public:
  brindlow::Error SaveSnapshot(const core::SnapshotSource&) override { return {}; }
  brindlow::Result<core::SnapshotVectors> LoadSnapshot() override { return core::SnapshotVectors{}; }
  brindlow::Error AppendWAL(const core::WALOp&) override { return {}; }
  brindlow::Error ReplayWAL(const core::WALApplyFunc&) override { return {}; }
  brindlow::Error TruncateWAL() override { return {}; }
};

double Ingest(core::Service& s, const std::vector<std::vector<index::Vector>>& batches) {
  auto t = Clock::now();
  for (const auto& b : batches) {
    if (brindlow::Error err = s.AddVectors(b); !err.ok()) {
      std::fprintf(stderr, "ingest: %s\n", err.message().c_str());
      std::exit(1);
    }
  }
  return Seconds(t);
}

// The best (shortest) of three runs of fn, in seconds.
template <typename Fn>
double BestOf3(Fn fn) {
  double best = 1e300;
  for (int run = 0; run < 3; run++) {
    auto t = Clock::now();
    fn();
    best = std::min(best, Seconds(t));
  }
  return best;
}

void MustBatch(core::Service& s, const std::vector<core::BatchSearchQuery>& batch) {
  auto r = s.SearchBatch(batch);
  if (!r.ok()) {
    std::fprintf(stderr, "batch search: %s\n", r.error().message().c_str());
    std::exit(1);
  }
}

std::vector<core::BatchSearchQuery> TestBatch(const bench::Dataset& test, size_t n, int k) {
  std::vector<core::BatchSearchQuery> batch;
  for (size_t i = 0; i < std::min(n, test.rows); i++) batch.push_back({"", RowValues(test, i), {}, k});
  return batch;
}

// The memory store without its own count, so VectorCount walks the IDs; it
// counts the walks over every vector that Stats must never make.
class CountlessStore : public core::VectorStoreBase {
 public:
  core::StoreCapabilities Capabilities() const override {
    return {core::StoreCapability::kBatchUpsert, core::StoreCapability::kRangeIDs};
  }
  brindlow::Error UpsertVector(const index::Vector& v) override { return inner.UpsertVector(v); }
  brindlow::Error UpsertVectors(std::span<const index::Vector> vs) override { return inner.UpsertVectors(vs); }
  brindlow::Error DeleteVector(std::string_view id) override { return inner.DeleteVector(id); }
  brindlow::Result<index::Vector> GetVector(std::string_view id) const override { return inner.GetVector(id); }
  std::vector<index::Vector> ListVectors() const override {
    walks++;
    return inner.ListVectors();
  }
  brindlow::Error RangeVectorIDs(core::VectorIDVisitor fn) const override {
    walks++;
    return inner.RangeVectorIDs(fn);
  }

  core::MemoryVectorStore inner;
  mutable uint64_t walks = 0;
};

// A figure of /proc/self/status in bytes (0 when unreadable).
uint64_t StatusBytes(std::string_view name) {
  std::string status;
  uint64_t v = 0;
  if (!ReadFile("/proc/self/status", &status).ok() || !ProcStatusValue(status, name, &v)) return 0;
  return v;
}

// Starts VmHWM over from the current resident size.
void ResetPeakResident() {
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

// Batches large enough for the graph to link them in parallel.
constexpr size_t kLargeBatch = 10000;

// Resident bytes with the allocator's free pages handed back, so that lists
// freed after an ingest do not count as held.
uint64_t TrimmedResident() {
  malloc_trim(0);
  return StatusBytes("VmRSS");
}

std::string TempDir(const char* name) {
  std::string d = (std::filesystem::temp_directory_path() / ("bench-service-" + std::to_string(getpid()) + "-" + name)).string();
  std::filesystem::remove_all(d);
  std::filesystem::create_directories(d);
  return d;
}

// Resident memory a service holds after ingesting rows vectors in batches of
// 1,000 without persistence, divided by the raw single-precision bytes of
// their values. Each batch is built and dropped in turn, so only what the
// service keeps (values, IDs, graph links) stays resident.
double ResidentPerRawByte(const bench::Dataset& d, size_t rows, const std::string& mode) {
  const uint64_t before = TrimmedResident();
  core::ServiceDeps deps;
  deps.persistence = std::make_shared<NoPersistence>();
  const std::string mem_dir = TempDir("memory");
  auto svc = Open(Options(mem_dir, mode), deps);
  for (size_t from = 0; from < rows; from += 1000) {
    std::vector<index::Vector> batch;
    for (size_t i = from; i < std::min(rows, from + 1000); i++) {
      batch.push_back({"img-" + std::to_string(i), RowValues(d, i), {}});
    }
    if (brindlow::Error err = svc->AddVectors(batch); !err.ok()) {
      std::fprintf(stderr, "memory ingest: %s\n", err.message().c_str());
      std::exit(1);
    }
  }
  const uint64_t after = TrimmedResident();
  svc.reset();
  std::filesystem::remove_all(mem_dir);
  const double raw = double(rows) * double(d.dim) * sizeof(float);
  const double held = after > before ? double(after - before) : 0.0;
  std::printf("resident after ingest (%s): %.0f MiB held for %.0f MiB of values\n", mode.c_str(), held / (1 << 20),
              raw / (1 << 20));
  return held / raw;
}

// Single inserts, one writer and eight: the group-commit figure and the
// rates its ceiling line is drawn from. Returns the exit status.
int SingleInserts(const bench::Dataset& train, size_t rows) {
  // Single inserts: one AddVector, one WAL record each; the best of three
  // runs on fresh services, since the machine may be shared.
  double single_rate_every_1000 = 0, single_rate_every_1 = 0;
  for (int sync_every : {1000, 1}) {
    const size_t n = std::min<size_t>(rows, sync_every == 1 ? 1000 : 5000);
    double best = 0;
    for (int run = 0; run < 3; run++) {
      const std::string d = TempDir("single");
      core::ServiceOptions o = Options(d, "exact");
      o.sync_every = sync_every;
      auto single = Open(o);
      std::vector<std::vector<double>> values;
      for (size_t i = 0; i < n; i++) values.push_back(RowValues(train, i));
      auto t = Clock::now();
      for (size_t i = 0; i < n; i++) {
        if (brindlow::Error err = single->AddVector("img-" + std::to_string(i), values[i]); !err.ok()) {
          std::fprintf(stderr, "single insert: %s\n", err.message().c_str());
          return 1;
        }
      }
      const double rate = n / Seconds(t);
      best = std::max(best, rate);
      single.reset();
      std::filesystem::remove_all(d);
    }
    std::printf("single inserts, fsync every %-5d %8.0f inserts/s (%zu inserts, best of 3)\n", sync_every, best, n);
    (sync_every == 1 ? single_rate_every_1 : single_rate_every_1000) = best;
  }

  // Single inserts with a flush after every record, from 1 writer and from
  // 8 at once (each its share of the same vectors), on fresh services: the
  // writers that queue behind a flush share the next one. Best of three.
  {
    const size_t n = std::min<size_t>(rows, 2000);
    std::vector<std::vector<double>> values;
    for (size_t i = 0; i < n; i++) values.push_back(RowValues(train, i));
    auto rate = [&](int writers) {
      double best = 0;
      for (int run = 0; run < 3; run++) {
        const std::string d = TempDir("group");
        core::ServiceOptions o = Options(d, "exact");
        o.sync_every = 1;
        auto svc = Open(o);
        std::atomic<bool> failed{false};
        auto t = Clock::now();
        std::vector<std::thread> threads;
        for (int w = 0; w < writers; w++) {
          threads.emplace_back([&, w] {
            for (size_t i = static_cast<size_t>(w); i < n; i += static_cast<size_t>(writers)) {
              if (brindlow::Error err = svc->AddVector("img-" + std::to_string(i), values[i]); !err.ok()) {
                std::fprintf(stderr, "group insert: %s\n", err.message().c_str());
                failed = true;
                return;
              }
            }
          });
        }
        for (std::thread& th : threads) th.join();
        const double r = n / Seconds(t);
        if (failed) std::exit(1);
        best = std::max(best, r);
        svc.reset();
        std::filesystem::remove_all(d);
      }
      return best;
    };
    const double one = rate(1);
    const double eight = rate(8);
    std::printf("single inserts, fsync every 1, 1 writer %8.0f inserts/s, 8 writers %8.0f inserts/s (%zu, best of 3)\n",
                one, eight, n);
    // Writes apply one at a time under the shard's lock; only the flush is
    // shared. However many writers share it, the rate stays below the one
    // without a flush per write.
    std::printf("  at most %.2fx while writes apply one at a time (fsync every 1000 over every 1, above)\n",
                single_rate_every_1000 / single_rate_every_1);
    PrintResult("group_commit_8_writers_vs_1", eight / one, 4, Bar::kAtLeast);
  }
  return 0;
}

// The vectors in batches of 10,000, which the graph links on every usable
// processor: the reference of the batch ingest. Returns seconds.
double ParallelBuild(const bench::Dataset& train, size_t rows) {
  ann::GraphIndex par(core::ApplyANNProfile("balanced", {}), 0);
  std::vector<std::vector<ann::BatchVector32>> chunks;
  for (size_t from = 0; from < rows; from += kLargeBatch) {
    std::vector<ann::BatchVector32> chunk;
    for (size_t i = from; i < std::min(rows, from + kLargeBatch); i++) {
      chunk.push_back({static_cast<int64_t>(i + 1), {train.Row(i), train.Row(i) + train.dim}});
    }
    chunks.push_back(std::move(chunk));
  }
  auto t = Clock::now();
  for (const auto& chunk : chunks) (void)par.AddBatch32(chunk);
  const double s = Seconds(t);
  std::printf("raw graph build, parallel:  %8.2f s  (%8.0f vectors/s, %d processors)\n", s, rows / s,
              UsableProcessors());
  return s;
}

// Ingests the rows in batches of batch_size into s, whose WAL is in dir.
// Returns seconds.
double IngestWithWAL(core::Service& s, const bench::Dataset& train, size_t rows, size_t batch_size,
                     const std::string& dir) {
  const double secs = Ingest(s, Batches(train, rows, batch_size));
  std::string count = std::to_string(batch_size);
  for (size_t at = count.size(); at > 3; at -= 3) count.insert(at - 3, ",");
  const std::string label = "service ingest (" + count + "s):";
  std::printf("%-28s%8.2f s  (%8.0f vectors/s), WAL %.0f MB\n", label.c_str(), secs, rows / secs,
              std::filesystem::file_size(dir + "/wal.log") / 1e6);
  return secs;
}

// Batches the graph links in parallel, with the WAL on disk and with no
// persistence at all: the service's own work (validation, the store, the
// index view, the log) on top of the parallel build.
void LargeBatchIngest(const bench::Dataset& train, size_t rows, double parallel_build_s) {
  {
    const std::string large_dir = TempDir("large");
    auto large = Open(Options(large_dir, "ann"));
    const double s = IngestWithWAL(*large, train, rows, kLargeBatch, large_dir);
    PrintResult("service_batch_ingest_wal_vs_parallel_build", s / parallel_build_s, 1.2, Bar::kAtMost);
    large.reset();
    std::filesystem::remove_all(large_dir);
  }
  {
    core::ServiceDeps deps;
    deps.persistence = std::make_shared<NoPersistence>();
    const std::string bare_dir = TempDir("bare");
    auto bare = Open(Options(bare_dir, "ann"), deps);
    double s = Ingest(*bare, Batches(train, rows, 1000));
    std::printf("service ingest, no WAL:     %8.2f s  (%8.0f vectors/s)\n", s, rows / s);
    bare.reset();
    std::filesystem::remove_all(bare_dir);
  }
  // The batches of the WAL figure above with no persistence at all: the
  // service's own steps (validation, the view, the store, ID assignment,
  // chunking) on top of the parallel build.
  {
    core::ServiceDeps deps;
    deps.persistence = std::make_shared<NoPersistence>();
    const std::string bare_dir = TempDir("bare-large");
    auto bare = Open(Options(bare_dir, "ann"), deps);
    double s = Ingest(*bare, Batches(train, rows, kLargeBatch));
    std::printf("service ingest (10,000s), no WAL: %.2f s  (%8.0f vectors/s)\n", s, rows / s);
    PrintResult("service_batch_ingest_no_wal_vs_parallel_build", s / parallel_build_s, 1.1, Bar::kAtMost);
    bare.reset();
    std::filesystem::remove_all(bare_dir);
  }
}

// The batch ingest figures alone: the parallel build, then the service in
// batches of 1,000 and of 10,000 with the WAL, and without it. Returns the
// exit status.
int BatchIngestOnly(const bench::Dataset& train, size_t rows) {
  const double parallel_build_s = ParallelBuild(train, rows);
  {
    const std::string dir = TempDir("ingest");
    auto svc = Open(Options(dir, "ann"));
    IngestWithWAL(*svc, train, rows, 1000, dir);
    svc.reset();
    std::filesystem::remove_all(dir);
  }
  LargeBatchIngest(train, rows, parallel_build_s);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Dataset train, test;
  std::string err;
  if (!bench::LoadFashionMNIST("train", &train, &err) || !bench::LoadFashionMNIST("t10k", &test, &err)) {
    std::fprintf(stderr, "%s\n", err.c_str());
    return 1;
  }
  const size_t rows = argc > 1 ? std::min<size_t>(std::atol(argv[1]), train.rows) : train.rows;
  const size_t nq = argc > 2 ? std::min<size_t>(std::atol(argv[2]), test.rows) : 200;
  // A third argument names figures to run alone: "group_commit" or "ingest".
  const std::string only = argc > 3 ? argv[3] : "";
  if (only == "group_commit") return SingleInserts(train, rows);
  if (only == "ingest") return BatchIngestOnly(train, rows);
  if (!only.empty()) {
    std::fprintf(stderr, "unknown figure %s (known: group_commit, ingest)\n", only.c_str());
    return 2;
  }
  const int k = 10;
  std::printf("Fashion-MNIST: %zu stored x %zu, %zu queries, k=%d, balanced profile (M 16, ef 64)\n", rows, train.dim,
              nq, k);

  // Memory first, while little else is resident.
  PrintResult("resident_per_raw_byte_ann", ResidentPerRawByte(train, rows, "ann"), 1.5, Bar::kAtMost);
  PrintResult("resident_per_raw_byte_exact", ResidentPerRawByte(train, rows, "exact"), 1.5, Bar::kAtMost);

  // Raw graph build: the same vectors through the same AddVector the service uses.
  ann::Options ann_opts = core::ApplyANNProfile("balanced", {});
  ann::GraphIndex raw(ann_opts, 0);
  double single_build_s = 0;
  {
    std::vector<std::vector<double>> values;
    for (size_t i = 0; i < rows; i++) values.push_back(RowValues(train, i));
    auto t = Clock::now();
    for (size_t i = 0; i < rows; i++) (void)raw.AddVector(static_cast<int64_t>(i + 1), values[i]);
    single_build_s = Seconds(t);
    std::printf("raw graph build:            %8.2f s  (%8.0f vectors/s)\n", single_build_s, rows / single_build_s);
  }
  const double parallel_build_s = ParallelBuild(train, rows);

  std::vector<std::vector<double>> queries;
  for (size_t i = 0; i < nq; i++) queries.push_back(RowValues(test, i));

  // Service ingest in batches of 1,000, WAL on disk; internal IDs follow the
  // same order as the raw build, so both graphs are the same.
  const std::string dir = TempDir("main");
  auto svc = Open(Options(dir, "ann"));
  IngestWithWAL(*svc, train, rows, 1000, dir);
  LargeBatchIngest(train, rows, parallel_build_s);

  // ANN search through the service against the raw graph at the same width.
  std::vector<std::vector<core::SearchResult>> approx;
  {
    std::vector<ann::Neighbor> buf;
    for (const auto& q : queries) (void)raw.Search(q, {.k = k}, buf);  // warm-up
    auto t0 = Clock::now();
    for (int rep = 0; rep < 3; rep++) {
      for (const auto& q : queries) (void)raw.Search(q, {.k = k}, buf);
    }
    double raw_s = Seconds(t0) / 3;
    auto t1 = Clock::now();
    for (int rep = 0; rep < 3; rep++) {
      approx.clear();
      for (const auto& q : queries) approx.push_back(*svc->Search(q, k));
    }
    double svc_s = Seconds(t1) / 3;
    std::printf("ANN search, raw graph:      %8.1f queries/s\n", nq / raw_s);
    std::printf("ANN search, service:        %8.1f queries/s (%.2fx the raw cost)\n", nq / svc_s, svc_s / raw_s);
  }

  // ANN batch of 1,000 test images: 8 usable processors against one (the
  // queries one by one on the calling thread), same width.
  const int processors = UsableProcessors();
  std::printf("usable processors:          %8d\n", processors);
  {
    const auto batch = TestBatch(test, 1000, k);
    double one_s;
    {
      ScopedUsableProcessors one(1);
      one_s = BestOf3([&] { MustBatch(*svc, batch); });
    }
    std::printf("ANN batch, 1 processor:     %8.1f queries/s\n", batch.size() / one_s);
    if (processors >= 8) {
      ScopedUsableProcessors eight(8);
      const double eight_s = BestOf3([&] { MustBatch(*svc, batch); });
      std::printf("ANN batch, 8 processors:    %8.1f queries/s\n", batch.size() / eight_s);
      PrintResult("ann_batch_8_processors_vs_1", one_s / eight_s, 4, Bar::kAtLeast);
    } else {
      std::printf("ANN batch, 8 processors:    skipped (%d usable)\n", processors);
    }
  }
  svc.reset();

  // The restore of the whole set from the WAL alone (no snapshot), with the
  // lines decoded on one thread and on every usable processor, each on its
  // own copy of the log; the restore below then reads the original.
  {
    double serial_s = 0, parallel_s = 0, read_serial_s = 0, read_parallel_s = 0;
    for (int threads : {1, 0}) {
      const std::string replay_dir = TempDir(threads == 1 ? "replay-serial" : "replay-parallel");
      std::filesystem::copy_file(dir + "/wal.log", replay_dir + "/wal.log");
      const core::ServiceOptions o = Options(replay_dir, "exact");
      auto backend = std::make_shared<core::SnapshotWALBackend>(core::SnapshotWALOptions{
          .snapshot_path = o.snapshot_path, .wal_path = o.wal_path, .sync_every = 1000, .codec_threads = threads});
      // The log's own part of the restore: read, decode and walk, with an
      // apply that only counts.
      size_t records = 0;
      auto t = Clock::now();
      brindlow::Error err = backend->ReplayWAL([&](core::WALOp&) -> brindlow::Result<core::WALReplayAction> {
        records++;
        return core::WALReplayAction::kApplied;
      });
      (threads == 1 ? read_serial_s : read_parallel_s) = Seconds(t);
      if (!err.ok() || records != rows) {
        std::fprintf(stderr, "replay: %zu records: %s\n", records, err.message().c_str());
        return 1;
      }
      core::ServiceDeps deps;
      deps.persistence = backend;
      t = Clock::now();
      auto restored = Open(o, deps);
      (threads == 1 ? serial_s : parallel_s) = Seconds(t);
      restored.reset();
      std::filesystem::remove_all(replay_dir);
    }
    std::printf("restore from WAL alone:     %8.2f s serial decoding, %.2f s on %d processors\n", serial_s, parallel_s,
                UsableProcessors());
    std::printf("  of which the log's replay (read, decode, walk): %.2f s serial, %.2f s parallel (%.3f)\n",
                read_serial_s, read_parallel_s, read_parallel_s / read_serial_s);
    PrintResult("wal_replay_parallel_vs_serial", parallel_s / serial_s, 0.5, Bar::kAtMost);
  }

  // Restore of the whole set from the WAL (the snapshot is empty), in exact
  // mode for the exact figures, then from the snapshot that start wrote.
  {
    auto t = Clock::now();
    svc = Open(Options(dir, "exact"));
    std::printf("restore from WAL:           %8.2f s\n", Seconds(t));
  }
  std::vector<std::vector<core::SearchResult>> truth;
  {
    auto t = Clock::now();
    for (const auto& q : queries) truth.push_back(*svc->Search(q, k));
    std::printf("exact search:               %8.1f queries/s\n", nq / Seconds(t));
    std::vector<core::BatchSearchQuery> batch;
    for (const auto& q : queries) batch.push_back({"", q, {}, k});
    t = Clock::now();
    auto r = svc->SearchBatch(batch);
    std::printf("exact batch search:         %8.1f queries/s (all processors)\n", nq / Seconds(t));
    size_t hit = 0, total = 0;
    for (size_t i = 0; i < nq; i++) {
      std::set<std::string> want;
      for (const auto& r : truth[i]) want.insert(r.id);
      for (const auto& r : approx[i]) hit += want.count(r.id);
      total += truth[i].size();
    }
    std::printf("ANN recall@10:              %8.3f\n", double(hit) / total);
  }

  // Exact batch of 64: one processor (the serial scan, four queries per
  // kernel call) against 64 single searches, then 8 processors against one.
  {
    const auto batch = TestBatch(test, 64, k);
    const double single_s = BestOf3([&] {
      for (const auto& q : batch) (void)svc->Search(q.values, k);
    });
    double serial_s;
    {
      ScopedUsableProcessors one(1);
      serial_s = BestOf3([&] { MustBatch(*svc, batch); });
    }
    std::printf("exact, 64 single searches:  %8.1f queries/s\n", batch.size() / single_s);
    std::printf("exact batch of 64, serial:  %8.1f queries/s\n", batch.size() / serial_s);
    PrintResult("exact_batch_serial_vs_single", single_s / serial_s, 2, Bar::kAtLeast);
    if (processors >= 8) {
      ScopedUsableProcessors eight(8);
      const double parallel_s = BestOf3([&] { MustBatch(*svc, batch); });
      std::printf("exact batch of 64, 8 procs: %8.1f queries/s\n", batch.size() / parallel_s);
      PrintResult("exact_batch_8_processors_vs_serial", serial_s / parallel_s, 4, Bar::kAtLeast);
    } else {
      std::printf("exact batch of 64, 8 procs: skipped (%d usable)\n", processors);
    }
  }

  // Stats and VectorCount over a store that keeps no count of its own.
  {
    auto store = std::make_shared<CountlessStore>();
    for (const auto& b : Batches(train, rows, 1000)) (void)store->inner.UpsertVectors(b);
    core::ServiceDeps deps;
    deps.vector_store = store;
    deps.persistence = std::make_shared<NoPersistence>();
    const std::string count_dir = TempDir("count");
    auto counted = Open(Options(count_dir, "exact"), deps);

    const uint64_t walks = store->walks;
    const auto t = Clock::now();
    for (int i = 0; i < 1000; i++) (void)counted->Stats();
    const double stats_us = Seconds(t) / 1000 * 1e6;
    std::printf("Stats:                      %8.2f us per call\n", stats_us);
    PrintResult("stats_store_walks", double(store->walks - walks), 0, Bar::kAtMost);

    uint64_t a0 = bench::AllocationCount();
    auto n = counted->VectorCount();
    const uint64_t walk_allocs = bench::AllocationCount() - a0;
    a0 = bench::AllocationCount();
    const size_t listed = store->ListVectors().size();
    const uint64_t list_allocs = bench::AllocationCount() - a0;
    std::printf("VectorCount: %lld vectors, %llu allocations (a full listing: %zu vectors, %llu allocations)\n",
                n.ok() ? static_cast<long long>(*n) : -1LL, static_cast<unsigned long long>(walk_allocs), listed,
                static_cast<unsigned long long>(list_allocs));
    const double per_id = n.ok() && *n > 0 ? double(walk_allocs) / double(*n) : 1;
    PrintResult("vector_count_allocations_per_id", per_id, 0.01, Bar::kAtMost);
    counted.reset();
    std::filesystem::remove_all(count_dir);
  }
  svc.reset();
  {
    auto t = Clock::now();
    svc = Open(Options(dir, "exact"));
    const double restore_s = Seconds(t);
    std::printf("restore from snapshot:      %8.2f s  (graph built on %d processors)\n", restore_s,
                UsableProcessors());
    PrintResult("service_restore_snapshot_vs_single_build", restore_s / single_build_s, 0.3, Bar::kAtMost);
  }

  // Resident memory while the snapshot of the whole set is written, against
  // the steady figure just before: the text goes to its file in pieces.
  {
    svc.reset();
    core::ServiceOptions o = Options(dir, "exact");
    o.snapshot_every = 1;  // the next write call snapshots
    svc = Open(o);
    const uint64_t steady = StatusBytes("VmRSS");
    ResetPeakResident();
    const bool peak_reset = StatusBytes("VmHWM") <= steady + (uint64_t{16} << 20);
    if (brindlow::Error err = svc->AddVector("snapshot-trigger", RowValues(test, 0)); !err.ok()) {
      std::fprintf(stderr, "snapshot write: %s\n", err.message().c_str());
      return 1;
    }
    const uint64_t peak = StatusBytes("VmHWM");
    const double above_mib = (peak > steady ? double(peak - steady) : 0.0) / double(1 << 20);
    std::printf("snapshot write: %.0f MB file, steady %.0f MiB resident, peak %.0f MiB\n",
                std::filesystem::file_size(dir + "/snapshot.json") / 1e6, double(steady) / double(1 << 20),
                double(peak) / double(1 << 20));
    if (peak_reset) {
      PrintResult("snapshot_write_peak_mib_above_steady", above_mib, 64, Bar::kAtMost);
    } else {
      std::printf("snapshot write: the peak resident figure cannot be reset here; no figure\n");
    }
  }

  // One batch of 10,000 against ten of 1,000, each on a fresh service.
  {
    const size_t n = std::min<size_t>(rows, 10000);
    const std::string d1 = TempDir("one"), d10 = TempDir("ten");
    auto one = Open(Options(d1, "exact"));
    auto ten = Open(Options(d10, "exact"));
    double s_one = Ingest(*one, Batches(train, n, n));
    double s_ten = Ingest(*ten, Batches(train, n, 1000));
    std::printf("batch of %zu: %.2f s; ten batches of %zu: %.2f s; ratio %.2f\n", n, s_one, n / 10, s_ten,
                s_one / s_ten);
    one.reset();
    ten.reset();
    std::filesystem::remove_all(d1);
    std::filesystem::remove_all(d10);
  }

  if (int rc = SingleInserts(train, rows); rc != 0) return rc;
  svc.reset();
  std::filesystem::remove_all(dir);
  return 0;
}
