// A segment-store service restarts from its ANN checkpoint and recovery
// index instead of rebuilding, and rebuilds whenever they do not fit.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>

#include "common/file_bytes.h"
#include "core/service/internal/ann_checkpoint.h"
#include "core/storage/memory_id_resolver.h"
#include "core/storage/segment_vector_store.h"
#include "index/ann/segmented/segmented_index.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using brindlow::testing::ReadBytes;
using brindlow::testing::WriteBytes;
using testing::SmallOptions;
using testing::TempDir;

constexpr int kVectors = 60;

ServiceOptions SegmentOptions(const TempDir& dir, uint64_t capacity) {
  ServiceOptions o = SmallOptions(dir);
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir.File("vectors");
  o.location_index_capacity = capacity;
  o.search_mode = "ann";
  o.ann_segment_max_nodes = 16;  // sealed segments and a delta
  o.ann_options.seed = 5;
  return o;
}

std::vector<double> ValuesOf(int i) {
  std::mt19937 rng(static_cast<uint32_t>(i));
  std::uniform_real_distribution<double> d(-1, 1);
  return {d(rng), d(rng), d(rng), d(rng)};
}

// Writes the vectors in a few batches, updates one and deletes one.
void Ingest(Service& s) {
  for (int b = 0; b < kVectors; b += 20) {
    std::vector<index::Vector> batch;
    for (int i = b; i < b + 20; i++) batch.push_back({"v" + std::to_string(i), ValuesOf(i), {}});
    ASSERT_TRUE(s.AddVectors(batch).ok());
  }
  // The update tombstones the sealed copy: one live node per stored vector.
  ASSERT_TRUE(s.AddVector("v3", ValuesOf(1000)).ok());
  ASSERT_TRUE(s.DeleteVector("v7").ok());
}

std::vector<std::vector<std::string>> Answers(Service& s) {
  std::vector<std::vector<std::string>> out;
  for (int q = 0; q < 8; q++) {
    auto hits = s.Search(ValuesOf(500 + q), 5);
    EXPECT_TRUE(hits.ok());
    std::vector<std::string> ids;
    if (hits.ok()) {
      for (const SearchResult& h : *hits) ids.push_back(h.id);
    }
    out.push_back(std::move(ids));
  }
  return out;
}

// Opens the service with the start-up trace on and returns what it printed.
std::unique_ptr<Service> OpenTraced(ServiceOptions o, std::string* trace, ServiceDeps deps = {}) {
  ::setenv("VECTOR_DB_STARTUP_TRACE", "true", 1);
  ::testing::internal::CaptureStderr();
  auto s = testing::MustOpen(std::move(o), std::move(deps));
  *trace = ::testing::internal::GetCapturedStderr();
  ::unsetenv("VECTOR_DB_STARTUP_TRACE");
  return s;
}

bool Has(const std::string& trace, std::string_view phase) {
  return trace.find("brindlow startup phase=" + std::string(phase) + " ") != std::string::npos;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

class CheckpointModes : public ::testing::TestWithParam<uint64_t> {};

INSTANTIATE_TEST_SUITE_P(Modes, CheckpointModes, ::testing::Values(0, 256),
                         [](const auto& info) { return info.param == 0 ? "Memory" : "Table"; });

TEST_P(CheckpointModes, RestartLoadsTheCheckpointAndAnswersAsBefore) {
  TempDir dir;
  std::vector<std::vector<std::string>> before;
  {
    auto s = testing::MustOpen(SegmentOptions(dir, GetParam()));
    ASSERT_TRUE(s);
    Ingest(*s);
    ASSERT_TRUE(s->Checkpoint().ok());
    before = Answers(*s);
    ASSERT_TRUE(s->Close().ok());
  }
  EXPECT_TRUE(std::filesystem::exists(dir.File("vectors/ann-checkpoint.bin")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("vectors/locations.idx")));
  std::string trace;
  auto s = OpenTraced(SegmentOptions(dir, GetParam()), &trace);
  ASSERT_TRUE(s);
  const ServiceStats st = s->Stats();
  EXPECT_TRUE(st.ann_checkpoint_loaded);
  EXPECT_EQ(st.ann_nodes - st.ann_deleted, kVectors - 1);
  EXPECT_TRUE(Has(trace, "ann-checkpoint-map-parse")) << trace;
  // The table mode trusts its table; the memory mode loads the saved index.
  EXPECT_EQ(Has(trace, "segment-recovery-read"), GetParam() == 0) << trace;
  EXPECT_EQ(Has(trace, "segment-recovery-map"), GetParam() == 0) << trace;
  EXPECT_EQ(Answers(*s), before);
  const std::vector<double> updated = ValuesOf(1000);
  std::vector<double> narrowed;
  for (double x : updated) narrowed.push_back(static_cast<float>(x));
  EXPECT_EQ(s->GetVector("v3")->values, narrowed);
  EXPECT_TRUE(s->GetVector("v7").error().Is(index::ErrVectorNotFound));
  // The restored mapping goes on above the largest saved internal ID.
  ASSERT_TRUE(s->AddVector("new", ValuesOf(2000)).ok());
  auto hits = s->Search(ValuesOf(2000), 1);
  ASSERT_TRUE(hits.ok());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].id, "new");
}

