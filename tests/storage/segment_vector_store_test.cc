/*
 * Tests the segment store's commits, reopens, recovery and failure handling, most of them run in
 * both modes: location capacity 0 ("Memory") and 64 ("Table"). Each test opens a store in a
 * temporary directory, changes it, then checks the files it leaves. Those files are the manifest's
 * exact JSON, segment files, file modes, the table's marker, and the delta log replayed from
 * offset 0. Damage is made by hand-edited files, injected file-system faults, a forked child
 * killed mid-write, and simulated power cuts at each sync. The tests then check the error texts,
 * the replays, and that no acknowledged change is lost.
 */
#include "core/storage/segment_vector_store.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "base/sha256.h"
#include "common/fault_file_system.h"
#include "common/file_bytes.h"
#include "common/power_cut_file_system.h"
#include "common/temp_dir.h"
#include "index/vector_index.h"

namespace brindlow::core {
namespace {

using brindlow::testing::Fault;
using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using brindlow::testing::ReadBytes;
using brindlow::testing::TempDir;
using brindlow::testing::WriteBytes;

const std::string kSeg1 = "segment-00000000000000000001.dat";
const std::string kSeg2 = "segment-00000000000000000002.dat";

// Builds a vector from an ID and values; its third member is left empty.
index::Vector Vec(std::string id, std::vector<double> values) { return index::Vector{std::move(id), std::move(values), {}}; }

// A failed open records a non-fatal failure and returns nullptr. Callers that go on to dereference
// the result check it first.
std::shared_ptr<SegmentVectorStore> MustOpen(const std::string& dir, uint64_t capacity, FileSystem* fs = nullptr,
                                             StorageSecurityOptions security = {}) {
  Result<std::shared_ptr<SegmentVectorStore>> s =
      NewSegmentVectorStore(dir, {.security = security, .location_capacity = capacity, .file_system = fs});
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : nullptr;
}

// Returns the open's error, or an ok Error on success. A store that opened is dropped at return,
// so nothing stays open.
Error OpenError(const std::string& dir, uint64_t capacity) {
  Result<std::shared_ptr<SegmentVectorStore>> s = NewSegmentVectorStoreWithLocationCapacity(dir, {}, capacity);
  return s.ok() ? Error() : s.error();
}

// Collects every delta record from offset 0 in log order. Returning an empty Error from the
// callback lets the replay go on.
std::vector<DeltaRecord> LogOf(const SegmentVectorStore& s) {
  std::vector<DeltaRecord> out;
  EXPECT_TRUE(s.ChangeLog()
                  ->ReplaySince(0,
                                [&](const DeltaRecord& r) {
                                  out.push_back(r);
                                  return Error();
                                })
                  .ok());
  return out;
}

// The raw digest bytes, not hex, so the result compares byte for byte with the marker file's
// contents.
std::string Sha(std::string_view bytes) {
  Sha256Sum sum = *Sha256Of(bytes);
  return std::string(reinterpret_cast<const char*>(sum.data()), sum.size());
}

bool Exists(const std::string& p) { return std::filesystem::exists(p); }

// The parameter is the location capacity: 0 keeps locations in memory, 64 uses the on-disk table.
class SegmentStoreModes : public ::testing::TestWithParam<uint64_t> {};

INSTANTIATE_TEST_SUITE_P(Modes, SegmentStoreModes, ::testing::Values(0, 64),
                         [](const auto& info) { return info.param == 0 ? "Memory" : "Table"; });

TEST_P(SegmentStoreModes, FirstCommitNamesManifestBytesAndLog) {
  TempDir dir;
  const uint64_t capacity = GetParam();
  // Restrictive modes are asked for here, so the stat checks below can see that every created file
  // honours them.
  auto s = MustOpen(dir.path(), capacity, nullptr, {.dir_mode = 0700, .file_mode = 0600});
  ASSERT_NE(s, nullptr);
  EXPECT_FALSE(Exists(dir.File("manifest.json")));
  if (capacity > 0) {
    EXPECT_EQ(ReadBytes(dir.File("locations.hash.manifest")), std::string(32, '\0'));
  }
  // An empty batch writes no segment and logs nothing. That is why the first real commit below is
  // still generation 1, as the manifest text shows.
  ASSERT_TRUE(s->UpsertVectors({}).ok());
  EXPECT_EQ(s->ChangeLog()->CurrentOffset(), 0u);

  // "a" appears twice, so the segment holds three records. Its size is the manifest's
  // bytes_written, since nothing else has been written yet.
  ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{Vec("a", {1, 2}), Vec("b", {3, 4}), Vec("a", {5, 6})}).ok());
  const std::string seg = ReadBytes(dir.File(kSeg1));
  const std::string manifest = ReadBytes(dir.File("manifest.json"));
  // Generation 1 is used, so next_generation is 2.
  EXPECT_EQ(manifest, R"({"version":1,"next_generation":2,"bytes_written":)" + std::to_string(seg.size()) +
                          R"(,"segments":[")" + kSeg1 + R"("]})");
  if (capacity > 0) {
    // The table is synced and vouched for at Close, not per commit.
    EXPECT_EQ(ReadBytes(dir.File("locations.hash.manifest")), std::string(32, '\0'));
  }
  // The mask 0777 drops the file-type bits, leaving only the permission bits to compare.
  for (const char* name : {"manifest.json", "delta.wal", "delta.wal.offset"}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.File(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  struct stat st;
  ASSERT_EQ(::stat(dir.File(kSeg1).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The later record of an ID is the live one.
  EXPECT_EQ(*s->VectorCount(), 2);
  EXPECT_EQ(s->GetVector("a")->values, (std::vector<double>{5, 6}));
  ASSERT_TRUE(s->DeleteVector("b").ok());
  // Deleting an ID that is already gone fails as not found.
  EXPECT_TRUE(s->DeleteVector("b").Is(index::ErrVectorNotFound));
  // The first delete took generation 2. Had the refused delete written a file, it would have been
  // generation 3.
  EXPECT_FALSE(Exists(dir.File("segment-00000000000000000003.dat")));
  EXPECT_TRUE(s->GetVector("b").error().Is(index::ErrVectorNotFound));
  // The 32-bit upsert stores floats, so the listing gives 0.1f widened to double, not the double
  // 0.1.
  ASSERT_TRUE(s->UpsertVectors32(std::vector<VectorBatch32>{{"c", {0.1f}}}).ok());
  const std::vector<index::Vector> all = s->ListVectors();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "a");
  EXPECT_EQ(all[1].values, (std::vector<double>{static_cast<double>(0.1f)}));

  // Every record of a batch is logged, duplicates included: a, b, a, the delete of b, then c.
  // Offsets count from one, so the fifth record has offset 5.
  const std::vector<DeltaRecord> log = LogOf(*s);
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[2].values, (std::vector<float>{5, 6}));
  EXPECT_TRUE(log[3].deleted);
  EXPECT_EQ(log[4].offset, 5u);
  // Three segments come from two commits and one delete. Two records are live. With no compaction,
  // bytes written equal file bytes, so the amplification is exactly 1.0.
  const DiskStoreStats stats = s->DiskStats();
  EXPECT_EQ(stats.segments, 3u);
  EXPECT_EQ(stats.records, 2u);
  EXPECT_EQ(stats.bytes_written, stats.file_bytes);
  EXPECT_EQ(stats.write_amplification, 1.0);
  EXPECT_EQ(stats.compaction_budget_bytes, uint64_t{64} << 20);
  ASSERT_TRUE(s->Close().ok());
  // After Close, the Table mode's marker holds the SHA-256 of the manifest's bytes.
  if (capacity > 0) {
    EXPECT_EQ(ReadBytes(dir.File("locations.hash.manifest")), Sha(ReadBytes(dir.File("manifest.json"))));
  }
  auto reopened = MustOpen(dir.path(), capacity);
  ASSERT_NE(reopened, nullptr);
  // Only the Table mode loads its locations from the table at reopen; the Memory mode replays the
  // segments.
  EXPECT_EQ(reopened->recovery_loaded(), capacity > 0);
  EXPECT_EQ(*reopened->VectorCount(), 2);
}

TEST_P(SegmentStoreModes, ReopenKeepsEverything) {
  TempDir dir;
  {
    auto s = MustOpen(dir.path(), GetParam());
    ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{Vec("a", {1}), Vec("b", {2})}).ok());
    ASSERT_TRUE(s->DeleteVector("a").ok());
    ASSERT_TRUE(s->UpsertVector(Vec("c", {3})).ok());
  }
  FaultFileSystem fs;
  // Three segments exist: "a,b", the delete of a, and c. In Memory mode the open reads each of
  // them to replay and the newest once more for the log check, 3 + 1 = 4 opens.
  auto s = MustOpen(dir.path(), GetParam(), &fs);
  // With a trusted marker no segment is read at open; the log check reads
  // only the newest one.
  EXPECT_EQ(fs.Count(FileOp::kOpen, "segment-"), GetParam() > 0 ? 1 : 4);
  EXPECT_EQ(*s->VectorCount(), 2);
  EXPECT_EQ(s->GetVector("c")->values, (std::vector<double>{3}));
  EXPECT_TRUE(s->GetVector("a").error().Is(index::ErrVectorNotFound));
  EXPECT_EQ(s->recovery_loaded(), GetParam() > 0);
  // Four log records: a, b, the delete of a, then c.
  EXPECT_EQ(s->ChangeLog()->CurrentOffset(), 4u);
  ASSERT_TRUE(s->UpsertVector(Vec("d", {4})).ok());
  // Three generations were used, so the next commit writes generation 4.
  EXPECT_TRUE(Exists(dir.File("segment-00000000000000000004.dat")));
}

