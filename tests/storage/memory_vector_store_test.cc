#include "core/storage/memory_vector_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/wait_until.h"

namespace brindlow::core {
namespace {

using IDs = std::vector<std::string>;

IDs RangedIDs(const MemoryVectorStore& store) {
  IDs out;
  EXPECT_TRUE(store.RangeVectorIDs([&](std::string_view id) {
    out.emplace_back(id);
    return true;
  }).ok());
  return out;
}

IDs Ranged32From(const MemoryVectorStore& store, uint64_t n) {
  IDs out;
  EXPECT_TRUE(store.RangeVectors32From(n, [&](std::string_view id, std::span<const float>) {
    out.emplace_back(id);
    return true;
  }).ok());
  return out;
}

MemoryVectorStore& Fill(MemoryVectorStore& store, const IDs& ids) {
  for (size_t i = 0; i < ids.size(); i++) {
    EXPECT_TRUE(store.UpsertVector({ids[i], {static_cast<double>(i)}, {}}).ok());
  }
  return store;
}

IDs Page(const MemoryVectorStore& store, std::string_view after_id, int limit) {
  auto page = store.PageVectorIDs(after_id, limit);
  EXPECT_TRUE(page.ok()) << page.error().message();
  return page.ok() ? *page : IDs{};
}

TEST(MemoryVectorStoreTest, Capabilities) {
  MemoryVectorStore memory;
  VectorStore& store = memory;
  const StoreCapabilities caps = store.Capabilities();
  for (StoreCapability offered :
       {StoreCapability::kBatchUpsert, StoreCapability::kVectorCount, StoreCapability::kReadOnlyGet32,
        StoreCapability::kRange32, StoreCapability::kRangeIDs,
        StoreCapability::kPageIDs, StoreCapability::kRangeByID32}) {
    EXPECT_TRUE(caps.Has(offered)) << static_cast<int>(offered);
  }
  EXPECT_FALSE(store.IsPersistent());

  // What only the disk stores or the cache offer.
  for (StoreCapability absent :
       {StoreCapability::kFloat32BatchUpsert, StoreCapability::kReadOnlyGet, StoreCapability::kRangeSelected32, StoreCapability::kRangeSelectedIDs32, StoreCapability::kDiskStats,
        StoreCapability::kCacheStats, StoreCapability::kRecoveryIndex}) {
    EXPECT_FALSE(caps.Has(absent)) << static_cast<int>(absent);
  }
  EXPECT_EQ(store.UpsertVectors32({}).code(), ErrorCode::kUnimplemented);
  EXPECT_TRUE(store.Close().ok());
}

// The ordered walk sees byte order, the values stored when it began, and
// stops when asked.
TEST(MemoryVectorStoreTest, RangeByIDWalksTheListsOfItsStart) {
  MemoryVectorStore store;
  ASSERT_TRUE(store.UpsertVectors(std::vector<index::Vector>{
                                      {"b", {2}, {}}, {"\xff", {3}, {}}, {"a", {1}, {}}, {"ab", {4}, {}}})
                  .ok());
  std::vector<std::pair<std::string, std::vector<float>>> seen;
  bool wrote = false;
  ASSERT_TRUE(store
                  .RangeVectorsByID32([&](std::string_view id, std::span<const float> values) {
                    seen.emplace_back(std::string(id), std::vector<float>(values.begin(), values.end()));
                    if (!wrote) {
                      // A writer on another thread is not kept waiting.
                      std::thread([&] { EXPECT_TRUE(store.UpsertVector({"b", {9}, {}}).ok()); }).join();
                      wrote = true;
                    }
                    return true;
                  })
                  .ok());
  const std::vector<std::pair<std::string, std::vector<float>>> want = {
      {"a", {1}}, {"ab", {4}}, {"b", {2}}, {"\xff", {3}}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(store.GetVector("b")->values, std::vector<double>{9});

  seen.clear();
  ASSERT_TRUE(store
                  .RangeVectorsByID32([&](std::string_view id, std::span<const float> values) {
                    seen.emplace_back(std::string(id), std::vector<float>(values.begin(), values.end()));
                    return seen.size() < 2;
                  })
                  .ok());
  EXPECT_EQ(seen.size(), 2u);
}

// A store with only the required operations: the fallbacks work, every
// other optional operation answers kUnimplemented and names itself.
class BareStore : public VectorStoreBase {
 public:
  Error UpsertVector(const index::Vector& v) override {
    if (v.id == "fail") return Error::New(ErrorCode::kIOError, "bare store upsert failed");
    return inner.UpsertVector(v);
  }
  Result<index::Vector> GetVector(std::string_view id) const override { return inner.GetVector(id); }
  Error DeleteVector(std::string_view id) override { return inner.DeleteVector(id); }
  std::vector<index::Vector> ListVectors() const override { return inner.ListVectors(); }

  MemoryVectorStore inner;
};

TEST(VectorStoreBaseTest, FallbacksAndNotOffered) {
  BareStore bare;
  VectorStore& store = bare;
  EXPECT_EQ(store.Capabilities(), StoreCapabilities{});

  // A batch goes one vector at a time and stops at the first failure.
  const std::vector<index::Vector> batch = {{"a", {1}, {}}, {"b", {2}, {}}, {"fail", {3}, {}}, {"c", {4}, {}}};
  EXPECT_EQ(store.UpsertVectors(batch).message(), "bare store upsert failed");
  EXPECT_EQ(RangedIDs(bare.inner), (IDs{"a", "b"}));
  EXPECT_EQ(*store.VectorCount(), 2);
  EXPECT_EQ(store.GetVectorReadOnly("b")->values, (std::vector<double>{2}));
  EXPECT_EQ(store.GetVectorReadOnly("zz").error(), index::ErrVectorNotFound);
  EXPECT_FALSE(store.IsPersistent());
  EXPECT_EQ(store.DiskStats().file_bytes, 0u);
  EXPECT_EQ(store.CacheStats().hits, 0u);
  EXPECT_FALSE(store.RecoveryIndexLoaded());
  EXPECT_TRUE(store.Close().ok());

  auto visit32 = [](std::string_view, std::span<const float>) { return true; };
  const absl::flat_hash_set<std::string> selected = {"a"};
  const IDs listed = {"a"};
  const struct {
    const char* op;
    Error err;
  } cases[] = {
      {"UpsertVectors32", store.UpsertVectors32({})},
      {"GetVectorReadOnly32", store.GetVectorReadOnly32("a").error()},
      {"RangeVectors32", store.RangeVectors32(visit32)},
      {"RangeVectors32From", store.RangeVectors32From(0, visit32)},
      {"RangeVectorsByID32", store.RangeVectorsByID32(visit32)},
      {"RangeVectorIDs", store.RangeVectorIDs([](std::string_view) { return true; })},
      {"PageVectorIDs", store.PageVectorIDs("", 10).error()},
      {"RangeSelectedVectors32", store.RangeSelectedVectors32(selected, visit32)},
      {"RangeSelectedVectorIDs32", store.RangeSelectedVectorIDs32(listed, visit32)},
      {"SaveRecoveryIndex", store.SaveRecoveryIndex()},
      {"RebuildRecoveryIndex", store.RebuildRecoveryIndex()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.code(), ErrorCode::kUnimplemented) << c.op;
    EXPECT_EQ(c.err.message(), std::string("vector store: ") + c.op + " not offered");
  }
}

TEST(MemoryVectorStoreTest, SinglePrecisionAndNoMetadata) {
  MemoryVectorStore store;
  ASSERT_TRUE(store.UpsertVector({"a", {0.1, -2.5, 1e300}, {{"k", "v"}}}).ok());
  const std::vector<double> want = {static_cast<double>(0.1f), -2.5, std::numeric_limits<double>::infinity()};
  EXPECT_NE(want[0], 0.1);

  for (auto got : {store.GetVector("a"), store.GetVectorReadOnly("a")}) {
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->id, "a");
    EXPECT_EQ(got->values, want);
    EXPECT_TRUE(got->metadata.empty());
  }
  auto got32 = store.GetVectorReadOnly32("a");
  ASSERT_TRUE(got32.ok());
  EXPECT_EQ(**got32, (std::vector<float>{0.1f, -2.5f, std::numeric_limits<float>::infinity()}));

  auto listed = store.ListVectors();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].values, want);
  EXPECT_TRUE(listed[0].metadata.empty());

