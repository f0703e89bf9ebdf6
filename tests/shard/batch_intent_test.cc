// A batch across shards on a failing disk: whichever file call fails (the
// intent's, a shard's part, the intent's clearing), the batch answers an
// error and no shard keeps any of it, and the same batch is taken once the
// disk works again; a put-back that fails itself is finished before the
// next write, or at the next open.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "common/fault_file_system.h"
#include "common/temp_dir.h"
#include "core/shard/sharded_service.h"
#include "core/storage/persistence.h"
#include "index/vector_index.h"

namespace brindlow::core {
namespace {

using brindlow::testing::Fault;
using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using brindlow::testing::TempDir;

constexpr int kShards = 3;

// Memory-store shards in "<dir>/shard-%04d", their logs written through fs,
// in a layout that keeps its intents in dir, one shard at a time.
Result<std::unique_ptr<ShardedService>> OpenLayout(const TempDir& dir, FaultFileSystem& fs) {
  ServiceOptions base;
  base.max_vector_dim = 4;
  base.max_k = 10;
  base.snapshot_path = dir.File("snapshot.json");
  base.wal_path = dir.File("wal.log");
  base.snapshot_every = 1000;
  std::vector<ShardHandle> handles;
  for (int i = 0; i < kShards; i++) {
    const ServiceOptions o = ShardServiceOptions(base, i);
    ServiceDeps deps;
    deps.persistence = std::make_shared<SnapshotWALBackend>(SnapshotWALOptions{
        .snapshot_path = o.snapshot_path, .wal_path = o.wal_path, .sync_every = 1, .file_system = &fs});
    Result<std::unique_ptr<VectorService>> shard = OpenShardWithDeps(o, std::move(deps));
    if (!shard.ok()) return shard.error();
    std::shared_ptr<VectorService> s = std::move(*shard);
    handles.push_back(ShardHandle{s, nullptr});
  }
  return NewShardedServiceFromShards(std::move(handles), {}, ShardRouting::kModulo, 1, LayoutFiles{dir.path(), &fs});
}

std::unique_ptr<ShardedService> MustOpen(const TempDir& dir, FaultFileSystem& fs) {
  auto layout = OpenLayout(dir, fs);
  EXPECT_TRUE(layout.ok()) << layout.error().message();
  return layout.ok() ? std::move(*layout) : nullptr;
}

// Twelve vectors, four on each shard.
std::vector<index::Vector> Batch() {
  std::vector<index::Vector> out;
  for (int i = 0; i < 12; i++) out.push_back({fmt::format("b-{:02d}", i), {double(i), 1, 2, 3}, {}});
  return out;
}

size_t Held(ShardedService& layout, const std::vector<index::Vector>& batch) {
  size_t n = 0;
  for (const index::Vector& v : batch) {
    Result<index::Vector> got = layout.GetVector(v.id);
    if (got.ok()) {
      EXPECT_EQ(got->values, v.values) << v.id;
      n++;
    } else {
      EXPECT_TRUE(got.error().Is(index::ErrVectorNotFound)) << got.error().message();
    }
  }
  return n;
}

TEST(ShardBatchIntentTest, AFailedBatchChangesNothingAndCanBeSentAgain) {
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"creating the intent's slot", {.op = FileOp::kOpen, .path = "batch-intents/intent-"}},
      {"writing the intent", {.op = FileOp::kWrite, .path = "batch-intents/"}},
      {"syncing the intent", {.op = FileOp::kSync, .path = "batch-intents/"}},
      {"a shard's part", {.op = FileOp::kWrite, .path = "shard-0002/wal.log"}},
      {"clearing the intent", {.op = FileOp::kSync, .path = "batch-intents/", .skip = 1}},
  };
  const std::vector<index::Vector> batch = Batch();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFileSystem fs;
    std::unique_ptr<ShardedService> layout = MustOpen(dir, fs);
    ASSERT_NE(layout, nullptr);
    ASSERT_TRUE(layout->AddVector("kept", {9, 9, 9, 9}).ok());
    fs.Inject(c.fault);
    Error err = layout->AddVectors(batch);
    EXPECT_EQ(err.code(), ErrorCode::kIOError) << err.message();
    EXPECT_EQ(Held(*layout, batch), 0u);
    ASSERT_TRUE(layout->GetVector("kept").ok());

