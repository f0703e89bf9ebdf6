// The versioned source transfer against sources that export their state in
// memory: jobs and their names, the deduper, the begin frame, a failed job,
// the settings and refused worker threads (the native copy's source tasks
// too); and the small parts the reshard
// shares (job queue, data-node test, source offset, single-vector write,
// filtered replay).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "common/thread_refusal.h"
#include "core/shard/migration.h"
#include "core/shard/prebuilt_reshard.h"
#include "reshard/reshard_fakes.h"

namespace brindlow::core {
namespace {

using reshard_internal::ClosableQueue;
using reshard_internal::MigrateVersionedSourceSnapshot;
using reshard_internal::PrebuiltMigrationDeduper;
using reshard_internal::VersionedEnv;
using reshard_internal::VersionedSettings;
using testing::LoggedLayout;
using testing::LoggedShard;
using testing::MakeLoggedLayout;
using testing::PartitionRecorder;
using testing::ScopedEnv;
using testing::SentPartition;
using testing::Values;

// The recorder's lambda stands in for the partition upload. job_records caps how many records go
// into one job, so tests pass a small value to get many jobs from few records.
VersionedEnv Env(PartitionRecorder& recorder, size_t job_records = reshard_internal::kVersionedJobRecords) {
  VersionedEnv env;
  env.transfer = recorder.Transfer();
  env.fs = FileSystem::Default();
  env.temp_dir = reshard_internal::SystemTempDir();
  env.job_records = job_records;
  return env;
}

// A source shard exporting n records with IDs from prefix, all sealed.
std::shared_ptr<LoggedShard> ExportingSource(const std::string& prefix, int n, int value_offset = 0) {
  // These caps replace the defaults, so the shard offers no data-node identity and no checked
  // offset unless a test adds them. Seal holds the vectors and forms one sealed segment.
  auto shard = std::make_shared<LoggedShard>();
  shard->role.caps = {ShardTransferCapability::kPrebuiltSource, ShardTransferCapability::kStateExport};
  std::vector<std::pair<std::string, std::vector<double>>> segment;
  for (int i = 0; i < n; i++) segment.push_back({fmt::format("{}{:05d}", prefix, i), Values(i + value_offset)});
  shard->Seal(segment);
  // Some changes before the cut, so its offset is not 0.
  (void)shard->AddVector(prefix + "-logged", {1, 2, 3});
  return shard;
}

TEST(VersionedTransferTest, RecordsGoInJobsOfAtMostTenThousand) {
  LoggedLayout target = MakeLoggedLayout({"only"});
  PartitionRecorder recorder;
  recorder.Register(target.shards);
  auto source = ExportingSource("r", 25000);
  // One offset slot per source index; the call writes the cut's offset into slot 0.
  std::vector<uint64_t> offsets(1, 0);
  PrebuiltMigrationDeduper deduper;
  VersionedEnv env = Env(recorder);
  // With trace on, the call prints one summary line per target to stdout, which is captured here.
  env.trace = true;
  ::testing::internal::CaptureStdout();
  const Error err = MigrateVersionedSourceSnapshot(*target.layout, 0, *source, offsets, deduper, env);
  const std::string trace = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.message();
  // One line per target with its jobs and records.
  EXPECT_EQ(trace.rfind("RESHARD_VERSIONED source=0 target=0 jobs=3 records=25000 queue_wait_ms=", 0), 0u) << trace;
  // Depth 4 and one worker are the fallbacks that SettingsFallBackAndAreCapped expects when
  // nothing is set.
  EXPECT_NE(trace.find(" queue_depth=4 workers=1\n"), std::string::npos) << trace;
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1);

