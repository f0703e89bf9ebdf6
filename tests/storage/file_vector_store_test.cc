// The single-file store: its operations, compaction rules, fsync cadence,
// closed state and hot cache, and what it does when a file call fails, seen
// through a file system that fails chosen calls and counts them.
#include "core/storage/file_vector_store.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <thread>

#include "common/fault_file_system.h"
#include "common/pause_file_system.h"
#include "common/temp_dir.h"
#include "index/vector_index.h"
#include "vector/distance.h"

namespace brindlow::core {
namespace {

using brindlow::testing::Fault;
using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using brindlow::testing::TempDir;

index::Vector V(std::string id, std::vector<double> values) { return {std::move(id), std::move(values), {}}; }

// Bytes of one single-precision record.
uint64_t RecordBytes(size_t id_len, size_t dims) { return 13 + id_len + 4 * dims; }

class FileVectorStoreTest : public ::testing::Test {
 protected:
  std::shared_ptr<FileVectorStore> Open(int64_t sync_every = 1) {
    auto s = NewFileVectorStoreWithOptions(dir_.path(), FileVectorStoreOptions{.sync_every = sync_every, .file_system = &fs_});
    EXPECT_TRUE(s.ok()) << s.error().message();
    return s.ok() ? *s : nullptr;
  }
  std::string DataPath() const { return dir_.File("vectors.dat"); }
  std::string DamagePath() const { return dir_.File("vectors.dat.damage"); }
  uint64_t FileBytes() const { return std::filesystem::file_size(DataPath()); }
  std::string FileContent() const {
    std::ifstream in(DataPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void SetContent(const std::string& bytes) const { std::ofstream(DataPath(), std::ios::binary) << bytes; }

  static std::vector<std::string> IDs(const VectorStore& s) {
    std::vector<std::string> ids;
    EXPECT_TRUE(s.RangeVectorIDs([&](std::string_view id) {
                   ids.emplace_back(id);
                   return true;
                 }).ok());
    return ids;
  }

  // Every vector of the store, by ID.
  static std::map<std::string, std::vector<double>> Contents(const VectorStore& s) {
    std::map<std::string, std::vector<double>> out;
    for (index::Vector& v : s.ListVectors()) out[v.id] = std::move(v.values);
    return out;
  }

  TempDir dir_;
  FaultFileSystem fs_;
};

TEST_F(FileVectorStoreTest, StoresReadsListsAndReopens) {
  auto s = Open();
  EXPECT_TRUE(s->IsPersistent());
  const StoreCapabilities caps = s->Capabilities();
  for (StoreCapability c : {StoreCapability::kBatchUpsert, StoreCapability::kReadOnlyGet,
                            StoreCapability::kReadOnlyGet32, StoreCapability::kScan32, StoreCapability::kRangeIDs,
                            StoreCapability::kPageIDs, StoreCapability::kDiskStats}) {
    EXPECT_TRUE(caps.Has(c)) << static_cast<int>(c);
  }
  // The service counts by listing and scans the index view, not this file.
  EXPECT_FALSE(caps.Has(StoreCapability::kVectorCount));
  EXPECT_FALSE(caps.Has(StoreCapability::kRange32));

  ASSERT_TRUE(s->UpsertVectors(std::vector{V("b", {1, 2}), V("a", {0.1, 3}), V("c", {}), V("", {7})}).ok());
  ASSERT_TRUE(s->UpsertVector(V("b", {5, 6})).ok());

  auto b = s->GetVector("b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->id, "b");
  EXPECT_EQ(b->values, (std::vector<double>{5, 6}));
  auto a32 = s->GetVectorReadOnly32("a");
  ASSERT_TRUE(a32.ok());
  EXPECT_EQ(**a32, (std::vector<float>{0.1f, 3.0f}));
  EXPECT_EQ(s->GetVectorReadOnly("a")->values, (std::vector<double>{static_cast<double>(0.1f), 3}));
  EXPECT_TRUE(s->GetVector("c")->values.empty());
  EXPECT_EQ(s->GetVector("")->values, std::vector<double>{7});
  EXPECT_TRUE(s->GetVector("zz").error().Is(index::ErrVectorNotFound));
  EXPECT_TRUE(s->GetVectorReadOnly32("zz").error().Is(index::ErrVectorNotFound));
  EXPECT_TRUE(s->DeleteVector("zz").Is(index::ErrVectorNotFound));

  EXPECT_EQ(IDs(*s), (std::vector<std::string>{"", "a", "b", "c"}));
  EXPECT_EQ(*s->PageVectorIDs("a", 2), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(*s->VectorCount(), 4);
  const std::map<std::string, std::vector<double>> want = {
      {"", {7}}, {"a", {static_cast<double>(0.1f), 3}}, {"b", {5, 6}}, {"c", {}}};
  EXPECT_EQ(Contents(*s), want);

  DiskStoreStats st = s->DiskStats();
  EXPECT_EQ(st.records, 4u);
  EXPECT_EQ(st.stale_records, 1u);
  EXPECT_EQ(st.file_bytes, FileBytes());
  EXPECT_EQ(st.compactions, 0u);

  // Six records for three live vectors: the delete compacts the file.
  ASSERT_TRUE(s->DeleteVector("c").ok());
  EXPECT_TRUE(s->GetVector("c").error().Is(index::ErrVectorNotFound));
  EXPECT_EQ(s->DiskStats().compactions, 1u);
  EXPECT_EQ(FileBytes(), RecordBytes(0, 1) + RecordBytes(1, 2) + RecordBytes(1, 2));
  // The ordered IDs follow writes and the compaction once they are built.
  EXPECT_EQ(IDs(*s), (std::vector<std::string>{"", "a", "b"}));
  ASSERT_TRUE(s->UpsertVector(V("d", {8})).ok());
  EXPECT_EQ(*s->PageVectorIDs("b", 5), (std::vector<std::string>{"d"}));
  ASSERT_TRUE(s->DeleteVector("d").ok());
  EXPECT_EQ(IDs(*s), (std::vector<std::string>{"", "a", "b"}));
  ASSERT_TRUE(s->Close().ok());
  s.reset();

  auto again = Open();
  std::map<std::string, std::vector<double>> after = want;
  after.erase("c");
  EXPECT_EQ(Contents(*again), after);
  EXPECT_EQ(IDs(*again), (std::vector<std::string>{"", "a", "b"}));
  EXPECT_EQ(again->DiskStats().records, 3u);
  EXPECT_EQ(again->DiskStats().stale_records, 1u);  // the scan counts the delete of d
}

TEST_F(FileVectorStoreTest, CompactionTriggers) {
  {
    // One vector upserted and deleted: two records, one stale, no live one.
    auto s = Open();
    ASSERT_TRUE(s->UpsertVector(V("x", {1})).ok());
    ASSERT_TRUE(s->DeleteVector("x").ok());
    EXPECT_EQ(s->DiskStats().compactions, 1u);
    EXPECT_EQ(FileBytes(), 0u);
    EXPECT_FALSE(std::filesystem::exists(DataPath() + ".compact"));
  }
  std::filesystem::remove(DataPath());
  {
    // Ten vectors, each overwritten once: the tenth overwrite compacts.
    auto s = Open();
    for (int i = 0; i < 10; i++) ASSERT_TRUE(s->UpsertVector(V("v" + std::to_string(i), {double(i)})).ok());
    for (int i = 0; i < 10; i++) {
      EXPECT_EQ(s->DiskStats().compactions, 0u) << i;
      ASSERT_TRUE(s->UpsertVector(V("v" + std::to_string(i), {double(i + 100)})).ok());
    }
    EXPECT_EQ(s->DiskStats().compactions, 1u);
    EXPECT_EQ(s->DiskStats().stale_records, 0u);
    EXPECT_EQ(FileBytes(), 10 * RecordBytes(2, 1));
    EXPECT_EQ(s->GetVector("v3")->values, std::vector<double>{103});
    // Reads and writes go on in the compacted file.
    ASSERT_TRUE(s->UpsertVector(V("w", {1})).ok());
    s.reset();
    EXPECT_EQ(Contents(*Open()).size(), 11u);
  }
  std::filesystem::remove(DataPath());
  {
    // Insert-and-delete churn beside one live vector: a delete leaves two
    // dead records but counts one stale one, so counting stale records
    // against the whole file would never compact.
    auto s = Open();
    ASSERT_TRUE(s->UpsertVector(V("keep", {1})).ok());
    for (int i = 0; i < 200; i++) {
      ASSERT_TRUE(s->UpsertVector(V("t" + std::to_string(i), {2})).ok());
      ASSERT_TRUE(s->DeleteVector("t" + std::to_string(i)).ok());
    }
    EXPECT_GE(s->DiskStats().compactions, 100u);
    EXPECT_LE(FileBytes(), 3 * RecordBytes(4, 1));
    EXPECT_EQ(IDs(*s), std::vector<std::string>{"keep"});
  }
}

TEST_F(FileVectorStoreTest, FsyncCadenceIsCountedInRecords) {
  struct Case {
    int64_t sync_every;
    std::vector<int> batch_sizes;  // one write call each
    std::vector<int> syncs_after;  // fsyncs of the data file after each call
  };
  const Case cases[] = {
      {0, {1, 1, 1}, {1, 2, 3}},
      {1, {1, 4, 1}, {1, 2, 3}},
      {3, {1, 1, 1, 1, 1, 1, 1}, {0, 0, 1, 1, 1, 2, 2}},
      {3, {2, 2, 5, 1}, {0, 1, 2, 2}},  // checked once per call, after all of its records
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "syncEvery " << c.sync_every);
    TempDir dir;
    FaultFileSystem fs;
    auto s = *NewFileVectorStoreWithOptions(dir.path(), {.sync_every = c.sync_every, .file_system = &fs});
    const int base = fs.Count(FileOp::kSync, "vectors.dat");
    int n = 0;
    for (size_t i = 0; i < c.batch_sizes.size(); i++) {
      std::vector<index::Vector> batch;
      for (int j = 0; j < c.batch_sizes[i]; j++) batch.push_back(V("v" + std::to_string(n++), {1}));
      ASSERT_TRUE(s->UpsertVectors(batch).ok());
      EXPECT_EQ(fs.Count(FileOp::kSync, "vectors.dat") - base, c.syncs_after[i]) << "after call " << i;
    }
    // Close forces out what is pending, and only that.
    int64_t pending = 0;
    for (int size : c.batch_sizes) {
      pending += size;
      if (pending >= std::max<int64_t>(c.sync_every, 1)) pending = 0;
    }
    const int before_close = fs.Count(FileOp::kSync, "vectors.dat");
    ASSERT_TRUE(s->Close().ok());
    ASSERT_TRUE(s->Close().ok());
    EXPECT_EQ(fs.Count(FileOp::kSync, "vectors.dat") - before_close, pending > 0 ? 1 : 0);
  }
}

TEST_F(FileVectorStoreTest, ClosedStateRules) {
  auto s = Open();
  ASSERT_TRUE(s->UpsertVectors(std::vector{V("a", {1}), V("b", {2})}).ok());
  ASSERT_TRUE(s->Close().ok());
  ASSERT_TRUE(s->Close().ok());  // twice is harmless
  const int opens = fs_.Count(FileOp::kOpen, "vectors.dat");

  EXPECT_TRUE(s->GetVectorReadOnly32("a").error().Is(ErrFileClosed));
  EXPECT_EQ(s->GetVectorReadOnly32("a").error().message(), "file already closed");
  EXPECT_TRUE(s->GetVector("a").error().Is(ErrFileClosed));
  EXPECT_TRUE(s->GetVectorReadOnly32("zz").error().Is(index::ErrVectorNotFound));
  EXPECT_TRUE(s->DeleteVector("zz").Is(index::ErrVectorNotFound));
  EXPECT_TRUE(s->ListVectors().empty());
  EXPECT_TRUE(IDs(*s).empty());
  EXPECT_TRUE(s->PageVectorIDs("", 10)->empty());
  int scanned = 0;
  EXPECT_TRUE(s->ScanVectors32([&](std::string_view, std::span<const float>) { return ++scanned > 0; }).ok());
  EXPECT_EQ(scanned, 0);
  EXPECT_EQ(s->DiskStats().records, 2u);
  ASSERT_TRUE(s->UpsertVectors({}).ok());
  EXPECT_EQ(fs_.Count(FileOp::kOpen, "vectors.dat"), opens);  // still closed
  EXPECT_TRUE(s->GetVector("a").error().Is(ErrFileClosed));

  // The next write opens the file again.
  ASSERT_TRUE(s->UpsertVector(V("c", {3})).ok());
  EXPECT_EQ(fs_.Count(FileOp::kOpen, "vectors.dat"), opens + 1);
  EXPECT_EQ(Contents(*s).size(), 3u);
  ASSERT_TRUE(s->Close().ok());
  // So does a delete of a stored ID.
  ASSERT_TRUE(s->DeleteVector("a").ok());
  EXPECT_EQ(IDs(*s), (std::vector<std::string>{"b", "c"}));
}

TEST_F(FileVectorStoreTest, HotCacheKeepsTheMostRecentlyUsed) {
  auto s = Open();
  const size_t n = FileVectorStore::kHotCacheItems + 1;
  for (size_t i = 0; i < n; i++) ASSERT_TRUE(s->UpsertVector(V("v" + std::to_string(i), {double(i)})).ok());
  auto reads = [&] { return fs_.Count(FileOp::kRead, "vectors.dat"); };
  // Returns whether the read went to the file.
  auto get32 = [&](int i) {
    const int before = reads();
    auto r = s->GetVectorReadOnly32("v" + std::to_string(i));
    EXPECT_TRUE(r.ok());
    if (r.ok()) {
      EXPECT_EQ(**r, std::vector<float>{float(i)});
    }
    return reads() > before;
  };
  EXPECT_FALSE(get32(1));  // written last but 1024: still cached, and now the most recent
  EXPECT_TRUE(get32(0));   // the 1025th write evicted the least recently used
  EXPECT_FALSE(get32(1));  // v0's fill evicted v2, not v1
  EXPECT_TRUE(get32(2));
  EXPECT_FALSE(get32(0));

  // The cached list is shared, not copied.
  EXPECT_EQ(s->GetVectorReadOnly32("v0")->get(), s->GetVectorReadOnly32("v0")->get());
  // GetVectorReadOnly always reads the record.
  const int before = reads();
  ASSERT_TRUE(s->GetVectorReadOnly("v0").ok());
  EXPECT_GT(reads(), before);
  // A delete drops the entry, an upsert replaces it.
  ASSERT_TRUE(s->UpsertVector(V("v0", {42})).ok());
  EXPECT_EQ(**s->GetVectorReadOnly32("v0"), std::vector<float>{42});
  ASSERT_TRUE(s->DeleteVector("v0").ok());
  EXPECT_TRUE(s->GetVectorReadOnly32("v0").error().Is(index::ErrVectorNotFound));
}

TEST_F(FileVectorStoreTest, WriteFailingMidBatchCutsTheFileBack) {
  auto s = Open();
  ASSERT_TRUE(s->UpsertVectors(std::vector{V("a", {1}), V("b", {2})}).ok());
  const std::string before = FileContent();

  fs_.Inject({.op = FileOp::kWrite, .path = "vectors.dat", .written = 20});
  Error err = s->UpsertVectors(std::vector{V("c", {3}), V("a", {9}), V("d", {4})});
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.code(), ErrorCode::kIOError);
  EXPECT_EQ(FileContent(), before);
  EXPECT_EQ(IDs(*s), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s->GetVector("a")->values, std::vector<double>{1});
  EXPECT_EQ(**s->GetVectorReadOnly32("a"), std::vector<float>{1});
  EXPECT_EQ(s->DiskStats().stale_records, 0u);

  // A delete failing part-way as well.
  fs_.Inject({.op = FileOp::kWrite, .path = "vectors.dat", .written = 3});
  ASSERT_FALSE(s->DeleteVector("b").ok());
  EXPECT_EQ(FileContent(), before);
  EXPECT_TRUE(s->GetVector("b").ok());

  ASSERT_TRUE(s->UpsertVector(V("e", {5})).ok());
  s.reset();
  const std::map<std::string, std::vector<double>> want = {{"a", {1}}, {"b", {2}}, {"e", {5}}};
  EXPECT_EQ(Contents(*Open()), want);
}

TEST_F(FileVectorStoreTest, AFailedCutRefusesWritesUntilItSucceeds) {
  auto s = Open();
  ASSERT_TRUE(s->UpsertVector(V("a", {1})).ok());
  const std::string before = FileContent();
  fs_.Inject({.op = FileOp::kWrite, .path = "vectors.dat", .written = 10});
  fs_.Inject({.op = FileOp::kTruncate, .path = "vectors.dat", .times = 2, .errnum = ENOSPC});
  Error failed = s->UpsertVectors(std::vector{V("b", {2}), V("c", {3})});
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.message().find("truncate"), std::string::npos) << failed.message();

  // The next write tries the cut again first and is refused while it fails.
  Error refused = s->UpsertVector(V("d", {4}));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("no space left on device"), std::string::npos) << refused.message();
  EXPECT_EQ(FileContent().substr(0, before.size()), before);