  // Results are the caller's own: changing one changes nothing stored.
  listed[0].values[0] = 42;
  EXPECT_EQ(store.GetVector("a")->values, want);
}

TEST(MemoryVectorStoreTest, BatchUpsertLaterDuplicateWins) {
  MemoryVectorStore store;
  const std::vector<index::Vector> batch = {{"a", {1}, {}}, {"b", {2}, {}}, {"a", {3}, {}}};
  ASSERT_TRUE(store.UpsertVectors(batch).ok());
  ASSERT_TRUE(store.UpsertVectors({}).ok());
  EXPECT_EQ(*store.VectorCount(), 2);
  EXPECT_EQ(store.GetVector("a")->values, (std::vector<double>{3}));
  EXPECT_EQ(RangedIDs(store), (IDs{"a", "b"}));

  // An upsert replaces; it does not add a second entry.
  ASSERT_TRUE(store.UpsertVector({"b", {4, 5}, {}}).ok());
  EXPECT_EQ(*store.VectorCount(), 2);
  EXPECT_EQ(store.GetVector("b")->values, (std::vector<double>{4, 5}));
  EXPECT_EQ(store.ListVectors().size(), 2u);
}

TEST(MemoryVectorStoreTest, MissingIDs) {
  MemoryVectorStore store;
  Fill(store, {"a"});
  EXPECT_EQ(store.GetVector("b").error(), index::ErrVectorNotFound);
  EXPECT_EQ(store.GetVectorReadOnly("b").error(), index::ErrVectorNotFound);
  EXPECT_EQ(store.GetVectorReadOnly32("b").error(), index::ErrVectorNotFound);
  EXPECT_EQ(store.DeleteVector("b"), index::ErrVectorNotFound);
  EXPECT_EQ(store.DeleteVector("b").message(), "vector not found");
  EXPECT_EQ(*store.VectorCount(), 1);
}

