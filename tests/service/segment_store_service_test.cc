// The service on the segment store ("segment" or "segmented"), with the
// record locations in memory and in a table: writes replace, reads and
// pages come from the store, a restart rebuilds the segmented ANN index,
// and a failing batch leaves every vector it replaced as it was.
#include <bit>
#include <filesystem>
#include <random>

#include "base/file_util.h"
#include "fmt/format.h"
#include "core/storage/segment_vector_store.h"
#include "core/service/internal/store_backed_index.h"
#include "index/ann/segmented/segmented_index.h"
#include "index/index.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::MustOpen;
using testing::SmallOptions;
using testing::SpyANN;
using testing::TempDir;

struct Mode {
  uint64_t capacity;
  std::string search;
  friend void PrintTo(const Mode& m, std::ostream* os) { *os << m.capacity << " " << m.search; }
};

std::string ModeName(const ::testing::TestParamInfo<Mode>& info) {
  return (info.param.capacity == 0 ? "Memory" : "Table") + std::string(info.param.search == "ann" ? "ANN" : "Exact");
}

class SegmentService : public ::testing::TestWithParam<Mode> {
 protected:
  ServiceOptions Options(const TempDir& dir, std::string store = "segment") const {
    ServiceOptions o = SmallOptions(dir);
    o.vector_store = config::ParseStoreKind(store);
    o.vector_path = dir.File("vectors");
    o.location_index_capacity = GetParam().capacity;
    o.search_mode = GetParam().search;
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, SegmentService,
                         ::testing::Values(Mode{0, "exact"}, Mode{0, "ann"}, Mode{64, "exact"}, Mode{64, "ann"}),
                         ModeName);

std::vector<std::string> IDsOf(const std::vector<index::Vector>& vs) {
  std::vector<std::string> ids;
  for (const auto& v : vs) ids.push_back(v.id);
  return ids;
}

// Checks what the service serves after the writes of ServesWritesAndRestarts.
void ExpectServed(Service& s) {
  EXPECT_EQ(s.GetVector("a")->values, (std::vector<double>{5, 5, 0}));
  EXPECT_EQ(s.GetVector("d")->values, (std::vector<double>{0.5, 0.25, 1}));
  EXPECT_TRUE(s.GetVector("b").error().Is(index::ErrVectorNotFound));
  EXPECT_EQ(*s.VectorCount(), 3);
  EXPECT_EQ(IDsOf(s.ListVectors()), (std::vector<std::string>{"a", "c", "d"}));

  ListVectorsPage first = s.ListVectorsPage({.after_id = "", .limit = 2});
  EXPECT_EQ(IDsOf(first.vectors), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(first.next_cursor, "c");
  ListVectorsPage second = s.ListVectorsPage({.after_id = first.next_cursor, .limit = 2});
  EXPECT_EQ(IDsOf(second.vectors), (std::vector<std::string>{"d"}));
  EXPECT_EQ(second.next_cursor, "");

  // The replaced vector is found once, at its new distance.
  auto hits = s.Search({5, 5, 0}, 3);
  ASSERT_TRUE(hits.ok()) << hits.error().message();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].id, "a");
  EXPECT_EQ((*hits)[0].distance, 0);
  EXPECT_NE((*hits)[1].id, "a");
  EXPECT_NE((*hits)[2].id, "a");
}

TEST_P(SegmentService, ServesWritesAndRestarts) {
  TempDir dir;
  {
    auto s = MustOpen(Options(dir, " Segmented "));
    ASSERT_TRUE(s);
    EXPECT_NE(dynamic_cast<ann::SegmentedIndex*>(Internals(*s).ann().Current().get()), nullptr);
    ASSERT_TRUE(s->AddVectors({{"a", {1, 0, 0}, {}}, {"b", {0, 1, 0}, {}}, {"c", {0, 0, 1}, {}}}).ok());
    ASSERT_TRUE(s->AddVectors32({{"d", {0.5f, 0.25f, 1}}}).ok());
    // An add of a stored ID replaces it.
    ASSERT_TRUE(s->AddVector("a", {5, 5, 0}).ok());
    ASSERT_TRUE(s->DeleteVector("b").ok());
    ExpectServed(*s);
    // Every change went to the store's delta log, and no vector to the WAL.
    std::vector<std::string> changes;
    ASSERT_TRUE(s->ReplayDeltasSince(0, [&](const DeltaRecord& r) {
                   changes.push_back((r.deleted ? "-" : "+") + r.vector_id);
                   return Error();
                 }).ok());
    EXPECT_EQ(changes, (std::vector<std::string>{"+a", "+b", "+c", "+d", "+a", "-b"}));
    EXPECT_EQ(s->CurrentDeltaOffset(), 6u);
    ASSERT_TRUE(s->Close().ok());
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("snapshot.json")));
  EXPECT_TRUE(std::filesystem::exists(dir.File("vectors/manifest.json")));

  auto s = MustOpen(Options(dir));
  ASSERT_TRUE(s);
  ExpectServed(*s);
  EXPECT_NE(dynamic_cast<ann::SegmentedIndex*>(Internals(*s).ann().Current().get()), nullptr);
  // Installed from the checkpoint the close wrote: one live node per vector.
  const ServiceStats st = s->Stats();
  EXPECT_TRUE(st.ann_checkpoint_loaded);
  EXPECT_EQ(st.ann_nodes - st.ann_deleted, 3);
}

