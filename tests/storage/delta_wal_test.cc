/*
 * Tests the delta write-ahead log, covering offsets, side-file trust, damage recovery, legacy
 * JSON, failures and concurrency. Opening writes the magic "BRDWAL02" and a JSON side file
 * "<path>.offset" holding size, next offset, a SHA-256 of the file's tail and the format. Appends
 * get consecutive offsets, and ReplaySince and TailRecords read records back. MustOpen and
 * ReplayAll wrap the open and the replay. FaultFileSystem counts file operations and injects
 * failures, while PauseFileSystem holds a sync so that appends queue behind it.
 */
#include "core/storage/internal/delta_wal.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "base/crc32c.h"
#include "base/sha256.h"
#include "common/fault_file_system.h"
#include "common/file_bytes.h"
#include "common/pause_file_system.h"
#include "common/temp_dir.h"

namespace brindlow::core {
namespace {

using brindlow::testing::Fault;
using brindlow::testing::FaultFileSystem;
using brindlow::testing::FileLength;
using brindlow::testing::FileOp;
using brindlow::testing::ReadBytes;
using brindlow::testing::TempDir;
using brindlow::testing::WriteBytes;

// The offset is 0 because the log assigns offsets itself. Field order is offset, vector_id,
// deleted, values.
DeltaRecord Up(std::string id, std::vector<float> values) { return DeltaRecord{0, std::move(id), false, std::move(values)}; }
DeltaRecord Del(std::string id) { return DeltaRecord{0, std::move(id), true, {}}; }

// A failed open records a non-fatal failure and returns nullptr, so a caller that needs the log
// asserts on the result.
std::unique_ptr<DeltaWAL> MustOpen(const std::string& path, DeltaWALOptions options = {}) {
  Result<std::unique_ptr<DeltaWAL>> log = OpenDeltaWAL(path, options);
  EXPECT_TRUE(log.ok()) << log.error().message();
  return log.ok() ? std::move(*log) : nullptr;
}

// Collects the records whose offset is greater than after. The callback returns an empty Error so
// that the replay goes on.
std::vector<DeltaRecord> ReplayAll(const DeltaWAL& log, uint64_t after = 0) {
  std::vector<DeltaRecord> out;
  Error err = log.ReplaySince(after, [&](const DeltaRecord& r) {
    out.push_back(r);
    return Error();
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

// Gives the expected tail_sha256 value. For a file as short as the ones here, the hash covers the
// whole file.
std::string HexOf(std::string_view bytes) { return HexSha256(*Sha256Of(bytes)); }

TEST(DeltaWALTest, NewLogOffsetsAndSideFile) {
  TempDir dir;
  // The "sub" directory does not exist yet, so the open must create it.
  const std::string path = dir.File("sub/delta.wal");
  auto log = MustOpen(path);
  ASSERT_NE(log, nullptr);
  // A new log holds only the 8-byte magic, which is why the side file says size 8 and next 0.
  EXPECT_EQ(ReadBytes(path), "BRDWAL02");
  EXPECT_EQ(ReadBytes(path + ".offset"),
            R"({"version":1,"size":8,"next":0,"tail_sha256":")" + HexOf("BRDWAL02") + R"(","format":"binary-v2"})");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // With no file_mode in the options, the log is created with mode 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  Result<uint64_t> first = log->Append(Up("a", {1, 2}));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, 1u);
  // The caller's offset 99 is ignored. The record is stored at 4, as all[3].offset shows below.
  const std::vector<DeltaRecord> batch = {Up("b", {3}), Del("a"), DeltaRecord{99, "c", false, {4, 5, 6}}};
  Result<std::vector<uint64_t>> offsets = log->AppendBatch(batch);
  ASSERT_TRUE(offsets.ok());
  EXPECT_EQ(*offsets, (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(log->CurrentOffset(), 4u);

  // An empty batch touches nothing.
  const std::string bytes = ReadBytes(path);
  const std::string side = ReadBytes(path + ".offset");
  Result<std::vector<uint64_t>> none = log->AppendBatch({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(ReadBytes(path), bytes);
  EXPECT_EQ(ReadBytes(path + ".offset"), side);

  // Batches leave the side file as the open wrote it; Close brings it up
  // to date, so that the next open trusts it.
  EXPECT_EQ(side, R"({"version":1,"size":8,"next":0,"tail_sha256":")" + HexOf("BRDWAL02") + R"(","format":"binary-v2"})");
  const std::vector<DeltaRecord> all = ReplayAll(*log);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].vector_id, "a");
  EXPECT_TRUE(all[2].deleted);
  EXPECT_EQ(all[3].offset, 4u);
  EXPECT_EQ(all[3].values, (std::vector<float>{4, 5, 6}));
  ASSERT_TRUE(log->Close().ok());
  // Close records the file's current length, the last offset 4 and the hash of what was written.
  EXPECT_EQ(ReadBytes(path + ".offset"), R"({"version":1,"size":)" + std::to_string(bytes.size()) +
                                              R"(,"next":4,"tail_sha256":")" + HexOf(bytes) +
                                              R"(","format":"binary-v2"})");
}

// Appends that queue while a batch's sync is in flight share the next write
// and sync, their offsets given in the order they queued; a failed sync
// fails every batch it covered, cuts them all off and acknowledges none.
TEST(DeltaWALTest, QueuedAppendsShareOneSyncInArrivalOrder) {
  // Runs the same queueing twice, once letting the shared sync succeed and once failing it.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "the shared sync fails" : "the shared sync succeeds");
    TempDir dir;
    FaultFileSystem fs;
    const std::string path = dir.File("delta.wal");
    // The gate wraps fs, so every sync that passes the gate still reaches fs and is counted there.
    brindlow::testing::PauseFileSystem gate(&fs);
    auto log = MustOpen(path, {.file_system = &gate});
    ASSERT_NE(log, nullptr);
    constexpr int kWriters = 7;
    std::vector<Error> errors(kWriters + 1);
    std::vector<std::vector<uint64_t>> offsets(kWriters + 1);
    // Sync count after the open, so that later differences count only the appends' syncs.
    const int syncs = fs.Count(FileOp::kSync, "delta.wal");
    {
      // The next sync of delta.wal blocks inside the gate until Release.
      gate.Arm(brindlow::testing::PauseFileSystem::Op::kSync, "delta.wal");
      std::vector<std::thread> threads;
      auto append = [&](int k) {
        const std::vector<DeltaRecord> batch = {Up(k == 0 ? "first" : "w" + std::to_string(k), {float(k)})};
        Result<std::vector<uint64_t>> got = log->AppendBatch(batch);
        if (got.ok()) {
          offsets[k] = *got;
        } else {
          errors[k] = got.error();
        }
      };
      threads.emplace_back(append, 0);
      // Writer 0 has written its record and is stuck in its sync. Every later writer therefore has
      // to queue.
      bool lined_up = gate.WaitHeld();
      for (int k = 1; k <= kWriters && lined_up; k++) {
        threads.emplace_back(append, k);
        // One at a time, so that the queue's order is k's.
        lined_up = brindlow::testing::WaitForCount([&] { return log->QueuedAppends(); }, size_t(k) + 1);
      }
      EXPECT_TRUE(lined_up);
      // skip = 1 lets the held sync through and fails the one after it, which is the sync shared
      // by writers 1 to 7.
      if (fail) fs.Inject({.op = FileOp::kSync, .path = "delta.wal", .skip = 1});
      gate.Release();
      for (std::thread& t : threads) t.join();
      // The threads are joined before leaving, so no thread outlives the captured state.
      if (!lined_up) return;
    }
    ASSERT_TRUE(errors[0].ok()) << errors[0].message();
    // Writer 0's sync was only delayed, never failed, so in both runs it keeps offset 1.
    EXPECT_EQ(offsets[0], std::vector<uint64_t>{1});
    std::vector<std::string> replayed;
    for (const DeltaRecord& r : ReplayAll(*log)) replayed.push_back(r.vector_id);
    if (!fail) {
      // The held sync and one for the seven.
      EXPECT_EQ(fs.Count(FileOp::kSync, "delta.wal") - syncs, 2);
      for (int k = 1; k <= kWriters; k++) {
        EXPECT_TRUE(errors[k].ok()) << errors[k].message();
        // Offsets follow queue order, so for example writer 3 gets 4.
        EXPECT_EQ(offsets[k], std::vector<uint64_t>{uint64_t(k) + 1}) << k;
      }
      EXPECT_EQ(replayed, (std::vector<std::string>{"first", "w1", "w2", "w3", "w4", "w5", "w6", "w7"}));
      EXPECT_EQ(log->CurrentOffset(), 8u);
    } else {
      // The held sync, the failed one and the sync of the cut.
      EXPECT_EQ(fs.Count(FileOp::kSync, "delta.wal") - syncs, 3);
      for (int k = 1; k <= kWriters; k++) {
        // Each of the seven writers gets an error naming the sync and no offsets.
        EXPECT_NE(errors[k].message().find("sync"), std::string::npos) << k << ": " << errors[k].message();
        EXPECT_TRUE(offsets[k].empty()) << k;
      }
      EXPECT_EQ(replayed, std::vector<std::string>{"first"});
      // The cut removes the seven records and the offset falls back to writer 0's.
      EXPECT_EQ(log->CurrentOffset(), 1u);
      // The offsets of the failed batches are given again.
      Result<uint64_t> next = log->Append(Up("after", {1}));
      ASSERT_TRUE(next.ok()) << next.error().message();
      EXPECT_EQ(*next, 2u);
    }
    ASSERT_TRUE(log->Close().ok());
    // Reopens on the default file system. The result is 2 after the failed run ("first" and
    // "after") and 8 otherwise.
    auto again = MustOpen(path);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->CurrentOffset(), fail ? 2u : 8u);
  }
}

// A bad record anywhere in a batch rejects the whole batch before anything is written.
TEST(DeltaWALTest, InvalidRecordFailsItsWholeBatch) {
  TempDir dir;
  const std::string path = dir.File("delta.wal");
  auto log = MustOpen(path);
  ASSERT_TRUE(log->Append(Up("a", {1})).ok());
  struct Case {
    DeltaRecord bad;
    Error want;
  };
  const std::vector<Case> cases = {
      {Del("x"), ErrDeltaDeleteWithValues},
      {Up("", {1}), ErrDeltaVectorIDRequired},
      {Up("x", {}), ErrDeltaUpsertWithoutValues},
  };
  for (const Case& c : cases) {
    DeltaRecord bad = c.bad;
    // Del builds no values, so values are added here to make a deletion that carries values.
    if (c.want == ErrDeltaDeleteWithValues) bad.values = {1};
    const std::string before = ReadBytes(path);
    Result<std::vector<uint64_t>> got = log->AppendBatch(std::vector<DeltaRecord>{Up("p", {1}), Up("q", {2}), bad});
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(c.want)) << got.error().message();
    // The error is the sentinel itself with no added context, so the messages match exactly.
    EXPECT_EQ(got.error().message(), c.want.message());
    EXPECT_EQ(ReadBytes(path), before);
    // The offset stays at 1 from the first append, so no offset was used by the rejected batches.
    EXPECT_EQ(log->CurrentOffset(), 1u);
  }
}

TEST(DeltaWALTest, ReplayBoundsDuplicatesAndCallbackErrors) {
  TempDir dir;
  const std::string path = dir.File("delta.wal");
  {
    auto log = MustOpen(path);
    ASSERT_TRUE(log->AppendBatch(std::vector<DeltaRecord>{Up("a", {1}), Up("b", {2})}).ok());
    ASSERT_TRUE(log->AppendBatch(std::vector<DeltaRecord>{Up("c", {3}), Del("a")}).ok());
    // An after at or beyond the last offset, which is 4, yields nothing.
    EXPECT_TRUE(ReplayAll(*log, 4).empty());
    EXPECT_TRUE(ReplayAll(*log, 9).empty());
    EXPECT_EQ(ReplayAll(*log, 0).size(), 4u);
    // From the recorded position of the second batch.
    const std::vector<DeltaRecord> tail = ReplayAll(*log, 2);
    ASSERT_EQ(tail.size(), 2u);
    EXPECT_EQ(tail[0].vector_id, "c");
    const std::vector<DeltaRecord> last = ReplayAll(*log, 3);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].offset, 4u);

