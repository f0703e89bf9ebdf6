// The intents of a layout's multi-shard batches: before any shard applies
// its part, a batch writes down each of its IDs with checksums of the
// values and metadata it leaves the ID with and what the owning shard held
// before, and syncs that; the record is cleared (and synced) once every
// shard took its part. An intent still pending when the layout opens
// belonged to a batch that a crash or a failed put-back interrupted, and
// is rolled back.
//
// Files, under "<dir>/batch-intents": one slot per batch in flight,
// "intent-%04d", kept and reused, so that a batch costs three data syncs of
// a file that exists (its body, its header, its clearing) and no directory
// sync. A slot is a 40-byte header and the intent's body, little-endian:
//
//   header: "BRBATCH2", u32 state (0 free, 1 pending), u32 entries,
//           u64 sequence, u64 body bytes, u32 CRC-32C of the body,
//           u32 CRC-32C of the 36 bytes before it
//   entry:  u32 ID bytes, the ID, u32 checksum of the values the batch
//           writes (BatchValuesChecksum), u32 checksum of the metadata the
//           ID holds after the batch (BatchMetadataChecksum), u8 1 when the
//           shard held the ID before, then its u32 value count, f64 values,
//           u32 metadata pairs and each pair as u32 bytes + key, u32 bytes
//           + value
//
// The first format ("BRBATCH1") has no metadata checksum in its entries;
// its intents are still read, and rolled back by their values (see
// IntentEntry::metadata_known).
//
// A slot is born holding a free header (written under a temporary name,
// synced and renamed into place), and its header is only ever replaced
// whole. An intent's body streams through a 1 MiB buffer behind the header
// and is synced before the pending header is written and synced: a pending
// header vouches for a durable body. So a crash before the pending header
// leaves a free slot (no shard acted on it: the fan-out waits for that
// sync), while a pending slot whose body fails its checks, or a slot
// without a whole valid header, was damaged afterwards: reading it is a
// data-loss error naming the file, which is left as it is. A slot grown
// past the buffer is cut back when cleared.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "index/vector.h"

namespace brindlow::core::shard_internal {

inline constexpr std::string_view kBatchIntentDir = "batch-intents";

// CRC-32C of the values narrowed to float32, as every store keeps them:
// what a shard answers for an ID after a batch wrote it checks the same.
uint32_t BatchValuesChecksum(std::span<const double> values);
uint32_t BatchValuesChecksum(std::span<const float> values);

// CRC-32C of a metadata map, each pair in key order as u32 bytes + key,
// u32 bytes + value: an ID without metadata and one with an empty map
// check alike.
uint32_t BatchMetadataChecksum(const std::map<std::string, std::string>& metadata);

// One ID of a batch: what the batch leaves it holding, and what its shard
// held before.
struct IntentEntry {
  std::string id;
  uint32_t written = 0;           // BatchValuesChecksum of the values the batch writes
  uint32_t written_metadata = 0;  // BatchMetadataChecksum of the metadata the ID holds after the batch
  // False for an intent of the first format, which kept no metadata
  // checksum: its roll-back goes by the values alone.
  bool metadata_known = true;
  std::optional<index::Vector> prior;  // what the shard held before; nullopt: nothing
};

// What putting back an intent did with its IDs.
struct PutBackCounts {
  size_t removed = 0;   // created by the batch, deleted
  size_t restored = 0;  // given what they held before again
  size_t left = 0;      // as before the batch, or written by someone else since
};

// Builds an intent's body. Add may write to the slot file (a buffer's worth
// at a time); its failure is kept and returned by BatchJournal::Write.
class IntentWriter {
 public:
  void Add(const IntentEntry& entry);

 private:
  friend class BatchJournal;
  explicit IntentWriter(File& file);
  // Writes what the buffer holds, behind what was written before.
  void Flush();

  File& file_;
  std::string buffer_;  // what goes to offset_
  uint64_t offset_;     // behind the header
  uint32_t entries_ = 0;
  uint32_t crc_ = 0;
  uint64_t bytes_ = 0;  // body bytes flushed
  Error error_;
};

class BatchJournal {
 public:
  // Opens "<dir>/batch-intents" (created durably with dir_mode when
  // missing) and every slot in it; a slot without a whole valid header is
  // a data-loss error naming it. Temporary files of slots that were never
  // renamed into place are removed.
  static Result<std::unique_ptr<BatchJournal>> Open(const std::string& dir, FileSystem* fs, uint32_t dir_mode = 0755);
  BatchJournal(const BatchJournal&) = delete;
  BatchJournal& operator=(const BatchJournal&) = delete;

  // The slots that held a pending intent at Open, newest first. They stay
  // taken until cleared.
  const std::vector<size_t>& pending_at_open() const { return pending_at_open_; }

  // A free slot, a new one when none is free (its file made with a free
  // header under a temporary name, then renamed into place, and its
  // directory synced). It is the caller's until Clear succeeds.
  Result<size_t> Acquire();
  // Writes the intent of a batch into the slot: fill adds its entries,
  // the body is synced, then the pending header is written and synced. A
  // failure may leave a pending intent behind: the slot then needs its
  // roll-back or Clear before it is free.
  Error Write(size_t slot, const std::function<void(IntentWriter&)>& fill);
  // The pending intent in the slot; nullopt when the slot is free. A
  // pending intent whose body fails its checks is a data-loss error naming
  // the file.
  Result<std::optional<std::vector<IntentEntry>>> Read(size_t slot);
  // Marks the slot free, durably, and gives it back for the next batch.
  Error Clear(size_t slot);
  // The slot's file, for what is logged of it.
  std::string SlotPath(size_t slot) const;

 private:
  struct Slot {
    std::unique_ptr<File> file;
    bool free = false;
  };

  BatchJournal(std::string dir, FileSystem* fs) : dir_(std::move(dir)), fs_(fs) {}
  Result<size_t> NewSlot();
  File& FileOf(size_t slot);

  const std::string dir_;
  FileSystem* const fs_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_;  // guarded by mu_; a Slot itself by its holder
  uint64_t next_sequence_ = 1;                // guarded by mu_
  std::vector<size_t> pending_at_open_;
};

}  // namespace brindlow::core::shard_internal
