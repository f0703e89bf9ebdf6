// Strays: the copies a reshard into a layout that reuses source shards
// leaves on their old shards. A later migration out of such a layout moves
// what each shard owns and nothing else, whichever copy runs; a stray
// deleted while a migration runs never reaches the target; and a layout
// deletes its strays when asked.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "common/temp_dir.h"
#include "core/service/internal/service.h"
#include "core/shard/migration.h"
#include "core/shard/prebuilt_reshard.h"
#include "reshard/migration_fakes.h"
#include "reshard/reshard_fakes.h"

namespace brindlow::core {
namespace {

using brindlow::testing::TempDir;
using testing::ExpectSameLayouts;
using testing::FakeLayout;
using testing::LoggedLayout;
using testing::MakeFakeLayout;
using testing::MakeLoggedLayout;
using testing::PartitionRecorder;
using testing::ScopedEnv;
using testing::SleepRecorder;

constexpr int kDims = 4;
constexpr int kVectors = 600;

std::string ID(int i) { return fmt::format("id-{:04d}", i); }
std::vector<double> ValuesOf(int i) { return {i * 0.25, 1, 2, 3}; }

std::shared_ptr<VectorService> OpenNamedShard(const TempDir& dir, const std::string& name) {
  auto s = OpenShard(testing::SegmentStoreOptions(dir.File(name), kDims));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::shared_ptr<VectorService>(std::move(*s)) : nullptr;
}

// Layouts over named shards, each opened on first use and held through one
// handle by every layout that takes it; routing by the names under
// rendezvous, by position under modulo.
class Shards {
 public:
  explicit Shards(const TempDir& dir) : dir_(dir) {}

  std::unique_ptr<ShardedService> Layout(const std::vector<std::string>& names,
                                         ShardRouting routing = ShardRouting::kRendezvous) {
    std::vector<ShardHandle> handles;
    for (const std::string& name : names) {
      auto [it, fresh] = open_.try_emplace(name);
      if (fresh) {
        std::shared_ptr<VectorService> svc = OpenNamedShard(dir_, name);
        if (!svc) return nullptr;
        it->second = ShardHandle{svc, std::make_shared<ShardHolders>()};
      }
      handles.push_back(it->second);
    }
    auto layout = NewShardedServiceFromShards(
        std::move(handles), routing == ShardRouting::kRendezvous ? names : std::vector<std::string>{}, routing, 0);
    EXPECT_TRUE(layout.ok()) << layout.error().message();
    return layout.ok() ? std::move(*layout) : nullptr;
  }
  VectorService& Shard(const std::string& name) { return *open_.at(name).service; }

