/*
 * Tests the graph index once its rows are quantised to one byte per dimension, and the figures and
 * states around that. Each test builds an index through Build, calls Quantize or CompactAdjacency,
 * then checks the decoded rows from VectorOf, ID lookup, tombstones, search recall, route
 * signatures and memory figures. Expected values are worked out by hand or with Decode, using the
 * same single-precision steps, so most checks compare exactly. The last test adopts a mapping
 * whose Close fails, and checks that the closed index reads nothing afterwards.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "index/ann/ann_test_util.h"
#include "index/ann/graph/graph_index.h"

namespace brindlow::ann {
namespace {

using testing::BruteForce;
using testing::RandomVectors;

// Inserts data[i] under ids[i], so ids must be at least as long as data. EXPECT rather than ASSERT
// lets a failed insert be reported while the index is still returned.
std::unique_ptr<GraphIndex> Build(const std::vector<std::vector<double>>& data, const std::vector<int64_t>& ids,
                                 Options opts = {}) {
  auto idx = NewGraphIndexWithOptions(opts);
  for (size_t i = 0; i < data.size(); ++i) EXPECT_TRUE(idx->AddVector(ids[i], data[i]).ok());
  return idx;
}

// IDs 0..n-1 in order, so each ID equals its slot.
std::vector<int64_t> Iota(size_t n) {
  std::vector<int64_t> ids(n);
  for (size_t i = 0; i < n; ++i) ids[i] = static_cast<int64_t>(i);
  return ids;
}

// Decodes in the same order of float operations as the checks expect: it multiplies by the span
// before dividing by 255. For example, Decode(0, 1, 128) = 128 / 255 ≈ 0.50196.
float Decode(float lo, float hi, int code) { return lo + ((hi - lo) * static_cast<float>(code)) / 255.0f; }

TEST(QuantizeTest, CodesAndDecodes) {
  // One dimension over [0, 1]: 0.5 rounds half up to 128, 1 is 255, 0 is 0;
  // the second dimension is constant (span 0): every code 0, decoding exact.
  auto idx = Build({{0, 7}, {1, 7}, {0.5, 7}, {0.25, 7}}, Iota(4));
  ASSERT_TRUE(idx->Quantize().ok());
  EXPECT_FALSE(idx->ExactDistances());
  EXPECT_EQ(idx->VectorOf(0), (std::vector<float>{0, 7}));
  EXPECT_EQ(idx->VectorOf(1), (std::vector<float>{1, 7}));
  EXPECT_EQ(idx->VectorOf(2), (std::vector<float>{Decode(0, 1, 128), 7}));
  EXPECT_NEAR(idx->VectorOf(2)[0], 0.50196, 1e-5);
  EXPECT_EQ(idx->VectorOf(3), (std::vector<float>{Decode(0, 1, 64), 7}));  // 63.75 + 0.5

  // A single row makes lo equal hi in every dimension. Every span is then 0, so each value decodes
  // to itself.
  auto one = Build({{-2.5, 3.25}}, Iota(1));
  ASSERT_TRUE(one->Quantize().ok());
  EXPECT_EQ(one->VectorOf(0), (std::vector<float>{-2.5, 3.25}));
}

// A NaN or an infinity must neither poison a dimension's range nor reach an
// integer conversion: ranges come from finite values, a NaN codes as the
// minimum, infinities clamp.
TEST(QuantizeTest, NonFiniteValuesAreSafe) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto idx = Build({{nan, nan}, {0, nan}, {1, -inf}, {0.5, inf}}, Iota(4));
  ASSERT_TRUE(idx->Quantize().ok());
  // Dimension 0 has finite values 0, 1 and 0.5, so its range is [0, 1]. The NaN in row 0 codes as
  // 0, the minimum.
  EXPECT_EQ(idx->VectorOf(0)[0], 0.0f);
  EXPECT_EQ(idx->VectorOf(1)[0], 0.0f);
  EXPECT_EQ(idx->VectorOf(2)[0], 1.0f);
  EXPECT_EQ(idx->VectorOf(3)[0], Decode(0, 1, 128));
  // No finite value at all: the range is [0, 0].
  for (int32_t s = 0; s < 4; ++s) EXPECT_EQ(idx->VectorOf(s)[1], 0.0f);
}

TEST(QuantizeTest, IDLookupAfterQuantisation) {
  struct Case {
    std::vector<int64_t> ids;
    bool map_dropped;
  };
  // Only the case whose IDs ascend expects the ID map's bytes to be zero. The descending {7, 3}
  // and the unordered {5, 6, 4} keep a map, and lookups must agree either way.
  const Case cases[] = {{{3, 7, 9}, true}, {{7, 3}, false}, {{5, 5 + 1, 4}, false}};
  for (const Case& c : cases) {
    auto idx = Build(RandomVectors(c.ids.size(), 3, 1), c.ids);
    ASSERT_TRUE(idx->Quantize().ok());
    EXPECT_EQ(idx->MemoryStats().map_bytes == 0, c.map_dropped);
    for (size_t s = 0; s < c.ids.size(); ++s) EXPECT_EQ(idx->SlotOf(c.ids[s]), static_cast<int32_t>(s));
    // 8 falls between stored IDs, 100 lies above all of them and -1 below, so each probe misses in
    // a different place.
    EXPECT_FALSE(idx->SlotOf(8).has_value());
    EXPECT_FALSE(idx->SlotOf(100).has_value());
    EXPECT_FALSE(idx->SlotOf(-1).has_value());
  }
}

TEST(QuantizeTest, TombstonesBecomeBitsAndDeletesContinue) {
  const auto data = RandomVectors(130, 4, 2);
  auto idx = Build(data, Iota(130));
  idx->DeleteVector(0);
  idx->DeleteVector(70);
  ASSERT_TRUE(idx->Quantize().ok());
  EXPECT_EQ(idx->Stats().deleted, 2);
  EXPECT_EQ(idx->Stats().nodes, 130);
  // Deleting the same ID twice counts once, so the total goes from 2 to 3, not 4.
  idx->DeleteVector(129);
  idx->DeleteVector(129);
  EXPECT_EQ(idx->Stats().deleted, 3);
  std::vector<Neighbor> dst;
  for (int64_t id : {0, 70, 129}) {
    ASSERT_TRUE(idx->Search(data[static_cast<size_t>(id)], {.k = 5}, dst).ok());
    for (const Neighbor& r : dst) EXPECT_NE(r.id, id);
  }
  // 130 slots: three words of tombstone bits.
  EXPECT_EQ(idx->MemoryStats().node_bytes, 8u * 130 + 8u * 3);
}

TEST(QuantizeTest, OneWayAndImmutable) {
  auto empty = NewGraphIndexWithOptions({});
  // With no rows there is nothing to code: distances stay exact and inserts are still accepted.
  ASSERT_TRUE(empty->Quantize().ok());
  EXPECT_TRUE(empty->ExactDistances());
  EXPECT_TRUE(empty->AddVector(1, std::vector<double>{1}).ok());

  const auto data = RandomVectors(50, 4, 3);
  auto idx = Build(data, Iota(50));
  ASSERT_TRUE(idx->Quantize().ok());
  const auto before = idx->VectorOf(10);
  // A second Quantize succeeds without re-coding, so the decoded row is unchanged.
  ASSERT_TRUE(idx->Quantize().ok());
  EXPECT_EQ(idx->VectorOf(10), before);
  // Both replacing an existing ID and adding a new one are refused, and the node count stays at
  // 50.
  EXPECT_TRUE(idx->AddVector(1, data[0]).Is(ErrQuantizedIndex));
  EXPECT_TRUE(idx->AddVector(100, data[0]).Is(ErrQuantizedIndex));
  EXPECT_EQ(idx->Stats().nodes, 50);
}

TEST(QuantizeTest, QuantisedSearchKeepsRecall) {
  const size_t n = 2000, dim = 16, k = 10;
  const auto data = RandomVectors(n, dim, 4);
  const auto queries = RandomVectors(40, dim, 5);
  auto idx = Build(data, Iota(n));
  ASSERT_TRUE(idx->Quantize().ok());
  size_t hits = 0;
  std::vector<Neighbor> dst;
  for (const auto& q : queries) {
    ASSERT_TRUE(idx->SearchWithDistancesEfInto(q, k, 128, dst).ok());
    const auto truth = BruteForce(data, q, k, vector::Metric::kL2);
    const std::set<int64_t> want(truth.begin(), truth.end());
    for (const Neighbor& r : dst) hits += want.count(r.id);
  }
  // 40 queries of 10 each give 400 possible hits, so at least 340 must be true neighbours.
  EXPECT_GE(static_cast<double>(hits) / (queries.size() * k), 0.85);
}

// Tight clusters, as real embeddings form: the quantised traversal ranks by
// approximate sums, yet finds the true neighbours under every metric, and
// the hits it returns carry the exact distances to the decoded codes, in
// ascending order.
TEST(QuantizeTest, ClusteredRecallAndDecodedDistances) {
  const size_t n = 2000, dim = 32, k = 10, clusters = 100;
  std::mt19937 gen(21);
  std::normal_distribution<double> spread(0, 0.05);
  const auto centres = RandomVectors(clusters, dim, 22);
  std::vector<std::vector<double>> data(n, std::vector<double>(dim));
  for (size_t i = 0; i < n; ++i) {
    // Row i is drawn around centre i % 100, giving 20 rows per cluster, each within a normal
    // spread of 0.05.
    for (size_t j = 0; j < dim; ++j) data[i][j] = centres[i % clusters][j] + spread(gen);
  }
  std::vector<std::vector<double>> queries(60, std::vector<double>(dim));
  for (size_t i = 0; i < queries.size(); ++i) {
    // Query i is drawn around centre (7 * i) % 100, so queries land in clusters that all hold
    // data.
    for (size_t j = 0; j < dim; ++j) queries[i][j] = centres[(7 * i) % clusters][j] + spread(gen);
  }
  struct Case {
    const char* metric;
    double floor;
  };
  for (const Case& c : {Case{"l2", 0.8}, Case{"cosine", 0.9}, Case{"inner_product", 0.87}}) {
    SCOPED_TRACE(c.metric);
    Options opts;
    opts.metric = c.metric;
    opts.diversified_pruning = true;
    auto idx = Build(data, Iota(n), opts);
    ASSERT_TRUE(idx->Quantize().ok());
    const vector::Metric m = vector::ParseMetric(c.metric);
    size_t hits = 0;
    std::vector<Neighbor> dst;
    for (const auto& q : queries) {
      ASSERT_TRUE(idx->SearchWithDistancesEfInto(q, k, 64, dst).ok());
      ASSERT_EQ(dst.size(), k);
      const auto truth = BruteForce(data, q, k, m);
      const std::set<int64_t> want(truth.begin(), truth.end());
      const std::vector<float> q32(q.begin(), q.end());
      for (size_t i = 0; i < dst.size(); ++i) {
        hits += want.count(dst[i].id);
        const auto slot = idx->SlotOf(dst[i].id);
        ASSERT_TRUE(slot.has_value());
        // An exact comparison: the reported distance must be the one-pair distance to the decoded
        // row, not the approximate code sum used for ranking.
        EXPECT_EQ(dst[i].distance, vector::MetricDistance32(m, q32, idx->VectorOf(*slot)));
        if (i > 0) {
          EXPECT_LE(dst[i - 1].distance, dst[i].distance);
        }
      }
    }
    EXPECT_GE(static_cast<double>(hits) / (queries.size() * k), c.floor);
  }
}

TEST(RouteSignatureTest, SignsOfTheFirst24Coordinates) {
  auto idx = Build({{1, -1, 0}, {2, -5, 3}, {-1, -1, -1}}, Iota(3));
  idx->DeleteVector(2);
  EXPECT_TRUE(idx->RouteSignatureSnapshot().empty());  // built only when frozen
  ASSERT_TRUE(idx->CompactAdjacency().ok());
  // 5 sets bits 0 and 2, the non-negative first and third coordinates of both {1, -1, 0} and {2,
  // -5, 3}.
  EXPECT_EQ(idx->RouteSignatureSnapshot(), (std::vector<uint32_t>{5}));

  std::vector<double> wide(30, 1.0);
  wide[1] = -0.0;  // -0 counts as non-negative
  wide[2] = -1;
  wide[25] = -1;  // beyond 24: ignored
  auto w = Build({wide}, Iota(1));
  ASSERT_TRUE(w->Quantize().ok());
  // All 24 low bits are set except bit 2, the coordinate set to -1. Bit 1 stays set because -0
  // counts as non-negative.
  EXPECT_EQ(w->RouteSignatureSnapshot(), (std::vector<uint32_t>{0xFFFFFFu & ~uint32_t{4}}));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto with_nan = Build({{nan, 1}}, Iota(1));
  ASSERT_TRUE(with_nan->CompactAdjacency().ok());
  // 2 sets only bit 1: the NaN in coordinate 0 leaves its bit clear.
  EXPECT_EQ(with_nan->RouteSignatureSnapshot(), (std::vector<uint32_t>{2}));
}

TEST(MemoryStatsTest, FixedPerEntryFigures) {
  const ann::MemoryStats zero = NewGraphIndexWithOptionsCapacity({}, 0)->MemoryStats();
  EXPECT_EQ(zero.total_bytes, 0u);
  EXPECT_EQ(zero.node_bytes, 0u);

  const ann::MemoryStats reserved = NewGraphIndexWithOptionsCapacity({}, 10)->MemoryStats();
  // 10 reserved slots at 8 + 1 bytes each give 90.
  EXPECT_EQ(reserved.node_bytes, 90u);  // 8 per reserved ID + 1 per tombstone flag
  EXPECT_EQ(reserved.total_bytes, 90u);
  EXPECT_EQ(reserved.vector_bytes + reserved.adjacency_bytes + reserved.map_bytes + reserved.quantized_bytes, 0u);

  // One node: an empty neighbour list packs to two equal offsets.
  auto one = Build({{1, 2, 3}}, Iota(1));
  ASSERT_TRUE(one->CompactAdjacency().ok());
  const ann::MemoryStats s = one->MemoryStats();
  // Three floats of 4 bytes each; the two equal offsets take 8 bytes.
  EXPECT_EQ(s.vector_bytes, 12u);
  EXPECT_EQ(s.adjacency_bytes, 8u);
  EXPECT_EQ(s.map_bytes, 16u);
  EXPECT_EQ(s.route_bytes, 4u * one->RouteSignatureSnapshot().size());
  EXPECT_TRUE(one->NeighborsOf(0).empty());

  auto q = Build(RandomVectors(100, 8, 6), Iota(100));
  ASSERT_TRUE(q->Quantize().ok());
  const ann::MemoryStats qs = q->MemoryStats();
  EXPECT_EQ(qs.vector_bytes, 0u);
  // 100 rows of 8 one-byte codes give 800 bytes. The 16 floats are 8 per-dimension values times
  // two.
  EXPECT_EQ(qs.quantized_bytes, 800u + 4u * 16);
  // 100 IDs at 8 bytes, plus ceil(100 / 64) = 2 words of tombstone bits.
  EXPECT_EQ(qs.node_bytes, 8u * 100 + 8u * 2);
  // The IDs ascend from Iota, and this figure is expected to be zero.
  EXPECT_EQ(qs.map_bytes, 0u);
  EXPECT_EQ(qs.mapped_bytes, 0u);
  EXPECT_EQ(qs.total_bytes, qs.quantized_bytes + qs.node_bytes + qs.adjacency_bytes + qs.route_bytes);
}

// Counts its closes through the caller's counter and always fails with kErr. This lets the test
// check that Close reports the mapping's own error and that a second Close does not release it
// again.
class FakeMapping : public SnapshotMapping {
 public:
  explicit FakeMapping(int* closes) : closes_(closes) {}
  Error Close() override {
    ++*closes_;
    return kErr;
  }
  // One shared error object, so Is can match what Close passes back.
  inline static const Error kErr = Error::New(ErrorCode::kIOError, "unmap failed");

 private:
  int* closes_;
};

// Once the mapping behind an index is released, nothing may read the bytes:
// the index reports no nodes, finds nothing and refuses changes.
TEST(CloseTest, ClosedMappedIndexIsInert) {
  const auto data = RandomVectors(100, 4, 7);
  auto plain = Build(data, Iota(100));
  // Without an adopted mapping, Close succeeds and search still returns hits.
  ASSERT_TRUE(plain->Close().ok());  // no mapping: stays usable
  std::vector<Neighbor> dst;
  ASSERT_TRUE(plain->Search(data[0], {.k = 3}, dst).ok());
  EXPECT_EQ(dst.size(), 3u);

  auto idx = Build(data, Iota(100));
  ASSERT_TRUE(idx->Quantize().ok());
  int closes = 0;
  idx->AdoptSnapshotMapping(std::make_unique<FakeMapping>(&closes));
  // Even though the release fails, the index is treated as closed from here on.
  EXPECT_TRUE(idx->Close().Is(FakeMapping::kErr));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(idx->Stats().nodes, 0);
  ASSERT_TRUE(idx->Search(data[0], {.k = 3}, dst).ok());
  EXPECT_TRUE(dst.empty());
  auto ids = idx->Search(data[0], 3);
  ASSERT_TRUE(ids.ok());
  EXPECT_TRUE(ids->empty());
  EXPECT_TRUE(idx->AddVector(5, data[0]).Is(ErrIndexClosed));
  EXPECT_TRUE(idx->Quantize().Is(ErrIndexClosed));
  EXPECT_TRUE(idx->CompactAdjacency().Is(ErrIndexClosed));
  // Deleting from a closed index returns nothing to check; it only must not read released bytes
  // before the signature check that follows.
  idx->DeleteVector(5);
  EXPECT_TRUE(idx->RouteSignatureSnapshot().empty());
  EXPECT_TRUE(idx->Close().ok());  // second close: nothing left to release
  EXPECT_EQ(closes, 1);
}

}  // namespace
}  // namespace brindlow::ann