  // This comes from the one logged add in ExportingSource.
  EXPECT_EQ(offsets[0], 1u) << "the cut's offset";
  std::vector<SentPartition> sent = recorder.Sent();
  ASSERT_EQ(sent.size(), 3u);
  // The recorder keeps partitions in upload order, so they are sorted by name before being
  // checked.
  std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.segment_id < b.segment_id; });
  // The name holds the zero-padded cut offset (1 here, 0 in the next test), the source and target
  // indexes, and the job's sequence number from 1.
  EXPECT_EQ(sent[0].segment_id, "versioned-0000000000000001-s0000-t0000-1");
  EXPECT_EQ(sent[1].segment_id, "versioned-0000000000000001-s0000-t0000-2");
  EXPECT_EQ(sent[2].segment_id, "versioned-0000000000000001-s0000-t0000-3");
  EXPECT_EQ(sent[0].records.size(), 10000u);
  EXPECT_EQ(sent[1].records.size(), 10000u);
  EXPECT_EQ(sent[2].records.size(), 5000u);
  EXPECT_EQ(sent[2].records.back().id, "r24999");
  for (const SentPartition& p : sent) {
    // Each job writes under a fresh directory with this prefix in the system temp dir, and the
    // directory is gone once the call returns.
    EXPECT_EQ(p.dir.rfind(env.temp_dir + "/brindlow-versioned-export-", 0), 0u) << p.dir;
    EXPECT_FALSE(std::filesystem::exists(p.dir));
    EXPECT_EQ(p.options.m, 16);
    EXPECT_EQ(p.options.ef_construction, 64);
  }
  // Only the sealed records arrive. The "-logged" vector lives in the source's log and store but
  // in neither the sealed segments nor the tail, so it is not exported.
  EXPECT_EQ(target.shards[0]->Size(), 25000u);
}

// Sequence numbers count the jobs of a source over all targets, in the
// order they are made.
TEST(VersionedTransferTest, JobNumbersRunOverAllTargets) {
  LoggedLayout target = MakeLoggedLayout({"t0", "t1"});
  // Two records for target 1 first, then two for target 0.
  std::vector<std::string> to1, to0;
  // This takes the first two generated IDs that route to each target.
  for (int i = 0; to1.size() < 2 || to0.size() < 2; i++) {
    const std::string id = fmt::format("id{}", i);
    (target.layout->ShardForID(id) == 1 ? to1 : to0).push_back(id);
  }
  auto source = std::make_shared<LoggedShard>();
  // The shard offers state export only, without the prebuilt-source capability.
  source->role.caps = {ShardTransferCapability::kStateExport};
  // One segment with target 1's records first: at a job size of 2, target 1's job is made first
  // (sequence 1) and target 0's second (sequence 2). Nothing is logged, so the offset is 0.
  source->Seal({{to1[0], {1}}, {to1[1], {2}}, {to0[0], {3}}, {to0[1], {4}}});
  PartitionRecorder recorder;
  recorder.Register(target.shards);
  // Three slots, so source index 2 is valid.
  std::vector<uint64_t> offsets(3, 0);
  PrebuiltMigrationDeduper deduper;
  ASSERT_TRUE(MigrateVersionedSourceSnapshot(*target.layout, 2, *source, offsets, deduper, Env(recorder, 2)).ok());
  std::vector<std::string> ids;
  for (const SentPartition& p : recorder.Sent()) ids.push_back(p.segment_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"versioned-0000000000000000-s0002-t0000-2",
                                           "versioned-0000000000000000-s0002-t0001-1"}));
}

