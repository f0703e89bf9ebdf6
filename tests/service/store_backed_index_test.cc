// The index view that reads a store instead of holding its own copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/service/store_backed_index.h"
#include "fake_store.h"

namespace brindlow::core {
namespace {

using testing::FakeStore;

std::vector<index::Vector> Three() {
  return {{"a", {1, 2}, {}}, {"b", {3, 4.5}, {}}, {"c", {-1, 0.25}, {}}};
}

TEST(StoreBackedIndex, WritesSucceedAndLeaveTheStoreAsItWas) {
  auto store = std::make_shared<FakeStore>(StoreCapabilities{StoreCapability::kRange32});
  ASSERT_TRUE(store->inner.UpsertVectors(Three()).ok());
  StoreBackedIndex view(store);
  EXPECT_TRUE(view.Capabilities().Has(index::VectorIndexCapability::kAddVector32));
  EXPECT_TRUE(view.Capabilities().Has(index::VectorIndexCapability::kAddVectors32));

  const std::vector<float> v32{9, 9};
  const std::vector<index::Vector32> batch{{"e", {5, 5}}, {"a", {7, 7}}};
  EXPECT_TRUE(view.AddVector({"d", {9, 9}, {}}).ok());
  EXPECT_TRUE(view.AddVector({"a", {9, 9}, {}}).ok());  // an ID the store holds
  EXPECT_TRUE(view.AddVector32("d", v32).ok());
  EXPECT_TRUE(view.AddVectors32(batch).ok());
  EXPECT_TRUE(view.DeleteVector("b").ok());
  EXPECT_TRUE(view.DeleteVector("absent").ok());

  std::vector<index::Vector> got = store->inner.ListVectors();
  std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.id < y.id; });
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].id, Three()[i].id);
    EXPECT_EQ(got[i].values, Three()[i].values);
  }
}

TEST(StoreBackedIndex, ReadsComeFromTheStore) {
  auto store = std::make_shared<FakeStore>(StoreCapabilities{});
  ASSERT_TRUE(store->inner.UpsertVectors(Three()).ok());
  StoreBackedIndex view(store);

  Result<index::Vector> b = view.SearchVector("b");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->values, (std::vector<double>{3, 4.5}));
  Result<index::Vector> absent = view.SearchVector("absent");
  ASSERT_FALSE(absent.ok());
  EXPECT_TRUE(absent.error().Is(index::ErrVectorNotFound));

  ASSERT_TRUE(store->inner.UpsertVector({"d", {0, 0}, {}}).ok());
  EXPECT_EQ(view.ListVectors().size(), 4u);
}

TEST(StoreBackedIndex, RangeOverEitherWalkStopsWhenAsked) {
  struct Case {
    std::string name;
    StoreCapabilities caps;
    bool lists;  // the walk reads the store's full listing
  } cases[] = {
      {"single-precision walk", {StoreCapability::kRange32}, false},
      {"listing", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeStore>(c.caps);
    ASSERT_TRUE(store->inner.UpsertVectors(Three()).ok());
    StoreBackedIndex view(store);

    std::map<std::string, std::vector<double>> seen;
    ASSERT_TRUE(view.RangeVectors([&](const index::Vector& v) {
                      seen[v.id] = v.values;
                      return true;
                    }).ok());
    std::map<std::string, std::vector<double>> want;
    for (const index::Vector& v : Three()) want[v.id] = v.values;
    EXPECT_EQ(seen, want);
    EXPECT_EQ(store->list_calls.load() > 0, c.lists);

    int visits = 0;
    ASSERT_TRUE(view.RangeVectors([&](const index::Vector&) { return ++visits < 2; }).ok());
    EXPECT_EQ(visits, 2);

    // The narrowing fallback of the view's own single-precision walk.
    std::map<std::string, std::vector<float>> seen32;
    ASSERT_TRUE(view.RangeVectors32([&](std::string_view id, std::span<const float> values) {
                      seen32[std::string(id)] = std::vector<float>(values.begin(), values.end());
                      return true;
                    }).ok());
    EXPECT_EQ(seen32.size(), 3u);
    EXPECT_EQ(seen32["b"], (std::vector<float>{3, 4.5f}));
  }
}

TEST(StoreBackedIndex, AFailedStoreWalkIsReturned) {
  auto store = std::make_shared<FakeStore>(StoreCapabilities{StoreCapability::kRange32});
  ASSERT_TRUE(store->inner.UpsertVectors(Three()).ok());
  store->walk_err = Error::New(ErrorCode::kIOError, "segment unreadable");
  StoreBackedIndex view(store);
  int visits = 0;
  Error err = view.RangeVectors([&](const index::Vector&) { return ++visits > 0; });
  EXPECT_TRUE(err.Is(store->walk_err));
  EXPECT_EQ(visits, 0);
}

}  // namespace
}  // namespace brindlow::core
