// Batches across shards survive a crash whole or not at all: a child
// process writes batches over three shards, one shard at a time, and is
// killed with SIGKILL at random moments; the layout reopened on its files
// holds every acknowledged batch, and of the batch in flight all or none.
// When none, sending it again succeeds, as the first attempt would have.
// On each store: memory (snapshot and log), single file, segments.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/killed_writer.h"
#include "common/temp_dir.h"
#include "core/shard/sharded_service.h"
#include "index/vector_index.h"

namespace brindlow::core {
namespace {

using brindlow::testing::AcknowledgedModel;
using brindlow::testing::ChangeInFlight;
using brindlow::testing::StoreProbe;
using brindlow::testing::TempDir;

constexpr int kDims = 8;
constexpr int kBatch = 60;

ServiceOptions CrashOptions(const TempDir& dir, config::StoreKind kind) {
  ServiceOptions o;
  o.max_vector_dim = kDims;
  o.max_k = 10;
  o.vector_store = kind;
  o.vector_path = dir.File("vectors");
  o.snapshot_path = dir.File("data/snapshot.json");
  o.wal_path = dir.File("data/wal.log");
  o.snapshot_every = 5;  // snapshots fall inside the kill window too
  o.sync_every = 1;
  return o;
}

std::string IDOf(uint64_t seed, int j) { return fmt::format("s{}-{:03d}", seed, j); }

std::vector<double> ValuesOf(uint64_t seed, int j) {
  std::vector<double> v(kDims);
  for (int d = 0; d < kDims; d++) v[d] = static_cast<double>(seed) + 0.25 * j + d;
  return v;
}

std::vector<index::Vector> BatchOf(uint64_t seed) {
  std::vector<index::Vector> out;
  for (int j = 0; j < kBatch; j++) out.push_back({IDOf(seed, j), ValuesOf(seed, j), {}});
  return out;
}

std::unique_ptr<ShardedService> Open(const ServiceOptions& o) {
  // One shard at a time: the kill falls between shards' parts most often.
  auto layout = NewShardedService(o, 3, 1, OpenShard);
  EXPECT_TRUE(layout.ok()) << layout.error().message();
  return layout.ok() ? std::move(*layout) : nullptr;
}

[[noreturn]] void RunWriter(const ServiceOptions& o, int round, int fd) {
  std::unique_ptr<ShardedService> layout = Open(o);
  if (!layout) ::_exit(3);
  auto say = [fd](const std::string& line) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
  };
  for (uint64_t n = 0;; n++) {
    const uint64_t seed = static_cast<uint64_t>(round) * 10000 + n;
    const std::vector<index::Vector> batch = BatchOf(seed);
    std::string line = fmt::format("b {}", seed);
    for (const index::Vector& v : batch) line += " " + v.id;
    say(line + "\n");
    if (!layout->AddVectors(batch).ok()) ::_exit(5);
    say("a\n");
  }
}

class ShardBatchCrashTest : public ::testing::TestWithParam<config::StoreKind> {};

TEST_P(ShardBatchCrashTest, ABatchInFlightIsWholeOrAbsentAndCanBeSentAgain) {
  TempDir dir;
  const ServiceOptions o = CrashOptions(dir, GetParam());
  AcknowledgedModel model;
  std::mt19937 rng(static_cast<unsigned>(GetParam()) * 31 + 5);
  constexpr int kRounds = 6;
  size_t checked = 0, live = 0;
  int absent = 0, in_flight_rounds = 0;
  for (int round = 0; round < kRounds; round++) {
    std::string text;
    // The kill falls anywhere in a batch, or in a later one: batches follow
    // each other without a pause.
    brindlow::testing::RunAndKillWriter([&](int fd) { RunWriter(o, round, fd); }, 1 + round % 3, rng, &text,
                                        std::chrono::milliseconds(40));
    const ChangeInFlight in_flight = brindlow::testing::ApplyAcknowledged(text, &model);

    std::unique_ptr<ShardedService> layout = Open(o);
    ASSERT_NE(layout, nullptr);
    const StoreProbe probe{
        .holds =
            [&](const std::string& id, uint64_t seed) {
              Result<index::Vector> got = layout->GetVector(id);
              return got.ok() && got->values == ValuesOf(seed, std::stoi(id.substr(id.find('-') + 1)));
            },
        .not_found = [&](const std::string& id) { return layout->GetVector(id).error().Is(index::ErrVectorNotFound); },
        .readable = [&](const std::string& id) { return layout->GetVector(id).ok(); },
    };
    // The kill may also fall between two batches.
    const uint64_t seed = in_flight.batch ? in_flight.batch->first : 0;
    const bool was_absent =
        in_flight.batch && probe.not_found(IDOf(seed, 0)) && probe.not_found(IDOf(seed, kBatch - 1));
    in_flight_rounds += in_flight.batch.has_value();
    brindlow::testing::CheckAcknowledged(probe, in_flight, round, &model, &checked, &live);
    if (was_absent) {
      absent++;
      Error retried = layout->AddVectors(BatchOf(seed));
      ASSERT_TRUE(retried.ok()) << "round " << round << ": " << retried.message();
      for (const std::string& id : in_flight.batch->second) model[id] = seed;
    }
    ASSERT_TRUE(layout->Close().ok());
  }
  EXPECT_GT(checked, 0u);
  EXPECT_GE(in_flight_rounds, kRounds / 2) << "the kills fell between batches";
  RecordProperty("in_flight_absent", absent);
}

INSTANTIATE_TEST_SUITE_P(Stores, ShardBatchCrashTest,
                         ::testing::Values(config::StoreKind::kMemory, config::StoreKind::kFile,
                                           config::StoreKind::kSegment),
                         [](const ::testing::TestParamInfo<config::StoreKind>& info) {
                           switch (info.param) {
                             case config::StoreKind::kMemory:
                               return std::string("Memory");
                             case config::StoreKind::kFile:
                               return std::string("File");
                             default:
                               return std::string("Segment");
                           }
                         });

}  // namespace
}  // namespace brindlow::core
