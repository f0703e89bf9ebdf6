// WriteChanges on every store and behind the read cache: upserts and
// deletes together leave each upsert and none of the deletes (an ID not
// stored passed over), survive a reopen, and cost one write of the store's
// files however many IDs they name: one segment on the segment store, one
// append and one fsync on the single-file store. A write the disk refuses
// changes nothing.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "common/fault_file_system.h"
#include "common/temp_dir.h"
#include "core/storage/cached_vector_store.h"
#include "core/storage/file_vector_store.h"
#include "core/storage/memory_vector_store.h"
#include "core/storage/segment_vector_store.h"

namespace brindlow::core {
namespace {

using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using brindlow::testing::TempDir;

struct StoreCase {
  const char* name;
  // Opens the store over dir, its files through fs; cached puts the read
  // cache in front.
  std::function<std::shared_ptr<VectorStore>(const TempDir& dir, FaultFileSystem& fs)> open;
  // The calls one write makes: the writes and syncs of its files.
  FileOp counted;
  const char* counted_path;
  int per_write;
  bool persistent;
};

std::shared_ptr<VectorStore> Cached(std::shared_ptr<VectorStore> store) {
  return NewCachedVectorStore(std::move(store), CacheOptions{.enabled = true, .max_items = 100});
}

const StoreCase kCases[] = {
    {"memory",
     [](const TempDir&, FaultFileSystem&) -> std::shared_ptr<VectorStore> { return std::make_shared<MemoryVectorStore>(); },
     FileOp::kWrite, "", 0, false},
    {"file",
     [](const TempDir& dir, FaultFileSystem& fs) -> std::shared_ptr<VectorStore> {
       auto s = NewFileVectorStoreWithOptions(dir.path(), {.sync_every = 1, .file_system = &fs});
       EXPECT_TRUE(s.ok()) << s.error().message();
       return s.ok() ? Cached(*s) : nullptr;
     },
     FileOp::kSync, "vectors.dat", 1, true},
    {"segment",
     [](const TempDir& dir, FaultFileSystem& fs) -> std::shared_ptr<VectorStore> {
       auto s = NewSegmentVectorStore(dir.path(), {.file_system = &fs});
       EXPECT_TRUE(s.ok()) << s.error().message();
       return s.ok() ? Cached(*s) : nullptr;
     },
     FileOp::kRename, "segment-", 1, true},
};

std::map<std::string, std::vector<double>> Contents(const VectorStore& s) {
  std::map<std::string, std::vector<double>> out;
  for (index::Vector& v : s.ListVectors()) out[v.id] = std::move(v.values);
  return out;
}

TEST(WriteChangesTest, UpsertsAndDeletesAreOneWrite) {
  for (const StoreCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFileSystem fs;
    std::shared_ptr<VectorStore> s = c.open(dir, fs);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->Capabilities().Has(StoreCapability::kBatchChange) == c.persistent);
    std::vector<index::Vector> stored;
    for (int i = 0; i < 100; i++) stored.push_back({fmt::format("v-{:03d}", i), {double(i), 1}, {}});
    ASSERT_TRUE(s->UpsertVectors(stored).ok());
    ASSERT_TRUE(s->GetVector("v-007").ok());  // cached, where a cache is

    // A tenth of the stored IDs go, another tenth get new values, and two
    // new ones come (not enough to start the file store's compaction); one
    // ID named for deletion was never stored.
    std::vector<index::Vector> upserts{{"new-0", {7, 7}, {}}, {"new-1", {8, 8}, {}}};
    std::vector<std::string> deletes{"never-stored"};
    std::map<std::string, std::vector<double>> want{{"new-0", {7, 7}}, {"new-1", {8, 8}}};
    for (int i = 0; i < 100; i++) {
      const std::string id = fmt::format("v-{:03d}", i);
      if (i % 10 == 8) {
        upserts.push_back({id, {double(i), 2}, {}});
        want[id] = {double(i), 2};
      } else if (i % 10 == 7) {
        deletes.push_back(id);
      } else {
        want[id] = {double(i), 1};
      }
    }
    const int before = fs.Count(c.counted, c.counted_path);
    ASSERT_TRUE(s->WriteChanges(upserts, deletes).ok());
    EXPECT_EQ(fs.Count(c.counted, c.counted_path) - before, c.per_write);
    EXPECT_EQ(Contents(*s), want);
    EXPECT_TRUE(s->GetVector("v-007").error().Is(index::ErrVectorNotFound));
    EXPECT_EQ(s->GetVector("v-008")->values, (std::vector<double>{8, 2}));
    // Nothing to write writes nothing.
    ASSERT_TRUE(s->WriteChanges({}, std::vector<std::string>{"never-stored", "v-007"}).ok());
    EXPECT_EQ(fs.Count(c.counted, c.counted_path) - before, c.per_write);

    if (!c.persistent) continue;
    ASSERT_TRUE(s->Close().ok());
    s = c.open(dir, fs);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Contents(*s), want);
  }
}

TEST(WriteChangesTest, AWriteTheDiskRefusesChangesNothing) {
  for (const StoreCase& c : kCases) {
    if (!c.persistent) continue;
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFileSystem fs;
    std::shared_ptr<VectorStore> s = c.open(dir, fs);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{{"a", {1, 1}, {}}, {"b", {2, 2}, {}}}).ok());
    const auto before = Contents(*s);
    ASSERT_TRUE(s->GetVector("a").ok());
    fs.Inject({.op = FileOp::kWrite, .errnum = ENOSPC});
    Error err = s->WriteChanges(std::vector<index::Vector>{{"a", {9, 9}, {}}, {"c", {3, 3}, {}}},
                                std::vector<std::string>{"b"});
    EXPECT_NE(err.message().find("no space left on device"), std::string::npos) << err.message();
    EXPECT_EQ(Contents(*s), before);
    EXPECT_EQ(s->GetVector("a")->values, (std::vector<double>{1, 1}));
    ASSERT_TRUE(s->Close().ok());
    s = c.open(dir, fs);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Contents(*s), before);
  }
}

}  // namespace
}  // namespace brindlow::core
