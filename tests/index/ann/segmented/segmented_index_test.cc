/*
 * Tests how a segmented vector index behaves, using only its public calls. The index holds several
 * sealed graph segments plus one open delta, and a segment limit decides when the delta is sealed.
 * The tests check environment parsing, option defaults, the top-k merge, sealing and epoch
 * counting, deletes and upserts across segments, and agreement with searching each segment alone.
 * They also cover quantisation, export views and visitors, slot walks, Close, and mixed use from
 * several threads. Small helpers turn double rows into float batches with consecutive IDs, and
 * read the epoch or the sealed node counts.
 */
#include "index/ann/segmented/segmented_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <thread>

#include "index/ann/ann_test_util.h"

namespace brindlow::ann {
namespace {

using testing::RandomVectors;

std::vector<double> Vec(std::initializer_list<double> v) { return std::vector<double>(v); }

// Item i gets ID first_id + i, and its values are narrowed from double to float, so tests that
// compare exported rows compare against these floats.
std::vector<BatchVector32> Batch32(const std::vector<std::vector<double>>& data, int64_t first_id) {
  std::vector<BatchVector32> out;
  for (size_t i = 0; i < data.size(); ++i) {
    out.push_back(BatchVector32{first_id + static_cast<int64_t>(i), std::vector<float>(data[i].begin(), data[i].end())});
  }
  return out;
}

uint64_t Epoch(const SegmentedIndex& idx) { return idx.SnapshotExport()->epoch; }

// Returns node counts in the order the sealed segments are visited; returning an empty Error from
// the visitor lets the walk continue.
std::vector<int64_t> SealedNodes(const SegmentedIndex& idx) {
  std::vector<int64_t> nodes;
  EXPECT_TRUE(idx.VisitSealedSegments([&](int64_t, const std::shared_ptr<GraphIndex>& s) {
                   nodes.push_back(s->Stats().nodes);
                   return Error();
                 }).ok());
  return nodes;
}

std::vector<Neighbor> Search(SegmentedIndex& idx, const std::vector<double>& q, int k) {
  std::vector<Neighbor> out;
  EXPECT_TRUE(idx.Search(q, {.k = k}, out).ok());
  return out;
}

// The table shows which texts are accepted: only a plain decimal number, optionally with '+'.
// Spaces, signs alone, exponents, negatives, zero and overflow all fall back to a threshold of 8
// and a budget of 250. A threshold of "1" also falls back, while the budget accepts 1.
TEST(SegmentedIndexTest, EnvironmentParsers) {
  struct Case {
    std::optional<std::string_view> text;
    int64_t threshold;
    int64_t budget_ms;
  };
  const Case cases[] = {
      {std::nullopt, 8, 250}, {"", 8, 250},     {"abc", 8, 250},   {"1", 8, 1},     {"0", 8, 250},
      {"2", 2, 2},            {"-5", 8, 250},   {"+12", 12, 12},   {" 3", 8, 250},  {"3 ", 8, 250},
      {"1000", 1000, 1000},   {"1e3", 8, 250},  {"99999999999999999999", 8, 250}, {"-", 8, 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? std::string(*c.text) : "unset");
    EXPECT_EQ(CompactThresholdFromEnv(c.text), c.threshold);
    // The budget's count is in milliseconds, as the constructor check below shows: 1000 equals one
    // second.
    EXPECT_EQ(CompactionBudgetFromEnv(c.text).count(), c.budget_ms);
  }

  ::setenv("BRINDLOW_COMPACTION_THRESHOLD", "3", 1);
  ::setenv("BRINDLOW_COMPACTION_BUDGET_MS", "1000", 1);
  // The variables are set only around construction, and the values remain after unsetting them, so
  // they are read when the index is built.
  SegmentedIndex idx({}, 0);
  ::unsetenv("BRINDLOW_COMPACTION_THRESHOLD");
  ::unsetenv("BRINDLOW_COMPACTION_BUDGET_MS");
  EXPECT_EQ(idx.compact_threshold(), 3);
  EXPECT_EQ(idx.compaction_budget(), std::chrono::seconds(1));
  // A segment limit of 0, or a negative one such as -4, gives the default of 10000 nodes.
  EXPECT_EQ(idx.segment_max_nodes(), 10000);
  EXPECT_EQ(SegmentedIndex({}, -4).segment_max_nodes(), 10000);
}

TEST(SegmentedIndexTest, IngestOptionsDefaults) {
  Options o;
  o.seed = 9;
  o.metric = "cosine";
  o.diversified_pruning = true;
  // Unset graph parameters get ingest defaults (m 16, ef_construction 64, ef_search 32), while
  // seed, metric and pruning are copied through; an explicit ef_search of 100 is also kept.
  const Options d = IngestOptions(o);
  EXPECT_EQ(d.m, 16);
  EXPECT_EQ(d.ef_construction, 64);
  EXPECT_EQ(d.ef_search, 32);
  EXPECT_EQ(d.seed, 9);
  EXPECT_EQ(d.metric, "cosine");
  EXPECT_TRUE(d.diversified_pruning);
  o.ef_search = 100;
  EXPECT_EQ(IngestOptions(o).ef_search, 100);
}

// The cases show a merge of two lists already ordered by (distance, ID). The left entry is taken
// only when it is strictly ahead, so a NaN on either side lets the right entry go first. Each
// list's inner order is kept as given, and output stops at k.
TEST(SegmentedIndexTest, MergeSortedTopK) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<Neighbor> left, right;
    int k;
    std::vector<int64_t> want;
  };
  const Case cases[] = {
      {"interleave", {{1, 0.1}, {3, 0.3}}, {{2, 0.2}, {4, 0.4}}, 10, {1, 2, 3, 4}},
      {"k cuts", {{1, 0.1}, {3, 0.3}}, {{2, 0.2}, {4, 0.4}}, 3, {1, 2, 3}},
      {"tie smaller id first", {{7, 0.5}}, {{3, 0.5}}, 2, {3, 7}},
      {"tie equal id left first", {{5, 0.5}}, {{5, 0.5}}, 1, {5}},
      {"left nan yields", {{1, nan}}, {{2, 0.9}}, 2, {2, 1}},
      {"right nan taken", {{1, 0.1}}, {{2, nan}}, 2, {2, 1}},
      {"one side empty", {}, {{2, 0.2}, {1, 0.3}}, 5, {2, 1}},
      {"inner order kept", {{9, 0.5}, {4, 0.5}}, {}, 5, {9, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sentinel 99 never shows up in any expected result, so the merge replaces what dst held
    // rather than appending to it.
    std::vector<Neighbor> dst{{99, 0}};
    MergeSortedTopK(c.left, c.right, c.k, dst);
    std::vector<int64_t> ids;
    for (const Neighbor& r : dst) ids.push_back(r.id);
    EXPECT_EQ(ids, c.want);
  }
}

TEST(SegmentedIndexTest, NewIndexIsEmpty) {
  SegmentedIndex idx({}, 5);
  EXPECT_EQ(idx.Stats().nodes, 0);
  EXPECT_EQ(idx.Stats().deleted, 0);
  EXPECT_EQ(idx.SegmentCount(), 0);
  // The out buffer starts non-empty to show that a search on an empty index clears it.
  std::vector<Neighbor> out{{1, 1}};
  EXPECT_TRUE(idx.Search(Vec({1, 2, 3}), {.k = 5}, out).ok());
  EXPECT_TRUE(out.empty());
  const ExportSnapshot ex = *idx.SnapshotExport();
  EXPECT_TRUE(ex.segments.empty());
  EXPECT_TRUE(ex.tail.empty());
  EXPECT_EQ(ex.epoch, 0u);
  EXPECT_TRUE(idx.ExactDistances());
  for (int k : {0, -1}) EXPECT_TRUE(idx.Search(Vec({1}), {.k = k}, out).Is(ErrInvalidK));
}

// With limit 3, the third add seals the delta. SegmentCount counts sealed segments plus the delta
// only when the delta is non-empty: 1 after three adds, 2 after the fourth. Each single add steps
// the epoch by one.
TEST(SegmentedIndexTest, SealingAndEpochs) {
  SegmentedIndex idx({}, 3);
  for (int64_t id = 1; id <= 3; ++id) ASSERT_TRUE(idx.AddVector(id, Vec({double(id), 0})).ok());
  EXPECT_EQ(idx.SegmentCount(), 1);
  EXPECT_EQ(idx.Stats().nodes, 3);
  EXPECT_EQ(SealedNodes(idx), std::vector<int64_t>{3});
  EXPECT_EQ(Epoch(idx), 3u);
  ASSERT_TRUE(idx.AddVector(4, Vec({4, 0})).ok());
  EXPECT_EQ(idx.SegmentCount(), 2);
  EXPECT_EQ(Epoch(idx), 4u);

  // Replacing an ID the delta holds adds no node and does not seal early.
  ASSERT_TRUE(idx.AddVector(4, Vec({4, 1})).ok());
  ASSERT_TRUE(idx.AddVector(5, Vec({5, 0})).ok());
  EXPECT_EQ(idx.Stats().nodes, 5);
  EXPECT_EQ(SealedNodes(idx), std::vector<int64_t>{3});
  // Six calls give epoch 6, and only 5 nodes because the replace of ID 4 reused its node; the
  // delta holds 4 and 5, so it is below the limit.
  EXPECT_EQ(Epoch(idx), 6u);

  // A batch of 7 into a fresh index: chunks 3, 3, 1 and one epoch step each.
  SegmentedIndex b({}, 3);
  // Seven rows with limit 3 are split into chunks of 3, 3 and 1. That gives two sealed segments, a
  // delta of one, and an epoch of 3, one step per chunk.
  ASSERT_TRUE(b.AddBatch32(Batch32(RandomVectors(7, 4, 1), 1)).ok());
  EXPECT_EQ(SealedNodes(b), (std::vector<int64_t>{3, 3}));
  EXPECT_EQ(b.Stats().nodes, 7);
  EXPECT_EQ(b.SegmentCount(), 3);
  EXPECT_EQ(Epoch(b), 3u);
  EXPECT_EQ(b.SnapshotMutableVectors32()->size(), 1u);

  // A batch that repeats IDs re-reads the room: the seal still comes at 3 nodes.
  SegmentedIndex r({}, 3);
  std::vector<BatchVector> items;
  for (int64_t id : {1, 1, 2, 3, 4}) items.push_back(BatchVector{id, {double(id), 1}});
  // The duplicate 1 replaces in place, so after the first chunk the delta holds two nodes. The
  // room left is read again, which makes the next chunk only [3], and that chunk seals at 3 nodes.
  ASSERT_TRUE(r.AddBatch(items).ok());
  EXPECT_EQ(SealedNodes(r), std::vector<int64_t>{3});
  EXPECT_EQ(r.Stats().nodes, 4);
  EXPECT_EQ(Epoch(r), 3u);  // chunks [1 1 2], [3], [4]
  // An empty batch leaves the epoch unchanged.
  EXPECT_TRUE(r.AddBatch(std::vector<BatchVector>{}).ok());
  EXPECT_EQ(Epoch(r), 3u);
}

// An empty row at position 2 fails the batch with a dimension error. IDs 1 and 2 stay stored and
// searchable, and the partial chunk steps the epoch once.
TEST(SegmentedIndexTest, FailingItemMidBatchIsCounted) {
  SegmentedIndex idx({}, 4);
  auto items = Batch32(RandomVectors(6, 3, 2), 1);
  items[2].values.clear();
  EXPECT_TRUE(idx.AddBatch32(items).Is(ErrInvalidVectorDim));
  EXPECT_EQ(idx.Stats().nodes, 2);
  EXPECT_EQ(idx.SegmentCount(), 1);  // the delta, counted
  EXPECT_EQ(Epoch(idx), 1u);
  for (const int64_t id : {1, 2}) {
    std::vector<double> q(items[static_cast<size_t>(id - 1)].values.begin(), items[static_cast<size_t>(id - 1)].values.end());
    EXPECT_EQ(Search(idx, q, 1).at(0).id, id);
  }

  // The next two fill the delta to the limit: sealed on time, not later.
  ASSERT_TRUE(idx.AddBatch32(Batch32(RandomVectors(2, 3, 3), 10)).ok());
  // The delta had 2 nodes, and two more reach the limit of 4. It is sealed by this call, leaving
  // an empty delta that SegmentCount does not count.
  EXPECT_EQ(SealedNodes(idx), std::vector<int64_t>{4});
  EXPECT_EQ(idx.SegmentCount(), 1);
  EXPECT_EQ(Epoch(idx), 2u);

  // A failure on the first item of a call counts nothing.
  EXPECT_TRUE(idx.AddVector(20, {}).Is(ErrInvalidVectorDim));
  // The add fails on its only item, so no change is counted and the epoch stays at 2.
  EXPECT_EQ(Epoch(idx), 2u);
}

TEST(SegmentedIndexTest, OtherDimensionRefusedAfterSeal) {
  SegmentedIndex idx({}, 2);
  ASSERT_TRUE(idx.AddVector(1, Vec({1, 2, 3, 4})).ok());
  ASSERT_TRUE(idx.AddVector(2, Vec({2, 2, 3, 4})).ok());
  ASSERT_EQ(idx.SegmentCount(), 1);
  // The first rows fix the dimension at 4, and a 3-dimensional row is refused even though the
  // delta is empty.
  EXPECT_TRUE(idx.AddVector(3, Vec({1, 2, 3})).Is(ErrInvalidVectorDim));
  std::vector<BatchVector32> batch{{4, {1, 1, 1, 1}}, {5, {1, 1}}, {6, {1, 1, 1, 1}}};
  EXPECT_TRUE(idx.AddBatch32(batch).Is(ErrInvalidVectorDim));
  // In the batch, item 4 is stored, item 5 fails, and item 6 is never applied, so the node count
  // goes from 2 to 3.
  EXPECT_EQ(idx.Stats().nodes, 3);
  EXPECT_EQ(Search(idx, Vec({1, 1, 1, 1}), 1).at(0).id, 4);
  std::vector<Neighbor> out{{7, 7}};
  // A query of the wrong dimension fails, and it also empties the caller's buffer.
  EXPECT_TRUE(idx.Search(Vec({1, 1, 1}), {.k = 3}, out).Is(ErrInvalidVectorDim));
  EXPECT_TRUE(out.empty());
}

// With limit 3, IDs 1–3 and 4–6 are sealed and 7 is in the delta. Deletes leave tombstones: nodes
// stays 7 while deleted reaches 3, and each delete call steps the epoch.
TEST(SegmentedIndexTest, DeleteAcrossSegmentsAndDelta) {
  SegmentedIndex idx({}, 3);
  for (int64_t id = 1; id <= 7; ++id) ASSERT_TRUE(idx.AddVector(id, Vec({double(id), 0})).ok());
  const uint64_t before = Epoch(idx);
  idx.DeleteVector(2);  // first sealed segment
  idx.DeleteVector(5);  // second
  idx.DeleteVector(7);  // the delta
  EXPECT_EQ(idx.Stats().deleted, 3);
  EXPECT_EQ(idx.Stats().nodes, 7);
  EXPECT_EQ(Epoch(idx), before + 3);
  std::set<int64_t> ids;
  for (const Neighbor& r : Search(idx, Vec({4, 0}), 10)) ids.insert(r.id);
  EXPECT_EQ(ids, (std::set<int64_t>{1, 3, 4, 6}));
  idx.DeleteVector(42);  // held nowhere: only the epoch moves
  EXPECT_EQ(idx.Stats().deleted, 3);
  EXPECT_EQ(Epoch(idx), before + 4);
}

TEST(SegmentedIndexTest, UpsertOfSealedIDLeavesOneLiveCopy) {
  SegmentedIndex idx({}, 3);
  for (int64_t id = 1; id <= 4; ++id) ASSERT_TRUE(idx.AddVector(id, Vec({double(id), 0})).ok());
  // ID 2 lives in a sealed segment. The upsert tombstones that copy (deleted 1) and adds a new
  // node to the delta (nodes 5). Search then returns the new copy once.
  ASSERT_TRUE(idx.AddVector(2, Vec({10, 0})).ok());
  EXPECT_EQ(idx.Stats().nodes, 5);
  EXPECT_EQ(idx.Stats().deleted, 1);
  const auto hits = Search(idx, Vec({10, 0}), 10);
  EXPECT_EQ(std::count_if(hits.begin(), hits.end(), [](const Neighbor& r) { return r.id == 2; }), 1);
  EXPECT_EQ(hits.at(0).id, 2);
  EXPECT_EQ(hits.at(0).distance, 0);

  // The same through a batch that spans a seal.
  std::vector<BatchVector> items{{1, {20, 0}}, {5, {5, 0}}, {3, {30, 0}}};
  // The delta holds 4 and 2, so ID 1 fills it to 3 and seals it. IDs 5 and 3 go into a new delta,
  // and the IDs 1 and 3, which were in a sealed segment, each keep one live copy.
  ASSERT_TRUE(idx.AddBatch(items).ok());
  std::map<int64_t, int> copies;
  for (const Neighbor& r : Search(idx, Vec({0, 0}), 20)) ++copies[r.id];
  for (const auto& [id, n] : copies) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(copies.size(), 5u);
}

// The reference: every segment searched alone with the same width, the
// lists concatenated and ordered by (distance, ID), stable inside a segment.
TEST(SegmentedIndexTest, SearchEqualsPerSegmentReference) {
  Options opts;
  opts.ef_search = 40;
  // 1400 rows with limit 250 give five sealed segments of 250 and a delta of 150, six in all.
  const int64_t limit = 250;
  const auto data = RandomVectors(1400, 8, 3);
  SegmentedIndex idx(opts, limit);
  ASSERT_TRUE(idx.AddBatch32(Batch32(data, 0)).ok());
  ASSERT_EQ(idx.SegmentCount(), 6);

  // The delta is rebuilt from the same inserts: the same seed gives the same graph.
  GraphIndex tail(IngestOptions(opts), 0);
  // The delta's rows start at position 1250 and are added one by one, with the same ingest options
  // the index uses.
  for (size_t i = 5 * static_cast<size_t>(limit); i < data.size(); ++i) {
    ASSERT_TRUE(tail.AddVector(static_cast<int64_t>(i), data[i]).ok());
  }
  std::vector<GraphIndex*> segments;
  ASSERT_TRUE(idx.VisitSealedSegments([&](int64_t, const std::shared_ptr<GraphIndex>& s) {
                   segments.push_back(s.get());
                   return Error();
                 }).ok());
  segments.push_back(&tail);

  const auto queries = RandomVectors(20, 8, 4);
  for (const int k : {1, 10, 30}) {
    for (const auto& q : queries) {
      // The width the comparison assumes for every segment: for k 1, 10 and 30 this is 64, 80 and
      // 240 with ef_search 40.
      const int ef = std::max({8 * k, 64, opts.ef_search});
      std::vector<Neighbor> all;
      for (GraphIndex* s : segments) {
        std::vector<Neighbor> part;
        ASSERT_TRUE(s->SearchWithDistancesEfInto(q, k, ef, part).ok());
        all.insert(all.end(), part.begin(), part.end());
      }
      // Sorting by (distance, ID) with a stable sort matches the tie rules shown by
      // MergeSortedTopK: smaller ID first, and segment order kept for full ties.
      std::stable_sort(all.begin(), all.end(), [](const Neighbor& a, const Neighbor& b) {
        return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
      });
      all.resize(std::min(all.size(), static_cast<size_t>(k)));
      // The result lands in the caller's own buffer.
      std::vector<Neighbor> got;
      // Reserving exactly k and checking the data pointer afterwards shows that Search fills the
      // caller's buffer without reallocating it.
      got.reserve(static_cast<size_t>(k));
      const Neighbor* storage = got.data();
      ASSERT_TRUE(idx.Search(q, {.k = k}, got).ok());
      EXPECT_EQ(got.data(), storage);
      ASSERT_EQ(got.size(), all.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, all[i].id);
        EXPECT_EQ(got[i].distance, all[i].distance);
      }
    }
  }
}

// A k far beyond the index reserves no more room than there are nodes, in
// the caller's buffer as in the workers' (a k of INT_MAX asks for 32 GiB).
TEST(SegmentedIndexTest, HugeKReservesNoMoreThanTheNodes) {
  const auto data = RandomVectors(50, 4, 12);
  // Limit 10 splits 50 rows into five sealed segments, while limit 1000 keeps all 50 in the delta.
  for (const int64_t limit : {int64_t{10}, int64_t{1000}}) {  // several workers, then the delta alone
    SCOPED_TRACE(limit);
    SegmentedIndex idx({}, limit);
    ASSERT_TRUE(idx.AddBatch32(Batch32(data, 0)).ok());
    std::vector<Neighbor> dst;
    ASSERT_TRUE(idx.Search(data[0], {.k = std::numeric_limits<int>::max()}, dst).ok());
    EXPECT_EQ(dst.size(), 50u);
    // Capacity is bounded by the 50 stored nodes, not by the requested k.
    EXPECT_LE(dst.capacity(), 50u);
    EXPECT_EQ(dst[0].id, 0);
  }
}

TEST(SegmentedIndexTest, EqualDistancesAcrossSegmentsSmallerIDFirst) {
  // Limit 1 puts each vector in its own segment, and all of them lie at the same distance from the
  // query. The result is ordered by ID, not by insert order.
  SegmentedIndex idx({}, 1);
  for (int64_t id : {9, 4, 7, 1, 5}) ASSERT_TRUE(idx.AddVector(id, Vec({1, 1})).ok());
  const auto hits = Search(idx, Vec({0, 0}), 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, 1);
  EXPECT_EQ(hits[1].id, 4);
  EXPECT_EQ(hits[2].id, 5);
}

TEST(SegmentedIndexTest, QuantisationAndExactDistances) {
  SegmentedIndex idx({}, 4);
  const auto data = RandomVectors(10, 6, 5);
  ASSERT_TRUE(idx.AddBatch32(Batch32(data, 0)).ok());
  EXPECT_TRUE(idx.ExactDistances());
  // Quantising the sealed segments makes the index report inexact distances, and a second call
  // also succeeds.
  ASSERT_TRUE(idx.EnableSegmentQuantization().ok());
  EXPECT_FALSE(idx.ExactDistances());
  EXPECT_TRUE(idx.EnableSegmentQuantization().ok());
  const ExportSnapshot quantised_cut = *idx.SnapshotExport();
  for (const auto& s : quantised_cut.segments) EXPECT_FALSE(s->ExactDistances());
  // The delta stays float until it is sealed, then it is quantised too.
  const auto tail = *idx.SnapshotMutableVectors32();
  // With limit 4, ten rows leave IDs 8 and 9 in the delta, and its first row still matches data[8]
  // as float.
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].values, std::vector<float>(data[8].begin(), data[8].end()));
  // Two more rows fill the delta to 4 and seal it. The resulting third segment is quantised
  // because the option is now on.
  ASSERT_TRUE(idx.AddBatch32(Batch32(RandomVectors(2, 6, 6), 100)).ok());
  const auto ex = *idx.SnapshotExport();
  ASSERT_EQ(ex.segments.size(), 3u);
  EXPECT_FALSE(ex.segments[2]->ExactDistances());

  Options quantised;
  quantised.quantize_segments = true;
  // Setting quantize_segments at construction is enough to make even an empty index report inexact
  // distances.
  SegmentedIndex q(quantised, 4);
  EXPECT_FALSE(q.ExactDistances());
}

