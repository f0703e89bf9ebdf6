// The write path's all-or-nothing rule over every structure of a shard: a
// fault in any one of them makes the write fail and leaves the shard as it
// was before the call, in every structure and in the WAL. A batch of
// changes keeps the rule but for a memory store's log that refuses it: the
// change then stands and its lines are owed to the log.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "index/index.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::MustOpen;
using testing::SmallOptions;
using testing::SpyANN;
using testing::SpyPersistence;
using testing::SpyStore;
using testing::TempDir;

// An index view that replaces an ID it holds (as the segment store's view
// does), so that a write can replace a vector, and fails on demand.
class FaultyView final : public index::VectorIndexBase {
 public:
  Error AddVector(const index::Vector& v) override {
    if (v.id == fail_add_id) return Error::New(ErrorCode::kInternal, "view add failed");
    (void)inner.DeleteVector(v.id);
    return inner.AddVector(v);
  }
  Error DeleteVector(std::string_view id) override {
    if (fail_delete) return Error::New(ErrorCode::kInternal, "view delete failed");
    return inner.DeleteVector(id);
  }
  std::vector<index::Vector> ListVectors() const override { return inner.ListVectors(); }
  Error RangeVectors(absl::FunctionRef<bool(const index::Vector&)> fn) const override {
    return inner.RangeVectors(fn);
  }
  Result<index::Vector> SearchVector(std::string_view id) const override { return inner.SearchVector(id); }

  index::Index inner;
  std::string fail_add_id;
  bool fail_delete = false;
};

// The memory store whose next batch write fails once, after storing the
// first row (a disk that fills mid-write); with float32, it takes float32
// batches itself, as the segment store does.
class FaultyStore final : public SpyStore {
 public:
  explicit FaultyStore(bool float32) : float32_(float32) {}

  StoreCapabilities Capabilities() const override {
    const StoreCapabilities caps = SpyStore::Capabilities();
    return float32_ ? caps.With(StoreCapability::kFloat32BatchUpsert) : caps;
  }
  Error UpsertVectors(std::span<const index::Vector> vs) override {
    if (!fail_next_batch) return SpyStore::UpsertVectors(vs);
    fail_next_batch = false;
    if (!vs.empty()) (void)inner.UpsertVector(vs.front());
    return Error::New(ErrorCode::kIOError, "store batch write failed");
  }
  Error UpsertVectors32(std::span<const VectorBatch32> vs) override {
    std::vector<index::Vector> wide;
    for (const VectorBatch32& v : vs) wide.push_back({v.id, std::vector<double>(v.values.begin(), v.values.end()), {}});
    return UpsertVectors(wide);
  }

  bool fail_next_batch = false;

 private:
  const bool float32_;
};

class FaultyResolver final : public IDResolverBase {
 public:
  Result<int64_t> AssignID(std::string_view id) override {
    if (id == fail_assign_id) return Error::New(ErrorCode::kIOError, "resolver assign failed");
    return inner.AssignID(id);
  }
  Result<std::optional<std::string>> LookupID(int64_t internal) const override { return inner.LookupID(internal); }
  Error RemoveID(std::string_view id) override {
    if (fail_remove) return Error::New(ErrorCode::kIOError, "resolver remove failed");
    return inner.RemoveID(id);
  }

  MemoryIDResolver inner;
  std::string fail_assign_id;
  bool fail_remove = false;
};

// Everything a caller or a restart can see of the shard.
struct ShardState {
  std::map<std::string, std::vector<double>> store, view;
  std::vector<std::vector<double>> ann_rows;  // the main index's rows, by value
  std::vector<std::pair<std::string, double>> ann_hits, cosine_hits;
  std::map<std::string, Metadata> metadata;
  std::map<std::string, std::vector<std::string>> text_hits;
  std::vector<std::string> wal;

  bool operator==(const ShardState&) const = default;
};

std::vector<std::pair<std::string, double>> Hits(const Result<std::vector<SearchResult>>& r) {
  std::vector<std::pair<std::string, double>> out;
  if (!r.ok()) {
    out.emplace_back("error: " + r.error().message(), 0);
    return out;
  }
  for (const SearchResult& h : *r) out.emplace_back(h.id, h.distance);
  return out;
}

