#include "index/ann/format/segmented_snapshot.h"
#include "index/ann/segmented/segmented_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json_reader.h"
#include "common/temp_dir.h"
#include "index/ann/ann_test_util.h"
#include "index/ann/format/byte_io.h"
#include "index/ann/format/snapshot.h"
#include "index/ann/format/snapshot_fixture.h"

namespace brindlow::ann {
namespace {

using testing::Get64;
using testing::Patch64;
using testing::Put64;
using testing::RandomVectors;

constexpr size_t kDim = 8;

std::vector<BatchVector32> Batch(const std::vector<std::vector<double>>& data, int64_t first_id) {
  std::vector<BatchVector32> out;
  for (size_t i = 0; i < data.size(); ++i) {
    out.push_back({first_id + static_cast<int64_t>(i), std::vector<float>(data[i].begin(), data[i].end())});
  }
  return out;
}

// Three sealed segments of 40 (quantised or not), a delta of 10, and
// tombstones in a sealed segment and in the delta.
std::unique_ptr<SegmentedIndex> BuildIndex(bool quantize, const Options& base = {}) {
  Options o = base;
  o.seed = 7;
  o.quantize_segments = quantize;
  auto idx = NewSegmentedIndex(o, 40);
  EXPECT_TRUE(idx->AddBatch32(Batch(RandomVectors(130, kDim, 11), 1000)).ok());
  idx->DeleteVector(1003);
  idx->DeleteVector(1050);
  idx->DeleteVector(1125);
  return idx;
}

void ExpectSameIndex(SegmentedIndex& want, SegmentedIndex& got, bool same_searches = true) {
  EXPECT_EQ(got.Stats().nodes, want.Stats().nodes);
  EXPECT_EQ(got.Stats().deleted, want.Stats().deleted);
  EXPECT_EQ(got.SegmentCount(), want.SegmentCount());
  if (!same_searches) return;
  EXPECT_EQ(got.ExactDistances(), want.ExactDistances());
  for (const auto& q : RandomVectors(12, kDim, 99)) {
    std::vector<Neighbor> a, b;
    ASSERT_TRUE(want.Search(q, {.k = 10}, a).ok());
    ASSERT_TRUE(got.Search(q, {.k = 10}, b).ok());
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].id, b[i].id);
      EXPECT_EQ(a[i].distance, b[i].distance);
    }
  }
}

