// The memory-mapped location table, the disk ID resolver and CRC-32C, in one
// run:
// - table Get of present keys, 1,000,000 keys at 50 % load, warm, against an
//   absl::flat_hash_map over the same keys; absent keys and 90 % load;
//   PutBatch of 100,000 new keys; one Sync;
// - CRC-32C bytes per second, the SSE4.2 path against the table path;
// - the resolver's LookupID against one table Get; AssignID per second; the
//   open's validation at 1,000,000 pairs.
// Files go to a fresh directory under $TMPDIR (or /tmp), removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/crc32c.h"
#include "core/storage/disk_id_resolver.h"
#include "core/storage/disk_location_index.h"
#include "bench_result.h"

namespace {

using brindlow::core::DiskIDResolver;
using brindlow::core::DiskLocationEntry;
using brindlow::core::DiskLocationIndex;
using brindlow::core::DiskLocationValue;
using brindlow::bench::Bar;
using brindlow::bench::PrintResult;
using Clock = std::chrono::steady_clock;

constexpr size_t kKeys = 1000000;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Prints the label and the error message, then exits with status 1.
void Check(const brindlow::Error& err, const char* what) {
  if (!err.ok()) {
    std::fprintf(stderr, "%s: %s\n", what, err.message().c_str());
    std::exit(1);
  }
}

// Unwraps a Result, or exits through Check on error.
template <typename T>
T Must(brindlow::Result<T> r, const char* what) {
  if (!r.ok()) Check(r.error(), what);
  return std::move(*r);
}

// Deterministic, varied key. For example, i=2 gives "doc-5308871522-2". The trailing "-i" keeps
// keys unique even when the scrambled parts collide.
std::string Key(size_t i) { return "doc-" + std::to_string(i * 2654435761u % 100000000000u) + "-" + std::to_string(i); }

// segment_generation is i+1, never zero, so the lookup lambdas can return 0 to mean not found.
DiskLocationValue ValueOf(size_t i) {
  return {.segment_generation = i + 1, .record_offset = static_cast<int64_t>(i * 64), .record_length = 64};
}

// Opens a table as the pair of files name.hash and name.keys under dir, with the given slot
// capacity.
std::unique_ptr<DiskLocationIndex> Table(const std::string& dir, const char* name, uint64_t capacity) {
  return Must(brindlow::core::OpenDiskLocationIndex(dir + "/" + name + ".hash", dir + "/" + name + ".keys", capacity),
              "open table");
}

// Puts keys[from, to) in batches of 100,000. When i+1 == to, the last partial batch is flushed.
void Fill(DiskLocationIndex& t, const std::vector<std::string>& keys, size_t from, size_t to) {
  std::vector<DiskLocationEntry> batch;
  for (size_t i = from; i < to; i++) {
    batch.push_back({keys[i], ValueOf(i)});
    if (batch.size() == 100000 || i + 1 == to) {
      Check(t.PutBatch(batch), "put batch");
      batch.clear();
    }
  }
}

// Lookups per second over keys in the order of order; best of three passes.
template <typename Lookup>
double Rate(const std::vector<std::string>& keys, const std::vector<uint32_t>& order, Lookup lookup) {
  // Takes the best of three passes. sink sums every result, and the print when it equals 42 keeps
  // the lookups from being optimised away.
  double best = 0;
  uint64_t sink = 0;
  for (int pass = 0; pass < 3; pass++) {
    const auto start = Clock::now();
    for (uint32_t i : order) sink += lookup(keys[i]);
    best = std::max(best, static_cast<double>(order.size()) / Seconds(start));
  }
  if (sink == 42) std::printf(" ");
  return best;
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr ? tmp : "/tmp") + "/bench-location-XXXXXX";
  // mkdtemp rewrites the XXXXXX in dir's own buffer. On failure the program exits with status 1
  // and prints nothing.
  if (mkdtemp(dir.data()) == nullptr) return 1;

  std::vector<std::string> keys(kKeys), absent(kKeys);
  for (size_t i = 0; i < kKeys; i++) {
    keys[i] = Key(i);
    // Absent keys use i + 10,000,000, so their "-i" suffix matches no stored key.
    absent[i] = Key(i + 10 * kKeys);
  }
  std::vector<uint32_t> order(kKeys);
  std::iota(order.begin(), order.end(), 0u);
  // A fixed-seed shuffle, so lookups land on scattered slots and the table and the map see the
  // same order.
  std::shuffle(order.begin(), order.end(), std::mt19937(1));

