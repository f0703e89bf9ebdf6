// The prebuilt rendezvous reshard over shards in memory (and local segment
// stores where a rule is about a local Service): eligibility, segment IDs,
// reused shards, the drain, the non-converging paths and the error texts.
// The partition transfer is a recorder that stores what it is sent.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/temp_dir.h"
#include "core/service/internal/service.h"
#include "core/shard/prebuilt_reshard.h"
#include "reshard/reshard_fakes.h"

namespace brindlow::core {
namespace {

using brindlow::testing::TempDir;
using reshard_internal::RunPrebuiltReshard;
using testing::LoggedLayout;
using testing::LoggedShard;
using testing::MakeLoggedLayout;
using testing::PartitionRecorder;
using testing::ScopedEnv;
using testing::SentPartition;
using testing::SleepRecorder;
using testing::Values;

// The target layout's hash as the rule states it: FNV-1a of the routing
// name, then (hash XOR FNV-1a(shard ID)) times the FNV prime per shard.
uint64_t ExpectedTopology(const std::vector<std::string>& ids) {
  uint64_t hash = StableFNV64("rendezvous-v1");
  for (const std::string& id : ids) hash = (hash ^ StableFNV64(id)) * 0x100000001b3ULL;
  return hash;
}

// Sources "a" and "b": each holds its share of 90 IDs in sealed segments of
// 12 and a tail of 4.
LoggedLayout SealedSource() {
  // IDs v000..v089 are dealt to "a" or "b" by the source layout's own routing, so each shard's
  // share depends on the rendezvous hash and not on the ID's number.
  LoggedLayout source = MakeLoggedLayout({"a", "b"});
  std::vector<std::vector<std::pair<std::string, std::vector<double>>>> owned(2);
  for (int i = 0; i < 90; i++) {
    const std::string id = fmt::format("v{:03d}", i);
    owned[static_cast<size_t>(source.layout->ShardForID(id))].push_back({id, Values(i)});
  }
  for (size_t s = 0; s < 2; s++) {
    const auto& mine = owned[s];
    // The last 4 owned IDs of each shard become its mutable tail. For example, a shard owning 47
    // IDs has 43 sealed, in segments of 12, 12, 12 and 7.
    const size_t sealed = mine.size() - 4;
    // std::min cuts the last segment short, so no sealed segment takes a tail ID.
    for (size_t at = 0; at < sealed; at += 12) {
      std::vector<std::pair<std::string, std::vector<double>>> segment(
          mine.begin() + static_cast<std::ptrdiff_t>(at),
          mine.begin() + static_cast<std::ptrdiff_t>(std::min(at + 12, sealed)));
      source.shards[s]->Seal(segment);
    }
    // Tail IDs are added one at a time, in the order they were dealt.
    for (size_t at = sealed; at < mine.size(); at++) source.shards[s]->Tail(mine[at].first, mine[at].second);
  }
  return source;
}

// What the rules say the sealed phase sends: per (source, segment, target)
// with at least one routed record, the segment ID and the routed IDs.
std::map<std::string, std::set<std::string>> ExpectedPartitions(const LoggedLayout& source, ShardedService& target,
                                                                const std::vector<std::string>& target_ids,
                                                                const std::set<size_t>& skip_pairs = {}) {
  // Keys are partition names and values are the IDs routed to that target, so the result can be
  // compared directly with SentByID.
  std::map<std::string, std::set<std::string>> out;
  // Partition names embed the target layout's hash and no source hash, which is why two runs into
  // equal targets send the same names.
  const uint64_t topology = ExpectedTopology(target_ids);
  for (size_t i = 0; i < source.shards.size(); i++) {
    const auto& sealed = source.shards[i]->role.sealed;
    for (size_t g = 0; g < sealed.size(); g++) {
      for (size_t t = 0; t < target_ids.size(); t++) {
        // Each (source, target) pair is encoded as source * 100 + target. For example, source 1 to
        // target 1 is 101; such pairs are left out of the expectation.
        if (skip_pairs.contains(i * 100 + t)) continue;
        std::set<std::string> ids;
        for (const PrebuiltANNRecord& r : sealed[g]) {
          // Records are routed by the target layout, not the source. A record is expected in
          // partition t only when the target sends it there.
          if (static_cast<size_t>(target.ShardForID(r.id)) == t) ids.insert(r.id);
        }
        // A (segment, target) pair with no routed record gets no entry, since no empty partition
        // is expected to be sent.
        if (!ids.empty()) out[fmt::format("reshard-{:016x}-s{:04d}-g{:06d}-t{:04d}", topology, i, g, t)] = ids;
      }
    }
  }
  return out;
}

// Collapses what was sent into sets keyed by segment ID. The comparison then checks which
// partitions were named and which IDs each carried, ignoring send order and record order.
std::map<std::string, std::set<std::string>> SentByID(const std::vector<SentPartition>& sent) {
  std::map<std::string, std::set<std::string>> out;
  for (const SentPartition& p : sent) {
    for (const PrebuiltANNRecord& r : p.records) out[p.segment_id].insert(r.id);
  }
  return out;
}

std::optional<Error> Reshard(LoggedLayout& source, LoggedLayout& target, PartitionRecorder& recorder,
                         SleepRecorder& sleeps) {
  recorder.Register(target.shards);
  return RunPrebuiltReshard(*source.layout, *target.layout, sleeps.Fn(), recorder.Transfer(), *FileSystem::Default());
}

TEST(PrebuiltReshardTest, SealedSegmentsMoveAsPartitionsNamedByLayout) {
  const std::vector<std::string> ids = {"x", "y", "z"};
  LoggedLayout source = SealedSource();
  std::vector<std::string> first_run;
  // Two runs from the same source into fresh targets with the same IDs; the second run's sorted
  // segment IDs must equal the first run's.
  for (int run = 0; run < 2; run++) {
    LoggedLayout target = MakeLoggedLayout(ids);
    PartitionRecorder recorder;
    SleepRecorder sleeps;
    std::optional<Error> result = Reshard(source, target, recorder, sleeps);
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok()) << result->message();

    const std::vector<SentPartition> sent = recorder.Sent();
    EXPECT_EQ(SentByID(sent), ExpectedPartitions(source, *target.layout, ids));
    for (const SentPartition& p : sent) {
      // Each partition goes to the shard its IDs route to.
      for (const PrebuiltANNRecord& r : p.records) EXPECT_EQ(target.layout->ShardForID(r.id), p.destination);
      // Without a configured directory: a temporary one, gone afterwards.
      EXPECT_EQ(p.dir.rfind(reshard_internal::SystemTempDir() + "/brindlow-reshard-outgoing-", 0), 0u) << p.dir;
      EXPECT_FALSE(std::filesystem::exists(p.dir)) << p.dir;
      // Every partition is expected to carry these graph options: m 16, ef_construction 64 and
      // ef_search 64.
      EXPECT_EQ(p.options.m, 16);
      EXPECT_EQ(p.options.ef_construction, 64);
      EXPECT_EQ(p.options.ef_search, 64);
    }
    // Tails (vector by vector) complete the move.
    testing::ExpectSameLayouts(*source.layout, *target.layout);
    std::vector<std::string> segment_ids;
    for (const SentPartition& p : sent) segment_ids.push_back(p.segment_id);
    std::sort(segment_ids.begin(), segment_ids.end());
    if (run == 0) {
      first_run = segment_ids;
    } else {
      EXPECT_EQ(segment_ids, first_run) << "segment IDs depend on the target layout only";
    }
  }
  // One partition's name spelled out: source 1, segment 2, target 0.
  EXPECT_EQ(reshard_internal::SealedSegmentID(ExpectedTopology(ids), 1, 2, 0),
            fmt::format("reshard-{:016x}-s0001-g000002-t0000", ExpectedTopology(ids)));
  // Swapping "x" and "y" changes the hash, so segment names depend on the order of the target's
  // shard IDs.
  EXPECT_NE(ExpectedTopology({"y", "x", "z"}), ExpectedTopology(ids));
}

TEST(PrebuiltReshardTest, ReusedSourceShardsGetNothingAndCountsArePaged) {
  LoggedLayout source = SealedSource();
  for (const auto& s : source.shards) s->role.caps = s->role.caps.With(ShardTransferCapability::kAuthoritativeCount);
  // Rendezvous over a, b, c moves only what c wins; a and b are the
  // source's own shards.
  LoggedLayout target = MakeLoggedLayout({"a", "b", "c"}, source.shards);
  target.shards[2]->role.caps = target.shards[2]->role.caps.With(ShardTransferCapability::kAuthoritativeCount);
  // Sizes and the delta offset are taken before the run; afterwards they must be unchanged.
  const size_t held_a = source.shards[0]->Size(), held_b = source.shards[1]->Size();
  const size_t log_a = source.shards[0]->CurrentDeltaOffset();
  PartitionRecorder recorder;
  SleepRecorder sleeps;
  std::optional<Error> result = Reshard(source, target, recorder, sleeps);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->message();

  const std::vector<SentPartition> sent = recorder.Sent();
  ASSERT_FALSE(sent.empty());
  for (const SentPartition& p : sent) EXPECT_EQ(p.destination, 2u) << p.segment_id;
  // Pairs 0 (source a to target a) and 101 (source b to target b) are skipped. Records that stay
  // on their own reused shard are expected not to be sent.
  EXPECT_EQ(SentByID(sent), ExpectedPartitions(source, *target.layout, {"a", "b", "c"}, {0 * 100 + 0, 1 * 100 + 1}));
  // Nothing written to the shared shards: no partition, tail or delta.
  EXPECT_EQ(source.shards[0]->Size(), held_a);
  EXPECT_EQ(source.shards[1]->Size(), held_b);
  EXPECT_EQ(source.shards[0]->CurrentDeltaOffset(), log_a);
  // Summed counts would take a's and b's strays for c's vectors: paged.
  EXPECT_EQ(source.shards[0]->count_calls, 0);
  EXPECT_EQ(target.shards[2]->count_calls, 0);
  testing::ExpectSameLayouts(*source.layout, *target.layout);
}

// The writer runs from the first hook until the second hook stops it. Its changes must reach the
// target through the delta drain.
TEST(PrebuiltReshardTest, DrainReplaysWritesMadeDuringTheCopy) {
  LoggedLayout source = SealedSource();
  LoggedLayout target = MakeLoggedLayout({"x", "y", "z"});
  std::atomic<bool> stop{false};
  std::thread writer;
  const std::string twice = "v007";
  source.layout->SetReshardHooks(
      [&] {
        writer = std::thread([&] {
          // The loop runs at least 40 times even if stop is already set, so the copy always meets
          // a known minimum of writes.
          for (int i = 0; !stop.load() || i < 40; i++) {
            const std::string fresh = fmt::format("w{:04d}", i);
            ASSERT_TRUE(source.layout->AddVector(fresh, Values(1000 + i)).ok());
            // For i a multiple of 3 below 60, it deletes v020, v023, ... v077. When i is also a
            // multiple of 5 (0, 15, 30, 45), the fresh ID just added is deleted in the same step.
            if (i % 3 == 0 && i < 60) {
              ASSERT_TRUE(source.layout->DeleteVector(fmt::format("v{:03d}", 20 + i)).ok());
            }
            if (i % 5 == 0) {
              ASSERT_TRUE(source.layout->DeleteVector(fresh).ok());
            }
          }
        });
      },
      [&] {
        // The writer is joined before the four changes of v007, so only those four are in flight
        // when the drain's first pass begins.
        stop = true;
        writer.join();
        // Two changes of one ID before the first pass: one write, the later.
        ASSERT_TRUE(source.layout->DeleteVector(twice).ok());
        ASSERT_TRUE(source.layout->AddVector(twice, {7, 7, 7}).ok());
        ASSERT_TRUE(source.layout->DeleteVector(twice).ok());
        ASSERT_TRUE(source.layout->AddVector(twice, {8, 8, 8}).ok());
      });
  PartitionRecorder recorder;
  SleepRecorder sleeps;
  // With the trace variable set, each drain pass prints a RESHARD_DELTA line, which is captured
  // from stdout here.
  ScopedEnv trace(kReshardTraceEnv, "1");
  ::testing::internal::CaptureStdout();
  std::optional<Error> result = Reshard(source, target, recorder, sleeps);
  const std::string lines = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->message();
  testing::ExpectSameLayouts(*source.layout, *target.layout);
  // A line per pass: the first pass of source 0 carries the writes, then
  // two quiet passes per source.
  EXPECT_EQ(lines.rfind("RESHARD_DELTA source=0 pass=0 upserts=", 0), 0u) << lines;
  EXPECT_NE(lines.find("RESHARD_DELTA source=1 pass=0 upserts="), std::string::npos) << lines;
  EXPECT_NE(lines.find("RESHARD_DELTA source=1 pass=1 upserts=0 deletes=0 replay_ms="), std::string::npos) << lines;

  // The owner is found by target routing. Its float writes for v007 must hold one entry, the last
  // value {8,8,8}: a delete-add-delete-add sequence collapses to one write.
  LoggedShard& owner = *target.shards[static_cast<size_t>(target.layout->ShardForID(twice))];
  std::vector<std::vector<float>> writes;
  for (const auto& [id, values] : owner.written32) {
    if (id == twice) writes.push_back(values);
  }
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], (std::vector<float>{8, 8, 8}));
  // A quiet source needs two stable passes of 50 ms per round; one round.
  EXPECT_EQ(sleeps.Count(50), 4);
  EXPECT_EQ(sleeps.Count(100), 0);
}