TEST(VersionedTransferTest, DuplicatesAcrossSourcesMoveOnceOrConflict) {
  LoggedLayout target = MakeLoggedLayout({"t0", "t1"});
  PartitionRecorder recorder;
  recorder.Register(target.shards);
  PrebuiltMigrationDeduper deduper;
  std::vector<uint64_t> offsets(3, 0);
  auto first = ExportingSource("d", 50);
  // Values(i) with the same offset gives equal values. The deduper takes these as already moved,
  // so no second upload happens and its size stays 50.
  auto same = ExportingSource("d", 50);       // equal values: moved once
  auto other = ExportingSource("d", 50, 7);   // other values
  ASSERT_TRUE(MigrateVersionedSourceSnapshot(*target.layout, 0, *first, offsets, deduper, Env(recorder)).ok());
  ASSERT_TRUE(MigrateVersionedSourceSnapshot(*target.layout, 1, *same, offsets, deduper, Env(recorder)).ok());
  size_t moved = 0;
  for (const SentPartition& p : recorder.Sent()) moved += p.records.size();
  EXPECT_EQ(moved, 50u);
  EXPECT_EQ(deduper.size(), 50u);

  // value_offset 7 changes every value, so the first record, d00000, already conflicts with what
  // source 0 moved.
  Error err = MigrateVersionedSourceSnapshot(*target.layout, 2, *other, offsets, deduper, Env(recorder));
  EXPECT_TRUE(err.Is(ErrVersionedConflictingDuplicate)) << err.message();
  // The outer text names the export's source and wraps the inner error, which names it again.
  EXPECT_EQ(err.message(),
            "versioned ANN export source=2: versioned ANN source=2 has conflicting duplicate vector \"d00000\"");
  // ExportANNState counts a record only after the visitor accepts it, so a refusal on the first
  // record leaves the count at 0.
  EXPECT_EQ(other->role.export_records_sent, 0) << "the conflict ends the export";
}

TEST(VersionedTransferTest, ExportsWithoutABeginFrameFail) {
  LoggedLayout target = MakeLoggedLayout({"t0"});
  PartitionRecorder recorder;
  recorder.Register(target.shards);
  PrebuiltMigrationDeduper deduper;
  std::vector<uint64_t> offsets(2, 0);
  // export_events false makes ExportANNState return success without a single event.
  auto silent = ExportingSource("s", 3);
  silent->role.export_events = false;
  Error err = MigrateVersionedSourceSnapshot(*target.layout, 1, *silent, offsets, deduper, Env(recorder));
  EXPECT_TRUE(err.Is(ErrVersionedExportNoBegin)) << err.message();
  EXPECT_EQ(err.message(), "versioned ANN export source=1 returned no begin frame");

  auto headless = ExportingSource("h", 3);
  // With export_begin false, the first event the visitor sees is a sealed record and not BEGIN.
  // This error differs from the no-events case.
  headless->role.export_begin = false;
  err = MigrateVersionedSourceSnapshot(*target.layout, 0, *headless, offsets, deduper, Env(recorder));
  EXPECT_TRUE(err.Is(ErrVersionedExportMissingBegin)) << err.message();
  EXPECT_EQ(err.message(), "versioned ANN export source=0: versioned ANN export missing begin frame");
  // Neither failed export uploaded anything.
  EXPECT_TRUE(recorder.Sent().empty());
}

// A failed job stops the export at its next flush; queued jobs are
// dropped, and the call names the failed job inside its own text.
TEST(VersionedTransferTest, AFailedJobEndsTheExportAtItsNextFlush) {
  LoggedLayout target = MakeLoggedLayout({"t0"});
  PartitionRecorder recorder;
  recorder.Register(target.shards);
  // The recorder returns fail_error for the first job's name before recording or holding anything.
  recorder.fail_segment = "versioned-0000000000000001-s0000-t0000-1";
  PrebuiltMigrationDeduper deduper;
  std::vector<uint64_t> offsets(1, 0);
  auto source = ExportingSource("f", 1000);
  // Jobs of 10 from 1000 records make 100 jobs. A queue depth of 1 keeps few jobs ahead of the
  // exporter, so the failure is seen early.
  VersionedEnv env = Env(recorder, 10);
  env.settings.queue_depth = 1;
  Error err = MigrateVersionedSourceSnapshot(*target.layout, 0, *source, offsets, deduper, env);
  ASSERT_FALSE(err.ok());
  // Is still matches after the two layers of wrapping text.
  EXPECT_TRUE(err.Is(recorder.fail_error)) << err.message();
  EXPECT_EQ(err.message().rfind("versioned ANN export source=0: ", 0), 0u) << err.message();
  EXPECT_NE(err.message().find("versioned ANN source=0 target=0: partition upload failed"), std::string::npos)
      << err.message();
  // The export stopped long before its 1000 records.
  EXPECT_LT(source->role.export_records_sent, 1000);
  EXPECT_TRUE(recorder.Sent().empty()) << "jobs queued after the failure are dropped";
}

