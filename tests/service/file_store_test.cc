// The service on the single-file store ("file" or "disk"): what was written
// is served again after a restart, with no snapshot or WAL, and the restore
// neither hides a vector the store cannot read nor stops at one it cannot
// serve (no ID, values that are not finite).
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "common/fault_file_system.h"
#include "common/file_bytes.h"
#include "core/storage/file_vector_store.h"
#include "index/ann/ivf/ivf_adapter.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using testing::SmallOptions;
using testing::TempDir;

ServiceOptions FileOptions(const TempDir& dir, std::string store = "file", std::string mode = "exact") {
  ServiceOptions o = SmallOptions(dir);
  o.vector_store = config::ParseStoreKind(store);
  o.vector_path = dir.File("vectors");
  o.search_mode = std::move(mode);
  return o;
}

std::vector<std::string> IDsOf(const std::vector<index::Vector>& vs) {
  std::vector<std::string> ids;
  for (const auto& v : vs) ids.push_back(v.id);
  return ids;
}

// Size of a file, 0 when there is none. With a persistent store the WAL
// carries only metadata effects (and deletes, for their metadata) until the
// sidecar is written; the store's own file holds the vectors.
uintmax_t BytesIn(const std::string& path) {
  std::error_code ec;
  const uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

TEST(FileStoreService, RestartServesWhatWasStored) {
  struct Case {
    std::string store, mode;
  };
  for (const Case& c : {Case{"file", "exact"}, Case{" DISK ", "ann"}, Case{"File", "ann"}}) {
    SCOPED_TRACE(c.store + " " + c.mode);
    TempDir dir;
    {
      auto s = testing::MustOpen(FileOptions(dir, c.store, c.mode));
      ASSERT_TRUE(s);
      ASSERT_TRUE(s->AddVectors({{"a", {1, 0, 0}, {}}, {"b", {0, 1, 0}, {}}, {"c", {0, 0, 1}, {}}}).ok());
      ASSERT_TRUE(s->AddVector("d", {1, 1, 0}).ok());
      ASSERT_TRUE(s->DeleteVector("b").ok());
      ASSERT_TRUE(s->Close().ok());
    }
    EXPECT_TRUE(std::filesystem::exists(dir.File("vectors/vectors.dat")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("snapshot.json")));
    EXPECT_EQ(BytesIn(dir.File("wal.log")), 0u);  // only metadata effects pass through it, emptied at close

    auto s = testing::MustOpen(FileOptions(dir, c.store, c.mode));
    ASSERT_TRUE(s);
    auto a = s->GetVector("a");
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->values, (std::vector<double>{1, 0, 0}));
    EXPECT_TRUE(s->GetVector("b").error().Is(index::ErrVectorNotFound));
    EXPECT_EQ(IDsOf(s->ListVectors()), (std::vector<std::string>{"a", "c", "d"}));
    EXPECT_EQ(IDsOf(s->ListVectorsPage({.after_id = "", .limit = 2}).vectors), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(*s->VectorCount(), 3);

    auto hits = s->Search({0.9, 0.9, 0}, 2);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 2u);
    EXPECT_EQ((*hits)[0].id, "d");
    EXPECT_EQ((*hits)[1].id, "a");
    const ServiceStats st = s->Stats();
    EXPECT_EQ(st.ann_nodes, 3);  // the main index was built from the store, once
    EXPECT_EQ(st.disk_records, 3u);
    EXPECT_EQ(st.ann_searches_total, c.mode == "ann" ? 1u : 0u);

    // Writes after the restart go on in the same file.
    ASSERT_TRUE(s->AddVector("e", {0, 1, 1}).ok());
    ASSERT_TRUE(s->Close().ok());
    auto again = testing::MustOpen(FileOptions(dir, c.store, c.mode));
    EXPECT_EQ(IDsOf(again->ListVectors()), (std::vector<std::string>{"a", "c", "d", "e"}));
    EXPECT_EQ(BytesIn(dir.File("wal.log")), 0u);  // only metadata effects pass through it, emptied at close
  }
}