  // ---- table ----
  double get_rate = 0;
  {
    // Capacity of twice the key count, for 50% load.
    auto t = Table(dir, "half", 2 * kKeys);
    Fill(*t, keys, 0, kKeys);
    auto get = [&](const std::string& k) {
      auto v = t->Get(k);
      // Returns 0 on error or when the key is missing; both count as a miss.
      return v.ok() && v->has_value() ? (*v)->segment_generation : 0;
    };
    get_rate = Rate(keys, order, get);
    const double absent_rate = Rate(absent, order, get);

    // Reserved up front, so filling never rehashes. The map then holds the same million keys for
    // the comparison.
    absl::flat_hash_map<std::string, DiskLocationValue> map;
    map.reserve(kKeys);
    for (size_t i = 0; i < kKeys; i++) map.emplace(keys[i], ValueOf(i));
    const double map_rate = Rate(keys, order, [&](const std::string& k) {
      auto it = map.find(k);
      return it == map.end() ? 0 : it->second.segment_generation;
    });
    std::printf("table Get, present, 50%% load: %.2f M/s; absl::flat_hash_map %.2f M/s\n", get_rate / 1e6,
                map_rate / 1e6);
    std::printf("table Get, absent, 50%% load:  %.2f M/s\n", absent_rate / 1e6);
    // The table must reach at least a quarter of the map's lookup rate.
    PrintResult("location_table_get_vs_flat_hash_map", get_rate / map_rate, 0.25, Bar::kAtLeast);

    // Keys from offset 20,000,000, all new to the table, so PutBatch inserts rather than
    // overwrites.
    std::vector<std::string> fresh(100000);
    for (size_t i = 0; i < fresh.size(); i++) fresh[i] = Key(i + 20 * kKeys);
    std::vector<DiskLocationEntry> batch;
    for (size_t i = 0; i < fresh.size(); i++) batch.push_back({fresh[i], ValueOf(i)});
    auto start = Clock::now();
    Check(t->PutBatch(batch), "put batch");
    std::printf("table PutBatch of 100,000 new keys: %.1f ms (%.2f M keys/s)\n", Seconds(start) * 1e3,
                1e5 / Seconds(start) / 1e6);
    start = Clock::now();
    Check(t->Sync(), "sync");
    // The printed size is computed from header size plus slot size times capacity, not measured
    // from the file.
    std::printf("table Sync (%.0f MiB table): %.1f ms\n",
                static_cast<double>(DiskLocationIndex::kHeaderSize + DiskLocationIndex::kSlotSize * 2 * kKeys) / (1 << 20),
                Seconds(start) * 1e3);
    Check(t->Close(), "close");
  }
  {
    // 1,000,000 keys in 1,111,112 slots, which is about 90% load.
    auto t = Table(dir, "ninety", kKeys * 10 / 9 + 1);
    Fill(*t, keys, 0, kKeys);
    const double rate = Rate(keys, order, [&](const std::string& k) {
      auto v = t->Get(k);
      return v.ok() && v->has_value() ? (*v)->segment_generation : 0;
    });
    std::printf("table Get, present, 90%% load: %.2f M/s\n", rate / 1e6);
    Check(t->Close(), "close");
  }

  // ---- CRC-32C ----
  {
    // 1 MiB of seeded random bytes. Each pass runs 256 calls, 256 MiB in all.
    std::vector<char> buf(1 << 20);
    std::mt19937_64 rng(5);
    for (char& c : buf) c = static_cast<char>(rng());
    auto bytes_per_second = [&](auto fn) {
      double best = 0;
      uint32_t sink = 0;
      for (int pass = 0; pass < 3; pass++) {
        const auto start = Clock::now();
        // Each call takes the previous result as its starting CRC. This chains the calls so none
        // can be skipped.
        for (int i = 0; i < 256; i++) sink ^= fn(sink, buf.data(), buf.size());
        best = std::max(best, 256.0 * static_cast<double>(buf.size()) / Seconds(start));
      }
      if (sink == 42) std::printf(" ");
      return best;
    };
    const double table = bytes_per_second(brindlow::Crc32cExtendTable);
    // The hardware path is timed only when the processor reports support for it.
    if (brindlow::Crc32cHardwareAvailable()) {
      const double hardware = bytes_per_second(brindlow::Crc32cExtendHardware);
      std::printf("CRC-32C: SSE4.2 %.2f GB/s, table %.2f GB/s\n", hardware / 1e9, table / 1e9);
      // The hardware path must be at least four times the table path's rate.
      PrintResult("crc32c_hardware_vs_table", hardware / table, 4, Bar::kAtLeast);
    } else {
      std::printf("CRC-32C: table %.2f GB/s; no SSE4.2 on this processor\n", table / 1e9);
    }
  }

  // ---- resolver ----
  {
    const std::string rdir = dir + "/resolver";
    std::filesystem::create_directories(rdir);
    // The resolver's capacity is twice the key count, as for the half-load table.
    auto r = Must(brindlow::core::OpenDiskIDResolver(rdir, 2 * kKeys), "open resolver");
    auto start = Clock::now();
    for (size_t i = 0; i < kKeys; i++) Must(r->AssignID(keys[i]), "assign");
    std::printf("resolver AssignID: %.2f M/s\n", static_cast<double>(kKeys) / Seconds(start) / 1e6);

    double best = 0;
    uint64_t sink = 0;
    for (int pass = 0; pass < 3; pass++) {
      start = Clock::now();
      for (uint32_t i : order) {
        // Looks up numeric ids 1 to kKeys in the shuffled order. A failed or empty lookup adds 0
        // to sink.
        auto id = r->LookupID(static_cast<int64_t>(i) + 1);
        sink += id.ok() && id->has_value() ? (*id)->size() : 0;
      }
      best = std::max(best, static_cast<double>(kKeys) / Seconds(start));
    }
    if (sink == 42) std::printf(" ");
    std::printf("resolver LookupID: %.2f M/s\n", best / 1e6);
    // How many table Gets one LookupID costs. At most 3.5 is allowed.
    PrintResult("resolver_lookup_cost_in_table_gets", get_rate / best, 3.5, Bar::kAtMost);

    Check(r->Close(), "close resolver");
    // The old handle is dropped before reopening the same directory.
    r.reset();
    start = Clock::now();
    // The timed reopen includes the open's validation of the million stored pairs.
    r = Must(brindlow::core::OpenDiskIDResolver(rdir, 2 * kKeys), "reopen resolver");
    std::printf("resolver open with validation at 1,000,000 pairs: %.0f ms\n", Seconds(start) * 1e3);
    Check(r->Close(), "close resolver");
  }

  std::error_code ec;
  // The error_code overload reports a failure to delete instead of throwing.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