TEST(VersionedTransferTest, RecordsStayingOnTheirDataNodeAreNotMoved) {
  LoggedLayout target = MakeLoggedLayout({"t0", "t1"});
  auto source = ExportingSource("n", 200);
  // Source and target 1 report the same identity. Records routed to target 1 stay where they are,
  // and only target 0's are uploaded.
  source->role.caps = source->role.caps.With(ShardTransferCapability::kDataNodeIdentity);
  source->role.identity = "node-7";
  // The target must offer the capability too, since an identity alone is not read, as
  // SameDataNode's test shows.
  target.shards[1]->role.caps = target.shards[1]->role.caps.With(ShardTransferCapability::kDataNodeIdentity);
  target.shards[1]->role.identity = "node-7";
  PartitionRecorder recorder;
  recorder.Register(target.shards);
  PrebuiltMigrationDeduper deduper;
  std::vector<uint64_t> offsets(1, 0);
  ASSERT_TRUE(MigrateVersionedSourceSnapshot(*target.layout, 0, *source, offsets, deduper, Env(recorder)).ok());
  size_t for_target0 = 0;
  for (int i = 0; i < 200; i++) for_target0 += target.layout->ShardForID(fmt::format("n{:05d}", i)) == 0;
  size_t moved = 0;
  for (const SentPartition& p : recorder.Sent()) {
    EXPECT_EQ(p.destination, 0u);
    moved += p.records.size();
  }
  EXPECT_EQ(moved, for_target0);
  // The deduper counts only uploaded records, not the ones left in place.
  EXPECT_EQ(deduper.size(), for_target0) << "a record kept on its node is not counted either";
}

// Workers the system refuses cost parallelism only: with none at all, the
// exporting thread moves each job itself.
TEST(VersionedTransferTest, RefusedWorkerThreadsLeaveTheJobsToTheExporter) {
  LoggedLayout target = MakeLoggedLayout({"t0", "t1"});
  PartitionRecorder recorder;
  recorder.Register(target.shards);
  PrebuiltMigrationDeduper deduper;
  std::vector<uint64_t> offsets(1, 0);
  auto source = ExportingSource("w", 95);
  VersionedEnv env = Env(recorder, 10);
  // Three workers and a depth of 1 would normally hand jobs to threads. With every start refused,
  // the jobs still complete.
  env.settings.workers = 3;
  env.settings.queue_depth = 1;
  Error err;
  {
    brindlow::testing::ThreadRefusal refuse(0);
    err = MigrateVersionedSourceSnapshot(*target.layout, 0, *source, offsets, deduper, env);
    // Two targets give two refusals, so the 3 workers per target are not each retried.
    EXPECT_EQ(refuse.refused(), 2) << "one refusal per target, after which it stops trying";
  }
  ASSERT_TRUE(err.ok()) << err.message();
  // All 95 records reach the targets even though no worker ever ran.
  EXPECT_EQ(target.shards[0]->Size() + target.shards[1]->Size(), 95u);
}

// The native copy's source tasks too (the program's one thread refusal
// lives in this file): refused threads leave their sources to the caller
// and the threads that started, and every source still runs once.
TEST(NativeMigrationTest, RefusedSourceThreadsLeaveTheirSourcesToTheOthers) {
  // With none or one thread allowed, every source must still run exactly once; the multiset would
  // show a source that ran twice.
  for (int allow : {0, 1}) {
    SCOPED_TRACE(allow);
    std::mutex mu;
    std::multiset<size_t> ran;
    Error err;
    int refused = 0;
    {
      brindlow::testing::ThreadRefusal refuse(allow);
      // Five sources; source 2 fails, and the others still run.
      err = RunNativeMigrationSources(5, 4, [&](size_t i) -> Error {
        {
          std::lock_guard lock(mu);
          ran.insert(i);
        }
        if (i == 2) return Error::New(ErrorCode::kInternal, "source 2 failed");
        return {};
      });
      refused = refuse.refused();
    }
    // Even with one thread allowed, at least one start is refused.
    EXPECT_GE(refused, 1);
    EXPECT_EQ(ran, (std::multiset<size_t>{0, 1, 2, 3, 4}));
    // The failing source's error comes back as is, without wrapping.
    EXPECT_EQ(err.message(), "source 2 failed");
  }
}