std::vector<uint8_t> Marshal(const SegmentedIndex& idx) {
  auto r = idx.MarshalSegmentedCompactBinary();
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : std::vector<uint8_t>();
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

int MappingsOf(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) count += line.find(path) != std::string::npos;
  return count;
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(SegmentedSnapshotTest, RoundTripThroughBytes) {
  for (const bool quantize : {false, true}) {
    SCOPED_TRACE(quantize ? "quantised" : "float");
    auto idx = BuildIndex(quantize);
    ASSERT_EQ(idx->SegmentCount(), 4);
    const std::vector<uint8_t> bytes = Marshal(*idx);

    // The streamed writer produces the same bytes and counts all of them.
    std::vector<uint8_t> streamed;
    MemorySink sink(&streamed);
    const WriteOutcome o = idx->WriteSegmentedCompactBinary(sink);
    ASSERT_TRUE(o.err.ok()) << o.err.message();
    EXPECT_EQ(o.n, bytes.size());
    EXPECT_EQ(streamed, bytes);

    // Owned bytes, and borrowed ones (the reader copies what it keeps).
    auto owned = UnmarshalSegmentedCompactBinary(bytes);
    ASSERT_TRUE(owned.ok()) << owned.error().message();
    ExpectSameIndex(*idx, *owned.value());
    {
      std::vector<uint8_t> scratch = bytes;
      auto borrowed = UnmarshalSegmentedCompactBinary(SnapshotView{nullptr, scratch});
      ASSERT_TRUE(borrowed.ok()) << borrowed.error().message();
      std::fill(scratch.begin(), scratch.end(), 0);
      ExpectSameIndex(*idx, *borrowed.value());
    }
    // The compact form drops the flag, yet quantised segments keep the
    // loaded index inexact.
    EXPECT_EQ(owned.value()->ExactDistances(), !quantize);

    // Writing the loaded index again gives the same bytes, and it takes
    // inserts into its delta and seals it as before.
    EXPECT_EQ(Marshal(*owned.value()), bytes);
    EXPECT_TRUE(owned.value()->AddVector(1, std::vector<double>(kDim - 1, 0.0)).Is(ErrInvalidVectorDim));
    ASSERT_TRUE(owned.value()->AddBatch32(Batch(RandomVectors(35, kDim, 12), 5000)).ok());
    EXPECT_EQ(owned.value()->SegmentCount(), 5);
    EXPECT_TRUE(owned.value()->Close().ok());
  }
}

TEST(SegmentedSnapshotTest, RoundTripThroughFileRegion) {
  for (const bool quantize : {false, true}) {
    SCOPED_TRACE(quantize ? "quantised" : "float");
    auto idx = BuildIndex(quantize);
    const std::vector<uint8_t> snapshot = Marshal(*idx);
    // An odd offset (every view is unaligned), and bytes after the region.
    std::vector<uint8_t> file(37 + snapshot.size() + 11, 0xAB);
    std::copy(snapshot.begin(), snapshot.end(), file.begin() + 37);
    std::fill(file.end() - 11, file.end(), 0xCD);
    const brindlow::testing::TempDir dir;
    const std::string path = dir.File("region");
    WriteFile(path, file);

    auto r = OpenSegmentedCompactBinaryFileRegion(path, 37, static_cast<int64_t>(snapshot.size()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::filesystem::remove(path);  // a mapped file may go; the mapping stays
    ExpectSameIndex(*idx, *r.value());
    EXPECT_EQ(MappingsOf(path), 1);
    if (quantize) {
      EXPECT_GT(r.value()->MemoryStats().mapped_bytes, 0u);
    }
    EXPECT_TRUE(r.value()->Close().ok());
    EXPECT_EQ(MappingsOf(path), 0);
  }
}

// An index opened from a file views it: changes after the open go to memory
// of its own (the float delta copies what it viewed on its first insert),
// the file keeps its bytes, and searches match an index read into memory
// and changed alike. Close lets the mapping go.
TEST(SegmentedSnapshotTest, ChangesAfterAMappedOpenLeaveTheFileAlone) {
  const brindlow::testing::TempDir dir;
  const std::string path = dir.File("region");
  for (const bool quantize : {false, true}) {
    for (const size_t lead : {0, 1, 2, 3}) {  // moves every view's alignment
      SCOPED_TRACE(std::string(quantize ? "quantised" : "float") + " lead " + std::to_string(lead));
      auto idx = BuildIndex(quantize);
      const std::vector<uint8_t> snapshot = Marshal(*idx);
      std::vector<uint8_t> file(lead, 0xAB);
      file.insert(file.end(), snapshot.begin(), snapshot.end());
      WriteFile(path, file);

      auto mapped = OpenSegmentedCompactBinaryFileRegion(path, static_cast<int64_t>(lead),
                                                         static_cast<int64_t>(snapshot.size()));
      ASSERT_TRUE(mapped.ok()) << mapped.error().message();
      auto loaded = UnmarshalSegmentedCompactBinary(SnapshotView{nullptr, snapshot});
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      ExpectSameIndex(*loaded.value(), *mapped.value());

      // The delta holds 1120..1129; the sealed segments the IDs below.
      const auto fresh = RandomVectors(3, kDim, 13);
      for (SegmentedIndex* x : {mapped.value().get(), loaded.value().get()}) {
        ASSERT_TRUE(x->AddVector(1122, fresh[0]).ok());
        ASSERT_TRUE(x->AddVector(7000, fresh[1]).ok());
        ASSERT_TRUE(x->AddVector(1020, fresh[2]).ok());
        x->DeleteVector(1127);
        x->DeleteVector(1010);
      }
      ExpectSameIndex(*loaded.value(), *mapped.value());
      EXPECT_EQ(Marshal(*mapped.value()), Marshal(*loaded.value()));
      std::ifstream in(path, std::ios::binary);
      const std::vector<uint8_t> after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(after, file);

      EXPECT_EQ(MappingsOf(path), 1);
      EXPECT_TRUE(mapped.value()->Close().ok());
      EXPECT_EQ(MappingsOf(path), 0);
      EXPECT_TRUE(loaded.value()->Close().ok());
    }
  }
}

// Twenty quantised sealed segments of two 24-dimensional +-1 vectors each,
// routed: ten hold only the query's sign pattern, ten only a pattern six bits
// away, except segment 10 (IDs 20, 21), whose first vector matches and whose
// second does not. A search with a large k returns exactly the IDs of the
// segments it visited.
std::unique_ptr<SegmentedIndex> BuildRoutedIndex() {
  Options o;
  o.segment_routing = true;
  o.quantize_segments = true;
  auto idx = NewSegmentedIndex(o, 2);
  auto vec = [](bool far) {
    std::vector<double> v(24, 1.0);
    if (far) {
      for (size_t b : {1, 4, 9, 13, 17, 22}) v[b] = -1.0;
    }
    return v;
  };
  for (int64_t id = 0; id < 40; ++id) {
    const bool far = id == 21 || id >= 22;
    EXPECT_TRUE(idx->AddVector(id, vec(id < 20 ? false : far)).ok());
  }
  EXPECT_EQ(idx->SegmentCount(), 20);
  return idx;
}

std::set<int64_t> VisitedIDs(SegmentedIndex& idx) {
  std::vector<Neighbor> out;
  EXPECT_TRUE(idx.Search(std::vector<double>(24, 1.0), {.k = 1000}, out).ok());
  std::set<int64_t> ids;
  for (const Neighbor& n : out) ids.insert(n.id);
  return ids;
}

TEST(SegmentedSnapshotTest, OpenedSnapshotRoutesLikeTheLoadedIndex) {
  struct Case {
    const char* name;
    bool mapped;               // opened from a file region, else from bytes
    bool delete_before_search;  // a tombstone lands before the first search
  };
  const Case cases[] = {
      {"bytes", false, false},
      {"file region", true, false},
      {"bytes, delete first", false, true},
      {"file region, delete first", true, true},
  };
  const brindlow::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = BuildRoutedIndex();
    const std::vector<uint8_t> bytes = Marshal(*loaded);
    std::unique_ptr<SegmentedIndex> opened;
    if (c.mapped) {
      const std::string path = dir.File("routed");
      WriteFile(path, bytes);
      auto r = OpenSegmentedCompactBinaryFileRegion(path, 0, static_cast<int64_t>(bytes.size()));
      ASSERT_TRUE(r.ok()) << r.error().message();
      opened = std::move(r).value();
    } else {
      auto r = UnmarshalSegmentedCompactBinary(bytes);
      ASSERT_TRUE(r.ok()) << r.error().message();
      opened = std::move(r).value();
    }
    opened->SetSegmentRouting(true);  // the compact form keeps no flags
    std::set<int64_t> want;
    for (int64_t id = 0; id < 22; ++id) want.insert(id);
    if (c.delete_before_search) {
      // Segment 10's matching vector goes, yet the signatures are those of
      // the index as it was sealed, so the segment is still visited.
      loaded->DeleteVector(20);
      opened->DeleteVector(20);
      want.erase(20);
    }
    EXPECT_EQ(VisitedIDs(*loaded), want);
    EXPECT_EQ(VisitedIDs(*opened), want);
    EXPECT_TRUE(opened->Close().ok());
  }
}

// The first routed searches after an open race to compute the pending
// signatures: each must see them whole.
TEST(SegmentedSnapshotTest, ConcurrentFirstRoutedSearches) {
  auto loaded = BuildRoutedIndex();
  const std::set<int64_t> want = VisitedIDs(*loaded);
  auto r = UnmarshalSegmentedCompactBinary(Marshal(*loaded));
  ASSERT_TRUE(r.ok()) << r.error().message();
  SegmentedIndex& opened = *r.value();
  opened.SetSegmentRouting(true);
  std::vector<std::set<int64_t>> seen(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < seen.size(); ++t) {
    threads.emplace_back([&, t] { seen[t] = VisitedIDs(opened); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, want);
  EXPECT_TRUE(opened.Close().ok());
}

TEST(SegmentedSnapshotTest, RoundTripThroughJson) {
  Options flags;
  flags.segment_routing = true;
  flags.diversified_pruning = true;
  flags.metric = "l2";
  flags.m = 12;
  for (const bool quantize : {false, true}) {
    SCOPED_TRACE(quantize ? "quantised" : "float");
    auto idx = BuildIndex(quantize, flags);
    auto text = idx->MarshalBinary();
    ASSERT_TRUE(text.ok()) << text.error().message();
    auto r = UnmarshalSegmentedBinary(text.value());
    ASSERT_TRUE(r.ok()) << r.error().message();
    // JSON brings quantised segments back as floats: the hits move, the
    // kept flag still reports inexact distances.
    ExpectSameIndex(*idx, *r.value(), /*sameSearches=*/!quantize);
    EXPECT_EQ(r.value()->ExactDistances(), !quantize);
    EXPECT_EQ(r.value()->segment_max_nodes(), 40);
    // Every option survives: the loaded index writes the same text (a
    // quantised segment reads back as floats of its decoded values).
    auto again = r.value()->MarshalBinary();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), text.value());
  }
}

TEST(SegmentedSnapshotTest, EmptyIndexIs154Bytes) {
  auto idx = NewSegmentedIndex({}, 0);
  const std::vector<uint8_t> bytes = Marshal(*idx);
  ASSERT_EQ(bytes.size(), 154u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "BRSEG002");
  EXPECT_EQ(Get64(bytes, 40), kDefaultSegmentMaxNodes);
  EXPECT_EQ(Get64(bytes, 56), 0);  // no sealed segment
  EXPECT_EQ(Get64(bytes, 64), 82);  // the empty delta's size

  auto r = UnmarshalSegmentedCompactBinary(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value()->SegmentCount(), 0);
  EXPECT_EQ(r.value()->Stats().nodes, 0);
  std::vector<Neighbor> hits;
  EXPECT_TRUE(r.value()->Search(std::vector<double>(4, 0.5), {.k = 3}, hits).ok());
  EXPECT_TRUE(hits.empty());
  ASSERT_TRUE(r.value()->AddVector(1, std::vector<double>(4, 0.5)).ok());
  EXPECT_EQ(r.value()->SegmentCount(), 1);
}

// An empty delta may name any dimension; it is unset, and the loaded index
// takes inserts of any first dimension and writes itself back.
TEST(SegmentedSnapshotTest, EmptyDeltaNamesNoDimension) {
  auto idx = NewSegmentedIndex({}, 0);
  std::vector<uint8_t> bytes = Marshal(*idx);
  Patch64(bytes, 72 + 8, int64_t{1} << 61);  // the delta's dimension word
  auto text = idx->MarshalBinary();
  ASSERT_TRUE(text.ok());
  std::string json = *text;
  const size_t at = json.find(R"("dimension":0)");
  ASSERT_NE(at, std::string::npos) << json;
  json.replace(at, 13, R"("dimension":2305843009213693952)");

  std::vector<std::pair<std::string, SegmentedIndexResult>> loaded;
  loaded.emplace_back("compact", UnmarshalSegmentedCompactBinary(bytes));
  loaded.emplace_back("json", UnmarshalSegmentedBinary(json));
  for (auto& [name, r] : loaded) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r.value()->AddVector(1, std::vector<double>{1, 2, 3}).ok());
    ASSERT_TRUE(r.value()->AddVector(2, std::vector<double>{3, 2, 1}).ok());
    EXPECT_EQ(r.value()->Stats().nodes, 2);
    EXPECT_TRUE(r.value()->MarshalBinary().ok());
    EXPECT_FALSE(Marshal(*r.value()).empty());
  }
}