TEST(SegmentVectorStoreTest, TableReopenPaths) {
  TempDir dir;
  {
    auto s = MustOpen(dir.path(), 16);
    std::vector<index::Vector> batch;
    for (int i = 0; i < 10; i++) batch.push_back(Vec("v" + std::to_string(i), {double(i)}));
    ASSERT_TRUE(s->UpsertVectors(batch).ok());
  }
  {
    // A stale marker: the table is rebuilt by replay.
    WriteBytes(dir.File("locations.hash.manifest"), std::string(32, 'x'));
    FaultFileSystem fs;
    auto s = MustOpen(dir.path(), 16, &fs);
    EXPECT_FALSE(s->recovery_loaded());
    // With the marker rejected, the single segment is opened twice: once for the replay and once
    // for the log check.
    EXPECT_EQ(fs.Count(FileOp::kOpen, "segment-"), 2);
    EXPECT_EQ(*s->VectorCount(), 10);
  }
  {
    // Another capacity with a matching marker: rebuilt at the new size.
    auto s = MustOpen(dir.path(), 32);
    EXPECT_FALSE(s->recovery_loaded());
    EXPECT_EQ(*s->VectorCount(), 10);
    EXPECT_EQ(s->GetVector("v7")->values, (std::vector<double>{7}));
  }
  // Nine places cannot hold ten live IDs, so the rebuild fails as full. At capacity 3 the open
  // gives ErrLocationCapacityTooSmall instead.
  Error small = OpenError(dir.path(), 9);
  EXPECT_TRUE(small.Is(ErrLocationIndexFull)) << small.message();
  Error tiny = OpenError(dir.path(), 3);
  EXPECT_TRUE(tiny.Is(ErrLocationCapacityTooSmall)) << tiny.message();
  // The failed opens left the files usable, and the store opens again at its old capacity.
  auto s = MustOpen(dir.path(), 16);
  EXPECT_EQ(*s->VectorCount(), 10);
}