// Sources that are no local Service and export their state move first,
// through the versioned transfer; their drain starts at the cut's offset.
TEST(PrebuiltReshardTest, ExportingSourcesMoveThroughTheVersionedTransfer) {
  // Source 1 gains the export capability, so it moves through the versioned transfer instead of
  // sealed partitions.
  LoggedLayout source = SealedSource();
  LoggedShard& exporting = *source.shards[1];
  exporting.role.caps = exporting.role.caps.With(ShardTransferCapability::kStateExport);
  LoggedLayout target = MakeLoggedLayout({"x", "y", "z"});
  // Searches prefix0, prefix1, ... until an ID routes to source shard 1, so the test's writes land
  // on the exporting shard.
  auto routed_to_1 = [&](const std::string& prefix) {
    for (int i = 0;; i++) {
      const std::string id = fmt::format("{}{}", prefix, i);
      if (source.layout->ShardForID(id) == 1) return id;
    }
  };
  const std::string mid = routed_to_1("mid"), late = routed_to_1("late");
  source.layout->SetReshardHooks(
      [&] {
        // After the start offsets, before the export's cut: in the cut's
        // state, so the drain must not replay it.
        ASSERT_TRUE(exporting.AddVector(mid, {4, 4, 4}).ok());
        exporting.role.tail.push_back(PrebuiltANNRecord{mid, 999, {4, 4, 4}});
      },
      [&] { ASSERT_TRUE(source.layout->AddVector(late, {5, 5, 5}).ok()); });
  PartitionRecorder recorder;
  SleepRecorder sleeps;
  std::optional<Error> result = Reshard(source, target, recorder, sleeps);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->message();

  size_t versioned = 0, sealed_from_1 = 0;
  for (const SentPartition& p : recorder.Sent()) {
    // Versioned partitions are recognised by the "versioned-" prefix and must name source 1
    // through "-s0001-".
    if (p.segment_id.rfind("versioned-", 0) == 0) {
      versioned++;
      EXPECT_NE(p.segment_id.find("-s0001-"), std::string::npos) << p.segment_id;
    }
    if (p.segment_id.rfind("reshard-", 0) == 0 && p.segment_id.find("-s0001-") != std::string::npos) sealed_from_1++;
  }
  EXPECT_GT(versioned, 0u);
  EXPECT_EQ(sealed_from_1, 0u) << "a versioned source gets no sealed phase";
  size_t mid_writes = 0, late_writes = 0;
  for (const auto& t : target.shards) {
    for (const auto& [id, values] : t->written32) {
      // Adding a bool counts each matching write as 1.
      mid_writes += id == mid;
      late_writes += id == late;
    }
  }
  EXPECT_EQ(mid_writes, 0u);
  EXPECT_EQ(late_writes, 1u);
  testing::ExpectSameLayouts(*source.layout, *target.layout);
}

