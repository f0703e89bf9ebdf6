// DiskLocationIndex: a persistent hash table from string keys to a fixed-size
// value, with a capacity fixed when the table is created.
//
// It lives in two files, both mapped read-write and shared:
// - the table file: a 64-byte header and `capacity` slots of 56 bytes, open
//   addressing with linear probing from the key's XXH64 (seed 0);
// - the key log: the keys' bytes back to back, appended and never reclaimed
//   (only Reset empties it); its length is 1 MiB times a power of two.
//
// Table header (little-endian): magic "BRLOC001", u32 version 1, u32 slot
// size 56, u64 capacity, u64 count (live entries), u64 tombs (tombstones),
// u64 keys size (bytes of the key log in use), u32 CRC-32C of bytes 0..47,
// 12 zero bytes.
// Slot: u8 state (0 empty, 1 live, 2 tombstone), u8 kind (1 when the value is
// Compact), 6 zero bytes, u64 hash, u64 key offset, u32 key length, 4 zero
// bytes, u64 SegmentGeneration, s64 RecordOffset, u32 RecordLength, u32
// CRC-32C of bytes 0..51. An empty slot is 56 zero bytes; a tombstone keeps
// everything of the deleted entry but its state.
//
// Put, PutBatch, Delete and Reset change only the mappings; Sync and Close
// force the header, the key log, then the table to disk, so the keys reach
// the disk before the slots that refer to them. Every slot is checked when it
// is read: a damaged slot is an error, never a crash. Every change of a
// file's length goes through the file seam and is followed by a block
// reservation (posix_fallocate), so a full disk is an error at that moment
// rather than a SIGBUS at the first touch of a new page.
//
// Lookups and deletes that probe every slot without meeting the key report
// it absent; only an insert that finds no free slot fails with
// ErrLocationIndexFull. Tombstones are reused by inserts on their probe path
// and freed by Reset; Tombstones() lets an owner decide when to rebuild.
//
// Thread-safe: one reader-writer lock. Get, KeyReference, ReadKeyReference,
// Range, Count and Tombstones share it; the others take it alone. Range calls
// its visitor with the lock held: the visitor copies what it keeps and never
// calls back into the same table. No pointer into a mapping leaves the lock
// (a key-log growth moves the mapping): keys leave the table as copies.
//
// After Close every operation but Count, Tombstones and Close answers
// ErrFileClosed (Put and PutBatch check their entries first); closing twice
// is harmless.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "base/rw_lock.h"
#include "core/storage/internal/mapped_file.h"

namespace brindlow::core {

// An insert found no free slot. The owners of a table (the segment store, the
// disk ID resolver) return it too when their configured capacity is used up.
inline const Error ErrLocationIndexFull = Error::New(ErrorCode::kResourceExhausted, "disk location index is full");

inline const Error ErrLocationCapacityTooSmall =
    Error::New(ErrorCode::kInvalidArgument, "disk location index capacity must be at least 8");
inline const Error ErrLocationAddressSpace =
    Error::New(ErrorCode::kInvalidArgument, "disk location index exceeds address space");
// Carried, with the two capacities in the text, by the error of an existing
// table opened with another capacity.
inline const Error ErrLocationCapacityMismatch =
    Error::New(ErrorCode::kFailedPrecondition, "disk location index capacity mismatch");
inline const Error ErrInvalidLocationEntry = Error::New(ErrorCode::kInvalidArgument, "invalid disk location entry");
inline const Error ErrLocationKeyLogAddressSpace =
    Error::New(ErrorCode::kResourceExhausted, "disk location key log exceeds address space");
// The key log is not mapped after a failed growth; the next growth (a Put of
// a new key, or Sync) maps it again.
inline const Error ErrLocationKeyBeyondMapping = Error::New(ErrorCode::kIOError, "disk location key exceeds mapping");

// Damage: the files do not hold a valid table.
inline const Error ErrInvalidLocationHeader = Error::New(ErrorCode::kDataLoss, "invalid disk location index header");
inline const Error ErrLocationHeaderChecksum = Error::New(ErrorCode::kDataLoss, "disk location header checksum mismatch");
inline const Error ErrInvalidLocationCounters = Error::New(ErrorCode::kDataLoss, "invalid disk location index counters");
inline const Error ErrInvalidLocationFileSize = Error::New(ErrorCode::kDataLoss, "invalid disk location index file size");
inline const Error ErrTruncatedLocationKeyLog = Error::New(ErrorCode::kDataLoss, "truncated disk location key log");
inline const Error ErrNonZeroEmptyLocationSlot =
    Error::New(ErrorCode::kDataLoss, "invalid non-zero empty disk location slot");
inline const Error ErrLocationSlotChecksum = Error::New(ErrorCode::kDataLoss, "disk location slot checksum mismatch");
inline const Error ErrInvalidLocationSegmentKind = Error::New(ErrorCode::kDataLoss, "invalid disk location segment kind");
inline const Error ErrInvalidLocationSlotState = Error::New(ErrorCode::kDataLoss, "invalid disk location slot state");
inline const Error ErrInvalidLocationKeyBounds = Error::New(ErrorCode::kDataLoss, "invalid disk location key bounds");
inline const Error ErrInvalidPendingLocationKeyBounds =
    Error::New(ErrorCode::kDataLoss, "invalid pending disk location key bounds");
inline const Error ErrLocationKeyReferenceBounds =
    Error::New(ErrorCode::kDataLoss, "disk location key reference is out of bounds");

// The value of one entry. The segment store keeps a record position in it;
// the disk ID resolver an internal ID or a key reference.
struct DiskLocationValue {
  uint64_t segment_generation = 0;
  bool compact = false;
  int64_t record_offset = 0;   // never negative
  uint32_t record_length = 0;  // never 0

