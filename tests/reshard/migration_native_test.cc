// The native copy over local Service shards: its preconditions, windows,
// interruption and resumption, the delta catch-up, and the cases in which
// equal counts after it must not end a migration.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>

#include <fmt/format.h>

#include "base/env.h"
#include "common/fault_file_system.h"
#include "common/temp_dir.h"
#include "common/wait_until.h"
#include "core/service/internal/service.h"
#include "core/storage/file_vector_store.h"
#include "core/shard/migration.h"
#include "core/shard/reshard_checkpoint.h"
#include "core/shard/vector_checksum.h"
#include "reshard/migration_fakes.h"

namespace brindlow::core {
namespace {

using brindlow::testing::TempDir;
using testing::ExpectSameLayouts;
using testing::FakeLayout;
using testing::FakeShard;
using testing::Listed;
using testing::MakeFakeLayout;
using testing::ScopedEnv;

std::string ID(int i) { return fmt::format("v{:05d}", i); }

std::vector<double> Values(int i, double salt = 0) { return {static_cast<double>(i), 0.25 + salt}; }

ServiceOptions LocalOptions(const std::string& dir, config::StoreKind kind, bool cached) {
  ServiceOptions o;
  o.max_vector_dim = 16;
  o.max_k = 10;
  o.vector_store = kind;
  if (kind == config::StoreKind::kMemory) {
    std::filesystem::create_directories(dir);
    o.snapshot_path = dir + "/snapshot.json";
    o.wal_path = dir + "/wal.log";
    o.snapshot_every = 1000000;
  } else {
    o.vector_path = dir + "/vectors";
  }
  if (cached) o.cache = CacheOptions{.enabled = true, .max_bytes = 0, .max_items = 4, .ttl = {}};
  return o;
}

struct LocalLayout {
  std::vector<std::shared_ptr<Service>> services;
  std::unique_ptr<ShardedService> layout;
};

// n local shards (modulo routing), each filled with the IDs that route to it
// among 0..count-1.
LocalLayout MakeLocalLayout(const TempDir& dir, const std::string& name, size_t n, config::StoreKind kind,
                            int count, bool cached = false) {
  LocalLayout out;
  std::vector<ShardHandle> handles;
  for (size_t i = 0; i < n; i++) {
    Result<std::unique_ptr<Service>> s =
        NewServiceWithDeps(LocalOptions(dir.File(fmt::format("{}-{}", name, i)), kind, cached), {});
    EXPECT_TRUE(s.ok()) << s.error().message();
    std::shared_ptr<Service> svc = std::move(*s);
    out.services.push_back(svc);
    handles.push_back(ShardHandle{svc, nullptr});
  }
  auto layout = NewShardedServiceFromShards(std::move(handles), {}, ShardRouting::kModulo, 0);
  EXPECT_TRUE(layout.ok());
  out.layout = std::move(*layout);
  std::vector<index::Vector> vectors;
  for (int i = 0; i < count; i++) vectors.push_back({ID(i), Values(i), {}});
  if (!vectors.empty()) {
    Error err = out.layout->AddVectors(vectors);
    EXPECT_TRUE(err.ok()) << err.message();
  }
  return out;
}


// Replaces a stored vector in a Service (which refuses an ID it holds).
void Rewrite(Service& s, const std::string& id, std::vector<double> values,
             const std::map<std::string, std::string>& metadata = {}) {
  ASSERT_TRUE(s.DeleteVector(id).ok());
  if (metadata.empty()) {
    ASSERT_TRUE(s.AddVector(id, values).ok());
  } else {
    ASSERT_TRUE(s.AddVectorWithMetadata(id, values, metadata).ok());
  }
}

size_t Writes(const FakeLayout& layout, const std::string& kind) {
  size_t n = 0;
  for (const auto& shard : layout.shards) n += shard->Writes(kind).size();
  return n;
}

TEST(NativeMigrationTest, PreconditionsFallBackToThePagedCopyBeforeWriting) {
  ScopedEnv no_dir(kReshardCheckpointDirEnv, nullptr);
  struct Case {
    const char* name;
    std::string want;
    std::function<void(const TempDir&, std::vector<ShardHandle>&)> sources;
    ServiceCapabilities target_caps = FakeShard::kDefaultCaps;
  };
  const std::string base = "native float32 migration unsupported";
  auto local = [](const TempDir& dir, const std::string& name, bool cached, bool metadata) {
    auto s = NewServiceWithDeps(LocalOptions(dir.File(name), config::StoreKind::kMemory, cached), {});
    EXPECT_TRUE(s.ok());
    std::shared_ptr<Service> svc = std::move(*s);
    EXPECT_TRUE(svc->AddVector(name + "-a", {1, 2}).ok());
    if (metadata) {
      EXPECT_TRUE(svc->AddVectorWithMetadata(name + "-m", {3, 4}, {{"k", "v"}}).ok());
    }
    return ShardHandle{svc, nullptr};
  };
  const Case cases[] = {
      {"a source shard that is not a local service", base,
       [&](const TempDir& d, std::vector<ShardHandle>& h) {
         h.push_back(local(d, "s0", false, false));
         auto fake = std::make_shared<FakeShard>();
         fake->store["f"] = {"f", {5, 6}, {}};
         h.push_back(ShardHandle{fake, nullptr});
       }},
      {"a source shard with metadata", base + ": metadata requires compatibility migration",
       [&](const TempDir& d, std::vector<ShardHandle>& h) {
         h.push_back(local(d, "s0", false, false));
         h.push_back(local(d, "s1", false, true));
       }},
      {"a source behind the read cache", base + ": source store does not expose float32 streaming",
       [&](const TempDir& d, std::vector<ShardHandle>& h) { h.push_back(local(d, "s0", true, false)); }},
      {"a target shard without float32 ingest", base + ": destination does not expose float32 bulk ingest",
       [&](const TempDir& d, std::vector<ShardHandle>& h) { h.push_back(local(d, "s0", false, false)); },
       ServiceCapabilities{ServiceCapability::kCheckedPage, ServiceCapability::kMetadataIngest,
                           ServiceCapability::kMetadataRead}},
      {"sources are judged before targets", base + ": metadata requires compatibility migration",
       [&](const TempDir& d, std::vector<ShardHandle>& h) { h.push_back(local(d, "s0", false, true)); },
       ServiceCapabilities{ServiceCapability::kCheckedPage, ServiceCapability::kMetadataRead}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<ShardHandle> handles;
    c.sources(dir, handles);
    auto source = NewShardedServiceFromShards(std::move(handles), {}, ShardRouting::kModulo, 0);
    ASSERT_TRUE(source.ok());
    FakeLayout target = MakeFakeLayout(2, 2, c.target_caps);
    Error err = MigratePaged32(**source, *target.layout);
    EXPECT_TRUE(err.Is(ErrNativeMigrationUnsupported));
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(target.shards[0]->Size() + target.shards[1]->Size(), 0u);

    // The paged copy takes over and moves values and metadata.
    MigrationCopyReport report;
    ASSERT_TRUE(MigratePaged(**source, *target.layout, &report).ok());
    EXPECT_FALSE(report.native);
    ExpectSameLayouts(**source, *target.layout);
    EXPECT_EQ(Writes(target, "AddVectors32"), 0u);
  }
}

TEST(NativeMigrationTest, InterruptedAfterAWindowThenResumedFromItsRecord) {
  TempDir dir;
  ScopedEnv checkpoints(kReshardCheckpointDirEnv, dir.File("cp").c_str());
  ScopedEnv window(kReshardNativeWindowEnv, "5");
  LocalLayout source = MakeLocalLayout(dir, "src", 1, config::StoreKind::kMemory, 50);
  FakeLayout target = MakeFakeLayout(2, 2);
  {
    ScopedEnv fail(kReshardFailAfterVectorsEnv, "10");
    Error err = MigratePaged32(*source.layout, *target.layout);
    EXPECT_TRUE(err.Is(ErrInjectedReshardInterruption));
    EXPECT_EQ(err.message(), "injected reshard interruption after 10 vectors");
  }
  const std::string path = dir.File("cp/native-source-0.json");
  Result<ReshardCheckpoint> saved = LoadReshardCheckpoint(path);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->migration_id, "native-0");
  EXPECT_EQ(saved->state, "copying");
  EXPECT_EQ(saved->vectors_copied, 10u);
  EXPECT_EQ(saved->target_shard, 0);
  EXPECT_EQ(saved->cursor, "");
  // The window of two target shards times five entries went out whole.
  std::set<std::string> copied;
  for (const index::Vector& v : Listed(*target.layout)) copied.insert(v.id);
  std::set<std::string> first_ten;
  for (int i = 0; i < 10; i++) first_ten.insert(ID(i));
  EXPECT_EQ(copied, first_ten);

  // Say the interrupted run had written five entries more than its record
  // tells, and one of them has since changed at the target: the resumed
  // run's first window neither refuses nor keeps them.
  saved->vectors_copied = 5;
  ASSERT_TRUE(SaveReshardCheckpoint(path, *saved).ok());
  FakeShard& holder = *target.shards[target.layout->ShardForID(ID(7))];
  holder.store[ID(7)].values = {-7, -7};
  ASSERT_TRUE(MigrateTo(source.layout.get(), target.layout.get()).ok());
  ExpectSameLayouts(*source.layout, *target.layout);
  saved = LoadReshardCheckpoint(path);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->state, "complete");
  EXPECT_EQ(saved->vectors_copied, 50u);
}

TEST(NativeMigrationTest, AFewEntriesNeverReachAWindowFlushAndAreNotInterrupted) {
  TempDir dir;
  ScopedEnv checkpoints(kReshardCheckpointDirEnv, dir.File("cp").c_str());
  ScopedEnv fail(kReshardFailAfterVectorsEnv, "1");
  LocalLayout source = MakeLocalLayout(dir, "src", 2, config::StoreKind::kMemory, 30);
  FakeLayout target = MakeFakeLayout(3, 3);
  ASSERT_TRUE(MigratePaged32(*source.layout, *target.layout).ok());
  ExpectSameLayouts(*source.layout, *target.layout);
  // One batch per target shard and source, written after the walk.
  EXPECT_LE(Writes(target, "AddVectors32"), 6u);
  for (int s = 0; s < 2; s++) {
    Result<ReshardCheckpoint> saved = LoadReshardCheckpoint(dir.File(fmt::format("cp/native-source-{}.json", s)));
    ASSERT_TRUE(saved.ok());
    EXPECT_EQ(saved->state, "complete");
    EXPECT_EQ(saved->applied_wal, 0u);  // a memory store keeps no delta log: no catch-up
  }
}

TEST(NativeMigrationTest, ChangesDuringTheCopyReachTheTargetThroughTheDeltaLog) {
  TempDir dir;
  ScopedEnv checkpoints(kReshardCheckpointDirEnv, dir.File("cp").c_str());
  ScopedEnv window(kReshardNativeWindowEnv, "20");
  ScopedEnv trace(kReshardTraceEnv, "1");
  LocalLayout source = MakeLocalLayout(dir, "src", 1, config::StoreKind::kSegment, 200);
  Service& src = *source.services[0];
  const uint64_t start = src.CurrentDeltaOffset();
  ASSERT_GT(start, 0u);
  FakeLayout target = MakeFakeLayout(2, 2);
  // At the first write to the target, a writer on another thread replaces
  // 20 vectors, deletes 10 and adds 10 while the copy waits.
  target.shards[0]->on_write32 = target.shards[1]->on_write32 = [&](int) {
    static std::once_flag once;
    std::call_once(once, [&] {
      std::thread([&] {
        for (int i = 0; i < 20; i++) Rewrite(src, ID(i * 7), Values(i * 7, 1));
        for (int i = 0; i < 10; i++) ASSERT_TRUE(src.DeleteVector(ID(i * 7 + 3)).ok());
        for (int i = 0; i < 10; i++) ASSERT_TRUE(src.AddVector(ID(1000 + i), Values(1000 + i)).ok());
      }).join();
    });
  };
  ::testing::internal::CaptureStdout();
  Error err = MigrateTo(source.layout.get(), target.layout.get());
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.message();
  ExpectSameLayouts(*source.layout, *target.layout);
  // The delta passes carried the changes (deletes first, then the adds),
  // and their catch-up converged, so no comparison wrote anything.
  EXPECT_EQ(Writes(target, "AddVectors"), 0u);
  EXPECT_NE(out.find("RESHARD_NATIVE_DELTA source=0 pass=0 upserts=30 deletes=10 replay_ms="), std::string::npos)
      << out;
  EXPECT_NE(out.find("RESHARD_NATIVE_DELTA source=0 pass=2 upserts=0 deletes=0 replay_ms="), std::string::npos)
      << out;
  EXPECT_EQ(out.find("pass=3"), std::string::npos) << out;
  Result<ReshardCheckpoint> saved = LoadReshardCheckpoint(dir.File("cp/native-source-0.json"));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->state, "complete");
  EXPECT_EQ(saved->applied_wal, src.CurrentDeltaOffset());
  EXPECT_GT(saved->applied_wal, start);
}