// A mapping whose release always works; closing a segment that owns one
// makes every later change of that segment fail.
class FakeMapping : public SnapshotMapping {
 public:
  Error Close() override { return {}; }
};

TEST(SegmentedIndexTest, PartlyFailedQuantisationIsNotExact) {
  SegmentedIndex idx({}, 3);
  ASSERT_TRUE(idx.AddBatch32(Batch32(RandomVectors(6, 4, 11), 1)).ok());
  const auto segments = idx.SnapshotExport()->segments;
  ASSERT_EQ(segments.size(), 2u);
  // Closing segment 1 with an adopted mapping makes later changes to that segment fail.
  segments[1]->AdoptSnapshotMapping(std::make_unique<FakeMapping>());
  ASSERT_TRUE(segments[1]->Close().ok());

  // Segments are quantised in order, and the closed second segment stops the call with
  // ErrIndexClosed.
  EXPECT_TRUE(idx.EnableSegmentQuantization().Is(ErrIndexClosed));
  EXPECT_FALSE(segments[0]->ExactDistances());  // quantised before the failure
  // The option stayed off, yet a quantised segment answers with code distances.
  EXPECT_FALSE(idx.ExactDistances());
  // The option being off, a later seal stays float.
  ASSERT_TRUE(idx.AddBatch32(Batch32(RandomVectors(3, 4, 12), 10)).ok());
  // Position 2 is the segment sealed by this batch of 3.
  EXPECT_TRUE(idx.SnapshotExport()->segments.at(2)->ExactDistances());
}