    const Error stop = Error::New(ErrorCode::kCanceled, "stop here");
    int calls = 0;
    // The callback's error stops the replay at the second record and is returned unchanged.
    Error err = log->ReplaySince(0, [&](const DeltaRecord&) {
      return ++calls == 2 ? stop : Error();
    });
    EXPECT_TRUE(err.Is(stop));
    EXPECT_EQ(calls, 2);
  }
  // The same record twice in the file is delivered once; a record sharing
  // an offset with another ID is delivered too.
  std::string bytes = ReadBytes(path);
  std::string dup;
  // AppendDeltaBinaryRecord encodes a record as it sits in the file. The first copy repeats the
  // last record exactly, and the second reuses offset 4 with id "z".
  ASSERT_TRUE(AppendDeltaBinaryRecord(dup, DeltaRecord{4, "a", true, {}}).ok());
  ASSERT_TRUE(AppendDeltaBinaryRecord(dup, DeltaRecord{4, "z", true, {}}).ok());
  // The added bytes no longer match the recorded size, so the next open scans the file instead of
  // trusting the side file.
  WriteBytes(path, bytes + dup);
  auto log = MustOpen(path);
  const std::vector<DeltaRecord> all = ReplayAll(*log);
  // Four original records plus "z". The exact duplicate of "a" is skipped.
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[4].vector_id, "z");
  // Neither extra record carries an offset above 4, so the current offset does not move.
  EXPECT_EQ(log->CurrentOffset(), 4u);
}

