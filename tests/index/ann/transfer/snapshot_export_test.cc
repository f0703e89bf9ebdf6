/*
 * Tests exporting a built graph segment as a compact binary snapshot together with its manifest.
 * WritePrebuiltSnapshotFile atomically writes the bytes MarshalCompactBinary gives for the
 * segment. It returns a sealed manifest whose ID range, counts, build options, size and digest
 * describe that file, using the caller's metric. It refuses empty arguments and segments that are
 * empty or hold a tombstone, leaving no file, and a delete racing the export yields either a
 * tombstone-free file or a refusal. CompactSnapshotShape must read the same counts and ID range
 * however the bytes are chunked.
 */
#include "index/ann/transfer/snapshot_export.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/ann/ann_test_util.h"
#include "index/ann/transfer/transfer_test_util.h"
#include "index/ann/format/snapshot.h"
#include "index/ann/transfer/snapshot_stager.h"

namespace brindlow::ann {
namespace {

using testing::Mode;
using testing::ReadAll;
using testing::Sha256Hex;

// Builds a graph with m 8 and ef_construction 32, holding one seeded random vector of width dim
// per ID, added in the given order.
std::unique_ptr<GraphIndex> Segment(const std::vector<int64_t>& ids, size_t dim, uint32_t seed = 1) {
  Options options;
  options.m = 8;
  options.ef_construction = 32;
  auto index = NewGraphIndexWithOptions(options);
  const auto data = testing::RandomVectors(ids.size(), dim, seed);
  for (size_t i = 0; i < ids.size(); i++) EXPECT_TRUE(index->AddVector(ids[i], data[i]).ok());
  return index;
}

// Expected export bytes: the compact binary encoding of the same index.
std::string CompactBytes(const GraphIndex& index) {
  auto bytes = MarshalCompactBinary(index);
  EXPECT_TRUE(bytes.ok());
  return std::string(bytes->begin(), bytes->end());
}

class SnapshotExportTest : public testing::TempDirTest {};

TEST_F(SnapshotExportTest, WritesCompactSnapshotAndItsManifest) {
  // Slots in insertion order, IDs out of order.
  auto segment = Segment({50, 7, 99, 23, 61}, 8);
  const std::string path = Path("outgoing/shard-a-000003.snapshot");
  const auto started = Timestamp::NowUTC();
  brindlow::Result<SegmentManifest> m = WritePrebuiltSnapshotFile(path, "shard-a-000003", "cosine", segment.get());
  ASSERT_TRUE(m.ok()) << m.error().message();

  const std::string bytes = ReadAll(path);
  EXPECT_EQ(bytes, CompactBytes(*segment));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(Path("outgoing")), 0755u);
  EXPECT_EQ(Entries(Path("outgoing")), std::set<std::string>{"shard-a-000003.snapshot"});

