// A graph over lent rows: the same graph and answers as over copies, each
// loan held exactly while the graph reads its row, and parallel batches of
// lent rows racing searches.
#include <gtest/gtest.h>

#include <bit>
#include <mutex>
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

// Lends rows of a fixed table and counts the loans out per row.
class CountingLender final : public RowLender {
 public:
  explicit CountingLender(const std::vector<std::vector<double>>& data) : out_(data.size()) {
    for (const auto& row : data) rows_.emplace_back(row.begin(), row.end());
  }

  LentVector32 Lend(int64_t id, size_t row) {
    std::lock_guard lock(mu_);
    out_[row]++;
    return LentVector32{id, LentRow{rows_[row], row}};
  }

  void ReturnRows(std::span<const uint64_t> handles) override {
    std::lock_guard lock(mu_);
    for (const uint64_t h : handles) {
      ASSERT_LT(h, out_.size());
      EXPECT_GT(out_[h], 0) << "row " << h << " returned more often than lent";
      out_[h]--;
    }
  }

  int Out(size_t row) {
    std::lock_guard lock(mu_);
    return out_[row];
  }
  int TotalOut() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const int c : out_) n += c;
    return n;
  }
  const std::vector<float>& Row(size_t row) const { return rows_[row]; }

 private:
  std::vector<std::vector<float>> rows_;
  std::mutex mu_;
  std::vector<int> out_;
};

Error AddLent(GraphIndex& idx, const std::shared_ptr<CountingLender>& lender,
              const std::vector<std::pair<int64_t, size_t>>& entries, size_t* taken = nullptr) {
  std::vector<LentVector32> batch;
  for (const auto& [id, row] : entries) batch.push_back(lender->Lend(id, row));
  size_t n = 0;
  const Error err = idx.AddBatchLent(batch, lender, &n);
  if (taken != nullptr) *taken = n;
  return err;
}

// Every list, the entry point and each query's hits with their distances'
// bits: two graphs that agree here were built alike.
struct Picture {
  std::vector<std::vector<int32_t>> lists;
  std::optional<int32_t> entry;
  std::vector<std::vector<std::pair<int64_t, uint64_t>>> hits;
  bool operator==(const Picture&) const = default;
};

Picture Take(GraphIndex& idx, const std::vector<std::vector<double>>& queries) {
  Picture p;
  for (int32_t s = 0; s < idx.Stats().nodes; ++s) p.lists.push_back(idx.NeighborsOf(s));
  p.entry = idx.entrypoint();
  std::vector<Neighbor> dst;
  for (const auto& q : queries) {
    EXPECT_TRUE(idx.SearchWithDistancesEfInto(q, 10, 64, dst).ok());
    auto& row = p.hits.emplace_back();
    for (const Neighbor& n : dst) row.emplace_back(n.id, std::bit_cast<uint64_t>(n.distance));
  }
  return p;
}