TEST(MemoryVectorStoreTest, PagesAndRangesInByteOrder) {
  MemoryVectorStore store;
  Fill(store, {"b", "ab", "a", "B"});
  EXPECT_EQ(RangedIDs(store), (IDs{"B", "a", "ab", "b"}));
  EXPECT_EQ(Ranged32From(store, 0), (IDs{"B", "a", "ab", "b"}));
  EXPECT_EQ(Page(store, "", 2), (IDs{"B", "a"}));
  EXPECT_EQ(Page(store, "a", 2), (IDs{"ab", "b"}));
  EXPECT_EQ(Page(store, "aa", 10), (IDs{"ab", "b"}));
  EXPECT_TRUE(Page(store, "", 0).empty());

  // A deleted ID leaves every later listing.
  ASSERT_TRUE(store.DeleteVector("ab").ok());
  EXPECT_EQ(RangedIDs(store), (IDs{"B", "a", "b"}));
  EXPECT_EQ(Ranged32From(store, 0), (IDs{"B", "a", "b"}));
  EXPECT_EQ(Page(store, "a", 10), (IDs{"b"}));
  EXPECT_EQ(store.ListVectors().size(), 3u);
  EXPECT_EQ(*store.VectorCount(), 3);
  // ...and may be stored again.
  Fill(store, {"ab"});
  EXPECT_EQ(Page(store, "a", 1), (IDs{"ab"}));
}

TEST(MemoryVectorStoreTest, RangeVectors32FromSkipsAPrefixOfOneFixedOrder) {
  MemoryVectorStore store;
  Fill(store, {"d", "a", "c", "b"});
  struct Case {
    uint64_t n;
    IDs want;
  };
  const Case cases[] = {
      {0, {"a", "b", "c", "d"}}, {1, {"b", "c", "d"}}, {3, {"d"}}, {4, {}}, {100, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ranged32From(store, c.n), c.want) << c.n;

  // RangeVectors32 hands out the stored values with their IDs.
  std::vector<std::pair<std::string, float>> seen;
  ASSERT_TRUE(store.RangeVectors32([&](std::string_view id, std::span<const float> values) {
    EXPECT_EQ(values.size(), 1u);
    seen.emplace_back(id, values[0]);
    return true;
  }).ok());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, float>>{{"a", 1}, {"b", 3}, {"c", 2}, {"d", 0}}));

  // The walk hands out the stored rows themselves, not copies: the same
  // addresses as the arena scan.
  std::vector<const float*> walked;
  ASSERT_TRUE(store.RangeVectors32([&](std::string_view, std::span<const float> values) {
    walked.push_back(values.data());
    return true;
  }).ok());
  std::map<std::string, const float*> scanned;
  ASSERT_TRUE(store.ScanVectors32([&](std::string_view id, std::span<const float> values) {
    scanned.emplace(id, values.data());
    return true;
  }).ok());
  std::vector<const float*> stored;
  for (const char* id : {"a", "b", "c", "d"}) stored.push_back(scanned[id]);
  EXPECT_EQ(walked, stored);

  // ListVectors follows the same order.
  IDs listed;
  for (const index::Vector& v : store.ListVectors()) listed.push_back(v.id);
  EXPECT_EQ(listed, (IDs{"a", "b", "c", "d"}));
}

