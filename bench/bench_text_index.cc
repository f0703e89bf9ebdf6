// The text index and the metadata sidecar at shard scale: 100,000 vectors
// with IDs of about 20 characters and two short metadata pairs each.
//   - the token build, on one thread, in CPU seconds of that thread, best
//     of three (bar: at most 2 s);
//   - the resident memory it adds per vector (bar: at most 2 KiB);
//   - for context: a query of two words, and one sidecar write of the same
//     metadata.
//
//   bench_text_index [vector-count]   (default 100,000)
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/service/internal/full_text_index.h"
#include "core/service/internal/metadata_sidecar.h"
#include "bench_result.h"

namespace {

using brindlow::core::FullTextIndex;
using brindlow::core::Metadata;
using brindlow::core::MetadataMap;
using brindlow::bench::Bar;
using brindlow::bench::PrintResult;
using Clock = std::chrono::steady_clock;

constexpr int kPasses = 3;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// CPU seconds of the calling thread: on a shared machine the wall clock
// also counts the time other processes hold the core.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

size_t ResidentBytes() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const char* colours[] = {"red", "green", "blue", "amber", "violet", "teal", "black", "white"};
  const char* sizes[] = {"small", "medium", "large"};

  std::vector<std::string> ids;
  std::vector<Metadata> metadata;
  ids.reserve(n);
  metadata.reserve(n);
  char buf[64];
  for (size_t i = 0; i < n; i++) {
    std::snprintf(buf, sizeof buf, "vec-%08zu-shard-%02zu", i * 7919 % 100000000, i % 64);
    ids.emplace_back(buf);
    metadata.push_back(Metadata{{"color", colours[i % 8]}, {"size", sizes[i % 3]}});
  }

  // Memory from the first build, on a fresh heap; time as the best of
  // kPasses, each into a fresh index (the machine may be shared).
  std::unique_ptr<FullTextIndex> idx;
  double build = 1e9, build_wall = 1e9, first = 0, per_vector = 0;
  for (int pass = 0; pass < kPasses; pass++) {
    idx.reset();
    const size_t rss_before = ResidentBytes();
    idx = std::make_unique<FullTextIndex>();
    const auto start = Clock::now();
    const double cpu_start = ThreadSeconds();
    for (size_t i = 0; i < n; i++) {
      idx->AddDocument(ids[i], &metadata[i]);
      idx->AddMetadata(ids[i], metadata[i]);
    }
    const double secs = ThreadSeconds() - cpu_start;
    if (pass == 0) first = secs;
    build = std::min(build, secs);
    build_wall = std::min(build_wall, Seconds(start));
    if (pass == 0 && n > 0) per_vector = static_cast<double>(ResidentBytes() - rss_before) / static_cast<double>(n);
  }
  const FullTextIndex::Counts counts = idx->CountsForTest();

  const auto query_start = Clock::now();
  size_t hits = 0;
  const int queries = 1000;
  for (int q = 0; q < queries; q++) {
    std::snprintf(buf, sizeof buf, "%04d %s", q, colours[q % 8]);
    hits += idx->Search(buf)->size();
  }
  const double query_us = Seconds(query_start) / queries * 1e6;

  MetadataMap map;
  for (size_t i = 0; i < n; i++) map[ids[i]] = metadata[i];
  const std::string dir = std::filesystem::temp_directory_path() / ("bench-text-index-" + std::to_string(getpid()));
  const auto write_start = Clock::now();
  brindlow::Error err =
      brindlow::core::WriteMetadataSidecar(*brindlow::FileSystem::Default(), dir + "/snapshot.json.metadata.json", &map, 0755);
  const double write = Seconds(write_start);
  const uintmax_t sidecar_bytes = err.ok() ? std::filesystem::file_size(dir + "/snapshot.json.metadata.json") : 0;
  std::filesystem::remove_all(dir);
  if (!err.ok()) {
    std::fprintf(stderr, "bench_text_index: %s\n", err.message().c_str());
    return 1;
  }

  std::printf("text index: %zu vectors, %zu tokens, %zu pairs\n", n, counts.tokens, counts.pairs);
  std::printf(
      "  token build %.3f s of thread CPU (wall %.3f s; first pass, on fresh pages: %.3f s CPU), %.0f resident bytes "
      "per vector\n",
      build, build_wall, first, per_vector);
  std::printf("  two-word query %.1f us (%zu hits over %d queries)\n", query_us, hits, queries);
  std::printf("  sidecar of %zu entries (%.1f MB) written in %.3f s\n", n, sidecar_bytes / 1e6, write);
  PrintResult("text_index_build_seconds", build, 2.0, Bar::kAtMost);
  PrintResult("text_index_bytes_per_vector", per_vector, 2048, Bar::kAtMost);
  return 0;
}