  friend bool operator==(const DiskLocationValue&, const DiskLocationValue&) = default;
};

// One entry of a batch insert.
struct DiskLocationEntry {
  std::string key;
  DiskLocationValue value;
};

// Where a key's bytes lie in the key log.
struct DiskKeyReference {
  uint64_t offset = 0;
  uint32_t length = 0;

  friend bool operator==(const DiskKeyReference&, const DiskKeyReference&) = default;
};

// Visits one live entry; false ends the walk.
using DiskLocationVisitor = absl::FunctionRef<bool(std::string_view key, const DiskLocationValue& value)>;

class DiskLocationIndex {
 public:
  static constexpr uint64_t kMinCapacity = 8;
  static constexpr uint64_t kHeaderSize = 64;
  static constexpr uint64_t kSlotSize = 56;
  static constexpr uint64_t kKeyLogUnit = uint64_t{1} << 20;  // the key log is this times a power of two

  // Syncs and releases both files if Close was not called (errors dropped).
  ~DiskLocationIndex();
  DiskLocationIndex(const DiskLocationIndex&) = delete;
  DiskLocationIndex& operator=(const DiskLocationIndex&) = delete;

  // Inserts or replaces one entry. The key must be non-empty and shorter than
  // 2^32 bytes, the value's record_offset not negative and its record_length
  // not 0: else ErrInvalidLocationEntry.
  Error Put(std::string_view key, const DiskLocationValue& value);
  // Inserts or replaces entries in order; a key named twice keeps its later
  // value. The new keys' bytes reach the key log in one copy. At the first
  // failing entry the entries before it stay applied.
  Error PutBatch(std::span<const DiskLocationEntry> entries);

  // Allocates nothing: key bytes are compared in the mapping.
  Result<std::optional<DiskLocationValue>> Get(std::string_view key) const;
  // Where the live key's bytes lie in the key log.
  Result<std::optional<DiskKeyReference>> KeyReference(std::string_view key) const;
  // A copy of the key-log bytes at reference; works for the bytes of deleted
  // keys too, until Reset.
  Result<std::string> ReadKeyReference(DiskKeyReference reference) const;
  // Whether the key was there.
  Result<bool> Delete(std::string_view key);

  // Every live entry in slot order until visit answers false.
  Error Range(DiskLocationVisitor visit) const;

  // Live entries and tombstones; also after Close.
  uint64_t Count() const;
  uint64_t Tombstones() const;
  uint64_t capacity() const { return capacity_; }

  // Empties the table and cuts the key log back to 1 MiB.
  Error Reset();
  // Header, key log (mapping then file), table (mapping then file), stopping
  // at the first error.
  Error Sync();
  // Sync, then releases both files (also when Sync failed).
  Error Close();

 private:
  friend Result<std::unique_ptr<DiskLocationIndex>> OpenDiskLocationIndex(std::string_view table_path,
                                                                          std::string_view keys_path,
                                                                          uint64_t capacity, FileSystem& fs);

  struct Slot {
    uint8_t state = 0;
    uint64_t hash = 0;
    uint64_t key_offset = 0;
    uint32_t key_length = 0;
    DiskLocationValue value;
  };
  struct Probe {
    uint64_t index = 0;
    bool found = false;  // the key is live at index
    Slot slot;           // the slot at index as read (empty or tombstone when not found)
  };

  DiskLocationIndex(std::unique_ptr<File> table, std::unique_ptr<File> keys);

  Error CreateLocked(uint64_t capacity);
  Error OpenExistingLocked(uint64_t file_size, uint64_t requested_capacity);
  Error ReadHeaderLocked();
  void WriteHeaderLocked();
  Error ReadSlotLocked(uint64_t i, Slot* out) const;
  void WriteSlotLocked(uint64_t i, const Slot& slot);
  Result<Probe> FindSlotLocked(std::string_view key, uint64_t hash, bool for_insert) const;
  // The bytes of a slot's key, in the key log or the batch buffer; valid
  // until the lock is released.
  Result<std::string_view> KeyBytesLocked(uint64_t offset, uint32_t length) const;
  Error PutLocked(std::string_view key, const DiskLocationValue& value);
  Error FlushPendingKeysLocked();
  Error EnsureKeysMappedLocked(uint64_t required);
  Error SyncLocked();
  Error CloseFiles();

  mutable WriterPreferringMutex mu_;  // a waiting writer holds back new readers
  std::unique_ptr<File> table_;
  MappedFile table_map_;
  std::unique_ptr<File> keys_;
  MappedFile keys_map_;
  uint64_t capacity_ = 0;
  uint64_t count_ = 0;
  uint64_t tombs_ = 0;
  uint64_t keys_size_ = 0;
  bool closed_ = false;
  // PutBatch in progress: key bytes from pending_key_base_ on are in
  // pending_keys_, not yet in the key log.
  bool in_batch_ = false;
  uint64_t pending_key_base_ = 0;
  std::string pending_keys_;
};

// Opens the table in table_path with its key log in keys_path, creating
// both (mode 0600) when the table file is missing or empty. An existing table
// must have been created with capacity (ErrLocationCapacityMismatch) and be
// undamaged in its header, sizes and key-log length; slots are checked when
// they are read.
Result<std::unique_ptr<DiskLocationIndex>> OpenDiskLocationIndex(std::string_view table_path,
                                                                 std::string_view keys_path, uint64_t capacity,
                                                                 FileSystem& fs = *FileSystem::Default());

}  // namespace brindlow::core