// Members nobody reads, at the top, in the options or in a segment, may
// nest as deep as a hostile file likes: a refusal, never a stack overflow.
TEST(SegmentedSnapshotTest, DeepNestingIsRefused) {
  auto idx = NewSegmentedIndex({}, 2);
  for (int64_t id = 0; id < 3; id++) ASSERT_TRUE(idx->AddVector(id, std::vector<double>{double(id), 1}).ok());
  auto text = idx->MarshalBinary();
  ASSERT_TRUE(text.ok());
  const std::string deep = R"("x":)" + std::string(66000, '[') + std::string(66000, ']') + ",";
  for (const std::string after : {"{", R"("options":{)", R"("delta":{)", R"("segments":[{)"}) {
    SCOPED_TRACE(after);
    std::string json = *text;
    const size_t at = json.find(after);
    ASSERT_NE(at, std::string::npos) << json;
    json.insert(at + after.size(), deep);
    auto got = UnmarshalSegmentedBinary(json);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrJsonTooDeep)) << got.error().message();
  }
}

// An index created without m, ef_construction and ef_search stores them as 0 or
// less; its reader takes them as unset instead of refusing its own output.
TEST(SegmentedSnapshotTest, UnsetBeamSettingsRoundTrip) {
  Options o;
  o.m = 0;
  o.ef_construction = -1;
  o.ef_search = 0;
  auto idx = NewSegmentedIndex(o, 20);
  ASSERT_TRUE(idx->AddBatch32(Batch(RandomVectors(30, kDim, 3), 0)).ok());
  const std::vector<uint8_t> bytes = Marshal(*idx);
  EXPECT_EQ(Get64(bytes, 16), -1);
  auto r = UnmarshalSegmentedCompactBinary(bytes);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ExpectSameIndex(*idx, *r.value());
  ASSERT_TRUE(r.value()->AddBatch32(Batch(RandomVectors(30, kDim, 4), 100)).ok());
}

