// The paged copy, the comparison attempts and counting, against fake shards
// (no local Service, so the native copy never applies).
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/temp_dir.h"
#include "core/shard/migration.h"
#include "core/shard/reshard_checkpoint.h"
#include "core/shard/vector_checksum.h"
#include "reshard/migration_fakes.h"

namespace brindlow::core {
namespace {

using testing::ExpectSameLayouts;
using testing::FakeLayout;
using testing::FakeShard;
using testing::Listed;
using testing::MakeFakeLayout;
using testing::ScopedEnv;
using brindlow::testing::TempDir;

std::string ID(int i) { return fmt::format("v{:05d}", i); }

void Fill(FakeShard& shard, int n, int first = 0) {
  for (int i = first; i < first + n; i++) shard.store[ID(i)] = index::Vector{ID(i), {static_cast<double>(i), 0.5}, {}};
}


TEST(PagedMigrationTest, FlushesChunksOfTenThousandPerTargetShard) {
  ScopedEnv no_dir(kReshardCheckpointDirEnv, nullptr);
  FakeLayout source = MakeFakeLayout(1, 1);
  Fill(*source.shards[0], 45000);
  FakeLayout target = MakeFakeLayout(2, 2);
  MigrationCopyReport report;
  ASSERT_TRUE(MigratePaged(*source.layout, *target.layout, &report).ok());
  EXPECT_FALSE(report.native);
  for (const auto& shard : target.shards) {
    const std::vector<size_t> writes = shard->Writes("AddVectors");
    ASSERT_GE(writes.size(), 3u);  // about 22,500 each
    size_t total = 0;
    for (size_t i = 0; i < writes.size(); i++) {
      if (i + 1 < writes.size()) {
        EXPECT_EQ(writes[i], 10000u) << i;
      }
      total += writes[i];
    }
    EXPECT_EQ(total, shard->Size());
  }
  ExpectSameLayouts(*source.layout, *target.layout);
}

TEST(PagedMigrationTest, WriteWidthFollowsTheTargetFanOut) {
  struct Case {
    size_t shards;
    int64_t fanout;
    const char* setting;  // BRINDLOW_RESHARD_MIGRATION_PARALLELISM
    int want;
  };
  const Case cases[] = {
      {8, 8, nullptr, 2},  // above 4 gives 2
      {3, 3, nullptr, 3},
      {4, 4, nullptr, 4},
      {8, 8, "1", 1},      // a positive setting replaces it
      {3, 3, "8", 3},      // ...with no cap, but never more than the shards
      {3, 3, "0", 3},      // zero means the default
      {3, 1, "junk", 1},
  };
  ScopedEnv no_dir(kReshardCheckpointDirEnv, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} shards, fan-out {}, setting {}", c.shards, c.fanout, c.setting ? c.setting : "unset"));
    ScopedEnv width(kReshardMigrationParallelismEnv, c.setting);
    FakeLayout source = MakeFakeLayout(1, 1);
    Fill(*source.shards[0], 40);
    FakeLayout target = MakeFakeLayout(c.shards, c.fanout);
    for (const auto& shard : target.shards) {
      shard->write_delay = std::chrono::milliseconds(100);
      shard->await_in_flight = c.want;
    }
    ASSERT_TRUE(MigratePaged(*source.layout, *target.layout).ok());
    EXPECT_EQ(target.shards[0]->most_in_flight->load(), c.want);
    ExpectSameLayouts(*source.layout, *target.layout);
  }
}

TEST(PagedMigrationTest, ResumesAfterTheLastSavedPage) {
  TempDir dir;
  ScopedEnv checkpoints(kReshardCheckpointDirEnv, dir.path().c_str());
  FakeLayout source = MakeFakeLayout(1, 1);
  Fill(*source.shards[0], 45);
  // Pages of 10: a listing asks the shard for one entry more than the page.
  source.shards[0]->transfer.caps = {ShardTransferCapability::kMigrationPageLimit};
  source.shards[0]->transfer.page_limit = 11;
  source.shards[0]->fail_page_call = 3;
  FakeLayout target = MakeFakeLayout(2, 2);

  Error err = MigratePaged(*source.layout, *target.layout);
  EXPECT_EQ(err.message(), "read migration page: fake page read failed");
  const std::string path = dir.File("reshard-checkpoint.json");
  Result<ReshardCheckpoint> saved = LoadReshardCheckpoint(path);
  ASSERT_TRUE(saved.ok()) << saved.error().message();
  EXPECT_EQ(saved->migration_id, "paged-reshard");
  EXPECT_EQ(saved->source_generation, 1u);
  EXPECT_EQ(saved->cursor, ID(19));
  EXPECT_EQ(saved->vectors_copied, 20u);
  EXPECT_EQ(saved->state, "copying");
  // The two pages read were still below a chunk: nothing reached the target.
  EXPECT_EQ(target.shards[0]->Size() + target.shards[1]->Size(), 0u);

  // The next run continues with the third page.
  source.shards[0]->fail_page_call = 0;
  source.shards[0]->page_calls = 0;
  ASSERT_TRUE(MigratePaged(*source.layout, *target.layout).ok());
  EXPECT_EQ(source.shards[0]->page_calls, 3);  // 20-29, 30-39, 40-44
  std::vector<index::Vector> copied = Listed(*target.layout);
  ASSERT_EQ(copied.size(), 25u);
  EXPECT_EQ(copied.front().id, ID(20));
  saved = LoadReshardCheckpoint(path);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->state, "complete");
  EXPECT_EQ(saved->vectors_copied, 45u);