// With the read cache in front of the store the checkpoint is written and
// loaded the same way: the cache forwards the recovery index and the
// fingerprint walks reach the store beneath it.
class CheckpointThroughCache : public ::testing::TestWithParam<uint64_t> {};

INSTANTIATE_TEST_SUITE_P(Modes, CheckpointThroughCache, ::testing::Values(0, 256),
                         [](const auto& info) { return info.param == 0 ? "Memory" : "Table"; });

TEST_P(CheckpointThroughCache, RestartLoadsTheCheckpointAndAnswersAsBefore) {
  TempDir dir;
  ServiceOptions o = SegmentOptions(dir, GetParam());
  o.cache.enabled = true;
  std::vector<std::vector<std::string>> before;
  {
    auto s = testing::MustOpen(o);
    ASSERT_TRUE(s);
    Ingest(*s);
    ASSERT_TRUE(s->GetVector("v3").ok());  // an entry in the cache when the checkpoint is taken
    ASSERT_TRUE(s->Checkpoint().ok());
    before = Answers(*s);
    ASSERT_TRUE(s->Close().ok());
  }
  std::string trace;
  auto s = OpenTraced(o, &trace);
  ASSERT_TRUE(s);
  const ServiceStats st = s->Stats();
  EXPECT_TRUE(st.ann_checkpoint_loaded) << trace;
  EXPECT_EQ(st.ann_nodes - st.ann_deleted, kVectors - 1);
  EXPECT_EQ(Has(trace, "segment-recovery-map"), GetParam() == 0) << trace;
  EXPECT_EQ(Answers(*s), before);
  EXPECT_TRUE(s->GetVector("v7").error().Is(index::ErrVectorNotFound));
}

// A resolver that refuses every restore.
class RefusingResolver final : public IDResolver {
 public:
  ResolverCapabilities Capabilities() const override { return inner_.Capabilities(); }
  Result<int64_t> AssignID(std::string_view id) override { return inner_.AssignID(id); }
  Result<std::optional<std::string>> LookupID(int64_t internal) const override { return inner_.LookupID(internal); }
  Error RemoveID(std::string_view id) override { return inner_.RemoveID(id); }
  Result<std::optional<int64_t>> LookupExternalID(std::string_view id) const override {
    return inner_.LookupExternalID(id);
  }
  Error MergeIDMappings(std::span<const IDMappingEntry> e) override { return inner_.MergeIDMappings(e); }
  Result<std::vector<std::string>> MergeIDMappingsTracked(std::span<const IDMappingEntry> e) override {
    return inner_.MergeIDMappingsTracked(e);
  }
  Error Restore(const absl::flat_hash_map<std::string, int64_t>&) override { return kRefused; }
  Error RestoreEntries(std::span<const IDResolverEntry>) override { return kRefused; }
  Result<std::vector<IDResolverEntry>> SnapshotSorted() const override { return inner_.SnapshotSorted(); }
  Error Close() override { return inner_.Close(); }

