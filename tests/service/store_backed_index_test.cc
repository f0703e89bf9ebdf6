// The index view that reads a store instead of holding its own copy.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/service/internal/store_backed_index.h"
#include "core/storage/cached_vector_store.h"
#include "core/storage/memory_vector_store.h"
#include "fake_store.h"

namespace brindlow::core {
namespace {

using testing::FakeStore;

// Three vectors without metadata whose IDs are already in ascending order, so a listing sorted by
// ID lines up index for index with Three(). The values 4.5 and 0.25 are exact in float, so
// single-precision walks compare equal to them.
std::vector<index::Vector> Three() {
  return {{"a", {1, 2}, {}}, {"b", {3, 4.5}, {}}, {"c", {-1, 0.25}, {}}};
}

// Every write through the view reports ok, even overwriting the held "a" and deleting the absent
// ID. Yet the store still lists exactly a, b and c with their first values, so none of these
// writes reaches the store.
TEST(StoreBackedIndex, WritesSucceedAndLeaveTheStoreAsItWas) {
  // The store's kRange32 capability is what the view is expected to turn into kAddVectors32, as
  // checked below.
  auto store = std::make_shared<FakeStore>(StoreCapabilities{StoreCapability::kRange32});
  ASSERT_TRUE(store->inner.UpsertVectors(Three()).ok());
  StoreBackedIndex view(store);
  EXPECT_TRUE(view.Capabilities().Has(index::VectorIndexCapability::kAddVectors32));

  const std::vector<float> v32{9, 9};
  const std::vector<index::Vector32> batch{{"e", {5, 5}}, {"a", {7, 7}}};
  EXPECT_TRUE(view.AddVector({"d", {9, 9}, {}}).ok());
  EXPECT_TRUE(view.AddVector({"a", {9, 9}, {}}).ok());  // an ID the store holds
  EXPECT_TRUE(view.AddVector32("d", v32).ok());
  EXPECT_TRUE(view.AddVectors32(batch).ok());
  EXPECT_TRUE(view.DeleteVector("b").ok());
  EXPECT_TRUE(view.DeleteVector("absent").ok());

  // The store is read through inner, not through the view, so this sees what the store really
  // holds after the writes.
  std::vector<index::Vector> got = store->inner.ListVectors();
  // Sorting by ID means the check relies on no particular listing order from the store.
  std::sort(got.begin(), got.end(), [](auto& x, auto& y) { return x.id < y.id; });
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); i++) {
    EXPECT_EQ(got[i].id, Three()[i].id);
    EXPECT_EQ(got[i].values, Three()[i].values);
  }
}

// Reads pass through to the store. SearchVector finds "b" with its values, and an absent ID fails
// with ErrVectorNotFound.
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

  // The upsert goes straight to the store after the view was built; ListVectors growing from 3 to
  // 4 shows the view asks the store on each call.
  ASSERT_TRUE(store->inner.UpsertVector({"d", {0, 0}, {}}).ok());
  EXPECT_EQ(view.ListVectors().size(), 4u);
}

// Each case runs RangeVectors both to the end and stopped early. With kRange32 the view walks the
// store; with no capabilities it reads the store's full listing, and list_calls tells the two
// apart.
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
    // list_calls is nonzero only in the case that falls back to listing; with kRange32 the whole
    // walk never lists the store.
    EXPECT_EQ(store->list_calls.load() > 0, c.lists);

    int visits = 0;
    // The callback returns ++visits < 2: after the first row 1 < 2 is true, after the second 2 < 2
    // is false. Exactly two visits show the walk stops at the first false, and it still returns
    // ok.
    ASSERT_TRUE(view.RangeVectors([&](const index::Vector&) { return ++visits < 2; }).ok());
    EXPECT_EQ(visits, 2);

    // The narrowing fallback of the view's own single-precision walk.
    std::map<std::string, std::vector<float>> seen32;
    ASSERT_TRUE(view.RangeVectors32([&](std::string_view id, std::span<const float> values) {
                      seen32[std::string(id)] = std::vector<float>(values.begin(), values.end());
                      return true;
                    }).ok());
    EXPECT_EQ(seen32.size(), 3u);
    // 4.5 fits a float exactly, so narrowing from double keeps "b" equal to {3, 4.5f}.
    EXPECT_EQ(seen32["b"], (std::vector<float>{3, 4.5f}));
  }
}

