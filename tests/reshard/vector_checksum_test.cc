/*
 * Checks the vector checksum against a byte string built by hand: vectors in byte-wise ID order,
 * each ID followed by its values as little-endian doubles and then its metadata pairs sorted by
 * key, each key and value ending in a zero byte. The one-shot and streamed forms must agree
 * whatever the input order. A change to an ID, a value, the length or the metadata must change the
 * sum.
 */
#include "core/shard/vector_checksum.h"

#include <gtest/gtest.h>

#include <string>

namespace brindlow::core {
namespace {

// The eight bytes of a bit pattern, least significant first: the form each double takes in the
// expected bytes.
std::string LE(uint64_t bits) {
  std::string out;
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(bits >> (8 * i)));
  return out;
}

// A failed checksum fails the test through the EXPECT and yields a zero sum, so the comparisons
// after it still run.
Sha256Sum Sum(const std::vector<index::Vector>& vectors) {
  Result<Sha256Sum> sum = VectorChecksum(vectors);
  EXPECT_TRUE(sum.ok());
  return sum.ok() ? *sum : Sha256Sum{};
}

TEST(VectorChecksumTest, HashesTheDocumentedBytesInIDOrder) {
  EXPECT_EQ(HexSha256(Sum({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  const std::vector<index::Vector> vectors = {
      {"b", {1.5}, {{"z", "2"}, {"k", "v"}}},
      {"a", {-0.0, 2}, {}},
      {"\xC3\xA9", {}, {}},  // sorts after ASCII byte-wise
  };
  // "a" comes first although it is listed second, and b's metadata appears with k before z
  // although z was given first. The length argument keeps the embedded zero bytes, which a plain
  // literal would cut at the first one.
  const std::string bytes = std::string("a") + LE(0x8000000000000000u) + LE(0x4000000000000000u) +  // -0, 2
                            "b" + LE(0x3FF8000000000000u) + std::string("k\0v\0z\0" "2\0", 8) +   // 1.5
                            "\xC3\xA9";
  Result<Sha256Sum> want = Sha256Of(bytes);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(Sum(vectors), *want);

  // Any input order gives the same sum; the streamed form in ID order too.
  EXPECT_EQ(Sum({vectors[2], vectors[0], vectors[1]}), *want);
  VectorChecksummer streamed;
  // vectors[1] is "a", vectors[0] is "b" and vectors[2] is the two-byte ID, so these adds follow
  // the byte-wise ID order.
  streamed.Add(vectors[1]);
  streamed.Add(vectors[0]);
  streamed.Add(vectors[2]);
  EXPECT_EQ(*streamed.Sum(), *want);
}

TEST(VectorChecksumTest, EveryPartOfAVectorCounts) {
  const index::Vector base{"id", {1, 2}, {{"k", "v"}}};
  const Sha256Sum sum = Sum({base});
  const std::vector<index::Vector> changed = {
      {"id2", {1, 2}, {{"k", "v"}}},
      {"id", {1, 2.0000001}, {{"k", "v"}}},
      {"id", {1, 2, 0}, {{"k", "v"}}},
      {"id", {1, 2}, {{"k", "w"}}},
      {"id", {1, 2}, {{"K", "v"}}},
      {"id", {1, 2}, {}},
  };
  // Each variant differs from base in one part only: the ID, a value's low bits, a trailing zero
  // value, a metadata value, a key's case, or having no metadata at all.
  for (const index::Vector& v : changed) EXPECT_NE(Sum({v}), sum) << v.id << " " << v.values.size();

  // A single-precision vector hashes as its widened values.
  VectorChecksummer narrow;
  const std::vector<float> values = {0.1f, -3.25f};
  narrow.Add32("n", values);
  // The cast makes the expected double 0.1f's exact widened value rather than 0.1; -3.25 is exact
  // in both widths.
  EXPECT_EQ(*narrow.Sum(), Sum({{"n", {static_cast<double>(0.1f), -3.25}, {}}}));
}

}  // namespace
}  // namespace brindlow::core
