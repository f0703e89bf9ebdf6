// The prebuilt rendezvous reshard on Fashion-MNIST (60,000 x 784): a
// two-shard rendezvous layout of segment stores ("a", "b"), its graphs in
// sealed segments, grown to three shards whose first two are the source's
// own (rendezvous moves what "c" wins, about a third).
//   - the prebuilt reshard against the native float32 copy of the same
//     source into a fresh three-shard layout, in the same run;
//   - a versioned reshard (the same shards behind handles without their
//     Service, so each exports its state) into another fresh layout,
//     against the same native copy: both move everything;
//   - the versioned deduper's memory over the value bytes of the records
//     it accepted (the whole export of both sources);
//   - reported: the share moved and each phase's time (the trace lines,
//     printed when BRINDLOW_RESHARD_TRACE is "1").
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_result.h"
#include "core/service/internal/service.h"
#include "core/shard/internal/reshard_parts.h"
#include "core/shard/migration.h"
#include "core/shard/sharded_service.h"
#include "fashion_mnist.h"

namespace brindlow {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_reshard: %s\n", what.c_str());
  std::exit(1);
}

std::string ID(size_t i) { return fmt::format("fm-{:06d}", i); }

core::ServiceOptions SegmentOptions(const std::string& path, size_t dim) {
  core::ServiceOptions o;
  o.max_vector_dim = static_cast<int64_t>(dim);
  o.max_k = 10;
  o.search_mode = "ann";
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = path;
  return o;
}

std::shared_ptr<core::Service> OpenSegment(const std::string& path, size_t dim) {
  auto s = core::NewServiceWithDeps(SegmentOptions(path, dim), {});
  if (!s.ok()) Fail("open " + path + ": " + s.error().message());
  return std::shared_ptr<core::Service>(std::move(*s));
}

std::unique_ptr<core::ShardedService> Layout(std::vector<core::ShardHandle> handles, std::vector<std::string> ids) {
  auto layout =
      core::NewShardedServiceFromShards(std::move(handles), std::move(ids), core::ShardRouting::kRendezvous, 0);
  if (!layout.ok()) Fail("layout: " + layout.error().message());
  return std::move(*layout);
}

std::unique_ptr<core::ShardedService> FreshLayout(const std::string& root, size_t dim) {
  std::vector<core::ShardHandle> handles;
  for (const char* name : {"x", "y", "z"}) {
    std::shared_ptr<core::Service> s = OpenSegment(fmt::format("{}/{}", root, name), dim);
    handles.push_back({s, nullptr});
  }
  return Layout(std::move(handles), {"x", "y", "z"});
}

template <typename Fn>
double Seconds(const char* what, Fn&& fn) {
  const Clock::time_point start = Clock::now();
  if (Error err = fn(); !err.ok()) Fail(std::string(what) + ": " + err.message());
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%-44s %8.3f s\n", what, s);
  std::fflush(stdout);
  return s;
}

}  // namespace
}  // namespace brindlow

