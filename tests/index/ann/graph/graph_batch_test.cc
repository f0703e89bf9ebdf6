// Batch inserts into the graph index: the one-at-a-time order below the
// parallel threshold, recall and structure of a parallel build, a bad vector
// in a batch, and searches and deletes racing a parallel batch.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "base/processors.h"
#include "index/ann/ann_test_util.h"
#include "index/ann/format/snapshot.h"
#include "index/ann/graph/graph_index.h"

namespace brindlow::ann {
namespace {

using testing::BruteForce;
using testing::RandomVectors;

std::vector<BatchVector32> Batch(const std::vector<std::vector<double>>& data, int64_t first_id = 0) {
  std::vector<BatchVector32> out(data.size());
  for (size_t i = 0; i < data.size(); ++i) {
    out[i].id = first_id + static_cast<int64_t>(i);
    out[i].values.assign(data[i].begin(), data[i].end());
  }
  return out;
}

std::unique_ptr<GraphIndex> BuildOneByOne(const std::vector<BatchVector32>& batch, const Options& o) {
  auto idx = NewGraphIndexWithOptions(o);
  for (const BatchVector32& v : batch) EXPECT_TRUE(idx->AddVector32(v.id, v.values).ok());
  return idx;
}

std::vector<std::vector<int32_t>> Graph(const GraphIndex& idx) {
  std::vector<std::vector<int32_t>> g;
  for (int32_t s = 0; s < idx.Stats().nodes; ++s) g.push_back(idx.NeighborsOf(s));
  return g;
}

double Recall(GraphIndex& idx, const std::vector<std::vector<double>>& data,
              const std::vector<std::vector<double>>& queries, size_t k) {
  size_t hits = 0;
  std::vector<Neighbor> dst;
  for (const auto& q : queries) {
    EXPECT_TRUE(idx.SearchWithDistancesEfInto(q, static_cast<int>(k), 64, dst).ok());
    const auto truth = BruteForce(data, q, k, vector::Metric::kL2);
    const std::set<int64_t> want(truth.begin(), truth.end());
    for (const Neighbor& r : dst) hits += want.count(r.id);
  }
  return static_cast<double>(hits) / static_cast<double>(queries.size() * k);
}

// Below the threshold, or with one processor, a batch is exactly the same
// sequence of single inserts: same lists, same entry point, same draws after.
TEST(GraphBatchTest, SequentialBatchesBuildTheGraphOfSingleInserts) {
  struct Case {
    const char* name;
    size_t n;
    int processors;
    bool diversified;
  };
  const Case cases[] = {
      {"one vector", 1, 8, false},
      {"below the threshold", GraphIndex::kParallelBatchMin - 1, 8, true},
      {"above it on one processor", GraphIndex::kParallelBatchMin + 300, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedUsableProcessors processors(c.processors);
    const auto data = RandomVectors(c.n + 1, 4, 21);
    const auto batch = Batch(std::vector<std::vector<double>>(data.begin(), data.begin() + c.n));
    Options o;
    o.diversified_pruning = c.diversified;
    auto single = BuildOneByOne(batch, o);
    auto batched = NewGraphIndexWithOptions(o);
    ASSERT_TRUE(batched->AddBatch32(batch).ok());
    EXPECT_EQ(Graph(*batched), Graph(*single));
    EXPECT_EQ(batched->entrypoint(), single->entrypoint());
    // The random draws continue alike: one more insert lands identically.
    const std::vector<float> last(data.back().begin(), data.back().end());
    ASSERT_TRUE(single->AddVector32(static_cast<int64_t>(c.n), last).ok());
    ASSERT_TRUE(batched->AddVector32(static_cast<int64_t>(c.n), last).ok());
    EXPECT_EQ(Graph(*batched), Graph(*single));
    EXPECT_EQ(batched->entrypoint(), single->entrypoint());
  }
}

// A parallel build must link every node within the rules (at most M links,
// none to itself, none twice), reach every node, and search about as well
// as the sequential build. The double-precision batch takes the same path.
TEST(GraphBatchTest, ParallelBuildIsSoundAndKeepsRecall) {
  ScopedUsableProcessors processors(4);
  const size_t n = 5000, dim = 8, k = 10;
  const auto data = RandomVectors(n, dim, 5);
  const auto queries = RandomVectors(60, dim, 6);
  Options o;
  o.diversified_pruning = true;
  auto sequential = BuildOneByOne(Batch(data), o);
  enum class Form { kBatch32, kBatch, kSmallBatchesAfterALargeOne, kSmallBatchesAcrossACloseWithoutMapping };
  for (Form form : {Form::kBatch32, Form::kBatch, Form::kSmallBatchesAfterALargeOne,
                    Form::kSmallBatchesAcrossACloseWithoutMapping}) {
    SCOPED_TRACE(static_cast<int>(form));
    auto parallel = NewGraphIndexWithOptions(o);
    if (form == Form::kBatch) {
      std::vector<BatchVector> batch(n);
      for (size_t i = 0; i < n; ++i) batch[i] = BatchVector{static_cast<int64_t>(i), data[i]};
      ASSERT_TRUE(parallel->AddBatch(batch).ok());
    } else if (form == Form::kBatch32) {
      ASSERT_TRUE(parallel->AddBatch32(Batch(data)).ok());
    } else {
      // Streamed ingest: once the graph is large, small batches link in
      // parallel too.
      const auto all = Batch(data);
      const size_t lead = GraphIndex::kParallelBatchMin, step = GraphIndex::kParallelSmallBatchMin;
      ASSERT_TRUE(parallel->AddBatch32(std::span(all).first(lead)).ok());
      for (size_t at = lead; at < n; at += step) {
        // Close joins the kept link threads; without a mapping the index
        // stays usable and the next batch links in parallel again.
        if (form == Form::kSmallBatchesAcrossACloseWithoutMapping && at == lead + 2 * step) {
          ASSERT_TRUE(parallel->Close().ok());
        }
        ASSERT_TRUE(parallel->AddBatch32(std::span(all).subspan(at, std::min(step, n - at))).ok());
      }
    }
    ASSERT_EQ(parallel->Stats().nodes, static_cast<int64_t>(n));

    const auto graph = Graph(*parallel);
    std::vector<uint8_t> reached(n, 0);
    for (size_t s = 0; s < n; ++s) {
      const auto& list = graph[s];
      EXPECT_LE(list.size(), static_cast<size_t>(parallel->m())) << s;
      EXPECT_EQ(std::set<int32_t>(list.begin(), list.end()).size(), list.size()) << s;
      for (int32_t t : list) {
        EXPECT_NE(t, static_cast<int32_t>(s));
        reached[static_cast<size_t>(t)] = 1;
      }
    }
    reached[static_cast<size_t>(*parallel->entrypoint())] = 1;
    EXPECT_EQ(std::count(reached.begin(), reached.end(), 0), 0) << "nodes no list links to";

    // Every vector finds itself.
    std::vector<Neighbor> dst;
    for (size_t i = 0; i < n; i += 97) {
      ASSERT_TRUE(parallel->Search(data[i], {.k = 1}, dst).ok());
      ASSERT_EQ(dst.size(), 1u);
      EXPECT_EQ(dst[0].id, static_cast<int64_t>(i));
    }
    const double want = Recall(*sequential, data, queries, k);
    const double got = Recall(*parallel, data, queries, k);
    EXPECT_GE(got, want - 0.01) << "sequential " << want;
    EXPECT_GE(got, 0.9);
  }
}

// A snapshot may hold lists longer than its M (here, one written with M 8
// and read back as M 2). A parallel batch on top must neither overflow nor
// move their rows while it links: every list ends sound, and every list the
// batch touched is pruned to M.
TEST(GraphBatchTest, ParallelBatchOverListsLongerThanM) {
  ScopedUsableProcessors processors(4);
  const size_t dim = 4;
  const auto old_data = RandomVectors(300, dim, 41);
  const auto new_data = RandomVectors(GraphIndex::kParallelBatchMin, dim, 42);
  Options o;
  o.m = 8;
  auto small = BuildOneByOne(Batch(old_data), o);
  auto json = MarshalBinary(*small);
  ASSERT_TRUE(json.ok());
  const std::string key = "\"m\":8";
  const size_t at = json->find(key);
  ASSERT_NE(at, std::string::npos);
  json->replace(at, key.size(), "\"m\":2");
  auto read = UnmarshalBinary(*json);
  ASSERT_TRUE(read.ok());
  GraphIndex& idx = **read;
  ASSERT_EQ(idx.m(), 2);
  const auto before = Graph(idx);
  ASSERT_GT(std::count_if(before.begin(), before.end(), [](const auto& l) { return l.size() > 2; }), 100);

  ASSERT_TRUE(idx.AddBatch32(Batch(new_data, 1000)).ok());
  const auto after = Graph(idx);
  ASSERT_EQ(after.size(), old_data.size() + new_data.size());
  for (size_t s = 0; s < after.size(); ++s) {
    const auto& list = after[s];
    EXPECT_EQ(std::set<int32_t>(list.begin(), list.end()).size(), list.size()) << s;
    const bool untouched = s < before.size() && list == before[s];
    if (!untouched) {
      EXPECT_LE(list.size(), 2u) << s;
    }
    for (const int32_t t : list) EXPECT_LT(static_cast<size_t>(t), after.size()) << s;
  }
  for (size_t s = before.size(); s < after.size(); ++s) EXPECT_FALSE(after[s].empty()) << "new node unlinked: " << s;
}

// The items before a bad one are in, the bad one and those after are not,
// and added counts exactly the ones taken, on either side of the threshold.
TEST(GraphBatchTest, BadVectorEndsTheBatchKeepingThoseBefore) {
  ScopedUsableProcessors processors(4);
  struct Case {
    const char* name;
    size_t n;
    size_t bad;
    bool empty;  // else one value too many
  };
  const Case cases[] = {
      {"small, first", 40, 0, true},
      {"small, middle", 40, 17, false},
      {"parallel, middle", GraphIndex::kParallelBatchMin + 500, GraphIndex::kParallelBatchMin + 100, false},
      {"parallel, last", GraphIndex::kParallelBatchMin + 500, GraphIndex::kParallelBatchMin + 499, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = RandomVectors(c.n, 8, 9);
    auto batch = Batch(data);
    if (c.empty) {
      batch[c.bad].values.clear();
    } else {
      batch[c.bad].values.push_back(1);
    }
    auto idx = NewGraphIndexWithOptions({});
    size_t added = 12345;
    const Error err = idx->InsertBatch(batch, &added);
    EXPECT_TRUE(err.Is(ErrInvalidVectorDim)) << err.message();
    EXPECT_EQ(added, c.bad);
    EXPECT_EQ(idx->Stats().nodes, static_cast<int64_t>(c.bad));
    EXPECT_FALSE(idx->SlotOf(static_cast<int64_t>(c.bad)).has_value());
    if (c.bad + 1 < c.n) {
      EXPECT_FALSE(idx->SlotOf(static_cast<int64_t>(c.bad + 1)).has_value());
    }
    for (size_t i = 0; i < c.bad; ++i) {
      const int64_t id[] = {static_cast<int64_t>(i)};
      ASSERT_EQ(idx->FirstLiveID(id), id[0]);
    }
    // The same call through the role reports the same error.
    auto again = NewGraphIndexWithOptions({});
    EXPECT_TRUE(again->AddBatch32(batch).Is(ErrInvalidVectorDim));
    EXPECT_EQ(again->Stats().nodes, static_cast<int64_t>(c.bad));
  }
}

// Every stored row of a parallel batch is the last given for its ID, when
// an ID comes again later in the same chunk (its first row then replaced
// before the node is linked), in the nodes linked one at a time first, or
// for a node of an earlier batch; each row is found by its own search.
TEST(GraphBatchTest, ParallelBatchKeepsTheLastRowOfEachID) {
  ScopedUsableProcessors processors(4);
  const size_t n = GraphIndex::kParallelBatchMin + 300, dim = 8;
  const auto data = RandomVectors(n, dim, 21);
  const auto later = RandomVectors(4, dim, 22);
  struct Case {
    const char* name;
    size_t earlier;  // nodes added by an earlier batch
    int64_t ids[4];  // IDs given again at the end of the batch
  };
  const Case cases[] = {
      {"again in the chunk", 0, {300, 301, 4000, static_cast<int64_t>(n) - 2}},
      {"again among the first linked", 0, {0, 1, 5, 200}},
      {"after an earlier batch", 50, {3, 40, 1000, 2000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto idx = NewGraphIndexWithOptions({});
    const auto all = Batch(data);
    ASSERT_TRUE(idx->AddBatch32(std::span(all).first(c.earlier)).ok());
    std::vector<BatchVector32> batch(all.begin() + static_cast<ptrdiff_t>(c.earlier), all.end());
    std::map<int64_t, std::vector<float>> want;
    for (size_t i = 0; i < n; ++i) want[static_cast<int64_t>(i)] = all[i].values;
    for (size_t k = 0; k < 4; ++k) {
      batch.push_back(BatchVector32{c.ids[k], std::vector<float>(later[k].begin(), later[k].end())});
      want[c.ids[k]] = batch.back().values;
    }
    ASSERT_TRUE(idx->AddBatch32(batch).ok());
    ASSERT_EQ(idx->Stats().nodes, static_cast<int64_t>(n));
    for (const auto& [id, values] : want) {
      const auto slot = idx->SlotOf(id);
      ASSERT_TRUE(slot.has_value()) << id;
      ASSERT_EQ(idx->VectorOf(*slot), values) << id;
    }
    std::vector<Neighbor> dst;
    for (size_t k = 0; k < 4; ++k) {
      ASSERT_TRUE(idx->Search(later[k], {.k = 1}, dst).ok());
      ASSERT_EQ(dst.size(), 1u);
      EXPECT_EQ(dst[0].id, c.ids[k]);
      EXPECT_EQ(dst[0].distance, 0.0);
    }
  }
}

// Searches run while a parallel batch links (between its chunks), and a
// delete of an ID in the batch races its insert; ThreadSanitizer checks the
// locking, the assertions the outcome.
TEST(GraphBatchTest, SearchesAndDeletesRaceAParallelBatch) {
  ScopedUsableProcessors processors(4);
  const size_t base = 500, n = GraphIndex::kBatchChunk + GraphIndex::kParallelBatchMin, dim = 4;
  const auto data = RandomVectors(base + n, dim, 14);
  auto idx = NewGraphIndexWithOptions({});
  ASSERT_TRUE(idx->AddBatch32(Batch(std::vector<std::vector<double>>(data.begin(), data.begin() + base))).ok());
  const auto batch = Batch(std::vector<std::vector<double>>(data.begin() + base, data.end()), base);
  const int64_t raced = static_cast<int64_t>(base + n / 2);

  std::atomic<bool> done{false};
  std::atomic<int> searches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::vector<Neighbor> dst;
      for (size_t i = 0; !done.load() || i < 20; ++i) {
        const auto& q = data[(i * 7 + static_cast<size_t>(t)) % base];
        EXPECT_TRUE(idx->Search(q, {.k = 5}, dst).ok());
        EXPECT_EQ(dst.size(), 5u);
        searches.fetch_add(1);
      }
    });
  }
  // Deletes until the raced ID is in and tombstoned, whichever came first.
  threads.emplace_back([&] {
    const int64_t ids[] = {raced};
    while (!idx->SlotOf(raced).has_value() || idx->FirstLiveID(ids).has_value()) {
      idx->DeleteVector(raced);
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(idx->AddBatch32(batch).ok());
  done.store(true);
  for (auto& th : threads) th.join();

  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(idx->Stats().nodes, static_cast<int64_t>(base + n));
  EXPECT_EQ(idx->Stats().deleted, 1);
  std::vector<Neighbor> dst;
  ASSERT_TRUE(idx->Search(data[static_cast<size_t>(raced)], {.k = 3}, dst).ok());
  for (const Neighbor& r : dst) EXPECT_NE(r.id, raced);
  ASSERT_TRUE(idx->Search(data[static_cast<size_t>(raced) + 1], {.k = 1}, dst).ok());
  ASSERT_EQ(dst.size(), 1u);
  EXPECT_EQ(dst[0].id, raced + 1);
}

}  // namespace
}  // namespace brindlow::ann
