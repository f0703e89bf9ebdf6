// A batch across shards on a failing disk: whichever file call fails (the
// intent's, a shard's part, the intent's clearing), the batch answers an
// error and no shard keeps any of it, metadata included, and the same batch
// is taken once the disk works again; a put-back that fails itself is
// finished before the next write, or at the next open. A batch a crash
// interrupted is rolled back at the next open in one write per shard,
// unless its intent fails its checks, which refuses the open.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "common/fault_file_system.h"
#include "common/file_bytes.h"
#include "common/temp_dir.h"
#include "core/shard/sharded_service.h"
#include "core/storage/persistence.h"
#include "index/vector_index.h"
#include "service/service_test_util.h"

namespace brindlow::core {
namespace {

namespace fs = std::filesystem;
using brindlow::testing::Fault;
using brindlow::testing::FaultFileSystem;
using brindlow::testing::ReadBytes;
using brindlow::testing::WriteBytes;
using brindlow::testing::FileOp;
using brindlow::testing::TempDir;
using Metadata = std::map<std::string, std::string>;

constexpr int kShards = 3;

// Shards of kind in "<dir>/vectors/shard-%04d" (the memory store's
// snapshot and log in "<dir>/data/shard-%04d"), every file written through
// fs, in a layout that keeps its intents in dir (unless told not to: one
// that looks at the shards as they are), one shard at a time.
Result<std::unique_ptr<ShardedService>> OpenLayout(const TempDir& dir, FaultFileSystem& fs,
                                                   config::StoreKind kind = config::StoreKind::kMemory,
                                                   bool intents = true) {
  ServiceOptions base;
  base.max_vector_dim = 4;
  base.max_k = 50;
  base.vector_store = kind;
  base.vector_path = dir.File("vectors");
  base.snapshot_path = dir.File("data/snapshot.json");
  base.wal_path = dir.File("data/wal.log");
  base.snapshot_every = 1000;
  std::vector<ShardHandle> handles;
  for (int i = 0; i < kShards; i++) {
    std::shared_ptr<Service> s = testing::MustOpenOnDisk(ShardServiceOptions(base, i), &fs);
    if (!s) return Error::New(ErrorCode::kInternal, fmt::format("shard {} did not open", i));
    handles.push_back(ShardHandle{s, nullptr});
  }
  return NewShardedServiceFromShards(std::move(handles), {}, ShardRouting::kModulo, 1,
                                     intents ? LayoutFiles{dir.path(), &fs} : LayoutFiles{});
}

std::unique_ptr<ShardedService> MustOpen(const TempDir& dir, FaultFileSystem& fs,
                                         config::StoreKind kind = config::StoreKind::kMemory) {
  auto layout = OpenLayout(dir, fs, kind);
  EXPECT_TRUE(layout.ok()) << layout.error().message();
  return layout.ok() ? std::move(*layout) : nullptr;
}

// Twelve vectors, four on each shard.
std::vector<index::Vector> Batch() {
  std::vector<index::Vector> out;
  for (int i = 0; i < 12; i++) out.push_back({fmt::format("b-{:02d}", i), {double(i), 1, 2, 3}, {}});
  return out;
}

// How many of the batch's vectors the layout holds, as the batch wrote them.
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

// The file of a store's part of a write: where a full disk refuses it.
struct StoreCase {
  const char* name;
  config::StoreKind kind;
  const char* part_file;
};
constexpr StoreCase kStores[] = {
    {"memory", config::StoreKind::kMemory, "wal.log"},
    {"file", config::StoreKind::kFile, "vectors.dat"},
    {"segment", config::StoreKind::kSegment, "segment-"},
};

TEST(ShardBatchIntentTest, AFailedBatchChangesNothingAndCanBeSentAgain) {
  const struct {
    const char* name;
    Fault fault;
  } cases[] = {
      {"creating the intent's slot", {.op = FileOp::kOpen, .path = "batch-intents/.intent-"}},
      {"writing the intent", {.op = FileOp::kWrite, .path = "batch-intents/intent-"}},
      {"syncing the intent's body", {.op = FileOp::kSync, .path = "batch-intents/intent-"}},
      {"syncing the intent's header", {.op = FileOp::kSync, .path = "batch-intents/intent-", .skip = 1}},
      {"a shard's part", {.op = FileOp::kWrite, .path = "shard-0002/wal.log"}},
      {"clearing the intent", {.op = FileOp::kSync, .path = "batch-intents/intent-", .skip = 2}},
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
  // For each intent its body and its header, then its clearing.
  EXPECT_EQ(fs.Count(FileOp::kSync, "batch-intents/intent-"), 3 * kWriters * kBatches);
}

// Shard 2 refuses its part and shard 0 cannot write the put-back of its
// own, on each store. The batch answers an error, and its put-back stands
// for every read at once (in the memory store's arena, or held in front of
// a persistent store's files), owed to the disk: every later write writes
// it first, and fails while it cannot, and the next open finishes it.
class ShardPutBackTest : public ::testing::TestWithParam<StoreCase> {
 protected:
  void SetUp() override {
    layout_ = MustOpen(dir_, fs_, GetParam().kind);
    ASSERT_NE(layout_, nullptr);
    const std::string part = GetParam().part_file;
    fs_.Inject({.op = FileOp::kWrite, .path = "shard-0002/" + part, .errnum = ENOSPC});
    fs_.Inject({.op = FileOp::kWrite, .path = "shard-0000/" + part, .skip = 1, .times = -1, .errnum = ENOSPC});
    Error err = layout_->AddVectors(batch_);
    EXPECT_NE(err.message().find("no space left on device"), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("put back the batch"), std::string::npos) << err.message();
  }

  TempDir dir_;
  FaultFileSystem fs_;
  std::unique_ptr<ShardedService> layout_;
  const std::vector<index::Vector> batch_ = Batch();
};

TEST_P(ShardPutBackTest, ReadsSeeWhatTheShardsHeldBeforeAsSoonAsTheBatchIsAnswered) {
  EXPECT_EQ(Held(*layout_, batch_), 0u);
  EXPECT_TRUE(layout_->ListVectors().empty());
  auto page = layout_->ListVectorsPageChecked({"", 50, false});
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_TRUE(page->vectors.empty());
  auto hits = layout_->Search({0, 1, 2, 3}, 20);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  EXPECT_TRUE(hits->empty());
  for (const index::Vector& v : batch_) {
    auto one = layout_->Search(v.values, 1);
    ASSERT_TRUE(one.ok()) << one.error().message();
    EXPECT_TRUE(one->empty()) << v.id;
  }
}

TEST_P(ShardPutBackTest, TheNextWriteFinishesIt) {
  fs_.ClearFaults();
  ASSERT_TRUE(layout_->AddVector("next", {1, 1, 1, 1}).ok());
  EXPECT_EQ(Held(*layout_, batch_), 0u);
  // The retry is answered as the first attempt would have been.
  ASSERT_TRUE(layout_->AddVectors(batch_).ok());
  EXPECT_EQ(Held(*layout_, batch_), batch_.size());
  // And the put-back was on disk before: nothing of it undoes the retry.
  ASSERT_TRUE(layout_->Close().ok());
  layout_ = MustOpen(dir_, fs_, GetParam().kind);
  ASSERT_NE(layout_, nullptr);
  EXPECT_EQ(Held(*layout_, batch_), batch_.size());
}

TEST_P(ShardPutBackTest, WritesWaitForItAndTheNextOpenFinishesIt) {
  for (Error err : {layout_->AddVector("next", {1, 1, 1, 1}), layout_->DeleteVector("b-00"),
                    layout_->AddVectors({{"c-0", {1, 1, 1, 1}, {}}, {"c-1", {1, 1, 1, 1}, {}}})}) {
    EXPECT_NE(err.message().find("put back an earlier batch"), std::string::npos) << err.message();
  }
  EXPECT_TRUE(layout_->GetVector("next").error().Is(index::ErrVectorNotFound));
  // Closed while the disk is still full: a put-back that stood in memory
  // only is lost with it, and its intent is still pending.
  (void)layout_->Close();
  layout_.reset();

  // Still failing at the open: the open fails rather than serve part of it.
  auto refused = OpenLayout(dir_, fs_, GetParam().kind);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("put back a batch a crash interrupted"), std::string::npos)
      << refused.error().message();

  fs_.ClearFaults();
  layout_ = MustOpen(dir_, fs_, GetParam().kind);
  ASSERT_NE(layout_, nullptr);
  EXPECT_EQ(Held(*layout_, batch_), 0u);
  ASSERT_TRUE(layout_->AddVectors(batch_).ok());
  EXPECT_EQ(Held(*layout_, batch_), batch_.size());
}

INSTANTIATE_TEST_SUITE_P(Stores, ShardPutBackTest, ::testing::ValuesIn(kStores),
                         [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

// ---- a crash before the intent is cleared ----------------------------------------------------

// The batch of the metadata tests: the 30 stored vectors sent again with
// their values and new metadata, and 10 new IDs.
struct Recolour {
  std::vector<index::Vector> stored, batch;
};

Recolour MakeRecolour() {
  Recolour r;
  for (int i = 0; i < 30; i++) r.stored.push_back({fmt::format("v-{:02d}", i), {double(i), 2, 3, 4}, {{"colour", "red"}}});
  r.batch = r.stored;
  for (index::Vector& v : r.batch) v.metadata = {{"colour", "blue"}};
  for (int i = 0; i < 10; i++) r.batch.push_back({fmt::format("n-{:02d}", i), {double(i), 5, 6, 7}, {{"colour", "blue"}}});
  return r;
}

// The layout holds the stored vectors as they were before the batch, and
// none of its new IDs.
void ExpectBeforeTheBatch(ShardedService& layout, const Recolour& r) {
  std::vector<index::Vector> all = layout.ListVectors();
  ASSERT_EQ(all.size(), r.stored.size());
  for (size_t i = 0; i < all.size(); i++) {
    EXPECT_EQ(all[i].id, r.stored[i].id);
    EXPECT_EQ(all[i].values, r.stored[i].values) << all[i].id;
    EXPECT_EQ(all[i].metadata, r.stored[i].metadata) << all[i].id;
  }
}

// Runs child in a process of its own, which must die by SIGKILL (a fault
// with kill set) before child returns.
void RunUntilKilled(const std::function<void()>& child) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    child();
    ::_exit(3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended by itself, status " << status;
}

// Stores r.stored, then sends r.batch and dies by kill: the batch applied
// on every shard and its intent pending, when kill is the clearing's write.
void StoreThenDieInTheBatch(const TempDir& dir, config::StoreKind kind, const Recolour& r, Fault kill) {
  RunUntilKilled([&] {
    FaultFileSystem fs;
    auto layout = OpenLayout(dir, fs, kind);
    if (!layout.ok() || !(*layout)->AddVectors(r.stored).ok()) ::_exit(4);
    fs.Inject(kill);
    (void)(*layout)->AddVectors(r.batch);
  });
}

// The third write to the intent's slot, once it is armed: its body, its
// header, then its clearing, which dies before any byte is written.
const Fault kDieAtTheClearing = {.op = FileOp::kWrite, .path = "batch-intents/intent-0000", .skip = 2, .kill = true};

// A batch that changed only the metadata of vectors it sent again is put
// back too, metadata and all, whether the batch failed on a shard or a
// crash left its intent.
TEST(ShardBatchIntentTest, APutBackRestoresMetadataToo) {
  const Recolour r = MakeRecolour();
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "a crash before the intent was cleared" : "shard 2 refused its part");
    TempDir dir;
    FaultFileSystem fs;
    if (crash) {
      StoreThenDieInTheBatch(dir, config::StoreKind::kSegment, r, kDieAtTheClearing);
    } else {
      std::unique_ptr<ShardedService> layout = MustOpen(dir, fs, config::StoreKind::kSegment);
      ASSERT_NE(layout, nullptr);
      ASSERT_TRUE(layout->AddVectors(r.stored).ok());
      fs.Inject({.op = FileOp::kWrite, .path = "shard-0002/segment-", .errnum = ENOSPC});
      Error err = layout->AddVectors(r.batch);
      EXPECT_NE(err.message().find("no space left on device"), std::string::npos) << err.message();
      ExpectBeforeTheBatch(*layout, r);
      ASSERT_TRUE(layout->Close().ok());
    }
    std::unique_ptr<ShardedService> layout = MustOpen(dir, fs, config::StoreKind::kSegment);
    ASSERT_NE(layout, nullptr);
    ExpectBeforeTheBatch(*layout, r);
  }
}

// On a full disk a put-back of replaced vectors stands for reads on the
// segment store too: their earlier values and metadata, from the moment
// the batch is answered, and after a restart that found it still owed.
TEST(ShardBatchIntentTest, AHeldPutBackShowsWhatWasReplaced) {
  Recolour r = MakeRecolour();
  for (index::Vector& v : r.batch) v.values[1] += 10;
  TempDir dir;
  FaultFileSystem fs;
  {
    std::unique_ptr<ShardedService> layout = MustOpen(dir, fs, config::StoreKind::kSegment);
    ASSERT_NE(layout, nullptr);
    ASSERT_TRUE(layout->AddVectors(r.stored).ok());
    fs.Inject({.op = FileOp::kWrite, .path = "shard-0002/segment-", .errnum = ENOSPC});
    for (const char* shard : {"shard-0000/segment-", "shard-0001/segment-"}) {
      fs.Inject({.op = FileOp::kWrite, .path = shard, .skip = 1, .times = -1, .errnum = ENOSPC});
    }
    Error err = layout->AddVectors(r.batch);
    EXPECT_NE(err.message().find("put back the batch"), std::string::npos) << err.message();
    ExpectBeforeTheBatch(*layout, r);
    for (const index::Vector& v : r.stored) {
      auto hit = layout->Search(v.values, 1);
      ASSERT_TRUE(hit.ok()) << hit.error().message();
      ASSERT_EQ(hit->size(), 1u);
      EXPECT_EQ((*hit)[0].id, v.id);
      EXPECT_EQ((*hit)[0].distance, 0);
    }
    (void)layout->Close();
  }
  fs.ClearFaults();
  std::unique_ptr<ShardedService> layout = MustOpen(dir, fs, config::StoreKind::kSegment);
  ASSERT_NE(layout, nullptr);
  ExpectBeforeTheBatch(*layout, r);
}

// The roll-back at open is one write of each shard however many IDs it
// puts back, between two lines of the log.
TEST(ShardBatchIntentTest, ARollBackAtOpenIsOneWritePerShard) {
  Recolour r = MakeRecolour();
  for (int i = 0; i < 300; i++) r.batch.push_back({fmt::format("m-{:03d}", i), {double(i), 0, 0, 1}, {}});
  TempDir dir;
  StoreThenDieInTheBatch(dir, config::StoreKind::kSegment, r, kDieAtTheClearing);

  FaultFileSystem fs;
  ::testing::internal::CaptureStderr();
  std::unique_ptr<ShardedService> layout = MustOpen(dir, fs, config::StoreKind::kSegment);
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(layout, nullptr);
  ExpectBeforeTheBatch(*layout, r);
  for (int i = 0; i < kShards; i++) {
    // One segment committed (written, then renamed into place) per shard.
    EXPECT_EQ(fs.Count(FileOp::kRename, fmt::format("shard-{:04d}/segment-", i)), 1) << "shard " << i;
  }
  const std::string slot = dir.File("batch-intents/intent-0000");
  EXPECT_NE(log.find(fmt::format("rolling back the batch intent {} ({} IDs)", slot, r.batch.size())),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(fmt::format("rolled back the batch intent {}", slot)), std::string::npos) << log;
  EXPECT_NE(log.find("310 IDs deleted, 30 restored, 0 left as they were"), std::string::npos) << log;
}

// An intent torn before it became pending (no shard took its part yet) is
// dropped quietly. A pending one whose file fails its checks refuses the
// open as damaged data, naming the file and leaving it as it is, with the
// shards as the crash left them: nothing is put back from a record that
// cannot be trusted.
TEST(ShardBatchIntentTest, APendingIntentThatFailsItsChecksRefusesTheOpen) {
  const Recolour r = MakeRecolour();
  const struct {
    const char* name;
    Fault kill;
    std::function<std::string(const std::string&)> damage;  // the slot's bytes
    bool refused;
  } cases[] = {
      {"torn in its body, before its header",
       {.op = FileOp::kWrite, .path = "batch-intents/intent-0000", .written = 100, .kill = true},
       nullptr,
       false},
      {"pending, a body byte flipped",
       kDieAtTheClearing,
       [](const std::string& s) {
         std::string d = s;
         d[70] ^= 0x04;
         return d;
       },
       true},
      {"pending, the body cut short", kDieAtTheClearing,
       [](const std::string& s) { return s.substr(0, s.size() / 2); }, true},
      {"pending, the file emptied", kDieAtTheClearing, [](const std::string&) { return std::string(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    StoreThenDieInTheBatch(dir, config::StoreKind::kSegment, r, c.kill);
    const std::string slot = dir.File("batch-intents/intent-0000");
    if (c.damage) WriteBytes(slot, c.damage(ReadBytes(slot)));
    const std::string left = ReadBytes(slot);

    FaultFileSystem fs;
    auto opened = OpenLayout(dir, fs, config::StoreKind::kSegment);
    if (!c.refused) {
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      ExpectBeforeTheBatch(**opened, r);
      continue;
    }
    if (opened.ok()) {
      ADD_FAILURE() << "the open went on";
      continue;
    }
    EXPECT_EQ(opened.error().code(), ErrorCode::kDataLoss) << opened.error().message();
    EXPECT_NE(opened.error().message().find(slot), std::string::npos) << opened.error().message();
    EXPECT_EQ(ReadBytes(slot), left);
    // The shards hold the batch whole, as the crash left them.
    auto as_left = OpenLayout(dir, fs, config::StoreKind::kSegment, /*intents=*/false);
    ASSERT_TRUE(as_left.ok()) << as_left.error().message();
    std::vector<index::Vector> all = (*as_left)->ListVectors();
    ASSERT_EQ(all.size(), r.batch.size());
    for (const index::Vector& v : all) EXPECT_EQ(v.metadata, (Metadata{{"colour", "blue"}})) << v.id;
  }
}

}  // namespace
}  // namespace brindlow::core