TEST(FileStoreService, CloseSyncsAndClosesTheStore) {
  TempDir dir;
  FaultFileSystem fs;
  auto store = NewFileVectorStoreWithOptions(dir.File("vectors"), {.sync_every = 1000, .file_system = &fs});
  ASSERT_TRUE(store.ok());
  ServiceDeps deps;
  deps.vector_store = *store;
  auto s = testing::MustOpen(FileOptions(dir), deps);
  ASSERT_TRUE(s->AddVectors({{"a", {1}, {}}, {"b", {2}, {}}}).ok());
  ASSERT_TRUE(s->Checkpoint().ok());
  EXPECT_EQ(fs.Count(FileOp::kSync, "vectors.dat"), 0);  // the store's own cadence, not the WAL's
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(fs.Count(FileOp::kSync, "vectors.dat"), 1);
  EXPECT_TRUE((*store)->GetVectorReadOnly32("a").error().Is(ErrFileClosed));
  EXPECT_EQ(BytesIn(dir.File("wal.log")), 0u);  // only metadata effects pass through it, emptied at close
  EXPECT_FALSE(std::filesystem::exists(dir.File("snapshot.json")));
}

TEST(FileStoreService, AnUnreadableRecordFailsTheStart) {
  TempDir dir;
  {
    auto s = testing::MustOpen(FileOptions(dir));
    ASSERT_TRUE(s->AddVectors({{"a", {1}, {}}, {"b", {2}, {}}}).ok());
  }
  FaultFileSystem fs;
  auto store = NewFileVectorStoreWithOptions(dir.File("vectors"), {.file_system = &fs});
  ASSERT_TRUE(store.ok());
  fs.Inject({.op = FileOp::kRead, .path = "vectors.dat", .errnum = EIO});
  ServiceDeps deps;
  deps.vector_store = *store;
  auto s = NewServiceWithDeps(FileOptions(dir), deps);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().code(), ErrorCode::kIOError);
  EXPECT_NE(s.error().message().find("read"), std::string::npos) << s.error().message();
}

// A page whose vector the store cannot read is an error when checked, not a
// page without it; the unchecked page still leaves the vector out.
TEST(FileStoreService, ACheckedPageReportsAnUnreadableVector) {
  TempDir dir;
  {
    auto s = testing::MustOpen(FileOptions(dir));
    ASSERT_TRUE(s->AddVectors({{"a", {1}, {}}, {"b", {2}, {}}, {"c", {3}, {}}}).ok());
  }
  FaultFileSystem fs;
  auto store = NewFileVectorStoreWithOptions(dir.File("vectors"), {.file_system = &fs});
  ASSERT_TRUE(store.ok());
  ServiceDeps deps;
  deps.vector_store = *store;
  auto s = testing::MustOpen(FileOptions(dir), deps);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->ListVectorsPageChecked({"", 10, false})->vectors.size(), 3u);

  fs.Inject({.op = FileOp::kRead, .path = "vectors.dat", .times = -1});
  Result<ListVectorsPage> page = s->ListVectorsPageChecked({"", 10, false});
  ASSERT_FALSE(page.ok());
  EXPECT_EQ(page.error().code(), ErrorCode::kIOError) << page.error().message();
  EXPECT_LT(s->ListVectorsPage({"", 10, false}).vectors.size(), 3u);
  // The IDs alone need no record read.
  page = s->ListVectorsPageChecked({"", 10, true});
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_EQ(page->vectors.size(), 3u);
}