TEST(MemoryVectorStoreTest, VisitorReturningFalseStopsTheWalk) {
  MemoryVectorStore store;
  Fill(store, {"a", "b", "c"});
  int calls = 0;
  auto stop32 = [&](std::string_view, std::span<const float>) {
    calls++;
    return false;
  };
  // Stopping early is success.
  EXPECT_TRUE(store.RangeVectors32(stop32).ok());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(store.RangeVectors32From(1, stop32).ok());
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(store.RangeVectorIDs([&](std::string_view) {
    calls++;
    return false;
  }).ok());
  EXPECT_EQ(calls, 3);
}

TEST(MemoryVectorStoreTest, ReadOnlyListOutlivesLaterWrites) {
  MemoryVectorStore store;
  ASSERT_TRUE(store.UpsertVector({"a", {1, 2, 3}, {}}).ok());
  SharedValues32 before = *store.GetVectorReadOnly32("a");

  // A replacement and a delete must neither change nor free the list held.
  ASSERT_TRUE(store.UpsertVector({"a", {7}, {}}).ok());
  EXPECT_EQ(*before, (std::vector<float>{1, 2, 3}));
  SharedValues32 after = *store.GetVectorReadOnly32("a");
  ASSERT_TRUE(store.DeleteVector("a").ok());
  EXPECT_EQ(*before, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(*after, (std::vector<float>{7}));
  // Nor do the vectors that take the freed rows again.
  ASSERT_TRUE(store.UpsertVectors(std::vector<index::Vector>{{"b", {4, 5, 6}, {}}, {"c", {8}, {}}}).ok());
  EXPECT_EQ(*before, (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(*after, (std::vector<float>{7}));
}

using Rows = std::vector<std::pair<std::string, std::vector<float>>>;

Rows Scanned(const MemoryVectorStore& store) {
  Rows out;
  EXPECT_TRUE(store.ScanVectors32([&](std::string_view id, std::span<const float> values) {
    out.emplace_back(std::string(id), std::vector<float>(values.begin(), values.end()));
    return true;
  }).ok());
  return out;
}

std::map<std::string, const float*> RowAddresses(const MemoryVectorStore& store) {
  std::map<std::string, const float*> out;
  EXPECT_TRUE(store.ScanVectors32([&](std::string_view id, std::span<const float> values) {
    out.emplace(std::string(id), values.data());
    return true;
  }).ok());
  return out;
}

// The arena scan: each length on a shelf of its own, rows in the order they
// were taken, a freed row taken again by the next vector of its length.
TEST(MemoryVectorStoreTest, ScanWalksTheArenaAndTakesFreedRowsAgain) {
  MemoryVectorStore store;
  struct Step {
    const char* what;
    std::function<Error()> write;
    Rows want;
  };
  const Step steps[] = {
      {"fill",
       [&] {
         return store.UpsertVectors(std::vector<index::Vector>{
             {"c", {1, 1}, {}}, {"long", {1, 2, 3}, {}}, {"a", {2, 2}, {}}, {"b", {3, 3}, {}}});
       },
       {{"c", {1, 1}}, {"a", {2, 2}}, {"b", {3, 3}}, {"long", {1, 2, 3}}}},
      {"a delete frees a row the next insert takes",
       [&] {
         if (Error err = store.DeleteVector("a"); !err.ok()) return err;
         return store.UpsertVector({"z", {4, 4}, {}});
       },
       {{"c", {1, 1}}, {"z", {4, 4}}, {"b", {3, 3}}, {"long", {1, 2, 3}}}},
      {"a replacement of the same length keeps its row",
       [&] { return store.UpsertVector({"c", {5, 5}, {}}); },
       {{"c", {5, 5}}, {"z", {4, 4}}, {"b", {3, 3}}, {"long", {1, 2, 3}}}},
      {"a length changed moves the vector to another shelf and frees its row",
       [&] { return store.UpsertVector({"z", {1, 2, 3}, {}}); },
       {{"c", {5, 5}}, {"b", {3, 3}}, {"long", {1, 2, 3}}, {"z", {1, 2, 3}}}},
      {"which the next insert of that length takes",
       [&] { return store.UpsertVectors(std::vector<index::Vector>{{"long2", {7, 8, 9}, {}}, {"y", {6, 6}, {}}}); },
       {{"c", {5, 5}}, {"y", {6, 6}}, {"b", {3, 3}}, {"long", {1, 2, 3}}, {"z", {1, 2, 3}}, {"long2", {7, 8, 9}}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.write().ok());
    EXPECT_EQ(Scanned(store), step.want);
  }
  // Stopping early is success.
  int calls = 0;
  EXPECT_TRUE(store.ScanVectors32([&](std::string_view, std::span<const float>) { return ++calls < 2; }).ok());
  EXPECT_EQ(calls, 2);
}

// Churn does not grow the arena: the rows of deleted and replaced vectors
// are all taken again.
TEST(MemoryVectorStoreTest, ChurnReusesTheSameRows) {
  MemoryVectorStore store;
  constexpr int kVectors = 100;
  auto fill = [&](const std::string& prefix) {
    std::vector<index::Vector> batch;
    for (int i = 0; i < kVectors; i++) batch.push_back({prefix + std::to_string(i), {double(i), 1, 2, 3}, {}});
    ASSERT_TRUE(store.UpsertVectors(batch).ok());
  };
  auto addresses = [&] {
    std::set<const float*> out;
    for (const auto& [id, row] : RowAddresses(store)) out.insert(row);
    return out;
  };
  fill("a");
  const std::set<const float*> first = addresses();
  ASSERT_EQ(first.size(), static_cast<size_t>(kVectors));
  for (int i = 0; i < kVectors; i++) ASSERT_TRUE(store.DeleteVector("a" + std::to_string(i)).ok());
  fill("b");
  EXPECT_EQ(addresses(), first);
  // Replacements of the same length stay in their rows.
  for (int round = 0; round < 5; round++) fill("b");
  EXPECT_EQ(addresses(), first);
  EXPECT_EQ(*store.VectorCount(), kVectors);
}

// A walk outside the lock reads rows while writers free them: the freed rows
// stay untouched until the walk ends, and are taken again after it.
TEST(MemoryVectorStoreTest, RowsFreedUnderAnUnlockedWalkWaitForItsEnd) {
  MemoryVectorStore store;
  ASSERT_TRUE(store.UpsertVectors(std::vector<index::Vector>{{"a", {1, 1}, {}}, {"b", {2, 2}, {}}, {"c", {3, 3}, {}}})
                  .ok());
  const std::map<std::string, const float*> before = RowAddresses(store);
  Rows seen;
  ASSERT_TRUE(store
                  .RangeVectorsByID32([&](std::string_view id, std::span<const float> values) {
                    if (id == "a") {
                      std::thread([&] {
                        // Two rows freed, and two inserts that would take them.
                        EXPECT_TRUE(store.DeleteVector("c").ok());
                        EXPECT_TRUE(store.UpsertVector({"b", {8, 8}, {}}).ok());
                        EXPECT_TRUE(store.UpsertVectors(std::vector<index::Vector>{{"d", {9, 9}, {}}}).ok());
                      }).join();
                    }
                    seen.emplace_back(std::string(id), std::vector<float>(values.begin(), values.end()));
                    return true;
                  })
                  .ok());
  EXPECT_EQ(seen, (Rows{{"a", {1, 1}}, {"b", {2, 2}}, {"c", {3, 3}}}));
  const std::map<std::string, const float*> during = RowAddresses(store);
  EXPECT_NE(during.at("b"), before.at("b"));
  EXPECT_NE(during.at("d"), before.at("b"));
  EXPECT_NE(during.at("d"), before.at("c"));

  // Once the walk is over the parked rows are free again.
  ASSERT_TRUE(store.UpsertVectors(std::vector<index::Vector>{{"e", {5, 5}, {}}, {"f", {6, 6}, {}}}).ok());
  const std::map<std::string, const float*> after = RowAddresses(store);
  EXPECT_EQ((std::set<const float*>{after.at("e"), after.at("f")}),
            (std::set<const float*>{before.at("b"), before.at("c")}));
}

// The resumable walk visits outside the lock: a write from another thread
// finishes while the visitor waits, and the visitor itself may write into
// the store it walks. The rows it was handed stay as they were.
TEST(MemoryVectorStoreTest, RangeVectors32FromVisitsOutsideTheLock) {
  MemoryVectorStore store;
  ASSERT_TRUE(store.UpsertVectors(std::vector<index::Vector>{{"a", {1, 1}, {}}, {"b", {2, 2}, {}}, {"c", {3, 3}, {}}})
                  .ok());
  Rows seen;
  std::thread writer;
  ASSERT_TRUE(store
                  .RangeVectors32From(0, [&](std::string_view id, std::span<const float> values) {
                    if (id == "a") {
                      std::promise<void> written;
                      std::future<void> done = written.get_future();
                      writer = std::thread([&] {
                        EXPECT_TRUE(store.UpsertVector({"b", {8, 8}, {}}).ok());
                        EXPECT_TRUE(store.DeleteVector("c").ok());
                        written.set_value();
                      });
                      const bool free = done.wait_for(brindlow::testing::kStateBound) == std::future_status::ready;
                      EXPECT_TRUE(free) << "a writer waited for the walk";
                      // Under the lock this write would wait for itself.
                      if (free) {
                        EXPECT_TRUE(store.UpsertVector({"zz", {7, 7}, {}}).ok());
                      }
                    }
                    seen.emplace_back(std::string(id), std::vector<float>(values.begin(), values.end()));
                    return true;
                  })
                  .ok());
  writer.join();
  EXPECT_EQ(seen, (Rows{{"a", {1, 1}}, {"b", {2, 2}}, {"c", {3, 3}}}));
  EXPECT_EQ(Ranged32From(store, 0), (IDs{"a", "b", "zz"}));
}

// Beyond one collected chunk the walk goes on after the last ID it visited:
// the skip counts across chunks, every entry comes once in ID order, and an
// entry added behind the walk's position is met, one added before it not.
TEST(MemoryVectorStoreTest, RangeVectors32FromAcrossChunks) {
  MemoryVectorStore store;
  IDs ids;
  for (int i = 0; i < 10000; i++) ids.push_back(fmt::format("v{:05d}", i));
  std::vector<index::Vector> vectors;
  for (size_t i = 0; i < ids.size(); i++) vectors.push_back({ids[i], {static_cast<double>(i)}, {}});
  ASSERT_TRUE(store.UpsertVectors(vectors).ok());
  for (const uint64_t n : {0, 1, 4095, 4096, 4097, 9999, 10000}) {
    EXPECT_EQ(Ranged32From(store, n), IDs(ids.begin() + n, ids.end())) << n;
  }

  IDs walked;
  ASSERT_TRUE(store
                  .RangeVectors32From(0, [&](std::string_view id, std::span<const float> values) {
                    EXPECT_EQ(values[0], static_cast<float>(std::stoi(std::string(id.substr(1)))));
                    if (id == "v00010") {
                      EXPECT_TRUE(store.UpsertVector({"v00000x", {0}, {}}).ok());  // behind the walk
                      EXPECT_TRUE(store.UpsertVector({"v09999x", {9999}, {}}).ok());  // ahead of it
                    }
                    walked.emplace_back(id);
                    return true;
                  })
                  .ok());
  IDs want = ids;
  want.push_back("v09999x");
  EXPECT_EQ(walked, want);
}

// Snapshot-style walks outside the lock race writers that delete and
// replace. Each row holds its ID's number first and last and one write's
// number between, so a row taken by another vector under the walk shows.
TEST(MemoryVectorStoreTest, UnlockedWalksRaceDeletesAndReplacements) {
  MemoryVectorStore store;
  constexpr int kIDs = 32;
  std::atomic<bool> stop{false};
  auto intact = [](std::string_view id, std::span<const float> values) {
    const float n = static_cast<float>(std::stoi(std::string(id.substr(1))));
    return values.size() == 4 && values[0] == n && values[3] == n && values[1] == values[2];
  };
  std::thread writer([&] {
    for (int round = 1; round <= 300; round++) {
      const int n = round % kIDs;
      const double value = round;
      EXPECT_TRUE(store.UpsertVector({"v" + std::to_string(n), {double(n), value, value, double(n)}, {}}).ok());
      if (round % 3 == 0) (void)store.DeleteVector("v" + std::to_string((round * 7) % kIDs));
    }
    stop = true;
  });
  std::thread walker([&] {
    while (!stop.load()) {
      EXPECT_TRUE(store
                      .RangeVectorsByID32([&](std::string_view id, std::span<const float> values) {
                        // Slow enough for the writer to free and insert meanwhile.
                        std::this_thread::yield();
                        EXPECT_TRUE(intact(id, values)) << id;
                        return true;
                      })
                      .ok());
      for (const index::Vector& v : store.ListVectors()) {
        const std::vector<float> values(v.values.begin(), v.values.end());
        EXPECT_TRUE(intact(v.id, values)) << v.id;
      }
    }
  });
  writer.join();
  walker.join();
  EXPECT_EQ(Scanned(store).size(), static_cast<size_t>(*store.VectorCount()));
}

TEST(MemoryVectorStoreTest, ConcurrentReadersAndWriters) {
  MemoryVectorStore store;
  constexpr int kIDs = 64;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; w++) {
    threads.emplace_back([&, w] {
      for (int round = 0; round < 200; round++) {
        const std::string id = "v" + std::to_string((round * 7 + w) % kIDs);
        // Every stored list holds one value repeated, so a torn read shows.
        const double value = round;
        EXPECT_TRUE(store.UpsertVector({id, {value, value, value, value}, {}}).ok());
        if (round % 5 == 0) (void)store.DeleteVector(id);
      }
    });
  }
  for (int r = 0; r < 2; r++) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        for (int i = 0; i < kIDs; i++) {
          auto got = store.GetVectorReadOnly32("v" + std::to_string(i));
          if (!got.ok()) continue;
          const std::vector<float>& v = **got;
          ASSERT_EQ(v.size(), 4u);
          EXPECT_EQ(v[0], v[3]);
        }
        std::string last;
        EXPECT_TRUE(store.RangeVectorIDs([&](std::string_view id) {
          EXPECT_LT(last, id);
          last = id;
          return true;
        }).ok());
        (void)Page(store, "v3", 5);
        (void)store.ListVectors();
      }
    });
  }
  threads[0].join();
  threads[1].join();
  stop = true;
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(RangedIDs(store).size(), static_cast<size_t>(*store.VectorCount()));
}

