/*
 * Tests the snapshot readers and writers of the graph index: the current compact binary form
 * starting "BRANN004", the older "BRANN003" and "BRANN002" forms, the JSON form, and files opened
 * mapped. BuildIndex and the small fixtures supply the inputs. Each index is written, read back
 * through every reader (borrowed span, shared buffer, file, JSON) and compared by ExpectSameIndex
 * on counts, JSON text and exact search answers. Damaged and fuzzed inputs must fail with an exact
 * message or load into an index that still answers. The last groups check mapping lifetime, saves
 * while a second thread changes the index, and short or failing byte sinks.
 */
#include "index/ann/format/snapshot.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "base/file_util.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "common/temp_dir.h"
#include "index/ann/ann_test_util.h"
#include "index/ann/format/snapshot_fixture.h"

namespace brindlow::ann {
namespace {

using brindlow::testing::TempDir;
using testing::EncodeOld;
using testing::EncodeV4;
using testing::Fixture;
using testing::RandomVectors;
using testing::SmallFloat;
using testing::SmallQuantized;

// Fills four settings and leaves every other option at its default.
Options Settings(int m, int ef_construction, int ef_search, int64_t seed) {
  Options o;
  o.m = m;
  o.ef_construction = ef_construction;
  o.ef_search = ef_search;
  o.seed = seed;
  return o;
}

// Turns a failed marshal into a test failure but still returns a value, an empty vector, so the
// caller goes on and fails later comparisons instead of dereferencing an error.
std::vector<uint8_t> Marshal(const GraphIndex& idx) {
  auto bytes = MarshalCompactBinary(idx);
  EXPECT_TRUE(bytes.ok()) << bytes.error().message();
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

// Same wrapping for the JSON text that MarshalBinary produces.
std::string Json(const GraphIndex& idx) {
  auto text = MarshalBinary(idx);
  EXPECT_TRUE(text.ok()) << text.error().message();
  return text.ok() ? *text : std::string();
}

void WriteFile(const std::string& path, std::span<const uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Mappings of the file that this process holds.
int MappingsOf(const std::string& path) {
  // Each region of the file mapped into this process shows as one line naming its path. On Linux
  // the line keeps the path after an unlink, with " (deleted)" added, so the substring match still
  // counts it.
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find(path) != std::string::npos;
  return count;
}

// ---- the indexes every form is built from ----

std::unique_ptr<GraphIndex> BuildIndex(size_t n, size_t dim, bool shuffled_ids, uint32_t seed) {
  // Settings are fixed, so seed changes only the data and the ID order. IDs run 100 to 100+n-1,
  // inserted in ascending or shuffled order.
  auto idx = NewGraphIndexWithOptions(Settings(8, 40, 32, 7));
  const auto data = RandomVectors(n, dim, seed);
  std::vector<int64_t> ids(n);
  std::iota(ids.begin(), ids.end(), 100);
  if (shuffled_ids) std::shuffle(ids.begin(), ids.end(), std::mt19937(seed));
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(idx->AddVector(ids[i], data[i]).ok());
  // Tombstones the IDs inserted at positions 0, 17, 34 and so on. For n = 300 that is 18 of them,
  // and for n = 120 it is 8.
  for (size_t i = 0; i < n; i += 17) idx->DeleteVector(ids[i]);
  return idx;
}

struct Form {
  const char* name;
  // A plain function pointer, so every factory in kForms must be a lambda that captures nothing.
  std::unique_ptr<GraphIndex> (*make)();
};

// Covers float rows, compacted adjacency, quantized rows with ascending and with shuffled IDs, and
// an index with no nodes. The ID order matters because quantized reads look IDs up differently in
// each case.
const Form kForms[] = {
    {"float", [] { return BuildIndex(300, 12, true, 1); }},
    {"compact",
     [] {
       auto idx = BuildIndex(300, 12, true, 2);
       EXPECT_TRUE(idx->CompactAdjacency().ok());
       return idx;
     }},
    {"quantized_sorted",
     [] {
       auto idx = BuildIndex(300, 12, false, 3);
       EXPECT_TRUE(idx->Quantize().ok());
       // ID 105 is the sixth insert of the ascending order, which BuildIndex left live, so this
       // adds a tombstone on top of the quantized rows.
       idx->DeleteVector(105);  // a tombstone set after quantisation
       return idx;
     }},
    {"quantized_unsorted",
     [] {
       auto idx = BuildIndex(300, 12, true, 4);
       EXPECT_TRUE(idx->Quantize().ok());
       return idx;
     }},
    {"empty", [] { return NewGraphIndexWithOptions({}); }},
};

// The same contents, the same settings, the same answers.
void ExpectSameIndex(GraphIndex& want, GraphIndex& got, const std::string& what) {
  // Compares counts, entry point and the full JSON text, then 20 random queries whose IDs and
  // distances must be equal exactly. So a read must reproduce the very float bits, not just close
  // values.
  SCOPED_TRACE(what);
  EXPECT_EQ(want.Stats().nodes, got.Stats().nodes);
  EXPECT_EQ(want.Stats().deleted, got.Stats().deleted);
  EXPECT_EQ(want.entrypoint(), got.entrypoint());
  EXPECT_EQ(Json(want), Json(got));  // IDs, values, neighbours, tombstones, settings
  // Readers rebuild the route signatures from what they load.
  if (want.Stats().nodes > want.Stats().deleted) {
    EXPECT_FALSE(got.RouteSignatureSnapshot().empty());
  }
  // Every reader yields l2, whatever metric the writer used; the settings test shows this for a
  // cosine index.
  EXPECT_EQ(got.metric(), "l2");
  // A dimensionless index would make zero-length queries, so the search comparison only runs when
  // there are rows.
  if (want.dim() == 0) return;
  for (const auto& q : RandomVectors(20, static_cast<size_t>(want.dim()), 99)) {
    auto a = want.SearchWithDistances(q, 10);
    auto b = got.SearchWithDistances(q, 10);
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_EQ(a->size(), b->size());
    for (size_t i = 0; i < a->size(); ++i) {
      EXPECT_EQ((*a)[i].id, (*b)[i].id);
      EXPECT_EQ((*a)[i].distance, (*b)[i].distance);
    }
  }
}

class RoundTripTest : public ::testing::TestWithParam<Form> {};

TEST_P(RoundTripTest, ThroughBytesFileAndJson) {
  auto idx = GetParam().make();
  const std::vector<uint8_t> bytes = Marshal(*idx);
  // CompactBinarySize predicts the marshalled length without producing the bytes.
  EXPECT_EQ(CompactBinarySize(*idx), bytes.size());
  // An index without exact distances is the quantized one; only that index should come back
  // quantized from the compact readers.
  const bool quantized = !idx->ExactDistances();

  // Borrowed bytes, freed right after the read.
  {
    // The input lives on the heap and is freed right after the read. Any pointer the index kept
    // into it would dangle for the checks that follow, which a sanitizer build would report.
    auto copy = std::make_unique<std::vector<uint8_t>>(bytes);
    auto got = UnmarshalCompactBinary(std::span<const uint8_t>(*copy));
    copy.reset();
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ((*got)->ExactDistances(), !quantized);
    ExpectSameIndex(*idx, **got, "bytes");
    // Writing the read index again must give identical bytes, so no field is lost or normalised on
    // the way.
    EXPECT_EQ(Marshal(**got), bytes);
  }
  // A shared buffer that the caller drops: the index keeps it alive.
  {
    auto owner = MappedSnapshot::FromBuffer(bytes);
    auto got = UnmarshalCompactBinary(SnapshotView::Of(owner));
    owner.reset();
    ASSERT_TRUE(got.ok()) << got.error().message();
    ExpectSameIndex(*idx, **got, "shared buffer");
    EXPECT_TRUE((*got)->Close().ok());
  }
  // A file written through the file sink, opened mapped.
  {
    TempDir dir;
    const std::string path = dir.File("segment.snapshot");
    auto file = FileSystem::Default()->Open(path, OpenOptions{.flags = O_WRONLY | O_CREAT | O_TRUNC});
    ASSERT_TRUE(file.ok()) << file.error().message();
    FileSink sink(**file);
    const WriteOutcome out = WriteCompactBinary(*idx, sink);
    ASSERT_TRUE(out.err.ok()) << out.err.message();
    // The sink reports how many bytes went out, and that must equal the in-memory encoding.
    EXPECT_EQ(out.n, bytes.size());
    ASSERT_TRUE((*file)->Close().ok());

    auto got = OpenCompactBinaryFile(path);
    ASSERT_TRUE(got.ok()) << got.error().message();
    // An index with nodes views the file until Close.
    EXPECT_EQ(MappingsOf(path), idx->Stats().nodes > 0 ? 1 : 0);
    ExpectSameIndex(*idx, **got, "file");
    // The size is also computed from the mapped index, whose rows and lists may still be views of
    // the file.
    EXPECT_EQ(CompactBinarySize(**got), bytes.size());
    EXPECT_TRUE((*got)->Close().ok());
    EXPECT_EQ(MappingsOf(path), 0);
  }
  // JSON: a quantised index comes back as a float index of its decoded values.
  {
    // The JSON reader rebuilds from decoded values, so the quantized form also comes back with
    // exact distances.
    auto got = UnmarshalBinary(Json(*idx));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_TRUE((*got)->ExactDistances());
    ExpectSameIndex(*idx, **got, "json");
  }
}

// The test names come from each Form's name, so a failure shows which form broke.
INSTANTIATE_TEST_SUITE_P(Forms, RoundTripTest, ::testing::ValuesIn(kForms),
                         [](const auto& info) { return std::string(info.param.name); });

// A snapshot inside a larger buffer at an odd offset, as a segment lies in a
// segmented file: every in-place view starts unaligned, and the index keeps
// the whole buffer alive through the shared owner.
TEST(EmbeddedSnapshotTest, UnalignedViewOfALargerBuffer) {
  auto idx = BuildIndex(120, 7, true, 5);
  ASSERT_TRUE(idx->Quantize().ok());
  const auto bytes = Marshal(*idx);
  // Three bytes before, five after.
  std::vector<uint8_t> outer(3 + bytes.size() + 5, 0xEE);
  outer[0] = 1;
  outer[1] = 2;
  outer[2] = 3;
  std::copy(bytes.begin(), bytes.end(), outer.begin() + 3);
  auto owner = MappedSnapshot::FromBuffer(std::move(outer));
  // The snapshot starts at offset 3 of the owned buffer. Dropping the owner afterwards leaves the
  // index as the only holder.
  auto got = UnmarshalCompactBinary(SnapshotView::Of(owner).Sub(3, bytes.size()));
  owner.reset();
  ASSERT_TRUE(got.ok()) << got.error().message();
  // IDs, offsets and neighbours are all views.
  const ann::MemoryStats mem = (*got)->MemoryStats();
  // With 120 IDs of 8 bytes each this is 960 plus the adjacency bytes, so the mapped count holds
  // exactly those regions.
  EXPECT_EQ(mem.mapped_bytes, 8 * 120 + mem.adjacency_bytes);
  ExpectSameIndex(*idx, **got, "embedded");
}

// A float index read from shared bytes views its rows there: in place when
// they lie aligned for floats, else copied once on first use. Its first
// insert or replacement copies everything it viewed into memory of its own
// and leaves the bytes as they were; from then on it matches an index read
// into memory and changed alike.
TEST(EmbeddedSnapshotTest, FloatRowsViewedUntilTheFirstChange) {
  constexpr size_t kN = 120, kD = 7;
  // 4 bytes times 120 rows times 7 floats, 3360 bytes.
  constexpr uint64_t kRowBytes = 4 * kN * kD;
  // 74 bytes of header and flags, then 8 ID bytes and 1 tombstone byte per node: 1154. A float
  // snapshot has no range arrays to add.
  const size_t rows_at = 74 + 9 * kN;  // header, IDs, tombstones
  // Leads 0 to 3 move the rows through every position modulo 4. Which lead lands aligned depends
  // on the buffer's own address, so in_place is computed at run time rather than fixed.
  for (size_t lead = 0; lead < 4; ++lead) {
    const bool shuffled = lead % 2 == 1;  // IDs looked up by map, or by search
    SCOPED_TRACE("lead " + std::to_string(lead));
    auto idx = BuildIndex(kN, kD, shuffled, 31);
    idx->DeleteVector(105);
    const auto bytes = Marshal(*idx);
    std::vector<uint8_t> outer(lead, 0xEE);
    outer.insert(outer.end(), bytes.begin(), bytes.end());
    // Kept so the final check can show that none of the later changes wrote into the shared bytes.
    const std::vector<uint8_t> before = outer;
    auto owner = MappedSnapshot::FromBuffer(std::move(outer));
    const bool in_place = reinterpret_cast<uintptr_t>(owner->bytes().data() + lead + rows_at) % alignof(float) == 0;
    auto got = UnmarshalCompactBinary(SnapshotView::Of(owner).Sub(lead, bytes.size()));
    ASSERT_TRUE(got.ok()) << got.error().message();
    GraphIndex& viewed = **got;
    // A second read from a borrowed span holds its rows in memory and serves as the reference.
    auto copied = UnmarshalCompactBinary(std::span<const uint8_t>(bytes));
    ASSERT_TRUE(copied.ok()) << copied.error().message();

    // Right after the read nothing is copied yet; the searches inside ExpectSameIndex are the
    // first use of the rows.
    EXPECT_EQ(viewed.MemoryStats().vector_bytes, 0u);
    EXPECT_GE(viewed.MemoryStats().mapped_bytes, kRowBytes);
    ExpectSameIndex(**copied, viewed, "as read");
    // After those searches the rows stay in place when aligned, or have been copied exactly once,
    // all 3360 bytes.
    EXPECT_EQ(viewed.MemoryStats().vector_bytes, in_place ? 0u : kRowBytes);
    EXPECT_EQ(Marshal(viewed), bytes);

    const auto fresh = RandomVectors(3, kD, 32);
    // Both indexes get the same three changes in the same order: a new row for the existing ID
    // 110, a new ID 9000, and a deletion.
    for (GraphIndex* x : {&viewed, copied->get()}) {
      ASSERT_TRUE(x->AddVector(110, fresh[0]).ok());  // a replacement
      ASSERT_TRUE(x->AddVector(9000, fresh[1]).ok());
      x->DeleteVector(150);
    }
    EXPECT_EQ(viewed.MemoryStats().mapped_bytes, 0u);
    // 3360 bytes for the 120 rows already there, plus 28 for the one new row of 9000. The
    // replacement of 110 adds no row.
    EXPECT_EQ(viewed.MemoryStats().vector_bytes, kRowBytes + 4 * kD);
    ExpectSameIndex(**copied, viewed, "changed");
    EXPECT_EQ(Marshal(viewed), Marshal(**copied));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), owner->bytes().begin(), owner->bytes().end()));

    // Close lets the bytes go: the index is then empty and takes no changes.
    EXPECT_TRUE(viewed.Close().ok());
    EXPECT_EQ(viewed.Stats().nodes, 0);
    EXPECT_TRUE(viewed.AddVector(9001, fresh[2]).Is(ErrIndexClosed));
  }
}

// The live ID range of a viewed index comes from the reader's check of the
// IDs; every later change must show in it as it does in a loaded copy.
TEST(EmbeddedSnapshotTest, LiveIDRangeFollowsChangesAfterTheRead) {
  for (const bool quantize : {false, true}) {
    SCOPED_TRACE(quantize ? "quantised" : "float");
    // IDs 100 to 159. The float index has shuffled IDs, which the reader finds by map, while the
    // quantized one keeps them ascending.
    auto idx = BuildIndex(60, 5, !quantize, 33);  // IDs 100..159
    if (quantize) {
      ASSERT_TRUE(idx->Quantize().ok());
    }
    idx->DeleteVector(100);  // tombstones at both ends
    idx->DeleteVector(159);
    const auto bytes = Marshal(*idx);
    auto viewed = UnmarshalCompactBinary(SnapshotView::Of(MappedSnapshot::FromBuffer(bytes)));
    auto copied = UnmarshalCompactBinary(std::span<const uint8_t>(bytes));
    ASSERT_TRUE(viewed.ok() && copied.ok());
    using Range = std::optional<std::pair<int64_t, int64_t>>;
    // The range spans live IDs only, so the tombstones on 100 and 159 narrow it to 101 to 158.
    EXPECT_EQ((*viewed)->LiveIDRange(), Range({101, 158}));

    const auto v = RandomVectors(1, 5, 34)[0];
    // Each change is applied to both indexes in turn, and the ranges are compared after every
    // step.
    const std::function<void(GraphIndex&)> changes[] = {
        [](GraphIndex& x) { x.DeleteVector(101); },
        [](GraphIndex& x) { x.DeleteVector(158); },
        [&v](GraphIndex& x) { (void)x.AddVector(100, v); },  // a replacement brings 100 back
        [&v](GraphIndex& x) { (void)x.AddVector(500, v); },
    };
    for (size_t i = 0; i < std::size(changes); ++i) {
      SCOPED_TRACE(i);
      changes[i](**viewed);
      changes[i](**copied);
      EXPECT_EQ((*viewed)->LiveIDRange(), (*copied)->LiveIDRange());
    }
    // Float: the replacement brings 100 back and 500 widens the top. Quantized: the range still
    // reflects only the two deletions, so the discarded results of both adds left it as it was.
    EXPECT_EQ((*viewed)->LiveIDRange(), quantize ? Range({102, 157}) : Range({100, 500}));
  }
}

// ---- exact bytes ----

TEST(SnapshotBytesTest, EmptyIndexIs82Bytes) {
  auto idx = NewGraphIndexWithOptions({});
  // 82 bytes are the 74 of header and the two flags plus the one offset word, 0, that an empty
  // offsets array still has.
  const auto bytes = Marshal(*idx);
  ASSERT_EQ(bytes.size(), 82u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "BRANN004");
  // Offset 72 is the entry flag, right after the magic and the eight header words.
  EXPECT_EQ(bytes[72], 0);  // no entry point
  auto got = UnmarshalCompactBinary(std::span<const uint8_t>(bytes));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)->Stats().nodes, 0);
  EXPECT_FALSE((*got)->entrypoint().has_value());
}