 private:
  const Error kRefused = Error::New(ErrorCode::kInternal, "restore refused");
  MemoryIDResolver inner_;
};

// Each of these makes the start rebuild (or re-quantise) as it should, and
// the service then answers from the stored vectors.
TEST_P(CheckpointModes, CheckpointsThatDoNotFitAreRebuilt) {
  struct Case {
    std::string name;
    // Changes the files, the options or the parts between the two starts.
    std::function<void(const TempDir&, ServiceOptions&, ServiceDeps&)> change;
    bool loaded;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const TempDir&, ServiceOptions&, ServiceDeps&) {}, true},
      {"a value changed behind its back",
       [this](const TempDir& d, ServiceOptions&, ServiceDeps&) {
         auto store = NewSegmentVectorStore(d.File("vectors"), {.location_capacity = GetParam()});
         ASSERT_TRUE(store.ok());
         ASSERT_TRUE((*store)->UpsertVector({"v1", ValuesOf(3000), {}}).ok());
         ASSERT_TRUE((*store)->Close().ok());
       },
       false},
      {"quantisation switched on",
       [](const TempDir&, ServiceOptions& o, ServiceDeps&) { o.ann_options.quantize_segments = true; }, true},
      {"the resolver refuses the restore",
       [](const TempDir&, ServiceOptions&, ServiceDeps& deps) { deps.id_resolver = std::make_shared<RefusingResolver>(); },
       false},
      {"checkpoint damaged",
       [](const TempDir& d, ServiceOptions&, ServiceDeps&) {
         std::string f = ReadBytes(d.File("vectors/ann-checkpoint.bin"));
         f[f.size() / 2] ^= 1;
         WriteBytes(d.File("vectors/ann-checkpoint.bin"), f);
       },
       false},
      {"legacy JSON missing an ID",
       [](const TempDir& d, ServiceOptions&, ServiceDeps&) {
         Result<ParsedANNCheckpoint> p =
             ParseANNCheckpointBinaryFile(*FileSystem::Default(), d.File("vectors/ann-checkpoint.bin"));
         ASSERT_TRUE(p.ok());
         std::string ids;
         for (const IDResolverEntry& e : p->entries) {
           if (e.id == "v0") continue;
           ids += (ids.empty() ? "\"" : ",\"") + e.id + "\":" + std::to_string(e.internal_id);
         }
         const std::string json = R"({"version":1,"fingerprint":")" + p->fingerprint + R"(","ids":{)" + ids +
                                  R"(},"index":)" + *p->index->MarshalBinary() + "}";
         (void)p->index->Close();
         WriteBytes(d.File("vectors/ann-checkpoint.json"), json);
         std::filesystem::remove(d.File("vectors/ann-checkpoint.bin"));
       },
       false},
      {"legacy JSON whole",
       [](const TempDir& d, ServiceOptions&, ServiceDeps&) {
         Result<ParsedANNCheckpoint> p =
             ParseANNCheckpointBinaryFile(*FileSystem::Default(), d.File("vectors/ann-checkpoint.bin"));
         ASSERT_TRUE(p.ok());
         std::string ids;
         for (const IDResolverEntry& e : p->entries) {
           ids += (ids.empty() ? "\"" : ",\"") + e.id + "\":" + std::to_string(e.internal_id);
         }
         const std::string json = R"({"version":1,"fingerprint":")" + p->fingerprint + R"(","ids":{)" + ids +
                                  R"(},"index":)" + *p->index->MarshalBinary() + "}";
         (void)p->index->Close();
         WriteBytes(d.File("vectors/ann-checkpoint.json"), json);
         std::filesystem::remove(d.File("vectors/ann-checkpoint.bin"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto s = testing::MustOpen(SegmentOptions(dir, GetParam()));
      ASSERT_TRUE(s);
      Ingest(*s);
      ASSERT_TRUE(s->Checkpoint().ok());
      ASSERT_TRUE(s->Close().ok());
    }
    ServiceOptions o = SegmentOptions(dir, GetParam());
    ServiceDeps deps;
    c.change(dir, o, deps);
    auto s = testing::MustOpen(o, std::move(deps));
    ASSERT_TRUE(s);
    const ServiceStats st = s->Stats();
    EXPECT_EQ(st.ann_checkpoint_loaded, c.loaded);
    EXPECT_EQ(st.ann_nodes - st.ann_deleted, kVectors - 1);
    if (c.name == "quantisation switched on") {
      EXPECT_FALSE(Internals(*s).ann().Current()->ExactDistances());
    }
    // Every stored vector is found by the index as itself.
    for (int i : {0, 1, 3, 40, 59}) {
      const std::vector<double> v = s->GetVector("v" + std::to_string(i))->values;
      auto hits = s->Search(v, 1);
      ASSERT_TRUE(hits.ok());
      ASSERT_FALSE(hits->empty());
      EXPECT_EQ((*hits)[0].id, "v" + std::to_string(i));
    }
  }
}

// A checkpoint file that is there but cannot be used is thrown away with
// one line naming it and the reason; a missing one is no news.
TEST(CheckpointStart, AnUnusableCheckpointFileIsLogged) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> change;
    std::string reason;  // "" wants no line
  };
  const std::vector<Case> cases = {
      {"a byte of the index changed",
       [](const std::string& path) {
         std::string f = ReadBytes(path);
         f[f.size() - 40] ^= 1;
         WriteBytes(path, f);
       },
       "digest does not match the contents: unexpected EOF"},
      {"cut short", [](const std::string& path) { WriteBytes(path, ReadBytes(path).substr(0, 20)); },
       "shorter than a checkpoint can be: unexpected EOF"},
      {"another kind of file",
       [](const std::string& path) { WriteBytes(path, "#!/bin/sh\n" + std::string(100, '#') + "\n"); },
       "not an ANN checkpoint: unexpected EOF"},
      {"missing", [](const std::string& path) { std::filesystem::remove(path); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto s = testing::MustOpen(SegmentOptions(dir, 0));
      ASSERT_TRUE(s);
      Ingest(*s);
      ASSERT_TRUE(s->Checkpoint().ok());
      ASSERT_TRUE(s->Close().ok());
    }
    const std::string path = dir.File("vectors/ann-checkpoint.bin");
    c.change(path);
    ::testing::internal::CaptureStderr();
    auto s = testing::MustOpen(SegmentOptions(dir, 0));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s);
    const ServiceStats st = s->Stats();
    EXPECT_FALSE(st.ann_checkpoint_loaded);
    EXPECT_EQ(st.ann_nodes - st.ann_deleted, kVectors - 1);
    const std::string prefix = "vector service: ANN checkpoint ";
    size_t lines = 0;
    for (size_t at = 0; (at = log.find(prefix, at)) != std::string::npos; at += prefix.size()) lines++;
    if (c.reason.empty()) {
      EXPECT_EQ(lines, 0u) << log;
      continue;
    }
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find(prefix + path + " not used, the index is rebuilt: " + c.reason + "\n"), std::string::npos)
        << log;
  }
}

