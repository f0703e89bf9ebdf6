// The "BRCHK002" file, the vector-set fingerprint and the legacy JSON form.
#include "core/service/internal/ann_checkpoint.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "base/file_util.h"
#include "common/fault_file_system.h"
#include "common/file_bytes.h"
#include "common/temp_dir.h"
#include "core/storage/memory_vector_store.h"
#include "index/ann/format/segmented_snapshot.h"

namespace brindlow::core {
namespace {

using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using brindlow::testing::ReadBytes;
using brindlow::testing::TempDir;
using brindlow::testing::WriteBytes;

// Hex text that the fingerprint of an empty vector set must equal; the empty checkpoint test also
// finds it stored verbatim as the file's fingerprint field.
constexpr std::string_view kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Returns the raw 32-byte digest rather than hex, since that is what a checkpoint carries as its
// trailing signature.
std::string Sha(std::string_view bytes) {
  Sha256Sum sum = *Sha256Of(bytes);
  return std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
}
// Copies the integer's bytes in host order; the layouts built below assume the checkpoint fields
// are read the same way on this host.
std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string U64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// Signs bytes as a checkpoint: the digest of everything before it.
std::string Signed(const std::string& body) { return body + Sha(body); }

// A store of sorted vectors offering both walks and the point read.
class WalkStore final : public VectorStoreBase {
 public:
  // The map keeps IDs in std::string order, so both walks visit vectors in ascending ID order
  // however they were inserted.
  explicit WalkStore(std::map<std::string, std::vector<float>> v) : v_(std::move(v)) {}
  StoreCapabilities Capabilities() const override {
    // Declares only the two range walks and the 32-bit point read, so fingerprinting has to go
    // through those; GetVector and ListVectors report nothing.
    return {StoreCapability::kRangeByID32, StoreCapability::kRangeIDs, StoreCapability::kReadOnlyGet32};
  }
  Error UpsertVector(const index::Vector&) override { return {}; }
  Error DeleteVector(std::string_view) override { return {}; }
  Result<index::Vector> GetVector(std::string_view) const override { return index::ErrVectorNotFound; }
  std::vector<index::Vector> ListVectors() const override { return {}; }
  Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const override {
    auto it = v_.find(std::string(id));
    if (it == v_.end()) return index::ErrVectorNotFound;
    return std::make_shared<const std::vector<float>>(it->second);
  }
  // Stops as soon as the visitor returns false, the early-exit contract the fingerprint walks rely
  // on.
  Error RangeVectorsByID32(Vector32Visitor fn) const override {
    for (const auto& [id, values] : v_) {
      if (!fn(id, values)) break;
    }
    return {};
  }
  Error RangeVectorIDs(VectorIDVisitor fn) const override {
    for (const auto& entry : v_) {
      if (!fn(entry.first)) break;
    }
    return {};
  }