  ASSERT_TRUE(s->UpsertVector(V("e", {5})).ok());
  EXPECT_EQ(FileContent().size(), before.size() + RecordBytes(1, 1));
  s.reset();
  const std::map<std::string, std::vector<double>> want = {{"a", {1}}, {"e", {5}}};
  EXPECT_EQ(Contents(*Open()), want);
}

TEST_F(FileVectorStoreTest, FailedFsyncKeepsTheRecordsPending) {
  auto s = Open(2);
  const int base = fs_.Count(FileOp::kSync, "vectors.dat");
  ASSERT_TRUE(s->UpsertVector(V("a", {1})).ok());
  fs_.Inject({.op = FileOp::kSync, .path = "vectors.dat"});
  EXPECT_FALSE(s->UpsertVector(V("b", {2})).ok());  // the fsync of two records fails
  EXPECT_EQ(fs_.Count(FileOp::kSync, "vectors.dat") - base, 1);
  // Still three records pending, so the next call fsyncs at once.
  ASSERT_TRUE(s->UpsertVector(V("c", {3})).ok());
  EXPECT_EQ(fs_.Count(FileOp::kSync, "vectors.dat") - base, 2);
  ASSERT_TRUE(s->UpsertVector(V("d", {4})).ok());
  EXPECT_EQ(fs_.Count(FileOp::kSync, "vectors.dat") - base, 2);
}

// A failed fsync fails the call, yet the maps already point at its records
// (a later fsync makes them durable), whatever the size of the batch: one
// record, enough to have its maps updated while the fsync runs, and more
// than the hot cache holds.
TEST_F(FileVectorStoreTest, FailedFsyncLeavesEveryBatchSizeApplied) {
  for (size_t n : {size_t{1}, FileVectorStore::kOverlapRecords, FileVectorStore::kHotCacheItems + 5}) {
    SCOPED_TRACE(::testing::Message() << n << " records");
    TempDir dir;
    FaultFileSystem fs;
    auto opened = NewFileVectorStoreWithOptions(dir.path(), {.file_system = &fs});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::shared_ptr<FileVectorStore> s = *opened;
    ASSERT_TRUE(s->UpsertVector(V("k0", {-1})).ok());
    ASSERT_TRUE(s->GetVectorReadOnly32("k0").ok());  // an older value in the hot cache
    std::vector<index::Vector> batch;
    for (size_t i = 0; i < n; i++) batch.push_back(V("k" + std::to_string(i), {double(i) + 0.5}));
    const int syncs = fs.Count(FileOp::kSync, "vectors.dat");
    fs.Inject({.op = FileOp::kSync, .path = "vectors.dat"});
    Error err = s->UpsertVectors(batch);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.message().find("sync"), std::string::npos) << err.message();
    for (size_t i : {size_t{0}, n - 1}) {
      const std::string id = "k" + std::to_string(i);
      EXPECT_EQ(**s->GetVectorReadOnly32(id), std::vector<float>{float(i) + 0.5f}) << id;
      EXPECT_EQ(s->GetVector(id)->values, std::vector<double>{double(i) + 0.5}) << id;
    }
    EXPECT_EQ(s->DiskStats().records, n);
    EXPECT_EQ(s->DiskStats().stale_records, 1u);
    // Still pending: the next call syncs, and then everything is durable.
    ASSERT_TRUE(s->UpsertVector(V("last", {7})).ok());
    EXPECT_EQ(fs.Count(FileOp::kSync, "vectors.dat") - syncs, 2);
    ASSERT_TRUE(s->Close().ok());
    auto reopened = NewFileVectorStoreWithOptions(dir.path(), {});
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    EXPECT_EQ((*reopened)->DiskStats().records, n + 1);
    EXPECT_EQ((*reopened)->GetVector("k" + std::to_string(n - 1))->values, std::vector<double>{double(n - 1) + 0.5});
  }
}

// After a batch the last kHotCacheItems vectors are served from the hot
// cache with the values as written, the earlier ones from the file. IDs of
// every length put the values at any alignment in the written bytes.
TEST_F(FileVectorStoreTest, LongBatchFillsTheHotCacheWithItsLastVectors) {
  auto s = Open();
  const size_t n = FileVectorStore::kHotCacheItems + 50;
  std::vector<index::Vector> batch;
  for (size_t i = 0; i < n; i++) {
    batch.push_back(V(std::string(1 + i % 7, 'a') + std::to_string(i), {0.1 * double(i), -1.0 / 3, 1e-40}));
  }
  ASSERT_TRUE(s->UpsertVectors(batch).ok());
  auto reads = [&] { return fs_.Count(FileOp::kRead, "vectors.dat"); };
  // The cached ones first: a fill from the file evicts the oldest entry.
  for (size_t i : {n - 1, size_t{53}, size_t{52}, size_t{51}, size_t{50}, size_t{49}, size_t{0}}) {
    SCOPED_TRACE(i);
    const int before = reads();
    auto got = s->GetVectorReadOnly32(batch[i].id);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(**got, vector::ToFloat32(batch[i].values));
    EXPECT_EQ(reads() > before, i < 50) << "whether the read went to the file";
  }
}

// A delete queued between two long upserts of the same group sees the maps
// as the upsert before it left them, and the upsert after it sees the delete.
TEST(FileVectorStoreGroupTest, DeleteBetweenLongUpsertsOfOneGroup) {
  TempDir dir;
  FaultFileSystem fs;
  brindlow::testing::PauseFileSystem gate(&fs);
  auto opened = NewFileVectorStoreWithOptions(dir.path(), {.sync_every = 1, .file_system = &gate});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<FileVectorStore> s = *opened;
  ASSERT_TRUE(s->UpsertVector(V("y", {1})).ok());
  const size_t n = FileVectorStore::kOverlapRecords;
  std::vector<index::Vector> first, last;
  for (size_t i = 0; i < n; i++) first.push_back(V("f" + std::to_string(i), {double(i)}));
  first.push_back(V("x", {2}));  // new in this group, deleted next
  for (size_t i = 0; i < n; i++) last.push_back(V("l" + std::to_string(i), {double(i)}));
  last.push_back(V("y", {3}));  // deleted next, then written again

  Error held, upsert_first, delete_x, delete_y, upsert_last;
  const int syncs = fs.Count(FileOp::kSync, "vectors.dat");
  {
    gate.Arm(brindlow::testing::PauseFileSystem::Op::kSync, "vectors.dat");
    std::vector<std::thread> threads;
    threads.emplace_back([&] { held = s->UpsertVector(V("held", {0})); });
    bool lined_up = gate.WaitHeld();
    const std::vector<std::function<void()>> calls = {
        [&] { upsert_first = s->UpsertVectors(first); },
        [&] { delete_x = s->DeleteVector("x"); },
        [&] { delete_y = s->DeleteVector("y"); },
        [&] { upsert_last = s->UpsertVectors(last); },
    };
    for (size_t k = 0; k < calls.size() && lined_up; k++) {
      threads.emplace_back(calls[k]);
      lined_up = brindlow::testing::WaitForCount([&] { return s->QueuedWrites(); }, k + 2);
    }
    EXPECT_TRUE(lined_up);
    gate.Release();
    for (std::thread& t : threads) t.join();
    if (!lined_up) return;
  }
  EXPECT_EQ(fs.Count(FileOp::kSync, "vectors.dat") - syncs, 2);  // the held one and one for the group
  for (const Error* e : {&held, &upsert_first, &delete_x, &delete_y, &upsert_last}) {
    EXPECT_TRUE(e->ok()) << e->message();
  }
  EXPECT_TRUE(s->GetVectorReadOnly32("x").error().Is(index::ErrVectorNotFound));
  EXPECT_EQ(**s->GetVectorReadOnly32("y"), std::vector<float>{3});
  EXPECT_EQ(s->DiskStats().records, 2 * n + 2);  // held, the f's, the l's and y
  ASSERT_TRUE(s->Close().ok());
  auto reopened = NewFileVectorStoreWithOptions(dir.path(), {});
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_TRUE((*reopened)->GetVector("x").error().Is(index::ErrVectorNotFound));
  EXPECT_EQ((*reopened)->GetVector("y")->values, std::vector<double>{3});
  EXPECT_EQ((*reopened)->DiskStats().records, 2 * n + 2);
}

// A compaction is triggered by the delete: a and b live, c written and deleted.
class CompactionFaultTest : public FileVectorStoreTest {
 protected:
  void Prepare() {
    store_ = Open();
    ASSERT_TRUE(store_->UpsertVectors(std::vector{V("a", {1}), V("b", {2})}).ok());
    ASSERT_TRUE(store_->UpsertVector(V("c", {3})).ok());
    ASSERT_TRUE(store_->GetVectorReadOnly32("a").ok());
    before_ = FileContent();
  }
  // The data the store must hold, whatever happened to the compaction.
  void ExpectData(const std::map<std::string, std::vector<double>>& want) {
    store_.reset();
    EXPECT_EQ(Contents(*Open()), want);
  }