// The same inserts, replacements (lent and given), deletes and freezing
// over lent rows and over copies build the same graph, answer alike and
// write the same snapshot; loans follow the rows the graph reads.
TEST(GraphLentTest, LentRowsBuildTheGraphOfCopies) {
  struct Case {
    const char* metric;
    bool diversified;
  };
  for (const Case& c : {Case{"l2", true}, Case{"cosine", false}, Case{"inner_product", true}}) {
    SCOPED_TRACE(c.metric);
    constexpr size_t kN = 600, kDim = 8;
    const auto data = RandomVectors(kN + 50, kDim, 7);
    const auto queries = RandomVectors(20, kDim, 8);
    auto lender = std::make_shared<CountingLender>(data);
    Options o;
    o.metric = c.metric;
    o.diversified_pruning = c.diversified;
    auto lent = NewGraphIndexWithOptions(o);
    auto copies = NewGraphIndexWithOptions(o);

    std::vector<std::pair<int64_t, size_t>> entries;
    std::vector<BatchVector32> batch;
    for (size_t i = 0; i < kN; ++i) {
      entries.emplace_back(static_cast<int64_t>(i), i);
      batch.push_back({static_cast<int64_t>(i), lender->Row(i)});
    }
    ASSERT_TRUE(AddLent(*lent, lender, entries).ok());
    ASSERT_TRUE(copies->AddBatch32(batch).ok());
    EXPECT_EQ(lender->TotalOut(), static_cast<int>(kN));
    EXPECT_EQ(Take(*lent, queries), Take(*copies, queries));

    // IDs 0..49 get rows 600..649 lent; 100..119 are deleted; 60 and 61
    // get values given, 61 then a lent row again.
    entries.clear();
    batch.clear();
    for (size_t i = 0; i < 50; ++i) {
      entries.emplace_back(static_cast<int64_t>(i), kN + i);
      batch.push_back({static_cast<int64_t>(i), lender->Row(kN + i)});
    }
    ASSERT_TRUE(AddLent(*lent, lender, entries).ok());
    ASSERT_TRUE(copies->AddBatch32(batch).ok());
    for (int64_t id = 100; id < 120; ++id) {
      lent->DeleteVector(id);
      copies->DeleteVector(id);
    }
    for (auto* idx : {lent.get(), copies.get()}) {
      ASSERT_TRUE(idx->AddVector32(60, lender->Row(5)).ok());
      ASSERT_TRUE(idx->AddVector32(61, lender->Row(6)).ok());
    }
    ASSERT_TRUE(AddLent(*lent, lender, {{61, 7}}).ok());
    ASSERT_TRUE(copies->AddVector32(61, lender->Row(7)).ok());
    EXPECT_EQ(Take(*lent, queries), Take(*copies, queries));
    EXPECT_EQ(lent->VectorOf(*lent->SlotOf(60)), lender->Row(5));
    EXPECT_EQ(*MarshalCompactBinary(*lent), *MarshalCompactBinary(*copies));

    for (size_t row = 0; row < kN + 50; ++row) {
      // Replaced rows are back; tombstoned ones stay lent; row 7 twice.
      const int want = row == 7 ? 1 : row < 50 || row == 60 || row == 61 ? 0 : 1;
      ASSERT_EQ(lender->Out(row), want) << row;
    }
    const MemoryStats lent_memory = lent->MemoryStats();
    EXPECT_EQ(lent_memory.vector_bytes, 4 * kDim);  // only 60's own row
    EXPECT_EQ(copies->MemoryStats().vector_bytes, 4 * kDim * kN);

    // Freezing copies the rows and returns every loan.
    ASSERT_TRUE(lent->Quantize().ok());
    ASSERT_TRUE(copies->Quantize().ok());
    EXPECT_EQ(lender->TotalOut(), 0);
    EXPECT_EQ(Take(*lent, queries), Take(*copies, queries));
    EXPECT_EQ(*MarshalCompactBinary(*lent), *MarshalCompactBinary(*copies));
  }
}

