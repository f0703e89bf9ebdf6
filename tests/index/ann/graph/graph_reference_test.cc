// The graph index against a plain reference of its algorithm: the beam
// search, the linking and both pruning rules written out with one-pair
// distances and standard containers. On random vectors no two distances tie,
// so the index must build exactly the reference's graph and return exactly
// its hits and distances, whatever form its lists are kept in.
#include <gtest/gtest.h>

#include <algorithm>
#include <queue>
#include <set>
#include <span>
#include <vector>

#include "index/ann/ann_test_util.h"
#include "index/ann/format/snapshot.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/internal/heap.h"
#include "vector/batch_distance.h"
#include "vector/code_distance.h"

namespace brindlow::ann {
namespace {

using testing::RandomVectors;
using vector::Metric;

std::vector<float> Narrow(const std::vector<double>& v) { return std::vector<float>(v.begin(), v.end()); }

struct Hit {
  int32_t slot;
  double distance;
};

// The beam search of width ef from entry over lists, in ascending distance,
// with distance(slot) from the query.
template <typename Distance>
std::vector<Hit> ReferenceBeamBy(const Distance& distance, const std::vector<std::vector<int32_t>>& lists,
                                 int32_t entry, size_t ef);

std::vector<Hit> ReferenceBeam(Metric metric, const std::vector<std::vector<float>>& rows,
                               const std::vector<std::vector<int32_t>>& lists, int32_t entry,
                               const std::vector<float>& query, size_t ef) {
  return ReferenceBeamBy(
      [&](int32_t slot) { return vector::MetricDistance32(metric, query, rows[static_cast<size_t>(slot)]); }, lists,
      entry, ef);
}

template <typename Distance>
std::vector<Hit> ReferenceBeamBy(const Distance& distance, const std::vector<std::vector<int32_t>>& lists,
                                 int32_t entry, size_t ef) {
  auto nearer = [](const Hit& a, const Hit& b) { return a.distance > b.distance; };
  auto farther = [](const Hit& a, const Hit& b) { return a.distance < b.distance; };
  std::priority_queue<Hit, std::vector<Hit>, decltype(nearer)> open(nearer);
  std::priority_queue<Hit, std::vector<Hit>, decltype(farther)> best(farther);
  std::set<int32_t> visited{entry};
  const Hit first{entry, distance(entry)};
  open.push(first);
  best.push(first);
  while (!open.empty()) {
    const Hit c = open.top();
    open.pop();
    if (best.size() >= ef && best.top().distance < c.distance) break;
    for (const int32_t n : lists[static_cast<size_t>(c.slot)]) {
      if (!visited.insert(n).second) continue;
      const Hit h{n, distance(n)};
      if (best.size() < ef) {
        open.push(h);
        best.push(h);
      } else if (h.distance < best.top().distance) {
        open.push(h);
        best.pop();
        best.push(h);
      }
    }
  }
  std::vector<Hit> out;
  for (; !best.empty(); best.pop()) out.push_back(best.top());
  std::reverse(out.begin(), out.end());
  return out;
}

// The graph as single inserts and replacements build it.
class ReferenceGraph {
 public:
  ReferenceGraph(Metric metric, size_t m, size_t ef_construction, bool diversified, int64_t seed)
      : metric_(metric), m_(m), ef_(ef_construction), diversified_(diversified), seed_(seed), rnd_(seed) {}

  void Add(int64_t id, const std::vector<float>& v) {
    if (auto it = std::find(ids_.begin(), ids_.end(), id); it != ids_.end()) {
      rows_[static_cast<size_t>(it - ids_.begin())] = v;  // links stay, nothing is drawn
      return;
    }
    const auto slot = static_cast<int32_t>(rows_.size());
    ids_.push_back(id);
    rows_.push_back(v);
    lists_.emplace_back();
    if (slot == 0) return;  // the first node becomes the entry point
    const std::vector<Hit> near = ReferenceBeam(metric_, rows_, lists_, entry_, v, ef_);
    for (size_t i = 0; i < std::min(m_, near.size()); ++i) {
      Link(slot, near[i].slot);
      Link(near[i].slot, slot);
      Prune(near[i].slot);
    }
    if (rnd_.Uniform(100) < 5) entry_ = slot;
  }

  // An index read from a snapshot draws from its seed afresh.
  void RestartDraws() { rnd_ = SeededRandom(seed_); }
  void SetDiversified(bool diversified) { diversified_ = diversified; }

  const std::vector<std::vector<int32_t>>& lists() const { return lists_; }
  int32_t entry() const { return entry_; }

