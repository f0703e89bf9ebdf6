// The intents of batches across shards on disk: what a batch writes is read
// back whole at the next open, however large, the newest first; a cleared
// slot is free and reused. A slot torn before its intent became pending is
// free; a pending intent, or a slot, that fails its checks afterwards is a
// data-loss error naming the file, which stays as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/crc32c.h"
#include "common/fault_file_system.h"
#include "common/file_bytes.h"
#include "common/temp_dir.h"
#include "core/shard/internal/batch_journal.h"

namespace brindlow::core::shard_internal {
namespace {

namespace fs = std::filesystem;
using brindlow::testing::FaultFileSystem;
using brindlow::testing::ReadBytes;
using brindlow::testing::WriteBytes;
using brindlow::testing::FileOp;
using brindlow::testing::TempDir;

std::unique_ptr<BatchJournal> MustOpen(const TempDir& dir, FileSystem* file_system = nullptr) {
  auto j = BatchJournal::Open(dir.path(), file_system);
  EXPECT_TRUE(j.ok()) << j.error().message();
  return j.ok() ? std::move(*j) : nullptr;
}

// n entries, every third with nothing before it, every other one held
// before with metadata.
std::vector<IntentEntry> Entries(size_t n, size_t dims) {
  std::vector<IntentEntry> out;
  for (size_t i = 0; i < n; i++) {
    IntentEntry e{.id = fmt::format("id-{}", i),
                  .written = static_cast<uint32_t>(i * 2654435761u),
                  .written_metadata = static_cast<uint32_t>(i * 40503u + 7)};
    if (i % 3 != 0) {
      index::Vector prior{e.id, std::vector<double>(dims, 0.1 * double(i)), {}};
      if (i % 2 == 0) prior.metadata = {{"colour", "red"}, {"n", std::to_string(i)}};
      e.prior = std::move(prior);
    }
    out.push_back(std::move(e));
  }
  return out;
}

Error WriteEntries(BatchJournal& j, size_t slot, const std::vector<IntentEntry>& entries) {
  return j.Write(slot, [&](IntentWriter& w) {
    for (const IntentEntry& e : entries) w.Add(e);
  });
}

void ExpectSame(const std::vector<IntentEntry>& got, const std::vector<IntentEntry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].written, want[i].written);
    EXPECT_EQ(got[i].written_metadata, want[i].written_metadata);
    EXPECT_EQ(got[i].metadata_known, want[i].metadata_known);
    ASSERT_EQ(got[i].prior.has_value(), want[i].prior.has_value()) << want[i].id;
    if (!want[i].prior) continue;
    EXPECT_EQ(got[i].prior->id, want[i].prior->id);
    EXPECT_EQ(got[i].prior->values, want[i].prior->values);
    EXPECT_EQ(got[i].prior->metadata, want[i].prior->metadata);
  }
}

TEST(BatchJournalTest, PendingIntentsAreReadBackNewestFirst) {
  TempDir dir;
  // Within the buffer (one write), and across several buffers.
  const std::vector<IntentEntry> small = Entries(5, 3), large = Entries(9000, 64);
  {
    std::unique_ptr<BatchJournal> j = MustOpen(dir);
    ASSERT_NE(j, nullptr);
    for (const auto* entries : {&small, &large}) {
      Result<size_t> slot = j->Acquire();
      ASSERT_TRUE(slot.ok()) << slot.error().message();
      ASSERT_TRUE(WriteEntries(*j, *slot, *entries).ok());
    }
    // A third batch that finished: its slot is free again.
    Result<size_t> done = j->Acquire();
    ASSERT_TRUE(done.ok());
    ASSERT_TRUE(WriteEntries(*j, *done, Entries(3, 2)).ok());
    ASSERT_TRUE(j->Clear(*done).ok());
  }
  EXPECT_GT(fs::file_size(dir.File("batch-intents/intent-0001")), 2u << 20);

  std::unique_ptr<BatchJournal> j = MustOpen(dir);
  ASSERT_NE(j, nullptr);
  ASSERT_EQ(j->pending_at_open(), (std::vector<size_t>{1, 0}));
  for (size_t slot : {size_t{0}, size_t{1}}) {
    Result<std::optional<std::vector<IntentEntry>>> read = j->Read(slot);
    ASSERT_TRUE(read.ok()) << read.error().message();
    ASSERT_TRUE(read->has_value());
    ExpectSame(**read, slot == 0 ? small : large);
  }
  // The free slot is taken before a new one is made; cleared slots join it.
  EXPECT_EQ(*j->Acquire(), 2u);
  ASSERT_TRUE(j->Clear(1).ok());
  EXPECT_EQ(*j->Acquire(), 1u);
  EXPECT_LE(fs::file_size(dir.File("batch-intents/intent-0001")), 1u << 20);  // cut back when cleared
  EXPECT_EQ(*j->Acquire(), 3u);
}

