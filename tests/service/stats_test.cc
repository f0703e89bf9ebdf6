// What a shard reports about itself: the figures, their JSON form, the
// vector count and the change-log access.
#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include "core/service/stats.h"
#include "fake_store.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/segmented/segmented_index.h"
#include "service_test_util.h"

namespace brindlow::core {
namespace {

using testing::FakeDeltaLog;
using testing::FakeStore;
using testing::MustOpen;
using testing::SmallOptions;
using testing::SpyANN;
using testing::TempDir;

// Two-dimensional vectors v0, v1, … with values (i, i % 3): Grid(3) is v0 (0,0), v1 (1,1), v2
// (2,2).
std::vector<index::Vector> Grid(int n) {
  std::vector<index::Vector> vs;
  for (int i = 0; i < n; i++) vs.push_back({"v" + std::to_string(i), {double(i), double(i % 3)}, {}});
  return vs;
}

TEST(ServiceStats, FreshMemoryServiceReportsOneShardAndNothingElse) {
  TempDir dir;
  ServiceOptions o = SmallOptions(dir);
  // The profile and all three graph settings are cleared here, yet the figures below show
  // balanced, 16, 64 and 64. Those are the values the service reports when given none.
  o.ann_profile = "";
  o.ann_options = ann::Options{};
  o.ann_options.m = 0, o.ann_options.ef_construction = 0, o.ann_options.ef_search = 0;
  auto s = MustOpen(o);
  const ServiceStats st = s->Stats();
  EXPECT_EQ(st.shard_count, 1);
  // These are 27 unsigned figures; on a failure the index in the message names the figure by its
  // place in this list.
  const uint64_t counters[] = {st.replication_committed,     st.replication_applied,     st.replication_pending,
                               st.replication_failures,      st.replication_term,        st.replication_failovers,
                               st.search_requests_total,     st.exact_searches_total,    st.ann_searches_total,
                               st.ann_search_hits_total,     st.ann_search_fallbacks,    st.ann_search_errors_total,
                               st.ann_candidates_returned,   st.ann_eval_samples_total,  st.ann_eval_top1_matches,
                               st.ann_eval_overlap_results,  st.ann_eval_compared_results, st.cache_hits_total,
                               st.cache_misses_total,        st.cache_evictions_total,   st.cache_items,
                               st.cache_bytes,               st.disk_file_bytes,         st.disk_records,
                               st.disk_stale_records,        st.disk_compactions_total,  st.disk_segments};
  for (size_t i = 0; i < std::size(counters); i++) EXPECT_EQ(counters[i], 0u) << "figure " << i;
  EXPECT_FALSE(st.disk_compaction_active);
  // ann_nodes and ann_segments are signed, so they are checked apart from the unsigned list.
  EXPECT_EQ(st.ann_nodes, 0);
  EXPECT_EQ(st.ann_segments, 0);
  EXPECT_EQ(st.ann_profile, "balanced");
  EXPECT_EQ(st.ann_m, 16);
  EXPECT_EQ(st.ann_ef_construction, 64);
  EXPECT_EQ(st.ann_ef_search, 64);
  EXPECT_FALSE(st.ann_checkpoint_loaded);
}

// An approximate index that reports fixed figures and declares only what
// the case says it offers.
class FiguresANN : public SpyANN {
 public:
  // Capabilities come only from the case, while the memory and segment figures are fixed. The
  // service must read them only when the matching capability is declared.
  explicit FiguresANN(ann::AnnCapabilities caps) : caps_(caps) {}
  ann::AnnCapabilities Capabilities() const override { return caps_; }
  ann::MemoryStats MemoryStats() const override {
    ann::MemoryStats m;
    // The total, 50, is the sum of the four parts, 11+12+13+14.
    m.vector_bytes = 11, m.adjacency_bytes = 12, m.map_bytes = 13, m.route_bytes = 14, m.total_bytes = 50;
    return m;
  }
  int64_t SegmentCount() const override { return 7; }