TEST(DeltaWALTest, SideFileTrustRules) {
  TempDir dir;
  const std::string path = dir.File("delta.wal");
  std::string big(70000, 'k');  // puts the first record beyond the hashed tail
  {
    auto log = MustOpen(path);
    ASSERT_TRUE(log->Append(Up(big, {1})).ok());
    ASSERT_TRUE(log->Append(Up("tail", std::vector<float>(20000, 2.0f))).ok());
  }
  // A changed byte outside the hashed tail: a trusted side file means no
  // record is read, so the open succeeds; without it the scan finds damage.
  std::string bytes = ReadBytes(path);
  const std::string good = bytes;
  // Byte 40 lies inside the first record's 70000-byte id, far from the tail that the side file
  // hashes.
  bytes[40] ^= 0x01;
  WriteBytes(path, bytes);
  {
    auto log = MustOpen(path);
    EXPECT_EQ(log->CurrentOffset(), 2u);
  }
  const std::string side = ReadBytes(path + ".offset");
  std::filesystem::remove(path + ".offset");
  Result<std::unique_ptr<DeltaWAL>> scanned = OpenDeltaWAL(path);
  ASSERT_FALSE(scanned.ok());
  // Without a side file, every record's checksum is checked and the changed byte is found.
  EXPECT_TRUE(scanned.error().Is(ErrDeltaChecksum)) << scanned.error().message();

  struct Case {
    const char* name;
    std::string side;
    bool trusted;
  };
  WriteBytes(path, good);
  std::string no_format = side;
  // Removes the ,"format":"binary-v2" member and leaves the rest of the side file as it was.
  no_format.erase(no_format.find(R"(,"format")"), std::string(R"(,"format":"binary-v2")").size());
  std::string other_format = side;
  other_format.replace(other_format.find("binary-v2"), 9, "json-v1");
  std::string version2 = side;
  version2.replace(version2.find(R"("version":1)"), 11, R"("version":2)");
  std::string next7 = side;
  // Only "next" changes, so size and hash still match. The open then takes 7 without checking it
  // against the records.
  next7.replace(next7.find(R"("next":2)"), 8, R"("next":7)");
  const std::vector<Case> cases = {
      {"as written, next taken unchanged", next7, true},
      {"no format member", no_format, true},
      {"other format", other_format, false},
      {"version 2", version2, false},
      {"not JSON", "{", false},
  };
  for (const Case& c : cases) {
    WriteBytes(path + ".offset", c.side);
    auto log = MustOpen(path);
    ASSERT_NE(log, nullptr) << c.name;
    // A trusted file gives its "next"; a scan finds 2 and rewrites it.
    const bool took_side = log->CurrentOffset() == (c.side == next7 ? 7u : 2u);
    EXPECT_TRUE(took_side) << c.name;
    // A trusted side file is left byte for byte. An untrusted one is replaced by the side file
    // that a scan writes, which equals the original.
    EXPECT_EQ(ReadBytes(path + ".offset"), c.trusted ? c.side : side) << c.name;
  }
  // Bytes appended behind the log's back make it scan (and find them).
  WriteBytes(path + ".offset", next7);
  std::string extra;
  // A record at offset 3 is appended to the good file. Size and hash now disagree with next7, so
  // the scan finds 3 rather than taking 7.
  ASSERT_TRUE(AppendDeltaBinaryRecord(extra, DeltaRecord{3, "x", true, {}}).ok());
  WriteBytes(path, good + extra);
  auto log = MustOpen(path);
  EXPECT_EQ(log->CurrentOffset(), 3u);
}