TEST(SegmentedIndexTest, ExportViewsAndVisitors) {
  SegmentedIndex idx({}, 3);
  for (int64_t id = 1; id <= 5; ++id) ASSERT_TRUE(idx.AddVector(id, Vec({double(id), 1})).ok());
  // With limit 3, IDs 1–3 are sealed and 4–5 are in the delta. Deleting 5 removes it from the
  // exported tail, and the epoch becomes 6: five adds plus one delete.
  idx.DeleteVector(5);
  const ExportSnapshot ex = *idx.SnapshotExport();
  EXPECT_EQ(ex.segments.size(), 1u);
  ASSERT_EQ(ex.tail.size(), 1u);
  EXPECT_EQ(ex.tail[0].id, 4);
  EXPECT_EQ(ex.tail[0].values, (std::vector<float>{4, 1}));
  EXPECT_EQ(ex.epoch, 6u);

  EXPECT_EQ(idx.VisitSealedSegments(nullptr).message(), "sealed segment visitor is required");
  const Error stop = Error::New(ErrorCode::kCanceled, "stop");
  int calls = 0;
  // A visitor that returns an error stops the walk after the first segment, and that same error is
  // returned.
  EXPECT_TRUE(idx.VisitSealedSegments([&](int64_t pos, const std::shared_ptr<GraphIndex>&) {
                   EXPECT_EQ(pos, 0);
                   ++calls;
                   return stop;
                 }).Is(stop));
  EXPECT_EQ(calls, 1);

  GraphIndex& seg = *ex.segments[0];
  EXPECT_EQ(seg.VisitLiveVectors32(nullptr).message(), "live vector visitor is required");
  // The exported segment is the index's own segment object, so this delete changes what its
  // visitors see.
  seg.DeleteVector(2);
  std::vector<int64_t> ids;
  EXPECT_TRUE(seg.VisitLiveVectors32([&](int64_t id, std::span<const float> v) {
                   ids.push_back(id);
                   EXPECT_EQ(v[0], static_cast<float>(id));
                   return Error();
                 }).ok());
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(seg.VisitLiveVectors32([&](int64_t, std::span<const float>) { return stop; }).Is(stop));
  const auto live = seg.ExportLiveVectors32();
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[1].id, 3);
  // Exporting live rows still yields both rows after the segment is quantised.
  ASSERT_TRUE(seg.Quantize().ok());
  EXPECT_EQ(seg.ExportLiveVectors32().size(), 2u);
}

