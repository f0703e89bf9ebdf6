/*
 * Tests DiskLocationIndex, a fixed-capacity hash table kept in two files. The table file holds a
 * header and equal-size checksummed slots; each key's bytes are appended to a separate key log
 * that starts at 1 MiB and grows as keys need room. A key's home slot is its XXH64 hash with seed
 * 0 modulo the capacity; collisions move on to other slots, deletes leave tombstones, and each
 * slot references its key's bytes in the log. The helpers open tables, read entries and key
 * references, and re-sign bytes with CRC-32C so that damage can pass a checksum. Cases cover
 * sizing, reopening, probing edge cases, damage to each field, key-log growth, failing block
 * reservation, closed tables and concurrency.
 */
#include "core/storage/disk_location_index.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/crc32c.h"
#include "base/io_errors.h"
#include "common/fault_file_system.h"
#include "common/file_bytes.h"
#include "common/temp_dir.h"

namespace brindlow::core {
namespace {

using testing::FaultFileSystem;
using testing::FileLength;
using testing::FileOp;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
using Table = std::unique_ptr<DiskLocationIndex>;

constexpr uint64_t kMiB = uint64_t{1} << 20;

// record_length defaults to 1 because a zero length is refused as an invalid entry.
DiskLocationValue Val(uint64_t generation, int64_t offset = 0, uint32_t length = 1, bool compact = false) {
  return {.segment_generation = generation, .compact = compact, .record_offset = offset, .record_length = length};
}

// The table-file and key-log paths of one index inside a temporary directory.
struct Files {
  explicit Files(const TempDir& dir) : table(dir.File("t.hash")), keys(dir.File("t.keys")) {}
  std::string table, keys;
};

// Records a non-fatal failure and returns nullptr when the open fails.
Table MustOpen(const Files& f, uint64_t capacity, FileSystem& fs = *FileSystem::Default()) {
  auto t = OpenDiskLocationIndex(f.table, f.keys, capacity, fs);
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t.ok() ? std::move(*t) : nullptr;
}

std::optional<DiskLocationValue> Get(const DiskLocationIndex& t, std::string_view key) {
  auto got = t.Get(key);
  EXPECT_TRUE(got.ok()) << key << ": " << got.error().message();
  return got.ok() ? *got : std::nullopt;
}

// Returns a default-constructed reference when the key is absent or the call fails, after
// recording the failure.
DiskKeyReference Ref(const DiskLocationIndex& t, std::string_view key) {
  auto got = t.KeyReference(key);
  EXPECT_TRUE(got.ok() && got->has_value()) << key;
  return got.ok() && got->has_value() ? **got : DiskKeyReference{};
}

// Collects every live entry through Range and fails if any key is visited twice; returning true
// keeps the walk going.
std::map<std::string, DiskLocationValue> All(const DiskLocationIndex& t) {
  std::map<std::string, DiskLocationValue> out;
  Error err = t.Range([&](std::string_view key, const DiskLocationValue& v) {
    EXPECT_TRUE(out.emplace(std::string(key), v).second) << "twice: " << key;
    return true;
  });
  EXPECT_TRUE(err.ok()) << err.message();
  return out;
}

// The slot a key lands in when nothing collides with it.
uint64_t HomeSlot(std::string_view key, uint64_t capacity) { return XXH64(key.data(), key.size(), 0) % capacity; }
// Byte offset of slot i: the header comes first, then the slots in index order.
size_t SlotAt(uint64_t i) { return static_cast<size_t>(DiskLocationIndex::kHeaderSize + DiskLocationIndex::kSlotSize * i); }

// Writes the CRC-32C of the span's bytes into the four bytes just after the span. A changed field
// then passes its checksum, so the test reaches the check behind it.
void Resign(std::string& bytes, size_t at, size_t span) {
  const uint32_t crc = Crc32c(bytes.data() + at, span);
  std::memcpy(bytes.data() + at + span, &crc, 4);  // little-endian host
}

TEST(DiskLocationIndexTest, OpenSizesAndCapacity) {
  TempDir dir;
  Files f(dir);
  auto small = OpenDiskLocationIndex(f.table, f.keys, 7);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error(), ErrLocationCapacityTooSmall);
  // A refused capacity creates no file.
  EXPECT_FALSE(std::filesystem::exists(f.table));
  EXPECT_EQ(ErrLocationCapacityTooSmall.message(), "disk location index capacity must be at least 8");