// One segment blob of an GraphIndex with n vectors of dimension dim.
std::vector<uint8_t> SegmentBlob(size_t n, size_t dim, int64_t first_id, bool quantize = false) {
  GraphIndex s({}, 0);
  for (size_t i = 0; i < n; ++i) {
    auto v = RandomVectors(1, dim, static_cast<uint32_t>(i + 1))[0];
    EXPECT_TRUE(s.AddVector(first_id + static_cast<int64_t>(i), v).ok());
  }
  if (quantize) {
    EXPECT_TRUE(s.Quantize().ok());
  }
  auto r = MarshalCompactBinary(s);
  EXPECT_TRUE(r.ok());
  return r.value();
}

// A "BRSEG002" stream from its parts.
std::vector<uint8_t> Stream(const std::vector<std::vector<uint8_t>>& sealed, const std::vector<uint8_t>& delta,
                            int64_t delta_nodes) {
  std::vector<uint8_t> b = {'B', 'R', 'S', 'E', 'G', '0', '0', '2'};
  for (int64_t w : {int64_t{16}, int64_t{64}, int64_t{32}, int64_t{42}, int64_t{100}, delta_nodes,
                    static_cast<int64_t>(sealed.size())}) {
    Put64(b, w);
  }
  for (const auto* blob : [&] {
         std::vector<const std::vector<uint8_t>*> all;
         for (const auto& s : sealed) all.push_back(&s);
         all.push_back(&delta);
         return all;
       }()) {
    Put64(b, static_cast<int64_t>(blob->size()));
    b.insert(b.end(), blob->begin(), blob->end());
  }
  return b;
}