TEST(PrebuiltReshardTest, NonConvergingDrainsEndWithTheirMessages) {
  {
    SCOPED_TRACE("a source that logs a change in every pass");
    LoggedLayout source = SealedSource();
    LoggedLayout target = MakeLoggedLayout({"x", "y", "z"});
    std::atomic<bool> draining{false};
    int drain_passes = 0;
    // Once draining, each replay of source 0 adds a new vector, so no pass is ever quiet. After 8
    // passes the reshard gives up, and no 50 ms stable-pass sleep ever happens.
    source.shards[0]->on_replay = [&](int) {
      if (!draining) return;
      drain_passes++;
      ASSERT_TRUE(source.shards[0]->AddVector(fmt::format("busy{:03d}", drain_passes), Values(drain_passes)).ok());
    };
    source.layout->SetReshardHooks(nullptr, [&] { draining = true; });
    PartitionRecorder recorder;
    SleepRecorder sleeps;
    std::optional<Error> result = Reshard(source, target, recorder, sleeps);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->Is(ErrReshardNoStableCutover)) << result->message();
    EXPECT_EQ(result->message(), "prebuilt reshard delta WAL did not reach a stable cutover offset");
    EXPECT_EQ(drain_passes, 8);
    EXPECT_EQ(sleeps.Count(50), 0);
  }
  {
    SCOPED_TRACE("counts that never agree");
    LoggedLayout source = SealedSource();
    LoggedLayout target = MakeLoggedLayout({"x", "y", "z"});
    // A vector the target takes from elsewhere while the reshard runs, and
    // the source does not hold.
    std::string extra;
    // Searches extra0, extra1, ... for the first ID routed to target shard 1.
    for (int i = 0; extra.empty(); i++) {
      if (target.layout->ShardForID(fmt::format("extra{}", i)) == 1) extra = fmt::format("extra{}", i);
    }
    // The extra vector is placed into the target only when the drain begins. The target then
    // always holds 91 against the source's 90.
    source.layout->SetReshardHooks(nullptr, [&] { target.shards[1]->Hold(extra, {1, 2, 3}); });
    PartitionRecorder recorder;
    SleepRecorder sleeps;
    std::optional<Error> result = Reshard(source, target, recorder, sleeps);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->Is(ErrReshardCardinality)) << result->message();
    EXPECT_EQ(result->message(), "prebuilt reshard cardinality did not converge: source=90 target=91");
    // Each of 8 rounds sleeps 100 ms once. Each round also has 2 stable passes for each of the 2
    // sources, giving 8 × 2 × 2 = 32 sleeps of 50 ms.
    EXPECT_EQ(sleeps.Count(100), 8);
    EXPECT_EQ(sleeps.Count(50), 8 * 2 * 2);
  }
}