  std::shared_ptr<FileVectorStore> store_;
  std::string before_;
};

TEST_F(CompactionFaultTest, FailureBeforeTheRenameChangesNothing) {
  const Fault faults[] = {
      {.op = FileOp::kRead, .path = "vectors.dat"},  // reading the live records
      {.op = FileOp::kOpen, .path = "vectors.dat.compact"},
      {.op = FileOp::kWrite, .path = "vectors.dat.compact", .written = 5},
      {.op = FileOp::kSync, .path = "vectors.dat.compact"},
      {.op = FileOp::kClose, .path = "vectors.dat.compact"},
      {.op = FileOp::kRename, .path = "vectors.dat.compact"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(::testing::Message() << "fault on op " << static_cast<int>(f.op));
    std::filesystem::remove(DataPath());
    Prepare();
    fs_.Inject(f);
    // The delete is stored; the failed compaction is not its caller's error.
    ASSERT_TRUE(store_->DeleteVector("c").ok());
    fs_.ClearFaults();
    EXPECT_EQ(store_->DiskStats().compactions, 0u);
    EXPECT_EQ(FileContent().substr(0, before_.size()), before_);
    EXPECT_EQ(FileContent().size(), before_.size() + RecordBytes(1, 0));
    EXPECT_FALSE(std::filesystem::exists(DataPath() + ".compact"));
    EXPECT_EQ(IDs(*store_), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(**store_->GetVectorReadOnly32("a"), std::vector<float>{1});
    // The next write tries again, and succeeds.
    ASSERT_TRUE(store_->UpsertVector(V("d", {4})).ok());
    EXPECT_EQ(store_->DiskStats().compactions, 1u);
    EXPECT_EQ(FileBytes(), 3 * RecordBytes(1, 1));
    ExpectData({{"a", {1}}, {"b", {2}}, {"d", {4}}});
  }
}

TEST_F(CompactionFaultTest, FailureAfterTheRenameClosesTheStore) {
  const Fault faults[] = {
      {.op = FileOp::kSyncDir, .path = dir_.path(), .skip = 0},
      // The first open matching the name is the ".compact" file's.
      {.op = FileOp::kOpen, .path = "vectors.dat", .skip = 1},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(::testing::Message() << "fault on op " << static_cast<int>(f.op));
    std::filesystem::remove(DataPath());
    Prepare();
    fs_.Inject(f);
    ASSERT_TRUE(store_->DeleteVector("c").ok());
    fs_.ClearFaults();
    // The compacted file is in place, but the store holds no file.
    EXPECT_EQ(FileBytes(), 2 * RecordBytes(1, 1));
    EXPECT_TRUE(store_->GetVectorReadOnly32("a").error().Is(ErrFileClosed));
    EXPECT_TRUE(store_->ListVectors().empty());
    // The next write opens it again.
    ASSERT_TRUE(store_->UpsertVector(V("d", {4})).ok());
    EXPECT_EQ(**store_->GetVectorReadOnly32("a"), std::vector<float>{1});
    ExpectData({{"a", {1}}, {"b", {2}}, {"d", {4}}});
  }
}

TEST_F(FileVectorStoreTest, DirectoryIsSyncedAfterCreationAndCompaction) {
  auto s = Open();
  const int at_open = fs_.Count(FileOp::kSyncDir, dir_.path());
  EXPECT_GE(at_open, 1);
  ASSERT_TRUE(s->UpsertVector(V("a", {1})).ok());
  EXPECT_EQ(fs_.Count(FileOp::kSyncDir, dir_.path()), at_open);  // appends need no directory sync
  ASSERT_TRUE(s->DeleteVector("a").ok());                           // compacts
  ASSERT_EQ(s->DiskStats().compactions, 1u);
  EXPECT_EQ(fs_.Count(FileOp::kSyncDir, dir_.path()), at_open + 1);

  // A new store directory is made durable in its parent too.
  TempDir parent;
  FaultFileSystem fs;
  ASSERT_TRUE(NewFileVectorStoreWithOptions(parent.File("x/y"), {.file_system = &fs}).ok());
  // The parent, x and x/y once each (counts match by path prefix).
  EXPECT_EQ(fs.Count(FileOp::kSyncDir, parent.path()), 3);
  EXPECT_EQ(fs.Count(FileOp::kSyncDir, parent.File("x")), 2);
  EXPECT_EQ(fs.Count(FileOp::kSyncDir, parent.File("x/y")), 1);
}

TEST_F(FileVectorStoreTest, TornEndIsCutAtOpenAndDamageFailsIt) {
  {
    auto s = Open();
    ASSERT_TRUE(s->UpsertVectors(std::vector{V("a", {1}), V("b", {2})}).ok());
    ASSERT_TRUE(s->UpsertVector(V("c", {3})).ok());
  }
  const std::string whole = FileContent();
  // A batch whose write a crash cut short: header, one whole record, part of one.
  std::string batch;
  AppendFileVectorBatchHeader(batch, 2);
  ASSERT_TRUE(AppendFileVectorRecord(batch, kRecordUpsert32, "d", std::vector<double>{4}).ok());
  ASSERT_TRUE(AppendFileVectorRecord(batch, kRecordUpsert32, "e", std::vector<double>{5}).ok());
  for (size_t keep : {size_t{1}, size_t{13}, size_t{20}, batch.size() - 1}) {
    SCOPED_TRACE(keep);
    SetContent(whole + batch.substr(0, keep));
    auto s = Open();
    EXPECT_EQ(FileContent(), whole);  // cut, and synced before anything else
    EXPECT_EQ(IDs(*s), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_TRUE(s->UpsertVector(V("f", {6})).ok());
    s.reset();
    EXPECT_EQ(IDs(*Open()), (std::vector<std::string>{"a", "b", "c", "f"}));
    SetContent(whole);
  }

  // A length changed in a middle record is damage: the open fails and the
  // file stays as it is.
  std::string damaged = whole;
  damaged[13] = static_cast<char>(damaged[13] + 4);  // the first record's length
  SetContent(damaged);
  auto s = NewFileVectorStoreWithOptions(dir_.path(), {.file_system = &fs_});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrRecordLength)) << s.error().message();
  EXPECT_EQ(FileContent(), damaged);
}

// A record the store cannot read where an ID's location points (the file
// cut or overwritten while the store is open) is damage on every read path:
// the point reads and the reporting walk give a kDataLoss error naming the
// file and the record's offset, never "not found"; the count still holds the
// ID and the other records still read. The next open is refused by the
// record of that damage; without the record it fails on the same damage,
// naming the file, except where the format cannot tell it from a write: a
// cut end is a torn write (TornEndIsCutAtOpenAndDamageFailsIt), and with no
// checksum a well-formed record under another ID is that ID's.
TEST_F(FileVectorStoreTest, DamagedRecordIsAnErrorNeverAbsent) {
  // a, b and c, one write each, so b's record starts right after a's.
  const uint64_t rec = RecordBytes(1, 2);
  const uint64_t b = rec, c = 2 * rec;
  auto put_u32 = [](std::string& bytes, uint64_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) bytes[at + i] = static_cast<char>(v >> (8 * i));
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::string id;                  // whose record it damages
    uint64_t at;                     // where that record starts
    std::optional<Error> at_reopen;  // the next open's error; none: the open does not see it
  };
  const Case cases[] = {
      {"a byte flipped in the length", [&](std::string& f) { f[b] ^= 0x04; }, "b", b, ErrRecordLength},
      {"a length past the end", [&](std::string& f) { put_u32(f, b, 0xFFFFFF00u); }, "b", b, ErrUnexpectedEOF},
      {"the file truncated mid-record", [&](std::string& f) { f.resize(c + 10); }, "c", c, std::nullopt},
      {"a garbled delete op",
       [&](std::string& f) {
         f[b + 4] = static_cast<char>(kRecordDelete);
         put_u32(f, b + 10, 1);  // the count, so that the delete decodes whole
       },
       "b", b, ErrRecordDeletesAbsent},
      {"another ID", [&](std::string& f) { f[b + 9] = 'x'; }, "b", b, std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(DataPath());
    {
      auto s = Open();
      for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(s->UpsertVector(V(id, {1, 2})).ok());
    }
    auto s = Open();  // the hot cache starts empty: every read goes to the file
    ASSERT_NE(s, nullptr);
    std::string bytes = FileContent();
    ASSERT_EQ(bytes.size(), 3 * rec);
    k.damage(bytes);
    SetContent(bytes);

    const std::string where = DataPath() + ": record at offset " + std::to_string(k.at) + ": ";
    auto damage = [&](const Error& err, const char* path) {
      EXPECT_FALSE(err.ok()) << path;
      EXPECT_FALSE(err.Is(index::ErrVectorNotFound)) << path << ": " << err.message();
      EXPECT_EQ(err.code(), ErrorCode::kDataLoss) << path << ": " << err.message();
      EXPECT_EQ(err.message().rfind(where, 0), 0u) << path << ": " << err.message();
    };
    damage(s->GetVector(k.id).error(), "GetVector");
    damage(s->GetVectorReadOnly(k.id).error(), "GetVectorReadOnly");
    damage(s->GetVectorReadOnly32(k.id).error(), "GetVectorReadOnly32");
    damage(s->ScanVectors32([](std::string_view, std::span<const float>) { return true; }), "ScanVectors32");
    EXPECT_EQ(*s->VectorCount(), 3);
    EXPECT_EQ(s->GetVector("a")->values, (std::vector<double>{1, 2}));
    s.reset();

    auto reopened = NewFileVectorStoreWithOptions(dir_.path(), {.file_system = &fs_});
    ASSERT_FALSE(reopened.ok());
    EXPECT_TRUE(reopened.error().Is(ErrDamageRecorded)) << reopened.error().message();
    EXPECT_EQ(reopened.error().message().rfind(where, 0), 0u) << reopened.error().message();
    ASSERT_TRUE(std::filesystem::remove(DamagePath()));
    reopened = NewFileVectorStoreWithOptions(dir_.path(), {.file_system = &fs_});
    if (!k.at_reopen) {
      EXPECT_TRUE(reopened.ok()) << reopened.error().message();
      continue;
    }
    ASSERT_FALSE(reopened.ok());
    EXPECT_TRUE(reopened.error().Is(*k.at_reopen)) << reopened.error().message();
    EXPECT_EQ(reopened.error().message().rfind(where, 0), 0u) << reopened.error().message();
  }
}

// A file cut under the open store takes no more writes: one past its end
// would fill the gap with zeros, and the cut record would read back whole,
// with wrong values, now and after a restart. The next open is refused by
// the record of the cut; once it is removed, the open takes the cut record
// for a torn write.
TEST_F(FileVectorStoreTest, AFileCutUnderTheStoreRefusesWrites) {
  auto s = Open();
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(s->UpsertVector(V(id, {1, 2})).ok());
  const uint64_t cut = 2 * RecordBytes(1, 2) + 10;
  std::filesystem::resize_file(DataPath(), cut);
  for (Error err : {s->UpsertVector(V("d", {3, 4})), s->DeleteVector("a")}) {
    EXPECT_EQ(err.code(), ErrorCode::kDataLoss) << err.message();
    EXPECT_EQ(err.message().rfind(DataPath() + ": " + std::to_string(cut) + " bytes where the store wrote", 0), 0u)
        << err.message();
  }
  EXPECT_EQ(FileBytes(), cut);
  s.reset();
  EXPECT_TRUE(NewFileVectorStoreWithOptions(dir_.path(), {}).error().Is(ErrDamageRecorded));
  ASSERT_TRUE(std::filesystem::remove(DamagePath()));
  s = Open();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(IDs(*s), (std::vector<std::string>{"a", "b"}));
}

// Damage found under the open store outlives the process: a file cut at a
// record boundary, or a record overwritten by another ID's, scans clean, so
// without a record of it a restart would serve fewer vectors without a
// word. Whichever path finds it, the next open is refused with the error
// the store reported, naming the file and the offset, and how to clear it;
// the file is left as it is. A restored file opens once the record is
// removed.
TEST_F(FileVectorStoreTest, DamageFoundUnderTheOpenStoreRefusesLaterOpens) {
  const uint64_t rec = RecordBytes(1, 2);  // a, b, c and d, one write each
  const std::string cut_text = DataPath() + ": " + std::to_string(2 * rec) + " bytes where the store wrote " +
                               std::to_string(4 * rec) + ": cut under the store";
  const std::string b_text = DataPath() + ": record at offset " + std::to_string(rec) + ": " +
                             ErrRecordNotLive.message();
  const std::string c_text = DataPath() + ": record at offset " + std::to_string(2 * rec) + ": EOF";
  auto cut = [&](std::string& f) { f.resize(2 * rec); };
  // b's record replaced by d's, byte for byte: the file scans as a, d, c, d.
  auto overwrite = [&](std::string& f) { f.replace(rec, rec, f.substr(3 * rec, rec)); };
  auto scan = [](FileVectorStore& s) -> std::optional<Error> {
    return s.ScanVectors32([](std::string_view, std::span<const float>) { return true; });
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    std::function<std::optional<Error>(FileVectorStore&)> find;  // none: no caller is told
    std::string text;                                            // the damage as the store reports it
  };
  // Point reads that go to the file: the hot cache holds what was just
  // written.
  const Case cases[] = {
      {"cut at a record boundary, a point read", cut,
       [](FileVectorStore& s) -> std::optional<Error> { return s.GetVector("c").error(); }, c_text},
      {"cut at a record boundary, a write", cut,
       [](FileVectorStore& s) -> std::optional<Error> { return s.UpsertVector(V("e", {5, 5})); }, cut_text},
      {"cut at a record boundary, nothing before Close", cut,
       [](FileVectorStore&) -> std::optional<Error> { return std::nullopt; }, cut_text},
      {"overwritten, a point read", overwrite,
       [](FileVectorStore& s) -> std::optional<Error> { return s.GetVector("b").error(); }, b_text},
      {"overwritten, the walk", overwrite, scan, b_text},
      {"overwritten, a listing that passes it over", overwrite,
       [](FileVectorStore& s) -> std::optional<Error> {
         EXPECT_EQ(s.ListVectors().size(), 3u);
         return std::nullopt;
       },
       b_text},
      {"overwritten, a compaction", overwrite,
       [](FileVectorStore& s) -> std::optional<Error> {
         // Four more writes of a make the file twice the live records: the
         // compaction fails on b, the writes are stored all the same.
         for (int i = 0; i < 4; i++) EXPECT_TRUE(s.UpsertVector(V("a", {1, 2})).ok());
         EXPECT_EQ(s.DiskStats().compactions, 0u);
         return std::nullopt;
       },
       b_text},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(DataPath());
    auto s = Open();
    ASSERT_NE(s, nullptr);
    for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(s->UpsertVector(V(id, {1, 2})).ok());
    const std::string whole = FileContent();
    std::string damaged = whole;
    k.damage(damaged);
    SetContent(damaged);

    if (std::optional<Error> told = k.find(*s)) {
      EXPECT_EQ(told->code(), ErrorCode::kDataLoss);
      EXPECT_EQ(told->message(), k.text);
    }
    s.reset();
    const std::string refusal = k.text + "; after repairing or restoring the file, remove " + DamagePath();
    for (int i = 0; i < 2; i++) {  // and again: a refused open clears nothing
      auto reopened = NewFileVectorStoreWithOptions(dir_.path(), {.file_system = &fs_});
      ASSERT_FALSE(reopened.ok());
      EXPECT_TRUE(reopened.error().Is(ErrDamageRecorded));
      EXPECT_EQ(reopened.error().code(), ErrorCode::kDataLoss);
      EXPECT_EQ(reopened.error().message(), refusal);
    }
    EXPECT_EQ(FileContent().rfind(damaged, 0), 0u);  // as it was, and what writes were stored after

    // The documented way out: the file restored from a copy, then the
    // record removed.
    SetContent(whole);
    ASSERT_TRUE(std::filesystem::remove(DamagePath()));
    s = Open();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(IDs(*s), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(s->GetVector("b")->values, (std::vector<double>{1, 2}));
    s.reset();
  }
}

// The record holds the first damage found, written whole or not at all
// through the file seam. One that cannot be written changes nothing the
// caller is told, is logged, and is tried again when damage is next found;
// a record that cannot be read still refuses the open.
TEST_F(FileVectorStoreTest, DamageRecordIsTheFirstFoundAndTriedAgainWhenItCannotBeWritten) {
  const uint64_t rec = RecordBytes(1, 2);
  auto s = Open();
  for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(s->UpsertVector(V(id, {1, 2})).ok());
  std::filesystem::resize_file(DataPath(), 2 * rec);  // c and d cut off
  const std::string c_text = DataPath() + ": record at offset " + std::to_string(2 * rec) + ": EOF";
  const std::string d_text = DataPath() + ": record at offset " + std::to_string(3 * rec) + ": EOF";

  fs_.Inject({.op = FileOp::kRename, .path = "vectors.dat.damage"});
  ::testing::internal::CaptureStderr();
  Error err = s->GetVector("c").error();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.code(), ErrorCode::kDataLoss);
  EXPECT_EQ(err.message(), c_text);
  EXPECT_FALSE(std::filesystem::exists(DamagePath()));
  EXPECT_FALSE(std::filesystem::exists(DamagePath() + ".tmp"));
  EXPECT_NE(log.find("could not record damage in " + DamagePath()), std::string::npos) << log;
  EXPECT_NE(log.find(c_text), std::string::npos) << log;

  EXPECT_EQ(s->GetVector("d").error().message(), d_text);
  EXPECT_EQ(s->GetVector("c").error().message(), c_text);
  const std::string record = R"({"version":1,"file":")" + DataPath() + R"(","offset":)" +
                             std::to_string(3 * rec) + R"(,"error":")" + d_text + "\"}\n";
  std::ifstream in(DamagePath(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), record);
  s.reset();

  const std::string clear = "after repairing or restoring the file, remove " + DamagePath();
  struct Garbled {
    const char* name;
    std::string text;
  } garbled[] = {{"not JSON", R"({"version":1,)"}, {"empty", ""}, {"another version", R"({"version":2,"error":"x"})"}};
  for (const Garbled& g : garbled) {
    SCOPED_TRACE(g.name);
    std::ofstream(DamagePath(), std::ios::binary | std::ios::trunc) << g.text;
    auto reopened = NewFileVectorStoreWithOptions(dir_.path(), {});
    ASSERT_FALSE(reopened.ok());
    EXPECT_TRUE(reopened.error().Is(ErrDamageRecorded));
    EXPECT_EQ(reopened.error().message().rfind(DataPath() + ": damage found under the open store, its record "
                                                            "unreadable (",
                                               0),
              0u)
        << reopened.error().message();
    EXPECT_NE(reopened.error().message().find(clear), std::string::npos) << reopened.error().message();
  }
}

// A batch header whose count was raised would make the open take the
// acknowledged writes after the batch for a torn batch and cut them: the
// open fails, naming the file and the header's offset, and the file stays
// as it is.
TEST_F(FileVectorStoreTest, RaisedBatchCountFailsTheOpen) {
  {
    auto s = Open();
    ASSERT_TRUE(s->UpsertVector(V("a", {1})).ok());
    ASSERT_TRUE(s->UpsertVectors(std::vector{V("b", {2}), V("c", {3})}).ok());
    ASSERT_TRUE(s->UpsertVector(V("d", {4})).ok());
    ASSERT_TRUE(s->UpsertVector(V("e", {5})).ok());
  }
  const uint64_t header_at = RecordBytes(1, 1);
  std::string damaged = FileContent();
  ASSERT_EQ(damaged[header_at + 4], static_cast<char>(kRecordBatch));
  ASSERT_EQ(damaged[header_at + 9], 2);
  damaged[header_at + 9] = 5;  // the count runs past d and e to the end of the file
  SetContent(damaged);
  auto s = NewFileVectorStoreWithOptions(dir_.path(), {.file_system = &fs_});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrRecordBatchCount)) << s.error().message();
  EXPECT_EQ(s.error().message(), DataPath() + ": batch header at offset " + std::to_string(header_at) +
                                     " counts 5 records, 4 follow: " + ErrRecordBatchCount.message());
  EXPECT_EQ(FileContent(), damaged);
}