  Table t = MustOpen(f, 8);
  // Eight slots make a 512-byte table file, and the key log starts at 1 MiB.
  EXPECT_EQ(FileLength(f.table), 512u);
  EXPECT_EQ(FileLength(f.keys), kMiB);
  // Only the owner may read and write the table file.
  EXPECT_EQ(std::filesystem::status(f.table).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_TRUE(t->Put("k", Val(1)).ok());
  ASSERT_TRUE(t->Close().ok());

  auto other = OpenDiskLocationIndex(f.table, f.keys, 16);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(ErrLocationCapacityMismatch));
  EXPECT_EQ(other.error().message(), "disk location index capacity mismatch: file=8 requested=16");

  // A key log longer than its keys need is cut back at open.
  std::filesystem::resize_file(f.keys, 4 * kMiB);
  // The one byte of "k" needs far less than the 4 MiB on disk.
  t = MustOpen(f, 8);
  EXPECT_EQ(FileLength(f.keys), kMiB);
  EXPECT_EQ(Get(*t, "k"), Val(1));
  ASSERT_TRUE(t->Close().ok());

  // An empty table file makes a new table; the old key bytes are ignored.
  std::filesystem::resize_file(f.table, 0);
  std::filesystem::resize_file(f.keys, 3 * kMiB);
  // The table file is rebuilt to 512 bytes, and the 3 MiB key log is cut back to 1 MiB.
  t = MustOpen(f, 8);
  EXPECT_EQ(FileLength(f.table), 512u);
  EXPECT_EQ(FileLength(f.keys), kMiB);
  EXPECT_EQ(t->Count(), 0u);
  EXPECT_EQ(Get(*t, "k"), std::nullopt);
  ASSERT_TRUE(t->Put("n", Val(2)).ok());
  // The new table's key log starts over at offset 0.
  EXPECT_EQ(Ref(*t, "n").offset, 0u);
}

TEST(DiskLocationIndexTest, RoundTripAcrossReopen) {
  TempDir dir;
  Files f(dir);
  std::map<std::string, DiskLocationValue> model;
  {
    Table t = MustOpen(f, 64);
    for (int i = 0; i < 40; i++) {
      // Keys of 1 to 7 repeated letters followed by the index, so every key is distinct and
      // lengths vary.
      const std::string key = std::string(static_cast<size_t>(1 + i % 7), 'a' + static_cast<char>(i % 26)) + std::to_string(i);
      // Generations shifted left by 33 bits exceed 32 bits, so the full 64-bit value must survive;
      // offset, length and the compact flag also vary with i.
      const DiskLocationValue v = Val(static_cast<uint64_t>(i) << 33, i * 1000, static_cast<uint32_t>(i + 1), i % 2 == 0);
      ASSERT_TRUE(t->Put(key, v).ok());
      model[key] = v;
    }
    for (int i = 0; i < 5; i++) {
      // Deletes positions 0, 3, 6, 9 and 12 of the shrinking map, five distinct keys.
      auto it = std::next(model.begin(), i * 3);
      auto removed = t->Delete(it->first);
      ASSERT_TRUE(removed.ok() && *removed);
      model.erase(it);
    }
    // Deleting a missing key answers false rather than an error.
    auto again = t->Delete(model.begin()->first + "-absent");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    auto it = model.begin();
    // Replacing an existing key's value adds no tombstone, so five remain after reopen.
    it->second = Val(99, 7, 3, true);
    ASSERT_TRUE(t->Put(it->first, it->second).ok());
    ASSERT_TRUE(t->Close().ok());
  }
  Table t = MustOpen(f, 64);
  EXPECT_EQ(t->Count(), model.size());
  EXPECT_EQ(t->Tombstones(), 5u);
  EXPECT_EQ(All(*t), model);
  for (const auto& [key, v] : model) EXPECT_EQ(Get(*t, key), v) << key;
}

// Probing on a table of 8 slots, where tombstones and a full table are easy
// to reach.
TEST(DiskLocationIndexTest, ProbingCases) {
  // Eight keys fill a table of 8 exactly.
  const std::vector<std::string> eight = {"k0", "k1", "k2", "k3", "k4", "k5", "k6", "k7"};
  auto fill = [&](DiskLocationIndex& t) {
    for (size_t i = 0; i < eight.size(); i++) ASSERT_TRUE(t.Put(eight[i], Val(i + 1)).ok());
  };
  const struct {
    const char* name;
    std::function<void(DiskLocationIndex&)> run;
  } cases[] = {
      {"full table: only an insert fails",
       [&](DiskLocationIndex& t) {
         fill(t);
         // With no free slot, a new key is refused.
         EXPECT_EQ(t.Put("new", Val(9)), ErrLocationIndexFull);
         EXPECT_EQ(ErrLocationIndexFull.message(), "disk location index is full");
         // A lookup that probes every slot reports the key absent.
         EXPECT_EQ(Get(t, "new"), std::nullopt);
         auto ref = t.KeyReference("new");
         ASSERT_TRUE(ref.ok());
         EXPECT_EQ(*ref, std::nullopt);
         auto removed = t.Delete("new");
         ASSERT_TRUE(removed.ok());
         EXPECT_FALSE(*removed);
         EXPECT_TRUE(t.Put("k3", Val(33)).ok());  // replacing needs no slot
         EXPECT_EQ(Get(t, "k3"), Val(33));
       }},
      {"no empty slot: a new key takes the tombstone",
       [&](DiskLocationIndex& t) {
         fill(t);
         // With every slot used, k5's slot becomes the only tombstone.
         ASSERT_TRUE(*t.Delete("k5"));
         EXPECT_EQ(t.Tombstones(), 1u);
         EXPECT_EQ(Get(t, "absent"), std::nullopt);
         // The insert finds no empty slot and reuses the tombstone, which clears the tombstone
         // count.
         ASSERT_TRUE(t.Put("new", Val(9)).ok());
         EXPECT_EQ(t.Tombstones(), 0u);
         EXPECT_EQ(t.Count(), 8u);
         EXPECT_EQ(Get(t, "new"), Val(9));
         EXPECT_EQ(Get(t, "k5"), std::nullopt);
       }},
      {"delete and put again appends the key again",
       [&](DiskLocationIndex& t) {
         ASSERT_TRUE(t.Put("alpha", Val(1)).ok());
         ASSERT_TRUE(t.Put("be", Val(2)).ok());
         // "alpha" sits at offset 0 with length 5, and "be" at 5 with length 2.
         const DiskKeyReference old = Ref(t, "alpha");
         ASSERT_TRUE(*t.Delete("alpha"));
         EXPECT_EQ(t.Tombstones(), 1u);
         ASSERT_TRUE(t.Put("alpha", Val(3)).ok());
         EXPECT_EQ(t.Tombstones(), 0u);  // its own tombstone lies on its probe path
         // The new put appends "alpha" after "be", at 5 + 2 = 7.
         EXPECT_EQ(Ref(t, "alpha"), (DiskKeyReference{7, 5}));
         auto bytes = t.ReadKeyReference(old);  // a deleted key's bytes stay readable
         ASSERT_TRUE(bytes.ok());
         EXPECT_EQ(*bytes, "alpha");
       }},
      {"replacing a value keeps the counters and the key log",
       [&](DiskLocationIndex& t) {
         ASSERT_TRUE(t.Put("abc", Val(1)).ok());
         ASSERT_TRUE(t.Put("abc", Val(2, 5, 6, true)).ok());
         EXPECT_EQ(t.Count(), 1u);
         EXPECT_EQ(Get(t, "abc"), Val(2, 5, 6, true));
         ASSERT_TRUE(t.Put("d", Val(1)).ok());
         // "abc" occupies offsets 0 to 2 and the replacement appended nothing, so "d" lands at 3.
         EXPECT_EQ(Ref(t, "d").offset, 3u);
       }},
      {"a key twice in a batch: the later value, the bytes once",
       [&](DiskLocationIndex& t) {
         const DiskLocationEntry batch[] = {{"xx", Val(1)}, {"y", Val(2)}, {"xx", Val(3)}};
         ASSERT_TRUE(t.PutBatch(batch).ok());
         EXPECT_EQ(t.Count(), 2u);
         EXPECT_EQ(Get(t, "xx"), Val(3));
         // "xx" took offsets 0 and 1, so "y" is at 2; the second "xx" appended nothing, leaving
         // "z" at 3.
         EXPECT_EQ(Ref(t, "y").offset, 2u);
         ASSERT_TRUE(t.Put("z", Val(4)).ok());
         EXPECT_EQ(Ref(t, "z").offset, 3u);
       }},
      {"a failing batch entry keeps the entries before it",
       [&](DiskLocationIndex& t) {
         // Entry c has record length 0, which is invalid, so d is never reached.
         const DiskLocationEntry batch[] = {{"a", Val(1)}, {"b", Val(2)}, {"c", Val(3, 0, 0)}, {"d", Val(4)}};
         EXPECT_EQ(t.PutBatch(batch), ErrInvalidLocationEntry);
         EXPECT_EQ(All(t), (std::map<std::string, DiskLocationValue>{{"a", Val(1)}, {"b", Val(2)}}));
         ASSERT_TRUE(t.Put("e", Val(5)).ok());
         // Only "a" and "b" stayed in the key log, one byte each, so "e" lands at offset 2.
         EXPECT_EQ(Ref(t, "e").offset, 2u);
       }},
      {"invalid entries",
       [&](DiskLocationIndex& t) {
         EXPECT_EQ(t.Put("", Val(1)), ErrInvalidLocationEntry);
         // A negative record offset and a zero record length are refused, as is the empty key.
         EXPECT_EQ(t.Put("a", Val(1, -1)), ErrInvalidLocationEntry);
         EXPECT_EQ(t.Put("a", Val(1, 0, 0)), ErrInvalidLocationEntry);
         EXPECT_EQ(t.Count(), 0u);
       }},
      {"Range visits nothing in an empty table and stops when told",
       [&](DiskLocationIndex& t) {
         int calls = 0;
         // In an empty table the callback never runs, so calls stays 0.
         ASSERT_TRUE(t.Range([&](std::string_view, const DiskLocationValue&) { return ++calls > 0; }).ok());
         EXPECT_EQ(calls, 0);
         fill(t);
         // The first call raises calls to 1 and returns 1 > 1, which is false, so the walk stops
         // after one entry.
         ASSERT_TRUE(t.Range([&](std::string_view, const DiskLocationValue&) { return ++calls > 1; }).ok());
         EXPECT_EQ(calls, 1);
       }},
      {"Reset empties the table and the key log",
       [&](DiskLocationIndex& t) {
         fill(t);
         ASSERT_TRUE(*t.Delete("k1"));
         ASSERT_TRUE(t.Reset().ok());
         EXPECT_EQ(t.Count(), 0u);
         EXPECT_EQ(t.Tombstones(), 0u);
         EXPECT_TRUE(All(t).empty());
         ASSERT_TRUE(t.Put("k2", Val(5)).ok());
         // Reset rewinds the key log, so new bytes start at 0.
         EXPECT_EQ(Ref(t, "k2").offset, 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Files f(dir);
    Table t = MustOpen(f, 8);
    c.run(*t);
    // The header agrees with the table after every case.
    const uint64_t count = t->Count(), tombs = t->Tombstones();
    const auto entries = All(*t);
    ASSERT_TRUE(t->Close().ok());
    t = MustOpen(f, 8);
    EXPECT_EQ(t->Count(), count);
    EXPECT_EQ(t->Tombstones(), tombs);
    EXPECT_EQ(All(*t), entries);
  }
}

// Single-byte changes (re-signed where the change must get past the
// checksum) to a table of 8 slots holding the one key "k".
TEST(DiskLocationIndexTest, DamageGivesTheFittingError) {
  // "k" is the only key, so it sits in its home slot; the slot three further on is empty.
  const size_t live = SlotAt(HomeSlot("k", 8));
  const size_t empty = SlotAt((HomeSlot("k", 8) + 3) % 8);
  // kOpen: the open fails with want. kRead: Range and Get("k") fail with
  // want. kRange: only Range meets the slot (Get stops at "k"'s slot, and
  // Range passes over a slot whose state is not live).
  enum class When { kOpen, kRead, kRange, kGet };
  const struct {
    const char* name;
    std::function<void(std::string& table, std::string& keys)> damage;
    When when;
    Error want;
  } cases[] = {
      {"magic", [](std::string& t, std::string&) { t[0] = 'X'; }, When::kOpen, ErrInvalidLocationHeader},
      {"version", [](std::string& t, std::string&) { t[8] = 2; }, When::kOpen, ErrInvalidLocationHeader},
      {"slot size", [](std::string& t, std::string&) { t[12] = 57; }, When::kOpen, ErrInvalidLocationHeader},
      {"short file", [](std::string& t, std::string&) { t.resize(40); }, When::kOpen, ErrInvalidLocationHeader},
      {"capacity", [](std::string& t, std::string&) { t[16] = 9; }, When::kOpen, ErrLocationHeaderChecksum},
      {"header checksum", [](std::string& t, std::string&) { t[49] ^= 1; }, When::kOpen, ErrLocationHeaderChecksum},
      {"count above capacity",
       [](std::string& t, std::string&) {
         // With the header re-signed, the checksum passes and the count above the capacity of 8 is
         // what gets reported.
         t[24] = 9;
         Resign(t, 0, 48);
       },
       When::kOpen, ErrInvalidLocationCounters},
      {"capacity below 8",
       [](std::string& t, std::string&) {
         // The same applies to a capacity below the minimum of 8.
         t[16] = 4;
         Resign(t, 0, 48);
       },
       When::kOpen, ErrInvalidLocationCounters},
      {"one byte more", [](std::string& t, std::string&) { t.push_back(0); }, When::kOpen, ErrInvalidLocationFileSize},
      {"key log cut", [](std::string&, std::string& k) { k.clear(); }, When::kOpen, ErrTruncatedLocationKeyLog},
      {"live slot hash", [&](std::string& t, std::string&) { t[live + 9] ^= 1; }, When::kRead, ErrLocationSlotChecksum},
      {"live slot value", [&](std::string& t, std::string&) { t[live + 40] ^= 1; }, When::kRead,
       ErrLocationSlotChecksum},
      {"live slot checksum", [&](std::string& t, std::string&) { t[live + 55] ^= 1; }, When::kRead,
       ErrLocationSlotChecksum},
      {"live slot state cleared", [&](std::string& t, std::string&) { t[live] = 0; }, When::kRead,
       ErrNonZeroEmptyLocationSlot},
      {"slot kind 2",
       [&](std::string& t, std::string&) {
         // Re-signed so the slot checksum passes and the unknown kind itself is reported.
         t[live + 1] = 2;
         Resign(t, live, 52);
       },
       When::kRead, ErrInvalidLocationSegmentKind},
      {"slot state 3",
       [&](std::string& t, std::string&) {
         // State 3 is re-signed too; Range passes over it, so only Get, which stops at k's home
         // slot, reports it.
         t[live] = 3;
         Resign(t, live, 52);
       },
       When::kGet, ErrInvalidLocationSlotState},
      {"key offset beyond the keys in use",
       [&](std::string& t, std::string&) {
         // Points the slot's key reference past the one byte of the key log in use.
         t[live + 16] = 100;
         Resign(t, live, 52);
       },
       When::kRead, ErrInvalidLocationKeyBounds},
      {"empty slot byte", [&](std::string& t, std::string&) { t[empty + 30] = 1; }, When::kRange,
       ErrNonZeroEmptyLocationSlot},
  };
  // Each case starts from a fresh table of 8 holding "k", damages both files in memory and writes
  // them back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Files f(dir);
    {
      Table t = MustOpen(f, 8);
      ASSERT_TRUE(t->Put("k", Val(1)).ok());
      ASSERT_TRUE(t->Close().ok());
    }
    std::string table = ReadBytes(f.table), keys = ReadBytes(f.keys);
    c.damage(table, keys);
    WriteBytes(f.table, table);
    WriteBytes(f.keys, keys);
    auto opened = OpenDiskLocationIndex(f.table, f.keys, 8);
    if (c.when == When::kOpen) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error(), c.want) << opened.error().message();
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const Table& t = *opened;
    Error range = t->Range([](std::string_view, const DiskLocationValue&) { return true; });
    auto got = t->Get("k");
    // For kGet the Range result is not checked, since Range skips a slot whose state is not live.
    if (c.when != When::kGet) {
      EXPECT_EQ(range, c.want) << range.message();
    }
    if (c.when == When::kRange) {
      // For kRange, Get never probes the damaged empty slot, so it still finds "k".
      EXPECT_TRUE(got.ok() && got->has_value());
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.want) << got.error().message();
    }
    EXPECT_TRUE(t->Close().ok());
  }
}

TEST(DiskLocationIndexTest, KeyLogGrowsPastOneMiB) {
  TempDir dir;
  Files f(dir);
  std::vector<std::string> keys;
  // Keys of 601 to 604 bytes total 1,810,890 bytes. That is above 1 MiB (1,048,576) and below 2
  // MiB, so the key log must grow once to 2 MiB.
  for (int i = 0; i < 3000; i++) keys.push_back(std::to_string(i) + std::string(600, 'a' + static_cast<char>(i % 26)));
  {
    Table t = MustOpen(f, 4096);
    // Half one by one, half in batches, so both growth paths run.
    for (size_t i = 0; i < keys.size() / 2; i++) ASSERT_TRUE(t->Put(keys[i], Val(i + 1)).ok());
    std::vector<DiskLocationEntry> batch;
    for (size_t i = keys.size() / 2; i < keys.size(); i++) {
      batch.push_back({keys[i], Val(i + 1)});
      if (batch.size() == 500) {
        ASSERT_TRUE(t->PutBatch(batch).ok());
        batch.clear();
      }
    }
    for (size_t i = 0; i < keys.size(); i++) {
      ASSERT_EQ(Get(*t, keys[i]), Val(i + 1)) << i;
      // After the growth, each key's reference still reads back its own bytes.
      auto back = t->ReadKeyReference(Ref(*t, keys[i]));
      ASSERT_TRUE(back.ok());
      ASSERT_EQ(*back, keys[i]);
    }
    ASSERT_TRUE(t->Close().ok());
  }
  EXPECT_EQ(FileLength(f.keys), 2 * kMiB);
  Table t = MustOpen(f, 4096);
  EXPECT_EQ(All(*t).size(), keys.size());
  for (size_t i = 0; i < keys.size(); i += 97) EXPECT_EQ(Get(*t, keys[i]), Val(i + 1));
}

// posix_fallocate failing (a full disk) is an error at that moment, never a
// SIGBUS later; after a failed key-log growth the keys read as "beyond the
// mapping" until a later growth succeeds.
TEST(DiskLocationIndexTest, FailingBlockReservation) {
  TempDir dir;
  Files f(dir);
  FaultFileSystem fs;
  // The next block reservation for the table file fails.
  fs.Inject({.op = FileOp::kAllocate, .path = "t.hash"});
  auto created = OpenDiskLocationIndex(f.table, f.keys, 8, fs);
  ASSERT_FALSE(created.ok());
  EXPECT_NE(created.error().message().find("allocate"), std::string::npos) << created.error().message();

  // The failed creation leaves no half-made table behind: the next open
  // creates it.
  Table t = MustOpen(f, 8, fs);
  // The retry reserved the key log exactly once.
  ASSERT_EQ(fs.Count(FileOp::kAllocate, "t.keys"), 1);
  ASSERT_TRUE(t->Put("a", Val(1)).ok());
  fs.Inject({.op = FileOp::kAllocate, .path = "t.keys"});
  // A key longer than 1 MiB forces the key log to grow.
  const std::string big(kMiB + 10, 'b');
  Error grow = t->Put(big, Val(2));
  ASSERT_FALSE(grow.ok());
  EXPECT_NE(grow.message().find("allocate"), std::string::npos) << grow.message();
  // The failed put changes no counter.
  EXPECT_EQ(t->Count(), 1u);
  auto got = t->Get("a");
  ASSERT_FALSE(got.ok());
  // After the failed growth the key log is not mapped, so even "a" at offset 0 reads as beyond the
  // mapping.
  EXPECT_EQ(got.error(), ErrLocationKeyBeyondMapping);
  EXPECT_FALSE(t->ReadKeyReference({0, 1}).ok());

  ASSERT_TRUE(t->Put(big, Val(2)).ok());  // maps the key log again
  EXPECT_EQ(Get(*t, "a"), Val(1));
  EXPECT_EQ(Get(*t, big), Val(2));
  ASSERT_TRUE(t->Close().ok());
  // The one byte of "a" plus the 1 MiB + 10 bytes of big take the log to 2 MiB.
  EXPECT_EQ(FileLength(f.keys), 2 * kMiB);
}

TEST(DiskLocationIndexTest, ClosedTable) {
  TempDir dir;
  Files f(dir);
  Table t = MustOpen(f, 8);
  ASSERT_TRUE(t->Put("a", Val(1)).ok());
  ASSERT_TRUE(t->Put("b", Val(2)).ok());
  ASSERT_TRUE(*t->Delete("b"));
  ASSERT_TRUE(t->Close().ok());
  // Count is still answered after close.
  EXPECT_EQ(t->Count(), 1u);
  EXPECT_EQ(t->Put("", Val(1)), ErrInvalidLocationEntry);  // the entry is checked first
  const DiskLocationEntry batch[] = {{"c", Val(1)}};
  const Error errs[] = {
      t->Put("c", Val(1)),
      t->PutBatch(batch),
      t->Get("a").error(),
      t->KeyReference("a").error(),
      t->ReadKeyReference({0, 1}).error(),
      t->Delete("a").error(),
      t->Range([](std::string_view, const DiskLocationValue&) { return true; }),
      t->Reset(),
      t->Sync(),
  };
  for (const Error& err : errs) EXPECT_EQ(err, ErrFileClosed) << err.message();
  EXPECT_EQ(ErrFileClosed.message(), "file already closed");
  EXPECT_TRUE(t->Close().ok());
  t = MustOpen(f, 8);
  // Only a survives the reopen; the delete of b made before close was kept.
  EXPECT_EQ(All(*t), (std::map<std::string, DiskLocationValue>{{"a", Val(1)}}));
}

// Readers run beside a writer whose inserts grow (and so move) the key log.
TEST(DiskLocationIndexTest, ConcurrentReadersAndWriter) {
  TempDir dir;
  Files f(dir);
  // 8192 slots leave room for the 100 fixed keys and the writer's 3000 inserts.
  Table t = MustOpen(f, 1 << 13);
  for (int i = 0; i < 100; i++) ASSERT_TRUE(t->Put("fixed" + std::to_string(i), Val(static_cast<uint64_t>(i) + 1)).ok());
  // The readers run a fixed number of rounds: readers that never pause
  // could keep the writer waiting for the lock for a long time.
  std::thread writer([&] {
    // Each writer key is over 700 bytes, about 2.1 million bytes in all, so the key log grows past
    // 1 MiB while the readers use it.
    const std::string pad(700, 'w');
    for (int i = 0; i < 3000; i++) {
      const std::string key = pad + std::to_string(i);
      EXPECT_TRUE(t->Put(key, Val(7)).ok());
      // Every fourth key (i = 0, 4, ...) is deleted, 750 in all.
      if (i % 4 == 0) {
        EXPECT_TRUE(t->Delete(key).ok());
      }
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&, r] {
      for (int round = 0; round < 300; round++) {
        for (int i = r; i < 100; i += 3) {
          const std::string key = "fixed" + std::to_string(i);
          // The fixed keys were written before any thread started, so every read must find them
          // unchanged.
          auto got = t->Get(key);
          ASSERT_TRUE(got.ok() && got->has_value());
          EXPECT_EQ((*got)->segment_generation, static_cast<uint64_t>(i) + 1);
          auto bytes = t->ReadKeyReference(Ref(*t, key));
          ASSERT_TRUE(bytes.ok());
          EXPECT_EQ(*bytes, key);
        }
        if (round % 50 == 0) {
          EXPECT_TRUE(t->Range([](std::string_view, const DiskLocationValue&) { return true; }).ok());
        }
        std::this_thread::yield();
      }
    });
  }
  writer.join();
  for (auto& r : readers) r.join();
  // The 100 fixed keys plus 3000 inserts, minus 750 deletes.
  EXPECT_EQ(t->Count(), 100u + 3000u - 750u);
  EXPECT_GT(FileLength(f.keys), kMiB);
}

}  // namespace
}  // namespace brindlow::core