TEST(VersionedTransferTest, SettingsFallBackAndAreCapped) {
  struct Case {
    const char* depth;
    const char* workers;
    int64_t want_depth, want_workers;
  };
  // An unset, zero, negative, non-numeric or space-padded value falls back to depth 4 and one
  // worker. Larger values are capped at depth 32 and 4 workers, and values within range are kept.
  const Case cases[] = {
      {nullptr, nullptr, 4, 1}, {"0", "0", 4, 1},   {"-3", "-1", 4, 1}, {"many", "two", 4, 1},
      {"100", "9", 32, 4},      {"7", "3", 7, 3},   {" 5", "2 ", 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("depth={} workers={}", c.depth ? c.depth : "unset", c.workers ? c.workers : "unset"));
    ScopedEnv depth(reshard_internal::kTargetQueueDepthEnv, c.depth);
    ScopedEnv workers(reshard_internal::kTargetWorkersEnv, c.workers);
    const VersionedSettings s = VersionedSettings::FromEnv();
    EXPECT_EQ(s.queue_depth, c.want_depth);
    EXPECT_EQ(s.workers, c.want_workers);
  }
  // Unset, the parallelism is the source count capped at 4; with the variable at 6, the cap is 6.
  ScopedEnv unset(kReshardSourceParallelismEnv, nullptr);
  EXPECT_EQ(reshard_internal::VersionedSourceParallelism(2), 2);
  EXPECT_EQ(reshard_internal::VersionedSourceParallelism(9), 4);
  ScopedEnv six(kReshardSourceParallelismEnv, "6");
  EXPECT_EQ(reshard_internal::VersionedSourceParallelism(3), 3);
  EXPECT_EQ(reshard_internal::VersionedSourceParallelism(9), 6);
}

TEST(ClosableQueueTest, PushWaitsWhileFullAndCloseReleasesEveryone) {
  // Capacity 2: Push blocks while two items are queued and returns false once the queue is closed.
  ClosableQueue<int> q(2);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  std::atomic<bool> third_in{false};
  std::thread pusher([&] {
    EXPECT_TRUE(q.Push(3));
    third_in = true;
  });
  // A slow scheduler can only hide a failure here, never cause a false one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(third_in.load()) << "a full queue holds the pusher";
  EXPECT_EQ(q.Pop(), 1);
  pusher.join();
  EXPECT_TRUE(third_in.load());

  // Holding 2 and 3, the queue is full again, so this push blocks until Close wakes it with false.
  std::thread blocked([&] { EXPECT_FALSE(q.Push(4)); });  // full again: waits until closed
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.Close();
  blocked.join();
  // Close leaves the queued items to be popped in order; after them Pop returns nullopt.
  EXPECT_EQ(q.Pop(), 2);
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_FALSE(q.Push(5));
}