std::ostream& operator<<(std::ostream& os, const ShardState& st) {
  os << "store:";
  for (const auto& [id, v] : st.store) os << " " << id << "/" << v.size();
  os << " view:";
  for (const auto& [id, v] : st.view) os << " " << id << "/" << v.size();
  os << " ann rows: " << st.ann_rows.size() << " ann hits:";
  for (const auto& [id, d] : st.ann_hits) os << " " << id;
  os << " cosine hits:";
  for (const auto& [id, d] : st.cosine_hits) os << " " << id;
  os << " metadata:";
  for (const auto& [id, md] : st.metadata) {
    for (const auto& [k, v] : md) os << " " << id << "." << k << "=" << v;
  }
  os << " text:";
  for (const auto& [word, ids] : st.text_hits) os << " " << word << "/" << ids.size();
  os << " wal:";
  for (const std::string& line : st.wal) os << " [" << line << "]";
  return os;
}

// A memory-store shard in "ann" mode whose every part is a spy, holding
// "alpha" and "beta" with metadata, a built text index and, with_metric, a
// cosine index.
struct Shard {
  Shard(bool float32_store, bool with_metric) : with_metric(with_metric) {
    ServiceOptions o = SmallOptions(dir);
    o.search_mode = "ann";
    ServiceDeps deps;
    deps.index = view;
    store = std::make_shared<FaultyStore>(float32_store);
    deps.vector_store = store;
    deps.ann_index = ann;
    deps.id_resolver = resolver;
    deps.persistence = persistence;
    deps.metric_ann_factory = [this](const ann::Options&, int64_t) {
      auto spy = std::make_shared<SpyANN>();
      metric.push_back(spy);
      return std::shared_ptr<ann::ApproximateIndex>(spy);
    };
    s = MustOpen(o, std::move(deps));
    EXPECT_TRUE(s->AddVectorsWithMetadata({{"alpha", {1, 0}, {}}, {"beta", {0, 1}, {}}},
                                          {{{"color", "red"}}, {{"color", "blue"}}})
                    .ok());
    Internals(*s).text().Ensure();
    if (with_metric) {
      EXPECT_TRUE(s->WarmMetricANN({kMetricCosine}).ok());
    }
  }

  ShardState State() {
    ShardState st;
    for (const index::Vector& v : store->inner.ListVectors()) st.store[v.id] = v.values;
    for (const index::Vector& v : view->inner.ListVectors()) st.view[v.id] = v.values;
    {
      std::lock_guard lock(ann->mu);
      for (const auto& [internal, values] : ann->live) st.ann_rows.push_back(values);
      std::sort(st.ann_rows.begin(), st.ann_rows.end());
    }
    st.ann_hits = Hits(s->Search({1, 1}, 10));
    if (with_metric) st.cosine_hits = Hits(s->SearchFilteredMetric({1, 1}, 10, nullptr, kMetricCosine));
    auto md = s->VectorMetadataBatch({"alpha", "beta", "gamma"});
    if (md.ok()) st.metadata = *md;
    for (const char* word : {"alpha", "beta", "gamma", "red", "blue", "green"}) {
      std::vector<std::string> ids;
      if (auto found = Internals(*s).text().index().Search(word)) ids.assign(found->begin(), found->end());
      std::sort(ids.begin(), ids.end());
      st.text_hits[word] = ids;
    }
    std::lock_guard lock(persistence->mu);
    for (const WALOp& op : persistence->wal) {
      std::string line = op.op + " " + op.id;
      for (double x : op.values) line += " " + std::to_string(x);
      for (const WALMetadataEntry& e : op.metadata_entries) line += " " + e.id;
      st.wal.push_back(line);
    }
    return st;
  }

  TempDir dir;
  std::shared_ptr<FaultyView> view = std::make_shared<FaultyView>();
  std::shared_ptr<FaultyStore> store;
  std::shared_ptr<SpyANN> ann = std::make_shared<SpyANN>();
  std::shared_ptr<FaultyResolver> resolver = std::make_shared<FaultyResolver>();
  std::shared_ptr<SpyPersistence> persistence = std::make_shared<SpyPersistence>();
  std::vector<std::shared_ptr<SpyANN>> metric;
  const bool with_metric;
  std::unique_ptr<Service> s;
};