TEST(DeltaWALTest, LegacyJSONLogStaysJSON) {
  TempDir dir;
  const std::string path = dir.File("delta.wal");
  // One line far beyond 64 KiB.
  std::string line = R"({"offset":1,"vector_id":"a","values":[)";
  for (int i = 0; i < 30000; i++) line += (i ? ",0.5" : "0.5");
  line += "]}\n";
  // The file starts with "{" rather than the magic. The second line's unknown "extra" member does
  // not stop the open.
  WriteBytes(path, line + R"({"offset":2,"vector_id":"b","deleted":true,"extra":[1]})" + "\n");
  auto log = MustOpen(path);
  ASSERT_NE(log, nullptr);
  // The format is taken from the file's contents and kept for later appends.
  EXPECT_EQ(log->format(), DeltaWALFormat::kLegacyJSON);
  EXPECT_EQ(log->CurrentOffset(), 2u);
  ASSERT_TRUE(log->AppendBatch(std::vector<DeltaRecord>{Up("c", {0.1f, 1e-7f}), Del("b")}).ok());
  const std::string text = ReadBytes(path);
  // New records are written as JSON lines at offsets 3 and 4. The floats are printed as 0.1 and
  // 1e-7, and the deletion has no values member.
  EXPECT_TRUE(text.ends_with(R"({"offset":3,"vector_id":"c","values":[0.1,1e-7]})"
                             "\n"
                             R"({"offset":4,"vector_id":"b","deleted":true})"
                             "\n"));
  // The side file of a JSON log names json-v1 instead of binary-v2.
  EXPECT_NE(ReadBytes(path + ".offset").find(R"("format":"json-v1")"), std::string::npos);
  const std::vector<DeltaRecord> all = ReplayAll(*log);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].values.size(), 30000u);
  EXPECT_EQ(all[2].values, (std::vector<float>{0.1f, 1e-7f}));
  // TailRecords returns the last records oldest first.
  Result<std::vector<DeltaRecord>> tail = log->TailRecords(2);
  ASSERT_TRUE(tail.ok());
  ASSERT_EQ(tail->size(), 2u);
  EXPECT_EQ((*tail)[0].vector_id, "c");

  // A blank line in the middle fails the scanning open with the decode text.
  log.reset();
  std::filesystem::remove(path + ".offset");
  WriteBytes(path, text + "\n" + R"({"offset":5,"vector_id":"d","deleted":true})" + "\n");
  Result<std::unique_ptr<DeltaWAL>> bad = OpenDeltaWAL(path);
  ASSERT_FALSE(bad.ok());
  // A blank line before the last record is not a torn tail, so the open fails instead of cutting.
  EXPECT_TRUE(bad.error().message().starts_with("decode delta WAL: ")) << bad.error().message();
}

