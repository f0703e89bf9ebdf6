// Crash safety of the segment store, in both location modes: a child process
// commits batches and deletes and is killed with SIGKILL at random moments
// (inside a segment write, a manifest rename, a table sync or a delta-log
// append), again and again on the same directory. Every reopen must succeed,
// hold every acknowledged change, hold the change in flight whole or not at
// all, and its delta log must hold every change the store holds: following
// the log gives exactly the store's vectors. In the compacting runs the
// child's store compacts from four files on with a small budget, so a kill
// also lands inside a compaction pass, its swap or a superseded file's
// deletion.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "common/killed_writer.h"
#include "common/temp_dir.h"
#include "core/storage/segment_vector_store.h"

namespace brindlow::core {
namespace {

using brindlow::testing::AcknowledgedModel;
using brindlow::testing::ApplyAcknowledged;
using brindlow::testing::ChangeInFlight;
using brindlow::testing::CheckAcknowledged;
using brindlow::testing::RunAndKillWriter;
using brindlow::testing::StoreProbe;
using brindlow::testing::TempDir;

constexpr int kIDPool = 600;

// The values written for one version (seed: round * 1000000 + call) of a
// vector, different for every seed and exact at single precision.
std::vector<double> ValuesFor(uint64_t seed) {
  std::vector<double> v(16 + seed % 200);
  v[0] = static_cast<double>(seed / 1000000);
  v[1] = static_cast<double>(seed % 1000000);
  for (size_t j = 2; j < v.size(); j++) v[j] = 0.5 * static_cast<double>(j);
  return v;
}

// The child: writes "b <seed> <id>..." before and "a" after each batch, "d
// <id>" before and "a" after each delete, forever.
[[noreturn]] void RunWriter(const std::string& dir, uint64_t capacity, bool compacting, uint64_t round, int fd) {
  auto opened = NewSegmentVectorStoreWithLocationCapacity(dir, {}, capacity);
  if (!opened.ok()) _exit(3);
  std::shared_ptr<SegmentVectorStore> store = *opened;
  if (compacting) store->SetCompactionForTesting(4, 128 << 10, nullptr);
  std::vector<std::string> ids;
  for (const index::Vector& v : store->ListVectors()) ids.push_back(v.id);
  std::mt19937_64 rng(round * 7919 + capacity + 1);
  auto say = [fd](const std::string& line) {
    const std::string l = line + "\n";
    if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(5);
  };
  for (uint64_t i = 0;; i++) {
    if (ids.empty() || rng() % 4 != 0) {
      const uint64_t seed = round * 1000000 + i;
      const size_t n = 1 + rng() % 60;
      std::vector<index::Vector> batch;
      std::set<std::string> in_batch;
      std::string line = "b " + std::to_string(seed);
      for (size_t j = 0; j < n; j++) {
        std::string id = "k" + std::to_string(rng() % kIDPool);
        if (!in_batch.insert(id).second) continue;
        line += " " + id;
        batch.push_back(index::Vector{id, ValuesFor(seed), {}});
      }
      say(line);
      if (!store->UpsertVectors(batch).ok()) _exit(6);
      say("a");
      for (const auto& v : batch) {
        if (std::find(ids.begin(), ids.end(), v.id) == ids.end()) ids.push_back(v.id);
      }
    } else {
      const size_t pick = rng() % ids.size();
      const std::string id = ids[pick];
      ids.erase(ids.begin() + static_cast<ptrdiff_t>(pick));
      say("d " + id);
      if (!store->DeleteVector(id).ok()) _exit(7);
      say("a");
    }
  }
}

struct CrashMode {
  uint64_t capacity;
  bool compacting;
  friend void PrintTo(const CrashMode& m, std::ostream* os) { *os << m.capacity << (m.compacting ? " compacting" : ""); }
};

class SegmentStoreCrash : public ::testing::TestWithParam<CrashMode> {};

INSTANTIATE_TEST_SUITE_P(Modes, SegmentStoreCrash,
                         ::testing::Values(CrashMode{0, false}, CrashMode{2048, false}, CrashMode{0, true},
                                           CrashMode{2048, true}),
                         [](const auto& info) {
                           return std::string(info.param.capacity == 0 ? "Memory" : "Table") +
                                  (info.param.compacting ? "Compacting" : "");
                         });

TEST_P(SegmentStoreCrash, KilledWritersLoseNothingAcknowledgedAndTheLogFollows) {
  const uint64_t capacity = GetParam().capacity;
  const bool compacting = GetParam().compacting;
  TempDir dir;
  const std::string path = dir.File("store");
  AcknowledgedModel model;
  std::mt19937 rng(42);
  constexpr int kRounds = 12;
  size_t checked = 0;

  for (int round = 0; round < kRounds; round++) {
    std::string text;
    ASSERT_NO_FATAL_FAILURE(
        RunAndKillWriter([&](int fd) { RunWriter(path, capacity, compacting, static_cast<uint64_t>(round), fd); },
                         compacting ? 10 + round % 10 : 3 + round % 5, rng, &text));
    const ChangeInFlight in_flight = ApplyAcknowledged(text, &model);

    auto opened = NewSegmentVectorStoreWithLocationCapacity(path, {}, capacity);
    ASSERT_TRUE(opened.ok()) << "round " << round << ": " << opened.error().message();
    std::shared_ptr<SegmentVectorStore> store = *opened;

    const StoreProbe probe{
        .holds = [&](const std::string& id, uint64_t seed) {
          auto got = store->GetVector(id);
          return got.ok() && got->values == ValuesFor(seed);
        },
        .not_found = [&](const std::string& id) { return store->GetVector(id).error().Is(index::ErrVectorNotFound); },
        .readable = [&](const std::string& id) { return store->GetVector(id).ok(); },
    };
    size_t live = 0;
    ASSERT_NO_FATAL_FAILURE(CheckAcknowledged(probe, in_flight, round, &model, &checked, &live));
    const std::vector<index::Vector> stored = store->ListVectors();
    EXPECT_EQ(stored.size(), live) << "round " << round;
    EXPECT_EQ(*store->VectorCount(), static_cast<int64_t>(live)) << "round " << round;

    // Following the delta log from the start gives exactly the stored vectors.
    std::map<std::string, std::vector<float>> followed;
    ASSERT_TRUE(store->ChangeLog()
                    ->ReplaySince(0,
                                  [&](const DeltaRecord& r) {
                                    if (r.deleted) {
                                      followed.erase(r.vector_id);
                                    } else {
                                      followed[r.vector_id] = r.values;
                                    }
                                    return Error();
                                  })
                    .ok());
    ASSERT_EQ(followed.size(), stored.size()) << "round " << round;
    for (const index::Vector& v : stored) {
      auto it = followed.find(v.id);
      ASSERT_NE(it, followed.end()) << "round " << round << ": " << v.id << " missing from the delta log";
      EXPECT_EQ(std::vector<double>(it->second.begin(), it->second.end()), v.values) << "round " << round << ": " << v.id;
    }
    ASSERT_TRUE(store->Close().ok());
  }
  EXPECT_GT(checked, static_cast<size_t>(kRounds));
}

}  // namespace
}  // namespace brindlow::core