// A walk of the pinned live slots in parts sees what one walk sees: every
// live row once, in slot order, tombstones skipped; and it sees the same
// rows again after a pinned node is deleted.
TEST(SegmentedIndexTest, PinnedSlotWalkInParts) {
  // IDs 10–16 take slots 0–6. Deleting 12 and 15 empties slots 2 and 5, which gives the pinned
  // list below.
  GraphIndex seg(Options{}, 0);
  for (int64_t id = 10; id < 17; ++id) ASSERT_TRUE(seg.AddVector(id, Vec({double(id), 1})).ok());
  seg.DeleteVector(12);
  seg.DeleteVector(15);
  std::vector<int64_t> whole;
  ASSERT_TRUE(seg.VisitLiveVectors32([&](int64_t id, std::span<const float>) {
                   whole.push_back(id);
                   return Error();
                 }).ok());
  const std::vector<int32_t> pinned = seg.LiveSlots();
  EXPECT_EQ(pinned, (std::vector<int32_t>{0, 1, 3, 4, 6}));
  auto walk = [&](size_t part) {
    std::vector<int64_t> ids;
    for (size_t first = 0; first < pinned.size(); first += part) {
      // The last part is clamped to what remains. With 5 slots and part 3, the parts are [0,1,3]
      // and [4,6].
      const auto these = std::span<const int32_t>(pinned).subspan(first, std::min(part, pinned.size() - first));
      EXPECT_TRUE(seg.VisitVectors32AtSlots(these, [&](int64_t id, std::span<const float> v) {
                       ids.push_back(id);
                       EXPECT_EQ(v[0], static_cast<float>(id));
                       return Error();
                     }).ok());
    }
    return ids;
  };
  for (size_t part : {size_t{1}, size_t{3}, size_t{100}}) EXPECT_EQ(walk(part), whole) << part;
  // ID 13 sits in slot 3. Visiting the pinned slots still yields its row, while LiveSlots no
  // longer lists it.
  seg.DeleteVector(13);
  EXPECT_EQ(walk(2), whole) << "a node deleted after the pin keeps its row";
  EXPECT_EQ(seg.LiveSlots(), (std::vector<int32_t>{0, 1, 4, 6}));

  // Slot 7 is one past the seven rows stored.
  const int32_t beyond[] = {7};
  EXPECT_EQ(seg.VisitVectors32AtSlots(beyond, [](int64_t, std::span<const float>) { return Error(); }).message(),
            "vector slot is not in the index");
  EXPECT_EQ(seg.VisitVectors32AtSlots(pinned, nullptr).message(), "live vector visitor is required");
}