// Loans the graph does not keep: a refused entry's stays the caller's, a
// graph holding copies or borrowing elsewhere copies and returns at once,
// and destruction returns the rest.
TEST(GraphLentTest, LoansOfRefusedCopiedAndDroppedEntries) {
  const auto data = RandomVectors(40, 4, 3);
  auto lender = std::make_shared<CountingLender>(data);
  auto other = std::make_shared<CountingLender>(data);
  {
    auto idx = NewGraphIndexWithOptions(Options{});
    std::vector<LentVector32> batch;
    for (size_t i = 0; i < 5; ++i) batch.push_back(lender->Lend(static_cast<int64_t>(i), i));
    batch[3].row.values = batch[3].row.values.first(2);  // the wrong length
    size_t taken = 99;
    EXPECT_TRUE(idx->AddBatchLent(batch, lender, &taken).Is(ErrInvalidVectorDim));
    EXPECT_EQ(taken, 3u);
    EXPECT_EQ(idx->Stats().nodes, 3);
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(lender->Out(i), 1) << i;  // 3 and 4 still the caller's
    const uint64_t back[] = {3, 4};
    lender->ReturnRows(back);

    // Another lender's rows are copied.
    ASSERT_TRUE(AddLent(*idx, other, {{10, 10}, {11, 11}}).ok());
    EXPECT_EQ(other->TotalOut(), 0);
    EXPECT_EQ(idx->VectorOf(*idx->SlotOf(10)), other->Row(10));
    EXPECT_EQ(idx->MemoryStats().vector_bytes, 2 * 4 * 4u);
  }
  EXPECT_EQ(lender->TotalOut(), 0);

  // A graph that took copies first keeps copying.
  auto copies = NewGraphIndexWithOptions(Options{});
  ASSERT_TRUE(copies->AddVector32(1, lender->Row(1)).ok());
  ASSERT_TRUE(AddLent(*copies, lender, {{2, 2}, {3, 3}}).ok());
  EXPECT_EQ(lender->TotalOut(), 0);
  EXPECT_EQ(copies->VectorOf(*copies->SlotOf(3)), lender->Row(3));
}

// Parallel batches of lent rows, inserting then replacing, while searches
// run: sound under the thread sanitizer, good recall after the inserts, the
// replaced values read from their new rows, and every replaced row back.
TEST(GraphLentTest, ParallelLentBatchesRaceSearches) {
  ScopedUsableProcessors processors(4);
  constexpr size_t kN = GraphIndex::kParallelBatchMin + 500, kReplaced = 1500, kDim = 8;
  const auto data = RandomVectors(kN + kReplaced, kDim, 11);
  const auto queries = RandomVectors(30, kDim, 12);
  auto lender = std::make_shared<CountingLender>(data);
  auto idx = NewGraphIndexWithOptions(Options{});
  std::atomic<bool> stop{false};
  std::thread searcher([&] {
    std::vector<Neighbor> dst;
    while (!stop.load()) {
      if (idx->Stats().nodes == 0) continue;  // no dimension yet
      for (const auto& q : queries) EXPECT_TRUE(idx->SearchWithDistancesEfInto(q, 5, 32, dst).ok());
    }
  });
  std::vector<std::pair<int64_t, size_t>> entries;
  for (size_t i = 0; i < kN; ++i) entries.emplace_back(static_cast<int64_t>(i), i);
  ASSERT_TRUE(AddLent(*idx, lender, entries).ok());
  const std::vector<std::vector<double>> inserted(data.begin(), data.begin() + kN);
  size_t hits = 0;
  std::vector<Neighbor> dst;
  for (const auto& q : queries) {
    ASSERT_TRUE(idx->SearchWithDistancesEfInto(q, 10, 64, dst).ok());
    const auto truth = BruteForce(inserted, q, 10, vector::Metric::kL2);
    const std::set<int64_t> want(truth.begin(), truth.end());
    for (const Neighbor& n : dst) hits += want.count(n.id);
  }
  EXPECT_GE(static_cast<double>(hits) / (10.0 * queries.size()), 0.9);

  entries.clear();
  for (size_t i = 0; i < kReplaced; ++i) entries.emplace_back(static_cast<int64_t>(i), kN + i);
  ASSERT_TRUE(AddLent(*idx, lender, entries).ok());
  stop = true;
  searcher.join();
  for (size_t i = 0; i < kN; ++i) {
    const size_t row = i < kReplaced ? kN + i : i;
    ASSERT_EQ(idx->VectorOf(*idx->SlotOf(static_cast<int64_t>(i))), lender->Row(row)) << i;
  }
  EXPECT_EQ(lender->TotalOut(), static_cast<int>(kN));
  for (size_t i = 0; i < kReplaced; ++i) ASSERT_EQ(lender->Out(i), 0) << i;
  idx.reset();
  EXPECT_EQ(lender->TotalOut(), 0);
}

}  // namespace
}  // namespace brindlow::ann