TEST(SegmentVectorStoreTest, TableCapacityIsCheckedBeforeAnyFile) {
  TempDir dir;
  auto s = MustOpen(dir.path(), 8);
  // An ID twice counts once.
  ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{Vec("a", {1}), Vec("a", {2}), Vec("b", {1}), Vec("c", {1}),
                                                          Vec("d", {1}), Vec("e", {1}), Vec("f", {1}), Vec("g", {1}),
                                                          Vec("h", {1})})
                  .ok());
  // Nine records name eight distinct IDs, so the eight places are exactly full.
  EXPECT_EQ(*s->VectorCount(), 8);
  const std::string manifest = ReadBytes(dir.File("manifest.json"));
  // A ninth distinct ID is refused before any write. No segment 2 appears, the manifest bytes are
  // unchanged, and the log stays at the first batch's nine records.
  Error full = s->UpsertVector(Vec("new", {1}));
  EXPECT_TRUE(full.Is(ErrLocationIndexFull)) << full.message();
  EXPECT_FALSE(Exists(dir.File(kSeg2)));
  EXPECT_EQ(ReadBytes(dir.File("manifest.json")), manifest);
  EXPECT_EQ(s->ChangeLog()->CurrentOffset(), 9u);
  // Replacing IDs that already have a place needs no new one, so a full table still accepts it.
  ASSERT_TRUE(s->UpsertVectors(std::vector<index::Vector>{Vec("a", {7}), Vec("h", {7})}).ok());
  ASSERT_TRUE(s->DeleteVector("b").ok());
  // The delete of b freed a place, so the new ID fits and the count stays at eight.
  ASSERT_TRUE(s->UpsertVector(Vec("new", {1})).ok());
  // A delete and a new ID in one batch (through the record buffer).
  EXPECT_EQ(*s->VectorCount(), 8);
}

