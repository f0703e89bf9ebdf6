// The intents of a layout's multi-shard batches: before any shard applies
// its part, a batch writes down each of its IDs with a checksum of the
// values it writes and what the owning shard held before, and syncs that;
// the record is cleared (and synced) once every shard took its part. An
// intent still pending when the layout opens belonged to a batch that a
// crash or a failed put-back interrupted, and is rolled back.
//
// Files, under "<dir>/batch-intents": one slot per batch in flight,
// "intent-%04d", kept and reused, so that a batch costs two data syncs of a
// file that exists (its intent, its clearing) and no directory sync. A
// slot is a 40-byte header and the intent's body, little-endian:
//
//   header: "BRBATCH1", u32 state (0 free, 1 pending), u32 entries,
//           u64 sequence, u64 body bytes, u32 CRC-32C of the body,
//           u32 CRC-32C of the 36 bytes before it
//   entry:  u32 ID bytes, the ID, u32 checksum of the written values
//           (BatchValuesChecksum), u8 1 when the shard held the ID before,
//           then its u32 value count, f64 values, u32 metadata pairs and
//           each pair as u32 bytes + key, u32 bytes + value
//
// An intent within 1 MiB is one write of header and body; a larger one
// streams its body through a 1 MiB buffer and writes the header last. Then
// one data sync: a crash before it returned leaves a header whose checksums
// fail (read as free) or an intent no shard has acted on yet. A slot grown
// past the buffer is cut back when cleared.
#pragma once

#include <cstdint>
#include <functional>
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

// One ID of a pending intent, read back.
struct IntentEntry {
  std::string id;
  uint32_t written = 0;                // BatchValuesChecksum of what the batch wrote
  std::optional<index::Vector> prior;  // what the shard held before; nullopt: nothing
};

// Builds an intent. Add may write to the slot file (a buffer's worth at a
// time); its failure is kept and returned by BatchJournal::Write. An intent
// that fits the buffer goes to the file as one write, header included.
class IntentWriter {
 public:
  void Add(std::string_view id, uint32_t written, const index::Vector* prior);

 private:
  friend class BatchJournal;
  explicit IntentWriter(File& file);
  // Writes what the buffer holds beyond the header's room.
  void Flush();
  // Writes the rest and the header of a pending intent with sequence.
  void Finish(uint64_t sequence);

  File& file_;
  std::string buffer_;  // what goes to offset_, the header's room first until the first flush
  uint64_t offset_ = 0;
  size_t room_;  // header bytes at the front of buffer_ (0 once flushed)
  uint32_t entries_ = 0;
  uint32_t crc_ = 0;
  uint64_t bytes_ = 0;  // body bytes flushed
  Error error_;
};

class BatchJournal {
 public:
  // Opens "<dir>/batch-intents" (created durably with dir_mode when
  // missing) and every slot in it.
  static Result<std::unique_ptr<BatchJournal>> Open(const std::string& dir, FileSystem* fs, uint32_t dir_mode = 0755);
  BatchJournal(const BatchJournal&) = delete;
  BatchJournal& operator=(const BatchJournal&) = delete;

  // The slots that held a pending intent at Open, newest first. They stay
  // taken until cleared.
  const std::vector<size_t>& pending_at_open() const { return pending_at_open_; }

  // A free slot, a new one when none is free (its file created and its
  // directory synced). It is the caller's until Clear succeeds.
  Result<size_t> Acquire();
  // Writes the intent of a batch into the slot: fill adds its entries;
  // then the header, then one data sync. A failure may leave a pending
  // intent behind: the slot then needs Resolve or Clear before it is free.
  Error Write(size_t slot, const std::function<void(IntentWriter&)>& fill);
  // The pending intent in the slot; nullopt when the slot holds none (free,
  // or a write that never completed).
  Result<std::optional<std::vector<IntentEntry>>> Read(size_t slot);
  // Marks the slot free, durably, and gives it back for the next batch.
  Error Clear(size_t slot);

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
  std::mutex mu_;
  std::vector<std::unique_ptr<Slot>> slots_;  // guarded by mu_; a Slot itself by its holder
  uint64_t next_sequence_ = 1;                // guarded by mu_
  std::vector<size_t> pending_at_open_;
};

}  // namespace brindlow::core::shard_internal