// Lent rows keep their place and values whatever the store does, until
// every loan of them is back; then the next writes take them again.
TEST(MemoryVectorStoreTest, LentRowsStayUntilEveryLoanIsBack) {
  MemoryVectorStore store;
  ASSERT_TRUE(
      store.UpsertVectors(std::vector<index::Vector>{{"a", {1, 1}, {}}, {"b", {2, 2}, {}}, {"c", {3, 3}, {}}}).ok());
  const std::map<std::string, const float*> before = RowAddresses(store);
  std::vector<LentRow> lent;
  const std::vector<std::string_view> ids = {"a", "b", "b"};
  ASSERT_TRUE(store.LendRows(ids, &lent).ok());
  ASSERT_EQ(lent.size(), 3u);
  EXPECT_EQ(lent[0].values.data(), before.at("a"));
  EXPECT_EQ(lent[1].values.data(), before.at("b"));
  EXPECT_EQ(lent[1].handle, lent[2].handle);
  auto values = [](const LentRow& row) { return std::vector<float>(row.values.begin(), row.values.end()); };

  // A replacement writes a new row, a delete leaves its row, and new
  // vectors take neither.
  ASSERT_TRUE(store.UpsertVector({"a", {7, 7}, {}}).ok());
  ASSERT_TRUE(store.DeleteVector("b").ok());
  ASSERT_TRUE(store.UpsertVectors(std::vector<index::Vector>{{"d", {8, 8}, {}}, {"e", {9, 9}, {}}}).ok());
  EXPECT_EQ(Scanned(store), (Rows{{"c", {3, 3}}, {"a", {7, 7}}, {"d", {8, 8}}, {"e", {9, 9}}}));
  std::map<std::string, const float*> now = RowAddresses(store);
  for (const char* id : {"a", "d", "e"}) {
    EXPECT_NE(now.at(id), before.at("a")) << id;
    EXPECT_NE(now.at(id), before.at("b")) << id;
  }
  EXPECT_EQ(values(lent[0]), (std::vector<float>{1, 1}));
  EXPECT_EQ(values(lent[1]), (std::vector<float>{2, 2}));
  EXPECT_EQ(store.GetVector("a")->values, (std::vector<double>{7, 7}));

  // a's only loan and one of b's two come back: a's row is free at the
  // next write, b's is not.
  const std::shared_ptr<RowLender> lender = store.Lender();
  ASSERT_NE(lender, nullptr);
  const uint64_t first[] = {lent[0].handle, lent[1].handle};
  lender->ReturnRows(first);
  ASSERT_TRUE(store.UpsertVectors(std::vector<index::Vector>{{"f", {4, 4}, {}}, {"g", {5, 5}, {}}}).ok());
  now = RowAddresses(store);
  EXPECT_EQ(now.at("f"), before.at("a"));
  EXPECT_NE(now.at("g"), before.at("b"));
  EXPECT_EQ(values(lent[1]), (std::vector<float>{2, 2}));

  const uint64_t last[] = {lent[2].handle};
  lender->ReturnRows(last);
  ASSERT_TRUE(store.DeleteVector("c").ok());
  ASSERT_TRUE(store.UpsertVectors(std::vector<index::Vector>{{"h", {6, 6}, {}}, {"i", {6, 7}, {}}}).ok());
  now = RowAddresses(store);
  EXPECT_EQ((std::set<const float*>{now.at("h"), now.at("i")}), (std::set<const float*>{before.at("b"), before.at("c")}));

  // A row lent while stored and back before its owner leaves is free at once.
  lent.clear();
  const std::vector<std::string_view> h = {"h"};
  ASSERT_TRUE(store.LendRows(h, &lent).ok());
  const uint64_t back[] = {lent[0].handle};
  lender->ReturnRows(back);
  ASSERT_TRUE(store.UpsertVector({"h", {1, 2}, {}}).ok());
  EXPECT_EQ(RowAddresses(store).at("h"), now.at("h"));
}