 private:
  ann::AnnCapabilities caps_;
};

// Without kSegments the segment figure comes from the node count: 1 while any node exists, 0 when
// empty. With it, the index's 7 is used. The byte figures appear only with kMemoryStats.
TEST(ServiceStats, SegmentsAndMemoryFiguresFollowWhatTheIndexOffers) {
  using ann::AnnCapability;
  struct Case {
    std::string name;
    ann::AnnCapabilities caps;
    int64_t nodes;
    int64_t want_segments;
    uint64_t want_total_bytes;
  } cases[] = {
      {"nothing offered, 10 nodes", {}, 10, 1, 0},
      {"nothing offered, empty", {}, 0, 0, 0},
      {"segment count offered", {AnnCapability::kSegments}, 10, 7, 0},
      {"memory figures offered", {AnnCapability::kMemoryStats}, 10, 1, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto spy = std::make_shared<FiguresANN>(c.caps);
    // The override fixes the node and deleted figures whatever is added.
    spy->stats_override = ann::Stats{c.nodes, 2};
    auto s = MustOpen(SmallOptions(dir), ServiceDeps{.ann_index = spy});
    const ServiceStats st = s->Stats();
    EXPECT_EQ(st.ann_nodes, c.nodes);
    EXPECT_EQ(st.ann_deleted, 2);
    EXPECT_EQ(st.ann_segments, c.want_segments);
    // The index's total_bytes is reported as ann_structural_bytes.
    EXPECT_EQ(st.ann_structural_bytes, c.want_total_bytes);
    if (c.want_total_bytes > 0) {
      EXPECT_EQ(st.ann_vector_bytes, 11u);
      EXPECT_EQ(st.ann_adjacency_bytes, 12u);
      EXPECT_EQ(st.ann_map_bytes, 13u);
      EXPECT_EQ(st.ann_route_bytes, 14u);
    } else {
      // Without kMemoryStats, the four part figures together must be zero.
      EXPECT_EQ(st.ann_vector_bytes + st.ann_adjacency_bytes + st.ann_map_bytes + st.ann_route_bytes, 0u);
    }
  }
}

TEST(ServiceStats, RealIndexesReportTheirSegments) {
  {
    // The graph index has no segments of its own: one while it holds nodes.
    TempDir dir;
    // This uses the default graph index, with no injected one.
    auto s = MustOpen(SmallOptions(dir));
    ASSERT_TRUE(s->AddVectors(Grid(10)).ok());
    const ServiceStats st = s->Stats();
    EXPECT_EQ(st.ann_nodes, 10);
    EXPECT_EQ(st.ann_segments, 1);
    EXPECT_GT(st.ann_structural_bytes, 0u);
  }
  {
    TempDir dir;
    // Ten vectors in this segmented index give more than one segment, and the service reports the
    // index's own count, not the one-while-nonempty rule.
    auto seg = std::make_shared<ann::SegmentedIndex>(ann::Options{}, 4);
    auto s = MustOpen(SmallOptions(dir), ServiceDeps{.ann_index = seg});
    ASSERT_TRUE(s->AddVectors(Grid(10)).ok());
    const ServiceStats st = s->Stats();
    EXPECT_GT(seg->SegmentCount(), 1);
    EXPECT_EQ(st.ann_segments, seg->SegmentCount());
  }
}

TEST(ServiceStats, CacheAndDiskFiguresOnlyFromAStoreThatOffersThem) {
  const StoreCacheStats cache{.hits = 1, .misses = 2, .evictions = 3, .items = 4, .bytes = 5};
  DiskStoreStats disk;
  disk.file_bytes = 6, disk.records = 7, disk.stale_records = 8, disk.compactions = 9, disk.compaction_active = true,
  disk.segments = 10;
  struct Case {
    std::string name;
    StoreCapabilities caps;
    bool want_cache, want_disk;
  } cases[] = {
      {"neither", {}, false, false},
      {"cache", {StoreCapability::kCacheStats}, true, false},
      {"disk", {StoreCapability::kDiskStats}, false, true},
      {"both", {StoreCapability::kCacheStats, StoreCapability::kDiskStats}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = std::make_shared<FakeStore>(c.caps);
    store->cache = cache;
    store->disk = disk;
    auto s = MustOpen(SmallOptions(dir), ServiceDeps{.vector_store = store});
    // list_calls is taken before Stats, so the check below shows the figures never list the
    // vectors.
    const int lists_before = store->list_calls.load();
    const ServiceStats st = s->Stats();
    EXPECT_EQ(store->list_calls.load(), lists_before) << "the figures never read the vectors";
    const std::vector<uint64_t> got_cache{st.cache_hits_total, st.cache_misses_total, st.cache_evictions_total,
                                          st.cache_items, st.cache_bytes};
    const std::vector<uint64_t> want_cache = c.want_cache ? std::vector<uint64_t>{1, 2, 3, 4, 5} : std::vector<uint64_t>(5, 0);
    EXPECT_EQ(got_cache, want_cache);
    const std::vector<uint64_t> got_disk{st.disk_file_bytes, st.disk_records, st.disk_stale_records,
                                         st.disk_compactions_total, st.disk_segments};
    const std::vector<uint64_t> want_disk = c.want_disk ? std::vector<uint64_t>{6, 7, 8, 9, 10} : std::vector<uint64_t>(5, 0);
    EXPECT_EQ(got_disk, want_disk);
    // The store's compaction_active is true, so this flag is set only when the disk figures are
    // read.
    EXPECT_EQ(st.disk_compaction_active, c.want_disk);
  }
}

TEST(ServiceStats, JSONMembersInFieldOrder) {
  // Each field gets its own value, so a name bound to the wrong field shows.
  ServiceStats st;
  st.shard_count = 1;
  st.replication_committed = 2, st.replication_applied = 3, st.replication_pending = 4;
  st.replication_failures = 5, st.replication_term = 6, st.replication_failovers = 7;
  // Written as 18446744073709551615, the figure must come out as an exact integer, not through a
  // double.
  st.search_requests_total = std::numeric_limits<uint64_t>::max();  // beyond a double's exact range
  st.exact_searches_total = 9, st.ann_searches_total = 10, st.ann_search_hits_total = 11;
  st.ann_search_fallbacks = 12, st.ann_search_errors_total = 13, st.ann_candidates_returned = 14;
  st.ann_eval_samples_total = 15, st.ann_eval_top1_matches = 16, st.ann_eval_overlap_results = 17;
  st.ann_eval_compared_results = 18;
  // A negative value prints as -20, so ann_deleted is written as a signed number.
  st.ann_nodes = 19, st.ann_deleted = -20;
  st.ann_vector_bytes = 21, st.ann_adjacency_bytes = 22, st.ann_map_bytes = 23, st.ann_route_bytes = 24;
  st.ann_structural_bytes = 25;
  st.ann_metric_indexes = 26, st.ann_metric_nodes = 27, st.ann_metric_structural_bytes = 28;
  // Each value is the field's place in the output. Places 30 and 40 hold booleans, 42 holds the
  // profile string, and 46 and 47 hold booleans, so those numbers do not appear.
  st.ann_segments = 29, st.ann_checkpoint_loaded = true;
  st.cache_hits_total = 31, st.cache_misses_total = 32, st.cache_evictions_total = 33, st.cache_items = 34;
  st.cache_bytes = 35;
  st.disk_file_bytes = 36, st.disk_records = 37, st.disk_stale_records = 38, st.disk_compactions_total = 39;
  st.disk_compaction_active = false, st.disk_segments = 41;
  st.ann_profile = "quality";
  st.ann_m = 43, st.ann_ef_construction = 44, st.ann_ef_search = 45;
  st.ann_segment_routing = true, st.ann_diversified_pruning = false;

  // Some JSON names add a _total suffix that the field names lack, such as replication_failures
  // and ann_search_fallbacks.
  const std::pair<const char*, const char*> want[] = {
      {"shard_count", "1"},
      {"replication_committed", "2"},
      {"replication_applied", "3"},
      {"replication_pending", "4"},
      {"replication_failures_total", "5"},
      {"replication_term", "6"},
      {"replication_failovers_total", "7"},
      {"search_requests_total", "18446744073709551615"},
      {"exact_searches_total", "9"},
      {"ann_searches_total", "10"},
      {"ann_search_hits_total", "11"},
      {"ann_search_fallbacks_total", "12"},
      {"ann_search_errors_total", "13"},
      {"ann_candidates_returned_total", "14"},
      {"ann_eval_samples_total", "15"},
      {"ann_eval_top1_matches_total", "16"},
      {"ann_eval_overlap_results_total", "17"},
      {"ann_eval_compared_results_total", "18"},
      {"ann_nodes", "19"},
      {"ann_deleted", "-20"},
      {"ann_vector_bytes", "21"},
      {"ann_adjacency_bytes", "22"},
      {"ann_map_bytes", "23"},
      {"ann_route_bytes", "24"},
      {"ann_structural_bytes", "25"},
      {"ann_metric_indexes", "26"},
      {"ann_metric_nodes", "27"},
      {"ann_metric_structural_bytes", "28"},
      {"ann_segments", "29"},
      {"ann_checkpoint_loaded", "true"},
      {"cache_hits_total", "31"},
      {"cache_misses_total", "32"},
      {"cache_evictions_total", "33"},
      {"cache_items", "34"},
      {"cache_bytes", "35"},
      {"disk_file_bytes", "36"},
      {"disk_records", "37"},
      {"disk_stale_records", "38"},
      {"disk_compactions_total", "39"},
      {"disk_compaction_active", "false"},
      {"disk_segments", "41"},
      {"ann_profile", "\"quality\""},
      {"ann_m", "43"},
      {"ann_ef_construction", "44"},
      {"ann_ef_search", "45"},
      {"ann_segment_routing", "true"},
      {"ann_diversified_pruning", "false"},
  };
  // Catches a dropped or doubled entry in the table above.
  ASSERT_EQ(std::size(want), 47u);
  std::string expected = "{";
  for (const auto& [name, value] : want) {
    // The output has no whitespace. A size above 1 means a member is already written, so no comma
    // goes before the first one.
    if (expected.size() > 1) expected += ",";
    expected += std::string("\"") + name + "\":" + value;
  }
  expected += "}";

  std::string out;
  JsonWriter w(&out);
  WriteServiceStatsJSON(w, st);
  ASSERT_TRUE(w.error().ok());
  EXPECT_EQ(out, expected);
}

// The store's own count is taken when kVectorCount is declared, even alongside kRangeIDs, and its
// error is returned as is. Otherwise the IDs are walked under kRangeIDs. With neither, the full
// listing is counted. In the listing case the 42 is set but undeclared, so it is ignored and the
// answer is 3.
TEST(ServiceVectorCount, AsksTheStoreTheCheapestWayItOffers) {
  const Error walk_broken = Error::New(ErrorCode::kIOError, "walk broken");
  const Error count_broken = Error::New(ErrorCode::kUnavailable, "store is closed");
  struct Case {
    std::string name;
    StoreCapabilities caps;
    std::optional<Result<int64_t>> count_answer;
    Error walk_err;
    int64_t want;  // when no error is wanted
    Error want_err;
    bool lists;  // whether the store's full listing is read
  } cases[] = {
      // The store's own count wins, even over what it lists.
      {"own count", {StoreCapability::kVectorCount, StoreCapability::kRangeIDs}, Result<int64_t>(42), {}, 42, {}, false},
      {"own count fails", {StoreCapability::kVectorCount}, Result<int64_t>(count_broken), {}, 0, count_broken, false},
      {"ID walk", {StoreCapability::kRangeIDs}, std::nullopt, {}, 3, {}, false},
      {"ID walk fails", {StoreCapability::kRangeIDs}, std::nullopt, walk_broken, 0, walk_broken, false},
      {"listing", {}, Result<int64_t>(42), {}, 3, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = std::make_shared<FakeStore>(c.caps);
    // The three vectors go into the inner store directly, before the service opens.
    ASSERT_TRUE(store->inner.UpsertVectors(Grid(3)).ok());
    store->count_answer = c.count_answer;
    auto s = MustOpen(SmallOptions(dir), ServiceDeps{.vector_store = store});
    // The walk error is set only after the open, so only the count meets it.
    store->walk_err = c.walk_err;
    const int lists_before = store->list_calls.load();
    Result<int64_t> got = s->VectorCount();
    if (!c.want_err.ok()) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(c.want_err));
    } else {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
    // The listing is counted as read only if list_calls grew during VectorCount.
    EXPECT_EQ(store->list_calls.load() > lists_before, c.lists);
  }
}

TEST(ServiceDeltaAccess, OnlyAStoreThatHandsOutItsLogIsFollowed) {
  struct Case {
    std::string name;
    StoreCapabilities caps;
    bool has_log;
  } cases[] = {
      {"memory-like store", {StoreCapability::kRange32}, false},
      {"store keeps no log", {StoreCapability::kDeltaLog}, false},
      // A wrapper that does not declare the log is not looked through.
      {"log not declared", {}, true},
  };
  // Every case fails the same way: declaring kDeltaLog without a log, or holding a log without
  // declaring it, is not enough to follow it. The visitor never runs and the offset stays 0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = std::make_shared<FakeStore>(c.caps);
    if (c.has_log) store->log = std::make_shared<FakeDeltaLog>();
    auto s = MustOpen(SmallOptions(dir), ServiceDeps{.vector_store = store});
    // The writes give a followed log something to replay, so zero visits shows that nothing was
    // followed.
    ASSERT_TRUE(s->AddVectors(Grid(3)).ok());
    int visits = 0;
    Error err = s->ReplayDeltasSince(0, [&](const DeltaRecord&) {
      visits++;
      return Error{};
    });
    EXPECT_TRUE(err.Is(ErrDeltaLogUnavailable));
    EXPECT_EQ(err.message(), "delta WAL is unavailable");
    EXPECT_EQ(visits, 0);
    EXPECT_EQ(s->CurrentDeltaOffset(), 0u);
  }

  // The memory store itself.
  TempDir dir;
  // The memory store's service declares kDeltaReplay, yet its replay still reports the log
  // unavailable.
  auto s = MustOpen(SmallOptions(dir));
  EXPECT_TRUE(s->Capabilities().Has(ServiceCapability::kDeltaReplay));
  EXPECT_TRUE(s->ReplayDeltasSince(0, [](const DeltaRecord&) { return Error{}; }).Is(ErrDeltaLogUnavailable));
  EXPECT_EQ(s->CurrentDeltaOffset(), 0u);
}

TEST(ServiceDeltaAccess, ReplaysTheRecordsAfterAnOffsetInOrder) {
  TempDir dir;
  auto store = std::make_shared<FakeStore>(StoreCapabilities{StoreCapability::kDeltaLog, StoreCapability::kRange32});
  store->log = std::make_shared<FakeDeltaLog>();
  auto s = MustOpen(SmallOptions(dir), ServiceDeps{.vector_store = store});
  // Every call below goes through the VectorService interface.
  VectorService& svc = *s;
  ASSERT_TRUE(svc.AddVectors(Grid(3)).ok());
  ASSERT_TRUE(svc.DeleteVector("v1").ok());
  ASSERT_TRUE(svc.AddVector("w", {0.5, 1.5}).ok());
  // Offsets start at 1: the three adds are 1 to 3, the delete is 4 and w is 5.
  EXPECT_EQ(svc.CurrentDeltaOffset(), 5u);

  struct Seen {
    uint64_t offset;
    std::string id;
    bool deleted;
    std::vector<float> values;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // Replaying since 2 yields only offsets above it, 3 to 5, in log order. The delete record
  // carries no values, and values come back as floats.
  ASSERT_TRUE(svc.ReplayDeltasSince(2, [&](const DeltaRecord& r) {
                   seen.push_back({r.offset, r.vector_id, r.deleted, r.values});
                   return Error{};
                 }).ok());
  const std::vector<Seen> want{{3, "v2", false, {2, 2}}, {4, "v1", true, {}}, {5, "w", false, {0.5f, 1.5f}}};
  EXPECT_EQ(seen, want);

  seen.clear();
  // Replaying since the current offset, 5, yields nothing.
  ASSERT_TRUE(svc.ReplayDeltasSince(5, [&](const DeltaRecord& r) {
                   seen.push_back({r.offset, r.vector_id, r.deleted, r.values});
                   return Error{};
                 }).ok());
  EXPECT_TRUE(seen.empty());

  // The visitor's error ends the replay and comes back as it is.
  const Error stop = Error::New(ErrorCode::kCanceled, "receiver gone");
  int visits = 0;
  Error err = svc.ReplayDeltasSince(0, [&](const DeltaRecord&) {
    visits++;
    return visits == 2 ? stop : Error{};
  });
  EXPECT_TRUE(err.Is(stop));
  EXPECT_EQ(err.message(), "receiver gone");
  EXPECT_EQ(visits, 2);
}

TEST(ServiceDeltaAccess, TheOffsetIsReadBetweenWriteCalls) {
  TempDir dir;
  auto store = std::make_shared<FakeStore>(StoreCapabilities{StoreCapability::kDeltaLog, StoreCapability::kRange32});
  store->log = std::make_shared<FakeDeltaLog>();
  // Each append pauses 200 microseconds, so a reader has time to land inside a write call.
  store->append_pause = std::chrono::microseconds(200);
  auto s = MustOpen(SmallOptions(dir), ServiceDeps{.vector_store = store});

  // Every write call appends two records; a read in the middle of one would
  // see an odd offset.
  constexpr int kCalls = 100;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kCalls; i++) {
      const std::string id = "p" + std::to_string(i);
      EXPECT_TRUE(s->AddVectors({{id + "a", {1, double(i)}, {}}, {id + "b", {2, double(i)}, {}}}).ok());
    }
    done = true;
  });
  int reads = 0, odd = 0;
  // The main thread reads the offset until the writer finishes, counting every odd value it sees.
  while (!done) {
    if (s->CurrentDeltaOffset() % 2 != 0) odd++;
    reads++;
  }
  writer.join();
  EXPECT_EQ(odd, 0) << "of " << reads << " reads";
  // After 100 calls of two records each, the offset is 200.
  EXPECT_EQ(s->CurrentDeltaOffset(), 2u * kCalls);
}

}  // namespace
}  // namespace brindlow::core