 private:
  double Distance(int32_t a, int32_t b) const {
    return vector::MetricDistance32(metric_, rows_[static_cast<size_t>(a)], rows_[static_cast<size_t>(b)]);
  }

  void Link(int32_t from, int32_t to) {
    auto& list = lists_[static_cast<size_t>(from)];
    if (std::find(list.begin(), list.end(), to) == list.end()) list.push_back(to);
  }

  void Prune(int32_t slot) {
    auto& list = lists_[static_cast<size_t>(slot)];
    if (list.size() <= m_) return;
    std::vector<Hit> pairs;
    for (const int32_t n : list) pairs.push_back({n, Distance(slot, n)});
    std::stable_sort(pairs.begin(), pairs.end(), [](const Hit& a, const Hit& b) { return a.distance < b.distance; });
    std::vector<int32_t> kept;
    if (!diversified_) {
      for (size_t i = 0; i < m_; ++i) kept.push_back(pairs[i].slot);
    } else {
      // A candidate nearer to one of the first four kept than to the owner
      // is refused; the nearest refused fill the list up to M.
      for (const Hit& c : pairs) {
        if (kept.size() >= m_) break;
        bool refused = false;
        for (size_t t = 0; t < std::min<size_t>(4, kept.size()); ++t) {
          refused = refused || Distance(kept[t], c.slot) < c.distance;
        }
        if (!refused) kept.push_back(c.slot);
      }
      for (const Hit& c : pairs) {
        if (kept.size() >= m_) break;
        if (std::find(kept.begin(), kept.end(), c.slot) == kept.end()) kept.push_back(c.slot);
      }
    }
    list = kept;
  }

  Metric metric_;
  size_t m_, ef_;
  bool diversified_;
  int64_t seed_;
  SeededRandom rnd_;
  std::vector<int64_t> ids_;
  std::vector<std::vector<float>> rows_;
  std::vector<std::vector<int32_t>> lists_;
  int32_t entry_ = 0;
};

std::vector<std::vector<int32_t>> Lists(const GraphIndex& idx) {
  std::vector<std::vector<int32_t>> g;
  for (int32_t s = 0; s < idx.Stats().nodes; ++s) g.push_back(idx.NeighborsOf(s));
  return g;
}

struct Case {
  const char* metric;
  Metric kind;
  bool diversified;
};

const Case kCases[] = {
    {"l2", Metric::kL2, false},
    {"l2", Metric::kL2, true},
    {"cosine", Metric::kCosine, true},
    {"inner_product", Metric::kInnerProduct, true},
};

Options OptionsOf(const Case& c) {
  Options o;
  o.m = 5;
  o.ef_construction = 24;
  o.ef_search = 40;
  o.metric = c.metric;
  o.diversified_pruning = c.diversified;
  return o;
}

// Inserts with replacements of earlier IDs among them (new values, so every
// distance stored against the old ones is stale), into both.
void BuildBoth(GraphIndex& idx, ReferenceGraph& ref, const std::vector<std::vector<double>>& data, size_t from,
               size_t to, const std::vector<std::vector<double>>& moves) {
  for (size_t i = from; i < to; ++i) {
    ASSERT_TRUE(idx.AddVector(static_cast<int64_t>(i), data[i]).ok());
    ref.Add(static_cast<int64_t>(i), Narrow(data[i]));
    if (i % 37 == 36) {
      const size_t victim = (i * 7) % i;
      const auto& moved = moves[i % moves.size()];
      ASSERT_TRUE(idx.AddVector(static_cast<int64_t>(victim), moved).ok());
      ref.Add(static_cast<int64_t>(victim), Narrow(moved));
    }
  }
}

TEST(GraphReferenceTest, BuildsTheReferenceGraph) {
  const auto data = RandomVectors(700, 8, 21);
  const auto moves = RandomVectors(20, 8, 22);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.metric) + (c.diversified ? " diversified" : " nearest-M"));
    const Options o = OptionsOf(c);
    auto idx = NewGraphIndexWithOptions(o);
    ReferenceGraph ref(c.kind, 5, 24, c.diversified, 42);
    BuildBoth(*idx, ref, data, 0, 400, moves);
    ASSERT_EQ(Lists(*idx), ref.lists());
    ASSERT_EQ(idx->entrypoint(), ref.entry());