TEST_F(FileVectorStoreTest, LeftoverCompactFileIsIgnoredAndReplaced) {
  std::ofstream(DataPath() + ".compact", std::ios::binary) << std::string(100, 'x');
  auto s = Open();
  ASSERT_TRUE(s->UpsertVector(V("a", {1})).ok());
  ASSERT_TRUE(s->UpsertVector(V("b", {2})).ok());
  ASSERT_TRUE(s->DeleteVector("b").ok());
  EXPECT_EQ(s->DiskStats().compactions, 1u);
  EXPECT_EQ(FileBytes(), RecordBytes(1, 1));
  EXPECT_FALSE(std::filesystem::exists(DataPath() + ".compact"));
  EXPECT_EQ(s->GetVector("a")->values, std::vector<double>{1});
}

TEST_F(FileVectorStoreTest, ScanReportsWhatListingPassesOver) {
  auto s = Open();
  ASSERT_TRUE(s->UpsertVectors(std::vector{V("a", {1}), V("b", {2}), V("c", {3})}).ok());
  std::vector<std::string> order;
  ASSERT_TRUE(s->ScanVectors32([&](std::string_view id, std::span<const float> v) {
                 order.emplace_back(id);
                 EXPECT_EQ(v.size(), 1u);
                 return true;
               }).ok());
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));  // file order

  fs_.Inject({.op = FileOp::kRead, .path = "vectors.dat"});
  Error err = s->ScanVectors32([](std::string_view, std::span<const float>) { return true; });
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.code(), ErrorCode::kIOError);
  fs_.Inject({.op = FileOp::kRead, .path = "vectors.dat"});
  EXPECT_EQ(s->ListVectors().size(), 2u);  // the record whose read failed is left out
}