  // MigrateTo copies afresh over the completed record (the held vectors
  // skipped, not refused) and the comparison confirms the layouts equal.
  ASSERT_TRUE(MigrateTo(source.layout.get(), target.layout.get()).ok());
  ExpectSameLayouts(*source.layout, *target.layout);
}

TEST(PagedMigrationTest, FirstPageOfARunRepeatsWritesIdempotently) {
  // An interrupted run flushed a page into the target and died before it
  // saved a record: the next run finds those vectors held (one of them
  // since changed at the target) and neither refuses nor keeps them stale.
  TempDir dir;
  ScopedEnv checkpoints(kReshardCheckpointDirEnv, dir.path().c_str());
  FakeLayout source = MakeFakeLayout(1, 1);
  Fill(*source.shards[0], 30);
  FakeLayout target = MakeFakeLayout(1, 1);
  Fill(*target.shards[0], 10);
  target.shards[0]->store[ID(3)].values = {-1, -1};
  ASSERT_TRUE(MigratePaged(*source.layout, *target.layout).ok());
  ExpectSameLayouts(*source.layout, *target.layout);
  EXPECT_EQ(target.shards[0]->Writes("AddVectors"), (std::vector<size_t>{21}));  // 10..29 and the changed 3
}

TEST(PagedMigrationTest, MovesMetadataThroughTheShardsThatTakeIt) {
  ScopedEnv no_dir(kReshardCheckpointDirEnv, nullptr);
  FakeLayout source = MakeFakeLayout(1, 1);
  Fill(*source.shards[0], 6);
  source.shards[0]->store[ID(1)].metadata = {{"k", "v"}};
  source.shards[0]->store[ID(4)].metadata = {{"a", "b"}, {"c", ""}};
  FakeLayout target = MakeFakeLayout(2, 2);
  ASSERT_TRUE(MigrateTo(source.layout.get(), target.layout.get()).ok());
  ExpectSameLayouts(*source.layout, *target.layout);
  size_t with_metadata = 0, plain = 0;
  for (const auto& shard : target.shards) {
    with_metadata += shard->Writes("AddVectorWithMetadata").size();
    for (size_t n : shard->Writes("AddVectors")) plain += n;
  }
  EXPECT_EQ(with_metadata, 2u);
  EXPECT_EQ(plain, 4u);

  // A shard that cannot take metadata one by one gets it inside AddVectors.
  FakeShard bare(ServiceCapabilities{ServiceCapability::kCheckedPage});
  std::vector<index::Vector> vectors = {{"x", {1}, {{"k", "v"}}}, {"y", {2}, {}}};
  ASSERT_TRUE(AddVectorsToShardPreservingMetadata(bare, vectors).ok());
  EXPECT_EQ(bare.Writes("AddVectors"), (std::vector<size_t>{2}));
  EXPECT_EQ(bare.store["x"].metadata, (testing::Metadata{{"k", "v"}}));
  EXPECT_TRUE(AddVectorsToShardPreservingMetadata(bare, {}).ok());
  EXPECT_TRUE(AddVectorsPreservingMetadata(*target.layout, {}).ok());
}