    fs.ClearFaults();
    ASSERT_TRUE(layout->AddVectors(batch).ok());
    EXPECT_EQ(Held(*layout, batch), batch.size());
    // Nothing of the failed attempt undoes the batch at the next open.
    ASSERT_TRUE(layout->Close().ok());
    layout = MustOpen(dir, fs);
    ASSERT_NE(layout, nullptr);
    EXPECT_EQ(Held(*layout, batch), batch.size());
    EXPECT_EQ(layout->ListVectors().size(), batch.size() + 1);
  }
}

// Batches at once each write their intent into a slot of their own, and
// every slot is free again once they are answered.
TEST(ShardBatchIntentTest, ConcurrentBatchesKeepIntentsApart) {
  TempDir dir;
  FaultFileSystem fs;
  std::unique_ptr<ShardedService> layout = MustOpen(dir, fs);
  ASSERT_NE(layout, nullptr);
  constexpr int kWriters = 4, kBatches = 8;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([&, w] {
      for (int b = 0; b < kBatches; b++) {
        std::vector<index::Vector> batch;
        for (int i = 0; i < 9; i++) batch.push_back({fmt::format("w{}-{}-{}", w, b, i), {double(w), double(b), 1, 2}, {}});
        EXPECT_TRUE(layout->AddVectors(batch).ok());
      }
    });
  }
  for (std::thread& t : writers) t.join();
  ASSERT_TRUE(layout->Close().ok());
  layout = MustOpen(dir, fs);
  ASSERT_NE(layout, nullptr);
  EXPECT_EQ(layout->ListVectors().size(), static_cast<size_t>(kWriters * kBatches * 9));
  EXPECT_EQ(fs.Count(FileOp::kSync, "batch-intents/"), 2 * kWriters * kBatches);  // one for each intent, one to clear
}

// Shard 2 refuses its part and shard 0 cannot delete what it took: the
// batch answers an error and stays partly stored until the put-back can
// run, which every later write tries first.
class ShardPutBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_ = MustOpen(dir_, fs_);
    ASSERT_NE(layout_, nullptr);
    fs_.Inject({.op = FileOp::kWrite, .path = "shard-0002/wal.log"});
    fs_.Inject({.op = FileOp::kWrite, .path = "shard-0000/wal.log", .skip = 1, .times = -1});
    Error err = layout_->AddVectors(batch_);
    EXPECT_EQ(err.code(), ErrorCode::kIOError) << err.message();
    EXPECT_NE(err.message().find("put back the batch"), std::string::npos) << err.message();
    ASSERT_GT(Held(*layout_, batch_), 0u) << "shard 0 was to keep its part";
  }

  TempDir dir_;
  FaultFileSystem fs_;
  std::unique_ptr<ShardedService> layout_;
  const std::vector<index::Vector> batch_ = Batch();
};

TEST_F(ShardPutBackTest, TheNextWriteFinishesIt) {
  fs_.ClearFaults();
  ASSERT_TRUE(layout_->AddVector("next", {1, 1, 1, 1}).ok());
  EXPECT_EQ(Held(*layout_, batch_), 0u);
  // The retry is answered as the first attempt would have been.
  ASSERT_TRUE(layout_->AddVectors(batch_).ok());
  EXPECT_EQ(Held(*layout_, batch_), batch_.size());
}

TEST_F(ShardPutBackTest, WritesWaitForItAndTheNextOpenFinishesIt) {
  for (Error err : {layout_->AddVector("next", {1, 1, 1, 1}), layout_->DeleteVector("b-00"),
                    layout_->AddVectors({{"c-0", {1, 1, 1, 1}, {}}, {"c-1", {1, 1, 1, 1}, {}}})}) {
    EXPECT_NE(err.message().find("put back an earlier batch"), std::string::npos) << err.message();
  }
  EXPECT_TRUE(layout_->GetVector("next").error().Is(index::ErrVectorNotFound));
  (void)layout_->Close();
  layout_.reset();

  // Still failing at the open: the open fails rather than serve part of it.
  auto refused = OpenLayout(dir_, fs_);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("put back a batch a crash interrupted"), std::string::npos)
      << refused.error().message();

  fs_.ClearFaults();
  layout_ = MustOpen(dir_, fs_);
  ASSERT_NE(layout_, nullptr);
  EXPECT_EQ(Held(*layout_, batch_), 0u);
  ASSERT_TRUE(layout_->AddVectors(batch_).ok());
  EXPECT_EQ(Held(*layout_, batch_), batch_.size());
}

}  // namespace
}  // namespace brindlow::core