TEST(SnapshotBytesTest, OneNodeIs107Bytes) {
  auto idx = NewGraphIndexWithOptions(Settings(16, 64, 64, 42));
  ASSERT_TRUE(idx->AddVector(7, std::vector<double>{1.0, 2.0}).ok());
  std::vector<uint8_t> want = {'B', 'R', 'A', 'N', 'N', '0', '0', '4'};
  // Header words in order: dim 2, m 16, ef_construction 64, ef_search 64, seed 42, entrypoint 0,
  // deleted 0, nodes 1.
  for (int64_t w : {2, 16, 64, 64, 42, 0, 0, 1}) testing::Put64(want, w);
  // Entry flag set, then the quantization flag clear.
  want.insert(want.end(), {0x01, 0x00});
  want.insert(want.end(), {0x07, 0, 0, 0, 0, 0, 0, 0});
  want.push_back(0x00);
  // The rows as little-endian floats: 1.0 and then 2.0.
  want.insert(want.end(), {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40});
  // Two zero offset words: the single node has no neighbours, so its list runs from 0 to 0.
  want.insert(want.end(), 16, 0x00);
  // 74 + 8 for the ID + 1 for the tombstone + 8 for the row + 16 for the offsets makes 107.
  ASSERT_EQ(want.size(), 107u);
  EXPECT_EQ(Marshal(*idx), want);
  EXPECT_EQ(CompactBinarySize(*idx), 107u);
}

