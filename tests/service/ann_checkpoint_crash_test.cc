// A segment-store service killed at random moments while it ingests, takes
// checkpoints and rebuilds its saved locations: every restart succeeds,
// finds every acknowledged vector by get and by exact search, and its main
// index holds one live node per stored vector.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "common/killed_writer.h"
#include "core/storage/segment_vector_store.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using brindlow::testing::AcknowledgedModel;
using brindlow::testing::ApplyAcknowledged;
using brindlow::testing::ChangeInFlight;
using brindlow::testing::RunAndKillWriter;
using testing::SmallOptions;
using testing::TempDir;

constexpr int kIDPool = 80;

// Exact at single precision, different for every (seed, ID).
std::vector<double> ValuesFor(uint64_t seed, const std::string& id) {
  return {static_cast<double>(seed / 1000), static_cast<double>(seed % 1000), static_cast<double>(std::stoi(id.substr(1))),
          1};
}

ServiceOptions CrashOptions(const TempDir& dir, uint64_t capacity, std::string mode) {
  ServiceOptions o = SmallOptions(dir);
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir.File("vectors");
  o.location_index_capacity = capacity;
  o.search_mode = std::move(mode);
  o.ann_segment_max_nodes = 16;
  return o;
}

int g_report_fd = -1;

void Say(int fd, const std::string& line) {
  const std::string l = line + "\n";
  if (::write(fd, l.data(), l.size()) != static_cast<ssize_t>(l.size())) _exit(5);
}

// Held midway through a rebuild (the locations empty, the replay to come),
// announced as a change beginning so that the kill lands here.
void HoldRebuild() {
  Say(g_report_fd, "b 0");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// The child. Rebuild rounds close the service and rebuild the store's
// locations again and again; the others ingest, delete and checkpoint.
[[noreturn]] void RunWriter(const TempDir& dir, uint64_t capacity, uint64_t round, int fd) {
  auto opened = NewServiceWithDeps(CrashOptions(dir, capacity, "ann"), {});
  if (!opened.ok()) _exit(3);
  std::unique_ptr<Service> s = std::move(*opened);
  std::mt19937_64 rng(round * 7919 + capacity + 1);
  std::vector<std::string> ids;
  for (const index::Vector& v : s->ListVectors()) ids.push_back(v.id);
  const bool rebuild_round = round % 3 == 2;
  for (uint64_t i = 0;; i++) {
    if (rebuild_round) {
      if (!s->Checkpoint().ok()) _exit(8);
      if (!s->Close().ok()) _exit(9);
      auto store = NewSegmentVectorStore(dir.File("vectors"), {.location_capacity = capacity});
      if (!store.ok()) _exit(10);
      g_report_fd = fd;
      SegmentVectorStore::SetRebuildHookForTesting(HoldRebuild);
      for (;;) {
        if (!(*store)->RebuildRecoveryIndex().ok()) _exit(11);
        Say(fd, "a");
      }
    }
    if (i % 4 == 3) {
      // A checkpoint, announced as an empty change.
      Say(fd, "b 0");
      if (!s->Checkpoint().ok()) _exit(12);
      Say(fd, "a");
      continue;
    }
    if (ids.empty() || rng() % 5 != 0) {
      const uint64_t seed = (round + 1) * 1000 + i;
      std::vector<index::Vector> batch;
      std::set<std::string> in_batch;
      std::string line = "b " + std::to_string(seed);
      for (size_t j = 0, n = 1 + rng() % 8; j < n; j++) {
        std::string id = "k" + std::to_string(rng() % kIDPool);
        if (!in_batch.insert(id).second) continue;
        line += " " + id;
        batch.push_back(index::Vector{id, ValuesFor(seed, id), {}});
      }
      Say(fd, line);
      if (!s->AddVectors(batch).ok()) _exit(6);
      Say(fd, "a");
      for (const auto& v : batch) {
        if (std::find(ids.begin(), ids.end(), v.id) == ids.end()) ids.push_back(v.id);
      }
    } else {
      const size_t pick = rng() % ids.size();
      const std::string id = ids[pick];
      ids.erase(ids.begin() + static_cast<ptrdiff_t>(pick));
      Say(fd, "d " + id);
      if (!s->DeleteVector(id).ok()) _exit(7);
      Say(fd, "a");
    }
  }
}

class CheckpointCrash : public ::testing::TestWithParam<uint64_t> {};

INSTANTIATE_TEST_SUITE_P(Modes, CheckpointCrash, ::testing::Values(0, 512),
                         [](const auto& info) { return info.param == 0 ? "Memory" : "Table"; });

TEST_P(CheckpointCrash, EveryRestartServesWhatWasAcknowledged) {
  const uint64_t capacity = GetParam();
  TempDir dir;
  AcknowledgedModel model;
  std::mt19937 rng(7);
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string text;
    ASSERT_NO_FATAL_FAILURE(RunAndKillWriter(
        [&](int fd) { RunWriter(dir, capacity, static_cast<uint64_t>(round), fd); }, 3 + round % 5, rng, &text));
    const ChangeInFlight in_flight = ApplyAcknowledged(text, &model);
    std::set<std::string> unsettled;
    if (in_flight.batch) unsettled.insert(in_flight.batch->second.begin(), in_flight.batch->second.end());
    if (in_flight.deleted) unsettled.insert(*in_flight.deleted);

    if (round % 3 == 2 && capacity > 0) {
      // Killed midway through a rebuild: no marker vouches for the partial
      // table.
      EXPECT_FALSE(std::filesystem::exists(dir.File("vectors/locations.hash.manifest")));
    }
    auto opened = NewServiceWithDeps(CrashOptions(dir, capacity, "exact"), {});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<Service> s = std::move(*opened);
    for (const auto& [id, want] : model) {
      if (unsettled.count(id)) continue;
      if (!want) {
        EXPECT_TRUE(s->GetVector(id).error().Is(index::ErrVectorNotFound)) << id;
        continue;
      }
      const std::vector<double> values = ValuesFor(*want, id);
      auto got = s->GetVector(id);
      ASSERT_TRUE(got.ok()) << "acknowledged " << id << " lost";
      EXPECT_EQ(got->values, values) << id;
      auto hits = s->Search(values, 1);
      ASSERT_TRUE(hits.ok());
      ASSERT_FALSE(hits->empty());
      EXPECT_EQ((*hits)[0].id, id);
    }
    const ServiceStats st = s->Stats();
    EXPECT_EQ(st.ann_nodes - st.ann_deleted, *s->VectorCount());
    // The in-flight changes are settled now, one way or the other.
    for (const std::string& id : unsettled) {
      auto got = s->GetVector(id);
      if (!got.ok()) {
        model[id] = std::nullopt;
      } else if (in_flight.batch && got->values == ValuesFor(in_flight.batch->first, id)) {
        model[id] = in_flight.batch->first;
      }
    }
    ASSERT_TRUE(s->Close().ok());
  }
}

}  // namespace
}  // namespace brindlow::core
