#include "core/storage/internal/ordered_id_index.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace brindlow::core {
namespace {

using IDs = std::vector<std::string>;

IDs All(const OrderedIDIndex& index) {
  IDs out;
  index.Range([&](std::string_view id) {
    out.emplace_back(id);
    return true;
  });
  return out;
}

OrderedIDIndex Of(const IDs& ids) {
  OrderedIDIndex index;
  for (const auto& id : ids) index.Upsert(id);
  return index;
}

TEST(OrderedIDIndexTest, PageAfter) {
  const OrderedIDIndex index = Of({"c", "a", "b"});
  struct Case {
    std::string after;
    int limit;
    IDs want;
  };
  const Case cases[] = {
      {"", 2, {"a", "b"}},                // from the start
      {"b", 2, {"c"}},                    // the cursor itself is never part of the page
      {"bb", 10, {"c"}},                  // a cursor that is not stored starts at the next greater ID
      {"", 0, {}},                        // no limit, no page
      {"", -1, {}},                       //
      {"c", 5, {}},                       // past the end
      {"", 2147483647, {"a", "b", "c"}},  // a huge limit reserves only what the set holds
      {"\x01", 1, {"a"}},                 // a cursor before every ID
  };
  for (const Case& c : cases) {
    EXPECT_EQ(index.PageAfter(c.after, c.limit), c.want) << "after=" << c.after << " limit=" << c.limit;
  }
}

TEST(OrderedIDIndexTest, ByteWiseOrder) {
  // Capitals before small letters, a prefix before its extensions, and bytes
  // above 0x7f after every ASCII byte (unsigned comparison).
  const OrderedIDIndex index = Of({"b", "ab", "\xc3\xa9", "a", "B", "a\x01"});
  EXPECT_EQ(All(index), (IDs{"B", "a", "a\x01", "ab", "b", "\xc3\xa9"}));
  EXPECT_EQ(index.PageAfter("b", 5), (IDs{"\xc3\xa9"}));
}

TEST(OrderedIDIndexTest, UpsertDeleteAndStop) {
  OrderedIDIndex index = Of({"a", "b", "c"});
  index.Upsert("b");  // present: nothing changes
  EXPECT_EQ(index.Size(), 3u);
  index.Delete("b");
  index.Delete("zz");  // absent: ignored
  EXPECT_EQ(All(index), (IDs{"a", "c"}));
  EXPECT_FALSE(index.Contains("b"));
  EXPECT_EQ(index.PageAfter("a", 1), (IDs{"c"}));

  int calls = 0;
  index.Range([&](std::string_view) {
    calls++;
    return false;
  });
  EXPECT_EQ(calls, 1);

  const OrderedIDIndex empty;
  EXPECT_TRUE(All(empty).empty());
  EXPECT_TRUE(empty.PageAfter("", 3).empty());
}

TEST(OrderedIDIndexTest, FromMap) {
  absl::flat_hash_map<std::string, int> hashed = {{"z", 1}, {"m", 2}, {"a", 3}};
  EXPECT_EQ(All(OrderedIDIndex::FromMap(hashed)), (IDs{"a", "m", "z"}));
  std::map<std::string, int> ordered = {{"y", 1}, {"x", 2}};
  EXPECT_EQ(All(OrderedIDIndex::FromMap(ordered)), (IDs{"x", "y"}));
}

TEST(OrderedIDMapTest, CarriesOneValuePerID) {
  OrderedIDMap<int> map;
  map.Upsert("b", 1);
  map.Upsert("a", 2);
  map.Upsert("B", 3);
  map.Upsert("b", 4);  // replaces the value, keeps one entry
  map.Delete("zz");
  EXPECT_EQ(map.Size(), 3u);

  std::vector<std::pair<std::string, int>> seen;
  map.Range([&](std::string_view id, int value) {
    seen.emplace_back(id, value);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"B", 3}, {"a", 2}, {"b", 4}}));

  EXPECT_EQ(map.PageAfter("", 2), (IDs{"B", "a"}));
  EXPECT_EQ(map.PageAfter("a", 5), (IDs{"b"}));
  EXPECT_EQ(map.PageAfter("A", 5), (IDs{"B", "a", "b"}));
  EXPECT_TRUE(map.PageAfter("b", 5).empty());
  EXPECT_TRUE(map.PageAfter("", 0).empty());

  map.Delete("a");
  int calls = 0;
  map.Range([&](std::string_view id, int) {
    EXPECT_EQ(id, "B");
    calls++;
    return false;
  });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(map.PageAfter("", 5), (IDs{"B", "b"}));
}

}  // namespace
}  // namespace brindlow::core