// A record garbled while the service runs fails every search that reads
// it from the store, where each once answered without the vector: another
// metric (the listing), its per-metric ANN index (built from the store),
// a metadata filter (the candidates read one by one, through the read
// cache or not) and the ANN index whose distances are re-scored from the
// store (IVF). The service is reopened first, so that no cache holds the
// values.
TEST(FileStoreService, ADamagedRecordFailsEverySearchThatReadsIt) {
  const std::map<std::string, std::string> tagged = {{"k", "v"}};
  StructuredFilter by_tag;
  by_tag.metadata = tagged;
  struct Case {
    const char* name;
    std::function<void(ServiceOptions&)> configure;
    std::function<Result<std::vector<SearchResult>>(Service&)> search;
  };
  const Case cases[] = {
      {"another metric", [](ServiceOptions&) {},
       [](Service& s) { return s.SearchFilteredMetric({0, 1}, 3, nullptr, "cosine"); }},
      {"another metric, ANN", [](ServiceOptions& o) { o.search_mode = "ann"; },
       [](Service& s) { return s.SearchFilteredMetric({0, 1}, 3, nullptr, "cosine"); }},
      {"metadata filter", [](ServiceOptions&) {},
       [&](Service& s) { return s.SearchStructured({0, 1}, 3, by_tag, "l2"); }},
      {"metadata filter, read cache", [](ServiceOptions& o) { o.cache = CacheOptions{.enabled = true}; },
       [&](Service& s) { return s.SearchStructured({0, 1}, 3, by_tag, "l2"); }},
      {"ANN re-scored from the store",
       [](ServiceOptions& o) {
         o.search_mode = "ann";
         o.ann_builder = [](const std::vector<index::Vector>& vs) -> Result<std::shared_ptr<ann::ApproximateIndex>> {
           auto built = ann::BuildIVFANNIndex(vs, 1, 1);
           if (!built.ok()) return built.error();
           return std::shared_ptr<ann::ApproximateIndex>(std::move(*built));
         };
       },
       [](Service& s) { return s.Search({0, 1}, 3); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ServiceOptions o = FileOptions(dir);
    c.configure(o);
    {
      auto s = testing::MustOpen(o);
      ASSERT_TRUE(s);
      // One write each: b's record starts at 22, its length field first.
      for (const auto& [id, values] : std::vector<std::pair<std::string, std::vector<double>>>{
               {"a", {1, 0}}, {"b", {0, 1}}, {"c", {1, 1}}}) {
        ASSERT_TRUE(s->AddVectorWithMetadata(id, values, tagged).ok()) << id;
      }
      ASSERT_TRUE(s->Close().ok());
    }
    auto s = testing::MustOpen(o);
    ASSERT_TRUE(s);
    const std::string data = dir.File("vectors/vectors.dat");
    std::string bytes = brindlow::testing::ReadBytes(data);
    ASSERT_EQ(bytes.size(), 66u);
    bytes[22] ^= 0x04;
    brindlow::testing::WriteBytes(data, bytes);

    Result<std::vector<SearchResult>> hits = c.search(*s);
    if (hits.ok()) {
      ADD_FAILURE() << "answered " << hits->size() << " results";
      continue;
    }
    EXPECT_EQ(hits.error().code(), ErrorCode::kDataLoss) << hits.error().message();
    EXPECT_NE(hits.error().message().find(data + ": record at offset 22: "), std::string::npos)
        << hits.error().message();
  }
}

TEST(FileStoreService, RestorePassesOverVectorsItCannotServe) {
  struct Case {
    const char* name;
    std::vector<index::Vector> stored;
    int64_t ann_nodes;
    std::vector<std::string> served;  // GetVector finds them
  };
  // Vectors above the dimension limit fail the start instead
  // (ServiceRestore.ALowerDimensionLimitFailsTheStart).
  const Case cases[] = {
      {"no ID, no values, not finite",
       {{"good", {1, 2}, {}}, {" ", {3, 4}, {}}, {"empty", {}, {}}, {"nan", {std::nan(""), 1}, {}}, {"near", {1, 3}, {}}},
       2,
       {"good", "near"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto store = NewFileVectorStoreWithOptions(dir.File("vectors"), {});
      ASSERT_TRUE(store.ok());
      ASSERT_TRUE((*store)->UpsertVectors(c.stored).ok());
    }
    auto s = testing::MustOpen(FileOptions(dir, "file", "ann"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Stats().ann_nodes, c.ann_nodes);
    for (const std::string& id : c.served) EXPECT_TRUE(s->GetVector(id).ok()) << id;
  }
}

TEST(FileStoreService, BlankPathMeansTheDefaultDirectory) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  {
    ServiceOptions o = FileOptions(dir);
    o.vector_path = "  ";
    auto s = testing::MustOpen(o);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->AddVector("a", {1}).ok());
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(std::filesystem::exists(dir.File("data/vectors/vectors.dat")));
}

}  // namespace
}  // namespace brindlow::core