TEST(SegmentVectorStoreTest, TombstonesRebuildTheTable) {
  TempDir dir;
  {
    auto s = MustOpen(dir.path(), 8);
    std::vector<index::Vector> batch;
    for (int i = 0; i < 8; i++) batch.push_back(Vec("v" + std::to_string(i), {double(i)}));
    ASSERT_TRUE(s->UpsertVectors(batch).ok());
    ASSERT_TRUE(s->DeleteVector("v0").ok());
    ASSERT_TRUE(s->DeleteVector("v1").ok());  // 2 tombstones: a quarter of 8
    ASSERT_TRUE(s->Close().ok());
  }
  // Opened directly, the table left by Close has no tombstones and holds the six live IDs, so the
  // deletes led to a rebuild rather than kept tombstones.
  Result<std::unique_ptr<DiskLocationIndex>> table =
      OpenDiskLocationIndex(dir.File("locations.hash"), dir.File("locations.keys"), 8);
  ASSERT_TRUE(table.ok());
  EXPECT_EQ((*table)->Tombstones(), 0u);
  EXPECT_EQ((*table)->Count(), 6u);
  ASSERT_TRUE((*table)->Close().ok());
  auto s = MustOpen(dir.path(), 8);
  // The rebuilt table was vouched for at Close, so the reopen loads it instead of replaying.
  EXPECT_TRUE(s->recovery_loaded());
  EXPECT_EQ(s->GetVector("v5")->values, (std::vector<double>{5}));
}

TEST(SegmentVectorStoreTest, DamagedFilesFailTheOpenWithTheirTexts) {
  std::string rec;
  ASSERT_TRUE(AppendFileVectorRecord(rec, kRecordUpsert32, "id", std::vector<double>{1, 2}).ok());
  const std::string q = "\"" + kSeg1 + "\"";
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> damage;
    std::string want;
  };
  // Writes segment 1 as the valid record followed by the given bytes, so each damage lies past a
  // good first record.
  auto seg = [&](std::string bytes) {
    return [bytes, &rec](const TempDir& d) { WriteBytes(d.File(kSeg1), rec + bytes); };
  };
  std::string op4 = rec;
  op4[4] = 4;
  std::string count_off = rec;
  count_off[4 + 1 + 4 + 2] = 3;  // count 3 with two values
  std::string short_len = rec;
  short_len[0] = 5;
  // Each want is matched as a prefix of the error message, since some messages go on with a path
  // or parser detail.
  const std::vector<Case> cases = {
      {"ends inside a length", seg("\x01\x02"), "read segment " + q + ": unexpected EOF"},
      {"ends inside the values", seg(rec.substr(0, rec.size() - 3)), "read segment " + q + " values: unexpected EOF"},
      {"ends inside the ID", seg(rec.substr(0, 10)), "read segment " + q + " id: unexpected EOF"},
      {"op 4", seg(op4), "decode segment " + q + ": unknown vector record op"},
      {"count disagrees with L", seg(count_off), "decode segment " + q + " values: unexpected EOF"},
      {"L below 9", seg(short_len), "decode segment " + q + ": unexpected EOF"},
      {"listed file missing", [](const TempDir& d) { std::filesystem::remove(d.File(kSeg1)); },
       "open segment " + q + ": open " + std::string() /* path follows */},
      {"manifest version 2",
       [](const TempDir& d) { WriteBytes(d.File("manifest.json"), R"({"version":2,"segments":[]})"); },
       "unsupported segment manifest version 2"},
      {"manifest without version", [](const TempDir& d) { WriteBytes(d.File("manifest.json"), R"({"segments":[]})"); },
       "unsupported segment manifest version 0"},
      {"manifest not JSON", [](const TempDir& d) { WriteBytes(d.File("manifest.json"), "{\"version\":"); },
       "decode segment manifest: "},
      {"listed name outside the store",
       [](const TempDir& d) { WriteBytes(d.File("manifest.json"), R"({"version":1,"segments":["../x.dat"]})"); },
       "invalid segment filename \"../x.dat\""},
      {"listed generation 0",
       [](const TempDir& d) {
         WriteBytes(d.File("manifest.json"), R"({"version":1,"segments":["segment-00000000000000000000.dat"]})");
       },
       "invalid segment generation in \"segment-00000000000000000000.dat\""},
  };
  for (const Case& c : cases) {
    // Both modes must fail with the same text. Removing the marker makes the Table mode replay
    // too, so it reads the damaged files.
    for (uint64_t capacity : {0, 16}) {
      TempDir dir;
      {
        auto s = MustOpen(dir.path(), capacity);
        ASSERT_TRUE(s->UpsertVector(Vec("id", {1, 2})).ok());
      }
      c.damage(dir);
      std::filesystem::remove(dir.File("locations.hash.manifest"));  // make the open replay
      Error err = OpenError(dir.path(), capacity);
      ASSERT_FALSE(err.ok()) << c.name;
      EXPECT_TRUE(err.message().starts_with(c.want)) << c.name << ": " << err.message();
    }
  }
}