TEST(SegmentedSnapshotTest, DamagedInputs) {
  // A float segment of 5, then a delta of 3 (quantised: the mapped case).
  auto idx = NewSegmentedIndex({}, 5);
  ASSERT_TRUE(idx->AddBatch32(Batch(RandomVectors(8, kDim, 21), 0)).ok());
  ASSERT_TRUE(idx->EnableSegmentQuantization().ok());
  const std::vector<uint8_t> good = Marshal(*idx);

  auto with = [&](size_t at, int64_t v) {
    std::vector<uint8_t> b = good;
    Patch64(b, at, v);
    return b;
  };
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + n); };
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0);
  std::vector<uint8_t> bad_magic = good;
  bad_magic[7] = '1';
  std::vector<uint8_t> bad_segment = good;
  bad_segment[72] = 'X';  // the first segment's own magic

  const std::string segment_too_long = "unexpected EOF";
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  std::vector<Case> cases = {
      {"short magic", cut(5), "invalid compact segmented ANN magic"},
      {"wrong magic", bad_magic, "invalid compact segmented ANN magic"},
      {"magic only", cut(8), "EOF"},
      {"cut inside M", cut(12), "unexpected EOF"},
      {"cut before SegmentCount", cut(56), "EOF"},
      {"cut inside SegmentCount", cut(60), "unexpected EOF"},
      {"M of 2^40", with(8, int64_t{1} << 40), "invalid compact segmented ANN header"},
      {"SegmentMaxNodes 0", with(40, 0), "invalid compact segmented ANN header"},
      {"DeltaNodes -1", with(48, -1), "invalid compact segmented ANN header"},
      {"SegmentCount -1", with(56, -1), "invalid compact segmented ANN header"},
      {"SegmentCount beyond the data", with(56, static_cast<int64_t>(good.size()) + 1),
       "invalid compact segmented ANN header"},
      {"cut before the first size", cut(64), "EOF"},
      {"cut inside the first size", cut(69), "unexpected EOF"},
      {"segment size beyond the data", with(64, static_cast<int64_t>(good.size())), segment_too_long},
      {"cut inside the delta", cut(good.size() - 1), "unexpected EOF"},
      {"segment that does not decode", bad_segment, ErrUnsupportedSnapshotEncoding.message()},
      {"trailing byte", trailing, "invalid compact segmented ANN delta"},
      {"DeltaNodes one more", with(48, 4), "invalid compact segmented ANN delta"},
      {"SegmentCount one more", with(56, 2), "EOF"},
      {"quantised delta", Stream({}, SegmentBlob(3, 4, 0, true), 3), "invalid compact segmented ANN delta"},
      {"segments of two dimensions", Stream({SegmentBlob(3, 4, 0)}, SegmentBlob(2, 6, 10), 2),
       "invalid compact segmented ANN header"},
  };
  // A sealed segment of 3 x 4 (IDs 0, 1, 2) damaged inside: the region
  // reader checks these through the file, the byte reader in memory.
  for (const bool quantize : {false, true}) {
    const size_t ids_at = 74 + (quantize ? 8 * 4 : 0);
    const size_t tomb_at = ids_at + 3 * 8;
    const size_t offsets_at = tomb_at + 3 + 3 * 4 * (quantize ? 1 : 4);
    auto damaged = [&](const char* what, auto patch, const char* want) {
      std::vector<uint8_t> blob = SegmentBlob(3, 4, 0, quantize);
      patch(blob);
      cases.push_back({what, Stream({blob}, SegmentBlob(2, 4, 10), 2), want});
    };
    damaged("neighbour beyond the nodes", [](auto& b) { b[b.size() - 4] = 3; }, "invalid compact ANN v4 neighbor");
    damaged("negative neighbour", [](auto& b) { b[b.size() - 1] = 0x80; }, "invalid compact ANN v4 neighbor");
    damaged("tombstone of 2", [&](auto& b) { b[tomb_at + 1] = 2; }, "invalid compact ANN v4 tombstone");
    damaged("duplicate ID", [&](auto& b) { Patch64(b, ids_at + 16, 0); }, "duplicate compact ANN v4 ID");
    damaged("first offset not 0", [&](auto& b) { Patch64(b, offsets_at, 1); },
            "invalid compact ANN v4 first adjacency offset");
    damaged("offsets going down", [&](auto& b) { Patch64(b, offsets_at + 8, Get64(b, offsets_at + 16) + 1); },
            "invalid compact ANN v4 adjacency offsets");
  }

  const brindlow::testing::TempDir dir;
  const std::string path = dir.File("damaged");
  const int threads = ThreadCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UnmarshalSegmentedCompactBinary(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
    if (c.want == "EOF") {
      EXPECT_TRUE(r.error().Is(ErrEOF));
    }
    if (c.want == "unexpected EOF") {
      EXPECT_TRUE(r.error().Is(ErrUnexpectedEOF));
    }

    // The same inside a file region; nothing stays mapped or running.
    std::vector<uint8_t> file(5, 0);
    file.insert(file.end(), c.bytes.begin(), c.bytes.end());
    file.push_back(0);
    WriteFile(path, file);
    auto m = OpenSegmentedCompactBinaryFileRegion(path, 5, static_cast<int64_t>(c.bytes.size()));
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message(), c.want);
    EXPECT_EQ(MappingsOf(path), 0);
    EXPECT_EQ(ThreadCount(), threads);
  }

  // Regions outside the file.
  WriteFile(path, good);
  const int64_t n = static_cast<int64_t>(good.size());
  struct Region {
    int64_t offset, size;
  };
  for (const Region& region : {Region{1, n}, Region{0, n + 1}, Region{n + 1, 0}, Region{-1, 8}, Region{0, -1}}) {
    SCOPED_TRACE(::testing::Message() << region.offset << "+" << region.size);
    auto m = OpenSegmentedCompactBinaryFileRegion(path, region.offset, region.size);
    ASSERT_FALSE(m.ok());
    EXPECT_TRUE(m.error().Is(ErrUnexpectedEOF));
    EXPECT_EQ(MappingsOf(path), 0);
  }
  WriteFile(path, {});
  auto empty = OpenSegmentedCompactBinaryFileRegion(path, 0, 0);
  ASSERT_FALSE(empty.ok());
  EXPECT_TRUE(empty.error().Is(ErrSnapshotFileSize));
  EXPECT_EQ(ThreadCount(), threads);
}