// The body is durable before the header names it: the header's write
// follows the body's sync, so a write that fails before then leaves the
// slot free for a later open.
TEST(BatchJournalTest, APendingHeaderFollowsADurableBody) {
  TempDir dir;
  FaultFileSystem file_system;
  {
    std::unique_ptr<BatchJournal> j = MustOpen(dir, &file_system);
    ASSERT_NE(j, nullptr);
    const size_t slot = *j->Acquire();
    const int syncs = file_system.Count(FileOp::kSync, "intent-0000");
    const int writes = file_system.Count(FileOp::kWrite, "intent-0000");
    // The body's sync fails: the header is never written.
    file_system.Inject({.op = FileOp::kSync, .path = "intent-0000"});
    EXPECT_FALSE(WriteEntries(*j, slot, Entries(40, 4)).ok());
    EXPECT_EQ(file_system.Count(FileOp::kSync, "intent-0000"), syncs + 1);
    EXPECT_EQ(file_system.Count(FileOp::kWrite, "intent-0000"), writes + 1);  // the body alone
  }
  // The slot holds the body behind the free header it was born with.
  std::unique_ptr<BatchJournal> j = MustOpen(dir);
  ASSERT_NE(j, nullptr);
  EXPECT_TRUE(j->pending_at_open().empty());
  EXPECT_EQ(*j->Acquire(), 0u);
}

// The header, then the first format's, as bytes, for slots the tests make
// by hand.
std::string Header(std::string_view magic, uint32_t state, uint32_t entries, uint64_t sequence,
                   const std::string& body) {
  std::string out(magic);
  auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto u64 = [&out](uint64_t v) {
    for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  u32(state);
  u32(entries);
  u64(sequence);
  u64(body.size());
  u32(Crc32c(body));
  u32(Crc32c(out));
  return out;
}

// One entry of the first format: no metadata checksum.
std::string FirstFormatEntry(const std::string& id, uint32_t written, const index::Vector* prior) {
  std::string out;
  auto u32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>(v >> (8 * i)));
  };
  u32(static_cast<uint32_t>(id.size()));
  out += id;
  u32(written);
  out.push_back(prior != nullptr ? 1 : 0);
  if (prior != nullptr) {
    u32(static_cast<uint32_t>(prior->values.size()));
    for (double x : prior->values) {
      const uint64_t bits = std::bit_cast<uint64_t>(x);
      for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(bits >> (8 * i)));
    }
    u32(static_cast<uint32_t>(prior->metadata.size()));
    for (const auto& [key, value] : prior->metadata) {
      u32(static_cast<uint32_t>(key.size()));
      out += key;
      u32(static_cast<uint32_t>(value.size()));
      out += value;
    }
  }
  return out;
}

TEST(BatchJournalTest, AnIntentOfTheFirstFormatIsRolledBackByItsValues) {
  TempDir dir;
  const index::Vector prior{"b", {1.5, -2}, {{"colour", "red"}}};
  const std::string body = FirstFormatEntry("a", 11, nullptr) + FirstFormatEntry("b", 22, &prior);
  fs::create_directories(dir.File("batch-intents"));
  WriteBytes(dir.File("batch-intents/intent-0000"), Header("BRBATCH1", 1, 2, 9, body) + body);

  std::unique_ptr<BatchJournal> j = MustOpen(dir);
  ASSERT_NE(j, nullptr);
  ASSERT_EQ(j->pending_at_open(), (std::vector<size_t>{0}));
  Result<std::optional<std::vector<IntentEntry>>> read = j->Read(0);
  ASSERT_TRUE(read.ok()) << read.error().message();
  ASSERT_TRUE(read->has_value());
  ExpectSame(**read, {IntentEntry{.id = "a", .written = 11, .metadata_known = false},
                      IntentEntry{.id = "b", .written = 22, .metadata_known = false, .prior = prior}});
  // Cleared and written again in the current format.
  ASSERT_TRUE(j->Clear(0).ok());
  EXPECT_EQ(*j->Acquire(), 0u);
  ASSERT_TRUE(WriteEntries(*j, 0, Entries(4, 2)).ok());
  j = MustOpen(dir);
  ASSERT_NE(j, nullptr);
  read = j->Read(0);
  ASSERT_TRUE(read.ok() && read->has_value()) << (read.ok() ? "" : read.error().message());
  ExpectSame(**read, Entries(4, 2));
}