 private:
  std::map<std::string, std::vector<float>> v_;
};

TEST(ANNCheckpointFingerprint, TheExampleAndTheEmptySet) {
  // An empty set hashes nothing, so its fingerprint is the digest of zero bytes.
  EXPECT_EQ(VectorSetFingerprint({}), kEmptySha);
  // Encoding of one vector: 8-byte ID length, the ID, 8-byte value count, then each value as four
  // float32 bytes, so 8 + 1 + 8 + 4 = 21 bytes.
  const std::string bytes = U64(1) + "a" + U64(1) + std::string("\x00\x00\x80\x3f", 4);
  ASSERT_EQ(bytes.size(), 21u);
  const std::vector<index::Vector> one = {{"a", {1.0}, {}}};
  EXPECT_EQ(VectorSetFingerprint(one), HexSha256(*Sha256Of(bytes)));
}

// The list form, the vector walk and the ID walk with reads give one text
// for one set; values arrive rounded to float32 either way.
TEST(ANNCheckpointFingerprint, EveryWayGivesTheSameText) {
  const std::vector<index::Vector> list = {
      {"b", {0.1, 2}, {}}, {"a", {1.0 / 3, -0.0}, {}}, {"ab", {7}, {}}, {std::string("\xff", 1), {1e30}, {}}};
  std::map<std::string, std::vector<float>> stored;
  MemoryVectorStore memory;
  for (const index::Vector& v : list) {
    stored[v.id] = std::vector<float>(v.values.begin(), v.values.end());
    ASSERT_TRUE(memory.UpsertVector(v).ok());
  }
  const std::string want = VectorSetFingerprint(list);
  WalkStore walk(stored);
  // The vector walk, the ID walk with a point read per ID, and the same ID route over the memory
  // store must all produce one hex text and count.
  Result<StoreFingerprint> by_walk = FingerprintByVectorWalk(walk);
  Result<StoreFingerprint> by_ids = FingerprintByIDsThenReads(walk);
  Result<StoreFingerprint> by_memory = FingerprintByIDsThenReads(memory);
  ASSERT_TRUE(by_walk.ok() && by_ids.ok() && by_memory.ok());
  EXPECT_EQ(by_walk->hex, want);
  EXPECT_EQ(by_ids->hex, want);
  EXPECT_EQ(by_memory->hex, want);
  EXPECT_EQ(by_walk->count, 4);
  EXPECT_EQ(by_memory->count, 4);
  // One value changed changes it.
  std::vector<index::Vector> changed = list;
  // 2.0000002 is farther than half a float32 step from 2 (a step there is about 2.4e-7), so it
  // rounds to the next float32 and the fingerprint moves.
  changed[0].values[1] = 2.0000002;
  EXPECT_NE(VectorSetFingerprint(changed), want);
}

std::unique_ptr<ann::SegmentedIndex> FilledIndex(int n) {
  ann::Options options;
  options.m = 8, options.ef_construction = 32, options.ef_search = 32, options.seed = 7;
  // A segment limit of 16 nodes splits the inserted vectors across several segments, exercising
  // the segmented snapshot rather than a single graph.
  auto idx = ann::NewSegmentedIndex(options, 16);  // several sealed segments and a delta
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> d(-1, 1);
  for (int i = 1; i <= n; i++) {
    EXPECT_TRUE(idx->AddVector(i, std::vector<double>{d(rng), d(rng), d(rng), d(rng)}).ok());
  }
  return idx;
}

std::vector<IDResolverEntry> EntriesFor(int n) {
  std::vector<IDResolverEntry> out;
  // IDs run id-1001 upward with internal IDs 1.., all the same length, so string order matches
  // internal order and the entries stay sorted as the file requires.
  for (int i = 1; i <= n; i++) out.push_back({"id-" + std::to_string(1000 + i), i});
  return out;
}

TEST(ANNCheckpointFile, EmptyCheckpointIs278BytesAndLoads) {
  TempDir dir;
  auto idx = ann::NewSegmentedIndex(ann::Options{}, 0);
  // No entries and an index with no nodes: the smallest valid file.
  ASSERT_TRUE(WriteANNCheckpointFile(*FileSystem::Default(), dir.File("v"), {}, kEmptySha, {}, *idx).ok());
  const std::string file = ReadBytes(dir.File("v/ann-checkpoint.bin"));
  ASSERT_EQ(file.size(), 278u);
  // Layout traced from the offsets: 8-byte magic and 4-byte fingerprint length 64 at 0,
  // fingerprint at 12..76, entry count 0 at 76, index length 154 at 84, index at 92..246, then a
  // 32-byte digest, so 246 + 32 = 278.
  EXPECT_EQ(file.substr(0, 12), "BRCHK002" + U32(64));
  EXPECT_EQ(file.substr(12, 64), kEmptySha);
  EXPECT_EQ(file.substr(76, 16), U64(0) + U64(154));
  EXPECT_EQ(file.substr(92, 8), "BRSEG002");
  EXPECT_EQ(file.substr(246), Sha(file.substr(0, 246)));
  // The write goes through a temporary file that must be gone afterwards.
  EXPECT_FALSE(std::filesystem::exists(dir.File("v/ann-checkpoint.bin.tmp")));
  Result<ParsedANNCheckpoint> parsed = ParseANNCheckpointBinaryFile(*FileSystem::Default(), dir.File("v/ann-checkpoint.bin"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->fingerprint, kEmptySha);
  EXPECT_TRUE(parsed->entries.empty());
  EXPECT_EQ(parsed->index->Stats().nodes, 0);
  EXPECT_TRUE(parsed->index->Close().ok());
  (void)idx->Close();
}

// The index opened from the file answers as the one saved.
TEST(ANNCheckpointFile, RoundTripKeepsEntriesAndSearches) {
  TempDir dir;
  auto idx = FilledIndex(60);
  idx->DeleteVector(5);
  const std::vector<IDResolverEntry> entries = EntriesFor(60);
  // The fingerprint is only carried, not checked as a digest, so any 64 characters round-trip.
  const std::string fp(64, 'f');
  ASSERT_TRUE(WriteANNCheckpointFile(*FileSystem::Default(), dir.path(), {}, fp, entries, *idx).ok());
  Result<ParsedANNCheckpoint> parsed = ParseANNCheckpointBinaryFile(*FileSystem::Default(), dir.File("ann-checkpoint.bin"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  EXPECT_EQ(parsed->fingerprint, fp);
  EXPECT_EQ(parsed->entries, entries);
  EXPECT_EQ(parsed->index->Stats().nodes, idx->Stats().nodes);
  EXPECT_EQ(parsed->index->Stats().deleted, idx->Stats().deleted);
  std::vector<ann::Neighbor> a, b;
  // Same IDs in the same order for each query shows the reopened graph, including the tombstone on
  // 5, is used as saved.
  for (double q : {-0.5, 0.0, 0.7}) {
    const std::vector<double> query = {q, -q, q / 2, 0.1};
    ASSERT_TRUE(idx->Search(query, {.k = 5}, a).ok());
    ASSERT_TRUE(parsed->index->Search(query, {.k = 5}, b).ok());
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) EXPECT_EQ(a[i].id, b[i].id);
  }
  (void)parsed->index->Close();
  (void)idx->Close();
}

// Rebuilds a file from its parts and signs it.
struct Parts {
  // Defaults are sorted, non-empty IDs; tests change one part at a time and re-sign so only the
  // targeted rule can refuse the file.
  std::string fingerprint = std::string(64, 'a');
  std::vector<std::pair<std::string, int64_t>> entries = {{"a", 1}, {"b", 2}};
  std::string index;  // a valid "BRSEG002"
  std::string Body() const {
    // Same field order as the written file, minus the trailing digest that Signed appends.
    std::string out = "BRCHK002" + U32(static_cast<uint32_t>(fingerprint.size())) + fingerprint + U64(entries.size());
    for (const auto& [id, internal] : entries) out += U32(static_cast<uint32_t>(id.size())) + id + U64(internal);
    return out + U64(index.size()) + index;
  }
};

std::string EmptySnapshot() {
  auto idx = ann::NewSegmentedIndex(ann::Options{}, 0);
  auto bytes = idx->MarshalSegmentedCompactBinary();
  (void)idx->Close();
  return std::string(bytes->begin(), bytes->end());
}

// None of these loads, and none crashes.
TEST(ANNCheckpointFile, DamagedFilesDoNotLoad) {
  TempDir dir;
  const std::string path = dir.File("ann-checkpoint.bin");
  Parts good;
  good.index = EmptySnapshot();
  const std::string valid = Signed(good.Body());
  WriteBytes(path, valid);
  {
    Result<ParsedANNCheckpoint> ok = ParseANNCheckpointBinaryFile(*FileSystem::Default(), path);
    ASSERT_TRUE(ok.ok()) << ok.error().message();
    (void)ok->index->Close();
  }
  struct Case {
    std::string name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"cut to 39 bytes", valid.substr(0, 39)},
      {"one byte appended", valid + "x"},
      {"empty", ""},
      {"wrong magic, signed", Signed("BRCHK001" + good.Body().substr(8))},
  };
  auto with = [&](std::string name, const std::function<void(Parts&)>& change) {
    Parts p = good;
    change(p);
    cases.push_back({std::move(name), Signed(p.Body())});
  };
  // Entries must be strictly ascending with no empty ID; "a" sorts before "ab", so putting "ab"
  // first breaks the order.
  with("entries out of order", [](Parts& p) { p.entries = {{"b", 1}, {"a", 2}}; });
  with("repeated ID", [](Parts& p) { p.entries = {{"a", 1}, {"a", 2}}; });
  with("empty ID", [](Parts& p) { p.entries = {{"", 1}, {"b", 2}}; });
  with("prefix after the longer ID", [](Parts& p) { p.entries = {{"ab", 1}, {"a", 2}}; });
  // The embedded index must begin with the segmented snapshot magic and be whole.
  with("index not a segmented snapshot", [](Parts& p) { p.index.replace(0, 8, "BRSEG001"); });
  with("index cut", [](Parts& p) { p.index.pop_back(); });
  // Lengths that point past the file, re-signed so that only the length
  // checks can refuse them.
  auto patched = [&](std::string name, size_t at, const std::string& word) {
    std::string body = good.Body();
    body.replace(at, word.size(), word);
    cases.push_back({std::move(name), Signed(body)});
  };
  // Offsets in the body: 8 is the fingerprint length, 76 = 8 + 4 + 64 the entry count, 84 the
  // first ID's length.
  patched("fingerprint length past the end", 8, U32(1u << 30));
  patched("entry count past the end", 76, U64(uint64_t{1} << 40));
  patched("entry count negative", 76, U64(~uint64_t{0}));
  patched("ID length past the end", 84, U32(0xffffffffu));
  // 76 + 8 for the count, plus two entries of 4 + 1 + 8 bytes each, gives 110.
  const size_t length_at = 8 + 4 + 64 + 8 + 2 * (4 + 1 + 8);
  patched("index length past the end", length_at, U64(uint64_t{1} << 50));
  // Declares the index one byte short, leaving a stray byte before the digest that the parser must
  // not accept.
  patched("index length short of the digest", length_at, U64(good.index.size() - 1));
  // Every single byte before the digest changed.
  for (size_t i = 0; i + 32 < valid.size(); i++) {
    std::string b = valid;
    b[i] ^= 0x5a;
    cases.push_back({"byte " + std::to_string(i), b});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path, c.bytes);
    Result<ParsedANNCheckpoint> parsed = ParseANNCheckpointBinaryFile(*FileSystem::Default(), path);
    EXPECT_FALSE(parsed.ok());
    if (parsed.ok()) (void)parsed->index->Close();
  }
  // A missing file reports ErrNotExist, apart from damage, which lets the service stay silent when
  // there is no checkpoint.
  EXPECT_TRUE(ParseANNCheckpointBinaryFile(*FileSystem::Default(), dir.File("none")).error().Is(ErrNotExist));
}

// Random cuts and byte changes, re-signed so that they reach the inner
// readers, never crash the parser.
TEST(ANNCheckpointFile, RandomDamageNeverCrashes) {
  TempDir dir;
  const std::string path = dir.File("ann-checkpoint.bin");
  auto idx = FilledIndex(40);
  ASSERT_TRUE(WriteANNCheckpointFile(*FileSystem::Default(), dir.path(), {}, std::string(64, '0'), EntriesFor(40), *idx).ok());
  (void)idx->Close();
  const std::string valid = ReadBytes(path);
  // Drops the 32-byte digest so each round can damage the body and decide afresh whether to sign
  // it.
  const std::string body = valid.substr(0, valid.size() - 32);
  std::mt19937 rng(11);
  int loaded = 0;
  for (int round = 0; round < 300; round++) {
    std::string b = body;
    // Even rounds cut the body to a random length; odd rounds overwrite one to four random bytes.
    if (round % 2 == 0) {
      b.resize(std::uniform_int_distribution<size_t>(0, b.size())(rng));
    } else {
      for (int k = 0; k < 1 + round % 4; k++) {
        b[std::uniform_int_distribution<size_t>(0, b.size() - 1)(rng)] = static_cast<char>(rng());
      }
    }
    // Every third round is left unsigned and must fail the digest; the rest are signed so the
    // damage reaches the entry and index readers.
    WriteBytes(path, round % 3 == 0 ? b : Signed(b));
    Result<ParsedANNCheckpoint> parsed = ParseANNCheckpointBinaryFile(*FileSystem::Default(), path);
    if (parsed.ok()) {
      // Anything that parses must still search and close without crashing.
      loaded++;
      std::vector<ann::Neighbor> hits;
      (void)parsed->index->Search(std::vector<double>{0, 0, 0, 0}, {.k = 3}, hits);
      (void)parsed->index->Close();
    }
  }
  // Changes inside the graph's payload may still read back; a cut never.
  EXPECT_LT(loaded, 150);
}

// A failed write leaves the previous checkpoint and no temporary file.
TEST(ANNCheckpointFile, FailedWriteKeepsThePreviousFile) {
  // One fault per step of the write: directory creation, opening, writing (including a 3-byte
  // ENOSPC short write), reading the temp file back, syncing, closing and renaming it over the old
  // file.
  const std::vector<std::pair<std::string, brindlow::testing::Fault>> cases = {
      {"directory", {.op = FileOp::kCreateDirectories}},
      {"open", {.op = FileOp::kOpen, .path = "ann-checkpoint.bin.tmp"}},
      {"write", {.op = FileOp::kWrite, .path = "ann-checkpoint.bin.tmp"}},
      {"short write", {.op = FileOp::kWrite, .path = "ann-checkpoint.bin.tmp", .errnum = ENOSPC, .written = 3}},
      {"read back", {.op = FileOp::kRead, .path = "ann-checkpoint.bin.tmp"}},
      {"sync", {.op = FileOp::kSync, .path = "ann-checkpoint.bin.tmp"}},
      {"close", {.op = FileOp::kClose, .path = "ann-checkpoint.bin.tmp"}},
      {"rename", {.op = FileOp::kRename, .path = "ann-checkpoint.bin.tmp"}},
  };
  auto idx = FilledIndex(20);
  for (const auto& [name, fault] : cases) {
    SCOPED_TRACE(name);
    TempDir dir;
    FaultFileSystem fs;
    // The first write happens before any fault is injected, giving a previous file to keep.
    ASSERT_TRUE(WriteANNCheckpointFile(fs, dir.path(), {}, std::string(64, '1'), EntriesFor(3), *idx).ok());
    const std::string before = ReadBytes(dir.File("ann-checkpoint.bin"));
    fs.Inject(fault);
    // A different fingerprint and 20 entries make the attempted file differ, so an unchanged file
    // proves the old bytes survived.
    EXPECT_FALSE(WriteANNCheckpointFile(fs, dir.path(), {}, std::string(64, '2'), EntriesFor(20), *idx).ok());
    EXPECT_EQ(ReadBytes(dir.File("ann-checkpoint.bin")), before);
    EXPECT_FALSE(std::filesystem::exists(dir.File("ann-checkpoint.bin.tmp")));
  }
  (void)idx->Close();
}

TEST(ANNCheckpointFile, LegacyJSONForm) {
  auto idx = FilledIndex(10);
  const std::string index_json = *idx->MarshalBinary();
  (void)idx->Close();
  // The older form is one JSON object with version 1, the fingerprint, an ID-to-internal map and
  // the index's own marshalled form.
  const std::string json = R"({"version":1,"fingerprint":"abc","ids":{"x":1,"y":2},"index":)" + index_json + "}";
  Result<LegacyANNCheckpoint> legacy = ParseLegacyANNCheckpoint(json);
  ASSERT_TRUE(legacy.ok()) << legacy.error().message();
  EXPECT_EQ(legacy->fingerprint, "abc");
  EXPECT_EQ(legacy->ids.size(), 2u);
  EXPECT_EQ(legacy->ids.at("y"), 2);
  EXPECT_EQ(legacy->index->Stats().nodes, 10);
  (void)legacy->index->Close();
  // Refused: an unknown version, no index, an index of an unknown version, and text cut short.
  for (const std::string& bad : {R"({"version":2,"fingerprint":"abc","ids":{},"index":)" + index_json + "}",
                                 std::string(R"({"version":1,"fingerprint":"abc","ids":{}})"),
                                 std::string(R"({"version":1,"fingerprint":"abc","ids":{},"index":{"version":9}})"),
                                 std::string("{")}) {
    Result<LegacyANNCheckpoint> refused = ParseLegacyANNCheckpoint(bad);
    EXPECT_FALSE(refused.ok()) << bad.substr(0, 60);
    if (refused.ok()) (void)refused->index->Close();
  }
}

}  // namespace
}  // namespace brindlow::core
