// Shard export and bulk load on the segment store, each figure a ratio
// within one run:
//   - export_state_vs_bare_walk_rate: records per second of ExportANNState
//     to a visitor that does nothing, against a bare walk of the same
//     sealed segments (VisitLiveVectors32, each row widened to double into
//     one reused buffer, as a record needs it); Fashion-MNIST (60,000 x
//     784) in sealed segments of 10,000. The export's extra work is the
//     copy-out of each segment, the public-ID lookups and the events.
//     Bar: at least 0.5.
//   - export_cut_hold_10x_vs_1x: how long the export holds the shard's
//     write lock for its cut (call to BEGIN, median of many) with ten
//     times the sealed data against the base set, the tail alike; random
//     128-dimension vectors. Bar: at most 2.0.
//   - bulk_load_vs_ingest_time: each sealed segment of the Fashion-MNIST
//     shard loaded into an empty shard (mapping import, vector staging,
//     publication of the segment file), against AddVectors32 of the same
//     vectors into an equal empty shard. A publication needs an empty
//     index, so each segment goes to a shard of its own, as a reshard
//     hands one partition to each target. Bar: at most 0.5.
//
//   bench_export [rows [figure]]   (default 60000 rows, all three figures;
//                                   figure 1, 2 or 3 prints that one alone)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_result.h"
#include "core/service/internal/service.h"
#include "fashion_mnist.h"
#include "index/ann/graph/graph_index.h"

