/*
 * Tests a record spool that appends records (a text ID, a positive internal ID and a fixed number
 * of values) to a temporary file whose name starts with ".prebuilt-records-". On Seal the spool
 * syncs that file and moves it to "<segment>.records" in the same directory; after that, Replay or
 * OpenPrebuiltRecordReplay streams the records back to a visitor. The tests pin the byte layout,
 * the limits on each record, the open, sealed and closed states, and how Seal treats a file
 * already at the target name. They also check that failures leave no temporary file behind. Fault
 * and forwarding file systems, passed in through the spool options, inject failures, count syncs
 * and plant a competing file during Seal.
 */
#include "core/storage/prebuilt_record_spool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/io_errors.h"
#include "common/fault_file_system.h"
#include "common/file_bytes.h"
#include "common/forwarding_file_system.h"
#include "common/temp_dir.h"

namespace brindlow::core {
namespace {

using brindlow::testing::Fault;
using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileOp;
using brindlow::testing::ReadBytes;
using brindlow::testing::TempDir;
using brindlow::testing::WriteBytes;

// One replayed record, copied out of the visitor's views so it can be compared after the run.
struct Rec {
  std::string id;
  int64_t internal = 0;
  std::vector<double> values;
};

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void. On failure it returns null, which callers check with ASSERT_TRUE.
std::unique_ptr<PrebuiltRecordSpool> MustSpool(const std::string& dir, std::string_view segment, int64_t dim,
                                               FileSystem* fs = FileSystem::Default()) {
  auto spool = NewPrebuiltRecordSpool(dir, segment, dim, PrebuiltSpoolOptions{.file_system = fs});
  EXPECT_TRUE(spool.ok()) << spool.error().message();
  return spool.ok() ? std::move(*spool) : nullptr;
}

// Every record of the file, and the run's result.
Error ReadAll(const std::string& path, int64_t dim, std::vector<Rec>* out) {
  // Reads by path, independent of any spool object, so it also reads copies written with
  // WriteBytes.
  auto replay = OpenPrebuiltRecordReplay(path, dim);
  if (!replay.ok()) return replay.error();
  // The visitor returns an empty Error so the run continues. The run's own Error comes back to the
  // caller, and any records read before it are already in out.
  return (*replay)([out](std::string_view id, int64_t internal, std::span<const double> values) {
    out->push_back(Rec{std::string(id), internal, std::vector<double>(values.begin(), values.end())});
    return Error();
  });
}

std::vector<std::string> TempFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // rfind with start position 0 can only match at the beginning, so this is a starts-with test.
    if (name.rfind(".prebuilt-records-", 0) == 0) out.push_back(name);
  }
  return out;
}