// ---- the older forms, written from their layouts ----

TEST(OlderFormsTest, ReadFloatAndQuantised) {
  for (bool v3 : {true, false}) {
    Fixture f = SmallFloat();
    // Tombstones ID 20 in both the v3 and the v2 layout.
    f.slots[1].tombstone = 1;
    auto got = UnmarshalCompactBinary(std::span<const uint8_t>(EncodeOld(f, v3)));
    ASSERT_TRUE(got.ok()) << got.error().message();
    GraphIndex& idx = **got;
    EXPECT_TRUE(idx.ExactDistances());
    EXPECT_EQ(idx.Stats().nodes, 3);
    EXPECT_EQ(idx.Stats().deleted, 1);
    EXPECT_EQ(idx.m(), 16);
    EXPECT_EQ(idx.VectorOf(2), (std::vector<float>{0, 1}));
    EXPECT_EQ(idx.NeighborsOf(0), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(idx.SlotOf(30), 2);
    // The query (0.9, 0) lies nearest to the tombstoned 20, at distance 0.1. Of the live nodes, 10
    // at distance 0.9 comes before 30 at the square root of 1.81.
    auto hits = idx.SearchWithDistances(std::vector<double>{0.9, 0}, 3);
    ASSERT_TRUE(hits.ok());
    ASSERT_EQ(hits->size(), 2u);  // the tombstoned 20 is left out
    EXPECT_EQ((*hits)[0].id, 10);
    // A float index read from an older form still takes new vectors.
    EXPECT_TRUE(idx.AddVector(40, std::vector<double>{1, 1}).ok());
  }

  Fixture q = SmallQuantized();
  auto got = UnmarshalCompactBinary(std::span<const uint8_t>(EncodeOld(q, true)));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_FALSE((*got)->ExactDistances());
  // Code 255 with the range 0 to 1 decodes to 1, and code 0 decodes to 0.
  EXPECT_EQ((*got)->VectorOf(1), (std::vector<float>{1, 0}));
  EXPECT_EQ((*got)->NeighborsOf(2), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ((*got)->SlotOf(20), 1);
  EXPECT_EQ((*got)->MemoryStats().map_bytes, 0u);  // ascending IDs: binary search
  // Written again it is the current form, and reads back the same.
  auto again = UnmarshalCompactBinary(std::span<const uint8_t>(Marshal(**got)));
  ASSERT_TRUE(again.ok());
  ExpectSameIndex(**got, **again, "v3 quantised to v4");
}

// ---- quantised ID lookups ----

TEST(QuantizedIDsTest, SortedUnsortedDuplicate) {
  Fixture f = SmallQuantized();
  auto sorted = UnmarshalCompactBinary(std::span<const uint8_t>(EncodeV4(f)));
  ASSERT_TRUE(sorted.ok());
  // Ascending IDs 10, 20, 30 need no map. A missing ID such as 25 gives no slot.
  EXPECT_EQ((*sorted)->MemoryStats().map_bytes, 0u);
  EXPECT_EQ((*sorted)->SlotOf(30), 2);
  EXPECT_FALSE((*sorted)->SlotOf(25).has_value());

  std::swap(f.slots[1].id, f.slots[2].id);  // 10, 30, 20
  auto swapped = UnmarshalCompactBinary(std::span<const uint8_t>(EncodeV4(f)));
  ASSERT_TRUE(swapped.ok());
  // Once the IDs are out of order the reader builds a map, which MemoryStats counts.
  EXPECT_GT((*swapped)->MemoryStats().map_bytes, 0u);
  EXPECT_EQ((*swapped)->SlotOf(20), 2);
  EXPECT_EQ((*swapped)->SlotOf(10), 0);

  f.slots[2].id = 10;  // 10, 30, 10
  // The first and last slots now share ID 10, which the v4 reader refuses with its own message.
  auto dup = UnmarshalCompactBinary(std::span<const uint8_t>(EncodeV4(f)));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().message(), "duplicate compact ANN v4 ID");
}

// Settings are 64-bit and survive; a huge ef_search asks for no room beyond
// the nodes. No form keeps the metric.
TEST(SettingsTest, LargeSettingsAndMetric) {
  Fixture f = SmallFloat();
  f.m = f.ef_construction = f.ef_search = std::numeric_limits<int64_t>::max();
  f.seed = -5;
  auto got = UnmarshalCompactBinary(std::span<const uint8_t>(EncodeV4(f)));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ((*got)->m(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ((*got)->ef_search(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ((*got)->seed(), -5);
  // Asks for 2 of the 3 nodes, so the search holds at most the nodes despite the huge ef_search.
  auto hits = (*got)->SearchWithDistances(std::vector<double>{0, 0}, 2);
  ASSERT_TRUE(hits.ok());
  EXPECT_EQ(hits->size(), 2u);
  EXPECT_TRUE((*got)->AddVector(40, std::vector<double>{2, 2}).ok());
  const auto again = Marshal(**got);
  // The 64-bit word at offset 16 is m, the second header word after dim; it survives a further
  // insert and write.
  EXPECT_EQ(testing::Get64(again, 16), std::numeric_limits<int64_t>::max());

  f.seed = 0;  // a stored seed of 0 takes the default
  auto zero = UnmarshalCompactBinary(std::span<const uint8_t>(EncodeV4(f)));
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ((*zero)->seed(), 42);

  Options cosine_options;
  cosine_options.metric = "cosine";
  // The metric is set on the writing index only; the read index comes back l2.
  auto cosine = NewGraphIndexWithOptions(cosine_options);
  ASSERT_TRUE(cosine->AddVector(1, std::vector<double>{1, 0}).ok());
  auto read = UnmarshalCompactBinary(std::span<const uint8_t>(Marshal(*cosine)));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ((*read)->metric(), "l2");
}

// ---- JSON specifics ----

TEST(JsonFormTest, LayoutNumbersAndGoRules) {
  auto idx = NewGraphIndexWithOptions(Settings(4, 8, 8, 3));
  ASSERT_TRUE(idx->AddVector(5, std::vector<double>{0.1, -2}).ok());
  ASSERT_TRUE(idx->AddVector(6, std::vector<double>{1e-7, 3e21}).ok());
  idx->DeleteVector(6);
  // Which slot holds the entry is up to the index, so the expected text takes its value from the
  // index itself.
  const std::string entry = std::to_string(*idx->entrypoint());
  // Vectors are printed in their shortest single-precision form, so 0.1 appears as 0.1, and large
  // or tiny values use exponents such as 1e-7 and 3e+21. Tombstones are a bool array beside the
  // node list.
  EXPECT_EQ(Json(*idx),
            R"({"version":1,"nodes":[{"slot":0,"id":5,"vector":[0.1,-2],"neighbors":[1]},)"
            R"({"slot":1,"id":6,"vector":[1e-7,3e+21],"neighbors":[0]}],"deleted":[false,true],)"
            R"("deleted_count":1,"entrypoint":)" + entry + R"(,"has_entrypoint":true,"dimension":2,"m":4,)"
            R"("ef_construction":8,"ef_search":8,"seed":3})");

  // Numbers round once, straight to single precision: this text lies just
  // below a halfway point, which a detour through double would round up.
  auto one = UnmarshalBinary(
      R"({"version":1,"nodes":[{"slot":0,"id":1,"vector":[1.0000001788139343261718749],"neighbors":null}],)"
      R"("deleted":[false],"deleted_count":0,"entrypoint":0,"has_entrypoint":true,"dimension":1})");
  ASSERT_TRUE(one.ok()) << one.error().message();
  EXPECT_EQ((*one)->VectorOf(0)[0], 1.00000011920928955078125f);
  EXPECT_EQ((*one)->m(), 16);  // absent settings take the defaults
  EXPECT_EQ((*one)->seed(), 42);

  // null lists are empty; names match without regard to case.
  auto empty = UnmarshalBinary(R"({"Version":1,"nodes":null,"deleted":null,"EF_SEARCH":9})");
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ((*empty)->Stats().nodes, 0);
  EXPECT_EQ((*empty)->ef_search(), 9);

  // A value NaN cannot be written as JSON.
  auto nan = NewGraphIndexWithOptions({});
  // NaN is accepted as a vector value; only the JSON writer refuses it.
  ASSERT_TRUE(nan->AddVector(1, std::vector<double>{std::nan("")}).ok());
  auto text = MarshalBinary(*nan);
  ASSERT_FALSE(text.ok());
  EXPECT_TRUE(text.error().Is(ErrJSONUnsupportedValue));
}

// ---- damaged inputs ----

struct Damaged {
  std::string name;
  std::vector<uint8_t> bytes;
  // The exact error message the reader must return; name only labels a failure.
  std::string want;
};

// Takes the bytes by value, so the source stays whole. Callers only ever shrink.
std::vector<uint8_t> Cut(std::vector<uint8_t> b, size_t size) {
  b.resize(size);
  return b;
}

// Byte offset of the offsets region of a V4 fixture.
size_t OffsetsAt(const Fixture& f) {
  // For SmallFloat this is 74 + 27 + 24 = 125. For SmallQuantized it is 74 + 16 + 27 + 6 = 123,
  // the ranges adding 8 bytes per dimension.
  const size_t n = f.slots.size(), d = static_cast<size_t>(f.dim);
  return 74 + (f.quantized ? 8 * d : 0) + 9 * n + n * d * (f.quantized ? 1 : 4);
}

std::vector<Damaged> V4Cases() {
  const Fixture base = SmallFloat();
  const Fixture quant = SmallQuantized();
  const auto good = EncodeV4(base);
  std::vector<Damaged> cases;
  // Copies the base fixture, applies one change and re-encodes it, so each case differs from a
  // valid snapshot in exactly the respect it names.
  auto with = [&](std::string name, auto change, std::string want, const Fixture& from) {
    Fixture f = from;
    change(f);
    cases.push_back({std::move(name), EncodeV4(f), std::move(want)});
  };
  const std::string header = "invalid compact ANN v4 header";
  const int64_t max = std::numeric_limits<int64_t>::max();

  cases.push_back({"magic only", Cut(good, 8), "unexpected EOF"});
  // Ends inside the third header word, ef_construction, which occupies bytes 24 to 31.
  cases.push_back({"cut in header", Cut(good, 30), "unexpected EOF"});
  with("negative dim", [](Fixture& f) { f.dim = -1; }, header, base);
  with("M 0", [](Fixture& f) { f.m = 0; }, header, base);
  with("EfConstruction 0", [](Fixture& f) { f.ef_construction = 0; }, header, base);
  with("EfSearch -1", [](Fixture& f) { f.ef_search = -1; }, header, base);
  with("negative nodes", [](Fixture& f) { f.nodes = -1; }, header, base);
  with("nodes beyond data", [](Fixture& f) { f.nodes = 1000; }, header, base);
  with("negative deleted", [](Fixture& f) { f.deleted_count = -1; }, header, base);
  with("deleted above nodes", [](Fixture& f) { f.deleted_count = 4; }, header, base);
  // SmallFloat has no tombstones, so a stored count of 1 disagrees even though it is in range.
  with("deleted disagrees", [](Fixture& f) { f.deleted_count = 1; }, header, base);
  with("deleted disagrees quantised", [](Fixture& f) { f.slots[0].tombstone = 1; f.deleted_count = 0; }, header,
       quant);
  // Dimension 0 with three nodes present is refused at the header.
  with("nodes under dim 0", [](Fixture& f) { f.dim = 0; for (auto& s : f.slots) s.values.clear(); }, header, base);
  // 72 bytes hold the magic and the eight words but not the entry flag.
  cases.push_back({"no entry byte", Cut(good, 72), "invalid compact ANN v4 entrypoint"});
  with("entry flag 2", [](Fixture& f) { f.has_entrypoint = 2; }, "invalid compact ANN v4 entrypoint", base);
  // One byte short of the quantization flag, which sits at offset 73.
  cases.push_back({"no quantised byte", Cut(good, 73), "invalid compact ANN v4 quantization flag"});
  {
    auto b = good;
    b[73] = 2;
    cases.push_back({"quantised flag 2", b, "invalid compact ANN v4 quantization flag"});
  }
  // Three nodes times max/2 overflows the 64-bit count of vector elements.
  with("arena overflow", [&](Fixture& f) { f.dim = max / 2; }, "compact ANN v4 vector arena overflow", base);
  // With one node the count max/2 fits, but four bytes per float overflow the byte size.
  with("bytes overflow", [&](Fixture& f) { f.nodes = 1; f.dim = max / 2; f.slots.resize(1); },
       "compact ANN v4 vector bytes overflow", base);
  // 8d wraps to 8 here: without a checked product the two range arrays
  // would be read far beyond the data.
  with("ranges wrap", [](Fixture& f) { f.nodes = 0; f.slots.clear(); f.dim = (int64_t{1} << 61) + 1; },
       "invalid compact ANN v4 quantization ranges", quant);
  // Dimension 4 asks for 32 range bytes, but the fixture still holds two dimensions, so 16 range
  // bytes and the 8-byte zero offset are all there is.
  with("ranges short", [](Fixture& f) { f.nodes = 0; f.slots.clear(); f.dim = 4; },
       "invalid compact ANN v4 quantization ranges", quant);
  // n·d·4 is about 2^63: a signed sum of the regions would wrap negative.
  with("regions beyond data", [&](Fixture& f) { f.nodes = 2; f.dim = max / 8; f.slots.resize(2); },
       "unexpected EOF", base);
  // 137 is 12 bytes into the offsets, in the middle of the second word.
  cases.push_back({"cut in offsets", Cut(good, OffsetsAt(base) + 12), "unexpected EOF"});
  {
    auto b = good;
    testing::Patch64(b, OffsetsAt(base), 1);
    // The offsets must start at 0; a first word of 1 is refused before the others are looked at.
    cases.push_back({"first offset 1", b, "invalid compact ANN v4 first adjacency offset"});
    b = good;
    testing::Patch64(b, OffsetsAt(base) + 8, 3);  // 0, 3, 2, 5
    testing::Patch64(b, OffsetsAt(base) + 16, 2);
    cases.push_back({"decreasing offsets", b, "invalid compact ANN v4 adjacency offsets"});
    // offsets[n] = 2^62 + 5: 4·offsets[n] wraps to the 20 payload bytes.
    b = good;
    testing::Patch64(b, OffsetsAt(base) + 24, (int64_t{1} << 62) + 5);
    cases.push_back({"payload product wraps", b, "invalid compact ANN v4 adjacency payload"});
  }
  {
    auto b = good;
    // The payload must be exactly 4 bytes per neighbour up to the last offset, 5 neighbours making
    // 20 bytes, so one byte more or less is refused.
    b.push_back(0);
    cases.push_back({"byte appended", b, "invalid compact ANN v4 adjacency payload"});
    cases.push_back({"byte removed", Cut(good, good.size() - 1), "invalid compact ANN v4 adjacency payload"});
  }
  // Slot index 3 equals the node count, one past the last valid slot.
  with("neighbour n", [](Fixture& f) { f.slots[1].neighbors = {3}; }, "invalid compact ANN v4 neighbor", base);
  with("neighbour -1", [](Fixture& f) { f.slots[2].neighbors = {0, -1}; }, "invalid compact ANN v4 neighbor",
       quant);
  // Tombstones must be 0 or 1, in both the float and the quantized column.
  with("tombstone 2", [](Fixture& f) { f.slots[1].tombstone = 2; f.deleted_count = 0; },
       "invalid compact ANN v4 tombstone", base);
  with("tombstone 2 quantised", [](Fixture& f) { f.slots[2].tombstone = 2; f.deleted_count = 0; },
       "invalid compact ANN v4 tombstone", quant);
  with("duplicate ID", [](Fixture& f) { f.slots[2].id = 10; }, "duplicate compact ANN v4 ID", base);
  with("entry n", [](Fixture& f) { f.entrypoint = 3; }, "invalid compact ANN v4 entrypoint", base);
  with("entry -1", [](Fixture& f) { f.entrypoint = -1; }, "invalid compact ANN v4 entrypoint", quant);
  with("nodes without entry", [](Fixture& f) { f.has_entrypoint = 0; }, "invalid compact ANN v4 entrypoint", base);
  // With the slots gone the node count defaults to 0 while the entry flag stays set.
  with("entry without nodes", [](Fixture& f) { f.slots.clear(); }, "invalid compact ANN v4 entrypoint", base);
  // An unknown version in the magic, and JSON text fed to the compact reader, both fail as an
  // unsupported encoding rather than as damage.
  cases.push_back({"no magic", {'B', 'R', 'A', 'N', 'N', '0', '0', '9', 0, 0}, ErrUnsupportedSnapshotEncoding.message()});
  cases.push_back({"json text", {'{', '}'}, ErrUnsupportedSnapshotEncoding.message()});
  return cases;
}

std::vector<Damaged> OldCases() {
  std::vector<Damaged> cases;
  const Fixture base = SmallFloat();
  const Fixture quant = SmallQuantized();
  // Same pattern as the v4 cases; v3 defaults to true, and false writes the v2 layout with no
  // quantization byte.
  auto with = [&](std::string name, auto change, std::string want, const Fixture& from, bool v3 = true) {
    Fixture f = from;
    change(f);
    cases.push_back({std::move(name), EncodeOld(f, v3), std::move(want)});
  };
  const auto good = EncodeOld(base, true);
  const std::string header = "invalid compact ANN header";

  cases.push_back({"cut in header", Cut(good, 40), "unexpected EOF"});
  with("M 0", [](Fixture& f) { f.m = 0; }, header, base, false);
  with("deleted disagrees", [](Fixture& f) { f.deleted_count = 2; }, header, base);
  with("nodes under dim 0", [](Fixture& f) { f.dim = 0; for (auto& s : f.slots) s.values.clear(); }, header, base,
       false);
  // Offsets 72 and 73 hold the entry and quantization bytes in both layouts.
  cases.push_back({"no entry byte", Cut(good, 72), "invalid compact ANN entrypoint"});
  with("entry flag 3", [](Fixture& f) { f.has_entrypoint = 3; }, "invalid compact ANN entrypoint", base, false);
  cases.push_back({"no quantised byte", Cut(good, 73), "invalid compact ANN quantization flag"});
  with("ranges wrap", [](Fixture& f) { f.slots.clear(); f.dim = (int64_t{1} << 61) + 1; },
       "invalid compact ANN quantization ranges", quant);
  // The v3 float snapshot starts its first slot at offset 74, so this cuts halfway through the
  // first ID.
  cases.push_back({"cut in ID", Cut(good, 74 + 4), "unexpected EOF"});
  with("tombstone 2", [](Fixture& f) { f.slots[0].tombstone = 2; f.deleted_count = 0; },
       "invalid compact ANN tombstone", base, false);
  with("length not d", [](Fixture& f) { f.slots[1].length = 3; }, "invalid compact ANN vector", base);
  // The length matches the stated dimension, but 2^62 floats cannot fit in what remains of the
  // data.
  with("length beyond data", [](Fixture& f) { f.dim = int64_t{1} << 62; f.slots[0].length = int64_t{1} << 62; },
       "invalid compact ANN vector", base);
  with("negative count", [](Fixture& f) { f.slots[1].count = -1; }, "invalid compact ANN neighbors", base);
  with("count beyond data", [](Fixture& f) { f.slots[2].count = int64_t{1} << 62; }, "invalid compact ANN neighbors",
       quant);
  with("neighbour n", [](Fixture& f) { f.slots[0].neighbors = {3}; }, "invalid compact ANN neighbor", base, false);
  with("duplicate ID", [](Fixture& f) { f.slots[1].id = 30; }, "duplicate compact ANN ID", quant);
  // The older reader reports an entry point outside the slots under its trailer message, as it
  // does bytes left over after the last slot.
  with("entry n", [](Fixture& f) { f.entrypoint = 3; }, "invalid compact ANN trailer", base);
  with("nodes without entry", [](Fixture& f) { f.has_entrypoint = 0; }, "invalid compact ANN entrypoint", base, false);
  {
    auto b = good;
    b.push_back(0);
    cases.push_back({"spare byte", b, "invalid compact ANN trailer"});
  }
  return cases;
}

std::string JsonDoc(const std::string& nodes, const std::string& rest) {
  // The rest argument holds the remaining members as JSON text without a leading comma.
  return R"({"version":1,"nodes":)" + nodes + "," + rest + "}";
}

std::vector<std::pair<std::string, std::string>> JsonCases() {
  const std::string two_nodes =
      R"([{"slot":0,"id":1,"vector":[0,0],"neighbors":[1]},{"slot":1,"id":2,"vector":[1,1],"neighbors":[0]}])";
  const std::string ok = R"("deleted":[false,false],"deleted_count":0,"entrypoint":0,"has_entrypoint":true,"dimension":2)";
  // Replaces the first node and keeps the second, so each case damages one field of one node.
  auto node = [](const std::string& n0) {
    return "[" + n0 + R"(,{"slot":1,"id":2,"vector":[1,1],"neighbors":[0]}])";
  };
  return {
      {R"({"version":2})", "unsupported ANN snapshot version 2"},
      {"{}", "unsupported ANN snapshot version 0"},
      {JsonDoc(two_nodes, R"("deleted":[false],"deleted_count":0,"entrypoint":0,"has_entrypoint":true,"dimension":2)"),
       "invalid ANN snapshot tombstones"},
      {JsonDoc(two_nodes, R"("deleted":[false,false],"deleted_count":3,"has_entrypoint":true,"dimension":2)"),
       "invalid ANN snapshot tombstones"},
      {JsonDoc(two_nodes, R"("deleted":[true,false],"deleted_count":0,"has_entrypoint":true,"dimension":2)"),
       "invalid ANN snapshot tombstones"},
      {JsonDoc(two_nodes, R"("deleted":[false,false],"has_entrypoint":true,"dimension":-1)"),
       "invalid ANN snapshot node"},
      {JsonDoc(R"([{"slot":0,"id":1,"vector":[]}])", R"("deleted":[false],"has_entrypoint":true,"dimension":0)"),
       "invalid ANN snapshot node"},
      {JsonDoc(node(R"({"slot":1,"id":1,"vector":[0,0]})"), ok), "invalid ANN snapshot node"},
      {JsonDoc(node(R"({"slot":0,"id":1,"vector":[0]})"), ok), "invalid ANN snapshot node"},
      {JsonDoc(node(R"({"slot":0,"id":1,"vector":[0,0],"neighbors":[2]})"), ok), "invalid ANN snapshot neighbor"},
      {JsonDoc(node(R"({"slot":0,"id":1,"vector":[0,0],"neighbors":[-1]})"), ok), "invalid ANN snapshot neighbor"},
      {JsonDoc(node(R"({"slot":0,"id":2,"vector":[0,0]})"), ok), "duplicate ANN snapshot ID"},
      {JsonDoc(two_nodes, R"("deleted":[false,false],"entrypoint":2,"has_entrypoint":true,"dimension":2)"),
       "invalid ANN snapshot entrypoint"},
      {JsonDoc(two_nodes, R"("deleted":[false,false],"entrypoint":0,"has_entrypoint":false,"dimension":2)"),
       "invalid ANN snapshot entrypoint"},
  };
}

TEST(DamagedInputTest, BinaryFormsFailWithTheirTexts) {
  // Both lists are checked against the binary reader, which picks v4 or the older reader from the
  // magic.
  for (const auto& list : {V4Cases(), OldCases()}) {
    for (const Damaged& c : list) {
      auto got = UnmarshalCompactBinary(std::span<const uint8_t>(c.bytes));
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
  // The end-of-data errors keep their identity.
  auto cut = UnmarshalCompactBinary(std::span<const uint8_t>(Cut(EncodeV4(SmallFloat()), 20)));
  EXPECT_TRUE(cut.error().Is(ErrUnexpectedEOF));
}

TEST(DamagedInputTest, JsonFailsWithItsTexts) {
  for (const auto& [text, want] : JsonCases()) {
    auto got = UnmarshalBinary(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
  // Malformed text, a version given as a string, 1e39 (beyond the largest float), an object where
  // the node list belongs and a top-level array must all fail as invalid JSON.
  for (const char* bad : {"", "{", R"({"version":"1"})", R"({"version":1,"nodes":[{"vector":[1e39]}]})",
                          R"({"version":1,"nodes":{}})", "[]"}) {
    auto got = UnmarshalBinary(bad);
    ASSERT_FALSE(got.ok()) << bad;
    EXPECT_TRUE(got.error().Is(ErrInvalidJSON)) << bad << ": " << got.error().message();
  }
}

// The stated dimension is untrusted: with nodes it must match each node
// before anything is sized from it (these once aborted the process or cost
// hundreds of megabytes before the refusal); without nodes it is unset, so
// the index writes itself back and takes any first insert.
TEST(DamagedInputTest, StatedDimensionIsCheckedBeforeItSizesAnything) {
  const std::string one_node = R"([{"slot":0,"id":1,"vector":[1,2,3],"neighbors":[]}])";
  // Two huge counts, a count just below the real one, and the largest 64-bit value. Each must be
  // refused by comparing it with the node, without allocating by it.
  for (const char* dim : {"4611686018427387904", "200000000", "2", "9223372036854775807"}) {
    auto got = UnmarshalBinary(JsonDoc(one_node, std::string(R"("deleted":[false],"has_entrypoint":true,"dimension":)") + dim));
    ASSERT_FALSE(got.ok()) << dim;
    EXPECT_EQ(got.error().message(), "invalid ANN snapshot node") << dim;
  }
  // A larger index whose second node alone disagrees.
  auto got = UnmarshalBinary(JsonDoc(
      R"([{"slot":0,"id":1,"vector":[1,2],"neighbors":[]},{"slot":1,"id":2,"vector":[1,2,3],"neighbors":[]}])",
      R"("deleted":[false,false],"has_entrypoint":true,"dimension":3)"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "invalid ANN snapshot node");

  // Without nodes: JSON, and the binary forms read from the same header.
  std::vector<std::pair<std::string, GraphIndexResult>> empties;
  empties.emplace_back("json", UnmarshalBinary(JsonDoc("[]", R"("deleted":[],"dimension":2305843009213693952)")));
  std::vector<uint8_t> v4 = Marshal(*NewGraphIndexWithOptions({}));
  // Writes 2^61 into the dim word at offset 8 of an empty v4 snapshot, little-endian like Put64.
  for (int i = 0; i < 8; i++) v4[8 + i] = static_cast<uint8_t>((uint64_t{1} << 61) >> (8 * i));
  empties.emplace_back("v4", UnmarshalCompactBinary(std::span<const uint8_t>(v4)));
  for (auto& [name, empty] : empties) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(empty.ok()) << empty.error().message();
    GraphIndex& idx = **empty;
    EXPECT_EQ(idx.dim(), 0);
    // The untrusted dimension is dropped, so both written forms come out as those of a fresh empty
    // index.
    EXPECT_NE(Json(idx).find(R"("dimension":0,)"), std::string::npos) << Json(idx);
    EXPECT_EQ(Marshal(idx).size(), 82u);
    // The first insert sets the dimension from its own vector, 3 here.
    ASSERT_TRUE(idx.AddVector(1, std::vector<double>{1, 2, 3}).ok());
    EXPECT_EQ(idx.dim(), 3);
  }
}

// A read graph gives every list room for its longest: a file with one list
// far longer than the rest is refused rather than given memory quadratic in
// its size; a long list among short ones within bounds reads and links on.
TEST(DamagedInputTest, OneListFarLongerThanTheRestIsRefused) {
  // Builds n one-dimensional nodes. Node 0 lists neighbours 1 to longest and every other node
  // lists none, so only one list is long.
  auto read = [](size_t n, size_t longest) {
    std::string nodes = "[", deleted = "[";
    for (size_t i = 0; i < n; ++i) {
      std::string list;
      for (size_t p = 1; i == 0 && p <= longest; ++p) list += (p > 1 ? "," : "") + std::to_string(p);
      nodes += (i > 0 ? "," : "") + std::string(R"({"slot":)") + std::to_string(i) + R"(,"id":)" + std::to_string(i) +
               R"(,"vector":[)" + std::to_string(i) + R"(],"neighbors":[)" + list + "]}";
      deleted += i > 0 ? ",false" : "false";
    }
    return UnmarshalBinary(JsonDoc(nodes + "]", R"("deleted":)" + deleted + R"(],"has_entrypoint":true,"dimension":1)"));
  };
  // 2000 neighbours among 3000 otherwise empty lists is refused.
  auto refused = read(3000, 2000);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "ANN neighbour lists too uneven");

  // 63 neighbours among 100 nodes reads as stored, and the new insert links to node 0 and prunes
  // it.
  auto kept = read(100, 63);
  ASSERT_TRUE(kept.ok()) << kept.error().message();
  GraphIndex& idx = **kept;
  EXPECT_EQ(idx.NeighborsOf(0).size(), 63u);
  ASSERT_TRUE(idx.AddVector(1000, std::vector<double>{0.5}).ok());
  EXPECT_LE(idx.NeighborsOf(0).size(), static_cast<size_t>(idx.m()));  // pruned once linked to
}

// The same rule for the compact form, read into memory or viewed in a
// shared buffer (whose lists become rows only on the first change).
TEST(DamagedInputTest, OneListFarLongerThanTheRestIsRefusedInEveryCompactRead) {
  auto encode = [](size_t n, size_t longest) {
    Fixture f;
    f.dim = 1;
    for (size_t i = 0; i < n; ++i) {
      // The tombstone is left at 0, so the header's deleted count is 0 too.
      testing::FixtureSlot slot{.id = static_cast<int64_t>(i), .values = {static_cast<float>(i)}};
      for (size_t p = 1; i == 0 && p <= longest; ++p) slot.neighbors.push_back(static_cast<int32_t>(p));
      f.slots.push_back(slot);
    }
    return EncodeV4(f);
  };
  const std::vector<uint8_t> refused = encode(3000, 2000), kept = encode(100, 63);
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "borrowed");
    // shared reads through a buffer the index co-owns, where lists are viewed; borrowed copies
    // into memory.
    auto read = [shared](const std::vector<uint8_t>& bytes) {
      return shared ? UnmarshalCompactBinary(SnapshotView::Of(MappedSnapshot::FromBuffer(bytes)))
                    : UnmarshalCompactBinary(std::span<const uint8_t>(bytes));
    };
    auto r = read(refused);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "ANN neighbour lists too uneven");
    auto k = read(kept);
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ((*k)->NeighborsOf(0).size(), 63u);
    ASSERT_TRUE((*k)->AddVector(1000, std::vector<double>{0.5}).ok());
    EXPECT_LE((*k)->NeighborsOf(0).size(), static_cast<size_t>((*k)->m()));
  }
}

// Members nobody reads may nest as deep as a hostile file likes; the
// reader refuses them instead of running out of stack.
TEST(DamagedInputTest, DeepNestingIsRefused) {
  // 66000 levels of array nesting in a member the reader does not use.
  const std::string deep = std::string(66000, '[') + std::string(66000, ']');
  const std::string node = R"({"slot":0,"id":1,"vector":[1,2],"neighbors":[],"x":)" + deep + "}";
  const std::pair<const char*, std::string> cases[] = {
      {"at the root", JsonDoc("[]", R"("deleted":[],"x":)" + deep)},
      {"in a node", JsonDoc("[" + node + "]", R"("deleted":[false],"has_entrypoint":true,"dimension":2)")},
  };
  for (const auto& [name, text] : cases) {
    auto got = UnmarshalBinary(text);
    ASSERT_FALSE(got.ok()) << name;
    EXPECT_TRUE(got.error().Is(ErrJsonTooDeep)) << name << ": " << got.error().message();
  }
}

// ---- fuzzing: flips and cuts of valid snapshots of every form ----

// Every outcome is an error or an index that answers without fault.
void Exercise(GraphIndex& idx) {
  // Works the index that a damaged input produced through search, stats, delete and write, and
  // none of these may crash.
  const ann::Stats stats = idx.Stats();
  EXPECT_GE(stats.nodes, 0);
  // Queries are built only for dimensions 1 to 64, so a damaged huge dimension never sizes a query
  // vector.
  if (idx.dim() > 0 && idx.dim() <= 64) {
    std::vector<double> q(static_cast<size_t>(idx.dim()), 0.25);
    (void)idx.SearchWithDistances(q, 5);
    std::vector<Neighbor> hits;
    (void)idx.SearchWithDistancesEfInto(q, 3, 1000, hits);
  }
  (void)idx.MemoryStats();
  // ID 0 may not exist; the call just has to return.
  if (stats.nodes > 0) idx.DeleteVector(0);
  // Even after a damaged read, the written length and the predicted size must agree.
  EXPECT_EQ(Marshal(idx).size(), CompactBinarySize(idx));
}

TEST(FuzzTest, FlipsAndCutsNeverFault) {
  std::vector<std::vector<uint8_t>> seeds;
  // Form 0 is float with shuffled IDs, form 1 quantized with ascending IDs, and form 2 quantized
  // with shuffled IDs.
  for (const int form : {0, 1, 2}) {
    auto idx = BuildIndex(40, 5, form != 1, 11);
    if (form > 0) {
      ASSERT_TRUE(idx->Quantize().ok());  // IDs ascending, then shuffled
    }
    seeds.push_back(Marshal(*idx));
  }
  seeds.push_back(EncodeOld(SmallFloat(), true));
  seeds.push_back(EncodeOld(SmallQuantized(), true));
  seeds.push_back(EncodeOld(SmallFloat(), false));

  // A fixed seed makes every run flip and cut the same bytes, so a failure can be replayed.
  std::mt19937 rng(2024);
  int loaded = 0;
  for (const auto& seed : seeds) {
    for (int round = 0; round < 1500; ++round) {
      std::vector<uint8_t> b = seed;
      // Every fifth round cuts the input to a random length from 0 up to one byte short.
      if (round % 5 == 4) {
        b.resize(rng() % b.size());
      } else {
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < flips; ++i) {
          // Header and flag bytes more often: they steer every later check.
          const size_t at = (rng() % 2) ? rng() % std::min<size_t>(b.size(), 80) : rng() % b.size();
          // Flips a single bit of the chosen byte.
          b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
      }
      auto got = UnmarshalCompactBinary(std::span<const uint8_t>(b));
      if (!got.ok()) continue;
      ++loaded;
      Exercise(**got);
    }
  }
  // Some mutated inputs must still load, or Exercise would never have run.
  EXPECT_GT(loaded, 0);

  auto idx = BuildIndex(20, 3, true, 12);
  const std::string json = Json(*idx);
  for (int round = 0; round < 1000; ++round) {
    std::string t = json;
    // Puts one character from a 22-character set of JSON punctuation, digits and letters over a
    // random position; inputs that no longer parse are simply skipped.
    t[rng() % t.size()] = "0123456789-,:[]{}\"e.tn"[rng() % 22];
    auto got = UnmarshalBinary(t);
    if (got.ok()) Exercise(**got);
  }
}

// ---- mapping lifetime ----

TEST(MappingTest, OnlyACurrentFormOpenKeepsTheMapping) {
  TempDir dir;
  auto float_idx = BuildIndex(50, 4, true, 21);
  auto quant_idx = BuildIndex(50, 4, false, 22);
  ASSERT_TRUE(quant_idx->Quantize().ok());
  // One trailing byte makes the payload longer than the offsets allow, so this file must fail to
  // open.
  auto damaged = Marshal(*quant_idx);
  damaged.push_back(0);

  const std::vector<std::pair<std::string, std::vector<uint8_t>>> others = {
      {"v3", EncodeOld(SmallQuantized(), true)}, {"damaged", damaged}};
  // An older-form file reads into memory and keeps no mapping. A failing open must not leave a
  // mapping behind either.
  for (const auto& [name, bytes] : others) {
    const std::string path = dir.File(name);
    WriteFile(path, bytes);
    auto got = OpenCompactBinaryFile(path);
    EXPECT_EQ(got.ok(), name != "damaged") << name;
    EXPECT_EQ(MappingsOf(path), 0) << name;
  }
  const std::string empty_path = dir.File("empty");
  // A zero-length file is refused by its size before any mapping.
  WriteFile(empty_path, {});
  auto empty = OpenCompactBinaryFile(empty_path);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().Is(ErrSnapshotFileSize));
  auto missing = OpenCompactBinaryFile(dir.File("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrNotExist));

  // Float or quantised: the index owns the mapping, even past an unlink,
  // until Close.
  const std::string path = dir.File("current");
  for (GraphIndex* want : {float_idx.get(), quant_idx.get()}) {
    // The same path is written again for each index; the previous file was unlinked during the
    // loop.
    WriteFile(path, Marshal(*want));
    auto got = OpenCompactBinaryFile(path);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(MappingsOf(path), 1);
    // Removing the name leaves the mapped pages in place, so the index still reads from them.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ExpectSameIndex(*want, **got, "unlinked");
    EXPECT_EQ(MappingsOf(path), 1);
    EXPECT_TRUE((*got)->Close().ok());
    EXPECT_EQ(MappingsOf(path), 0);
    // Closing a second time succeeds, and the index stays empty.
    EXPECT_TRUE((*got)->Close().ok());  // twice is harmless
    EXPECT_EQ((*got)->Stats().nodes, 0);
  }

  // An index dropped without Close still lets the mapping go.
  WriteFile(path, Marshal(*quant_idx));
  { auto dropped = OpenCompactBinaryFile(path); ASSERT_TRUE(dropped.ok()); }
  EXPECT_EQ(MappingsOf(path), 0);
}

// ---- concurrency ----

// Each save is one instant of the index: taken while inserts and deletes go
// on, every snapshot reads back whole and consistent.
TEST(ConcurrencyTest, SavesWhileTheIndexChanges) {
  auto idx = BuildIndex(50, 4, true, 41);
  const auto more = RandomVectors(150, 4, 42);
  std::thread writer([&] {
    for (size_t i = 0; i < more.size(); ++i) {
      EXPECT_TRUE(idx->AddVector(static_cast<int64_t>(10000 + i), more[i]).ok());
      // Every tenth insert deletes an ID added earlier, 10000 + i/2, so deletes and inserts
      // interleave with the saves.
      if (i % 10 == 0) idx->DeleteVector(static_cast<int64_t>(10000 + i / 2));
    }
  });
  for (int round = 0; round < 20; ++round) {
    // Both forms are taken while the writer thread runs, and each must read back.
    auto got = UnmarshalCompactBinary(std::span<const uint8_t>(Marshal(*idx)));
    ASSERT_TRUE(got.ok()) << got.error().message();
    auto json = UnmarshalBinary(Json(*idx));
    ASSERT_TRUE(json.ok()) << json.error().message();
  }
  writer.join();
  // Once the writer has finished, the size prediction must still match the written bytes.
  EXPECT_EQ(Marshal(*idx).size(), CompactBinarySize(*idx));
}

// ---- writer errors ----

// Takes at most limit bytes in all, then reports fewer than given (or an error).
class LimitedSink : public ByteSink {
 public:
  LimitedSink(uint64_t limit, Error err) : limit_(limit), err_(std::move(err)) {}
  WriteOutcome Write(std::span<const uint8_t> data) override {
    // taken_ never exceeds limit_, so the subtraction cannot wrap. At the limit every later write
    // takes 0.
    const uint64_t take = std::min<uint64_t>(data.size(), limit_ - taken_);
    taken_ += take;
    bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(take));
    // Reports err_ only when it took less than it was given. With an empty err_, the writer must
    // notice the short count itself.
    return {take, take < data.size() ? err_ : Error()};
  }
  std::vector<uint8_t> bytes;

 private:
  uint64_t limit_;
  uint64_t taken_ = 0;
  Error err_;
};

TEST(WriterTest, ShortAndFailingSinks) {
  auto idx = BuildIndex(100, 6, true, 31);
  const auto full = Marshal(*idx);
  const Error refused = Error::New(ErrorCode::kIOError, "disk full");
  // Limits of nothing, part of the header, and all but the last byte.
  for (uint64_t limit : {uint64_t{0}, uint64_t{50}, uint64_t{full.size() - 1}}) {
    LimitedSink short_sink(limit, Error());
    WriteOutcome out = WriteCompactBinary(*idx, short_sink);
    EXPECT_TRUE(out.err.Is(ErrShortWrite)) << limit;
    EXPECT_EQ(out.n, limit);
    // The sink holds exactly the first limit bytes of the full encoding.
    EXPECT_EQ(short_sink.bytes, std::vector<uint8_t>(full.begin(), full.begin() + static_cast<ptrdiff_t>(limit)));

    LimitedSink failing(limit, refused);
    out = WriteCompactBinary(*idx, failing);
    // A sink's own error is passed through as is, and out.n still counts what the sink accepted.
    EXPECT_TRUE(out.err.Is(refused)) << limit;
    EXPECT_EQ(out.n, limit);
  }
  // A limit of exactly the full size must finish with no error.
  LimitedSink roomy(full.size(), Error());
  const WriteOutcome out = WriteCompactBinary(*idx, roomy);
  EXPECT_TRUE(out.err.ok());
  EXPECT_EQ(out.n, full.size());
  EXPECT_EQ(roomy.bytes, full);
}

// Float rows that cannot be read in place are copied by the first search
// that needs them: searches racing to be first all see the rows whole.
TEST(ConcurrencyTest, FirstSearchesOfUnalignedFloatRows) {
  auto idx = BuildIndex(200, 6, true, 43);
  const auto bytes = Marshal(*idx);
  // 74 + 9 × 200 = 1874 bytes of header, IDs and tombstones before the float rows.
  const size_t rows_at = 74 + 9 * 200;
  // One byte of lead puts the rows off a 4-byte boundary.
  std::vector<uint8_t> outer(1, 0);
  outer.insert(outer.end(), bytes.begin(), bytes.end());
  auto owner = MappedSnapshot::FromBuffer(std::move(outer));
  ASSERT_NE(reinterpret_cast<uintptr_t>(owner->bytes().data() + 1 + rows_at) % alignof(float), 0u);
  const auto queries = RandomVectors(8, 6, 44);
  std::vector<std::vector<Neighbor>> want;
  // Answers from the original index, taken before any thread starts.
  for (const auto& q : queries) want.push_back(idx->SearchWithDistances(q, 5).value());

  for (int round = 0; round < 4; ++round) {
    // Each round reads afresh, so every round starts with its rows not yet copied and the eight
    // threads race to copy them first.
    auto got = UnmarshalCompactBinary(SnapshotView::Of(owner).Sub(1, bytes.size()));
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::thread> searchers;
    for (size_t t = 0; t < queries.size(); ++t) {
      searchers.emplace_back([&, t] {
        auto hits = (*got)->SearchWithDistances(queries[t], 5);
        ASSERT_TRUE(hits.ok());
        ASSERT_EQ(hits->size(), want[t].size());
        for (size_t i = 0; i < hits->size(); ++i) {
          EXPECT_EQ((*hits)[i].id, want[t][i].id);
          EXPECT_EQ((*hits)[i].distance, want[t][i].distance);
        }
      });
    }
    for (auto& t : searchers) t.join();
    // After the race the rows are held once: 4 bytes × 200 × 6 = 4800.
    EXPECT_EQ((*got)->MemoryStats().vector_bytes, 4u * 200 * 6);
  }
}

}  // namespace
}  // namespace brindlow::ann