TEST(SegmentVectorStoreTest, CleanupRemovesOnlyTheStoresOwnFiles) {
  TempDir dir;
  {
    auto s = MustOpen(dir.path(), 0);
    ASSERT_TRUE(s->UpsertVector(Vec("a", {1})).ok());
  }
  // Four of these names are the store's own leftovers: a segment and a compact file of the
  // full-width form, and temporary files. The others only look alike: another name, a segment name
  // of a different form, and, below, a directory.
  for (const char* name : {"segment-00000000000000000099.dat", "compact-00000000000000000003.dat", "manifest.json.tmp",
                           "x.tmp", "vectors.dat", "other.dat", "segment-7.dat"}) {
    WriteBytes(dir.File(name), "junk");
  }
  std::filesystem::create_directory(dir.File("sub.dat"));
  auto s = MustOpen(dir.path(), 0);
  for (const char* gone : {"segment-00000000000000000099.dat", "compact-00000000000000000003.dat", "manifest.json.tmp",
                           "x.tmp"}) {
    EXPECT_FALSE(Exists(dir.File(gone))) << gone;
  }
  for (const char* kept : {"vectors.dat", "other.dat", "segment-7.dat", "sub.dat"}) EXPECT_TRUE(Exists(dir.File(kept))) << kept;
  // The file the manifest lists survives the cleanup.
  EXPECT_TRUE(Exists(dir.File(kSeg1)));
}

TEST(SegmentVectorStoreTest, GenerationNeverNamesAListedFile) {
  TempDir dir;
  {
    auto s = MustOpen(dir.path(), 0);
    ASSERT_TRUE(s->UpsertVector(Vec("a", {1})).ok());
  }
  // As a compaction leaves it: one compact file of a late generation, and a
  // manifest without "next_generation".
  std::filesystem::rename(dir.File(kSeg1), dir.File("segment-00000000000000000005.dat"));
  WriteBytes(dir.File("manifest.json"), R"({"version":1,"segments":["segment-00000000000000000005.dat"]})");
  auto s = MustOpen(dir.path(), 0);
  ASSERT_TRUE(s->UpsertVector(Vec("b", {2})).ok());
  // One past the highest listed generation: 5 + 1 = 6.
  EXPECT_TRUE(Exists(dir.File("segment-00000000000000000006.dat")));
  EXPECT_EQ(s->GetVector("a")->values, (std::vector<double>{1}));
  // With "next_generation" 0 and fewer files than generations: the count
  // plus one still holds when it is the larger.
  s.reset();
  WriteBytes(dir.File("manifest.json"), R"({"version":1,"next_generation":0,"segments":[]})");
  s = MustOpen(dir.path(), 0);
  ASSERT_TRUE(s->UpsertVector(Vec("c", {3})).ok());
  // No file is listed and next_generation is 0, so the count of files plus one, 0 + 1, gives
  // generation 1.
  EXPECT_TRUE(Exists(dir.File(kSeg1)));
}