TEST(PrebuiltRecordSpool, RoundTripKeepsFormatAndValues) {
  TempDir dir;
  auto spool = MustSpool(dir.path(), "seg-1", 2);
  ASSERT_TRUE(spool);
  // Single-precision values survive exactly; a double comes back rounded.
  const float exact = 0.1f;
  // Dimension 2, so each record carries exactly two values.
  ASSERT_TRUE(spool->Append32("a", 7, std::vector<float>{exact, -2.5f}).ok());
  // 2147483647 is the largest internal ID accepted. The doubles are narrowed to single precision
  // when stored.
  ASSERT_TRUE(spool->Append("bb", 2147483647, std::vector<double>{0.1, 1e-3}).ok());
  EXPECT_EQ(spool->count(), 2);
  // Before Seal there is nothing to replay.
  EXPECT_TRUE(spool->Replay([](auto, auto, auto) { return Error(); }).Is(ErrPrebuiltSpoolNotSealed));
  ASSERT_TRUE(spool->Seal().ok());
  // Seal leaves the data at "<segment>.records" and removes the temporary file.
  EXPECT_EQ(spool->path(), dir.File("seg-1.records"));
  EXPECT_TRUE(TempFiles(dir.path()).empty());

  // The bytes as the table lays them out.
  const std::string bytes = ReadBytes(spool->path());
  // Each record is a 12-byte header, the ID bytes, then dim four-byte floats. "a" takes 12+1+8 =
  // 21 bytes and "bb" takes 12+2+8 = 22.
  ASSERT_EQ(bytes.size(), (12 + 1 + 8) + (12 + 2 + 8));
  // The header is a 4-byte little-endian ID length (1), then an 8-byte little-endian internal ID
  // (7), then the ID text. The explicit length 13 keeps the embedded zero bytes.
  std::string want_head("\x01\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00" "a", 13);
  EXPECT_EQ(bytes.substr(0, 13), want_head);
  float f = 0;
  // The first value starts right after the ID, at offset 13. memcpy avoids an unaligned float
  // read.
  std::memcpy(&f, bytes.data() + 13, 4);
  EXPECT_EQ(f, exact);
  // The second record starts at offset 21: length 2, then internal ID 0x7fffffff with zero high
  // bytes.
  EXPECT_EQ(bytes.substr(21, 12), std::string("\x02\x00\x00\x00\xff\xff\xff\x7f\x00\x00\x00\x00", 12));

  std::vector<Rec> got;
  ASSERT_TRUE(spool->Replay([&](std::string_view id, int64_t internal, std::span<const double> v) {
    got.push_back(Rec{std::string(id), internal, {v.begin(), v.end()}});
    return Error();
  }).ok());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, "a");
  EXPECT_EQ(got[0].internal, 7);
  // Values come back widened to double, so a float input compares equal to its cast.
  EXPECT_EQ(got[0].values, (std::vector<double>{static_cast<double>(exact), -2.5}));
  EXPECT_EQ(got[1].internal, 2147483647);
  // 0.1 and 1e-3 were stored as floats, so they read back as the nearest float to each, not as the
  // original doubles.
  EXPECT_EQ(got[1].values, (std::vector<double>{static_cast<double>(0.1f), static_cast<double>(1e-3f)}));

  // Repeatable; closed to further records and seals.
  std::vector<Rec> again;
  ASSERT_TRUE(ReadAll(spool->path(), 2, &again).ok());
  EXPECT_EQ(again.size(), 2u);
  EXPECT_TRUE(spool->Append32("c", 1, std::vector<float>{1, 2}).Is(ErrPrebuiltSpoolClosed));
  EXPECT_TRUE(spool->Seal().Is(ErrPrebuiltSpoolClosed));

  // Discard removes even a sealed file.
  spool->Discard();
  EXPECT_FALSE(std::filesystem::exists(dir.File("seg-1.records")));
}

TEST(PrebuiltRecordSpool, EmptySpoolSealsAnEmptyFile) {
  TempDir dir;
  auto spool = MustSpool(dir.path(), "empty", 3);
  ASSERT_TRUE(spool->Seal().ok());
  EXPECT_EQ(brindlow::testing::FileLength(spool->path()), 0u);
  int visited = 0;
  EXPECT_TRUE(spool->Replay([&](auto, auto, auto) {
    visited++;
    return Error();
  }).ok());
  EXPECT_EQ(visited, 0);
}

TEST(PrebuiltRecordSpool, RecordLimits) {
  TempDir dir;
  // Dimension 1, so an accepted record needs exactly one value.
  auto spool = MustSpool(dir.path(), "limits", 1);
  const std::vector<float> one{1};
  // Each case appends an ID of id_len 'x' bytes and `values` ones. The accepted bounds are an ID
  // of 1 to 16777216 bytes, an internal ID of 1 to 2147483647, and a value count equal to dim.
  struct Case {
    const char* name;
    size_t id_len;
    int64_t internal;
    size_t values;
    bool ok;
  } cases[] = {
      {"id of one byte", 1, 1, 1, true},
      {"id of 16 MiB", 16777216, 2, 1, true},
      {"id of 16 MiB + 1", 16777217, 3, 1, false},
      {"empty id", 0, 4, 1, false},
      {"internal 0", 1, 0, 1, false},
      {"internal 2147483647", 1, 2147483647, 1, true},
      {"internal 2147483648", 1, 2147483648LL, 1, false},
      {"one value too many", 1, 5, 2, false},
      {"one value too few", 1, 6, 0, false},
  };
  // Number of cases accepted so far, which count() must match after every case.
  int64_t want = 0;
  std::vector<int64_t> accepted;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id(c.id_len, 'x');
    const std::vector<float> values(c.values, 1.0f);
    Error err = spool->Append32(id, c.internal, values);
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << err.message();
      want++;
      accepted.push_back(c.internal);
    } else {
      // Every broken limit here yields the same error kind.
      EXPECT_TRUE(err.Is(ErrInvalidPrebuiltRecord)) << err.message();
    }
    // A refused record leaves the spool open and its count as it was.
    EXPECT_EQ(spool->count(), want);
  }
  ASSERT_TRUE(spool->Seal().ok());
  std::vector<Rec> got;
  ASSERT_TRUE(ReadAll(spool->path(), 1, &got).ok());
  ASSERT_EQ(got.size(), accepted.size());
  // Replay keeps append order, so the accepted internals come back as 1, 2, 2147483647.
  for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].internal, accepted[i]);
  // got[1] is the second accepted case, the 16 MiB ID, read back whole.
  EXPECT_EQ(got[1].id.size(), 16777216u);
}