namespace {

using namespace brindlow;
using brindlow::bench::Bar;
using brindlow::bench::PrintResult;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSegment = 10000;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void Must(const Error& err, const char* what) {
  if (err.ok()) return;
  std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
  std::exit(1);
}

std::string FreshDir(const std::string& name) {
  const std::string dir = std::filesystem::temp_directory_path() / ("bench-export-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

core::ServiceOptions Options(const std::string& dir, int64_t dim, int64_t segment, const char* profile) {
  core::ServiceOptions o;
  o.max_vector_dim = dim;
  o.max_k = 100;
  o.snapshot_path = dir + "/snapshot.json";
  o.wal_path = dir + "/wal.log";
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir + "/vectors";
  o.search_mode = "ann";
  o.ann_profile = profile;
  o.ann_segment_max_nodes = segment;
  return o;
}

std::unique_ptr<core::Service> Open(const core::ServiceOptions& o) {
  auto s = core::NewServiceWithDeps(o, {});
  if (!s.ok()) {
    std::fprintf(stderr, "open: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  return std::move(*s);
}

// Rows [from, to) as float32 ingest rows named "<prefix><i>".
std::vector<core::VectorBatch32> Rows(const float* data, size_t dim, size_t from, size_t to, const char* prefix) {
  std::vector<core::VectorBatch32> out;
  out.reserve(to - from);
  for (size_t i = from; i < to; i++) {
    out.push_back({prefix + std::to_string(i), std::vector<float>(data + i * dim, data + (i + 1) * dim)});
  }
  return out;
}

// ---- export rate ----

// Passes of each walk; the best of each counts. Both take tens of
// milliseconds, so on a loaded machine a few passes are not enough to find
// a quiet one, and the two alternate so that a change of load between them
// does not fall on one side only.
constexpr int kWalkPasses = 9;

double ExportPass(core::Service& s, uint64_t* records) {
  uint64_t n = 0;
  const auto t = Clock::now();
  Must(Internals(s).transfer().ExportANNState([&](const core::PrebuiltANNStateEvent& e) {
    if (e.kind == core::PrebuiltANNStateEventKind::kEnd) n = e.cardinality;
    return Error();
  }),
       "export");
  *records = n;
  return Seconds(t);
}

double BareWalkPass(const ann::ExportSnapshot& cut, std::vector<double>& wide, double& sink, uint64_t* records) {
  uint64_t n = 0;
  const auto t = Clock::now();
  for (const auto& segment : cut.segments) {
    Must(segment->VisitLiveVectors32([&](int64_t, std::span<const float> values) {
      wide.assign(values.begin(), values.end());
      sink += wide[0];
      n++;
      return Error();
    }),
         "walk");
  }
  *records = n;
  return Seconds(t);
}

// The best export and bare-walk times, in alternating passes.
void WalkSeconds(core::Service& s, double* export_s, uint64_t* exported, double* bare_s, uint64_t* walked) {
  auto cut = Internals(s).ann().Current()->SnapshotExport();
  Must(cut.error(), "snapshot export");
  std::vector<double> wide;
  double sink = 0;
  *export_s = *bare_s = 1e9;
  for (int pass = 0; pass < kWalkPasses; pass++) {
    *bare_s = std::min(*bare_s, BareWalkPass(*cut, wide, sink, walked));
    *export_s = std::min(*export_s, ExportPass(s, exported));
  }
  if (sink < 0) std::printf("%f\n", sink);  // keeps the walk
}

// ---- the cut ----

// The median time from the call to the BEGIN event, which follows the
// cut's release of the lock.
double CutHoldMicros(core::Service& s) {
  const Error stop = Error::New(ErrorCode::kCanceled, "cut measured");
  std::vector<double> times;
  for (int i = 0; i < 301; i++) {
    Clock::time_point began;
    const auto t = Clock::now();
    const Error err = Internals(s).transfer().ExportANNState([&](const core::PrebuiltANNStateEvent&) {
      began = Clock::now();
      return stop;
    });
    if (!err.Is(stop)) Must(err, "cut");
    times.push_back(std::chrono::duration<double, std::micro>(began - t).count());
  }
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

std::unique_ptr<core::Service> CutShard(const std::string& name, size_t sealed, size_t tail,
                                        const std::vector<float>& data) {
  constexpr size_t kDim = 128, kCutSegment = 2000;
  auto s = Open(Options(FreshDir(name), kDim, kCutSegment, "fast"));
  for (size_t from = 0; from < sealed + tail; from += kCutSegment) {
    const size_t to = from < sealed ? std::min(sealed, from + kCutSegment) : sealed + tail;
    Must(s->AddVectors32(Rows(data.data(), kDim, from, to, "r")), "cut shard ingest");
  }
  return s;
}

// Every directory this benchmark made.
void RemoveBenchDirs() {
  const auto tmp = std::filesystem::temp_directory_path();
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    if (entry.path().filename().string().starts_with("bench-export-")) std::filesystem::remove_all(entry.path());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 60000;
  const int only = argc > 2 ? std::atoi(argv[2]) : 0;
  auto wanted = [only](int figure) { return only == 0 || only == figure; };
  bench::Dataset d;
  std::string load_err;
  if (!bench::LoadFashionMNIST("train", &d, &load_err)) {
    std::fprintf(stderr, "%s\n", load_err.c_str());
    return 1;
  }
  const size_t n = std::min(rows, d.rows);

  // The source shard: sealed segments of 10,000.
  auto src = Open(Options(FreshDir("source"), static_cast<int64_t>(d.dim), kSegment, "balanced"));
  for (size_t from = 0; from < n; from += kSegment) {
    Must(src->AddVectors32(Rows(d.values.data(), d.dim, from, std::min(n, from + kSegment), "img-")), "ingest");
  }

  if (wanted(1)) {
    uint64_t exported = 0, walked = 0;
    double exp = 0, bare = 0;
    WalkSeconds(*src, &exp, &exported, &bare, &walked);
    std::printf("export: %llu records in %.3f s (%.0f/s); bare walk: %llu rows in %.3f s (%.0f/s)\n",
                static_cast<unsigned long long>(exported), exp, exported / exp,
                static_cast<unsigned long long>(walked), bare, walked / bare);
    PrintResult("export_state_vs_bare_walk_rate", (exported / exp) / (walked / bare), 0.5, Bar::kAtLeast);
  }

  if (wanted(2)) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> data(101000 * 128);
    for (float& x : data) x = u(rng);
    auto base = CutShard("cut-1x", 10000, 1000, data);
    auto big = CutShard("cut-10x", 100000, 1000, data);
    const double base_us = CutHoldMicros(*base);
    const double big_us = CutHoldMicros(*big);
    std::printf("cut hold: %.1f us with %d sealed, %.1f us with %d sealed (tail 1000 each)\n", base_us, 10000,
                big_us, 100000);
    PrintResult("export_cut_hold_10x_vs_1x", big_us / base_us, 2.0, Bar::kAtMost);
  }

  // Bulk load: the source's segment files, mappings and vectors.
  if (!wanted(3)) {
    src.reset();
    RemoveBenchDirs();
    return 0;
  }
  const std::string out_dir = FreshDir("segments");
  std::vector<core::PrebuiltANNSegmentExport> files;
  Must(Internals(*src).transfer().ExportSealedANNSegments(out_dir, "bench", "l2",
                                                     [&](const core::PrebuiltANNSegmentExport& e) {
                                                       files.push_back(e);
                                                       return Error();
                                                     }),
       "segment files");
  struct Part {
    std::vector<core::IDMappingEntry> mappings;
    std::vector<index::Vector> vectors;
    std::vector<core::VectorBatch32> vectors32;
  };
  std::vector<Part> parts(files.size());
  for (size_t k = 0; k < files.size(); k++) {
    std::vector<std::string> ids;
    Must(files[k].replay([&](const core::PrebuiltANNRecord& r) {
      ids.push_back(r.id);
      parts[k].vectors.push_back({r.id, r.values, {}});
      parts[k].vectors32.push_back({r.id, std::vector<float>(r.values.begin(), r.values.end())});
      return Error();
    }),
         "replay");
    auto mappings = Internals(*src).transfer().ExportIDMappings(ids);
    Must(mappings.error(), "mappings");
    parts[k].mappings = std::move(*mappings);
  }
  std::vector<std::unique_ptr<core::Service>> loaded, ingested;
  for (size_t k = 0; k < files.size(); k++) {
    loaded.push_back(Open(Options(FreshDir("load-" + std::to_string(k)), static_cast<int64_t>(d.dim), kSegment,
                                  "balanced")));
    ingested.push_back(Open(Options(FreshDir("ingest-" + std::to_string(k)), static_cast<int64_t>(d.dim), kSegment,
                                    "balanced")));
  }
  auto t = Clock::now();
  for (size_t k = 0; k < files.size(); k++) {
    Must(Internals(*loaded[k]).transfer().ImportIDMappings(parts[k].mappings), "import");
    Must(Internals(*loaded[k]).transfer().PersistVectorsForPrebuiltANN(parts[k].vectors), "persist");
    Must(Internals(*loaded[k]).transfer().PublishPrebuiltANNSnapshotFile(files[k].path, files[k].manifest), "publish");
  }
  const double load_s = Seconds(t);
  t = Clock::now();
  for (size_t k = 0; k < files.size(); k++) Must(ingested[k]->AddVectors32(parts[k].vectors32), "ingest");
  const double ingest_s = Seconds(t);
  std::printf("bulk load of %zu segments: %.3f s; ingest of the same vectors: %.3f s\n", files.size(), load_s,
              ingest_s);
  PrintResult("bulk_load_vs_ingest_time", load_s / ingest_s, 0.5, Bar::kAtMost);

  loaded.clear();
  ingested.clear();
  src.reset();
  RemoveBenchDirs();
  return 0;
}