TEST(SegmentedIndexTest, CloseTwiceAndCallsAfter) {
  SegmentedIndex idx({}, 2);
  for (int64_t id = 1; id <= 3; ++id) ASSERT_TRUE(idx.AddVector(id, Vec({double(id)})).ok());
  // A second Close succeeds as well, and afterwards the stats report no nodes.
  EXPECT_TRUE(idx.Close().ok());
  EXPECT_TRUE(idx.Close().ok());
  EXPECT_EQ(idx.Stats().nodes, 0);
  EXPECT_EQ(idx.Stats().deleted, 0);
  EXPECT_TRUE(idx.AddVector(9, Vec({1})).Is(ErrIndexClosed));
  EXPECT_TRUE(idx.AddBatch32(Batch32({{1}}, 10)).Is(ErrIndexClosed));
  // A delete after Close returns nothing to check, and searches still succeed with an empty
  // result.
  idx.DeleteVector(1);
  std::vector<Neighbor> out{{1, 1}};
  EXPECT_TRUE(idx.Search(Vec({1}), {.k = 3}, out).ok());
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(idx.SnapshotExport()->segments.empty());
  EXPECT_TRUE(idx.SnapshotMutableVectors32()->empty());
  // Enabling quantisation after Close also succeeds.
  EXPECT_TRUE(idx.EnableSegmentQuantization().ok());
}