// Each failure after eligibility ends the reshard as handled with its text.
TEST(PrebuiltReshardTest, FailuresCarryTheirPhaseAndPlace) {
  struct Case {
    std::string name;
    std::function<void(LoggedLayout& source, PartitionRecorder& recorder, const std::vector<std::string>& ids)> arrange;
    std::string want;
  };
  const uint64_t topology = ExpectedTopology({"x", "y", "z"});
  const std::vector<Case> cases = {
      {"partition transfer",
       [&](LoggedLayout&, PartitionRecorder& recorder, const std::vector<std::string>&) {
         // Failing the upload of source 0, segment 1, target 2 yields a message that nests the
         // phase ("sealed export source=0") around the place.
         recorder.fail_segment = reshard_internal::SealedSegmentID(topology, 0, 1, 2);
       },
       "sealed export source=0: sealed source=0 segment=1 target=2: partition upload failed"},
      {"tail snapshot",
       [](LoggedLayout& source, PartitionRecorder&, const std::vector<std::string>&) {
         // The tail snapshot of source 1 fails; the expected text is the phase and source followed
         // by the cause.
         source.shards[1]->role.tail_error = Error::New(ErrorCode::kIOError, "tail gone");
       },
       "mutable tail snapshot source=1: tail gone"},
      {"tail write",
       [](LoggedLayout& source, PartitionRecorder&, const std::vector<std::string>&) {
         auto& tail = source.shards[0]->role.tail;
         tail.insert(tail.begin(), PrebuiltANNRecord{"bad\"id", 0, {1, 2, 3}});
       },
       ""},  // below: the text names the target the ID routes to
      {"delta replay",
       [](LoggedLayout& source, PartitionRecorder&, const std::vector<std::string>&) {
         // The error is armed on the second replay, so the first pass succeeds and the failure
         // comes from a later drain pass.
         source.shards[1]->on_replay = [s = source.shards[1].get()](int n) {
           if (n == 2) s->replay_error = Error::New(ErrorCode::kIOError, "log unreadable");
         };
       },
       "delta replay source=1: log unreadable"},
      {"offset after a pass",
       [](LoggedLayout& source, PartitionRecorder&, const std::vector<std::string>&) {
         LoggedShard* s = source.shards[0].get();
         // With the checked-offset capability, the offset is read after passes. Its error, set on
         // the second replay, surfaces as its bare text.
         s->role.caps = s->role.caps.With(ShardTransferCapability::kCheckedDeltaOffset);
         s->on_replay = [s](int n) {
           if (n == 2) s->role.offset_error = Error::New(ErrorCode::kUnavailable, "node unreachable");
         };
       },
       "node unreachable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedLayout source = SealedSource();
    LoggedLayout target = MakeLoggedLayout({"x", "y", "z"});
    PartitionRecorder recorder;
    c.arrange(source, recorder, {"x", "y", "z"});
    std::string want = c.want;
    // The target shard holding the bad ID is only known once the target layout exists, so both the
    // write error and the expected text are built here.
    if (c.name == "tail write") {
      const int t = target.layout->ShardForID("bad\"id");
      target.shards[static_cast<size_t>(t)]->write_error = Error::New(ErrorCode::kInvalidArgument, "values are required");
      want = fmt::format("mutable tail source=0 target={} vector=\"bad\\\"id\": values are required", t);
    }
    SleepRecorder sleeps;
    std::optional<Error> result = Reshard(source, target, recorder, sleeps);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->message(), want);
  }
}

