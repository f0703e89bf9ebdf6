/*
 * Tests how prebuilt graph segments are published into a segmented index: segments handed over
 * directly through the test peer, batches built and published in chunks, snapshot bytes, and
 * snapshot files checked against a segment manifest. Failure cases take an Observe snapshot before
 * the call and compare it afterwards, so a refusal must leave the epoch, the sealed segment sizes,
 * the node and deletion counts and the exactness flag unchanged. Success cases check where the
 * segment lands, how the epoch moves, and that a search for a stored vector returns its own ID.
 * CompactBytes, TempFile and ManifestFor turn a segment into bytes, a file on disk and a manifest
 * that matches those bytes.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <set>
#include <string>

#include "common/temp_dir.h"
#include "index/ann/format/snapshot.h"
#include "index/ann/segmented/segmented_index.h"
#include "index/ann/segmented/segmented_test_util.h"
#include "index/ann/transfer/prebuilt_publish.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::ann {
namespace {

using namespace std::chrono_literals;
using testing::Batch32;
using testing::LiveVectors;
using testing::MakeIndex;
using testing::RandomVectors;
using testing::SealedNodes;
using testing::Segment;

// If serialisation fails, the EXPECT reports it and an empty vector is returned, so the caller
// goes on with bytes that hold no snapshot instead of crashing.
std::vector<uint8_t> CompactBytes(const GraphIndex& segment) {
  auto bytes = MarshalCompactBinary(segment);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? bytes.value() : std::vector<uint8_t>{};
}

// A file of the bytes in a directory of its own, removed at the end of the
// test.
class TempFile {
 public:
  // dir_ is declared before path_, so it is constructed first and can name the file in path_'s
  // initialiser. The temporary ofstream writes the bytes and closes at the end of the statement,
  // so the file is complete before any reader opens it.
  explicit TempFile(const std::vector<uint8_t>& bytes) : path_(dir_.File("segment.snapshot")) {
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  const std::string& path() const { return path_; }

 private:
  brindlow::testing::TempDir dir_;
  std::string path_;
};

// What a failed publication must leave alone.
struct Observed {
  // Epoch of the export snapshot; each publication that succeeds raises it by one.
  uint64_t epoch;
  // Node counts of the sealed segments in their order, so both a new segment and a reordering show
  // up.
  std::vector<int64_t> sealed;
  int64_t nodes;
  int64_t deleted;
  bool exact;
  // Defaulted memberwise equality, so one EXPECT_EQ compares the whole observed state.
  bool operator==(const Observed&) const = default;
};

Observed Observe(const SegmentedIndex& idx) {
  return {idx.SnapshotExport()->epoch, SealedNodes(idx), idx.Stats().nodes, idx.Stats().deleted,
          idx.ExactDistances()};
}

// Builds an unquantised segment whose IDs are added in the order given, with seeded random vectors
// of dimension dim. Rows can therefore set exactly which IDs collide and which dimension
// mismatches.
std::shared_ptr<GraphIndex> SegmentOf(std::initializer_list<int64_t> ids, size_t dim, uint32_t seed) {
  auto s = std::make_shared<GraphIndex>(Options{}, 0);
  const auto data = RandomVectors(ids.size(), dim, seed);
  size_t i = 0;
  for (int64_t id : ids) EXPECT_TRUE(s->AddVector(id, data[i++]).ok());
  return s;
}

// The checks, in their order: each failing row also breaks every later check,
// so the row's own check must be the one that reports.
TEST(PrebuiltPublishTest, ChecksInOrderAndNothingChangesOnFailure) {
  // Every segment in this test uses dimension 8, except the rejected rows, which use 4 on purpose.
  constexpr size_t kDim = 8;
  // A segment limit of 8, so every sealed segment here holds eight nodes and the 'too many' row
  // needs nine.
  auto idx = MakeIndex(8);
  // Sealed: a quantised segment (0..7), a quantised segment mapped from a
  // file (20..27), a segment sealed from the delta (40..47, 41 deleted);
  // the delta holds 48 and 49.
  auto quantised = Segment(RandomVectors(8, kDim, 1), 0);
  ASSERT_TRUE(quantised->Quantize().ok());
  ASSERT_TRUE(SegmentedIndexTestPeer::Publish(*idx, quantised).ok());
  auto source = Segment(RandomVectors(8, kDim, 2), 20);
  ASSERT_TRUE(source->Quantize().ok());
  TempFile file(CompactBytes(*source));
  auto mapped = OpenCompactBinaryFile(file.path());
  ASSERT_TRUE(mapped.ok());
  ASSERT_GT(mapped.value()->MemoryStats().mapped_bytes, 0);
  ASSERT_TRUE(SegmentedIndexTestPeer::Publish(*idx, std::move(mapped).value()).ok());
  // Ten vectors with a limit of 8: IDs 40..47 are sealed as the third segment and 48 and 49 stay
  // in the delta.
  ASSERT_TRUE(idx->AddBatch32(Batch32(RandomVectors(10, kDim, 3), 40)).ok());
  // 41 is now only a tombstone in a sealed segment, which the accepted publication at the end
  // relies on.
  idx->DeleteVector(41);
  ASSERT_EQ(SealedNodes(*idx), (std::vector<int64_t>{8, 8, 8}));
  EXPECT_FALSE(idx->ExactDistances()) << "quantised segments entered while the option is off";

  // This segment also repeats live ID 0 and has dimension 4, so the tombstone check has to run
  // before the duplicate and dimension checks for this row to report its own message.
  auto tombstoned = SegmentOf({0, 200}, 4, 5);
  tombstoned->DeleteVector(200);
  struct Case {
    const char* name;
    std::shared_ptr<GraphIndex> segment;
    std::string want;
  };
  // Each row also fails every later check. For example, 'too many' repeats live ID 0 and has
  // dimension 4, and 'live in delta' has dimension 4 as well. 'dimension' uses only 41, a
  // tombstoned ID, and the new 400, so the dimension check is the only one it fails.
  const Case cases[] = {
      {"nil", nullptr, "prebuilt ANN segment is nil"},
      {"tombstone", tombstoned, "prebuilt ANN snapshot must contain live vectors only"},
      {"empty", std::make_shared<GraphIndex>(Options{}, 0), "prebuilt ANN snapshot must contain live vectors only"},
      {"too many", SegmentOf({0, 300, 301, 302, 303, 304, 305, 306, 307}, 4, 6),
       "prebuilt ANN snapshot has 9 nodes; segment limit is 8"},
      {"live in quantised", SegmentOf({300, 5}, 4, 7), "prebuilt ANN snapshot duplicates vector ID 5"},
      {"live in mapped", SegmentOf({301, 22}, 4, 8), "prebuilt ANN snapshot duplicates vector ID 22"},
      {"live in delta", SegmentOf({49, 302}, 4, 9), "prebuilt ANN snapshot duplicates vector ID 49"},
      {"dimension", SegmentOf({41, 400}, 4, 10), "prebuilt ANN dimension 4 does not match delta dimension 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken inside the loop, so every row is compared with the state just before its own attempt.
    const Observed before = Observe(*idx);
    const Error err = SegmentedIndexTestPeer::Publish(*idx, c.segment);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(Observe(*idx), before);
  }

  // 41 is only tombstoned elsewhere: accepted, appended last.
  const Observed before = Observe(*idx);
  // Dimension 8 and IDs that are not live, so every check passes. Two nodes become a fourth sealed
  // segment of size 2.
  auto accepted = SegmentOf({41, 400}, kDim, 11);
  ASSERT_TRUE(SegmentedIndexTestPeer::Publish(*idx, accepted).ok());
  EXPECT_EQ(SealedNodes(*idx), (std::vector<int64_t>{8, 8, 8, 2}));
  EXPECT_EQ(idx->SnapshotExport()->epoch, before.epoch + 1);
  std::vector<Neighbor> out;
  // The query is the exact stored vector of 41, so the nearest result must be 41 itself.
  const std::vector<float> v41 = accepted->VectorOf(*accepted->SlotOf(41));
  ASSERT_TRUE(idx->Search(std::vector<double>(v41.begin(), v41.end()), {.k = 1}, out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 41);
}

TEST(PrebuiltPublishTest, DimensionAgainstTheIndexWithAnEmptyDelta) {
  // No vectors at all: any dimension is accepted and becomes the index's.
  auto empty = MakeIndex(8);
  // With no vectors and no segments, the published segment's dimension 4 becomes the index's. The
  // 8-dimensional add that follows is then refused.
  ASSERT_TRUE(SegmentedIndexTestPeer::Publish(*empty, SegmentOf({1, 2}, 4, 1)).ok());
  EXPECT_FALSE(empty->AddVector(3, std::vector<double>(8, 0)).ok());
  EXPECT_TRUE(empty->AddVector(3, std::vector<double>(4, 0)).ok());

  // Sealed vectors of dimension 8 and an empty delta: a 4-dimensional
  // segment would break every later search.
  auto idx = MakeIndex(4);
  // Four vectors with a limit of 4 fill and seal one segment, which leaves the delta empty. The
  // dimension must therefore be checked against the sealed vectors, hence the 'index dimension'
  // wording.
  ASSERT_TRUE(idx->AddBatch32(Batch32(RandomVectors(4, 8, 2), 0)).ok());
  ASSERT_EQ(idx->SegmentCount(), 1);
  const Observed before = Observe(*idx);
  EXPECT_EQ(SegmentedIndexTestPeer::Publish(*idx, SegmentOf({10, 11}, 4, 3)).message(),
            "prebuilt ANN dimension 4 does not match index dimension 8");
  EXPECT_EQ(Observe(*idx), before);
  ASSERT_TRUE(SegmentedIndexTestPeer::Publish(*idx, SegmentOf({10, 11}, 8, 3)).ok());
  std::vector<Neighbor> out;
  // The index now holds 4 + 2 live vectors, so k = 3 is met in full.
  EXPECT_TRUE(idx->Search(std::vector<double>(8, 0), {.k = 3}, out).ok());
  EXPECT_EQ(out.size(), 3u);
}

TEST(PrebuiltPublishTest, QuantisationFollowsTheOption) {
  Options o;
  o.quantize_segments = true;
  auto on = MakeIndex(8, 8, 2ms, o);
  auto floats = SegmentOf({1, 2, 3}, 4, 1);
  // With quantize_segments on, publication quantises the segment object itself, which is visible
  // through the caller's own pointer.
  ASSERT_TRUE(SegmentedIndexTestPeer::Publish(*on, floats).ok());
  EXPECT_FALSE(floats->ExactDistances()) << "quantised on publication";

  auto off = MakeIndex(8);
  // An index with no segments starts out exact. It stops being exact only once the quantised
  // segment arrives.
  EXPECT_TRUE(off->ExactDistances());
  auto codes = SegmentOf({1, 2, 3}, 4, 1);
  ASSERT_TRUE(codes->Quantize().ok());
  ASSERT_TRUE(SegmentedIndexTestPeer::Publish(*off, codes).ok());
  EXPECT_FALSE(off->ExactDistances());
}

TEST(PrebuiltPublishTest, BatchesAreChunkedAtTheLimit) {
  Options fast;
  fast.m = 4;
  fast.ef_construction = 8;
  // m and ef_construction are kept small so that building 25000 graph nodes stays fast.
  auto idx = MakeIndex(10000, 8, 2ms, fast);
  // An empty batch succeeds without publishing anything, so the epoch stays at 0.
  EXPECT_TRUE(idx->BuildAndPublishBatch32({}).ok());
  EXPECT_EQ(idx->SnapshotExport()->epoch, 0u);
  // 25000 vectors split at the limit of 10000 give chunks of 10000, 10000 and 5000. Each chunk is
  // one publication, hence epoch 3, and the mutable delta is never touched.
  ASSERT_TRUE(idx->BuildAndPublishBatch32(Batch32(RandomVectors(25000, 2, 1), 0)).ok());
  EXPECT_EQ(SealedNodes(*idx), (std::vector<int64_t>{10000, 10000, 5000}));
  EXPECT_EQ(idx->SnapshotExport()->epoch, 3u);
  EXPECT_EQ(idx->SegmentCount(), 3);
  EXPECT_TRUE(idx->SnapshotMutableVectors32()->empty());
}

TEST(PrebuiltPublishTest, FailingChunkLeavesEarlierChunksPublished) {
  auto idx = MakeIndex(3);
  std::vector<BatchVector> bad;
  // With a limit of 3, the chunks are IDs 0..2, 3..5 and 6. ID 4 has dimension 3 instead of 2, so
  // the second chunk fails, the first stays published, and nothing after it is sealed.
  for (int64_t id = 0; id < 7; ++id) bad.push_back({id, std::vector<double>(id == 4 ? 3 : 2, double(id))});
  EXPECT_FALSE(idx->BuildAndPublishBatch(bad).ok());
  EXPECT_EQ(SealedNodes(*idx), std::vector<int64_t>{3});

  // The second chunk repeats an ID of the first: the publication refuses it.
  std::vector<BatchVector> dup;
  // The chunks are 10,11,12 and 13,10. The second chunk's 10 is already live from the first, so
  // only the first chunk is added, giving 3 + 3 nodes.
  for (int64_t id : {10, 11, 12, 13, 10}) dup.push_back({id, {double(id), 1}});
  EXPECT_EQ(idx->BuildAndPublishBatch(dup).message(), "prebuilt ANN snapshot duplicates vector ID 10");
  EXPECT_EQ(SealedNodes(*idx), (std::vector<int64_t>{3, 3}));
  EXPECT_EQ(idx->Stats().nodes, 6);
}

TEST(PrebuiltPublishTest, SnapshotsFromBytes) {
  auto idx = MakeIndex(16);
  EXPECT_EQ(idx->PublishPrebuiltSnapshot({}).message(), "prebuilt ANN snapshot is empty");

  const std::vector<uint8_t> garbage = {'n', 'o', 't', ' ', 'a', ' ', 's', 'n', 'a', 'p'};
  // The expected text is taken from the JSON decoder's own error on the same bytes. Bytes that are
  // not a compact snapshot fall through to JSON decoding, and its message is wrapped.
  const std::string json_error = UnmarshalBinary("not a snap").error().message();
  const Error err = idx->PublishPrebuiltSnapshot(garbage);
  EXPECT_EQ(err.message(), "decode prebuilt ANN snapshot: " + json_error);

  // Compact float bytes.
  auto floats = Segment(RandomVectors(5, 6, 1), 0);
  // Two different seeds and disjoint ID ranges (0.., 10.., 20..) let all three formats coexist in
  // one index.
  ASSERT_TRUE(idx->PublishPrebuiltSnapshot(CompactBytes(*floats)).ok());
  // JSON bytes.
  auto json = Segment(RandomVectors(5, 6, 2), 10);
  const auto text = MarshalBinary(*json);
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(idx->PublishPrebuiltSnapshot(std::vector<uint8_t>(text.value().begin(), text.value().end())).ok());
  // Compact quantised bytes, searched in place; the caller's buffer is gone
  // once the call returns.
  auto codes = Segment(RandomVectors(5, 6, 3), 20);
  ASSERT_TRUE(codes->Quantize().ok());
  {
    std::vector<uint8_t> message = CompactBytes(*codes);
    ASSERT_TRUE(idx->PublishPrebuiltSnapshot(std::move(message)).ok());
  }
  EXPECT_EQ(SealedNodes(*idx), (std::vector<int64_t>{5, 5, 5}));
  // A single quantised segment is enough to make the whole index non-exact.
  EXPECT_FALSE(idx->ExactDistances());

  std::set<int64_t> live;
  for (const auto& v : LiveVectors(*idx)) live.insert(v.id);
  EXPECT_EQ(live, (std::set<int64_t>{0, 1, 2, 3, 4, 10, 11, 12, 13, 14, 20, 21, 22, 23, 24}));
  // VectorOf on the quantised source gives the decoded vector, so the nearest hit must be the same
  // ID.
  for (int64_t id = 20; id < 25; ++id) {
    std::vector<Neighbor> out;
    const std::vector<float> v = codes->VectorOf(*codes->SlotOf(id));
    ASSERT_TRUE(idx->Search(std::vector<double>(v.begin(), v.end()), {.k = 1}, out).ok());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].id, id);
  }
  // Republishing the same bytes duplicates live IDs.
  EXPECT_EQ(idx->PublishPrebuiltSnapshot(CompactBytes(*floats)).message(),
            "prebuilt ANN snapshot duplicates vector ID 0");
}

// A valid manifest for any bytes: the size and digest are the bytes' own.
// A manifest of the bytes: the segment they hold sets the ID range and the
// dimension (bytes that hold none get made-up ones).
SegmentManifest ManifestFor(const std::vector<uint8_t>& bytes, int64_t nodes) {
  // The ID range and dimension set here are fallbacks, used only when the bytes do not decode as a
  // compact snapshot, as with the garbage file.
  SegmentManifest m;
  m.version = 1;
  m.segment_id = "segment-1";
  m.state = std::string(kSegmentStateSealed);
  m.first_id = 0;
  m.last_id = 1000;
  m.dimension = 6;
  // First and last ID are the minimum and maximum of the node IDs, not the first and last added.
  if (auto segment = UnmarshalCompactBinary(std::span<const uint8_t>(bytes)); segment.ok()) {
    const std::vector<int64_t> ids = (*segment)->NodeIDs();
    m.first_id = *std::min_element(ids.begin(), ids.end());
    m.last_id = *std::max_element(ids.begin(), ids.end());
    m.dimension = (*segment)->dim();
    (void)(*segment)->Close();
  }
  // The node count is taken from the caller rather than the segment, so tests can hand in a wrong
  // count on purpose.
  m.nodes = nodes;
  m.payload_bytes = static_cast<int64_t>(bytes.size());
  Sha256 digest;
  digest.Update(bytes.data(), bytes.size());
  // The payload digest is stored as hex text, which lets tests corrupt it by changing one
  // character.
  m.payload_sha256 = digest.HexDigest().value();
  return m;
}

TEST(PrebuiltPublishTest, SnapshotFilesAreVerifiedThenPublished) {
  auto idx = MakeIndex(16);
  auto codes = Segment(RandomVectors(5, 6, 1), 0);
  ASSERT_TRUE(codes->Quantize().ok());
  const std::vector<uint8_t> bytes = CompactBytes(*codes);
  TempFile file(bytes);
  const SegmentManifest manifest = ManifestFor(bytes, 5);

  // A manifest that does not describe the file: its own error, unchanged.
  SegmentManifest wrong_size = manifest;
  wrong_size.payload_bytes += 1;
  const Observed before = Observe(*idx);
  // The expected message comes from the manifest's own verification, so publication must pass that
  // error on unchanged.
  const Error size_err = wrong_size.VerifyPayloadFile(file.path());
  ASSERT_FALSE(size_err.ok());
  EXPECT_EQ(PublishPrebuiltSnapshotFile(*idx, file.path(), wrong_size).message(), size_err.message());
  SegmentManifest wrong_digest = manifest;
  // A first hex character of 'a' becomes 'b', and anything else becomes 'a', so the digest always
  // differs.
  wrong_digest.payload_sha256[0] = wrong_digest.payload_sha256[0] == 'a' ? 'b' : 'a';
  EXPECT_TRUE(PublishPrebuiltSnapshotFile(*idx, file.path(), wrong_digest).Is(ErrSegmentPayloadChecksum));
  // Verified bytes that hold no snapshot.
  const std::vector<uint8_t> garbage(100, 7);
  TempFile junk(garbage);
  const Error junk_err = PublishPrebuiltSnapshotFile(*idx, junk.path(), ManifestFor(garbage, 5));
  // rfind with position 0 matches only at the start, which makes this a prefix check.
  EXPECT_EQ(junk_err.message().rfind("open prebuilt ANN snapshot: ", 0), 0u) << junk_err.message();
  EXPECT_EQ(Observe(*idx), before);

  ASSERT_TRUE(PublishPrebuiltSnapshotFile(*idx, file.path(), manifest).ok());
  EXPECT_EQ(SealedNodes(*idx), std::vector<int64_t>{5});
  // The quantised segment is searched from its file mapping, so mapped bytes are counted.
  EXPECT_GT(idx->MemoryStats().mapped_bytes, 0) << "searched from the file mapping";
  // The same file again: its IDs are live now.
  EXPECT_EQ(PublishPrebuiltSnapshotFile(*idx, file.path(), manifest).message(),
            "prebuilt ANN snapshot duplicates vector ID 0");
  std::vector<Neighbor> out;
  const std::vector<float> v = codes->VectorOf(*codes->SlotOf(3));
  ASSERT_TRUE(idx->Search(std::vector<double>(v.begin(), v.end()), {.k = 1}, out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, 3);
}

// Through the role: a verified file goes into any index that publishes
// prebuilt segments; one that does not says so and keeps nothing.
TEST(PrebuiltPublishTest, SnapshotFilesGoThroughTheRole) {
  auto segment = Segment(RandomVectors(4, 6, 2), 10);
  const std::vector<uint8_t> bytes = CompactBytes(*segment);
  TempFile file(bytes);
  const SegmentManifest manifest = ManifestFor(bytes, 4);

  GraphIndex plain(Options{}, 0);
  ApproximateIndex& not_segmented = plain;
  EXPECT_FALSE(not_segmented.Capabilities().Has(AnnCapability::kPrebuiltPublish));
  // The error comes from the capability, and the plain index takes no nodes.
  EXPECT_TRUE(PublishPrebuiltSnapshotFile(not_segmented, file.path(), manifest).Is(ErrPrebuiltPublishNotOffered));
  EXPECT_EQ(plain.Stats().nodes, 0);

  auto idx = MakeIndex(16);
  ApproximateIndex& segmented = *idx;
  EXPECT_TRUE(segmented.Capabilities().Has(AnnCapability::kPrebuiltPublish));
  ASSERT_TRUE(PublishPrebuiltSnapshotFile(segmented, file.path(), manifest).ok());
  EXPECT_EQ(SealedNodes(*idx), std::vector<int64_t>{4});
}

// The manifest must describe the segment in the file, not only its bytes.
TEST(PrebuiltPublishTest, SnapshotFilesMustMatchTheirManifest) {
  auto segment = SegmentOf({9, 3, 700, 1, 42}, 6, 1);
  const std::vector<uint8_t> bytes = CompactBytes(*segment);
  TempFile file(bytes);
  const SegmentManifest good = ManifestFor(bytes, 5);
  // The IDs were added as 9, 3, 700, 1, 42, so these values show the manifest holds the minimum
  // and maximum.
  ASSERT_EQ(good.first_id, 1);
  ASSERT_EQ(good.last_id, 700);
  struct Case {
    const char* name;
    void (*change)(SegmentManifest&);
    std::string want;
  } cases[] = {
      {"nodes", [](SegmentManifest& m) { m.nodes = 4; }, "prebuilt snapshot cardinality does not match manifest"},
      {"dimension", [](SegmentManifest& m) { m.dimension = 7; },
       "prebuilt snapshot dimension 6 does not match manifest 7"},
      {"first ID", [](SegmentManifest& m) { m.first_id = 0; },
       "prebuilt snapshot first ID 1 does not match manifest 0"},
      {"last ID", [](SegmentManifest& m) { m.last_id = 1000; },
       "prebuilt snapshot last ID 700 does not match manifest 1000"},
  };
  auto idx = MakeIndex(16);
  for (const Case& c : cases) {
    SegmentManifest m = good;
    c.change(m);
    const Observed before = Observe(*idx);
    EXPECT_EQ(PublishPrebuiltSnapshotFile(*idx, file.path(), m).message(), c.want) << c.name;
    EXPECT_EQ(Observe(*idx), before) << c.name;
    // Reading the IDs alone runs the same manifest checks and gives the same messages.
    EXPECT_EQ(PrebuiltSnapshotIDsFromFile(file.path(), m).error().message(), c.want) << c.name;
  }
  ASSERT_TRUE(PublishPrebuiltSnapshotFile(*idx, file.path(), good).ok());
  EXPECT_EQ(SealedNodes(*idx), std::vector<int64_t>{5});
}

// The file is mapped once and exactly the mapped bytes are verified: a file
// swapped in under the publisher between a check and a second open is never
// published unverified.
TEST(PrebuiltPublishTest, SwappedSnapshotFileIsNeverPublishedUnverified) {
  const std::vector<uint8_t> vouched = CompactBytes(*SegmentOf({1, 2, 3}, 6, 1));
  const std::vector<uint8_t> other = CompactBytes(*SegmentOf({101, 102, 103}, 6, 2));
  // Both snapshots hold three 6-dimensional vectors and have equal sizes, so the size check cannot
  // tell them apart and only the digest can.
  ASSERT_EQ(vouched.size(), other.size());
  const SegmentManifest manifest = ManifestFor(vouched, 3);
  brindlow::testing::TempDir dir;
  const std::string path = dir.File("segment.snapshot");
  const std::string a = dir.File("next");
  auto write = [](const std::string& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  };
  write(path, vouched);
  std::atomic<bool> swapping{true};
  // rename replaces path in one step, so a reader always opens one whole file: 'other' on even
  // rounds, the vouched bytes on odd ones.
  std::thread swapper([&] {
    // The path holds one file, then the other, each renamed into place whole.
    for (int i = 0; swapping.load(); i++) {
      write(a, i % 2 ? vouched : other);
      std::filesystem::rename(a, path);
    }
  });
  // Each round uses a fresh index, so an ID from an earlier round cannot cause a duplicate error.
  // A round either fails on the checksum or publishes exactly IDs 1, 2 and 3.
  for (int round = 0; round < 300; round++) {
    auto idx = MakeIndex(16);
    Error err = PublishPrebuiltSnapshotFile(*idx, path, manifest);
    if (!err.ok()) {
      EXPECT_TRUE(err.Is(ErrSegmentPayloadChecksum)) << err.message();
      continue;
    }
    const ExportSnapshot ex = *idx->SnapshotExport();
    ASSERT_EQ(ex.segments.size(), 1u);
    std::vector<int64_t> ids = ex.segments[0]->NodeIDs();
    // Sorted first, so the comparison does not depend on the order in which the segment stores its
    // nodes.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3})) << "round " << round;
  }
  // Stops the swapper and joins it before dir and the files are destroyed.
  swapping = false;
  swapper.join();
}

// A segment from outside whose vectors hold a NaN or an infinity is
// refused before anything of it is published. (Quantised codes decode
// finite whatever the source held: the quantiser skips such values.)
TEST(PrebuiltPublishTest, SnapshotFilesWithValuesThatAreNotFinite) {
  // NaN, positive infinity and negative infinity each poison one coordinate.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    SCOPED_TRACE(bad);
    auto segment = SegmentOf({4, 5, 6}, 6, 3);
    std::vector<double> poisoned(6, 0.5);
    poisoned[2] = bad;
    // The graph itself accepts the non-finite vector, so only the prebuilt check can catch it.
    ASSERT_TRUE(segment->AddVector(7, poisoned).ok());
    EXPECT_TRUE(CheckPrebuiltValuesFinite(*segment).Is(ErrPrebuiltValuesNotFinite));
    const std::vector<uint8_t> bytes = CompactBytes(*segment);
    TempFile file(bytes);
    // The manifest is built for four nodes, the three from SegmentOf plus the poisoned one, so it
    // matches and the finiteness check is the one that reports.
    const SegmentManifest manifest = ManifestFor(bytes, 4);
    auto idx = MakeIndex(16);
    const Observed before = Observe(*idx);
    EXPECT_TRUE(PublishPrebuiltSnapshotFile(*idx, file.path(), manifest).Is(ErrPrebuiltValuesNotFinite));
    EXPECT_EQ(Observe(*idx), before);
    // Reading IDs and opening the file refuse with the same error as publication.
    EXPECT_TRUE(PrebuiltSnapshotIDsFromFile(file.path(), manifest).error().Is(ErrPrebuiltValuesNotFinite));
    EXPECT_TRUE(OpenPrebuiltSnapshotFile(file.path(), manifest).error().Is(ErrPrebuiltValuesNotFinite));
  }
}

TEST(PrebuiltPublishTest, SnapshotFileIDsAscending) {
  for (bool quantise : {false, true}) {
    SCOPED_TRACE(quantise ? "quantised" : "float");
    auto segment = SegmentOf({9, 3, 700, 1, 42}, 6, 1);
    if (quantise) {
      ASSERT_TRUE(segment->Quantize().ok());
    }
    const std::vector<uint8_t> bytes = CompactBytes(*segment);
    TempFile file(bytes);
    // Read from a file and returned in ascending order, whatever order the segment was built in.
    auto ids = PrebuiltSnapshotIDsFromFile(file.path(), ManifestFor(bytes, 5));
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    EXPECT_EQ(ids.value(), (std::vector<int64_t>{1, 3, 9, 42, 700}));

    // One node fewer than the file holds.
    EXPECT_EQ(PrebuiltSnapshotIDsFromFile(file.path(), ManifestFor(bytes, 4)).error().message(),
              "prebuilt snapshot cardinality does not match manifest");
    SegmentManifest wrong = ManifestFor(bytes, 5);
    wrong.payload_sha256[0] = wrong.payload_sha256[0] == 'a' ? 'b' : 'a';
    EXPECT_FALSE(PrebuiltSnapshotIDsFromFile(file.path(), wrong).ok());
  }
  // A tombstone breaks the count of live vectors.
  auto tombstoned = SegmentOf({1, 2, 3}, 6, 2);
  // Three nodes are stored but only two are live, so a manifest that claims 3 does not match the
  // count of live vectors.
  tombstoned->DeleteVector(2);
  const std::vector<uint8_t> bytes = CompactBytes(*tombstoned);
  TempFile file(bytes);
  EXPECT_EQ(PrebuiltSnapshotIDsFromFile(file.path(), ManifestFor(bytes, 3)).error().message(),
            "prebuilt snapshot cardinality does not match manifest");
}

}  // namespace
}  // namespace brindlow::ann