TEST(DeltaWALTest, TornLastRecordIsCutAtEveryByte) {
  TempDir dir;
  const std::string path = dir.File("delta.wal");
  {
    auto log = MustOpen(path);
    ASSERT_TRUE(log->AppendBatch(std::vector<DeltaRecord>{Up("a", {1, 2}), Del("b")}).ok());
  }
  // whole is the length with two complete records. The third record, added in a second session, is
  // the one cut below.
  const uint64_t whole = FileLength(path);
  {
    auto log = MustOpen(path);
    ASSERT_TRUE(log->Append(Up("long-id", {1, 2, 3, 4, 5})).ok());
  }
  const std::string full = ReadBytes(path);
  // Every cut falls strictly inside the third record, from its first byte up to one byte short of
  // its end.
  for (uint64_t cut = whole + 1; cut < full.size(); cut++) {
    WriteBytes(path, full.substr(0, cut));
    // Removing the side file forces a scan. Otherwise the side file could be trusted or rewritten
    // without finding the tear.
    std::filesystem::remove(path + ".offset");
    auto log = MustOpen(path);
    ASSERT_NE(log, nullptr) << "cut at " << cut;
    EXPECT_EQ(log->CurrentOffset(), 2u) << cut;
    // The open truncates the file back to the last whole record.
    EXPECT_EQ(FileLength(path), whole) << cut;
    EXPECT_EQ(ReplayAll(*log).size(), 2u) << cut;
    // The next batch follows the whole records.
    Result<uint64_t> off = log->Append(Up("n", {9}));
    ASSERT_TRUE(off.ok());
    EXPECT_EQ(*off, 3u);
  }
  // A JSON last line without a line feed that does not parse is cut too.
  const std::string json = std::string(R"({"offset":1,"vector_id":"a","values":[1]})") + "\n";
  WriteBytes(path, json + R"({"offset":2,"vector_id":"b","val)");
  std::filesystem::remove(path + ".offset");
  auto log = MustOpen(path);
  EXPECT_EQ(log->CurrentOffset(), 1u);
  // The partial JSON line is removed and the complete first line is kept byte for byte.
  EXPECT_EQ(ReadBytes(path), json);
}