// Trusted saved locations that lack a vector make the fingerprint differ:
// the start rebuilds them from the segments and the checkpoint then loads.
TEST(CheckpointStart, WrongSavedLocationsAreRebuiltAndTheCheckpointLoads) {
  TempDir dir;
  {
    auto s = testing::MustOpen(SegmentOptions(dir, 0));
    Ingest(*s);
    ASSERT_TRUE(s->Checkpoint().ok());
    ASSERT_TRUE(s->Close().ok());
  }
  // "locations.idx" loses its last entry and is signed again.
  const std::string path = dir.File("vectors/locations.idx");
  std::string f = ReadBytes(path);
  uint32_t segments = 0;
  std::memcpy(&segments, f.data() + 40, 4);
  size_t pos = 44 + 32 * size_t{segments};
  uint64_t count = 0;
  std::memcpy(&count, f.data() + pos, 8);
  const uint64_t fewer = count - 1;
  std::memcpy(f.data() + pos, &fewer, 8);
  pos += 8;
  for (uint64_t i = 0; i + 1 < count; i++) {
    uint32_t id_len = 0;
    std::memcpy(&id_len, f.data() + pos, 4);
    pos += 4 + id_len + 16;
  }
  std::string body = f.substr(0, pos);
  Sha256Sum sum = *Sha256Of(body);
  WriteBytes(path, body + std::string(reinterpret_cast<const char*>(sum.data()), sum.size()));

  auto s = testing::MustOpen(SegmentOptions(dir, 0));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->Stats().ann_checkpoint_loaded);
  EXPECT_EQ(*s->VectorCount(), kVectors - 1);
  for (int i : {0, 8, 59}) EXPECT_TRUE(s->GetVector("v" + std::to_string(i)).ok()) << i;
}

