// A write answered with an error changed nothing, in memory or on disk:
// every store's deletes and metadata writes, with the log refusing its line
// (a full disk under the WAL) or the store refusing its record after the
// line went in, leave the shard serving what it served before, and so does
// the shard opened again over the same files.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/fault_file_system.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using testing::SmallOptions;
using testing::TempDir;

// A shard of the given store whose every file goes through fs.
std::unique_ptr<Service> Open(config::StoreKind kind, const TempDir& dir, FaultFileSystem& fs) {
  ServiceOptions o = SmallOptions(dir);
  o.vector_store = kind;
  o.vector_path = dir.File("vectors");
  return testing::MustOpenOnDisk(o, &fs);
}

// The shard as the seed left it: "a" with its metadata, "b" without, and
// nothing of the failed write.
void ExpectSeedOnly(Service& s) {
  auto a = s.GetVector("a");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->values, (std::vector<double>{1, 2}));
  EXPECT_EQ(*s.VectorMetadata("a"), (Metadata{{"k", "a"}}));
  EXPECT_TRUE(s.GetVector("b").ok());
  for (const char* id : {"c", "d"}) {
    EXPECT_TRUE(s.GetVector(id).error().Is(index::ErrVectorNotFound)) << id;
    EXPECT_TRUE(s.VectorMetadata(id)->empty()) << id;
  }
  std::vector<std::string> ids;
  for (const index::Vector& v : s.ListVectors()) ids.push_back(v.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  auto hits = s.Search({1, 2}, 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "a");
}

TEST(FailedWriteTest, AWriteAnsweredWithAnErrorChangedNothing) {
  enum class Write { kDelete, kAddWithMetadata, kBatchWithMetadata };
  enum class Refuses { kLog, kStore };
  const std::map<Write, std::function<Error(Service&)>> writes = {
      {Write::kDelete, [](Service& s) { return s.DeleteVector("a"); }},
      {Write::kAddWithMetadata, [](Service& s) { return s.AddVectorWithMetadata("c", {5, 6}, {{"k", "c"}}); }},
      {Write::kBatchWithMetadata,
       [](Service& s) {
         return s.AddVectorsWithMetadata({{"c", {5, 6}, {}}, {"d", {7, 8}, {}}}, {{{"k", "c"}}, {{"k", "d"}}});
       }},
  };
  struct Case {
    const char* name;
    config::StoreKind store;
    Write write;
    Refuses refuses;
  };
  const Case cases[] = {
      {"file, delete, log full", config::StoreKind::kFile, Write::kDelete, Refuses::kLog},
      {"file, add with metadata, log full", config::StoreKind::kFile, Write::kAddWithMetadata, Refuses::kLog},
      {"file, batch with metadata, log full", config::StoreKind::kFile, Write::kBatchWithMetadata, Refuses::kLog},
      {"file, delete, store full", config::StoreKind::kFile, Write::kDelete, Refuses::kStore},
      {"file, add with metadata, store full", config::StoreKind::kFile, Write::kAddWithMetadata, Refuses::kStore},
      {"segment, delete, log full", config::StoreKind::kSegment, Write::kDelete, Refuses::kLog},
      {"segment, batch with metadata, log full", config::StoreKind::kSegment, Write::kBatchWithMetadata,
       Refuses::kLog},
      {"segment, delete, store full", config::StoreKind::kSegment, Write::kDelete, Refuses::kStore},
      {"segment, add with metadata, store full", config::StoreKind::kSegment, Write::kAddWithMetadata,
       Refuses::kStore},
      {"memory, delete, log full", config::StoreKind::kMemory, Write::kDelete, Refuses::kLog},
      {"memory, add with metadata, log full", config::StoreKind::kMemory, Write::kAddWithMetadata, Refuses::kLog},
      {"memory, batch with metadata, log full", config::StoreKind::kMemory, Write::kBatchWithMetadata,
       Refuses::kLog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      FaultFileSystem fs;
      auto s = Open(c.store, dir, fs);
      ASSERT_NE(s, nullptr);
      ASSERT_TRUE(s->AddVectorWithMetadata("a", {1, 2}, {{"k", "a"}}).ok());
      ASSERT_TRUE(s->AddVector("b", {3, 4}).ok());
      ASSERT_TRUE(s->Checkpoint().ok());  // the sidecar holds "a"'s metadata, the WAL is empty

      if (c.refuses == Refuses::kLog) {
        // The memory store's vectors and metadata go in one append: its
        // metadata line, written after the vectors', is the one refused.
        const bool after_vectors = c.store == config::StoreKind::kMemory && c.write != Write::kDelete;
        fs.Inject({.op = FileOp::kWrite, .path = "wal.log", .skip = after_vectors ? 1 : 0, .times = -1,
                   .errnum = ENOSPC});
      } else {
        fs.Inject({.op = FileOp::kWrite,
                   .path = c.store == config::StoreKind::kFile ? "vectors.dat" : "/segment-",
                   .times = -1,
                   .errnum = ENOSPC});
      }
      Error err = writes.at(c.write)(*s);
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.message().find("no space left on device"), std::string::npos) << err.message();
      ExpectSeedOnly(*s);

      // Closed as a crash would leave it: without a fresh sidecar, so the
      // next start replays whatever the WAL kept over the sidecar of the
      // checkpoint.
      fs.ClearFaults();
      fs.Inject({.op = FileOp::kWrite, .path = "metadata.json", .times = -1});
    }
    FaultFileSystem fs;
    auto again = Open(c.store, dir, fs);
    ASSERT_NE(again, nullptr);
    ExpectSeedOnly(*again);
  }
}

}  // namespace
}  // namespace brindlow::core