// Each slot as a crash or damage may leave it. A slot that never held a
// pending header is free, quietly; anything else that fails its checks
// refuses the open or the read with a data-loss error naming the file,
// and the file keeps its bytes for whoever looks into it.
TEST(BatchJournalTest, DamageIsRefusedAndATornWriteIsFree) {
  enum Outcome { kPending, kFree, kRefusedAtOpen, kRefusedAtRead };
  const index::Vector prior{"b", {1.5, -2}, {}};
  const std::string first_body = FirstFormatEntry("a", 11, nullptr) + FirstFormatEntry("b", 22, &prior);
  const struct {
    const char* name;
    // The slot's bytes, from those of a pending intent written by the
    // journal (40-byte header, then the body).
    std::function<std::string(const std::string&)> make;
    Outcome outcome;
  } cases[] = {
      {"pending and whole", [](const std::string& s) { return s; }, kPending},
      {"a body byte flipped",
       [](const std::string& s) {
         std::string d = s;
         d[60] ^= 0x20;
         return d;
       },
       kRefusedAtRead},
      {"the body cut short", [](const std::string& s) { return s.substr(0, s.size() - 9); }, kRefusedAtRead},
      {"the body gone", [](const std::string& s) { return s.substr(0, 40); }, kRefusedAtRead},
      {"the file emptied", [](const std::string&) { return std::string(); }, kRefusedAtOpen},
      {"the header cut short", [](const std::string& s) { return s.substr(0, 20); }, kRefusedAtOpen},
      {"a header byte flipped",
       [](const std::string& s) {
         std::string d = s;
         d[13] ^= 0x01;
         return d;
       },
       kRefusedAtOpen},
      {"not an intent", [](const std::string& s) { return "BRBATCH9" + s.substr(8); }, kRefusedAtOpen},
      {"torn before its header (the first format wrote zeros there)",
       [](const std::string& s) { return std::string(40, '\0') + s.substr(40, 30); }, kFree},
      {"the first format's body cut short",
       [&](const std::string&) {
         return Header("BRBATCH1", 1, 2, 9, first_body) + first_body.substr(0, first_body.size() - 3);
       },
       kRefusedAtRead},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("batch-intents/intent-0000");
    {
      std::unique_ptr<BatchJournal> j = MustOpen(dir);
      ASSERT_NE(j, nullptr);
      ASSERT_TRUE(WriteEntries(*j, *j->Acquire(), Entries(6, 3)).ok());
    }
    const std::string damaged = c.make(ReadBytes(path));
    WriteBytes(path, damaged);

    auto opened = BatchJournal::Open(dir.path(), nullptr);
    if (c.outcome == kRefusedAtOpen) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().code(), ErrorCode::kDataLoss) << opened.error().message();
      EXPECT_NE(opened.error().message().find(path), std::string::npos) << opened.error().message();
      EXPECT_EQ(ReadBytes(path), damaged);
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    std::unique_ptr<BatchJournal> j = std::move(*opened);
    if (c.outcome == kFree) {
      EXPECT_TRUE(j->pending_at_open().empty());
      EXPECT_EQ(*j->Acquire(), 0u);
      continue;
    }
    ASSERT_EQ(j->pending_at_open(), (std::vector<size_t>{0}));
    Result<std::optional<std::vector<IntentEntry>>> read = j->Read(0);
    if (c.outcome == kPending) {
      ASSERT_TRUE(read.ok()) << read.error().message();
      ASSERT_TRUE(read->has_value());
      ExpectSame(**read, Entries(6, 3));
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().code(), ErrorCode::kDataLoss) << read.error().message();
    EXPECT_NE(read.error().message().find(path), std::string::npos) << read.error().message();
    EXPECT_EQ(ReadBytes(path), damaged);
  }
}

}  // namespace
}  // namespace brindlow::core::shard_internal