// Values the vector API refuses are refused here too, in either precision,
// and a spool opened for a segment's node count takes no record more; the
// spool stays open and unchanged.
TEST(PrebuiltRecordSpool, NonFiniteValuesAndRecordsPastTheCount) {
  TempDir dir;
  // max_records = 3 caps the spool at three records of two values.
  auto spool = NewPrebuiltRecordSpool(dir.path(), "values", 2, PrebuiltSpoolOptions{.max_records = 3});
  ASSERT_TRUE(spool.ok()) << spool.error().message();
  PrebuiltRecordSpool& sp = **spool;
  const float nan32 = std::nanf("");
  const std::vector<std::pair<const char*, std::vector<float>>> refused32 = {
      {"NaN", {1, nan32}}, {"infinity", {HUGE_VALF, 1}}, {"minus infinity", {1, -HUGE_VALF}}};
  for (const auto& [name, values] : refused32) {
    EXPECT_TRUE(sp.Append32("a", 1, values).Is(ErrPrebuiltRecordNotFinite)) << name;
  }
  const std::vector<std::pair<const char*, std::vector<double>>> refused64 = {
      {"NaN", {std::nan(""), 1}}, {"beyond single precision", {1, 1e39}}, {"minus infinity", {-HUGE_VAL, 1}}};
  for (const auto& [name, values] : refused64) {
    EXPECT_TRUE(sp.Append("a", 1, values).Is(ErrPrebuiltRecordNotFinite)) << name;
  }
  // None of the six refused appends was counted.
  EXPECT_EQ(sp.count(), 0);
  // 3.4e38 is just below the float maximum, so it is stored.
  for (int i = 1; i <= 3; i++) ASSERT_TRUE(sp.Append("r" + std::to_string(i), i, std::vector<double>{1, 3.4e38}).ok());
  // The fourth record exceeds max_records and is refused without changing the count.
  EXPECT_TRUE(sp.Append("r4", 4, std::vector<double>{1, 2}).Is(ErrPrebuiltSpoolFull));
  EXPECT_EQ(sp.count(), 3);
  ASSERT_TRUE(sp.Seal().ok());
  std::vector<Rec> got;
  ASSERT_TRUE(ReadAll(sp.path(), 2, &got).ok());
  ASSERT_EQ(got.size(), 3u);
}

// A file of three records of dimension 2, and where each record ends.
std::vector<size_t> WriteThree(const std::string& dir, std::string* path) {
  auto spool = MustSpool(dir, "cut", 2);
  for (int i = 1; i <= 3; i++) {
    EXPECT_TRUE(spool->Append32("id" + std::to_string(i), i, std::vector<float>{1.0f * i, 2.0f * i}).ok());
  }
  EXPECT_TRUE(spool->Seal().ok());
  *path = spool->path();
  // Each record is a 12-byte header, a 3-byte ID ("id1" to "id3") and two floats: 23 bytes. So the
  // ends are 23, 46 and 69.
  const size_t rec = 12 + 3 + 8;
  return {rec, 2 * rec, 3 * rec};
}

