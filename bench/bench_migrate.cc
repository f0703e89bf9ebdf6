// Migration between shard layouts: Fashion-MNIST (60,000 x 784) moved from
// one segment-store shard into three.
//   - the native float32 copy against the paged copy, both into counting
//     sink shards, so the copy itself is measured and no index is built;
//   - the native copy into segment-store shards against plain AddVectors32
//     of the same vectors in windows of W into an equal fresh layout;
//   - peak resident growth of each copy against its bound;
//   - the comparison's time next to the copy's (reported only).
// The BRINDLOW_RESHARD_ settings are honoured as found; none is set here.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/env.h"
#include "base/process_stats.h"
#include "bench_result.h"
#include "fashion_mnist.h"
#include "core/service/internal/service.h"
#include "core/shard/migration.h"
#include "core/shard/sharded_service.h"

namespace brindlow {
namespace {

using Clock = std::chrono::steady_clock;
// Number of shards in each target layout.
constexpr size_t kTargets = 3;
constexpr double kMiB = 1024.0 * 1024.0;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_migrate: %s\n", what.c_str());
  std::exit(1);
}

// Zero-padded to six digits; for example, 42 becomes "fm-000042".
std::string ID(size_t i) { return fmt::format("fm-{:06d}", i); }

// Counts what it is given and keeps nothing.
class SinkShard final : public core::VectorServiceBase {
 public:
  // The flag decides whether the shard advertises float32 batch ingest, which picks the copy path
  // that can target it.
  explicit SinkShard(bool float32) : float32_(float32) {}
  // Only the float32 variant lists kFloat32Batch. The empty set makes the layout fall back from
  // the native copy.
  core::ServiceCapabilities Capabilities() const override {
    if (float32_) return {core::ServiceCapability::kFloat32Batch};
    return {};
  }
  // Each add path counts vectors and stores nothing. taken_ is atomic, so concurrent calls into
  // one shard lose no counts.
  Error AddVector(const std::string&, const std::vector<double>&) override {
    taken_++;
    return {};
  }
  Error AddVectors(const std::vector<index::Vector>& v) override {
    taken_ += v.size();
    return {};
  }
  Error AddVectors32(const std::vector<core::VectorBatch32>& v) override {
    taken_ += v.size();
    return {};
  }
  Error Close() override { return {}; }
  // Reads report not found or empty, so a sink can only receive vectors.
  Error DeleteVector(const std::string&) override { return index::ErrVectorNotFound; }
  Result<index::Vector> GetVector(const std::string&) override { return index::ErrVectorNotFound; }
  std::vector<index::Vector> ListVectors() override { return {}; }
  core::ListVectorsPage ListVectorsPage(const core::ListVectorsOptions&) override { return {}; }
  Result<std::vector<core::SearchResult>> Search(const std::vector<double>&, int64_t) override {
    return std::vector<core::SearchResult>{};
  }
  Result<std::vector<core::BatchSearchResult>> SearchBatch(const std::vector<core::BatchSearchQuery>&) override {
    return std::vector<core::BatchSearchResult>{};
  }
  core::ServiceStats Stats() override { return {}; }
  uint64_t taken() const { return taken_.load(); }