TEST(PrebuiltReshardTest, StagedDrainRefusesATargetThatIsNoLocalService) {
  // Staged delta publication is turned on. Because "late" routes to target 2, a fake shard that is
  // not a local Service, the drain refuses it with the error checked below.
  ScopedEnv staged(kReshardStagedEnv, "1");
  LoggedLayout source = SealedSource();
  LoggedLayout target = MakeLoggedLayout({"x", "y", "z"});
  std::string late;
  for (int i = 0; late.empty(); i++) {
    if (target.layout->ShardForID(fmt::format("late{}", i)) == 2) late = fmt::format("late{}", i);
  }
  source.layout->SetReshardHooks(nullptr, [&] { ASSERT_TRUE(source.layout->AddVector(late, {1, 1, 1}).ok()); });
  PartitionRecorder recorder;
  SleepRecorder sleeps;
  std::optional<Error> result = Reshard(source, target, recorder, sleeps);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->Is(ErrStagedDeltaNotLocal)) << result->message();
  EXPECT_EQ(result->message(), "staged delta publication target=2 is not a local service");
}

// Every reason not to take a migration over: nothing handled, nothing sent
// or written, no error.
TEST(PrebuiltReshardTest, LayoutsThatDoNotQualifyAreNotHandled) {
  struct Case {
    std::string name;
    std::function<void(LoggedLayout& source, LoggedLayout& target)> arrange;
    bool modulo_source = false;
    bool modulo_target = false;
    size_t target_held = 0;  // vectors the target holds before the migration
  };
  const std::vector<Case> cases = {
      {"modulo source", [](LoggedLayout&, LoggedLayout&) {}, true, false},
      {"modulo target", [](LoggedLayout&, LoggedLayout&) {}, false, true},
      {"source without prebuilt records",
       [](LoggedLayout& s, LoggedLayout&) {
         s.shards[1]->role.caps = s.shards[1]->role.caps.Without(ShardTransferCapability::kPrebuiltSource);
       }},
      {"source without delta replay",
       [](LoggedLayout& s, LoggedLayout&) { s.shards[0]->caps = s.shards[0]->caps.Without(ServiceCapability::kDeltaReplay); }},
      {"source offset unreadable",
       [](LoggedLayout& s, LoggedLayout&) {
         s.shards[0]->role.caps = s.shards[0]->role.caps.With(ShardTransferCapability::kCheckedDeltaOffset);
         s.shards[0]->role.offset_error = Error::New(ErrorCode::kUnavailable, "node unreachable");
       }},
      {"source log unreadable",
       [](LoggedLayout& s, LoggedLayout&) { s.shards[1]->replay_error = ErrDeltaLogUnavailable; }},
      {"target without prebuilt destination",
       [](LoggedLayout&, LoggedLayout& t) {
         t.shards[2]->role.caps = t.shards[2]->role.caps.Without(ShardTransferCapability::kPrebuiltDestination);
       }},
      // Left to the comparison, which also takes out what the source lacks:
      // one copy of the source's and one the source never held.
      {"target already holding vectors",
       [](LoggedLayout& s, LoggedLayout& t) {
         // One copy of a source ID and one ID the source never held. Both stay in the target
         // (target_held 2) for the comparison to handle after the reshard declines.
         t.shards[t.layout->ShardForID("v001")]->Hold("v001", Values(1));
         t.shards[t.layout->ShardForID("gone")]->Hold("gone", Values(0));
       },
       false, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoggedLayout source = SealedSource();
    // The source layout is rebuilt over the same shards with modulo routing, keeping its contents
    // but failing the rendezvous requirement.
    if (c.modulo_source) source = MakeLoggedLayout({"a", "b"}, source.shards, ShardRouting::kModulo);
    LoggedLayout target = MakeLoggedLayout({"x", "y", "z"}, {}, c.modulo_target ? ShardRouting::kModulo : ShardRouting::kRendezvous);
    c.arrange(source, target);
    PartitionRecorder recorder;
    SleepRecorder sleeps;
    std::optional<Error> result = Reshard(source, target, recorder, sleeps);
    EXPECT_FALSE(result.has_value()) << result->message();
    EXPECT_TRUE(recorder.Sent().empty());
    size_t held = 0;
    for (const auto& t : target.shards) held += t->Size();
    // The summed shard sizes equal target_held, so a declined reshard wrote nothing into the
    // target.
    EXPECT_EQ(held, c.target_held);
    // MigrateTo goes on with the copies (the offset and log failures stay
    // away from the paged copy).
    ASSERT_TRUE(MigrateTo(source.layout.get(), target.layout.get(), {sleeps.Fn()}).ok());
    testing::ExpectSameLayouts(*source.layout, *target.layout);
  }
}

// ---- local Services ----

std::unique_ptr<ShardedService> LocalLayout(const std::string& dir, config::StoreKind kind,
                                            const std::vector<std::string>& ids, int64_t segment_limit = 0) {
  // A segment limit of 0 keeps the options' own default. The "smaller segments" case sets 500 on
  // the source and 100 on the target.
  ServiceOptions o = testing::SmallDiskOptions(dir, kind);
  o.ann_segment_max_nodes = segment_limit;
  auto layout = NewShardedServiceWithIDs(o, ids, 0, OpenShard);
  EXPECT_TRUE(layout.ok()) << layout.error().message();
  return layout.ok() ? std::move(*layout) : nullptr;
}

void Fill(ShardedService& layout, int n) {
  std::vector<index::Vector> vectors;
  for (int i = 0; i < n; i++) vectors.push_back({fmt::format("v{:03d}", i), Values(i), {}});
  ASSERT_TRUE(layout.AddVectors(vectors).ok());
}

// Each reason leaves the migration to the copies: nothing written by the
// reshard, and MigrateTo still moves everything, metadata included.
TEST(PrebuiltReshardLocalTest, LocalShardsThatCannotTakePartAreNotHandled) {
  struct Case {
    std::string name;
    config::StoreKind source_kind = config::StoreKind::kSegment;
    bool source_metadata = false;
    config::StoreKind local_target_kind = config::StoreKind::kSegment;
    int64_t source_limit = 0, target_limit = 0;
    bool handled = false;
  };
  const std::vector<Case> cases = {
      {"segment stores on both sides", config::StoreKind::kSegment, false, config::StoreKind::kSegment, 0, 0, true},
      {"memory-store source", config::StoreKind::kMemory},
      {"source with metadata", config::StoreKind::kSegment, true},
      // Every Service offers the destination role; a memory store cannot
      // apply a segment.
      {"memory-store target", config::StoreKind::kSegment, false, config::StoreKind::kMemory},
      {"target segments smaller than the source's", config::StoreKind::kSegment, false, config::StoreKind::kSegment, 500,
       100},
  };
  // Only the first case is expected to be handled. The others must be declined by
  // RunPrebuiltReshard and then moved by MigrateTo.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::unique_ptr<ShardedService> source = LocalLayout(dir.File("source"), c.source_kind, {"a", "b"}, c.source_limit);
    ASSERT_TRUE(source);
    Fill(*source, 30);
    if (c.source_metadata) {
      ASSERT_TRUE(source->AddVectorWithMetadata("m1", {1, 2, 3}, {{"k", "v"}}).ok());
    }
    std::unique_ptr<ShardedService> target =
        LocalLayout(dir.File("target"), c.local_target_kind, {"x", "y", "z"}, c.target_limit);
    ASSERT_TRUE(target);
    PartitionRecorder recorder;
    SleepRecorder sleeps;
    if (c.handled) {
      // The handled case runs through MigratePrebuiltRendezvous with real transfers, since the
      // recorder is not a local destination.
      std::optional<Error> result = MigratePrebuiltRendezvous(*source, *target, {sleeps.Fn()});
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(result->ok()) << result->message();
      testing::ExpectSameLayouts(*source, *target);
      continue;
    }
    std::optional<Error> result =
        RunPrebuiltReshard(*source, *target, sleeps.Fn(), recorder.Transfer(), *FileSystem::Default());
    EXPECT_FALSE(result.has_value()) << result->message();
    EXPECT_TRUE(recorder.Sent().empty());
    // A paged count of 0 confirms that the declined reshard left every target shard empty.
    EXPECT_EQ(*CountVectorsCheckedPaged(*target), 0);
    ASSERT_TRUE(MigrateTo(source.get(), target.get(), {sleeps.Fn()}).ok());
    testing::ExpectSameLayouts(*source, *target);
  }
}