TEST(SegmentVectorStoreTest, FailedReplayMarksLocationsDirty) {
  TempDir dir;
  FaultFileSystem fs;
  {
    auto s = MustOpen(dir.path(), 16, &fs);
    ASSERT_TRUE(s->UpsertVector(Vec("a", {1})).ok());
    // The read-back of the second segment fails (its first open is the
    // temporary file's).
    fs.Inject({.op = FileOp::kOpen, .path = kSeg2, .skip = 1});
    Error err = s->UpsertVector(Vec("b", {2}));
    ASSERT_FALSE(err.ok());
    // The error names the segment whose read-back failed.
    EXPECT_TRUE(err.message().starts_with("open segment \"" + kSeg2 + "\"")) << err.message();
    // Listed, so durable; the locations lack it, and no marker vouches for them.
    EXPECT_FALSE(Exists(dir.File("locations.hash.manifest")));
    // The manifest lists "b", but the in-memory locations lack it, so the count still shows only
    // "a".
    EXPECT_EQ(*s->VectorCount(), 1);
    // The next commit rebuilds the locations first.
    ASSERT_TRUE(s->UpsertVector(Vec("c", {3})).ok());
    EXPECT_EQ(s->GetVector("b")->values, (std::vector<double>{2}));
    // The rebuild brought back "b" before "c" was added: three live IDs.
    EXPECT_EQ(*s->VectorCount(), 3);
    // Its delta records were appended before the next change.
    EXPECT_EQ(s->ChangeLog()->CurrentOffset(), 3u);
  }
  // Dropping the store at the end of the block left a marker, which this reopen trusts.
  auto s = MustOpen(dir.path(), 16);
  EXPECT_TRUE(s->recovery_loaded());
  EXPECT_EQ(*s->VectorCount(), 3);
}

TEST(SegmentVectorStoreTest, FailedDeltaAppendIsMadeUpBeforeTheNextChange) {
  TempDir dir;
  FaultFileSystem fs;
  auto s = MustOpen(dir.path(), 0, &fs);
  // The injected fault fails the next sync of the delta log once.
  fs.Inject({.op = FileOp::kSync, .path = "delta.wal"});
  // The change is committed, durable and visible, so the call succeeds; the
  // log lacks it for now.
  ASSERT_TRUE(s->UpsertVector(Vec("a", {1})).ok());
  EXPECT_EQ(s->GetVector("a")->values, (std::vector<double>{1}));
  // The offset stays at 0 because the record for "a" did not reach the log.
  EXPECT_EQ(s->ChangeLog()->CurrentOffset(), 0u);
  // While the log still refuses, no further change is made.
  fs.Inject({.op = FileOp::kSync, .path = "delta.wal"});
  EXPECT_FALSE(s->UpsertVector(Vec("b", {2})).ok());
  // The refused change wrote no segment, so generation 2 is still free.
  EXPECT_FALSE(Exists(dir.File(kSeg2)));
  // With the log accepting again, the missed record for "a" is appended first, then "b", so the
  // log reads a, b.
  ASSERT_TRUE(s->UpsertVector(Vec("b", {2})).ok());
  const std::vector<DeltaRecord> log = LogOf(*s);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].vector_id, "a");
  EXPECT_EQ(log[1].vector_id, "b");
}

TEST_P(SegmentStoreModes, OpenAppendsTheChangeALostLogAppendMissed) {
  TempDir dir;
  {
    auto s = MustOpen(dir.path(), GetParam());
    ASSERT_TRUE(s->UpsertVector(Vec("a", {1})).ok());
    ASSERT_TRUE(s->UpsertVector(Vec("a", {1})).ok());  // the same change twice
  }
  // A child commits and dies inside the delta append.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FaultFileSystem fs;
    // The delta-log write is cut after part of its bytes and the process is killed there. The
    // segment and manifest of the commit are already written.
    fs.Inject({.op = FileOp::kWrite, .path = "delta.wal", .written = 7, .kill = true});
    auto opened = NewSegmentVectorStore(dir.path(), {.location_capacity = GetParam(), .file_system = &fs});
    // Exit codes 3 and 4 mean the child failed to open or lived past the kill. The parent accepts
    // only a death by signal.
    if (!opened.ok()) _exit(3);
    (void)(*opened)->UpsertVectors(std::vector<index::Vector>{Vec("b", {2}), Vec("c", {3})});
    _exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << WEXITSTATUS(status);
  {
    auto s = MustOpen(dir.path(), GetParam());
    EXPECT_EQ(s->GetVector("c")->values, (std::vector<double>{3}));
    const std::vector<DeltaRecord> log = LogOf(*s);
    // Two records for "a", then "b" and "c", which the reopen appended from the committed segment.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[2].vector_id, "b");
    EXPECT_EQ(log[3].values, (std::vector<float>{3}));
  }
  {
    // Reopening finds the log complete and appends nothing.
    auto s = MustOpen(dir.path(), GetParam());
    // Four records remain: nothing was appended twice.
    EXPECT_EQ(s->ChangeLog()->CurrentOffset(), 4u);
  }
}