// Readers race writers, compactions and closes of the same IDs: a read never
// sees values older than a write that returned before it began, and never
// fails but with "file already closed" while the store is closed.
TEST_F(FileVectorStoreTest, ReadersRacingWritesAndCompactions) {
  auto s = Open(1000);  // the race is the point, not the fsyncs
  constexpr int kIDs = 8;
  std::atomic<int64_t> acked[kIDs];
  for (int i = 0; i < kIDs; i++) {
    acked[i] = 0;
    ASSERT_TRUE(s->UpsertVector(V("k" + std::to_string(i), {0, 0})).ok());
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> successes{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; r++) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(r);
      while (!stop.load()) {
        const int i = static_cast<int>(rng() % kIDs);
        const int64_t floor = acked[i].load();
        const std::string id = "k" + std::to_string(i);
        if (rng() % 2 == 0) {
          auto got = s->GetVectorReadOnly32(id);
          if (!got.ok()) {
            EXPECT_TRUE(got.error().Is(ErrFileClosed)) << got.error().message();
            continue;
          }
          EXPECT_GE((**got)[0], static_cast<float>(floor));
          EXPECT_EQ((**got)[0], (**got)[1]);
        } else {
          auto got = s->GetVector(id);
          if (!got.ok()) {
            EXPECT_TRUE(got.error().Is(ErrFileClosed)) << got.error().message();
            continue;
          }
          EXPECT_GE(got->values[0], static_cast<double>(floor));
        }
        successes++;
      }
    });
  }
  for (int64_t version = 1; version <= 1500; version++) {
    const int i = static_cast<int>(version % kIDs);
    ASSERT_TRUE(s->UpsertVector(V("k" + std::to_string(i), {double(version), double(version)})).ok());
    acked[i] = version;
    if (version % 300 == 0) {
      ASSERT_TRUE(s->Close().ok());
    }
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(s->DiskStats().compactions, 50u);
  EXPECT_GT(successes.load(), 0);
}