TEST_P(SegmentService, FailingBatchPutsBackWhatItReplaced) {
  struct Case {
    std::string name;
    std::function<Error(Service&)> add;
  };
  const Case cases[] = {
      {"double", [](Service& s) { return s.AddVectors({{"a", {9, 9, 9}, {}}, {"n", {1, 1, 1}, {}}}); }},
      {"float32", [](Service& s) { return s.AddVectors32({{"a", {9, 9, 9}}, {"n", {1, 1, 1}}}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto spy = std::make_shared<SpyANN>();
    auto s = MustOpen(Options(dir), ServiceDeps{.ann_index = spy});
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->AddVectors({{"a", {1, 2, 3}, {}}, {"b", {4, 5, 6}, {}}}).ok());
    spy->fail_add_at = spy->adds + 2;  // the new vector of the next batch
    Error err = c.add(*s);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(s->GetVector("a")->values, (std::vector<double>{1, 2, 3}));
    EXPECT_TRUE(s->GetVector("n").error().Is(index::ErrVectorNotFound));
    EXPECT_EQ(IDsOf(s->ListVectors()), (std::vector<std::string>{"a", "b"}));
    // The ANN index has a's earlier values back and no n.
    ASSERT_EQ(spy->live.size(), 2u);
    EXPECT_EQ(spy->live.begin()->second, (std::vector<double>{1, 2, 3}));
    ASSERT_TRUE(s->Close().ok());

    // What the store holds after the rollback is what a restart serves.
    auto again = MustOpen(Options(dir));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetVector("a")->values, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(*again->VectorCount(), 2);
  }
}

TEST_P(SegmentService, StagedBatchesReplaceStoredIDs) {
  TempDir dir;
  ServiceOptions o = Options(dir);
  o.ann_staged_ingest_min_batch = 2;
  auto s = MustOpen(o);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AddVectors({{"a", {1, 0, 0}, {}}, {"b", {0, 1, 0}, {}}}).ok());
  // Each batch holds a stored ID; a publication would refuse it.
  ASSERT_TRUE(s->AddVectors({{"a", {3, 3, 0}, {}}, {"c", {0, 0, 1}, {}}}).ok());
  ASSERT_TRUE(s->AddVectors32({{"b", {0, 3, 3}}, {"d", {1, 1, 1}}}).ok());
  // A batch that repeats an ID within itself, the later entry winning.
  ASSERT_TRUE(s->AddVectors32({{"e", {2, 0, 2}}, {"e", {2, 2, 2}}}).ok());
  EXPECT_EQ(s->GetVector("e")->values, (std::vector<double>{2, 2, 2}));
  for (const auto& [query, want] : std::vector<std::pair<std::vector<double>, std::string>>{
           {{3, 3, 0}, "a"}, {{0, 3, 3}, "b"}, {{2, 2, 2}, "e"}}) {
    auto hits = s->Search(query, 5);
    ASSERT_TRUE(hits.ok()) << hits.error().message();
    ASSERT_EQ(hits->size(), 5u);
    EXPECT_EQ((*hits)[0].id, want);
    EXPECT_EQ((*hits)[0].distance, 0);
    std::set<std::string> distinct;
    for (const SearchResult& h : *hits) distinct.insert(h.id);
    EXPECT_EQ(distinct.size(), 5u);
  }
}

TEST_P(SegmentService, AnUnreadableSegmentFailsTheStartAndTheExactSearch) {
  TempDir dir;
  {
    auto s = MustOpen(Options(dir));
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->AddVectors({{"a", {1, 0, 0}, {}}}).ok());
    ASSERT_TRUE(s->AddVectors({{"b", {0, 1, 0}, {}}}).ok());
    std::filesystem::remove(dir.File("vectors/segment-00000000000000000001.dat"));
    if (GetParam().search == "exact") {
      auto hits = s->Search({1, 0, 0}, 2);
      ASSERT_FALSE(hits.ok());
      EXPECT_TRUE(hits.error().Is(ErrNotExist)) << hits.error().message();
    }
    // The close cannot save the checkpoint of the changed index: the store
    // lacks a file it lists.
    Error closed = s->Close();
    EXPECT_TRUE(closed.Is(ErrNotExist)) << closed.message();
  }
  auto s = NewServiceWithDeps(Options(dir), {});
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(ErrNotExist)) << s.error().message();
}