 private:
  const TempDir& dir_;
  std::map<std::string, ShardHandle> open_;
};

// {a, b} with kVectors vectors grown into {c, a, b}: what c wins stays on
// a and b as strays. Returns the grown layout and the first moved ID.
struct Grown {
  std::unique_ptr<ShardedService> old_layout, layout;
  std::string moved;  // owned by c, a stray on a or b
  std::string stray_holder;
};

Grown GrowWithStrays(Shards& shards) {
  Grown g;
  g.old_layout = shards.Layout({"a", "b"});
  if (!g.old_layout) return g;
  std::vector<index::Vector> vectors;
  for (int i = 0; i < kVectors; i++) vectors.push_back({ID(i), ValuesOf(i), {}});
  EXPECT_TRUE(g.old_layout->AddVectors(vectors).ok());
  g.layout = shards.Layout({"c", "a", "b"});
  if (!g.layout) return g;
  Error err = MigrateTo(g.old_layout.get(), g.layout.get());
  EXPECT_TRUE(err.ok()) << err.message();
  for (int i = 0; i < kVectors && g.moved.empty(); i++) {
    if (g.layout->ShardForID(ID(i)) == 0) {
      g.moved = ID(i);
      g.stray_holder = g.old_layout->ShardForID(ID(i)) == 0 ? "a" : "b";
    }
  }
  EXPECT_FALSE(g.moved.empty());
  EXPECT_TRUE(shards.Shard(g.stray_holder).GetVector(g.moved).ok()) << "the reshard leaves its strays";
  return g;
}

// A later migration out of a layout with strays takes each vector from the
// shard that owns it: the native copy (a modulo target) and the prebuilt
// reshard (a rendezvous one), after an update or a delete of a moved
// vector.
TEST(StraysTest, ALaterMigrationMovesOwnedVectorsOnly) {
  struct Case {
    const char* name;
    bool remove;
    ShardRouting target;
  };
  const Case cases[] = {
      {"update, native copy", false, ShardRouting::kModulo},
      {"update, prebuilt reshard", false, ShardRouting::kRendezvous},
      {"delete, native copy", true, ShardRouting::kModulo},
      {"delete, prebuilt reshard", true, ShardRouting::kRendezvous},
  };
  ScopedEnv no_dir(kReshardCheckpointDirEnv, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Shards shards(dir);
    Grown g = GrowWithStrays(shards);
    ASSERT_TRUE(g.layout);
    std::vector<double> changed = ValuesOf(5);
    changed[0] = 1000;
    if (c.remove) {
      ASSERT_TRUE(g.layout->DeleteVector(g.moved).ok());
    } else {
      ASSERT_TRUE(g.layout->DeleteVector(g.moved).ok());
      ASSERT_TRUE(g.layout->AddVector(g.moved, changed).ok());
    }

    std::unique_ptr<ShardedService> target = shards.Layout({"x", "y", "z"}, c.target);
    ASSERT_TRUE(target);
    Error err = MigrateTo(g.layout.get(), target.get());
    ASSERT_TRUE(err.ok()) << err.message();
    ExpectSameLayouts(*g.layout, *target);
    Result<index::Vector> got = target->GetVector(g.moved);
    if (c.remove) {
      EXPECT_TRUE(got.error().Is(index::ErrVectorNotFound)) << "the deleted vector came back from its stray";
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(got->values, changed) << "the stray's stale values won";
    }
  }
}

// After a delete of a moved vector, growth after growth of the layout that
// keeps its strays still converges.
TEST(StraysTest, EveryLaterGrowthConverges) {
  TempDir dir;
  Shards shards(dir);
  Grown g = GrowWithStrays(shards);
  ASSERT_TRUE(g.layout);
  ASSERT_TRUE(g.layout->DeleteVector(g.moved).ok());
  std::unique_ptr<ShardedService> from = std::move(g.layout);
  for (const std::vector<std::string>& next :
       {std::vector<std::string>{"c", "a", "b", "d"}, std::vector<std::string>{"c", "a", "b", "d", "e"}}) {
    SCOPED_TRACE(next.back());
    std::unique_ptr<ShardedService> grown = shards.Layout(next);
    ASSERT_TRUE(grown);
    Error err = MigrateTo(from.get(), grown.get());
    ASSERT_TRUE(err.ok()) << err.message();
    ExpectSameLayouts(*from, *grown);
    EXPECT_TRUE(grown->GetVector(g.moved).error().Is(index::ErrVectorNotFound));
    from = std::move(grown);
  }
}

// DeleteStrays empties each shard of the vectors another shard of the
// layout owns, and of nothing else; not while the layout migrated from
// still holds the shards, which it would serve the strays from.
TEST(StraysTest, ALayoutDeletesItsStrays) {
  TempDir dir;
  Shards shards(dir);
  Grown g = GrowWithStrays(shards);
  ASSERT_TRUE(g.layout);
  const std::vector<index::Vector> before = testing::Listed(*g.layout);
  ASSERT_EQ(before.size(), static_cast<size_t>(kVectors));
  int64_t moved = 0;
  for (const index::Vector& v : before) moved += g.layout->ShardForID(v.id) == 0;

  Result<int64_t> early = g.layout->DeleteStrays();
  ASSERT_FALSE(early.ok());
  EXPECT_TRUE(early.error().Is(ErrShardHeldElsewhere));
  EXPECT_EQ(early.error().message(), "shard 1 is still held by another layout");
  EXPECT_TRUE(shards.Shard(g.stray_holder).GetVector(g.moved).ok()) << "a refused call deleted a stray";
  ASSERT_TRUE(g.old_layout->Retire().ok());

  Result<int64_t> deleted = g.layout->DeleteStrays();
  ASSERT_TRUE(deleted.ok()) << deleted.error().message();
  EXPECT_EQ(*deleted, moved);
  for (size_t i = 0; i < 3; i++) {
    for (const index::Vector& v : g.layout->shards()[i].service->ListVectors()) {
      EXPECT_EQ(g.layout->ShardForID(v.id), static_cast<int>(i)) << v.id;
    }
  }
  ExpectSameLayouts(*g.layout, *g.layout);
  EXPECT_EQ(testing::Listed(*g.layout).size(), before.size());
  Result<int64_t> again = g.layout->DeleteStrays();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0);
}

// Strays deleted while a migration runs are changes to the source shards'
// logs; they are no changes of the source layout and reach no target.
TEST(StraysTest, StraysDeletedDuringAMigrationStayOutOfIt) {
  ScopedEnv no_dir(kReshardCheckpointDirEnv, nullptr);
  {
    SCOPED_TRACE("native copy");
    TempDir dir;
    Shards shards(dir);
    Grown g = GrowWithStrays(shards);
    ASSERT_TRUE(g.layout);
    ASSERT_TRUE(g.old_layout->Retire().ok());
    FakeLayout target = MakeFakeLayout(2, 2);
    // The first write to the target: the source's owner of the moved IDs
    // (shard 0, c) has been read, its strays not yet deleted.
    target.shards[0]->on_write32 = target.shards[1]->on_write32 = [&](int) {
      static std::once_flag once;
      std::call_once(once, [&] { ASSERT_TRUE(g.layout->DeleteStrays().ok()); });
    };
    Error err = MigrateTo(g.layout.get(), target.layout.get());
    ASSERT_TRUE(err.ok()) << err.message();
    ExpectSameLayouts(*g.layout, *target.layout);
    for (const auto& shard : target.shards) EXPECT_EQ(shard->deletes, 0) << "a stray's delete reached the target";
  }
  {
    SCOPED_TRACE("prebuilt reshard");
    TempDir dir;
    Shards shards(dir);
    Grown g = GrowWithStrays(shards);
    ASSERT_TRUE(g.layout);
    ASSERT_TRUE(g.old_layout->Retire().ok());
    std::unique_ptr<ShardedService> target = shards.Layout({"x", "y", "z"});
    ASSERT_TRUE(target);
    g.layout->SetReshardHooks([&] { ASSERT_TRUE(g.layout->DeleteStrays().ok()); }, nullptr);
    MigrationOptions options;
    options.sleep = [](std::chrono::milliseconds) {};
    Error err = MigrateTo(g.layout.get(), target.get(), options);
    ASSERT_TRUE(err.ok()) << err.message();
    ExpectSameLayouts(*g.layout, *target);
  }
}

// A source that exports its state sends its strays too: they stay behind,
// neither taken for the owner's copy nor refused as a conflict with it.
TEST(StraysTest, AnExportingSourceLeavesItsStraysBehind) {
  ScopedEnv in_order(kReshardSourceParallelismEnv, "1");  // the owner exports first
  LoggedLayout source = MakeLoggedLayout({"a", "b"});
  for (const auto& shard : source.shards) {
    shard->role.caps = shard->role.caps.With(ShardTransferCapability::kStateExport);
  }
  std::vector<std::vector<std::pair<std::string, std::vector<double>>>> owned(2);
  for (int i = 0; i < 40; i++) {
    owned[static_cast<size_t>(source.layout->ShardForID(ID(i)))].push_back({ID(i), testing::Values(i)});
  }
  ASSERT_FALSE(owned[0].empty());
  // b keeps a stale copy of one of a's vectors, as a reshard leaves it.
  const std::string stray = owned[0].front().first;
  owned[1].push_back({stray, {-1, -1, -1}});
  for (size_t s = 0; s < 2; s++) source.shards[s]->Seal(owned[s]);

  LoggedLayout target = MakeLoggedLayout({"x", "y", "z"});
  PartitionRecorder recorder;
  recorder.Register(target.shards);
  SleepRecorder sleeps;
  std::optional<Error> result = reshard_internal::RunPrebuiltReshard(
      *source.layout, *target.layout, sleeps.Fn(), recorder.Transfer(), *FileSystem::Default());
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->ok()) << result->message();
  ExpectSameLayouts(*source.layout, *target.layout);
  Result<index::Vector> got = target.layout->GetVector(stray);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->values, owned[0].front().second);
}

}  // namespace
}  // namespace brindlow::core