TEST(ReshardPartsTest, SameDataNodeAndSourceOffsets) {
  LoggedShard a, b, plain;
  // A shard always matches itself. Different shards match only when both offer the identity
  // capability and report equal identities that are not empty.
  EXPECT_TRUE(SameDataNode(a, a));
  EXPECT_FALSE(SameDataNode(a, b)) << "no identities";
  a.role.caps = a.role.caps.With(ShardTransferCapability::kDataNodeIdentity);
  b.role.caps = b.role.caps.With(ShardTransferCapability::kDataNodeIdentity);
  EXPECT_FALSE(SameDataNode(a, b)) << "empty identities";
  a.role.identity = b.role.identity = "node-1";
  EXPECT_TRUE(SameDataNode(a, b));
  b.role.identity = "node-2";
  EXPECT_FALSE(SameDataNode(a, b));
  // plain has an identity but not the capability, so it never matches.
  plain.role.identity = "node-1";  // not offered: not read
  EXPECT_FALSE(SameDataNode(a, plain));

  (void)a.AddVector("x", {1});
  (void)a.AddVector("y", {2});
  // Without the checked capability, the offset is the log length: two adds give 2.
  EXPECT_EQ(*MigrationSourceOffset(a), 2u);
  // With the capability, the offset comes from CurrentDeltaOffsetChecked, which returns its error
  // unchanged.
  a.role.caps = a.role.caps.With(ShardTransferCapability::kCheckedDeltaOffset);
  a.role.offset_error = Error::New(ErrorCode::kUnavailable, "node unreachable");
  EXPECT_EQ(MigrationSourceOffset(a).error().message(), "node unreachable");
  // Without delta replay on the shard's service caps, no offset is available at all.
  b.caps = b.caps.Without(ServiceCapability::kDeltaReplay);
  EXPECT_TRUE(MigrationSourceOffset(b).error().Is(ErrPrebuiltSourceNoOffset));
}

TEST(ReshardPartsTest, ApplyReshardVectorWritesOnlyWhatDiffers) {
  LoggedShard shard;
  ASSERT_TRUE(ApplyReshardVector(shard, "a", {1, 2}).ok());
  EXPECT_EQ(shard.store["a"].values, (std::vector<double>{1, 2}));
  // Each logged write adds one record, so an unchanged offset means nothing was written.
  const size_t log = shard.CurrentDeltaOffset();
  ASSERT_TRUE(ApplyReshardVector(shard, "a", {1, 2}).ok());
  EXPECT_EQ(shard.CurrentDeltaOffset(), log) << "the same vector is not written again";
  ASSERT_TRUE(ApplyReshardVector(shard, "a", {3, 4}).ok());
  EXPECT_EQ(shard.store["a"].values, (std::vector<double>{3, 4}));
  // Metadata held counts as a difference: replaced by the plain vector.
  ASSERT_TRUE(shard.AddVectorWithMetadata("m", {5}, {{"k", "v"}}).ok());
  ASSERT_TRUE(ApplyReshardVector(shard, "m", {5}).ok());
  EXPECT_TRUE(shard.store["m"].metadata.empty());

  shard.write_error = Error::New(ErrorCode::kIOError, "disk full");
  // A write error is returned unchanged.
  EXPECT_EQ(ApplyReshardVector(shard, "new", {1}).message(), "disk full");
}

// The tail writer ends each target as ApplyReshardVector would, with the
// additions in float32 batches.
TEST(ReshardPartsTest, TailWritesEndAsSingleWritesWouldInBatches) {
  // The five leading records cover the cases: same is held equal and skipped; changed and tagged
  // are deleted and rewritten; fresh is new; wide holds 0.1. Hold does not log, but the metadata
  // add does.
  LoggedShard shard;
  shard.Hold("same", {1, 2});
  shard.Hold("changed", {1, 2});
  ASSERT_TRUE(shard.AddVectorWithMetadata("tagged", {5, 6}, {{"k", "v"}}).ok());
  std::vector<PrebuiltANNRecord> tail = {{"same", 1, {1, 2}}, {"changed", 2, {3, 4}}, {"tagged", 3, {5, 6}},
                                         {"fresh", 4, {7, 8}}, {"wide", 5, {0.1, 1}}};
  for (int i = 0; i < 5000; i++) tail.push_back({fmt::format("bulk{:04d}", i), 10 + i, {static_cast<double>(i), 0.5}});
  std::vector<const PrebuiltANNRecord*> records;
  for (const PrebuiltANNRecord& r : tail) records.push_back(&r);

  // The 0 and 1 are the source and target indexes that appear in the error text, as in the broken
  // case below.
  ASSERT_TRUE(reshard_internal::ApplyReshardTail(shard, records, 0, 1).ok());
  for (const PrebuiltANNRecord& r : tail) {
    ASSERT_TRUE(shard.store.contains(r.id)) << r.id;
    EXPECT_EQ(shard.store[r.id].values, r.values) << r.id;
    EXPECT_TRUE(shard.store[r.id].metadata.empty()) << r.id;
  }
  // 0.1 has no exact single-precision form: written alone, as doubles, after
  // the batch before it, so that the writes keep the tail's order. The rest,
  // apart from the equal copy, in batches of at most the limit.
  const size_t limit = reshard_internal::kTailBatchRecords;
  EXPECT_EQ(shard.Writes("AddVectors"), (std::vector<size_t>{1}));
  // The first batch is changed, tagged and fresh, which is 3. Wide then goes alone through
  // AddVectors, and the 5000 bulk records follow in batches of at most the limit.
  EXPECT_EQ(shard.Writes("AddVectors32"), (std::vector<size_t>{3, limit, 5000 - limit}));
  EXPECT_EQ(shard.deletes, 2) << "the changed and the tagged copy";

  // A batch that fails is written vector by vector: the error names the
  // first vector that cannot be written.
  LoggedShard broken;
  broken.write_error = Error::New(ErrorCode::kIOError, "disk full");
  // Nothing is held on broken, so same is no longer equal and becomes the first single write to
  // fail.
  Error err = reshard_internal::ApplyReshardTail(broken, records, 3, 2);
  EXPECT_EQ(err.message(), "mutable tail source=3 target=2 vector=\"same\": disk full");
  EXPECT_EQ(err.code(), ErrorCode::kIOError);
}