TEST(PagedMigrationTest, PageLimitAndCounting) {
  struct Case {
    std::vector<int64_t> limits;  // per shard; 0: the shard sets none
    int64_t want;
  };
  const Case cases[] = {
      {{0, 0}, 10000}, {{11, 0}, 10}, {{1, 0}, 1}, {{2, 0}, 1}, {{50, 20}, 19}, {{-5, 0}, 10000},
  };
  for (const Case& c : cases) {
    FakeLayout layout = MakeFakeLayout(c.limits.size(), 0);
    for (size_t i = 0; i < c.limits.size(); i++) {
      if (c.limits[i] == 0) continue;
      layout.shards[i]->transfer.caps = {ShardTransferCapability::kMigrationPageLimit};
      layout.shards[i]->transfer.page_limit = c.limits[i];
    }
    EXPECT_EQ(MigrationPageLimit(*layout.layout, 10000), c.want) << fmt::format("{}", fmt::join(c.limits, ","));
  }

  // Two shards, each holding a stray the other owns: a count by pages
  // leaves the strays out; summed counts are trusted only when every shard
  // says they are exact.
  FakeLayout layout = MakeFakeLayout(2, 2);
  for (int i = 0; i < 30; i++) {
    const std::string id = ID(i);
    layout.shards[layout.layout->ShardForID(id)]->store[id] = {id, {1}, {}};
  }
  for (size_t s = 0; s < 2; s++) {
    for (int i = 100;; i++) {
      const std::string id = ID(i);
      if (static_cast<size_t>(layout.layout->ShardForID(id)) == s) continue;
      layout.shards[s]->store[id] = {id, {1}, {}};
      break;
    }
  }
  Result<int64_t> paged = CountVectorsChecked(*layout.layout);
  ASSERT_TRUE(paged.ok());
  EXPECT_EQ(*paged, 30);
  EXPECT_EQ(layout.shards[0]->count_calls, 0);
  layout.shards[0]->transfer.caps = {ShardTransferCapability::kAuthoritativeCount};
  EXPECT_EQ(CountVectors(*layout.layout), 30);  // one shard without the flag: still by pages
  layout.shards[1]->transfer.caps = {ShardTransferCapability::kAuthoritativeCount};
  EXPECT_EQ(CountVectors(*layout.layout), 32);  // the shards' own counts, strays and all
  EXPECT_EQ(layout.shards[0]->count_calls, 1);

  // A listing that fails is no count.
  layout.shards[1]->transfer.caps = {};
  layout.shards[1]->fail_page_call = layout.shards[1]->page_calls + 1;
  Result<int64_t> failed = CountVectorsChecked(*layout.layout);
  EXPECT_FALSE(failed.ok());
  layout.shards[1]->fail_page_call = layout.shards[1]->page_calls + 1;
  EXPECT_EQ(CountVectors(*layout.layout), 0);
}

TEST(MigrateToTest, RefusesMissingLayouts) {
  FakeLayout layout = MakeFakeLayout(1, 1);
  EXPECT_TRUE(MigrateTo(nullptr, layout.layout.get()).Is(ErrMigrationLayoutsRequired));
  EXPECT_TRUE(MigrateTo(layout.layout.get(), nullptr).Is(ErrMigrationLayoutsRequired));
  EXPECT_EQ(MigrateTo(nullptr, nullptr).message(), "source and target shard layouts are required");
}