// Close writes the checkpoint only when the index changed since the last
// one or was rebuilt at start; Retire never does.
// search.ann_ef_search changed across a restart reaches the loaded index:
// searches take the configured beam width, not the one the checkpoint was
// saved with. Widths at or below 64 would not show (a search widens to at
// least 64), so both sides of the change are above it.
TEST(CheckpointStart, TheLoadedIndexSearchesWithTheConfiguredBeamWidth) {
  struct Case {
    int saved, configured;
  } cases[] = {{300, 100}, {100, 300}, {0, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.saved) + " -> " + std::to_string(c.configured));
    TempDir dir;
    ServiceOptions o = SegmentOptions(dir, 0);
    o.ann_options.ef_search = c.saved;
    {
      auto s = testing::MustOpen(o);
      Ingest(*s);
      ASSERT_TRUE(s->Close().ok());
    }
    o.ann_options.ef_search = c.configured;
    auto s = testing::MustOpen(o);
    ASSERT_TRUE(s->Stats().ann_checkpoint_loaded);
    std::shared_ptr<ann::ApproximateIndex> current = Internals(*s).ann().Current();
    ASSERT_TRUE(current->Capabilities().Has(ann::AnnCapability::kSegmentedSnapshot));
    EXPECT_EQ(static_cast<ann::SegmentedIndex&>(*current).ef_search(), c.configured);
    EXPECT_EQ(s->Stats().ann_ef_search, c.configured);
  }
}

TEST(CheckpointClose, WritesOnlyWhenTheIndexChanged) {
  TempDir dir;
  const std::string path = dir.File("vectors/ann-checkpoint.bin");
  {
    auto s = testing::MustOpen(SegmentOptions(dir, 0));
    Ingest(*s);
    ASSERT_TRUE(s->Close().ok());
  }
  ASSERT_TRUE(std::filesystem::exists(path));
  ino_t written = Inode(path);
  {
    // Loaded, unchanged: nothing to write, at the first close or a second.
    auto s = testing::MustOpen(SegmentOptions(dir, 0));
    EXPECT_TRUE(s->Stats().ann_checkpoint_loaded);
    ASSERT_TRUE(s->Close().ok());
    ASSERT_TRUE(s->Close().ok());
  }
  EXPECT_EQ(Inode(path), written);
  {
    // Changed, but retired: no checkpoint of a shard that goes away.
    auto s = testing::MustOpen(SegmentOptions(dir, 0));
    ASSERT_TRUE(s->AddVector("x", ValuesOf(77)).ok());
    ASSERT_TRUE(s->Retire().ok());
  }
  EXPECT_EQ(Inode(path), written);
  {
    // The retired change makes this start rebuild; its close then saves.
    auto s = testing::MustOpen(SegmentOptions(dir, 0));
    EXPECT_FALSE(s->Stats().ann_checkpoint_loaded);
    ASSERT_TRUE(s->Close().ok());
  }
  EXPECT_NE(Inode(path), written);
  written = Inode(path);
  {
    auto s = testing::MustOpen(SegmentOptions(dir, 0));
    EXPECT_TRUE(s->Stats().ann_checkpoint_loaded);
    ASSERT_TRUE(s->DeleteVector("x").ok());
    ASSERT_TRUE(s->Close().ok());
  }
  EXPECT_NE(Inode(path), written);
}

}  // namespace
}  // namespace brindlow::core