// The exact scan reads each stored list in place from the segment files,
// whatever byte alignment its ID's length gives it, and keeps its work list
// between searches: it must give the memory store's answers bit for bit, in
// the same order, before and after later commits, deletes and a restart.
TEST(SegmentServiceTest, ExactSearchMatchesTheMemoryStoreBitForBit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-4, 4);
  auto random_list = [&] {
    std::vector<double> v(7);  // a tail past the last group of four
    for (double& x : v) x = value(rng);
    return v;
  };
  std::vector<index::Vector> first, second;
  for (int i = 0; i < 48; i++) {
    // IDs of 1 to 8 bytes put the values at every alignment in a file.
    std::string id = fmt::format("{:0>{}}", i, 1 + i % 8);
    first.push_back({id, random_list(), {}});
  }
  // Ties: equal lists under different IDs are ordered by ID.
  first.push_back({"tie-b", first[3].values, {}});
  first.push_back({"tie-a", first[3].values, {}});
  for (int i = 0; i < 12; i++) second.push_back({fmt::format("{:0>{}}", i * 4, 1 + (i * 4) % 8), random_list(), {}});
  second.push_back({"new", random_list(), {}});
  std::vector<std::vector<double>> queries{first[3].values, second[0].values};
  for (int q = 0; q < 6; q++) queries.push_back(random_list());

  for (uint64_t capacity : {uint64_t{0}, uint64_t{256}}) {
    SCOPED_TRACE(capacity);
    TempDir seg_dir, mem_dir;
    ServiceOptions seg_opts = SmallOptions(seg_dir);
    seg_opts.vector_store = config::ParseStoreKind("segment");
    seg_opts.vector_path = seg_dir.File("vectors");
    seg_opts.location_index_capacity = capacity;
    seg_opts.search_mode = "exact";
    ServiceOptions mem_opts = SmallOptions(mem_dir);
    mem_opts.search_mode = "exact";
    auto seg = MustOpen(seg_opts);
    auto mem = MustOpen(mem_opts);
    ASSERT_TRUE(seg && mem);
    auto expect_same = [&](const char* when) {
      SCOPED_TRACE(when);
      for (size_t q = 0; q < queries.size(); q++) {
        auto got = seg->Search(queries[q], 10);
        auto want = mem->Search(queries[q], 10);
        ASSERT_TRUE(got.ok()) << got.error().message();
        ASSERT_TRUE(want.ok()) << want.error().message();
        ASSERT_EQ(got->size(), want->size()) << "query " << q;
        for (size_t i = 0; i < got->size(); i++) {
          EXPECT_EQ((*got)[i].id, (*want)[i].id) << "query " << q << " rank " << i;
          EXPECT_EQ(std::bit_cast<uint64_t>((*got)[i].distance), std::bit_cast<uint64_t>((*want)[i].distance))
              << "query " << q << " rank " << i;
        }
      }
    };
    for (Service* s : {seg.get(), mem.get()}) ASSERT_TRUE(s->AddVectors(first).ok());
    expect_same("first commit");
    expect_same("again, from the kept work list");
    // New values under stored IDs (the memory store's service refuses a
    // stored ID, so each goes first), a new ID and deletes: the kept list
    // must not serve.
    for (Service* s : {seg.get(), mem.get()}) {
      for (const index::Vector& v : second) {
        if (v.id != "new") {
          ASSERT_TRUE(s->DeleteVector(v.id).ok()) << v.id;
        }
      }
      ASSERT_TRUE(s->AddVectors(second).ok());
      ASSERT_TRUE(s->DeleteVector("tie-a").ok());
      ASSERT_TRUE(s->DeleteVector(first[5].id).ok());
    }
    expect_same("after replacements and deletes");
    ASSERT_TRUE(seg->Close().ok());
    seg = MustOpen(seg_opts);
    ASSERT_TRUE(seg);
    expect_same("after a restart");
  }
}

TEST(SegmentServiceTest, FactoryOpensTheSegmentStoreForBothNames) {
  for (const std::string mode : {"segment", " SEGMENTED "}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    auto store = NewDefaultVectorStoreWithLocationCapacity(config::ParseStoreKind(mode), dir.File("v"), {}, 0, 16);
    ASSERT_TRUE(store.ok()) << store.error().message();
    EXPECT_TRUE((*store)->IsPersistent());
    EXPECT_TRUE((*store)->Capabilities().Has(StoreCapability::kRange32));
    ASSERT_TRUE((*store)->UpsertVector({"a", {1}, {}}).ok());
    EXPECT_TRUE(std::filesystem::exists(dir.File("v/segment-00000000000000000001.dat")));
    // The capacity reached the store: its table holds the locations.
    EXPECT_TRUE(std::filesystem::exists(dir.File("v/locations.hash")));
    ASSERT_TRUE((*store)->Close().ok());
  }
}

TEST(SegmentServiceTest, AnInjectedIndexGivesWayToTheStoreView) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir.File("vectors");
  auto injected = std::make_shared<index::Index>();
  auto s = MustOpen(o, ServiceDeps{.index = injected});
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->AddVector("a", {1, 2}).ok());
  ASSERT_TRUE(s->AddVector("a", {3, 4}).ok());  // replaced, not refused as a duplicate
  EXPECT_EQ(s->GetVector("a")->values, (std::vector<double>{3, 4}));
  EXPECT_TRUE(injected->ListVectors().empty());
}

}  // namespace
}  // namespace brindlow::core