TEST(MigrateToTest, ComparisonRewritesWhatDiffersAndDeletesTargetOnlyVectors) {
  ScopedEnv no_dir(kReshardCheckpointDirEnv, nullptr);
  FakeLayout source = MakeFakeLayout(2, 2);
  FakeLayout target = MakeFakeLayout(3, 3);
  for (int i = 0; i < 20; i++) {
    const std::string id = ID(i);
    source.shards[source.layout->ShardForID(id)]->store[id] = {id, {static_cast<double>(i)}, {{"k", "new"}}};
  }
  // The target already holds some: one the same, one with other metadata,
  // one with other values (a Service would refuse writing them again).
  auto put = [&](int i, std::vector<double> values, testing::Metadata md) {
    const std::string id = ID(i);
    target.shards[target.layout->ShardForID(id)]->store[id] = {id, std::move(values), std::move(md)};
  };
  put(1, {1}, {{"k", "new"}});
  put(2, {2}, {{"k", "old"}});
  put(3, {30}, {{"k", "new"}});
  ASSERT_TRUE(MigrateTo(source.layout.get(), target.layout.get()).ok());
  ExpectSameLayouts(*source.layout, *target.layout);

  // Vectors the target alone holds (the source deleted them after a copy,
  // say) are deleted: before the source's first ID, between two, after its
  // last.
  put(-1, {9}, {});
  put(7, {7}, {{"k", "new"}});
  ASSERT_TRUE(source.shards[source.layout->ShardForID(ID(7))]->DeleteVector(ID(7)).ok());
  put(99, {9}, {});
  ASSERT_TRUE(MigrateTo(source.layout.get(), target.layout.get()).ok());
  ExpectSameLayouts(*source.layout, *target.layout);
  for (int i : {-1, 7, 99}) EXPECT_TRUE(target.layout->GetVector(ID(i)).error().Is(index::ErrVectorNotFound)) << i;

  // A source shard that lists a failed read as an empty page gives no
  // proof that the source lacks a vector: the target's own is kept, and
  // the layouts stay apart.
  source.shards[0]->caps = FakeShard::kDefaultCaps.Without(ServiceCapability::kCheckedPage);
  put(99, {9}, {});
  Error err = MigrateTo(source.layout.get(), target.layout.get());
  EXPECT_TRUE(err.Is(ErrMigrationDidNotConverge)) << err.message();
  EXPECT_EQ(err.message(), "migration did not converge while source was changing");
  EXPECT_TRUE(target.layout->GetVector(ID(99)).ok());
}

TEST(MigrateToTest, AFailedTargetListingIsAnErrorNotAnEmptyTarget) {
  ScopedEnv no_dir(kReshardCheckpointDirEnv, nullptr);
  FakeLayout source = MakeFakeLayout(1, 1);
  Fill(*source.shards[0], 5);
  FakeLayout target = MakeFakeLayout(2, 2);
  target.shards[1]->fail_page_call = 1;
  Error err = MigrateTo(source.layout.get(), target.layout.get());
  EXPECT_NE(err.message().find("fake page read failed"), std::string::npos) << err.message();
  EXPECT_EQ(target.shards[0]->Size() + target.shards[1]->Size(), 0u);
}

TEST(MigrateToTest, AComparisonWriteFailureEndsTheMigration) {
  ScopedEnv no_dir(kReshardCheckpointDirEnv, nullptr);
  FakeLayout source = MakeFakeLayout(1, 1);
  Fill(*source.shards[0], 5);
  FakeLayout target = MakeFakeLayout(1, 1);
  Fill(*target.shards[0], 1);  // not empty: straight to the comparison
  target.shards[0]->write_error = Error::New(ErrorCode::kIOError, "fake write failed");
  Error err = MigrateTo(source.layout.get(), target.layout.get());
  EXPECT_EQ(err.message(), "migrate vectors: fake write failed");
}

}  // namespace
}  // namespace brindlow::core