struct FaultRow {
  const char* component;
  std::function<void(Shard&)> inject;
  std::function<void(Shard&)> clear;
  std::string error;
  bool float32_logged;  // the fault is met by float32 input too
};

// The second vector of the batch ("gamma", new) meets the fault after the
// first (replacing "alpha") went through every step before it; the view,
// which reads no earlier version, refuses the first.
const std::vector<FaultRow>& IngestFaults() {
  static const std::vector<FaultRow> rows = {
      {"index view", [](Shard& f) { f.view->fail_add_id = "alpha"; },
       [](Shard& f) { f.view->fail_add_id.clear(); }, "view add failed", true},
      {"store", [](Shard& f) { f.store->fail_next_batch = true; }, [](Shard&) {}, "store batch write failed", true},
      {"id resolver", [](Shard& f) { f.resolver->fail_assign_id = "gamma"; },
       [](Shard& f) { f.resolver->fail_assign_id.clear(); }, "resolver assign failed", true},
      {"main ANN index", [](Shard& f) { f.ann->fail_add_at = f.ann->adds + 2; },
       [](Shard& f) { f.ann->fail_add_at = -1; }, "spy ann add failed", true},
      {"per-metric index", [](Shard& f) { f.metric.back()->fail_add_at = f.metric.back()->adds + 2; },
       [](Shard&) {}, "spy ann add failed", true},
      {"WAL", [](Shard& f) { f.persistence->fail_append = true; },
       [](Shard& f) { f.persistence->fail_append = false; }, "spy wal append failed", false},
  };
  return rows;
}

TEST(WritePathTest, AFaultInAnyComponentLeavesTheShardAsItWas) {
  for (const bool float32 : {false, true}) {
    for (const FaultRow& row : IngestFaults()) {
      if (float32 && !row.float32_logged) continue;  // float32 batches write no WAL lines
      SCOPED_TRACE(std::string(row.component) + (float32 ? ", float32 input" : ", float64 input"));
      Shard f(float32, true);
      ASSERT_NE(f.s, nullptr);
      const ShardState before = f.State();
      ASSERT_EQ(before.store.size(), 2u);
      ASSERT_EQ(before.cosine_hits.size(), 2u);

      row.inject(f);
      Error err;
      if (float32) {
        err = f.s->AddVectors32({{"alpha", {2, 2}}, {"gamma", {1, 1}}});
      } else {
        err = f.s->AddVectorsWithMetadata({{"alpha", {2, 2}, {}}, {"gamma", {1, 1}, {}}},
                                          {{{"color", "green"}}, {{"color", "green"}}});
      }
      EXPECT_EQ(err.message(), row.error);
      EXPECT_EQ(f.State(), before);

      // Nothing of the failed call stands in the way of the same write.
      row.clear(f);
      if (float32) {
        err = f.s->AddVectors32({{"alpha", {2, 2}}, {"gamma", {1, 1}}});
      } else {
        err = f.s->AddVectorsWithMetadata({{"alpha", {2, 2}, {}}, {"gamma", {1, 1}, {}}},
                                          {{{"color", "green"}}, {{"color", "green"}}});
      }
      ASSERT_TRUE(err.ok()) << err.message();
      const ShardState after = f.State();
      EXPECT_EQ(after.store.at("alpha"), (std::vector<double>{2, 2}));
      EXPECT_EQ(after.view.at("gamma"), (std::vector<double>{1, 1}));
      EXPECT_EQ(after.ann_hits.size(), 3u);
      EXPECT_EQ(after.cosine_hits.size(), 3u);
      EXPECT_EQ(after.text_hits.at("gamma"), (std::vector<std::string>{"gamma"}));
    }
  }
}