TEST(SegmentedIndexTest, SettersReachTheDelta) {
  SegmentedIndex idx({}, 50);
  idx.SetDiversifiedPruning(true);
  ASSERT_TRUE(idx.AddBatch32(Batch32(RandomVectors(120, 4, 8), 0)).ok());
  EXPECT_EQ(idx.SegmentCount(), 3);
  // Routing is switched on with only two sealed segments. The search still returns five hits, and
  // route memory is reported afterwards.
  idx.SetSegmentRouting(true);
  const auto hits = Search(idx, RandomVectors(1, 4, 9)[0], 5);
  EXPECT_EQ(hits.size(), 5u);
  const ann::MemoryStats m = idx.MemoryStats();
  EXPECT_GT(m.route_bytes, 0u);
  // The total is exactly the sum of the six parts listed here.
  EXPECT_EQ(m.total_bytes, m.vector_bytes + m.quantized_bytes + m.node_bytes + m.adjacency_bytes + m.map_bytes + m.route_bytes);
}

TEST(SegmentedIndexTest, CloseWhileSearching) {
  SegmentedIndex idx({}, 50);
  const auto data = RandomVectors(400, 6, 12);
  ASSERT_TRUE(idx.AddBatch32(Batch32(data, 0)).ok());
  std::atomic<bool> stop{false};
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&] {
      std::vector<Neighbor> out;
      while (!stop) {
        EXPECT_TRUE(idx.Search(data[7], {.k = 5}, out).ok());
        // Each loop also deletes, so deletes race with Close as well as with searches.
        idx.DeleteVector(3);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(idx.Close().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop = true;
  for (auto& t : searchers) t.join();
  std::vector<Neighbor> out;
  // Searches that finish after Close report success with no hits.
  EXPECT_TRUE(idx.Search(data[7], {.k = 5}, out).ok());
  EXPECT_TRUE(out.empty());
}

TEST(SegmentedIndexTest, WritersDeletersAndSearchersTogether) {
  SegmentedIndex idx({}, 64);
  const auto data = RandomVectors(1200, 8, 10);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (size_t i = 0; i < data.size(); i += 40) {
      std::vector<BatchVector32> batch;
      for (size_t j = i; j < std::min(data.size(), i + 40); ++j) {
        batch.push_back(BatchVector32{static_cast<int64_t>(j), std::vector<float>(data[j].begin(), data[j].end())});
      }
      EXPECT_TRUE(idx.AddBatch32(batch).ok());
    }
    // IDs 0–99 get new rows taken from positions 500–599, and each upsert adds a node, giving 1300
    // nodes in total.
    for (int64_t id = 0; id < 100; ++id) EXPECT_TRUE(idx.AddVector(id, data[static_cast<size_t>(id) + 500]).ok());
    done = true;
  });
  std::thread deleter([&] {
    // The deleter walks IDs in steps of 7 modulo 1200 until the writer finishes.
    for (int64_t id = 0; !done; id = (id + 7) % 1200) idx.DeleteVector(id);
  });
  std::vector<std::thread> searchers;
  for (int t = 0; t < 3; ++t) {
    searchers.emplace_back([&, t] {
      std::vector<Neighbor> out;
      size_t i = static_cast<size_t>(t);
      while (!done) {
        const Error err = idx.Search(data[i % data.size()], {.k = 10}, out);
        EXPECT_TRUE(err.ok()) << err.message();
        EXPECT_LE(out.size(), 10u);
        // Deletes and upserts change results between calls, so only the length and the distance
        // order are checked.
        EXPECT_TRUE(std::is_sorted(out.begin(), out.end(),
                                   [](const Neighbor& a, const Neighbor& b) { return a.distance < b.distance; }));
        (void)idx.Stats();
        (void)idx.MemoryStats();
        // Routing is switched on at multiples of 100 and off at other multiples of 50, so searches
        // run in both modes while the index changes.
        if (i % 50 == 0) idx.SetSegmentRouting(i % 100 == 0);
        i += 3;
      }
    });
  }
  writer.join();
  deleter.join();
  for (auto& t : searchers) t.join();
  EXPECT_EQ(idx.Stats().nodes, 1200 + 100);
  // 1300 nodes with limit 64 is enough for at least 18 full segments.
  EXPECT_GE(idx.SegmentCount(), 18);
  EXPECT_TRUE(idx.Close().ok());
}

}  // namespace
}  // namespace brindlow::ann
