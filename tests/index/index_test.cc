/*
 * Tests the Index keyed by string IDs: single and batch adds, lookups, deletes, walks over stored
 * vectors, and concurrent use. Values given as doubles come back as 0.10000000149011612 for 0.1,
 * which shows they are kept at single precision.
 */
#include "index/index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

namespace brindlow::index {
namespace {

// Reads a vector back through SearchVector and narrows each double to float, so comparisons with
// float literals are exact. It returns an empty list after reporting a failed lookup.
std::vector<float> Get32(const Index& idx, std::string_view id) {
  auto r = idx.SearchVector(id);
  EXPECT_TRUE(r.ok()) << id;
  if (!r.ok()) return {};
  std::vector<float> out;
  for (double d : r->values) out.push_back(static_cast<float>(d));
  return out;
}

TEST(IndexTest, AddSearchDelete) {
  Index idx;
  ASSERT_TRUE(idx.AddVector({"a", {0.1, 2.0}, {{"k", "v"}}}).ok());
  auto got = idx.SearchVector("a");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, "a");
  // The metadata {"k", "v"} given on add does not come back from SearchVector.
  EXPECT_EQ(got->values, (std::vector<double>{0.10000000149011612, 2.0}));
  EXPECT_TRUE(got->metadata.empty());

  // A known ID is refused and keeps its first values.
  EXPECT_EQ(idx.AddVector({"a", {9, 9}, {}}), ErrVectorExists);
  EXPECT_EQ(idx.AddVector32("a", std::vector<float>{9, 9}), ErrVectorExists);
  EXPECT_EQ(Get32(idx, "a"), (std::vector<float>{0.1f, 2.0f}));

  EXPECT_EQ(idx.SearchVector("missing").error(), ErrVectorNotFound);
  EXPECT_EQ(idx.DeleteVector("missing"), ErrVectorNotFound);
  ASSERT_TRUE(idx.DeleteVector("a").ok());
  EXPECT_EQ(idx.DeleteVector("a"), ErrVectorNotFound);
  EXPECT_EQ(idx.SearchVector("a").error(), ErrVectorNotFound);
  // A deleted ID can be added again.
  ASSERT_TRUE(idx.AddVector32("a", std::vector<float>{3}).ok());
  EXPECT_EQ(Get32(idx, "a"), (std::vector<float>{3}));
}

// Because "y" already exists, the whole batch is refused and "x" is never added.
TEST(IndexTest, BatchIsAllOrNothing) {
  Index idx;
  EXPECT_TRUE(idx.AddVectors32({}).ok());
  ASSERT_TRUE(idx.AddVector32("y", std::vector<float>{1}).ok());
  std::vector<Vector32> batch{{"x", {1, 2}}, {"y", {3, 4}}};
  EXPECT_EQ(idx.AddVectors32(batch), ErrVectorExists);
  EXPECT_EQ(idx.SearchVector("x").error(), ErrVectorNotFound);
  EXPECT_EQ(Get32(idx, "y"), (std::vector<float>{1}));

  // A repeated new ID within one batch: the last occurrence wins.
  std::vector<Vector32> dup{{"z", {1}}, {"w", {5}}, {"z", {2, 2}}};
  ASSERT_TRUE(idx.AddVectors32(dup).ok());
  EXPECT_EQ(Get32(idx, "z"), (std::vector<float>{2, 2}));
  EXPECT_EQ(idx.Size(), 3u);
  EXPECT_EQ(idx.ListVectors().size(), 3u);
}

// Lengths are i % 7 floats, so some vectors are empty. Every third ID from 0 (334 IDs) is deleted
// and re-added as {-1}, then the 333 IDs with i % 3 == 1 are deleted, leaving 1000 - 333 = 667
// live vectors.
TEST(IndexTest, WalksStopAndSeeEveryLiveVectorAfterChurn) {
  Index idx;
  // Enough deletes to force the arena to be rewritten several times.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(idx.AddVector32("v" + std::to_string(i), std::vector<float>(static_cast<size_t>(i % 7), float(i))).ok());
  }
  for (int i = 0; i < 1000; i += 3) ASSERT_TRUE(idx.DeleteVector("v" + std::to_string(i)).ok());
  for (int i = 0; i < 1000; i += 3) ASSERT_TRUE(idx.AddVector32("v" + std::to_string(i), std::vector<float>{-1}).ok());
  for (int i = 1; i < 1000; i += 3) ASSERT_TRUE(idx.DeleteVector("v" + std::to_string(i)).ok());

  std::vector<std::string> seen;
  const Error walked = idx.RangeVectors32([&](std::string_view id, std::span<const float> values) {
    const int i = std::stoi(std::string(id.substr(1)));
    EXPECT_NE(i % 3, 1);
    if (i % 3 == 0) {
      EXPECT_EQ(std::vector<float>(values.begin(), values.end()), (std::vector<float>{-1}));
    } else {
      EXPECT_EQ(values.size(), static_cast<size_t>(i % 7));
      for (float f : values) EXPECT_EQ(f, float(i));
    }
    seen.emplace_back(id);
    return true;
  });
  EXPECT_TRUE(walked.ok());
  EXPECT_EQ(seen.size(), idx.Size());
  std::vector<std::string> listed;
  for (const Vector& v : idx.ListVectors()) listed.push_back(v.id);
  std::sort(seen.begin(), seen.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(seen, listed);

  int calls = 0;
  // Stopped by the visitor: a success.
  EXPECT_TRUE(idx.RangeVectors([&](const Vector&) { return ++calls, false; }).ok());
  EXPECT_EQ(calls, 1);
  calls = 0;
  EXPECT_TRUE(idx.RangeVectors32([&](std::string_view, std::span<const float>) { return ++calls, false; }).ok());
  EXPECT_EQ(calls, 1);
}

// Four threads each add 500 IDs and delete the odd-numbered ones, keeping 250 each, or 1000 in
// all. Each step also walks the index, so reads overlap writes.
TEST(IndexTest, ConcurrentReadersAndWriters) {
  Index idx;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(idx.AddVector32(id, std::vector<float>{float(i), float(t)}).ok());
        if (i % 2) {
          EXPECT_TRUE(idx.DeleteVector(id).ok());
        }
        size_t n = 0;
        const auto count = [&](std::string_view, std::span<const float> v) { return n += v.size(), true; };
        EXPECT_TRUE(idx.RangeVectors32(count).ok());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(idx.Size(), 4u * 250u);
}

}  // namespace
}  // namespace brindlow::index