// Writes that queue while another write's fsync is in flight share the
// next fsync and land in the order they queued; a failed fsync fails every
// write it covered, and none of them is acknowledged.
TEST(FileVectorStoreGroupTest, QueuedWritesShareOneFsyncInArrivalOrder) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the shared fsync fails" : "the shared fsync succeeds");
    TempDir dir;
    FaultFileSystem fs;
    brindlow::testing::PauseFileSystem gate(&fs);
    auto opened = NewFileVectorStoreWithOptions(dir.path(), {.sync_every = 1, .file_system = &gate});
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::shared_ptr<FileVectorStore> s = *opened;
    constexpr int kWriters = 7;
    std::vector<Error> results(kWriters + 1);
    const int syncs = fs.Count(FileOp::kSync, "vectors.dat");
    {
      gate.Arm(brindlow::testing::PauseFileSystem::Op::kSync, "vectors.dat");
      std::vector<std::thread> threads;
      threads.emplace_back([&] { results[0] = s->UpsertVector(V("first", {0})); });
      bool lined_up = gate.WaitHeld();
      for (int k = 1; k <= kWriters && lined_up; k++) {
        threads.emplace_back([&, k] {
          results[k] = s->UpsertVectors(std::vector{V("w" + std::to_string(k), {double(k)}), V("x", {double(k)})});
        });
        // One at a time, so that the queue's order is k's.
        lined_up = brindlow::testing::WaitForCount([&] { return s->QueuedWrites(); }, size_t(k) + 1);
      }
      EXPECT_TRUE(lined_up);
      if (fail) fs.Inject({.op = FileOp::kSync, .path = "vectors.dat", .skip = 1});
      gate.Release();
      for (std::thread& t : threads) t.join();
      if (!lined_up) return;
    }
    // The held fsync and one for the seven.
    EXPECT_EQ(fs.Count(FileOp::kSync, "vectors.dat") - syncs, 2);
    ASSERT_TRUE(results[0].ok()) << results[0].message();
    for (int k = 1; k <= kWriters; k++) {
      if (fail) {
        EXPECT_NE(results[k].message().find("sync"), std::string::npos) << k << ": " << results[k].message();
      } else {
        EXPECT_TRUE(results[k].ok()) << k << ": " << results[k].message();
      }
    }
    // The last writer in line wrote "x" last.
    auto x = s->GetVector("x");
    ASSERT_TRUE(x.ok()) << x.error().message();
    EXPECT_EQ(x->values, std::vector<double>{kWriters});
    ASSERT_TRUE(s->Close().ok());
    auto reopened = NewFileVectorStoreWithOptions(dir.path(), {});
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    EXPECT_TRUE((*reopened)->GetVector("first").ok());
    if (!fail) {
      for (int k = 1; k <= kWriters; k++) {
        auto w = (*reopened)->GetVector("w" + std::to_string(k));
        ASSERT_TRUE(w.ok()) << k;
        EXPECT_EQ(w->values, std::vector<double>{double(k)});
      }
      EXPECT_EQ((*reopened)->GetVector("x")->values, std::vector<double>{kWriters});
    }
  }
}