// A power loss at each sync of a commit (the segment's, the manifest's, the
// directory's, the delta log's), taking back any choice of the renames no
// directory sync covered yet: the reopened store holds every acknowledged
// change, the cut one whole or not at all (whole once the call succeeded),
// and following its delta log gives exactly its vectors.
TEST_P(SegmentStoreModes, PowerLossAtAnySyncOfACommitLosesNothingAcknowledged) {
  const std::vector<index::Vector> acked = {Vec("a", {1, 2}), Vec("b", {3, 4})};
  const std::vector<index::Vector> cut = {Vec("c", {5, 6}), Vec("d", {7, 8})};
  int sync_points = 0;
  // Each round cuts power at a later sync of the same commit. Running past the commit's last sync
  // ends the loop.
  for (int at = 1; at < 16; at++) {
    TempDir dir;
    const std::string path = dir.File("store");
    testing::PowerCutFileSystem fs;
    std::vector<testing::PendingRename> pending;
    {
      auto s = MustOpen(path, GetParam(), &fs);
      ASSERT_NE(s, nullptr);
      for (const index::Vector& v : acked) ASSERT_TRUE(s->UpsertVector(v).ok());
      fs.DieAtSync(at);
      Error err = s->UpsertVectors(cut);
      if (!fs.dead()) {
        ASSERT_TRUE(err.ok()) << err.message();
        break;  // past the commit's last sync
      }
      // A loss at the delta log's sync, the last, comes after the commit is
      // durable: the call succeeds, and the open makes the log whole.
      EXPECT_EQ(err.ok(), at == 4) << "sync " << at << ": " << err.message();
      // These renames are done but not yet covered by a directory sync, so a power loss may take
      // any of them back.
      pending = fs.Pending();
      // The store closes against a disk that takes nothing more.
    }
    sync_points++;
    ASSERT_LE(pending.size(), 2u) << "sync " << at;
    // Each bit of "lost" picks one pending rename to take back. Two pending renames give four
    // combinations, 0 to 3.
    for (uint32_t lost = 0; lost < (1u << pending.size()); lost++) {
      SCOPED_TRACE("sync " + std::to_string(at) + ", renames taken back " + std::to_string(lost));
      const std::string copy = dir.File("copy-" + std::to_string(lost));
      // Each combination works on its own copy, so every copy starts from the same cut state.
      std::filesystem::copy(path, copy, std::filesystem::copy_options::recursive);
      testing::UndoRenames(pending, lost, path, copy);
      auto s = MustOpen(copy, GetParam());
      ASSERT_NE(s, nullptr);
      for (const index::Vector& v : acked) EXPECT_EQ(s->GetVector(v.id)->values, v.values);
      // Whether the cut batch survived is read from its first vector. Every vector of the batch
      // must then agree with it.
      const bool kept = s->GetVector(cut[0].id).ok();
      if (at == 4) {
        EXPECT_TRUE(kept);
      }
      for (const index::Vector& v : cut) {
        if (kept) {
          EXPECT_EQ(s->GetVector(v.id)->values, v.values);
        } else {
          EXPECT_TRUE(s->GetVector(v.id).error().Is(index::ErrVectorNotFound)) << v.id;
        }
      }
      // Following the log means a delete erases the ID and an upsert replaces its values. The
      // result must equal the stored listing.
      std::map<std::string, std::vector<double>> followed;
      for (const DeltaRecord& r : LogOf(*s)) {
        if (r.deleted) {
          followed.erase(r.vector_id);
        } else {
          followed[r.vector_id] = std::vector<double>(r.values.begin(), r.values.end());
        }
      }
      std::map<std::string, std::vector<double>> stored;
      for (const index::Vector& v : s->ListVectors()) stored[v.id] = v.values;
      EXPECT_EQ(followed, stored);
      EXPECT_EQ(*s->VectorCount(), static_cast<int64_t>(stored.size()));
    }
  }
  // The segment's sync, the manifest's, one directory sync for both renames,
  // and the delta log's.
  EXPECT_EQ(sync_points, 4);
}

