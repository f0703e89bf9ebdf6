/*
 * Tests the defaults that ApproximateIndexBase supplies when a subclass implements only the
 * required operations. PlainIndex stores each added vector as doubles in a map, and it refuses
 * exactly one chosen ID with a shared error. The tests then call the optional operations on it.
 * The float-input and batch operations must route through AddVector. The segment, staging and
 * publishing operations must answer kUnimplemented with their own sentinel errors and leave the
 * map unchanged.
 */
#include "index/ann/approximate_index.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace brindlow::ann {
namespace {

// Offers nothing optional: every optional operation takes the base's answer.
class PlainIndex final : public ApproximateIndexBase {
 public:
  Error AddVector(int64_t id, std::span<const double> values) override {
    // With the default of -1, only ID -1 is refused; the batch tests set this to make a batch fail
    // partway through.
    if (id == fail_id) return kRefused;
    stored[id] = std::vector<double>(values.begin(), values.end());
    return {};
  }
  void DeleteVector(int64_t id) override { stored.erase(id); }
  Error Search(std::span<const double>, const SearchParams&, std::vector<Neighbor>& dst) override {
    dst.clear();
    return {};
  }
  // Nodes is the number of stored vectors, and the deleted count is always 0 because DeleteVector
  // erases the entry outright.
  ann::Stats Stats() const override { return {static_cast<int64_t>(stored.size()), 0}; }
  bool ExactDistances() const override { return true; }

  inline static const Error kRefused = Error::New(ErrorCode::kInternal, "refused");
  int64_t fail_id = -1;
  std::map<int64_t, std::vector<double>> stored;
};

TEST(ApproximateIndexBaseTest, SingleOperationFallbacks) {
  PlainIndex idx;
  EXPECT_EQ(idx.Capabilities(), AnnCapabilities{});
  EXPECT_EQ(idx.SegmentCount(), 0);
  // Widened exactly, then stored through AddVector.
  const std::vector<float> values{0.1f, -2.5f};
  ASSERT_TRUE(idx.AddVector32(7, values).ok());
  // Widening is exact: 0.1f holds the float nearest to 0.1, which as a double reads
  // 0.10000000149011612, not 0.1.
  EXPECT_EQ(idx.stored[7], (std::vector<double>{0.10000000149011612, -2.5}));
  // The count goes from 0 to 1 once a single vector is stored.
  EXPECT_EQ(idx.SegmentCount(), 1);

  const ann::MemoryStats m = idx.MemoryStats();
  EXPECT_EQ(m.total_bytes, 0u);
  EXPECT_EQ(m.vector_bytes, 0u);
  EXPECT_TRUE(idx.Close().ok());

  const Error err = idx.BuildAndPublishBatch(std::vector<BatchVector>{{1, {1.0}}});
  EXPECT_TRUE(err.Is(ErrStagedPublishNotOffered));
  EXPECT_EQ(err.code(), ErrorCode::kUnimplemented);
  EXPECT_EQ(idx.stored.size(), 1u) << "nothing published";
}

// The segment export and the publication of a prebuilt segment belong to
// segmented indexes: an index without them says so, and nothing changes.
TEST(ApproximateIndexBaseTest, SegmentExportAndPublicationNotOffered) {
  PlainIndex idx;
  ASSERT_TRUE(idx.AddVector(1, std::vector<double>{1.0}).ok());
  EXPECT_TRUE(idx.SnapshotExport().error().Is(ErrSegmentExportNotOffered));
  EXPECT_TRUE(idx.SnapshotMutableVectors32().error().Is(ErrSegmentExportNotOffered));
  int visits = 0;
  const Error visit_err = idx.VisitSealedSegments([&](int64_t, const std::shared_ptr<GraphIndex>&) {
    visits++;
    return Error();
  });
  EXPECT_TRUE(visit_err.Is(ErrSegmentExportNotOffered));
  EXPECT_EQ(visit_err.code(), ErrorCode::kUnimplemented);
  EXPECT_EQ(visits, 0);
  const Error publish_err = idx.PublishPrebuiltSegment(nullptr);
  EXPECT_TRUE(publish_err.Is(ErrPrebuiltPublishNotOffered));
  EXPECT_EQ(publish_err.code(), ErrorCode::kUnimplemented);
  EXPECT_EQ(idx.stored.size(), 1u);
}

// A batch goes vector by vector and stops at the first refusal: the ones
// before it stay, the ones after it are never tried.
TEST(ApproximateIndexBaseTest, BatchFallbacksStopAtTheFirstError) {
  {
    PlainIndex idx;
    idx.fail_id = 2;
    const Error err = idx.AddBatch(std::vector<BatchVector>{{1, {1.0}}, {2, {2.0}}, {3, {3.0}}});
    EXPECT_TRUE(err.Is(PlainIndex::kRefused));
    // Trace with fail_id 2: ID 1 is stored, ID 2 is refused, and ID 3 is never tried, so one entry
    // remains.
    EXPECT_EQ(idx.stored.size(), 1u);
    EXPECT_TRUE(idx.stored.contains(1));
  }
  {
    PlainIndex idx;
    idx.fail_id = 3;
    const Error err = idx.AddBatch32(std::vector<BatchVector32>{{1, {0.5f}}, {2, {0.1f}}, {3, {3.0f}}, {4, {4.0f}}});
    EXPECT_TRUE(err.Is(PlainIndex::kRefused));
    // Trace with fail_id 3: IDs 1 and 2 are stored, ID 3 is refused, and ID 4 is untried, so two
    // entries remain.
    EXPECT_EQ(idx.stored.size(), 2u);
    EXPECT_EQ(idx.stored[2], std::vector<double>{0.10000000149011612});
    EXPECT_FALSE(idx.stored.contains(4));
  }
  PlainIndex idx;
  // An empty batch has nothing to refuse, so both forms succeed.
  EXPECT_TRUE(idx.AddBatch({}).ok());
  EXPECT_TRUE(idx.AddBatch32({}).ok());
}

}  // namespace
}  // namespace brindlow::ann