// A list naming an ID that is not stored lends nothing, so no row is left
// held by the loans taken before the missing ID was met.
TEST(MemoryVectorStoreTest, LendingAMissingIDLendsNothing) {
  MemoryVectorStore store;
  ASSERT_TRUE(store.UpsertVectors(std::vector<index::Vector>{{"a", {1}, {}}, {"b", {2}, {}}}).ok());
  const float* a_row = RowAddresses(store).at("a");
  std::vector<LentRow> lent = {LentRow{}};
  const std::vector<std::string_view> ids = {"a", "b", "missing"};
  EXPECT_TRUE(store.LendRows(ids, &lent).Is(index::ErrVectorNotFound));
  EXPECT_EQ(lent.size(), 1u);
  ASSERT_TRUE(store.DeleteVector("a").ok());
  ASSERT_TRUE(store.UpsertVector({"c", {3}, {}}).ok());
  EXPECT_EQ(RowAddresses(store).at("c"), a_row);
}

// A borrower may outlive the store: the rows it holds stay readable and its
// loans can still be returned.
TEST(MemoryVectorStoreTest, LoansOutliveTheStore) {
  std::vector<LentRow> lent;
  std::shared_ptr<RowLender> lender;
  {
    MemoryVectorStore store;
    ASSERT_TRUE(store.UpsertVector({"a", {1, 2, 3}, {}}).ok());
    const std::vector<std::string_view> ids = {"a"};
    ASSERT_TRUE(store.LendRows(ids, &lent).ok());
    lender = store.Lender();
  }
  EXPECT_EQ(std::vector<float>(lent[0].values.begin(), lent[0].values.end()), (std::vector<float>{1, 2, 3}));
  const uint64_t back[] = {lent[0].handle};
  lender->ReturnRows(back);
}