    // Read back from a snapshot, the index no longer knows its distances:
    // further inserts still give the reference graph. Snapshots keep
    // neither the metric nor the rule, so this part runs for l2, with the
    // rule set again.
    if (c.kind != Metric::kL2) continue;
    auto bytes = MarshalCompactBinary(*idx);
    ASSERT_TRUE(bytes.ok());
    auto read = UnmarshalCompactBinary(std::span<const uint8_t>(*bytes));
    ASSERT_TRUE(read.ok());
    GraphIndex& back = **read;
    back.SetDiversifiedPruning(c.diversified);
    ref.RestartDraws();
    BuildBoth(back, ref, data, 400, 700, moves);
    EXPECT_EQ(Lists(back), ref.lists());
    EXPECT_EQ(back.entrypoint(), ref.entry());
  }
}

// Rows wide enough that the stored rows outgrow the size from which the
// index keeps them in huge pages, grown from no capacity hint: the move
// from ordinary to large storage, and every later growth, keep each row.
TEST(GraphReferenceTest, RowsGrownIntoLargeStorageGiveTheReferenceGraph) {
  constexpr size_t kDim = 640;  // 1,024 rows of these pass 2 MiB
  const auto data = RandomVectors(1100, kDim, 51);
  const auto moves = RandomVectors(20, kDim, 52);
  const Case c{"l2", Metric::kL2, true};
  auto idx = NewGraphIndexWithOptions(OptionsOf(c));
  ReferenceGraph ref(c.kind, 5, 24, c.diversified, 42);
  BuildBoth(*idx, ref, data, 0, data.size(), moves);
  ASSERT_EQ(Lists(*idx), ref.lists());
  EXPECT_EQ(idx->entrypoint(), ref.entry());
  for (const int32_t slot : {1, 700, 1099}) {
    EXPECT_EQ(idx->VectorOf(slot), Narrow(data[static_cast<size_t>(slot)])) << slot;
  }
}

// The rule switched while the graph grows: lists pruned by the other rule
// in between come back to the diversified rule with new orders and
// entries, and must be pruned as the reference prunes them. M 5 and M 20
// (more pairs among a list's entries than one 64-bit word holds).
TEST(GraphReferenceTest, RuleSwitchedWhileBuildingGivesTheReferenceGraph) {
  const auto data = RandomVectors(900, 8, 41);
  const auto moves = RandomVectors(20, 8, 42);
  for (const size_t m : {size_t{5}, size_t{20}}) {
    SCOPED_TRACE(m);
    Options o = OptionsOf(kCases[1]);
    o.m = static_cast<int>(m);
    auto idx = NewGraphIndexWithOptions(o);
    ReferenceGraph ref(Metric::kL2, m, 24, true, 42);
    BuildBoth(*idx, ref, data, 0, 300, moves);
    idx->SetDiversifiedPruning(false);
    ref.SetDiversified(false);
    BuildBoth(*idx, ref, data, 300, 500, moves);
    idx->SetDiversifiedPruning(true);
    ref.SetDiversified(true);
    BuildBoth(*idx, ref, data, 500, 900, moves);
    EXPECT_EQ(Lists(*idx), ref.lists());
    EXPECT_EQ(idx->entrypoint(), ref.entry());
  }
}

TEST(GraphReferenceTest, SearchesReturnTheReferenceHitsInEveryForm) {
  const auto data = RandomVectors(600, 8, 31);
  const auto queries = RandomVectors(40, 8, 32);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.metric) + (c.diversified ? " diversified" : " nearest-M"));
    auto idx = NewGraphIndexWithOptions(OptionsOf(c));
    for (size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->AddVector(static_cast<int64_t>(i), data[i]).ok());
    for (int64_t id = 0; id < 600; id += 11) idx->DeleteVector(id);
    const std::set<int32_t> deleted = [] {
      std::set<int32_t> s;
      for (int32_t id = 0; id < 600; id += 11) s.insert(id);
      return s;
    }();

    std::vector<std::vector<float>> rows;
    for (const auto& v : data) rows.push_back(Narrow(v));
    const auto lists = Lists(*idx);
    const int32_t entry = *idx->entrypoint();

    auto check = [&](GraphIndex& form, const char* name) {
      SCOPED_TRACE(name);
      std::vector<Neighbor> got;
      for (const auto& q : queries) {
        for (const int ef : {10, 40}) {
          const int k = 7;
          ASSERT_TRUE(form.SearchWithDistancesEfInto(q, k, ef, got).ok());
          std::vector<Neighbor> want;
          for (const Hit& h : ReferenceBeam(c.kind, rows, lists, entry, Narrow(q), static_cast<size_t>(ef))) {
            if (deleted.count(h.slot) == 0 && want.size() < static_cast<size_t>(k)) {
              want.push_back({static_cast<int64_t>(h.slot), h.distance});
            }
          }
          ASSERT_EQ(got.size(), want.size());
          for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].id, want[i].id);
            EXPECT_EQ(got[i].distance, want[i].distance);  // the same sums, to the bit
          }
        }
      }
    };
    check(*idx, "as built");
    if (c.kind == Metric::kL2) {  // snapshots do not keep the metric
      auto bytes = MarshalCompactBinary(*idx);
      ASSERT_TRUE(bytes.ok());
      auto read = UnmarshalCompactBinary(std::span<const uint8_t>(*bytes));
      ASSERT_TRUE(read.ok());
      check(**read, "read back");
    }
    ASSERT_TRUE(idx->CompactAdjacency().ok());
    check(*idx, "packed");
  }
}