int main(int argc, char** argv) {
  using namespace brindlow;
  bench::Dataset train;
  std::string err;
  if (!bench::LoadFashionMNIST("train", &train, &err)) Fail(err);
  const size_t rows = train.rows, dim = train.dim;
  const std::string root =
      argc > 1 ? std::string(argv[1])
               : (std::filesystem::temp_directory_path() / ("bench-reshard-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(root);
  std::printf("Fashion-MNIST: %zu vectors x %zu, rendezvous a,b -> a,b,c, in %s\n", rows, dim, root.c_str());

  // The source: two segment-store shards, filled in batches of 10000 so
  // their graphs are sealed segments.
  std::shared_ptr<core::Service> a = OpenSegment(root + "/a", dim), b = OpenSegment(root + "/b", dim);
  std::unique_ptr<core::ShardedService> source = Layout({{a, nullptr}, {b, nullptr}}, {"a", "b"});
  {
    std::vector<std::vector<core::VectorBatch32>> batches(2);
    for (size_t i = 0; i < rows; i++) {
      const size_t s = static_cast<size_t>(source->ShardForID(ID(i)));
      batches[s].push_back({ID(i), std::vector<float>(train.Row(i), train.Row(i) + dim)});
      if (batches[s].size() == 10000) {
        if (Error e = (s == 0 ? a : b)->AddVectors32(batches[s]); !e.ok()) Fail("fill: " + e.message());
        batches[s].clear();
      }
    }
    for (size_t s = 0; s < 2; s++) {
      if (batches[s].empty()) continue;
      if (Error e = (s == 0 ? a : b)->AddVectors32(batches[s]); !e.ok()) Fail("fill: " + e.message());
    }
  }
  train.values.clear();
  train.values.shrink_to_fit();
  std::printf("source segments: a %lld, b %lld\n", static_cast<long long>(a->Stats().ann_segments),
              static_cast<long long>(b->Stats().ann_segments));

  // ---- native copy of the same source into a fresh layout: the reference ----
  std::unique_ptr<core::ShardedService> native_target = FreshLayout(root + "/native", dim);
  const double native = Seconds("native copy into 3 fresh shards", [&] {
    return core::MigratePaged32(*source, *native_target);
  });

  // ---- prebuilt: grown to three, the first two the source's own ----
  std::shared_ptr<core::Service> c = OpenSegment(root + "/c", dim);
  std::unique_ptr<core::ShardedService> grown = Layout(
      {source->shards()[0], source->shards()[1], {c, nullptr}}, {"a", "b", "c"});
  const double prebuilt = Seconds("prebuilt reshard a,b -> a,b,c", [&] { return core::MigrateTo(source.get(), grown.get()); });
  const Result<int64_t> moved = c->VectorCount();
  std::printf("moved to c: %lld of %zu (%.1f%%), c segments %lld\n", static_cast<long long>(moved.ok() ? *moved : -1),
              rows, 100.0 * static_cast<double>(moved.ok() ? *moved : 0) / static_cast<double>(rows),
              static_cast<long long>(c->Stats().ann_segments));

  // ---- versioned: the same shards as remote sources into a fresh layout ----
  std::unique_ptr<core::ShardedService> remote = Layout({{a, nullptr}, {b, nullptr}}, {"a", "b"});
  std::unique_ptr<core::ShardedService> versioned_target = FreshLayout(root + "/versioned", dim);
  const double versioned = Seconds("versioned reshard into 3 fresh shards", [&] {
    return core::MigrateTo(remote.get(), versioned_target.get());
  });

  // ---- the deduper over both sources' exports ----
  core::reshard_internal::PrebuiltMigrationDeduper deduper;
  double value_bytes = 0;
  for (size_t s = 0; s < 2; s++) {
    core::ShardTransfer& source = *(s == 0 ? a : b)->Transfer();
    const Error e = source.ExportANNState([&](const core::PrebuiltANNStateEvent& ev) -> Error {
      if (ev.kind != core::PrebuiltANNStateEventKind::kSealedRecord &&
          ev.kind != core::PrebuiltANNStateEventKind::kTailRecord) {
        return {};
      }
      Result<bool> accepted = deduper.Accept(s, ev.record);
      if (!accepted.ok()) return accepted.error();
      if (*accepted) value_bytes += static_cast<double>(ev.record.values.size() * sizeof(double));
      return {};
    });
    if (!e.ok()) Fail("export: " + e.message());
  }
  std::printf("deduper: %zu IDs, %.1f MiB against %.1f MiB of record values\n", deduper.size(),
              static_cast<double>(deduper.MemoryBytes()) / (1 << 20), value_bytes / (1 << 20));

  bench::PrintResult("reshard_prebuilt_vs_native_time", prebuilt / native, 0.5, bench::Bar::kAtMost);
  bench::PrintResult("reshard_versioned_vs_native_time", versioned / native, 1.3, bench::Bar::kAtMost);
  bench::PrintResult("reshard_dedup_bytes_vs_records", static_cast<double>(deduper.MemoryBytes()) / value_bytes, 0.02,
                     bench::Bar::kAtMost);
  (void)grown->Close();
  (void)source->Close();
  (void)remote->Close();
  (void)native_target->Close();
  (void)versioned_target->Close();
  std::filesystem::remove_all(root);
  return 0;
}