// A batch longer than the hot cache: the vectors before its last
// kHotCacheItems are written narrowed without entering the cache, and an
// older cached value of one of them is not served again.
TEST(FileVectorStoreGroupTest, LongBatchReadsBackItsOwnValues) {
  TempDir dir;
  auto opened = NewFileVectorStoreWithOptions(dir.path(), {});
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  std::shared_ptr<FileVectorStore> s = *opened;
  ASSERT_TRUE(s->UpsertVector(V("v0", {-1, -1})).ok());
  ASSERT_TRUE(s->GetVectorReadOnly32("v0").ok());  // cached
  const size_t n = FileVectorStore::kHotCacheItems + 10;
  std::vector<index::Vector> batch;
  for (size_t i = 0; i < n; i++) batch.push_back(V("v" + std::to_string(i), {double(i) + 0.1, 2}));
  ASSERT_TRUE(s->UpsertVectors(batch).ok());
  for (size_t i : {size_t{0}, size_t{5}, n - 1}) {
    auto got = s->GetVectorReadOnly32("v" + std::to_string(i));
    ASSERT_TRUE(got.ok()) << i;
    EXPECT_EQ(**got, (std::vector<float>{float(double(i) + 0.1), 2})) << i;
  }
  ASSERT_TRUE(s->Close().ok());
  auto reopened = NewFileVectorStoreWithOptions(dir.path(), {});
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ((*reopened)->GetVector("v0")->values, (std::vector<double>{double(0.1f), 2}));
}

}  // namespace
}  // namespace brindlow::core