// Borrowers return rows from their own threads while writers replace and
// delete the same IDs: a lent row never changes while lent, and every row
// comes back into use.
TEST(MemoryVectorStoreTest, LoansRaceWrites) {
  MemoryVectorStore store;
  constexpr int kIDs = 16;
  auto id_of = [](int n) { return "v" + std::to_string(n); };
  for (int n = 0; n < kIDs; n++) ASSERT_TRUE(store.UpsertVector({id_of(n), {double(n), 0, 0, double(n)}, {}}).ok());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int round = 1; round <= 400; round++) {
      const int n = round % kIDs;
      EXPECT_TRUE(store.UpsertVector({id_of(n), {double(n), double(round), double(round), double(n)}, {}}).ok());
      if (round % 5 == 0) (void)store.DeleteVector(id_of((round * 3) % kIDs));
    }
    stop = true;
  });
  std::thread borrower([&] {
    const std::shared_ptr<RowLender> lender = store.Lender();
    std::vector<LentRow> lent;
    while (!stop.load()) {
      for (int n = 0; n < kIDs; n++) {
        const std::string id = id_of(n);
        const std::vector<std::string_view> ids = {id};
        lent.clear();
        if (!store.LendRows(ids, &lent).ok()) continue;  // deleted meanwhile
        const std::vector<float> first(lent[0].values.begin(), lent[0].values.end());
        std::this_thread::yield();
        EXPECT_EQ(std::vector<float>(lent[0].values.begin(), lent[0].values.end()), first) << id;
        EXPECT_EQ(first[0], static_cast<float>(n));
        const uint64_t back[] = {lent[0].handle};
        lender->ReturnRows(back);
      }
    }
  });
  writer.join();
  borrower.join();
  // With every loan back, churn takes the freed rows again: the arena holds
  // no more rows than vectors stored plus the few freed last.
  for (int n = 0; n < kIDs; n++) ASSERT_TRUE(store.UpsertVector({id_of(n), {double(n), 1, 1, double(n)}, {}}).ok());
  const std::map<std::string, const float*> once = RowAddresses(store);
  for (int round = 0; round < 3; round++) {
    for (int n = 0; n < kIDs; n++) ASSERT_TRUE(store.UpsertVector({id_of(n), {double(n), 2, 2, double(n)}, {}}).ok());
  }
  EXPECT_EQ(RowAddresses(store), once);
}

}  // namespace
}  // namespace brindlow::core