TEST(NativeMigrationTest, WithoutChangesTheCatchUpEndsAfterTwoStableReads) {
  ScopedEnv no_dir(kReshardCheckpointDirEnv, nullptr);
  ScopedEnv trace(kReshardTraceEnv, "1");
  TempDir dir;
  LocalLayout source = MakeLocalLayout(dir, "src", 1, config::StoreKind::kSegment, 20);
  FakeLayout target = MakeFakeLayout(2, 2);
  ::testing::internal::CaptureStdout();
  MigrationCopyReport report;
  Error err = MigratePaged(*source.layout, *target.layout, &report);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_TRUE(report.native && report.caught_up && !report.resumed);
  EXPECT_NE(out.find("pass=1 upserts=0 deletes=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("pass=2"), std::string::npos) << out;
}

TEST(NativeMigrationTest, StagedDeltaUpsertsNeedALocalTarget) {
  ScopedEnv no_dir(kReshardCheckpointDirEnv, nullptr);
  ScopedEnv staged(kReshardStagedEnv, "1");
  TempDir dir;
  LocalLayout source = MakeLocalLayout(dir, "src", 1, config::StoreKind::kSegment, 10);
  FakeLayout target = MakeFakeLayout(1, 1);
  target.shards[0]->on_write32 = [&](int call) {
    if (call == 0) {
      ASSERT_TRUE(source.services[0]->AddVector("late", {9, 9}).ok());
    }
  };
  Error err = MigratePaged32(*source.layout, *target.layout);
  EXPECT_TRUE(err.Is(ErrStagedMigrationNeedsLocalDestination)) << err.message();
  EXPECT_EQ(err.message(), "staged native migration requires a local service destination");
}

// The source's store walk hands entries to the copy outside its lock: a
// writer of the source finishes while a target write is in progress.
TEST(NativeMigrationTest, TargetWritesDoNotHoldTheSourceStore) {
  ScopedEnv no_dir(kReshardCheckpointDirEnv, nullptr);
  ScopedEnv window(kReshardNativeWindowEnv, "2");
  TempDir dir;
  LocalLayout source = MakeLocalLayout(dir, "src", 1, config::StoreKind::kMemory, 10);
  FakeLayout target = MakeFakeLayout(1, 1);
  bool writer_waited = false;
  std::thread writer;
  target.shards[0]->on_write32 = [&](int call) {
    if (call != 0) return;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> written = done->get_future();
    writer = std::thread([&, done] {
      EXPECT_TRUE(source.services[0]->AddVector("late", {9, 9}).ok());
      done->set_value();
    });
    writer_waited = written.wait_for(brindlow::testing::kStateBound) != std::future_status::ready;
  };
  Error err = MigrateTo(source.layout.get(), target.layout.get());
  writer.join();
  EXPECT_FALSE(writer_waited) << "a write to the source waited for the copy";
  ASSERT_TRUE(err.ok()) << err.message();
  ExpectSameLayouts(*source.layout, *target.layout);
}

// Equal counts after the copy are no proof where no converged catch-up
// covered it: each case changes one copied vector (the counts stay equal)
// in a way the copy does not carry over.
TEST(NativeMigrationTest, EqualCountsAfterAnUncoveredCopyStillCompare) {
  struct Case {
    const char* name;
    config::StoreKind kind;
    // Arms the change; runs before MigrateTo.
    std::function<void(LocalLayout&, FakeLayout&)> arm;
  };
  const Case cases[] = {
      {"a memory store keeps no delta log", config::StoreKind::kMemory,
       [](LocalLayout& src, FakeLayout& dst) {
         dst.shards[0]->on_write32 = [&src](int call) {
           if (call == 0) Rewrite(*src.services[0], ID(0), Values(0, 5));
         };
       }},
      {"metadata written during the copy", config::StoreKind::kSegment,
       [](LocalLayout& src, FakeLayout& dst) {
         dst.shards[0]->on_write32 = [&src](int call) {
           if (call == 0) Rewrite(*src.services[0], ID(0), Values(0), {{"k", "v"}});
         };
       }},
      {"a catch-up that never holds still", config::StoreKind::kSegment,
       [](LocalLayout& src, FakeLayout& dst) {
         // Every write to the target, delta applies included, changes the
         // source again: four passes end without two stable reads.
         dst.shards[0]->on_write32 = [&src](int call) { Rewrite(*src.services[0], ID(0), Values(0, 10 + call)); };
       }},
      {"a resumed copy", config::StoreKind::kSegment,
       [](LocalLayout& src, FakeLayout& dst) {
         // A first run copied everything and died in its catch-up: its
         // record says "draining", and a change it had yet to apply is
         // older than the next run's start offset.
         ASSERT_TRUE(MigratePaged32(*src.layout, *dst.layout).ok());
         Rewrite(*src.services[0], ID(0), Values(0, 5));
         const std::string path = std::string(*LookupEnv(kReshardCheckpointDirEnv)) + "/native-source-0.json";
         Result<ReshardCheckpoint> saved = LoadReshardCheckpoint(path);
         ASSERT_TRUE(saved.ok());
         saved->state = "draining";
         ASSERT_TRUE(SaveReshardCheckpoint(path, *saved).ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv checkpoints(kReshardCheckpointDirEnv, dir.File("cp").c_str());
    ScopedEnv window(kReshardNativeWindowEnv, "2");
    LocalLayout source = MakeLocalLayout(dir, "src", 1, c.kind, 12);
    FakeLayout target = MakeFakeLayout(1, 1);
    c.arm(source, target);
    Error err = MigrateTo(source.layout.get(), target.layout.get());
    target.shards[0]->on_write32 = nullptr;
    ASSERT_TRUE(err.ok()) << err.message();
    ExpectSameLayouts(*source.layout, *target.layout);
  }
}

// A source without a delta log (the memory store) leaves the changes made
// during a copy to the comparison, deletes included: a vector the source
// deleted after it was copied is deleted from the target, during the
// migration and in a later one into the same target.
TEST(NativeMigrationTest, DeletesFromASourceWithoutALogReachTheTarget) {
  ScopedEnv no_dir(kReshardCheckpointDirEnv, nullptr);
  ScopedEnv window(kReshardNativeWindowEnv, "5");
  {
    SCOPED_TRACE("deleted during the copy");
    TempDir dir;
    LocalLayout source = MakeLocalLayout(dir, "src", 1, config::StoreKind::kMemory, 12);
    FakeLayout target = MakeFakeLayout(1, 1);
    // The second batch: the first one holds ID 0 already.
    target.shards[0]->on_write32 = [&](int call) {
      if (call == 1) {
        ASSERT_TRUE(source.services[0]->DeleteVector(ID(0)).ok());
      }
    };
    Error err = MigrateTo(source.layout.get(), target.layout.get());
    target.shards[0]->on_write32 = nullptr;
    ASSERT_TRUE(err.ok()) << err.message();
    ExpectSameLayouts(*source.layout, *target.layout);
    EXPECT_FALSE(target.shards[0]->store.contains(ID(0)));
  }
  {
    SCOPED_TRACE("deleted between two migrations");
    TempDir dir;
    LocalLayout source = MakeLocalLayout(dir, "src", 2, config::StoreKind::kMemory, 12);
    LocalLayout target = MakeLocalLayout(dir, "dst", 3, config::StoreKind::kMemory, 0);
    ASSERT_TRUE(MigrateTo(source.layout.get(), target.layout.get()).ok());
    ASSERT_TRUE(source.layout->DeleteVector(ID(3)).ok());
    Error err = MigrateTo(source.layout.get(), target.layout.get());
    ASSERT_TRUE(err.ok()) << err.message();
    ExpectSameLayouts(*source.layout, *target.layout);
    EXPECT_TRUE(target.layout->GetVector(ID(3)).error().Is(index::ErrVectorNotFound));
  }
}

// A source shard whose store cannot read its vectors fails the migration,
// whichever copy runs: its listing is never taken for a shard that holds
// fewer vectors. Neither a read the disk refuses nor a record cut off the
// data file under the open store (which once read as "not found", so that
// the paged copy passed over the vector).
TEST(NativeMigrationTest, AnUnreadableSourceFailsTheMigration) {
  ScopedEnv no_dir(kReshardCheckpointDirEnv, nullptr);
  struct Fault {
    const char* name;
    std::function<void(brindlow::testing::FaultFileSystem&, const std::string&)> apply;
    std::string want;  // in the migration's error
  };
  const std::string cut_file = "src-0/vectors/vectors.dat";
  const Fault faults[] = {
      {"reads refused",
       [](brindlow::testing::FaultFileSystem& fs, const std::string&) {
         fs.Inject({.op = brindlow::testing::FileOp::kRead, .path = "src-0", .times = -1});
       },
       "input/output error"},
      {"the data file cut",
       [](brindlow::testing::FaultFileSystem&, const std::string& data) {
         std::filesystem::resize_file(data, std::filesystem::file_size(data) - 3);
       },
       cut_file + ": record at offset "},
  };
  for (const Fault& f : faults) {
    // Behind the read cache the store offers no float32 walk: the paged copy.
    for (bool cached : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", f.name, cached ? "paged copy" : "native copy"));
      TempDir dir;
      {
        LocalLayout filled = MakeLocalLayout(dir, "src", 2, config::StoreKind::kFile, 40);
        ASSERT_TRUE(filled.layout->Close().ok());
      }
      brindlow::testing::FaultFileSystem fs;
      std::vector<ShardHandle> handles;
      for (size_t i = 0; i < 2; i++) {
        const ServiceOptions o = LocalOptions(dir.File(fmt::format("src-{}", i)), config::StoreKind::kFile, cached);
        auto store = NewFileVectorStoreWithOptions(o.vector_path, {.file_system = &fs});
        ASSERT_TRUE(store.ok()) << store.error().message();
        ServiceDeps deps;
        deps.vector_store = *store;
        auto opened = NewServiceWithDeps(o, deps);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        std::shared_ptr<Service> svc = std::move(*opened);
        handles.push_back(ShardHandle{svc, nullptr});
      }
      auto source = NewShardedServiceFromShards(std::move(handles), {}, ShardRouting::kModulo, 0);
      ASSERT_TRUE(source.ok());
      f.apply(fs, dir.File(cut_file));
      FakeLayout target = MakeFakeLayout(2, 2);
      Error err = MigrateTo(source->get(), target.layout.get());
      ASSERT_FALSE(err.ok()) << "the migration passed over vectors it could not read";
      EXPECT_NE(err.message().find(f.want), std::string::npos) << err.message();
    }
  }
}

TEST(NativeMigrationTest, SourceTasksRunAtTheSourceWidthAndJoinTheirErrors) {
  struct Case {
    int64_t parallelism;
    int want;
  };
  for (const Case c : {Case{0, 1}, Case{-2, 1}, Case{2, 2}, Case{9, 5}}) {
    std::atomic<int> running{0}, most{0};
    std::atomic<bool> three_failed{false}, four_began{false};
    std::mutex mu;
    std::vector<size_t> ran;
    Error err = RunNativeMigrationSources(5, c.parallelism, [&](size_t i) -> Error {
      if (i == 4) four_began = true;
      const int now = running.fetch_add(1) + 1;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Hold until the expected width has been reached once, so a slow
      // start on a loaded machine cannot hide the overlap; a run that never
      // reaches it shows as a smaller width after the wait.
      (void)brindlow::testing::WaitUntil([&] { return most.load() >= c.want; });
      // Where sources overlap, source 1 fails after source 3: once 3 has
      // failed and source 4 has begun (with a width of two, 4 begins on the
      // worker that ran 3, after it recorded 3's failure).
      if (i == 1 && c.want > 1) {
        EXPECT_TRUE(brindlow::testing::WaitUntil([&] { return three_failed.load() && four_began.load(); }));
      }
      running.fetch_sub(1);
      {
        std::lock_guard lock(mu);
        ran.push_back(i);
      }
      if (i == 3) three_failed = true;
      if (i == 1 || i == 3) return Error::New(ErrorCode::kInternal, fmt::format("source {} failed", i));
      return {};
    });
    EXPECT_EQ(most.load(), c.want) << c.parallelism;
    EXPECT_EQ(ran.size(), 5u);
    // Both failures, in the order they arose.
    const std::vector<Error> members = err.Members();
    ASSERT_EQ(members.size(), 2u);
    const size_t pos1 = err.message().find("source 1 failed"), pos3 = err.message().find("source 3 failed");
    ASSERT_NE(pos1, std::string::npos);
    ASSERT_NE(pos3, std::string::npos);
    if (c.want > 1) {
      EXPECT_LT(pos3, pos1) << err.message();
    }
  }
  EXPECT_TRUE(RunNativeMigrationSources(0, 4, [](size_t) { return Error::New(ErrorCode::kInternal, "x"); }).ok());
}

}  // namespace
}  // namespace brindlow::core