 private:
  bool float32_;
  std::atomic<uint64_t> taken_{0};
};

// Exact search over a segment store at path, with the maximum dimension set to the data's.
core::ServiceOptions SegmentOptions(const std::string& path, size_t dim) {
  core::ServiceOptions o;
  o.max_vector_dim = static_cast<int64_t>(dim);
  o.max_k = 10;
  o.search_mode = "exact";
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = path;
  return o;
}

std::shared_ptr<core::Service> OpenSegment(const std::string& path, size_t dim) {
  // Opened with empty dependencies. The unique pointer becomes shared, because the layout and the
  // caller both hold the shard.
  auto s = core::NewServiceWithDeps(SegmentOptions(path, dim), {});
  if (!s.ok()) Fail("open " + path + ": " + s.error().message());
  return std::shared_ptr<core::Service>(std::move(*s));
}

std::unique_ptr<core::ShardedService> Layout(std::vector<core::ShardHandle> handles) {
  // Modulo routing over the given shards, in the order passed.
  auto layout = core::NewShardedServiceFromShards(std::move(handles), {}, core::ShardRouting::kModulo, 0);
  if (!layout.ok()) Fail("layout: " + layout.error().message());
  return std::move(*layout);
}

// Opens n segment shards at root/shard-i. When out is non-null, it receives the shards for direct
// access.
std::unique_ptr<core::ShardedService> SegmentLayout(const std::string& root, size_t n, size_t dim,
                                                    std::vector<std::shared_ptr<core::Service>>* out) {
  std::vector<core::ShardHandle> handles;
  for (size_t i = 0; i < n; i++) {
    std::shared_ptr<core::Service> s = OpenSegment(fmt::format("{}/shard-{}", root, i), dim);
    if (out) out->push_back(s);
    handles.push_back({s, nullptr});
  }
  return Layout(std::move(handles));
}

std::unique_ptr<core::ShardedService> SinkLayout(bool float32, std::vector<std::shared_ptr<SinkShard>>* sinks) {
  std::vector<core::ShardHandle> handles;
  for (size_t i = 0; i < kTargets; i++) {
    auto s = std::make_shared<SinkShard>(float32);
    sinks->push_back(s);
    handles.push_back({s, nullptr});
  }
  return Layout(std::move(handles));
}

// Reads one field from /proc/self/status. v stays 0 unless ProcStatusValue sets it.
uint64_t StatusValue(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::stringstream ss;
  ss << in.rdbuf();
  uint64_t v = 0;
  ProcStatusValue(ss.str(), name, &v);
  return v;
}

// Resets the kernel's peak-RSS mark to the current resident size.
void ResetPeakRss() {
  // Writing "5" to clear_refs resets VmHWM. If the file can't be opened, the mark stays as it was,
  // and growth may reflect an earlier peak.
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return;
  (void)!::write(fd, "5", 1);
  ::close(fd);
}

struct Run {
  double seconds = 0;
  double growth_bytes = 0;
};

template <typename Fn>
Run Measure(const char* what, Fn&& fn) {
  // Resident size is read before the reset. Growth is the peak during fn minus that value, clamped
  // at zero.
  const uint64_t before = StatusValue("VmRSS");
  ResetPeakRss();
  const Clock::time_point start = Clock::now();
  if (Error err = fn(); !err.ok()) Fail(std::string(what) + ": " + err.message());
  Run r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t peak = StatusValue("VmHWM");
  r.growth_bytes = peak > before ? static_cast<double>(peak - before) : 0;
  // The vectors/s figure divides the 60,000-vector training set size by the elapsed time.
  std::printf("%-34s %8.3f s  %10.0f vectors/s  peak growth %8.1f MiB\n", what, r.seconds, 60000 / r.seconds,
              r.growth_bytes / kMiB);
  return r;
}

}  // namespace
}  // namespace brindlow