TEST_P(SegmentStoreModes, ChangesTheLogWouldRefuseAreNotMade) {
  TempDir dir;
  auto s = MustOpen(dir.path(), GetParam());
  struct Case {
    std::vector<index::Vector> batch;
    Error want;
  };
  const std::vector<Case> cases = {
      {{Vec("a", {1}), Vec("b", {})}, ErrDeltaUpsertWithoutValues},
      {{Vec("a", {1}), Vec("", {2})}, ErrDeltaVectorIDRequired},
  };
  for (const Case& c : cases) {
    // A batch with one bad vector is refused whole: its valid "a" is not stored, no segment is
    // written, and the count stays at zero.
    Error err = s->UpsertVectors(c.batch);
    EXPECT_TRUE(err.Is(c.want)) << err.message();
    EXPECT_FALSE(Exists(dir.File(kSeg1)));
    EXPECT_EQ(*s->VectorCount(), 0);
  }
  // The store goes on: nothing was left for the log to make up.
  ASSERT_TRUE(s->UpsertVector(Vec("a", {1})).ok());
  // Only this commit's record is in the log; the refused batches left nothing to append.
  EXPECT_EQ(s->ChangeLog()->CurrentOffset(), 1u);
}

TEST_P(SegmentStoreModes, ClosedStoreRules) {
  TempDir dir;
  auto s = MustOpen(dir.path(), GetParam());
  ASSERT_TRUE(s->UpsertVector(Vec("a", {1})).ok());
  ASSERT_TRUE(s->Close().ok());
  // A second Close succeeds as well.
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(s->VectorCount().error().message(), "segment vector store is closed");
  EXPECT_TRUE(s->UpsertVector(Vec("b", {1})).Is(ErrFileClosed));
  EXPECT_TRUE(s->DeleteVector("a").Is(ErrFileClosed));
  EXPECT_TRUE(s->GetVector("a").error().Is(ErrFileClosed));
  // Disk stats still answer after Close and show the one segment.
  EXPECT_EQ(s->DiskStats().segments, 1u);
}

TEST(SegmentVectorStoreTest, RandomManifestAndLogDamageNeverCrashesTheOpen) {
  TempDir pristine;
  {
    auto s = MustOpen(pristine.path(), 16);
    for (int i = 0; i < 5; i++) ASSERT_TRUE(s->UpsertVector(Vec("v" + std::to_string(i), {double(i)})).ok());
  }
  // A fixed seed makes the 200 rounds the same on every run.
  std::mt19937 rng(11);
  for (int round = 0; round < 200; round++) {
    TempDir dir;
    std::filesystem::copy(pristine.path(), dir.path(), std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
    const std::string file = dir.File(rng() % 2 ? "manifest.json" : "delta.wal");
    std::string bytes = ReadBytes(file);
    // Some rounds truncate the file to a random length, which may be zero. Up to two bytes are
    // then overwritten.
    if (rng() % 2) bytes.resize(rng() % (bytes.size() + 1));
    for (int i = 0, n = static_cast<int>(rng() % 3); i < n && !bytes.empty(); i++) {
      bytes[rng() % bytes.size()] = static_cast<char>(rng());
    }
    WriteBytes(file, bytes);
    if (rng() % 2) std::filesystem::remove(dir.File("delta.wal.offset"));
    // The test passes when no round crashes. A failed open is allowed, and a successful one is
    // made to read every vector.
    Result<std::shared_ptr<SegmentVectorStore>> s =
        NewSegmentVectorStoreWithLocationCapacity(dir.path(), {}, rng() % 2 ? 16 : 0);
    if (s.ok()) (void)(*s)->ListVectors();
  }
}

}  // namespace
}  // namespace brindlow::core