TEST(PrebuiltRecordReplay, CutFilesAndDamagedFields) {
  TempDir dir;
  std::string path;
  // ends[1] = 46 ends the second record. The cut cases below reach into the third from there.
  const std::vector<size_t> ends = WriteThree(dir.path(), &path);
  const std::string whole = ReadBytes(path);

  // Offsets from 46: +2 lands inside the 4-byte length, +4 just after it, +9 inside the internal
  // ID (bytes 4 to 11) and +13 inside the ID (bytes 12 to 14). ends[2]-1 is one byte short. Only a
  // cut on a record boundary ends cleanly; a partial record gives ErrUnexpectedEOF after the whole
  // records before it.
  struct Case {
    const char* name;
    size_t keep;      // bytes kept of the file
    size_t visited;   // records seen before the end
    bool clean;       // the run succeeds
  } cases[] = {
      {"at a record boundary", ends[1], 2, true},
      {"inside the length", ends[1] + 2, 2, false},
      {"after the length", ends[1] + 4, 2, false},
      {"inside the internal ID", ends[1] + 9, 2, false},
      {"inside the ID", ends[1] + 13, 2, false},
      {"inside the values", ends[2] - 1, 2, false},
      {"whole", ends[2], 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case overwrites the same copy, so earlier cases leave nothing behind.
    const std::string cut = dir.File("cut-copy.records");
    WriteBytes(cut, whole.substr(0, c.keep));
    std::vector<Rec> got;
    Error err = ReadAll(cut, 2, &got);
    EXPECT_EQ(got.size(), c.visited);
    if (c.clean) {
      EXPECT_TRUE(err.ok()) << err.message();
    } else {
      EXPECT_TRUE(err.Is(ErrUnexpectedEOF)) << err.message();
    }
  }

  // Bad stored fields: a length of 0 or above 16 MiB, an internal ID of 0 or
  // with a high bit set.
  auto patched = [&](size_t at, std::string bytes) {
    std::string b = whole;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  // "\x01\x00\x00\x01" reads as length 16777217, one over the limit. The 8-byte patch reads as
  // internal ID 4294967297.
  struct Bad {
    const char* name;
    std::string bytes;
    Error want;
  } bad[] = {
      {"length 0", patched(0, std::string(4, '\0')), ErrInvalidStagedRecordIDLength},
      {"length above 16 MiB", patched(0, std::string("\x01\x00\x00\x01", 4)), ErrInvalidStagedRecordIDLength},
      {"internal ID 0", patched(4, std::string(8, '\0')), ErrInvalidStagedInternalID},
      {"internal ID above 2^31-1", patched(4, std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8)),
       ErrInvalidStagedInternalID},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    const std::string p = dir.File("bad.records");
    WriteBytes(p, c.bytes);
    std::vector<Rec> got;
    EXPECT_TRUE(ReadAll(p, 2, &got).Is(c.want));
    // The damaged first record is refused before the visitor is ever called.
    EXPECT_TRUE(got.empty());
  }

  // The reader's own refusals; a visitor's error comes back unchanged.
  EXPECT_TRUE(OpenPrebuiltRecordReplay("", 2).error().Is(ErrPrebuiltSpoolPathRequired));
  EXPECT_TRUE(OpenPrebuiltRecordReplay(dir.File("missing.records"), 2).error().Is(ErrNotExist));
  // The visitor fails on the first record. The run stops there and returns that exact error, so
  // seen stays 1.
  const Error stop = Error::New(ErrorCode::kCanceled, "stop");
  auto replay = OpenPrebuiltRecordReplay(path, 2);
  ASSERT_TRUE(replay.ok());
  int seen = 0;
  EXPECT_EQ((*replay)([&](auto, auto, auto) {
    seen++;
    return stop;
  }), stop);
  EXPECT_EQ(seen, 1);
}

TEST(PrebuiltRecordSpool, SealOverAnExistingFile) {
  TempDir dir;
  auto first = MustSpool(dir.path(), "same", 1);
  ASSERT_TRUE(first->Append32("a", 1, std::vector<float>{1}).ok());
  ASSERT_TRUE(first->Seal().ok());
  const std::string before = ReadBytes(first->path());

  // The same bytes: the existing file stands as this spool's.
  auto same = MustSpool(dir.path(), "same", 1);
  ASSERT_TRUE(same->Append32("a", 1, std::vector<float>{1}).ok());
  EXPECT_TRUE(same->Seal().ok());
  std::vector<Rec> got;
  EXPECT_TRUE(same->Replay([&](std::string_view id, int64_t, auto) {
    got.push_back(Rec{std::string(id)});
    return Error();
  }).ok());
  EXPECT_EQ(got.size(), 1u);

  // Other bytes: refused, the existing file untouched.
  auto other = MustSpool(dir.path(), "same", 1);
  ASSERT_TRUE(other->Append32("b", 2, std::vector<float>{2}).ok());
  EXPECT_TRUE(other->Seal().Is(ErrPrebuiltSpoolExists));
  EXPECT_EQ(ReadBytes(dir.File("same.records")), before);
  EXPECT_TRUE(TempFiles(dir.path()).empty());
}

// A file system on which another spool of the same segment seals, with
// other bytes, just before this one moves its file into place.
class RacingSealFileSystem final : public brindlow::testing::ForwardingFileSystem {
 public:
  // target is the final path. bytes are written there whenever a rename toward it is forwarded.
  RacingSealFileSystem(std::string target, std::string bytes)
      : ForwardingFileSystem(FileSystem::Default()), target_(std::move(target)), bytes_(std::move(bytes)) {}

  // Both rename calls plant first, so the file appears before the move whichever one Seal uses.
  Error Rename(std::string_view from, std::string_view to) override {
    Plant(to);
    return ForwardingFileSystem::Rename(from, to);
  }
  Error RenameNoReplace(std::string_view from, std::string_view to) override {
    Plant(to);
    return ForwardingFileSystem::RenameNoReplace(from, to);
  }

 private:
  void Plant(std::string_view to) {
    // Only a rename onto target plants; renames to other paths pass straight through.
    if (to == target_) WriteBytes(target_, bytes_);
  }

  std::string target_, bytes_;
};

TEST(PrebuiltRecordSpool, SealNeverReplacesAFileThatAppearedMeanwhile) {
  TempDir dir;
  // Bytes unlike the single record this spool writes.
  const std::string other(21, 'x');
  RacingSealFileSystem racing(dir.File("raced.records"), other);
  auto spool = MustSpool(dir.path(), "raced", 1, &racing);
  ASSERT_TRUE(spool->Append32("a", 1, std::vector<float>{1}).ok());
  // The file that appears just before the move makes Seal refuse instead of replacing it, and no
  // temporary file remains.
  EXPECT_TRUE(spool->Seal().Is(ErrPrebuiltSpoolExists));
  EXPECT_EQ(ReadBytes(dir.File("raced.records")), other) << "the other spool's file was replaced";
  EXPECT_TRUE(TempFiles(dir.path()).empty());
}

TEST(PrebuiltRecordSpool, FileNamesFromSegmentIDs) {
  TempDir dir;
  // Each of these segment IDs is refused when the spool is created: an empty ID, one with '/',
  // '\\' or a NUL byte, and one that steps to the parent.
  for (std::string_view unsafe : {std::string_view(""), std::string_view("a/b"), std::string_view("a\\b"),
                                  std::string_view("a\0b", 3), std::string_view("../x")}) {
    SCOPED_TRACE(std::string(unsafe));
    auto spool = NewPrebuiltRecordSpool(dir.path(), unsafe, 1);
    EXPECT_TRUE(spool.error().Is(ErrUnsafePrebuiltFileName));
  }
  // The suffix goes on the whole ID: ".." names a file in dir, not its parent.
  auto dots = MustSpool(dir.path(), "..", 1);
  ASSERT_TRUE(dots->Seal().ok());
  // ".." plus ".records" gives "...records".
  EXPECT_EQ(dots->path(), dir.File("...records"));
  EXPECT_TRUE(std::filesystem::exists(dir.File("...records")));
}

TEST(PrebuiltRecordSpool, FailuresLeaveNoTemporaryFile) {
  TempDir dir;
  {
    // A failed sync aborts the spool.
    FaultFileSystem fs;
    // Aims a sync fault at the spool's temporary file by its name prefix.
    fs.Inject({.op = FileOp::kSync, .path = ".prebuilt-records-"});
    auto spool = MustSpool(dir.path(), "sync", 1, &fs);
    ASSERT_TRUE(spool->Append32("a", 1, std::vector<float>{1}).ok());
    EXPECT_FALSE(spool->Seal().ok());
    // After the failed Seal the spool counts as sealed and refuses appends, yet neither the
    // temporary nor the final file exists.
    EXPECT_TRUE(spool->sealed());
    EXPECT_TRUE(spool->Append32("b", 2, std::vector<float>{1}).Is(ErrPrebuiltSpoolClosed));
    EXPECT_TRUE(TempFiles(dir.path()).empty());
    EXPECT_FALSE(std::filesystem::exists(dir.File("sync.records")));
  }
  {
    // A buffered write that fails when it reaches the file: an error, the
    // spool then aborted by its owner (here its destruction).
    FaultFileSystem fs;
    fs.Inject({.op = FileOp::kWrite, .path = ".prebuilt-records-"});
    auto spool = MustSpool(dir.path(), "write", 1, &fs);
    ASSERT_TRUE(spool->Append32("a", 1, std::vector<float>{1}).ok());
    EXPECT_FALSE(spool->Seal().ok());
    // Destroying the spool after the failed Seal removes its temporary file.
    spool.reset();
    EXPECT_TRUE(TempFiles(dir.path()).empty());
  }
  {
    // One sync of the file and one of its directory at Seal; none before.
    FaultFileSystem fs;
    auto spool = MustSpool(dir.path(), "syncs", 1, &fs);
    // 20000 appends, none of which may sync.
    for (int i = 1; i <= 20000; i++) ASSERT_TRUE(spool->Append32("id", i, std::vector<float>{1}).ok());
    EXPECT_EQ(fs.Count(FileOp::kSync), 0);
    ASSERT_TRUE(spool->Seal().ok());
    EXPECT_EQ(fs.Count(FileOp::kSync), 1);
    // Count restricted to dir: exactly one directory sync, made at Seal.
    EXPECT_EQ(fs.Count(FileOp::kSyncDir, dir.path()), 1);
  }
}

}  // namespace
}  // namespace brindlow::core