// A delete that fails at any step keeps the vector in every structure it
// was in, the per-metric index included: the resolver's removal and the WAL
// come after that index let the vector go.
TEST(WritePathTest, AFailedDeleteLeavesTheShardAsItWas) {
  const std::vector<FaultRow> rows = {
      {"index view", [](Shard& f) { f.view->fail_delete = true; }, nullptr, "view delete failed", true},
      {"store", [](Shard& f) { f.store->fail_delete = true; }, nullptr, "spy store delete failed", true},
      {"id resolver lookup", [](Shard& f) { f.resolver->fail_assign_id = "alpha"; }, nullptr, "resolver assign failed",
       true},
      {"id resolver removal", [](Shard& f) { f.resolver->fail_remove = true; }, nullptr, "resolver remove failed",
       true},
      {"WAL", [](Shard& f) { f.persistence->fail_append = true; }, nullptr, "spy wal append failed", true},
      // The per-metric index then refuses the vector back: it is built
      // afresh, from the store, at the next search.
      {"WAL, per-metric index refusing the undo",
       [](Shard& f) {
         f.persistence->fail_append = true;
         f.metric.back()->fail_add_at = f.metric.back()->adds + 1;
       },
       nullptr, "spy wal append failed", true},
  };
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.component);
    Shard f(false, true);
    ASSERT_NE(f.s, nullptr);
    const ShardState before = f.State();
    ASSERT_EQ(before.cosine_hits.size(), 2u);
    row.inject(f);
    EXPECT_EQ(f.s->DeleteVector("alpha").message(), row.error);
    EXPECT_EQ(f.State(), before);
  }
}

// The per-metric index a shard builds by default (the segmented index)
// takes the vector back whether the delete's internal ID is still mapped
// (the resolver's removal failed) or a fresh one comes (the WAL failed after
// the removal), and lets it go at the delete that succeeds.
TEST(WritePathTest, AFailedDeleteKeepsTheVectorInTheSegmentedMetricIndex) {
  struct Row {
    const char* component;
    std::function<void(FaultyResolver&, SpyPersistence&, bool)> set_fault;
    std::string error;
  };
  const Row rows[] = {
      {"id resolver removal", [](FaultyResolver& r, SpyPersistence&, bool on) { r.fail_remove = on; },
       "resolver remove failed"},
      {"WAL", [](FaultyResolver&, SpyPersistence& p, bool on) { p.fail_append = on; }, "spy wal append failed"},
  };
  auto cosine_ids = [](Service& s) {
    std::vector<std::string> ids;
    auto hits = s.SearchFilteredMetric({1, 0.2}, 3, nullptr, kMetricCosine);
    EXPECT_TRUE(hits.ok());
    if (hits.ok()) {
      for (const SearchResult& h : *hits) ids.push_back(h.id);
    }
    return ids;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.component);
    TempDir dir;
    ServiceOptions o = SmallOptions(dir);
    o.search_mode = "ann";
    auto resolver = std::make_shared<FaultyResolver>();
    auto persistence = std::make_shared<SpyPersistence>();
    ServiceDeps deps;
    deps.id_resolver = resolver;
    deps.persistence = persistence;
    auto s = MustOpen(o, deps);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(s->AddVectors({{"a", {1, 0}, {}}, {"b", {0, 1}, {}}}).ok());
    ASSERT_TRUE(s->WarmMetricANN({kMetricCosine}).ok());
    ASSERT_EQ(cosine_ids(*s), (std::vector<std::string>{"a", "b"}));

    row.set_fault(*resolver, *persistence, true);
    EXPECT_EQ(s->DeleteVector("a").message(), row.error);
    EXPECT_EQ(cosine_ids(*s), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s->Stats().ann_metric_indexes, 1);
    EXPECT_EQ(s->Stats().ann_metric_nodes, 2);

    row.set_fault(*resolver, *persistence, false);
    ASSERT_TRUE(s->DeleteVector("a").ok());
    EXPECT_EQ(cosine_ids(*s), (std::vector<std::string>{"b"}));
    EXPECT_EQ(s->Stats().ann_metric_nodes, 1);
  }
}

// A batch of changes: "alpha" replaced, metadata whole, "beta" removed and
// "gamma" new, through every structure in one write.
Error Recolour(Service& s) {
  return s.WriteChanges(std::vector<VectorChange>{
      {.vector = {"alpha", {3, 3}, {{"shape", "round"}}}},
      {.vector = {"beta", {}, {}}, .removed = true},
      {.vector = {"gamma", {1, 1}, {}}},
  });
}

