/*
 * Tests the base class's single-precision defaults through DoubleView, a map-backed view that
 * implements only the double-precision operations. The float calls are expected to widen into
 * AddVector, narrow while walking, or be refused as not offered.
 */
#include "index/vector_index.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace brindlow::index {
namespace {

// A view at double precision with no single-precision operation of its own.
class DoubleView final : public VectorIndexBase {
 public:
  // Overwrites an existing ID rather than refusing it.
  Error AddVector(const Vector& v) override {
    stored[v.id] = v.values;
    return {};
  }
  Error DeleteVector(std::string_view id) override {
    return stored.erase(std::string(id)) == 1 ? Error() : ErrVectorNotFound;
  }
  std::vector<Vector> ListVectors() const override {
    std::vector<Vector> out;
    for (const auto& [id, values] : stored) out.push_back(Vector{id, values, {}});
    return out;
  }
  // Visits IDs in the map's sorted order. It returns kReadFailed on reaching broken_id, before
  // calling the visitor for it, and stops with success when the visitor returns false.
  Error RangeVectors(absl::FunctionRef<bool(const Vector&)> fn) const override {
    for (const auto& [id, values] : stored) {
      if (id == broken_id) return kReadFailed;
      if (!fn(Vector{id, values, {}})) break;
    }
    return {};
  }
  Result<Vector> SearchVector(std::string_view id) const override {
    auto it = stored.find(std::string(id));
    if (it == stored.end()) return ErrVectorNotFound;
    return Vector{it->first, it->second, {}};
  }

  inline static const Error kReadFailed = Error::New(ErrorCode::kIOError, "read failed");
  std::map<std::string, std::vector<double>> stored;
  std::string_view broken_id;  // the walk fails on reaching it
};

TEST(VectorIndexBaseTest, SinglePrecisionFallbacks) {
  DoubleView view;
  EXPECT_EQ(view.Capabilities(), VectorIndexCapabilities{});
  ASSERT_TRUE(view.AddVector32("a", std::vector<float>{0.1f, 2}).ok());
  // AddVector32 widens the floats and stores them through AddVector.
  EXPECT_EQ(view.stored["a"], (std::vector<double>{0.10000000149011612, 2}));

  const Error err = view.AddVectors32(std::vector<Vector32>{{"b", {1}}});
  // The batch form has no fallback: it returns kUnimplemented and stores nothing.
  EXPECT_TRUE(err.Is(ErrAddVectors32NotOffered));
  EXPECT_EQ(err.code(), ErrorCode::kUnimplemented);
  EXPECT_FALSE(view.stored.contains("b"));
}

// The float32 walk over a double view narrows each list, stops when the
// visitor says so, and passes a failed read on.
TEST(VectorIndexBaseTest, SinglePrecisionWalkFallback) {
  DoubleView view;
  // 1e40 exceeds the float range and narrows to infinity. The visitor returns false at "b", so "c"
  // is never reached.
  view.stored = {{"a", {0.1, 1e40}}, {"b", {}}, {"c", {3}}};
  std::vector<std::pair<std::string, std::vector<float>>> seen;
  auto record = [&](std::string_view id, std::span<const float> values) {
    seen.emplace_back(std::string(id), std::vector<float>(values.begin(), values.end()));
    return id != "b";
  };
  ASSERT_TRUE(view.RangeVectors32(record).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "a");
  EXPECT_EQ(seen[0].second[0], 0.1f);
  EXPECT_TRUE(std::isinf(seen[0].second[1]));
  EXPECT_EQ(seen[1].first, "b");
  EXPECT_TRUE(seen[1].second.empty());

  // The walk now fails on reaching "c", and RangeVectors32 passes that same error back.
  view.broken_id = "c";
  EXPECT_TRUE(view.RangeVectors32([&](std::string_view, std::span<const float>) { return true; })
                  .Is(DoubleView::kReadFailed));
}

}  // namespace
}  // namespace brindlow::index