  EXPECT_EQ(m->version, 1);
  EXPECT_EQ(m->segment_id, "shard-a-000003");
  EXPECT_EQ(m->state, "sealed");
  // first_id and last_id are the smallest and largest IDs, 7 and 99, not the first and last ones
  // inserted.
  EXPECT_EQ(m->first_id, 7);
  EXPECT_EQ(m->last_id, 99);
  EXPECT_EQ(m->nodes, 5);
  EXPECT_EQ(m->dimension, 8);
  EXPECT_EQ(m->metric, "cosine");  // the caller's, not the segment's "l2"
  EXPECT_EQ(m->m, 8);
  EXPECT_EQ(m->ef_construction, 32);
  EXPECT_EQ(m->payload_bytes, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(m->payload_sha256, Sha256Hex(bytes));
  EXPECT_EQ(m->updated_at.offset, 0);
  // updated_at is taken during the export, with a UTC offset.
  EXPECT_GE(m->updated_at.unix, started.unix);
  EXPECT_TRUE(m->VerifyPayloadFile(path).ok());

  // The same manifest, without payload and time, straight from the segment.
  brindlow::Result<SegmentManifest> bare = ManifestForPrebuiltSegment("shard-a-000003", "cosine", *segment);
  ASSERT_TRUE(bare.ok());
  SegmentManifest expected = *m;
  expected.payload_bytes = 0;
  expected.payload_sha256.clear();
  expected.updated_at = Timestamp{};
  EXPECT_EQ(*bare, expected);

  // A receiver streams it through a stager into its own directory.
  const std::string incoming = Path("incoming-ann/shard-a-000003.snapshot");
  auto stager = NewSnapshotStager(incoming, *m);
  ASSERT_TRUE(stager.ok());
  // Chunks of 333 bytes make the stager assemble the payload over several writes before Commit.
  for (size_t off = 0; off < bytes.size(); off += 333) {
    ASSERT_TRUE((*stager)->Write(std::string_view(bytes).substr(off, 333)).ok());
  }
  ASSERT_TRUE((*stager)->Commit().ok());
  EXPECT_EQ(ReadAll(incoming), bytes);
}

TEST_F(SnapshotExportTest, QuantizedSegment) {
  auto segment = Segment({3, 1, 2, 10, 4, 8}, 16);
  ASSERT_TRUE(segment->Quantize().ok());
  const std::string path = Path("q.snapshot");
  brindlow::Result<SegmentManifest> m = WritePrebuiltSnapshotFile(path, "q", "l2", segment.get());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(ReadAll(path), CompactBytes(*segment));
  // IDs inserted as 3, 1, 2, 10, 4, 8 give the range 1 to 10.
  EXPECT_EQ(m->first_id, 1);
  EXPECT_EQ(m->last_id, 10);
  EXPECT_EQ(m->nodes, 6);
  EXPECT_EQ(m->dimension, 16);
}

TEST_F(SnapshotExportTest, RefusesWithoutLeavingAnything) {
  const std::string path = Path("out/seg.snapshot");
  auto empty = Segment({}, 4);
  // A segment with no vectors counts as not live.
  EXPECT_TRUE(WritePrebuiltSnapshotFile(path, "seg", "l2", empty.get()).error().Is(ErrPrebuiltNotLive));

  auto tombstoned = Segment({1, 2, 3}, 4);
  // Deleting ID 2 leaves a tombstone, which both the file export and the bare manifest refuse.
  tombstoned->DeleteVector(2);
  EXPECT_EQ(WritePrebuiltSnapshotFile(path, "seg", "l2", tombstoned.get()).error().message(),
            "prebuilt snapshot source must contain live vectors only");
  EXPECT_TRUE(ManifestForPrebuiltSegment("seg", "l2", *tombstoned).error().Is(ErrPrebuiltNotLive));

  auto live = Segment({1, 2, 3}, 4);
  struct Args {
    std::string path;
    std::string id;
    const GraphIndex* segment;
  };
  // An empty path, an empty ID and a null segment each get the same argument error before anything
  // is written.
  for (const Args& a : std::vector<Args>{{"", "seg", live.get()}, {path, "", live.get()}, {path, "seg", nullptr}}) {
    EXPECT_EQ(WritePrebuiltSnapshotFile(a.path, a.id, "l2", a.segment).error().message(),
              "snapshot path, segment ID and segment are required");
  }
  EXPECT_TRUE(Entries().empty());

  // A failed write keeps an earlier export in place and leaves no temporary.
  ASSERT_TRUE(WritePrebuiltSnapshotFile(path, "seg", "l2", live.get()).ok());
  const std::string before = ReadAll(path);
  auto larger = Segment({1, 2, 3, 4, 5, 6, 7, 8}, 64);
  {
    // The limit equals the earlier file's size, so the larger 64-wide segment cannot be written in
    // full.
    testing::FileSizeLimit limit(before.size());
    brindlow::Result<SegmentManifest> m = WritePrebuiltSnapshotFile(path, "seg", "l2", larger.get());
    ASSERT_FALSE(m.ok());
    EXPECT_NE(m.error().message().find("file too large"), std::string::npos) << m.error().message();
  }
  EXPECT_EQ(ReadAll(path), before);
  // The earlier file survives and the temporary from the failed write is removed.
  EXPECT_EQ(Entries(Path("out")), std::set<std::string>{"seg.snapshot"});
}

TEST_F(SnapshotExportTest, DeleteDuringExportNeverShipsATombstone) {
  // Whatever moment the delete lands at, the export either ships a file
  // whose manifest is true or fails and leaves nothing.
  int shipped = 0, refused = 0;
  std::mt19937 rng(3);
  for (int round = 0; round < 30; round++) {
    std::vector<int64_t> ids(400);
    for (size_t i = 0; i < ids.size(); i++) ids[i] = static_cast<int64_t>(i) + 1;
    auto segment = Segment(ids, 32, static_cast<uint32_t>(round));
    const std::string path = Path("r" + std::to_string(round) + ".snapshot");
    // A delay of up to 1.5 ms spreads the delete over the whole export, from before it starts to
    // after it ends.
    const auto delay = std::chrono::microseconds(rng() % 1500);
    std::thread deleter([&] {
      std::this_thread::sleep_for(delay);
      segment->DeleteVector(17);
    });
    brindlow::Result<SegmentManifest> m = WritePrebuiltSnapshotFile(path, "r", "l2", segment.get());
    deleter.join();
    // On success the file must verify against its manifest and reopen with no deleted nodes and
    // the manifest's node count.
    if (m.ok()) {
      shipped++;
      ASSERT_TRUE(m->VerifyPayloadFile(path).ok());
      auto back = OpenCompactBinaryFile(path);
      ASSERT_TRUE(back.ok());
      EXPECT_EQ((*back)->Stats().deleted, 0);
      EXPECT_EQ((*back)->Stats().nodes, m->nodes);
    } else {
      refused++;
      EXPECT_TRUE(m.error().Is(ErrPrebuiltNotLive)) << m.error().message();
      // A refused export leaves no target file for its round.
      EXPECT_EQ(Entries().count("r" + std::to_string(round) + ".snapshot"), 0u);
    }
  }
  EXPECT_EQ(shipped + refused, 30);
  // No export temporary remains from any round.
  for (const auto& name : Entries()) EXPECT_NE(name.rfind(".outgoing-ann-snapshot-", 0), 0u) << name;
}

TEST(CompactSnapshotShapeTest, ReadsAcrossAnyChunking) {
  auto plain = Segment({40, 5, 77, 12}, 6);
  auto quantized = Segment({9, 3, 30}, 5);
  ASSERT_TRUE(quantized->Quantize().ok());
  auto tombstoned = Segment({1, 2, 3}, 4);
  tombstoned->DeleteVector(3);

  struct Want {
    const GraphIndex* index;
    int64_t nodes, dim, min, max, tombstones;
  };
  // Expected node count, dimension, ID range and tombstone count for each index. The tombstoned
  // index still has 3 nodes, one of them deleted.
  for (const Want& w : {Want{plain.get(), 4, 6, 5, 77, 0}, Want{quantized.get(), 3, 5, 3, 30, 0},
                        Want{tombstoned.get(), 3, 4, 1, 3, 1}}) {
    const std::string bytes = CompactBytes(*w.index);
    // Chunk sizes run from one byte to the whole file, so fields are split at many different
    // offsets.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{8}, size_t{13}, bytes.size()}) {
      CompactSnapshotShape shape;
      for (size_t off = 0; off < bytes.size(); off += chunk) {
        // The last chunk is cut to the bytes that remain.
        const size_t n = std::min(chunk, bytes.size() - off);
        shape.Feed(reinterpret_cast<const uint8_t*>(bytes.data()) + off, n);
      }
      ASSERT_TRUE(shape.done()) << chunk;
      EXPECT_TRUE(shape.error().ok());
      EXPECT_EQ(shape.nodes(), w.nodes);
      EXPECT_EQ(shape.dimension(), w.dim);
      EXPECT_EQ(shape.min_id(), w.min) << chunk;
      EXPECT_EQ(shape.max_id(), w.max) << chunk;
      EXPECT_EQ(shape.tombstones(), w.tombstones);
      // The tombstones counted by tombstones() and the count from header_deleted() are both
      // expected to equal the number deleted.
      EXPECT_EQ(shape.header_deleted(), w.tombstones);
    }
  }

  CompactSnapshotShape bad;
  const std::string junk(100, 'x');
  // Input that is not a snapshot sets an error and never reaches done.
  bad.Feed(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
  EXPECT_FALSE(bad.error().ok());
  EXPECT_FALSE(bad.done());
}

}  // namespace
}  // namespace brindlow::ann