TEST(ReshardPartsTest, FilteredReplayPassesOnlyAcceptedIDs) {
  std::vector<PrebuiltANNRecord> records = {{"a", 1, {1}}, {"b", 2, {2}}, {"c", 3, {3}}};
  PrebuiltANNReplay all = [&](const PrebuiltANNRecordVisitor& visit) -> Error {
    for (const PrebuiltANNRecord& r : records) {
      if (Error err = visit(r); !err.ok()) return err;
    }
    return {};
  };
  // The filter drops b, and repeated calls replay the same selection each time.
  PrebuiltANNReplay filtered = FilterPrebuiltANNReplay(all, [](std::string_view id) { return id != "b"; });
  for (int run = 0; run < 2; run++) {  // repeatable
    std::vector<std::string> seen;
    ASSERT_TRUE(filtered([&](const PrebuiltANNRecord& r) {
                  seen.push_back(r.id);
                  return Error();
                }).ok());
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
  }
  auto noop = [](const PrebuiltANNRecord&) { return Error(); };
  // A null replay or a null filter does not fail when the wrapper is made; the error comes back
  // when the wrapper is called.
  EXPECT_TRUE(FilterPrebuiltANNReplay(nullptr, [](std::string_view) { return true; })(noop).Is(ErrPrebuiltReplayFilterArgs));
  EXPECT_EQ(FilterPrebuiltANNReplay(all, nullptr)(noop).message(), "prebuilt ANN source and filter are required");
}

TEST(ReshardPartsTest, DeduperKeepsADigestPerIDNotTheValues) {
  PrebuiltMigrationDeduper deduper;
  // 2000 vectors of 784 doubles take 12,544,000 value bytes, so the limit below leaves about 125
  // bytes per ID.
  PrebuiltANNRecord r{"", 0, std::vector<double>(784, 0.25)};
  for (int i = 0; i < 2000; i++) {
    r.id = fmt::format("vector-{:06d}", i);
    // Changing the first value makes each vector's values distinct.
    r.values[0] = i;
    ASSERT_TRUE(*deduper.Accept(0, r));
  }
  r.id = "vector-000001";
  r.values[0] = 1;
  r.internal_id = 99;  // internal IDs are not compared
  // The same ID with equal values from another source is a duplicate and not a conflict: Accept
  // returns false, meaning it is not moved again.
  EXPECT_FALSE(*deduper.Accept(1, r));
  const size_t value_bytes = 2000 * 784 * sizeof(double);
  EXPECT_LT(deduper.MemoryBytes(), value_bytes / 50);
}

}  // namespace
}  // namespace brindlow::core
