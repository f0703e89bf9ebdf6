/*
 * Tests DiskIDResolver, which maps public string IDs to positive internal IDs using two
 * DiskLocationIndex tables in one directory. The forward table is keyed by the public ID, and its
 * value carries the internal ID. The reverse table is keyed by the decimal internal ID, and its
 * value points at the public ID's bytes in the forward key log. The helpers open, assign and look
 * up, recording a non-fatal failure on error; OpenDirection opens either table alone so tests can
 * write or inspect the files beneath the resolver. Cases cover the layout, reopening, checks at
 * open, checkpoint restore, tombstone rebuilds, concurrency and random file damage.
 */
#include "core/storage/disk_id_resolver.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fault_file_system.h"
#include "common/file_bytes.h"
#include "common/temp_dir.h"

namespace brindlow::core {
namespace {

using testing::FaultFileSystem;
using testing::FileOp;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;
using Resolver = std::shared_ptr<DiskIDResolver>;
using Entries = std::vector<IDResolverEntry>;

// The four file names a resolver keeps, used to snapshot or copy every file of a resolver
// directory.
const std::string_view kFiles[] = {DiskIDResolver::kForwardTable, DiskIDResolver::kForwardKeys,
                                   DiskIDResolver::kReverseTable, DiskIDResolver::kReverseKeys};

// Uses the default file system unless a fault-injecting one is passed; on failure it records a
// non-fatal failure and returns nullptr.
Resolver MustOpen(const TempDir& dir, uint64_t capacity, FileSystem& fs = *FileSystem::Default()) {
  auto r = OpenDiskIDResolver(dir.path(), capacity, fs);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : nullptr;
}

// Returns 0 on failure, a value no assignment yields, since the first ID handed out is 1.
int64_t Assign(DiskIDResolver& r, std::string_view id) {
  auto got = r.AssignID(id);
  EXPECT_TRUE(got.ok()) << id << ": " << got.error().message();
  return got.ok() ? *got : 0;
}

std::optional<std::string> Lookup(const DiskIDResolver& r, int64_t internal) {
  auto got = r.LookupID(internal);
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? *got : std::nullopt;
}

std::optional<int64_t> External(const DiskIDResolver& r, std::string_view id) {
  auto got = r.LookupExternalID(id);
  EXPECT_TRUE(got.ok()) << got.error().message();
  return got.ok() ? *got : std::nullopt;
}

// One direction's table, opened directly.
std::unique_ptr<DiskLocationIndex> OpenDirection(const TempDir& dir, bool forward, uint64_t capacity) {
  // Both directions use the capacity the resolver was given, and the names are those the resolver
  // writes, so the test reads and writes the resolver's own tables.
  auto t = forward ? OpenDiskLocationIndex(dir.File("ids.forward.hash"), dir.File("ids.forward.keys"), capacity)
                   : OpenDiskLocationIndex(dir.File("ids.reverse.hash"), dir.File("ids.reverse.keys"), capacity);
  EXPECT_TRUE(t.ok()) << t.error().message();
  return t.ok() ? std::move(*t) : nullptr;
}

// The forward value for a public ID: the internal ID rides in segment_generation, and
// record_length is 1 because a zero length is refused as an invalid location entry.
DiskLocationValue Forward(uint64_t internal) { return {.segment_generation = internal, .record_length = 1}; }
// The reverse value for an internal ID: the offset and length of the public ID's bytes in the
// forward key log, as KeyReference reports them.
DiskLocationValue Reverse(DiskKeyReference ref) {
  return {.record_offset = static_cast<int64_t>(ref.offset), .record_length = ref.length};
}

TEST(DiskIDResolverTest, FirstAssignLayout) {
  TempDir dir;
  // Capacity 7 is refused; 8 is the smallest accepted.
  EXPECT_EQ(OpenDiskIDResolver(dir.path(), 7).error(), ErrDiskIDResolverCapacity);
  EXPECT_EQ(ErrDiskIDResolverCapacity.message(), "disk ID resolver capacity must be at least 8");
  Resolver r = MustOpen(dir, 8);
  EXPECT_EQ(r->Capabilities(), (ResolverCapabilities{ResolverCapability::kExternalLookup, ResolverCapability::kCheckpoint}));
  EXPECT_EQ(Assign(*r, "xyz"), 1);
  // Closed first so the direct opens below read what the resolver wrote.
  ASSERT_TRUE(r->Close().ok());

  auto forward = OpenDirection(dir, true, 8);
  auto reverse = OpenDirection(dir, false, 8);
  auto f = forward->Get("xyz");
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_EQ(**f, Forward(1));
  // Reverse keys are the internal ID written in decimal.
  auto b = reverse->Get("1");
  ASSERT_TRUE(b.ok() && b->has_value());
  // "xyz" is the first key in the forward key log, so its bytes sit at offset 0 with length 3.
  EXPECT_EQ(**b, Reverse({0, 3}));
}

TEST(DiskIDResolverTest, ContinuesAfterReopenAndKeepsTheCapacity) {
  TempDir dir;
  {
    Resolver r = MustOpen(dir, 8);
    // Assigns a=1, b=2, c=3; removing c leaves 2 as the largest mapped ID.
    for (std::string_view id : {"a", "b", "c"}) Assign(*r, id);
    ASSERT_TRUE(r->RemoveID("c").ok());
    ASSERT_TRUE(r->Close().ok());
  }
  // After reopen, the counter starts from the largest internal ID still mapped, not from the
  // largest ever handed out.
  Resolver r = MustOpen(dir, 8);
  EXPECT_EQ(Lookup(*r, 1), "a");
  EXPECT_EQ(Lookup(*r, 3), std::nullopt);
  EXPECT_EQ(Assign(*r, "d"), 3);  // above the largest ID still mapped
  // Now eight IDs are held (a, b, d through i), filling the capacity of 8.
  for (std::string_view id : {"e", "f", "g", "h", "i"}) Assign(*r, id);
  auto ninth = r->AssignID("j");
  ASSERT_FALSE(ninth.ok());
  EXPECT_EQ(ninth.error(), ErrLocationIndexFull);
  EXPECT_EQ(Assign(*r, "a"), 1);  // a held ID needs no room
  ASSERT_TRUE(r->Close().ok());
  // A capacity different from the one the files were made with is refused; Is matches the wrapped
  // mismatch error.
  EXPECT_TRUE(OpenDiskIDResolver(dir.path(), 16).error().Is(ErrLocationCapacityMismatch));
}

TEST(DiskIDResolverTest, ClosedResolver) {
  TempDir dir;
  Resolver r = MustOpen(dir, 8);
  Assign(*r, "a");
  ASSERT_TRUE(r->Close().ok());
  // Non-positive internal IDs get an empty answer even after Close, so they are answered before
  // the closed check.
  for (int64_t internal : {0, -1}) {
    auto got = r->LookupID(internal);
    ASSERT_TRUE(got.ok()) << internal;
    EXPECT_EQ(*got, std::nullopt);
  }
  // The empty ID is refused before the closed check.
  EXPECT_EQ(r->AssignID("").error(), ErrEmptyVectorID);
  const Error errs[] = {
      r->AssignID("a").error(), r->LookupID(1).error(),      r->LookupExternalID("a").error(),
      r->RemoveID("a"),         r->SnapshotSorted().error(), r->RestoreEntries(Entries{}),
      r->Restore({}),
  };
  for (const Error& err : errs) EXPECT_EQ(err, ErrDiskIDResolverClosed) << err.message();
  EXPECT_EQ(ErrDiskIDResolverClosed.message(), "disk ID resolver is closed");
  // A second Close also succeeds.
  EXPECT_TRUE(r->Close().ok());
}

// Files written straight through the tables, each describing pairs the two
// directions do not agree on.
TEST(DiskIDResolverTest, InconsistentFilesFailTheOpen) {
  using Tables = std::pair<DiskLocationIndex&, DiskLocationIndex&>;
  // The forward key-log reference of a key already put, used to build reverse values that point at
  // it.
  auto ref = [](DiskLocationIndex& t, std::string_view key) { return **t.KeyReference(key); };
  // A slot that neither "a" nor "b" probes in a table of 8.
  auto far_slot = [] {
    // Collects each key's home slot (XXH64 with seed 0, modulo 8) and the slot after it, where the
    // second of two colliding keys would go; the first index outside this set holds neither key.
    std::set<uint64_t> used;
    for (std::string_view k : {"a", "b"}) {
      const uint64_t home = XXH64(k.data(), k.size(), 0) % 8;
      used.insert({home, (home + 1) % 8});
    }
    uint64_t i = 0;
    while (used.count(i) != 0) i++;
    return i;
  };
  // Each case writes both tables directly with build, optionally corrupts bytes with damage, and
  // names the error the resolver's open must give.
  const struct {
    const char* name;
    std::function<void(Tables)> build;
    std::function<void(const TempDir&)> damage;
    Error want;
  } cases[] = {
      {"counts differ", [](Tables t) { ASSERT_TRUE(t.first.Put("a", Forward(1)).ok()); }, nullptr,
       ErrDiskIDResolverCountsDiffer},
      {"reverse key not decimal",
       [&](Tables t) {
         // The forward table maps a to 1, but the reverse key x1 is not a decimal number.
         ASSERT_TRUE(t.first.Put("a", Forward(1)).ok());
         ASSERT_TRUE(t.second.Put("x1", Reverse(ref(t.first, "a"))).ok());
       },
       nullptr, ErrDiskIDResolverInconsistent},
      {"reverse key with a leading zero",
       [&](Tables t) {
         ASSERT_TRUE(t.first.Put("a", Forward(1)).ok());
         // The key 01 reads as 1 but is not its plain decimal form, so it is refused.
         ASSERT_TRUE(t.second.Put("01", Reverse(ref(t.first, "a"))).ok());
       },
       nullptr, ErrDiskIDResolverInconsistent},
      {"reverse key above the largest internal ID",
       [&](Tables t) {
         // Per the case name, this reverse key is larger than any internal ID the resolver
         // accepts.
         ASSERT_TRUE(t.first.Put("a", Forward(2147483648)).ok());
         ASSERT_TRUE(t.second.Put("2147483648", Reverse(ref(t.first, "a"))).ok());
       },
       nullptr, ErrDiskIDResolverInconsistent},
      {"reverse entry names an ID mapped elsewhere",
       [&](Tables t) {
         ASSERT_TRUE(t.first.Put("a", Forward(1)).ok());
         ASSERT_TRUE(t.first.Put("b", Forward(2)).ok());
         // Reverse entry 1 points at b's bytes, while the forward table maps b to 2.
         ASSERT_TRUE(t.second.Put("1", Reverse(ref(t.first, "b"))).ok());
         ASSERT_TRUE(t.second.Put("2", Reverse(ref(t.first, "b"))).ok());
       },
       nullptr, ErrDiskIDResolverInconsistent},
      {"reverse reference outside the forward key log",
       [&](Tables t) {
         ASSERT_TRUE(t.first.Put("a", Forward(1)).ok());
         // The forward log holds only "a", one byte at offset 0, so offset 5 lies past the bytes
         // in use.
         ASSERT_TRUE(t.second.Put("1", Reverse({5, 1})).ok());
       },
       nullptr, ErrDiskIDResolverInconsistent},
      {"damaged empty forward slot",
       [&](Tables t) {
         ASSERT_TRUE(t.first.Put("a", Forward(1)).ok());
         ASSERT_TRUE(t.first.Put("b", Forward(2)).ok());
         // Both directions agree here, so only the damage below makes the open fail.
         ASSERT_TRUE(t.second.Put("1", Reverse(ref(t.first, "a"))).ok());
         ASSERT_TRUE(t.second.Put("2", Reverse(ref(t.first, "b"))).ok());
       },
       [&](const TempDir& dir) {
         std::string bytes = ReadBytes(dir.File("ids.forward.hash"));
         // Sets byte 20 of slot far_slot(), with slots of 56 bytes counted from byte 64. No key
         // occupies that slot, yet the open rejects the non-zero byte.
         bytes[64 + 56 * far_slot() + 20] = 1;
         WriteBytes(dir.File("ids.forward.hash"), bytes);
       },
       ErrNonZeroEmptyLocationSlot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    {
      auto forward = OpenDirection(dir, true, 8);
      auto reverse = OpenDirection(dir, false, 8);
      // Both tables are closed before damage, so their headers are on disk when the bytes are
      // edited.
      c.build(Tables(*forward, *reverse));
      ASSERT_TRUE(forward->Close().ok());
      ASSERT_TRUE(reverse->Close().ok());
    }
    if (c.damage) c.damage(dir);
    auto r = OpenDiskIDResolver(dir.path(), 8);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want) << r.error().message();
    // Each of these errors counts as damage for IsDiskIDResolverDamage.
    EXPECT_TRUE(IsDiskIDResolverDamage(r.error()));
  }
  EXPECT_EQ(ErrDiskIDResolverInconsistent.message(), "disk ID resolver is inconsistent");
  EXPECT_EQ(ErrDiskIDResolverCountsDiffer.message(), "disk ID resolver direction counts differ");
}

// A kill after a forward slot was written but before its header: the header
// counts one entry fewer than the slots hold.
TEST(DiskIDResolverTest, SlotWithoutItsHeaderFailsTheOpen) {
  TempDir dir;
  {
    Resolver r = MustOpen(dir, 8);
    Assign(*r, "a");
    ASSERT_TRUE(r->Close().ok());
  }
  // The forward header as saved with count 1, before b is added.
  const std::string header = ReadBytes(dir.File("ids.forward.hash")).substr(0, 64);
  {
    auto forward = OpenDirection(dir, true, 8);
    // Adds a second live forward slot with no reverse entry.
    ASSERT_TRUE(forward->Put("b", Forward(2)).ok());
    ASSERT_TRUE(forward->Close().ok());
  }
  std::string table = ReadBytes(dir.File("ids.forward.hash"));
  // Puts the count-1 header back over a table that now holds two live slots.
  table.replace(0, 64, header);
  WriteBytes(dir.File("ids.forward.hash"), table);
  auto r = OpenDiskIDResolver(dir.path(), 8);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsDiskIDResolverDamage(r.error())) << r.error().message();
}

TEST(DiskIDResolverTest, RestoreWithTheHeldPairsTouchesNoFile) {
  TempDir dir;
  {
    Resolver r = MustOpen(dir, 16);
    // Assigns a=1, b=2, c=3; removing b leaves the pairs {a:1, c:3}.
    for (std::string_view id : {"a", "b", "c"}) Assign(*r, id);
    ASSERT_TRUE(r->RemoveID("b").ok());
    ASSERT_TRUE(r->Close().ok());
  }
  Resolver r = MustOpen(dir, 16);
  std::map<std::string, std::string> bytes;
  std::map<std::string, std::filesystem::file_time_type> times;
  // Keeps both the bytes and the modification time of each file, so a rewrite with identical bytes
  // is still noticed.
  for (std::string_view name : kFiles) {
    bytes[std::string(name)] = ReadBytes(dir.File(std::string(name)));
    times[std::string(name)] = std::filesystem::last_write_time(dir.File(std::string(name)));
  }
  // The same two pairs in a different order match what is held, so nothing is written.
  ASSERT_TRUE(r->RestoreEntries(Entries{{"c", 3}, {"a", 1}}).ok());
  for (std::string_view name : kFiles) {
    EXPECT_EQ(ReadBytes(dir.File(std::string(name))), bytes[std::string(name)]) << name;
    EXPECT_EQ(std::filesystem::last_write_time(dir.File(std::string(name))), times[std::string(name)]) << name;
  }
  EXPECT_EQ(Assign(*r, "d"), 4);  // the counter is the largest restored ID

  // Removing d leaves two held pairs again, as many as the next restore brings.
  ASSERT_TRUE(r->RemoveID("d").ok());

  // As many pairs as held, one of them changed: both tables are rebuilt.
  ASSERT_TRUE(r->RestoreEntries(Entries{{"a", 1}, {"c", 7}}).ok());
  EXPECT_EQ(Lookup(*r, 3), std::nullopt);
  // c moves to 7, and the counter follows the largest restored ID, so e gets 8.
  EXPECT_EQ(Lookup(*r, 7), "c");
  EXPECT_EQ(Assign(*r, "e"), 8);
  EXPECT_NE(ReadBytes(dir.File("ids.reverse.keys")), bytes["ids.reverse.keys"]);
}

TEST(DiskIDResolverTest, RestoreRefusalsLeaveBothTablesEmpty) {
  const struct {
    const char* name;
    Entries entries;
    Error want;
  } cases[] = {
      {"internal ID twice", {{"p", 5}, {"q", 5}}, ErrDuplicateDiskResolverInternalID},
      {"public ID twice", {{"p", 5}, {"p", 6}}, ErrDuplicateDiskResolverPublicID},
      // As many entries as pairs held, each matching a held pair: only the
      // repetition tells that "b" is missing. The internal ID is checked first.
      {"held pair twice", {{"a", 1}, {"a", 1}}, ErrDuplicateDiskResolverInternalID},
      {"internal ID 0", {{"p", 0}}, ErrInvalidDiskResolverCheckpointEntry},
      {"empty public ID", {{"", 4}}, ErrInvalidDiskResolverCheckpointEntry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Resolver r = MustOpen(dir, 8);
    Assign(*r, "a");
    Assign(*r, "b");
    // Each refusal also drops what was held: a and b can no longer be found afterwards.
    EXPECT_EQ(r->RestoreEntries(c.entries), c.want);
    EXPECT_EQ(External(*r, "a"), std::nullopt);
    EXPECT_EQ(External(*r, "p"), std::nullopt);
    EXPECT_EQ(Lookup(*r, 2), std::nullopt);
    ASSERT_TRUE(r->Close().ok());
    // The emptiness is on disk too, not only in memory.
    Resolver again = MustOpen(dir, 8);
    EXPECT_EQ(again->SnapshotSorted().value(), Entries{});
  }
  TempDir dir;
  Resolver r = MustOpen(dir, 8);
  Assign(*r, "kept");
  Entries nine;
  for (int i = 1; i <= 9; i++) nine.push_back({"n" + std::to_string(i), i});
  // Nine distinct entries exceed the capacity of 8.
  EXPECT_EQ(r->RestoreEntries(nine), ErrLocationIndexFull);
  // This refusal leaves the held pair in place, unlike the refusals above.
  EXPECT_EQ(External(*r, "kept"), 1);
}

// Assigns and removes amounting to many times the capacity: the resolver
// keeps assigning, never hands an internal ID out twice, and its tables do
// not fill up with tombstones.
TEST(DiskIDResolverTest, ChurnNeverRepeatsAnInternalID) {
  constexpr uint64_t kCapacity = 64;
  TempDir dir;
  Resolver r = MustOpen(dir, kCapacity);
  std::mt19937 rng(3);
  std::map<std::string, int64_t> live;
  int64_t last = 0;
  // Runs 2560 steps, 40 times the capacity of 64. While fewer than 40 IDs are live, a step assigns
  // a fresh ID on a coin flip (always when none are live); otherwise it removes a random live one.
  for (int i = 0; i < 64 * 40; i++) {
    if (live.size() < 40 && (live.empty() || rng() % 2 == 0)) {
      const std::string id = "id-" + std::to_string(i);
      auto got = r->AssignID(id);
      ASSERT_TRUE(got.ok()) << "step " << i << ": " << got.error().message();
      // IDs that strictly increase within one open resolver show that none is handed out twice,
      // even after its public ID is removed.
      ASSERT_GT(*got, last) << "step " << i;
      last = *got;
      live[id] = *got;
    } else {
      auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
      ASSERT_TRUE(r->RemoveID(it->first).ok()) << "step " << i;
      live.erase(it);
    }
  }
  Entries want;
  for (const auto& [id, internal] : live) want.push_back({id, internal});
  EXPECT_EQ(r->SnapshotSorted().value(), want);
  for (const auto& [id, internal] : live) EXPECT_EQ(Lookup(*r, internal), id);
  ASSERT_TRUE(r->Close().ok());
  for (bool forward : {true, false}) {
    auto t = OpenDirection(dir, forward, kCapacity);
    // Tombstones stay below a quarter of the capacity in each direction, so removals are cleared
    // out rather than piling up.
    EXPECT_LT(t->Tombstones() * 4, kCapacity) << (forward ? "forward" : "reverse");
  }
  // The surviving mapping is the same after reopen.
  r = MustOpen(dir, kCapacity);
  EXPECT_EQ(r->SnapshotSorted().value(), want);
}

// A tombstone rebuild that fails leaves the tables in no known state: every
// later call answers the failure rather than a partial mapping.
TEST(DiskIDResolverTest, FailedTombstoneRebuildIsAnsweredUntilReopened) {
  TempDir dir;
  FaultFileSystem fs;
  Resolver r = MustOpen(dir, 8, fs);
  for (std::string_view id : {"a", "b", "c"}) Assign(*r, id);
  // The first removal leaves one tombstone, below the rebuild threshold.
  ASSERT_TRUE(r->RemoveID("a").ok());
  // The next truncate of the forward key log fails, which the rebuild needs.
  fs.Inject({.op = FileOp::kTruncate, .path = "ids.forward.keys"});
  Error failed = r->RemoveID("b");  // a quarter of 8: the rebuild runs
  ASSERT_FALSE(failed.ok());
  // The error names the failing file operation.
  EXPECT_NE(failed.message().find("truncate"), std::string::npos) << failed.message();
  // Every later call answers with that same stored error.
  EXPECT_EQ(r->LookupExternalID("c").error(), failed);
  EXPECT_EQ(r->LookupID(3).error(), failed);
  EXPECT_EQ(r->AssignID("z").error(), failed);
  EXPECT_EQ(r->SnapshotSorted().error(), failed);
  // Close succeeds, and afterwards the closed error replaces the stored failure.
  EXPECT_TRUE(r->Close().ok());
  EXPECT_EQ(r->LookupID(3).error(), ErrDiskIDResolverClosed);
}

TEST(DiskIDResolverTest, ConcurrentUse) {
  TempDir dir;
  Resolver r = MustOpen(dir, 256);
  std::atomic<int> writers_done{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; w++) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 1500; i++) {
        // Because 90 is even, i % 90 has the parity of i. Even-numbered IDs are only ever
        // assigned, and reassigning a held ID returns its held internal ID. Odd-numbered IDs are
        // assigned and then removed on every visit.
        const std::string id = "w" + std::to_string(w) + "-" + std::to_string(i % 90);
        auto got = r->AssignID(id);
        ASSERT_TRUE(got.ok()) << got.error().message();
        if (i % 2 == 1) {
          ASSERT_TRUE(r->RemoveID(id).ok());
        }
      }
      writers_done++;
    });
  }
  for (int k = 0; k < 2; k++) {
    threads.emplace_back([&] {
      // Readers run until both writers finish. They check every seventh writer-0 ID in both
      // directions and take whole snapshots meanwhile.
      while (writers_done.load() < 2) {
        for (int i = 0; i < 90; i += 7) {
          const std::string id = "w0-" + std::to_string(i);
          auto internal = r->LookupExternalID(id);
          ASSERT_TRUE(internal.ok()) << internal.error().message();
          if (!internal->has_value()) continue;
          // An internal ID is never given to another public ID, so the way
          // back finds this one or, after a remove, nothing.
          auto back = r->LookupID(**internal);
          ASSERT_TRUE(back.ok()) << back.error().message();
          EXPECT_TRUE(!back->has_value() || **back == id);
        }
        auto all = r->SnapshotSorted();
        ASSERT_TRUE(all.ok()) << all.error().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  auto all = r->SnapshotSorted();
  ASSERT_TRUE(all.ok());
  // Once all threads are done, every snapshot pair resolves back to its public ID.
  for (const auto& e : *all) EXPECT_EQ(Lookup(*r, e.internal_id), e.id);
}

// Random cuts and byte changes of the four files: the open and every
// operation answer, never crash, and what they answer for damage is a
// damage error (which the service recovers from).
TEST(DiskIDResolverTest, RandomDamageIsAnErrorNeverACrash) {
  TempDir base;
  {
    Resolver r = MustOpen(base, 64);
    // Assigns 40 IDs, then removes every sixth (i = 0, 6, ..., 36), seven in all, so the files
    // hold both live entries and tombstones.
    for (int i = 0; i < 40; i++) Assign(*r, "vector-" + std::to_string(i * 37));
    for (int i = 0; i < 40; i += 6) ASSERT_TRUE(r->RemoveID("vector-" + std::to_string(i * 37)).ok());
    ASSERT_TRUE(r->Close().ok());
  }
  std::map<std::string, std::string> original;
  for (std::string_view name : kFiles) original[std::string(name)] = ReadBytes(base.File(std::string(name)));
  std::mt19937_64 rng(11);
  int failed_opens = 0, opened = 0;
  for (int round = 0; round < 200; round++) {
    TempDir dir;
    // Copies all four files into a fresh directory each round, so damage never carries over
    // between rounds.
    for (auto [name, bytes] : original) {
      WriteBytes(dir.File(name), bytes);
    }
    const std::string victim(kFiles[rng() % 4]);
    std::string bytes = original[victim];
    // Key logs are 1 MiB of mostly unused bytes; aim at the part in use.
    const size_t span = victim.ends_with("keys") ? 600 : bytes.size();
    // One round in four truncates the chosen file to a random length up to span. Otherwise one to
    // three bytes within span get a non-zero XOR, so each chosen byte changes.
    if (rng() % 4 == 0) {
      bytes.resize(static_cast<size_t>(rng() % (span + 1)));
    } else {
      for (int n = 1 + static_cast<int>(rng() % 3); n > 0; n--) bytes[rng() % span] ^= static_cast<char>(1 + rng() % 255);
    }
    WriteBytes(dir.File(victim), bytes);
    SCOPED_TRACE("round " + std::to_string(round) + ", " + victim);

    auto r = OpenDiskIDResolver(dir.path(), 64);
    if (!r.ok()) {
      failed_opens++;
      EXPECT_TRUE(IsDiskIDResolverDamage(r.error())) << r.error().message();
      continue;
    }
    opened++;
    // An operation may succeed, fail with a data-loss error, or report a full table; any other
    // error fails the round.
    auto damage_or_full = [](const Error& err) {
      return err.ok() || err.code() == ErrorCode::kDataLoss || err.Is(ErrLocationIndexFull);
    };
    for (int i = 0; i < 50; i++) {
      const std::string id = "vector-" + std::to_string(i * 37);
      auto a = (*r)->LookupExternalID(id);
      if (!a.ok()) {
        EXPECT_TRUE(damage_or_full(a.error())) << a.error().message();
      }
      auto b = (*r)->LookupID(i);
      if (!b.ok()) {
        EXPECT_TRUE(damage_or_full(b.error())) << b.error().message();
      }
    }
    auto snapshot = (*r)->SnapshotSorted();
    if (!snapshot.ok()) {
      EXPECT_TRUE(damage_or_full(snapshot.error())) << snapshot.error().message();
    }
    for (int i = 0; i < 10; i++) {
      auto a = (*r)->AssignID("new-" + std::to_string(i));
      if (!a.ok()) {
        EXPECT_TRUE(damage_or_full(a.error())) << a.error().message();
      }
      EXPECT_TRUE(damage_or_full((*r)->RemoveID("vector-" + std::to_string(i * 37))));
    }
    if (snapshot.ok()) {
      // Restoring the snapshot just read must also succeed or be answered as damage.
      EXPECT_TRUE(damage_or_full((*r)->RestoreEntries(*snapshot)));
    }
    // Close succeeds even after damage errors.
    EXPECT_TRUE((*r)->Close().ok());
  }
  // Both outcomes were reached, so the rounds tested something.
  EXPECT_GT(failed_opens, 40);
  EXPECT_GT(opened, 10);
}

}  // namespace
}  // namespace brindlow::core