int main(int argc, char** argv) {
  using namespace brindlow;
  bench::Dataset train;
  std::string err;
  if (!bench::LoadFashionMNIST("train", &train, &err)) Fail(err);
  const size_t rows = train.rows, dim = train.dim;
  // The working directory is the first argument, or a temp-directory path holding this process's
  // pid.
  const std::string root =
      argc > 1 ? std::string(argv[1])
               : (std::filesystem::temp_directory_path() / ("bench-migrate-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(root);
  // Window size comes from the environment variable when it holds a positive integer, else the
  // default.
  const size_t window = static_cast<size_t>(PositiveEnvInt(core::kReshardNativeWindowEnv, core::kDefaultNativeWindow));
  std::printf("Fashion-MNIST: %zu vectors x %zu, 1 source shard -> %zu target shards, window %zu, in %s\n", rows,
              dim, kTargets, window, root.c_str());

  // The source: one segment-store shard.
  std::vector<std::shared_ptr<core::Service>> source_shards;
  // A one-shard source layout. The shard pointer is kept so it can be filled directly.
  std::unique_ptr<core::ShardedService> source = SegmentLayout(root + "/source", 1, dim, &source_shards);
  {
    std::vector<core::VectorBatch32> batch;
    for (size_t i = 0; i < rows; i++) {
      // Batches of 10,000 float32 vectors go straight into the source shard.
      batch.push_back({ID(i), std::vector<float>(train.Row(i), train.Row(i) + dim)});
      if (batch.size() == 10000 || i + 1 == rows) {
        if (Error e = source_shards[0]->AddVectors32(batch); !e.ok()) Fail("fill: " + e.message());
        batch.clear();
      }
    }
  }
  // Drops the dataset's float32 copy (60,000 x 784 x 4 bytes, about 179 MiB), so later residency
  // readings leave it out.
  train.values.clear();
  train.values.shrink_to_fit();

  // ---- the two copies into counting sinks ----
  std::vector<std::shared_ptr<SinkShard>> native_sinks, paged_sinks;
  // These sinks advertise float32 ingest, so MigratePaged32 can take its native path into them.
  std::unique_ptr<core::ShardedService> native_sink = SinkLayout(true, &native_sinks);
  // The same sinks without float32 ingest: the native copy does not apply.
  std::unique_ptr<core::ShardedService> paged_sink = SinkLayout(false, &paged_sinks);
  // Both copies read the same source, so their times and peak growth compare directly.
  const Run native = Measure("native copy into sinks", [&] { return core::MigratePaged32(*source, *native_sink); });
  const Run paged = Measure("paged copy into sinks", [&] { return core::MigratePaged(*source, *paged_sink); });
  uint64_t n_native = 0, n_paged = 0;
  for (auto& s : native_sinks) n_native += s->taken();
  for (auto& s : paged_sinks) n_paged += s->taken();
  // Across its three sinks, each copy must have delivered exactly rows vectors.
  if (n_native != rows || n_paged != rows) Fail(fmt::format("sinks took {} and {}", n_native, n_paged));

  // ---- native copy into segment-store shards against plain float32 ingest ----
  std::unique_ptr<core::ShardedService> target = SegmentLayout(root + "/target", kTargets, dim, nullptr);
  // A fresh three-shard segment layout, the target of the native copy.
  const Run into_store = Measure("native copy into segment stores", [&] { return core::MigratePaged32(*source, *target); });
  std::vector<std::shared_ptr<core::Service>> plain_shards;
  std::unique_ptr<core::ShardedService> plain = SegmentLayout(root + "/plain", kTargets, dim, &plain_shards);
  const Run plain_ingest = Measure("plain AddVectors32 in windows", [&]() -> Error {
    std::vector<std::vector<core::VectorBatch32>> batches(kTargets);
    Error walk_err;
    // Walks the source shard's float32 vectors from position 0. The callback returns false to stop
    // the walk after a failed flush.
    Error err = source_shards[0]->Transfer()->RangeStoreVectors32From(0, [&](std::string_view id, std::span<const float> v) {
      // Routes through the layout's ShardForID, so each vector reaches the shard the layout would
      // choose.
      const size_t t = static_cast<size_t>(plain->ShardForID(id));
      batches[t].push_back({std::string(id), std::vector<float>(v.begin(), v.end())});
      // A target's batch is flushed once it reaches window vectors, mirroring the native copy's
      // windows.
      if (batches[t].size() >= window) {
        walk_err = plain_shards[t]->AddVectors32(batches[t]);
        batches[t].clear();
      }
      return walk_err.ok();
    });
    // The flush error is checked first, since it is what stopped the walk.
    if (!walk_err.ok()) return walk_err;
    if (!err.ok()) return err;
    // Flushes each target's remaining partial batch.
    for (size_t t = 0; t < kTargets; t++) {
      if (batches[t].empty()) continue;
      if (Error e = plain_shards[t]->AddVectors32(batches[t]); !e.ok()) return e;
    }
    return {};
  });
  // Compares the source with the native copy's target. Its time is only reported.
  const Run compare = Measure("comparison of the copied layouts", [&] { return core::MigrateByComparison(*source, *target); });

  // Native bound: three windows of float32 vectors plus 64 MiB. For example, a window of 1000
  // gives 3 x 1000 x 784 x 4 bytes, about 9.0 MiB, plus 64.
  const double native_bound = kTargets * static_cast<double>(window) * dim * 4 + 64 * kMiB;
  // Paged bound: four pages of 10,000 float64 vectors plus 64 MiB, so 4 x 10,000 x 784 x 8 bytes,
  // about 239.3 MiB, plus 64.
  const double paged_bound = 4 * 10000.0 * dim * 8 + 64 * kMiB;
  std::printf("comparison %.3f s against the copy's %.3f s (reported only)\n", compare.seconds, into_store.seconds);
  std::printf("paged copy peak growth %.1f MiB against %.1f MiB\n", paged.growth_bytes / kMiB, paged_bound / kMiB);
  // The native copy into sinks must run at least twice as fast as the paged copy.
  bench::PrintResult("migrate_native_vs_paged_rate", paged.seconds / native.seconds, 2.0, bench::Bar::kAtLeast);
  // The native copy into segment stores must reach at least 0.8 of the plain windowed ingest rate.
  bench::PrintResult("migrate_native_vs_plain_ingest_rate", plain_ingest.seconds / into_store.seconds, 0.8,
                     bench::Bar::kAtLeast);
  // The larger growth of the two native runs is held to the native bound.
  bench::PrintResult("migrate_native_rss_growth_vs_bound",
                     std::max(native.growth_bytes, into_store.growth_bytes) / native_bound, 1.0, bench::Bar::kAtMost);
  bench::PrintResult("migrate_paged_rss_growth_vs_bound", paged.growth_bytes / paged_bound, 1.0, bench::Bar::kAtMost);
  (void)source->Close();
  (void)target->Close();
  (void)plain->Close();
  std::filesystem::remove_all(root);
  return 0;
}