// With walk_err set on the fake, the view's RangeVectors returns that same error.
TEST(StoreBackedIndex, AFailedStoreWalkIsReturned) {
  auto store = std::make_shared<FakeStore>(StoreCapabilities{StoreCapability::kRange32});
  ASSERT_TRUE(store->inner.UpsertVectors(Three()).ok());
  store->walk_err = Error::New(ErrorCode::kIOError, "segment unreadable");
  StoreBackedIndex view(store);
  int visits = 0;
  // The callback would keep going on every row, so visits staying 0 shows no row reached it before
  // the failure.
  Error err = view.RangeVectors([&](const index::Vector&) { return ++visits > 0; });
  EXPECT_TRUE(err.Is(store->walk_err));
  EXPECT_EQ(visits, 0);
}

// Behind the read cache, which offers no walk, the view walks the store
// beneath it in ascending ID order when that store can, so a scan neither
// lists the store nor copies a vector; the order is ListVectors' order.
TEST(StoreBackedIndex, BehindTheCacheWalksTheStoreBeneathByID) {
  struct Case {
    std::string name;
    StoreCapabilities backend_caps;
    // Whether the backend is passed as the view's second constructor argument or nullptr is passed
    // there.
    bool walked_given;
    // Expected both for the kRangeVectors32 capability and for whether the backend's by-ID walk is
    // used.
    bool walks_by_id;
  } cases[] = {
      {"store beneath walks by ID", {StoreCapability::kRangeByID32, StoreCapability::kRange32}, true, true},
      {"store beneath without that walk", {StoreCapability::kRange32}, true, false},
      {"no store beneath given", {StoreCapability::kRangeByID32}, false, false},
  };
  // Inserted out of ID order so an a, c, m, x result shows sorting by ID. Each value tags its ID,
  // so values32 of {4, 2, 1, 3} checks that values travel with their IDs.
  const std::vector<index::Vector> unordered = {{"m", {1}, {}}, {"c", {2}, {}}, {"x", {3}, {}}, {"a", {4}, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<FakeStore>(c.backend_caps);
    ASSERT_TRUE(backend->inner.UpsertVectors(unordered).ok());
    std::shared_ptr<VectorStore> cached = NewCachedVectorStore(backend, CacheOptions{.enabled = true});
    StoreBackedIndex view(cached, c.walked_given ? backend : nullptr);
    EXPECT_EQ(view.Capabilities().Has(index::VectorIndexCapability::kRangeVectors32), c.walks_by_id);

    std::vector<std::string> order32, order64;
    std::vector<float> values32;
    ASSERT_TRUE(view.RangeVectors32([&](std::string_view id, std::span<const float> v) {
                      order32.emplace_back(id);
                      values32.insert(values32.end(), v.begin(), v.end());
                      return true;
                    }).ok());
    ASSERT_TRUE(view.RangeVectors([&](const index::Vector& v) {
                      order64.push_back(v.id);
                      return true;
                    }).ok());
    std::vector<std::string> listed;
    for (const index::Vector& v : view.ListVectors()) listed.push_back(v.id);
    EXPECT_EQ(order32, (std::vector<std::string>{"a", "c", "m", "x"}));
    EXPECT_EQ(order64, order32);
    EXPECT_EQ(listed, order32);
    EXPECT_EQ(values32, (std::vector<float>{4, 2, 1, 3}));
    // Two by-ID walks: one for RangeVectors32 and one for RangeVectors. Both go through it when it
    // is offered.
    EXPECT_EQ(backend->by_id_walks, c.walks_by_id ? 2 : 0);
    // Without the by-ID walk, both walks and ListVectors each list the backend, which makes 3.
    EXPECT_EQ(backend->list_calls, c.walks_by_id ? 1 : 3);  // only the ListVectors call above
    // No hits or misses means none of the reads went through the cache's lookups.
    EXPECT_EQ(cached->CacheStats().hits + cached->CacheStats().misses, 0u);

    int visits = 0;
    ASSERT_TRUE(view.RangeVectors32([&](std::string_view, std::span<const float>) { return ++visits < 2; }).ok());
    EXPECT_EQ(visits, 2);
    // The injected error is checked only when the by-ID walk is in use; it must come back out of
    // RangeVectors32 unchanged.
    if (c.walks_by_id) {
      backend->walk_err = Error::New(ErrorCode::kIOError, "segment unreadable");
      EXPECT_TRUE(view.RangeVectors32([](std::string_view, std::span<const float>) { return true; })
                      .Is(backend->walk_err));
    }
  }
}

// With IDs kept, the view refuses what it holds as the in-memory index does
// (a batch all or nothing) and walks the memory store's arena, not its ID
// order.
TEST(StoreBackedIndex, KeepingIDsRefusesHeldOnesAndScansTheArena) {
  // A real in-memory store, with no fake, so the walk order below is the store's own arena order.
  auto store = std::make_shared<MemoryVectorStore>();
  StoreBackedIndex view(store, nullptr, StoreBackedIndexOptions{.keep_ids = true, .scan_order = true});
  // The capability holds with scan_order even though no cache or backend is given.
  EXPECT_TRUE(view.Capabilities().Has(index::VectorIndexCapability::kRangeVectors32));

  // Empty values are enough, since the steps check only which IDs are held.
  const std::vector<float> none;
  const std::vector<index::Vector32> with_held{{"x", {1}}, {"b", {1}}};
  const std::vector<index::Vector32> repeated{{"y", {1}}, {"y", {2}}};
  struct Step {
    const char* what;
    std::function<Error()> call;
    Error want;
  };
  // The steps run in order, each relying on the state the earlier ones left. "b" and "a" are added
  // first, so adding them again is refused. The with_held batch contains "b" and is refused as a
  // whole, so "x" is still new. Repeating "y" within one batch is accepted. Deleting "b" works
  // once, the second delete is not found, and after that "b" is new again.
  const Step steps[] = {
      {"new", [&] { return view.AddVector({"b", {2}, {}}); }, Error()},
      {"new, single precision", [&] { return view.AddVector32("a", none); }, Error()},
      {"held", [&] { return view.AddVector({"b", {3}, {}}); }, index::ErrVectorExists},
      {"held, single precision", [&] { return view.AddVector32("a", none); }, index::ErrVectorExists},
      {"a batch with a held ID", [&] { return view.AddVectors32(with_held); }, index::ErrVectorExists},
      {"the rest of that batch stayed out", [&] { return view.AddVector32("x", none); }, Error()},
      {"a batch repeating an ID", [&] { return view.AddVectors32(repeated); }, Error()},
      {"delete", [&] { return view.DeleteVector("b"); }, Error()},
      {"delete again", [&] { return view.DeleteVector("b"); }, index::ErrVectorNotFound},
      {"deleted is new again", [&] { return view.AddVector({"b", {4}, {}}); }, Error()},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    Error err = step.call();
    // A want of Error() means success, checked with ok(); any other want is matched with Is.
    if (step.want.ok()) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(err.Is(step.want)) << err.message();
    }
  }

  // The walk is the store's arena order: the order the rows were taken.
  ASSERT_TRUE(store->UpsertVectors(std::vector<index::Vector>{{"c", {1}, {}}, {"a", {2}, {}}, {"b", {3}, {}}}).ok());
  std::vector<std::string> walked;
  ASSERT_TRUE(view.RangeVectors32([&](std::string_view id, std::span<const float>) {
    walked.emplace_back(id);
    return true;
  }).ok());
  // Only c, a and b come back, in upsert order, not ID order, and none of the IDs the steps added.
  // So the view's kept IDs stay in the view, not in the store.
  EXPECT_EQ(walked, (std::vector<std::string>{"c", "a", "b"}));
}

}  // namespace
}  // namespace brindlow::core