TEST(WritePathTest, ABatchOfChangesIsAllOrNothing) {
  std::vector<FaultRow> rows = IngestFaults();
  rows.push_back({"id resolver removal", [](Shard& f) { f.resolver->fail_remove = true; },
                  [](Shard& f) { f.resolver->fail_remove = false; }, "resolver remove failed", true});
  rows.push_back({"id resolver lookup of a removal", [](Shard& f) { f.resolver->fail_assign_id = "beta"; },
                  [](Shard& f) { f.resolver->fail_assign_id.clear(); }, "resolver assign failed", true});
  for (const FaultRow& row : rows) {
    if (std::string_view(row.component) == "WAL") continue;  // below
    SCOPED_TRACE(row.component);
    Shard f(false, true);
    ASSERT_NE(f.s, nullptr);
    const ShardState before = f.State();
    row.inject(f);
    EXPECT_EQ(Recolour(*f.s).message(), row.error);
    EXPECT_EQ(f.State(), before);

    row.clear(f);
    ASSERT_TRUE(Recolour(*f.s).ok());
    const ShardState after = f.State();
    EXPECT_EQ(after.store, (std::map<std::string, std::vector<double>>{{"alpha", {3, 3}}, {"gamma", {1, 1}}}));
    EXPECT_EQ(after.view, after.store);
    EXPECT_EQ(after.ann_rows, (std::vector<std::vector<double>>{{1, 1}, {3, 3}}));
    EXPECT_EQ(after.cosine_hits.size(), 2u);
    EXPECT_EQ(after.metadata, (std::map<std::string, Metadata>{{"alpha", {{"shape", "round"}}}, {"gamma", {}}}));
    EXPECT_TRUE(after.text_hits.at("red").empty());
    EXPECT_TRUE(after.text_hits.at("blue").empty());
    EXPECT_EQ(after.text_hits.at("gamma"), (std::vector<std::string>{"gamma"}));
    EXPECT_EQ(std::vector<std::string>(after.wal.end() - 4, after.wal.end()),
              (std::vector<std::string>{"upsert alpha 3.000000 3.000000", "upsert gamma 1.000000 1.000000",
                                        "delete beta", "metadata_batch  alpha gamma"}));
  }
}

// A memory store's vectors live in memory: when the log refuses a batch of
// changes, the change stands for every read at once and its lines are owed
// to the log, which gets them first at the next write (that write fails
// with them while the log refuses), or with the next snapshot.
TEST(WritePathTest, AMemoryStoreKeepsAChangeTheLogRefusedAndOwesItsLines) {
  Shard f(false, true);
  ASSERT_NE(f.s, nullptr);
  ASSERT_TRUE(Recolour(*f.s).ok());
  const ShardState changed = f.State();

  Shard g(false, true);
  ASSERT_NE(g.s, nullptr);
  const std::vector<std::string> wal_before = g.State().wal;
  g.persistence->fail_append = true;
  Error err = Recolour(*g.s);
  EXPECT_NE(err.message().find("spy wal append failed"), std::string::npos) << err.message();
  ShardState now = g.State();
  EXPECT_EQ(now.wal, wal_before);
  now.wal = changed.wal;
  EXPECT_EQ(now, changed);

  // Every write fails first on the owed lines, and changes nothing.
  EXPECT_EQ(g.s->AddVector("delta", {2, 1}).message(),
            "log the changes an earlier write left owed: spy wal append failed");
  EXPECT_EQ(g.s->WriteChanges({}).message(), "log the changes an earlier write left owed: spy wal append failed");
  EXPECT_EQ(g.State().store.count("delta"), 0u);

  // Once it takes them, the log holds them before the next write's lines.
  g.persistence->fail_append = false;
  ASSERT_TRUE(g.s->AddVector("delta", {2, 1}).ok());
  const std::vector<std::string> wal = g.State().wal;
  ASSERT_EQ(wal.size(), wal_before.size() + 5);
  EXPECT_EQ(std::vector<std::string>(wal.end() - 5, wal.end()),
            (std::vector<std::string>{"upsert alpha 3.000000 3.000000", "upsert gamma 1.000000 1.000000",
                                      "delete beta", "metadata_batch  alpha gamma", "upsert delta 2.000000 1.000000"}));
}

}  // namespace
}  // namespace brindlow::core