TEST(DeltaWALTest, DamageThatIsNotATornTailFailsTheOpen) {
  TempDir dir;
  const std::string path = dir.File("delta.wal");
  {
    auto log = MustOpen(path);
    ASSERT_TRUE(log->Append(Up("a", {1, 2})).ok());
    ASSERT_TRUE(log->Append(Up("b", {3})).ok());
    ASSERT_TRUE(log->Append(Up("c", {4})).ok());
  }
  const std::string good = ReadBytes(path);
  // Each record is a 4-byte length, a body and a 4-byte CRC-32C. For "a" with two floats, the body
  // is 17 header bytes, 1 id byte and 8 value bytes, so the second record starts at 8+4+26+4 = 42.
  const size_t second = 8 + 4 + 17 + 1 + 8 + 4;  // start of the second record
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    Error want;
  };
  const std::vector<Case> cases = {
      {"changed value byte in a middle record", [&](std::string& b) { b[second + 4 + 17 + 1] ^= 0x40; },
       ErrDeltaChecksum},
      {"length too small", [&](std::string& b) { b[second] = 3; }, ErrDeltaRecordLength},
      {"length beyond the file but fields disagree",
       [&](std::string& b) {
         // The file ends 30 bytes into the second record, and the length claims 100. The fields
         // inside do not fit that length, so the scan fails rather than cutting the record as a
         // torn tail.
         b = b.substr(0, second + 30);
         b[second] = 100;
       },
       ErrDeltaRecordLength},
      {"a stray byte after the magic", [](std::string& b) { b = "BRDWAL02"; b.resize(8); b += "\x01"; },
       ErrDeltaLengthTruncated},
      {"flags", [&](std::string& b) {
         // Body byte 8 is the flags byte. Changing it without updating the CRC shows up as a
         // checksum error.
         b[second + 12] = 2;
       }, ErrDeltaChecksum},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    WriteBytes(path, bytes);
    std::filesystem::remove(path + ".offset");
    Result<std::unique_ptr<DeltaWAL>> log = OpenDeltaWAL(path);
    // For this case the wanted error only selects the branch: the open succeeds and cuts the stray
    // byte.
    if (c.want == ErrDeltaLengthTruncated) {
      // Fewer than 4 bytes at the end are a torn length, cut off.
      ASSERT_TRUE(log.ok()) << c.name;
      EXPECT_EQ(FileLength(path), 8u);
      continue;
    }
    ASSERT_FALSE(log.ok()) << c.name;
    EXPECT_TRUE(log.error().Is(c.want)) << c.name << ": " << log.error().message();
  }
  // Flags other than bit 0 in a record whose checksum is right.
  std::string flagged;
  std::string rec;
  ASSERT_TRUE(AppendDeltaBinaryRecord(rec, DeltaRecord{1, "a", true, {}}).ok());
  // Sets flag bits 0 and 1. Bit 0 alone marks a deletion.
  rec[4 + 8] = 3;
  // The body excludes the 4-byte length and the 4-byte CRC, so the recomputed checksum matches and
  // only the flags check can reject the record.
  std::string body = rec.substr(4, rec.size() - 8);
  const uint32_t crc = Crc32c(body);
  std::memcpy(rec.data() + rec.size() - 4, &crc, 4);
  WriteBytes(path, std::string("BRDWAL02") + rec);
  std::filesystem::remove(path + ".offset");
  Result<std::unique_ptr<DeltaWAL>> log = OpenDeltaWAL(path);
  ASSERT_FALSE(log.ok());
  EXPECT_TRUE(log.error().Is(ErrDeltaRecordFlags)) << log.error().message();
}