// A quantised index ranks its beam by code distances, then reports the
// distances to the decoded codes and selects the k nearest. The reference
// quantises as the index does, measures each code row alone and selects by
// the plain scan: wide beams (the selection of many of many candidates),
// kernel passes of every size and rows measured ahead must not change a hit,
// its place or its distance.
TEST(GraphReferenceTest, QuantisedSearchesReturnTheReferenceHits) {
  const size_t dim = 40;  // whole kernel steps and a tail
  const auto data = RandomVectors(600, dim, 41);
  const auto queries = RandomVectors(30, dim, 42);
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.metric) + (c.diversified ? " diversified" : " nearest-M"));
    auto idx = NewGraphIndexWithOptions(OptionsOf(c));
    for (size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(idx->AddVector(static_cast<int64_t>(i), data[i]).ok());
    std::set<int32_t> deleted;
    for (int32_t id = 0; id < 600; id += 13) {
      idx->DeleteVector(id);
      deleted.insert(id);
    }
    const auto lists = Lists(*idx);
    const int32_t entry = *idx->entrypoint();
    ASSERT_TRUE(idx->Quantize().ok());

    // Per-dimension ranges over every row, tombstoned ones included; codes
    // rounded half up in single precision.
    std::vector<float> lo(dim), hi(dim), span(dim);
    for (size_t j = 0; j < dim; ++j) {
      lo[j] = hi[j] = static_cast<float>(data[0][j]);
      for (const auto& v : data) {
        lo[j] = std::min(lo[j], static_cast<float>(v[j]));
        hi[j] = std::max(hi[j], static_cast<float>(v[j]));
      }
      span[j] = hi[j] - lo[j];
    }
    std::vector<std::vector<uint8_t>> codes(data.size(), std::vector<uint8_t>(dim));
    std::vector<std::vector<float>> decoded(data.size(), std::vector<float>(dim));
    for (size_t i = 0; i < data.size(); ++i) {
      for (size_t j = 0; j < dim; ++j) {
        const float t = std::clamp((static_cast<float>(data[i][j]) - lo[j]) / span[j], 0.0f, 1.0f);
        codes[i][j] = static_cast<uint8_t>(255.0f * t + 0.5f);
        decoded[i][j] = lo[j] + (span[j] * static_cast<float>(codes[i][j])) / 255.0f;
      }
      ASSERT_EQ(idx->VectorOf(static_cast<int32_t>(i)), decoded[i]) << "slot " << i;
    }

    std::vector<Neighbor> got;
    for (const auto& q : queries) {
      const std::vector<float> q32 = Narrow(q);
      vector::CodeQuery cq;
      vector::PrepareCodeQuery(c.kind, q32, lo.data(), span.data(), cq);
      auto code_distance = [&](int32_t slot) {
        const uint8_t* row = codes[static_cast<size_t>(slot)].data();
        double d;
        vector::CodeDistances(cq, &row, 1, &d);
        return d;
      };
      // Above the index's ef_search of 40 only a k beyond it widens the beam.
      for (const auto& [k, ef] : {std::pair{7, 40}, std::pair{50, 120}, std::pair{90, 300}}) {
        ASSERT_TRUE(idx->SearchWithDistancesEfInto(q, k, ef, got).ok());
        std::vector<DistancePair> beam;
        for (const Hit& h : ReferenceBeamBy(code_distance, lists, entry, static_cast<size_t>(ef))) {
          if (deleted.count(h.slot) != 0) continue;
          beam.push_back({h.slot, vector::MetricDistance32(c.kind, q32, decoded[static_cast<size_t>(h.slot)])});
        }
        const size_t want = std::min(beam.size(), static_cast<size_t>(k));
        SelectNearest(beam, want);
        ASSERT_EQ(got.size(), want) << "k " << k;
        for (size_t i = 0; i < want; ++i) {
          EXPECT_EQ(got[i].id, beam[i].id) << "k " << k << " place " << i;
          EXPECT_EQ(got[i].distance, beam[i].distance) << "k " << k << " place " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace brindlow::ann