// A sealed segment whose IDs, offsets and lists span several pieces of the
// reads that check them: a damage anywhere in them is found, and the
// undamaged file opens whole.
TEST(SegmentedSnapshotTest, ChecksReachAcrossReadPieces) {
  constexpr size_t kNodes = 12000;  // 96 KB of IDs and of offsets, lists beyond
  const std::vector<uint8_t> blob = SegmentBlob(kNodes, 2, 0);
  const size_t ids_at = 74;
  const size_t offsets_at = ids_at + 9 * kNodes + 4 * 2 * kNodes;
  const std::vector<uint8_t> delta = SegmentBlob(2, 2, kNodes + 10);
  const brindlow::testing::TempDir dir;
  const std::string path = dir.File("large");
  auto open = [&](const std::vector<uint8_t>& segment) {
    const std::vector<uint8_t> stream = Stream({segment}, delta, 2);
    WriteFile(path, stream);
    return OpenSegmentedCompactBinaryFileRegion(path, 0, static_cast<int64_t>(stream.size()));
  };
  auto whole = open(blob);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_EQ(whole.value()->Stats().nodes, static_cast<int64_t>(kNodes + 2));
  EXPECT_TRUE(whole.value()->Close().ok());

  struct Case {
    const char* name;
    size_t at;
    int64_t value;
    const char* want;
  };
  const size_t last_slot_at = blob.size() - 8;  // two slots, as one word
  const Case cases[] = {
      {"ID out of order late", ids_at + 8 * 11000, 5, "duplicate compact ANN v4 ID"},
      {"offset going down late", offsets_at + 8 * 11000, 0, "invalid compact ANN v4 adjacency offsets"},
      {"slot beyond the nodes at the end", last_slot_at, int64_t{kNodes} << 32, "invalid compact ANN v4 neighbor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> damaged = blob;
    Patch64(damaged, c.at, c.value);
    auto r = open(damaged);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Takes at most limit bytes in all, then fewer than given without an error.
class LimitedSink final : public ByteSink {
 public:
  explicit LimitedSink(uint64_t limit) : limit_(limit) {}
  WriteOutcome Write(std::span<const uint8_t> data) override {
    const uint64_t n = std::min<uint64_t>(data.size(), limit_ - taken_);
    taken_ += n;
    return {n, {}};
  }

 private:
  uint64_t limit_;
  uint64_t taken_ = 0;
};

TEST(SegmentedSnapshotTest, WriterReportsShortWritesAndClosedIndex) {
  auto idx = BuildIndex(true);
  const uint64_t total = Marshal(*idx).size();
  for (const uint64_t limit : {uint64_t{0}, uint64_t{10}, uint64_t{64}, uint64_t{70}, uint64_t{500}, total - 1}) {
    SCOPED_TRACE(limit);
    LimitedSink sink(limit);
    const WriteOutcome o = idx->WriteSegmentedCompactBinary(sink);
    EXPECT_TRUE(o.err.Is(ErrShortWrite)) << o.err.message();
    EXPECT_EQ(o.n, limit);
  }
  ASSERT_TRUE(idx->Close().ok());
  EXPECT_TRUE(idx->MarshalSegmentedCompactBinary().error().Is(ErrIndexClosed));
  EXPECT_TRUE(idx->MarshalBinary().error().Is(ErrIndexClosed));
}

std::string AnnJson(size_t n, size_t dim, int64_t first_id) {
  GraphIndex s({}, 0);
  for (size_t i = 0; i < n; ++i) {
    EXPECT_TRUE(s.AddVector(first_id + static_cast<int64_t>(i), RandomVectors(1, dim, static_cast<uint32_t>(i + 7))[0]).ok());
  }
  return MarshalBinary(s).value();
}

TEST(SegmentedSnapshotTest, JsonMembersFollowGoRules) {
  const std::string seg = AnnJson(3, 4, 0), delta = AnnJson(2, 4, 10);
  // Names match case-insensitively, unknown members are ignored, null leaves
  // a value alone and the last duplicate wins.
  const std::string text = R"({"Version":1,"OPTIONS":{"m":8,"efsearch":null,"Metric":"cosine","quantizesegments":true},)"
                           R"("extra":[1,{"a":2}],"segment_max_nodes":7,"segment_max_nodes":5,"Delta_Nodes":2,)"
                           R"("segments":[)" + seg + R"(],"delta":)" + delta + "}";
  auto r = UnmarshalSegmentedBinary(text);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value()->segment_max_nodes(), 5);
  EXPECT_EQ(r.value()->SegmentCount(), 2);
  EXPECT_EQ(r.value()->Stats().nodes, 5);
  EXPECT_FALSE(r.value()->ExactDistances());  // quantize_segments came through
  auto again = r.value()->MarshalBinary();
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again.value().find(R"("options":{"M":8,"EfConstruction":0,"EfSearch":0,"Seed":0,)"
                               R"("QuantizeSegments":true,"SegmentRouting":false,"Metric":"cosine",)"),
            std::string::npos)
      << again.value();
}

TEST(SegmentedSnapshotTest, DamagedJson) {
  const std::string seg = AnnJson(3, 4, 0), delta = AnnJson(2, 4, 10), wide = AnnJson(2, 6, 20);
  auto doc = [](const std::string& version, const std::string& max_nodes, const std::string& delta_nodes,
                const std::string& segments, const std::string& delta) {
    return R"({"version":)" + version + R"(,"options":{"M":16},"segment_max_nodes":)" + max_nodes +
           R"(,"delta_nodes":)" + delta_nodes + R"(,"segments":)" + segments + R"(,"delta":)" + delta + "}";
  };
  ASSERT_TRUE(UnmarshalSegmentedBinary(doc("1", "10", "2", "[" + seg + "]", delta)).ok());
  std::string bad_seg = seg;
  bad_seg.replace(bad_seg.find(R"("version":1)"), 11, R"("version":3)");

  struct Case {
    const char* name;
    std::string text;
    std::string want;  // empty: any JSON syntax or type error
  };
  const Case cases[] = {
      {"not JSON", "{", ""},
      {"segments not an array", doc("1", "10", "2", "5", delta), ""},
      {"fractional M", R"({"version":1,"options":{"M":1.5}})", ""},
      {"version 2", doc("2", "10", "2", "[" + seg + "]", delta), "invalid segmented ANN snapshot"},
      {"segment_max_nodes 0", doc("1", "0", "2", "[" + seg + "]", delta), "invalid segmented ANN snapshot"},
      {"delta_nodes -1", doc("1", "10", "-1", "[" + seg + "]", delta), "invalid segmented ANN snapshot"},
      {"delta_nodes wrong", doc("1", "10", "3", "[" + seg + "]", delta), "invalid segmented ANN delta count"},
      {"segment of another version", doc("1", "10", "2", "[" + bad_seg + "]", delta), "unsupported ANN snapshot version 3"},
      {"null segment", doc("1", "10", "2", "[null]", delta), "unsupported ANN snapshot version 0"},
      {"two dimensions", doc("1", "10", "2", "[" + seg + "]", wide), "invalid segmented ANN snapshot"},
  };
  const int threads = ThreadCount();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = UnmarshalSegmentedBinary(c.text);
    ASSERT_FALSE(r.ok());
    if (c.want.empty()) {
      EXPECT_TRUE(r.error().Is(ErrInvalidJSON)) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    EXPECT_EQ(ThreadCount(), threads);
  }
}

// Every write that succeeds reads back, whatever the inserts do meanwhile.
TEST(SegmentedSnapshotTest, WritesDuringInsertsReadBack) {
  auto idx = NewSegmentedIndex({}, 50);
  const auto data = RandomVectors(7, kDim, 5);
  std::atomic<bool> done{false};
  std::thread inserter([&] {
    for (int64_t next = 0; next < 700; next += 7) EXPECT_TRUE(idx->AddBatch32(Batch(data, next)).ok());
    done.store(true);
  });
  struct Join {
    std::thread& t;
    ~Join() { t.join(); }
  } join{inserter};
  int writes = 0;
  while (!done.load() || writes < 5) {
    auto bytes = idx->MarshalSegmentedCompactBinary();
    ASSERT_TRUE(bytes.ok()) << bytes.error().message();
    auto r = UnmarshalSegmentedCompactBinary(std::move(bytes.value()));
    ASSERT_TRUE(r.ok()) << r.error().message();
    auto text = idx->MarshalBinary();
    ASSERT_TRUE(text.ok());
    auto j = UnmarshalSegmentedBinary(text.value());
    ASSERT_TRUE(j.ok()) << j.error().message();
    ++writes;
  }
  EXPECT_GE(writes, 5);
  EXPECT_EQ(idx->Stats().nodes, 700);
}

// Observes the compaction worker where this tree has one: the JSON reader
// asks for a run, the compact reader does not.
template <typename Index>
void ExpectOnlyJsonCompacts(Index& from_json, Index& from_compact, int64_t segments) {
  if constexpr (requires(Index& i) { i.CompactionRunningForTesting(); }) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (from_json.SegmentCount() == segments && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LT(from_json.SegmentCount(), segments);
    EXPECT_EQ(from_compact.SegmentCount(), segments);
  } else {
    GTEST_SKIP() << "no background compaction in this tree";
  }
}

TEST(SegmentedSnapshotTest, OnlyTheJsonReaderRequestsCompaction) {
  // Three sealed segments whose first two fit one segment by live count.
  auto idx = NewSegmentedIndex({}, 20);
  ASSERT_TRUE(idx->AddBatch32(Batch(RandomVectors(65, kDim, 8), 0)).ok());
  for (int64_t id = 0; id < 12; ++id) {
    idx->DeleteVector(id);
    idx->DeleteVector(20 + id);
  }
  ASSERT_EQ(idx->SegmentCount(), 4);
  auto text = idx->MarshalBinary();
  ASSERT_TRUE(text.ok());
  const std::vector<uint8_t> bytes = Marshal(*idx);

  ::setenv("BRINDLOW_COMPACTION_THRESHOLD", "3", 1);
  // Nothing asks the compact reader's index for a run: its worker, started
  // by the first request, does not exist.
  const int threads = ThreadCount();
  auto from_compact = UnmarshalSegmentedCompactBinary(bytes);
  EXPECT_EQ(ThreadCount(), threads);
  auto from_json = UnmarshalSegmentedBinary(text.value());
  ::unsetenv("BRINDLOW_COMPACTION_THRESHOLD");
  ASSERT_TRUE(from_json.ok() && from_compact.ok());
  ASSERT_EQ(from_json.value()->compact_threshold(), 3);
  ExpectOnlyJsonCompacts(*from_json.value(), *from_compact.value(), 4);
}

}  // namespace
}  // namespace brindlow::ann