TEST(DeltaWALTest, FailedAppendLeavesNoBytesAndReusesNoOffset) {
  TempDir dir;
  const std::string path = dir.File("delta.wal");
  FaultFileSystem fs;
  // The file_mode also applies to the side file, as checked after the reopen below.
  auto log = MustOpen(path, {.file_mode = 0600, .file_system = &fs});
  ASSERT_TRUE(log->Append(Up("a", {1})).ok());
  const uint64_t size = FileLength(path);
  const std::vector<Fault> faults = {
      {.op = FileOp::kWrite, .path = "delta.wal", .written = 10},
      {.op = FileOp::kSync, .path = "delta.wal"},
  };
  for (const Fault& f : faults) {
    fs.Inject(f);
    Result<uint64_t> failed = log->Append(Up("b", std::vector<float>(100, 1.0f)));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(FileLength(path), size);
    EXPECT_EQ(log->CurrentOffset(), 1u);
  }
  Result<uint64_t> ok = log->Append(Up("c", {3}));
  ASSERT_TRUE(ok.ok());
  // The failed appends used up no offset, so "c" gets 2.
  EXPECT_EQ(*ok, 2u);
  // A failed write whose cut fails too refuses appends until a reopen.
  fs.Inject({.op = FileOp::kWrite, .path = "delta.wal", .written = 5});
  // With the truncate failing too, the torn bytes stay in the file.
  fs.Inject({.op = FileOp::kTruncate, .path = "delta.wal"});
  ASSERT_FALSE(log->Append(Up("d", {4})).ok());
  Result<uint64_t> refused = log->Append(Up("e", {5}));
  ASSERT_FALSE(refused.ok());
  // The refusal comes before any write, and its message asks for a reopen.
  EXPECT_NE(refused.error().message().find("reopen"), std::string::npos) << refused.error().message();
  // Close still succeeds on a log that refuses appends.
  ASSERT_TRUE(log->Close().ok());
  // The reopen scans, cuts the torn bytes and continues after offset 2.
  auto again = MustOpen(path, {.file_mode = 0600, .file_system = &fs});
  EXPECT_EQ(again->CurrentOffset(), 2u);
  struct stat st;
  ASSERT_EQ(::stat((path + ".offset").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No fsync of the side file, one of the log per batch.
  const int syncs = fs.Count(FileOp::kSync);
  ASSERT_TRUE(again->Append(Up("f", {6})).ok());
  EXPECT_EQ(fs.Count(FileOp::kSync) - syncs, 1);
}

TEST(DeltaWALTest, AppendCompletesWhileAReplayCallbackBlocks) {
  TempDir dir;
  auto log = MustOpen(dir.File("delta.wal"));
  ASSERT_TRUE(log->AppendBatch(std::vector<DeltaRecord>{Up("a", {1}), Up("b", {2})}).ok());
  std::mutex mu;
  std::condition_variable cv;
  bool in_callback = false;
  bool appended = false;
  std::vector<std::string> seen;
  std::thread replay([&] {
    Error err = log->ReplaySince(0, [&](const DeltaRecord& r) {
      std::unique_lock lock(mu);
      in_callback = true;
      cv.notify_all();
      // The callback blocks on its first record until the main thread's append has finished.
      cv.wait(lock, [&] { return appended; });
      seen.push_back(r.vector_id);
      return Error();
    });
    EXPECT_TRUE(err.ok());
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return in_callback; });
  }
  Result<uint64_t> off = log->Append(Up("c", {3}));  // would deadlock if the replay held the lock
  ASSERT_TRUE(off.ok());
  {
    std::lock_guard lock(mu);
    appended = true;
  }
  cv.notify_all();
  // The replay resumes only after the append. It still returns just "a" and "b", the records
  // present when it began.
  replay.join();
  // The replay sees the records that were there when it began.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(DeltaWALTest, ClosedLogRules) {
  TempDir dir;
  auto log = MustOpen(dir.File("delta.wal"));
  ASSERT_TRUE(log->Append(Up("a", {1})).ok());
  ASSERT_TRUE(log->Close().ok());
  // A second Close is accepted and changes nothing.
  ASSERT_TRUE(log->Close().ok());
  EXPECT_TRUE(log->Append(Up("b", {1})).error().Is(ErrDeltaWALClosed));
  // Even an empty batch reports the closed log rather than returning no offsets.
  EXPECT_TRUE(log->AppendBatch({}).error().Is(ErrDeltaWALClosed));
  EXPECT_TRUE(log->ReplaySince(0, [](const DeltaRecord&) { return Error(); }).Is(ErrDeltaWALClosed));
  // The current offset can still be read after Close.
  EXPECT_EQ(log->CurrentOffset(), 1u);
  // An empty path is refused before any file is touched.
  EXPECT_TRUE(OpenDeltaWAL("").error().Is(ErrWALPathRequired));
}

TEST(DeltaWALTest, TailRecordsFindsTheLastRecords) {
  TempDir dir;
  auto log = MustOpen(dir.File("delta.wal"));
  std::vector<DeltaRecord> batch;
  // Record i holds 1 + i*997 floats, so the last records are far larger than the first ones.
  // TailRecords must therefore step back over records of very different lengths.
  for (int i = 0; i < 50; i++) batch.push_back(Up("v" + std::to_string(i), std::vector<float>(1 + i * 997, 1.5f)));
  ASSERT_TRUE(log->AppendBatch(batch).ok());
  ASSERT_TRUE(log->Append(Del("v3")).ok());
  Result<std::vector<DeltaRecord>> tail = log->TailRecords(3);
  ASSERT_TRUE(tail.ok()) << tail.error().message();
  ASSERT_EQ(tail->size(), 3u);
  // The last three records are v48, v49 (with 48854 values) and the deletion of v3, in that order.
  EXPECT_EQ((*tail)[0].vector_id, "v48");
  EXPECT_EQ((*tail)[1].values.size(), 1u + 49 * 997);
  EXPECT_TRUE((*tail)[2].deleted);
  Result<std::vector<DeltaRecord>> all = log->TailRecords(100);
  ASSERT_TRUE(all.ok());
  // Asking for more records than exist returns all 51, starting at offset 1.
  EXPECT_EQ(all->size(), 51u);
  EXPECT_EQ(all->front().offset, 1u);
}

TEST(DeltaWALTest, RandomDamageNeverCrashesTheOpen) {
  TempDir dir;
  const std::string path = dir.File("delta.wal");
  {
    auto log = MustOpen(path);
    for (int i = 0; i < 20; i++) {
      ASSERT_TRUE(log->AppendBatch(std::vector<DeltaRecord>{Up("id" + std::to_string(i), std::vector<float>(i + 1, 0.25f)),
                                                            Del("gone" + std::to_string(i))})
                      .ok());
    }
  }
  const std::string good = ReadBytes(path);
  // A fixed seed makes every run damage the file in the same way.
  std::mt19937 rng(7);
  for (int round = 0; round < 400; round++) {
    std::string bytes = good;
    // Half the rounds cut the file to a random length, possibly zero, and then up to three random
    // bytes are overwritten.
    if (rng() % 2 == 0) bytes.resize(rng() % (bytes.size() + 1));
    const int changes = static_cast<int>(rng() % 4);
    for (int i = 0; i < changes && !bytes.empty(); i++) bytes[rng() % bytes.size()] = static_cast<char>(rng());
    WriteBytes(path, bytes);
    // Half the rounds remove the side file, so both the trusted-open path and the scanning path
    // are exercised.
    if (rng() % 2 == 0) std::filesystem::remove(path + ".offset");
    // Only a crash or hang fails the test. Whether the open succeeds and what the replay returns
    // are both ignored.
    Result<std::unique_ptr<DeltaWAL>> log = OpenDeltaWAL(path);
    if (log.ok()) {
      (void)(*log)->ReplaySince(0, [](const DeltaRecord&) { return Error(); });
      (void)(*log)->TailRecords(5);
    }
  }
}

}  // namespace
}  // namespace brindlow::core
