// The intents of batches across shards on disk: what a batch writes is read
// back whole at the next open, however large, the newest first; a cleared
// slot is free and reused; a torn or damaged slot holds no intent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "common/temp_dir.h"
#include "core/shard/internal/batch_journal.h"

namespace brindlow::core::shard_internal {
namespace {

namespace fs = std::filesystem;
using brindlow::testing::TempDir;

std::unique_ptr<BatchJournal> MustOpen(const TempDir& dir) {
  auto j = BatchJournal::Open(dir.path(), nullptr);
  EXPECT_TRUE(j.ok()) << j.error().message();
  return j.ok() ? std::move(*j) : nullptr;
}

// n entries, every third with nothing before it, every other one held
// before with metadata.
std::vector<IntentEntry> Entries(size_t n, size_t dims) {
  std::vector<IntentEntry> out;
  for (size_t i = 0; i < n; i++) {
    IntentEntry e{fmt::format("id-{}", i), static_cast<uint32_t>(i * 2654435761u), std::nullopt};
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
    for (const IntentEntry& e : entries) w.Add(e.id, e.written, e.prior ? &*e.prior : nullptr);
  });
}

void ExpectSame(const std::vector<IntentEntry>& got, const std::vector<IntentEntry>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(got[i].id, want[i].id);
    EXPECT_EQ(got[i].written, want[i].written);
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

// A slot whose write never completed (torn header or body) holds no intent:
// no shard acted on it.
TEST(BatchJournalTest, ADamagedSlotHoldsNoIntent) {
  for (const size_t at : {size_t{3}, size_t{20}, size_t{60}}) {
    SCOPED_TRACE(at);
    TempDir dir;
    {
      std::unique_ptr<BatchJournal> j = MustOpen(dir);
      ASSERT_NE(j, nullptr);
      ASSERT_TRUE(WriteEntries(*j, *j->Acquire(), Entries(4, 2)).ok());
    }
    {
      std::fstream f(dir.File("batch-intents/intent-0000"), std::ios::in | std::ios::out | std::ios::binary);
      f.seekg(static_cast<std::streamoff>(at));
      const char c = static_cast<char>(f.get() ^ 0x5a);
      f.seekp(static_cast<std::streamoff>(at));
      f.put(c);
    }
    std::unique_ptr<BatchJournal> j = MustOpen(dir);
    ASSERT_NE(j, nullptr);
    if (at < 40) {
      EXPECT_TRUE(j->pending_at_open().empty());  // the header's own checksum
      EXPECT_EQ(*j->Acquire(), 0u);
    } else {
      ASSERT_EQ(j->pending_at_open(), (std::vector<size_t>{0}));
      Result<std::optional<std::vector<IntentEntry>>> read = j->Read(0);
      ASSERT_TRUE(read.ok()) << read.error().message();
      EXPECT_FALSE(read->has_value());  // the body's checksum
    }
  }
}

}  // namespace
}  // namespace brindlow::core::shard_internal