// Delta records carry no metadata: metadata written while the reshard ran
// fails it instead of being lost behind equal counts.
TEST(PrebuiltReshardLocalTest, MetadataWrittenDuringTheReshardFailsIt) {
  // The same run is done twice: a plain write in the second hook must still converge, while a
  // metadata write must end the reshard with ErrReshardMetadataWritten.
  for (const bool write_metadata : {false, true}) {
    SCOPED_TRACE(write_metadata ? "metadata written before the drain" : "no metadata");
    TempDir dir;
    std::unique_ptr<ShardedService> source = LocalLayout(dir.File("source"), config::StoreKind::kSegment, {"a", "b"});
    ASSERT_TRUE(source);
    Fill(*source, 40);
    // The source is a local segment store, while the target is a logged fake layout recorded by
    // the partition recorder.
    LoggedLayout target = MakeLoggedLayout({"x", "y", "z"});
    source->SetReshardHooks(nullptr, [&] {
      if (write_metadata) {
        ASSERT_TRUE(source->AddVectorWithMetadata("tagged", {1, 2, 3}, {{"colour", "red"}}).ok());
      } else {
        ASSERT_TRUE(source->AddVector("plain", {1, 2, 3}).ok());
      }
    });
    PartitionRecorder recorder;
    recorder.Register(target.shards);
    SleepRecorder sleeps;
    std::optional<Error> result =
        RunPrebuiltReshard(*source, *target.layout, sleeps.Fn(), recorder.Transfer(), *FileSystem::Default());
    ASSERT_TRUE(result.has_value());
    if (write_metadata) {
      EXPECT_TRUE(result->Is(ErrReshardMetadataWritten)) << result->message();
      // The expected text names the source shard that owns "tagged" under the source's routing.
      EXPECT_EQ(result->message(),
                fmt::format("prebuilt reshard source={} holds metadata written during the reshard",
                            source->ShardForID("tagged")));
    } else {
      ASSERT_TRUE(result->ok()) << result->message();
      testing::ExpectSameLayouts(*source, *target.layout);
    }
  }
}

}  // namespace
}  // namespace brindlow::core
