// "locations.idx": save, load, every check that makes an open replay instead,
// the save's failures and the rebuild.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "common/fault_file_system.h"
#include "common/file_bytes.h"
#include "common/temp_dir.h"
#include "core/storage/segment_vector_store.h"
#include "index/vector_index.h"

namespace brindlow::core {
namespace {

using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using brindlow::testing::ReadBytes;
using brindlow::testing::TempDir;
using brindlow::testing::WriteBytes;

const std::string kSeg1 = "segment-00000000000000000001.dat";
const std::string kSeg2 = "segment-00000000000000000002.dat";
const std::string kSeg3 = "segment-00000000000000000003.dat";

index::Vector Vec(std::string id, std::vector<double> values) { return index::Vector{std::move(id), std::move(values), {}}; }

std::shared_ptr<SegmentVectorStore> MustOpen(const std::string& dir, uint64_t capacity, FileSystem* fs = nullptr) {
  Result<std::shared_ptr<SegmentVectorStore>> s =
      NewSegmentVectorStore(dir, {.location_capacity = capacity, .file_system = fs});
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : nullptr;
}

std::string Sha(std::string_view bytes) {
  Sha256Sum sum = *Sha256Of(bytes);
  return std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
}

std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string U64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

std::string Entry(std::string_view id, uint32_t segment, uint64_t offset, uint32_t length) {
  return U32(static_cast<uint32_t>(id.size())) + std::string(id) + U32(segment) + U64(offset) + U32(length);
}

// Every live vector of the store by ID.
std::map<std::string, std::vector<double>> Contents(const SegmentVectorStore& s) {
  std::map<std::string, std::vector<double>> out;
  for (index::Vector& v : s.ListVectors()) out[v.id] = std::move(v.values);
  return out;
}

// A store of three segments holding a (updated), c and d, b deleted.
void Fill(SegmentVectorStore& s) {
  ASSERT_TRUE(s.UpsertVectors(std::vector<index::Vector>{Vec("a", {1, 2}), Vec("b", {3, 4})}).ok());
  ASSERT_TRUE(s.UpsertVectors(std::vector<index::Vector>{Vec("c", {5, 6}), Vec("a", {7, 8})}).ok());
  ASSERT_TRUE(s.UpsertVector(Vec("d", {9, 10})).ok());
  ASSERT_TRUE(s.DeleteVector("b").ok());
}

const std::map<std::string, std::vector<double>> kFilled = {
    {"a", {7, 8}}, {"c", {5, 6}}, {"d", {9, 10}}};

class RecoveryIndexModes : public ::testing::TestWithParam<uint64_t> {};

INSTANTIATE_TEST_SUITE_P(Modes, RecoveryIndexModes, ::testing::Values(0, 64),
                         [](const auto& info) { return info.param == 0 ? "Memory" : "Table"; });

// The saved bytes follow the layout, from either location mode, and a
// memory-mode open installs them without reading any segment but the newest
// (which the delta-log check reads).
TEST_P(RecoveryIndexModes, SaveWritesTheLayoutAndAMemoryOpenLoadsIt) {
  TempDir dir;
  {
    auto s = MustOpen(dir.path(), GetParam());
    Fill(*s);
    EXPECT_EQ(s->Capabilities().Has(StoreCapability::kRecoveryIndex), true);
    ASSERT_TRUE(s->SaveRecoveryIndex().ok());
  }
  const std::string file = ReadBytes(dir.File("locations.idx"));
  const std::vector<std::string> segments = {kSeg1, kSeg2, "segment-00000000000000000003.dat",
                                             "segment-00000000000000000004.dat"};
  std::string head = "BRLOC001" + Sha(ReadBytes(dir.File("manifest.json"))) + U32(4);
  for (const std::string& name : segments) head += Sha(ReadBytes(dir.File(name)));
  head += U64(3);
  ASSERT_GT(file.size(), head.size() + 32);
  EXPECT_EQ(file.substr(0, head.size()), head);
  EXPECT_EQ(file.substr(file.size() - 32), Sha(file.substr(0, file.size() - 32)));
  // Three entries of one-byte IDs: 21 bytes each.
  EXPECT_EQ(file.size(), head.size() + 3 * 21 + 32);
  EXPECT_FALSE(std::filesystem::exists(dir.File("locations.idx.tmp")));

  FaultFileSystem fs;
  auto s = MustOpen(dir.path(), 0, &fs);
  EXPECT_TRUE(s->RecoveryIndexLoaded());
  EXPECT_EQ(fs.Count(FileOp::kOpen, "segment-"), 1);
  EXPECT_EQ(Contents(*s), kFilled);
  EXPECT_EQ(*s->VectorCount(), 3);
  // The installed map takes writes like a replayed one.
  ASSERT_TRUE(s->DeleteVector("c").ok());
  ASSERT_TRUE(s->UpsertVector(Vec("e", {1, 1})).ok());
  EXPECT_EQ(s->GetVector("e")->values, (std::vector<double>{1, 1}));
  EXPECT_TRUE(s->GetVector("c").error().Is(index::ErrVectorNotFound));
}

// A store that lists no segment never reads the file.
TEST(RecoveryIndexTest, EmptyManifestNeverReadsTheFile) {
  TempDir dir;
  WriteBytes(dir.File("locations.idx"), std::string(200, 'x'));
  FaultFileSystem fs;
  auto s = MustOpen(dir.path(), 0, &fs);
  EXPECT_EQ(fs.Count(FileOp::kOpen, "locations.idx"), 0);
  EXPECT_FALSE(s->RecoveryIndexLoaded());
}

// Builds a signed file over the store's manifest and segments with the given
// entry bytes, as a save would.
std::string SignedFile(const TempDir& dir, const std::vector<std::string>& segments, uint64_t count,
                       const std::string& entries) {
  std::string body = "BRLOC001" + Sha(ReadBytes(dir.File("manifest.json"))) + U32(static_cast<uint32_t>(segments.size()));
  for (const std::string& name : segments) body += Sha(ReadBytes(dir.File(name)));
  body += U64(count) + entries;
  return body + Sha(body);
}

// Every failed check replays the segments: the store still holds exactly
// what was written, and the loaded flag stays clear.
TEST(RecoveryIndexTest, EveryFailedCheckReplaysTheSegments) {
  struct Case {
    std::string name;
    // Changes the saved file (or the store's files) in dir.
    std::function<void(const TempDir&, std::string&)> damage;
  };
  // kSeg1 holds the records of "a" and "b" (of equal length), kSeg2 "c"'s.
  const std::vector<Case> cases = {
      {"missing", [](const TempDir& d, std::string&) { std::filesystem::remove(d.File("locations.idx")); }},
      {"71 bytes", [](const TempDir&, std::string& f) { f.resize(71); }},
      {"cut by one", [](const TempDir&, std::string& f) { f.pop_back(); }},
      {"byte in the magic", [](const TempDir&, std::string& f) { f[0] ^= 1; }},
      {"byte in the manifest hash", [](const TempDir&, std::string& f) { f[8] ^= 1; }},
      {"byte in an entry", [](const TempDir&, std::string& f) { f[f.size() - 40] ^= 1; }},
      {"byte in the trailing hash", [](const TempDir&, std::string& f) { f.back() ^= 1; }},
      {"stale manifest",
       [](const TempDir& d, std::string&) {
         // A commit after the save changes the manifest.
         auto s = MustOpen(d.path(), 0);
         ASSERT_TRUE(s->UpsertVector(Vec("z", {0, 0})).ok());
       }},
      {"segment cut below an entry",
       [](const TempDir& d, std::string&) {
         // Cut at a record boundary: the replay reads "a" alone, while the
         // saved entry of "b" points past the end.
         std::string seg = ReadBytes(d.File(kSeg1));
         WriteBytes(d.File(kSeg1), seg.substr(0, seg.size() / 2));
       }},
      {"segment missing", [](const TempDir& d, std::string&) { std::filesystem::remove(d.File(kSeg1)); }},
      {"wrong segment count",
       [](const TempDir& d, std::string& f) { f = SignedFile(d, {kSeg1}, 0, ""); }},
      {"wrong magic, signed",
       [](const TempDir& d, std::string& f) {
         f = SignedFile(d, {kSeg1, kSeg2}, 0, "");
         f[7] = '2';
         f = f.substr(0, f.size() - 32) + Sha(f.substr(0, f.size() - 32));
       }},
      {"count above the bytes left",
       [](const TempDir& d, std::string& f) { f = SignedFile(d, {kSeg1, kSeg2}, 2, Entry("a", 0, 0, 10)); }},
      {"empty ID",
       [](const TempDir& d, std::string& f) { f = SignedFile(d, {kSeg1, kSeg2}, 1, Entry("", 0, 0, 10)); }},
      {"repeated ID",
       [](const TempDir& d, std::string& f) {
         f = SignedFile(d, {kSeg1, kSeg2}, 2, Entry("a", 0, 0, 10) + Entry("a", 1, 0, 10));
       }},
      {"segment index equal to S",
       [](const TempDir& d, std::string& f) { f = SignedFile(d, {kSeg1, kSeg2}, 1, Entry("a", 2, 0, 10)); }},
      {"offset plus length overflows",
       [](const TempDir& d, std::string& f) {
         f = SignedFile(d, {kSeg1, kSeg2}, 1, Entry("a", 0, ~uint64_t{0} - 4, 10));
       }},
      {"ID longer than the bytes left",
       [](const TempDir& d, std::string& f) {
         f = SignedFile(d, {kSeg1, kSeg2}, 1, U32(100) + "a" + U32(0) + U64(0) + U32(10));
       }},
      {"record length zero",
       [](const TempDir& d, std::string& f) { f = SignedFile(d, {kSeg1, kSeg2}, 1, Entry("a", 0, 0, 0)); }},
      {"trailing bytes",
       [](const TempDir& d, std::string& f) {
         f = SignedFile(d, {kSeg1, kSeg2}, 1, Entry("a", 0, 0, 10) + std::string(5, '\0'));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::map<std::string, std::vector<double>> want;
    {
      auto s = MustOpen(dir.path(), 0);
      ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{Vec("a", {1}), Vec("b", {2})}).ok());
      ASSERT_TRUE(s->UpsertVector(Vec("c", {3})).ok());
      ASSERT_TRUE(s->SaveRecoveryIndex().ok());
      want = Contents(*s);
    }
    std::string file = ReadBytes(dir.File("locations.idx"));
    c.damage(dir, file);
    if (!file.empty() && std::filesystem::exists(dir.File("locations.idx"))) WriteBytes(dir.File("locations.idx"), file);
    Result<std::shared_ptr<SegmentVectorStore>> s = NewSegmentVectorStore(dir.path(), {});
    if (c.name == "segment missing") {
      // The replay meets the damage too: the open fails rather than serving
      // a store that quietly lacks a vector.
      EXPECT_FALSE(s.ok());
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_FALSE((*s)->RecoveryIndexLoaded());
    if (c.name == "stale manifest") want["z"] = {0, 0};
    if (c.name == "segment cut below an entry") want.erase("b");
    EXPECT_EQ(Contents(**s), want);
  }
}

// Only presence and length of a segment are checked, not its digest.
TEST(RecoveryIndexTest, ChangedSegmentOfTheSameLengthStillLoads) {
  TempDir dir;
  {
    auto s = MustOpen(dir.path(), 0);
    ASSERT_TRUE(s->UpsertVector(Vec("a", {1})).ok());
    ASSERT_TRUE(s->UpsertVector(Vec("b", {2})).ok());
    ASSERT_TRUE(s->SaveRecoveryIndex().ok());
  }
  // The first segment's bytes change (its last value byte), its length not.
  std::string seg = ReadBytes(dir.File(kSeg1));
  seg[seg.size() - 1] ^= 0x01;
  WriteBytes(dir.File(kSeg1), seg);
  auto s = MustOpen(dir.path(), 0);
  EXPECT_TRUE(s->RecoveryIndexLoaded());
  EXPECT_EQ(*s->VectorCount(), 2);
}

// The trace reports the read once the file is whole enough to examine, and
// the map only after a load.
TEST(RecoveryIndexTest, TracePhases) {
  struct Case {
    std::string name;
    std::function<void(std::string&)> damage;
    bool read, map;
  };
  const std::vector<Case> cases = {
      {"loads", [](std::string&) {}, true, true},
      {"missing", [](std::string& f) { f.clear(); }, false, false},
      {"71 bytes", [](std::string& f) { f.resize(71); }, false, false},
      {"changed byte", [](std::string& f) { f[20] ^= 1; }, true, false},
  };
  ::setenv("VECTOR_DB_STARTUP_TRACE", " TRUE ", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto s = MustOpen(dir.path(), 0);
      ASSERT_TRUE(s->UpsertVector(Vec("a", {1})).ok());
      ASSERT_TRUE(s->SaveRecoveryIndex().ok());
    }
    std::string file = ReadBytes(dir.File("locations.idx"));
    c.damage(file);
    if (file.empty()) {
      std::filesystem::remove(dir.File("locations.idx"));
    } else {
      WriteBytes(dir.File("locations.idx"), file);
    }
    ::testing::internal::CaptureStderr();
    auto s = MustOpen(dir.path(), 0);
    const std::string out = ::testing::internal::GetCapturedStderr();
    const size_t read = out.find("brindlow startup phase=segment-recovery-read duration=");
    const size_t map = out.find("brindlow startup phase=segment-recovery-map duration=");
    EXPECT_EQ(read != std::string::npos, c.read) << out;
    EXPECT_EQ(map != std::string::npos, c.map) << out;
    if (c.read && c.map) {
      EXPECT_LT(read, map);
    }
    EXPECT_EQ(s->RecoveryIndexLoaded(), c.map);
  }
  ::unsetenv("VECTOR_DB_STARTUP_TRACE");
}

// A failed save reports the failing step, removes its temporary file and
// leaves the previous file in place.
TEST_P(RecoveryIndexModes, FailedSaveKeepsThePreviousFile) {
  struct Case {
    std::string name;
    brindlow::testing::Fault fault;
  };
  const std::vector<Case> cases = {
      {"hash a segment", {.op = FileOp::kRead, .path = kSeg3}},
      {"open", {.op = FileOp::kOpen, .path = "locations.idx.tmp"}},
      {"write", {.op = FileOp::kWrite, .path = "locations.idx.tmp"}},
      {"short write", {.op = FileOp::kWrite, .path = "locations.idx.tmp", .errnum = ENOSPC, .written = 10}},
      {"sync", {.op = FileOp::kSync, .path = "locations.idx.tmp"}},
      {"close", {.op = FileOp::kClose, .path = "locations.idx.tmp"}},
      {"rename", {.op = FileOp::kRename, .path = "locations.idx.tmp"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FaultFileSystem fs;
    auto s = MustOpen(dir.path(), GetParam(), &fs);
    ASSERT_TRUE(s->UpsertVector(Vec("a", {1})).ok());
    ASSERT_TRUE(s->UpsertVector(Vec("b", {2})).ok());
    ASSERT_TRUE(s->SaveRecoveryIndex().ok());
    const std::string before = ReadBytes(dir.File("locations.idx"));
    ASSERT_TRUE(s->UpsertVector(Vec("c", {3})).ok());
    fs.Inject(c.fault);
    Error err = s->SaveRecoveryIndex();
    EXPECT_FALSE(err.ok());
    EXPECT_EQ(ReadBytes(dir.File("locations.idx")), before);
    EXPECT_FALSE(std::filesystem::exists(dir.File("locations.idx.tmp")));
    fs.ClearFaults();
    // The next save goes through and the file follows the store again.
    ASSERT_TRUE(s->SaveRecoveryIndex().ok());
    EXPECT_NE(ReadBytes(dir.File("locations.idx")), before);
  }
}

// A table entry whose segment the manifest does not list cannot be saved.
TEST(RecoveryIndexTest, LocationOutsideTheManifestFailsTheSave) {
  TempDir dir;
  {
    auto s = MustOpen(dir.path(), 16);
    ASSERT_TRUE(s->UpsertVector(Vec("a", {1})).ok());
    ASSERT_TRUE(s->UpsertVector(Vec("b", {2})).ok());
  }
  // The manifest loses the first segment while the marker still vouches for
  // the table that points into it.
  const std::string manifest =
      R"({"version":1,"next_generation":3,"segments":[")" + kSeg2 + R"("]})";
  WriteBytes(dir.File("manifest.json"), manifest);
  WriteBytes(dir.File("locations.hash.manifest"), Sha(manifest));
  auto s = MustOpen(dir.path(), 16);
  ASSERT_TRUE(s->RecoveryIndexLoaded());
  Error err = s->SaveRecoveryIndex();
  EXPECT_TRUE(err.Is(ErrUnexpectedEOF)) << err.message();
  EXPECT_FALSE(std::filesystem::exists(dir.File("locations.idx")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("locations.idx.tmp")));
}

// Locations that a failure left unsure are never saved as the truth.
TEST_P(RecoveryIndexModes, DirtyLocationsRefuseTheSave) {
  TempDir dir;
  FaultFileSystem fs;
  auto s = MustOpen(dir.path(), GetParam(), &fs);
  ASSERT_TRUE(s->UpsertVector(Vec("a", {1})).ok());
  // The read-back of the second segment fails (its first open is the
  // temporary file's): listed, but missing from the locations.
  fs.Inject({.op = FileOp::kOpen, .path = kSeg2, .skip = 1});
  ASSERT_FALSE(s->UpsertVector(Vec("b", {2})).ok());
  Error err = s->SaveRecoveryIndex();
  EXPECT_TRUE(err.Is(ErrSegmentLocationsDirty)) << err.message();
  EXPECT_FALSE(std::filesystem::exists(dir.File("locations.idx")));
  // The next write rebuilds them, and then the save goes through.
  ASSERT_TRUE(s->UpsertVector(Vec("c", {3})).ok());
  ASSERT_TRUE(s->SaveRecoveryIndex().ok());
  s.reset();
  auto reopened = MustOpen(dir.path(), 0);
  EXPECT_TRUE(reopened->RecoveryIndexLoaded());
  EXPECT_EQ(*reopened->VectorCount(), 3);
}

// A save hashes only the segment files no earlier save has hashed.
TEST_P(RecoveryIndexModes, SaveHashesOnlyNewSegments) {
  TempDir dir;
  FaultFileSystem fs;
  auto s = MustOpen(dir.path(), GetParam(), &fs);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(s->UpsertVector(Vec("v" + std::to_string(i), {1.0 * i})).ok());
  int opens = fs.Count(FileOp::kOpen, "segment-");
  ASSERT_TRUE(s->SaveRecoveryIndex().ok());
  EXPECT_EQ(fs.Count(FileOp::kOpen, "segment-") - opens, 5);
  ASSERT_TRUE(s->UpsertVector(Vec("w", {9})).ok());
  opens = fs.Count(FileOp::kOpen, "segment-");
  ASSERT_TRUE(s->SaveRecoveryIndex().ok());
  EXPECT_EQ(fs.Count(FileOp::kOpen, "segment-") - opens, 1);
  // The remembered digests are the files' own.
  const std::string file = ReadBytes(dir.File("locations.idx"));
  for (int i = 0; i < 6; i++) {
    const std::string name = SegmentFileName(i + 1, false);
    EXPECT_EQ(file.substr(44 + 32 * i, 32), Sha(ReadBytes(dir.File(name)))) << name;
  }
}

bool g_marker_seen_midway = true;
std::string g_marker_path;
void NoteMarkerMidway() { g_marker_seen_midway = std::filesystem::exists(g_marker_path); }

// The rebuild replays every segment into empty locations; with a table the
// marker is gone while the table is partial and written again at the end.
TEST_P(RecoveryIndexModes, RebuildReplaysAndRestoresTheMarker) {
  TempDir dir;
  {
    auto s = MustOpen(dir.path(), GetParam());
    Fill(*s);
    ASSERT_TRUE(s->SaveRecoveryIndex().ok());
  }
  auto s = MustOpen(dir.path(), GetParam());
  ASSERT_TRUE(s->RecoveryIndexLoaded());
  g_marker_path = dir.File("locations.hash.manifest");
  g_marker_seen_midway = true;
  SegmentVectorStore::SetRebuildHookForTesting(NoteMarkerMidway);
  Error err = s->RebuildRecoveryIndex();
  SegmentVectorStore::SetRebuildHookForTesting(nullptr);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_FALSE(g_marker_seen_midway);
  EXPECT_FALSE(s->RecoveryIndexLoaded());
  EXPECT_EQ(Contents(*s), kFilled);
  EXPECT_EQ(*s->VectorCount(), 3);
  if (GetParam() > 0) {
    EXPECT_EQ(ReadBytes(g_marker_path), Sha(ReadBytes(dir.File("manifest.json"))));
  }
  s.reset();
  // The rebuilt state opens as trusted again.
  auto reopened = MustOpen(dir.path(), GetParam());
  EXPECT_TRUE(reopened->RecoveryIndexLoaded());
  EXPECT_EQ(Contents(*reopened), kFilled);
}

// A rebuild that fails midway leaves no marker behind, and the next commit
// rebuilds the locations.
TEST(RecoveryIndexTest, FailedRebuildLeavesNoTrustedTable) {
  TempDir dir;
  {
    auto s = MustOpen(dir.path(), 16);
    Fill(*s);
  }
  FaultFileSystem fs;
  auto s = MustOpen(dir.path(), 16, &fs);
  fs.Inject({.op = FileOp::kOpen, .path = kSeg2});
  EXPECT_FALSE(s->RebuildRecoveryIndex().ok());
  EXPECT_FALSE(std::filesystem::exists(dir.File("locations.hash.manifest")));
  fs.ClearFaults();
  ASSERT_TRUE(s->UpsertVector(Vec("e", {0, 0})).ok());
  auto want = kFilled;
  want["e"] = {0, 0};
  EXPECT_EQ(Contents(*s), want);
}

TEST(RecoveryIndexTest, HashFileSHA256) {
  TempDir dir;
  const std::string big(3 << 20, 'q');  // several read buffers
  WriteBytes(dir.File("f"), big + "tail");
  Result<Sha256Sum> sum = HashFileSHA256(*FileSystem::Default(), dir.File("f"));
  ASSERT_TRUE(sum.ok());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sum->data()), 32), Sha(big + "tail"));
  EXPECT_TRUE(HashFileSHA256(*FileSystem::Default(), dir.File("none")).error().Is(ErrNotExist));
}

}  // namespace
}  // namespace brindlow::core
