/*
 * A disk-resident hash table from non-empty string keys to DiskLocationValue, kept in two
 * memory-mapped files: a table file with a checksummed header and a fixed number of checksummed
 * slots, and a key log that holds each key's bytes, which slots reference by offset and length.
 * Open either creates the table or validates its header and sizes. Put, PutBatch and Delete probe
 * linearly through FindSlotLocked, append new keys to the log and leave tombstones on delete.
 * Writers rewrite the header in the mapping, and only Sync and Close flush and sync both files.
 * One mutex guards everything: readers share it, writers hold it alone, and every *Locked helper
 * expects it held.
 */
#include "core/storage/disk_location_index.h"

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/crc32c.h"
#include "base/io_errors.h"
#include "fmt/format.h"

namespace brindlow::core {
namespace {

constexpr char kMagic[8] = {'B', 'R', 'L', 'O', 'C', '0', '0', '1'};
constexpr uint32_t kVersion = 1;
constexpr uint8_t kEmpty = 0;
constexpr uint8_t kLive = 1;
constexpr uint8_t kTombstone = 2;
// Header layout as read and written below: magic at 0, version at 8, slot size at 12, capacity at
// 16, count at 24, tombstones at 32, key log length at 40, and at 48 a CRC32C of the first 48
// bytes.
constexpr uint64_t kHeaderCRCSpan = 48;
// Slot layout: state at 0, compact flag at 1, hash at 8, key offset at 16, key length at 24,
// segment generation at 32, record offset at 40, record length at 48, and at 52 a CRC32C of bytes
// 0 to 51.
constexpr uint64_t kSlotCRCSpan = 52;
// Bounds the key log mapping, so EnsureKeysMappedLocked's doubling of the length cannot overflow
// 64 bits.
constexpr uint64_t kMaxKeyLog = uint64_t{1} << 62;
// Key lengths are stored as 32-bit slot fields.
constexpr uint64_t kMaxKeyLength = std::numeric_limits<uint32_t>::max();
// The largest capacity whose file size fits a positive signed 64-bit integer.
constexpr uint64_t kMaxCapacity =
    (static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - DiskLocationIndex::kHeaderSize) /
    DiskLocationIndex::kSlotSize;

// Little-endian fields at any alignment.
template <typename T>
T FromLittleEndian(T v) {
  // A byte swap is its own inverse, so the same function converts to and from disk order; one-byte
  // values pass unchanged.
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(v)));
    if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(v)));
  }
  return v;
}

// memcpy reads at any alignment without breaking aliasing rules.
template <typename T>
T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(v));
  return FromLittleEndian(v);
}

template <typename T>
void Store(uint8_t* p, T v) {
  v = FromLittleEndian(v);
  std::memcpy(p, &v, sizeof(v));
}

// Slots store this hash, and probing starts at hash mod capacity, so a different function or seed
// would make existing files miss their keys.
uint64_t HashKey(std::string_view key) { return XXH64(key.data(), key.size(), 0); }

bool ValidEntry(std::string_view key, const DiskLocationValue& value) {
  return !key.empty() && key.size() <= kMaxKeyLength && value.record_offset >= 0 && value.record_length != 0;
}

}  // namespace

DiskLocationIndex::DiskLocationIndex(std::unique_ptr<File> table, std::unique_ptr<File> keys)
    : table_(std::move(table)), keys_(std::move(keys)) {}

DiskLocationIndex::~DiskLocationIndex() { (void)Close(); }

// ---- open ------------------------------------------------------------------

Result<std::unique_ptr<DiskLocationIndex>> OpenDiskLocationIndex(std::string_view table_path,
                                                                 std::string_view keys_path, uint64_t capacity,
                                                                 FileSystem& fs) {
  // Checked before any file is opened or created.
  if (capacity < DiskLocationIndex::kMinCapacity) return ErrLocationCapacityTooSmall;
  const OpenOptions rw{.flags = O_RDWR | O_CREAT, .mode = 0600};
  Result<std::unique_ptr<File>> table = fs.Open(table_path, rw);
  if (!table.ok()) return table.error();
  Result<std::unique_ptr<File>> keys = fs.Open(keys_path, rw);
  if (!keys.ok()) return keys.error();  // the table file closes with its owner

  // The *Locked helpers expect mu_ held, and nothing else can reach idx yet.
  std::unique_ptr<DiskLocationIndex> idx(new DiskLocationIndex(std::move(*table), std::move(*keys)));
  std::unique_lock lock(idx->mu_);
  Error err;
  Result<uint64_t> size = idx->table_->Size();
  if (!size.ok()) {
    err = size.error();
  } else if (*size == 0) {
    err = idx->CreateLocked(capacity);
  } else {
    err = idx->OpenExistingLocked(*size, capacity);
  }
  if (!err.ok()) {
    // A table whose creation failed is cut back to nothing, so that the next
    // open creates it again instead of finding a header of zeros.
    if (size.ok() && *size == 0) (void)idx->table_->Truncate(0);
    // Nothing is synced or written on the way out.
    idx->closed_ = true;
    (void)idx->CloseFiles();
    return err;
  }
  lock.unlock();
  return idx;
}

Error DiskLocationIndex::CreateLocked(uint64_t capacity) {
  // The bound keeps kHeaderSize + kSlotSize * capacity from overflowing.
  if (capacity > kMaxCapacity) return ErrLocationAddressSpace;
  const uint64_t size = kHeaderSize + kSlotSize * capacity;
  // Extending the fresh, empty file fills it with zeros, so every slot reads as a valid empty
  // slot.
  if (Error err = table_->Truncate(size); !err.ok()) return err;
  if (Error err = table_->Allocate(0, size); !err.ok()) return err;
  Result<MappedFile> map = MapReadWriteFile(*table_, size);
  if (!map.ok()) return map.error();
  table_map_ = std::move(*map);
  capacity_ = capacity;
  count_ = tombs_ = keys_size_ = 0;
  // Written last, once capacity_ and the zeroed counters are set.
  WriteHeaderLocked();
  // Whatever an earlier key log held is cut or extended to 1 MiB and ignored.
  return EnsureKeysMappedLocked(1);
}

Error DiskLocationIndex::OpenExistingLocked(uint64_t file_size, uint64_t requested_capacity) {
  if (file_size < kHeaderSize) return ErrInvalidLocationHeader;
  Result<MappedFile> map = MapReadWriteFile(*table_, file_size);
  if (!map.ok()) return map.error();
  table_map_ = std::move(*map);
  if (Error err = ReadHeaderLocked(); !err.ok()) return err;
  // A table is never resized, so opening with another capacity is refused rather than
  // reinterpreting the slots.
  if (capacity_ != requested_capacity) {
    return WrapText(ErrLocationCapacityMismatch,
                    fmt::format("disk location index capacity mismatch: file={} requested={}", capacity_,
                                requested_capacity));
  }
  // The capacity bound comes first so that the size product cannot wrap.
  if (capacity_ > kMaxCapacity || file_size != kHeaderSize + kSlotSize * capacity_) return ErrInvalidLocationFileSize;
  Result<uint64_t> keys_size = keys_->Size();
  // An unreadable length keeps its system error's code: it is no damage.
  if (!keys_size.ok()) return WrapText(keys_size.error(), ErrTruncatedLocationKeyLog.message());
  // A key log shorter than the length recorded in the header has lost key bytes that slots may
  // reference.
  if (*keys_size < keys_size_) return ErrTruncatedLocationKeyLog;
  return EnsureKeysMappedLocked(std::max<uint64_t>(keys_size_, 1));
}

// ---- header and slots --------------------------------------------------------

Error DiskLocationIndex::ReadHeaderLocked() {
  const uint8_t* h = table_map_.data();
  // Magic, version and slot size are checked before the checksum, so a foreign file reports a bad
  // header rather than a checksum error.
  if (table_map_.size() < kHeaderSize || std::memcmp(h, kMagic, sizeof(kMagic)) != 0 ||
      Load<uint32_t>(h + 8) != kVersion || Load<uint32_t>(h + 12) != kSlotSize) {
    return ErrInvalidLocationHeader;
  }
  if (Crc32c(h, kHeaderCRCSpan) != Load<uint32_t>(h + 48)) return ErrLocationHeaderChecksum;
  const uint64_t capacity = Load<uint64_t>(h + 16);
  const uint64_t count = Load<uint64_t>(h + 24);
  const uint64_t tombs = Load<uint64_t>(h + 32);
  // count is bounded first so that capacity - count cannot wrap; for example, capacity 8, count 6
  // and tombs 3 fail because 3 > 2.
  if (capacity < kMinCapacity || count > capacity || tombs > capacity - count) return ErrInvalidLocationCounters;
  capacity_ = capacity;
  count_ = count;
  tombs_ = tombs;
  // Not bounded here; OpenExistingLocked compares it with the key log's file size.
  keys_size_ = Load<uint64_t>(h + 40);
  return {};
}

void DiskLocationIndex::WriteHeaderLocked() {
  // Built on the stack with unset bytes zeroed, then copied into the mapping in one memcpy.
  uint8_t h[kHeaderSize] = {};
  std::memcpy(h, kMagic, sizeof(kMagic));
  Store<uint32_t>(h + 8, kVersion);
  Store<uint32_t>(h + 12, static_cast<uint32_t>(kSlotSize));
  Store<uint64_t>(h + 16, capacity_);
  Store<uint64_t>(h + 24, count_);
  Store<uint64_t>(h + 32, tombs_);
  Store<uint64_t>(h + 40, keys_size_);
  Store<uint32_t>(h + 48, Crc32c(h, kHeaderCRCSpan));
  std::memcpy(table_map_.data(), h, sizeof(h));
}

// Decoded straight from the mapping.
Error DiskLocationIndex::ReadSlotLocked(uint64_t i, Slot* out) const {
  // The caller keeps i below capacity_; no bound is checked here.
  const uint8_t* p = table_map_.data() + kHeaderSize + kSlotSize * i;
  out->state = p[0];
  // An empty slot must be all zeros, and its other fields are left unread.
  if (out->state == kEmpty) {
    uint64_t any = 0;
    for (uint64_t off = 0; off < kSlotSize; off += 8) any |= Load<uint64_t>(p + off);
    if (any != 0) return ErrNonZeroEmptyLocationSlot;
    return {};
  }
  // Live slots and tombstones both carry a checksum, because Delete rewrites the whole slot with
  // only the state changed.
  if (Crc32c(p, kSlotCRCSpan) != Load<uint32_t>(p + 52)) return ErrLocationSlotChecksum;
  // The compact byte may only be 0 or 1.
  if (p[1] > 1) return ErrInvalidLocationSegmentKind;
  out->hash = Load<uint64_t>(p + 8);
  out->key_offset = Load<uint64_t>(p + 16);
  out->key_length = Load<uint32_t>(p + 24);
  out->value.segment_generation = Load<uint64_t>(p + 32);
  out->value.compact = p[1] == 1;
  out->value.record_offset = Load<int64_t>(p + 40);
  out->value.record_length = Load<uint32_t>(p + 48);
  return {};
}

void DiskLocationIndex::WriteSlotLocked(uint64_t i, const Slot& slot) {
  // Bytes not assigned below stay zero.
  uint8_t p[kSlotSize] = {};
  p[0] = slot.state;
  p[1] = slot.value.compact ? 1 : 0;
  Store<uint64_t>(p + 8, slot.hash);
  Store<uint64_t>(p + 16, slot.key_offset);
  Store<uint32_t>(p + 24, slot.key_length);
  Store<uint64_t>(p + 32, slot.value.segment_generation);
  Store<int64_t>(p + 40, slot.value.record_offset);
  Store<uint32_t>(p + 48, slot.value.record_length);
  Store<uint32_t>(p + 52, Crc32c(p, kSlotCRCSpan));
  std::memcpy(table_map_.data() + kHeaderSize + kSlotSize * i, p, sizeof(p));
}

// ---- probing and keys ------------------------------------------------------------

Result<std::string_view> DiskLocationIndex::KeyBytesLocked(uint64_t offset, uint32_t length) const {
  // Checked against keys_size_ without overflow: length is bounded first, then offset against the
  // rest.
  if (length > keys_size_ || offset > keys_size_ - length) return ErrInvalidLocationKeyBounds;
  // During PutBatch, keys at or past pending_key_base_ are still in pending_keys_. For example,
  // with base 100 and 10 pending bytes, offset 104 and length 3 read pending_keys_[4..7).
  if (in_batch_ && offset >= pending_key_base_) {
    const uint64_t rel = offset - pending_key_base_;
    if (rel > pending_keys_.size() || length > pending_keys_.size() - rel) return ErrInvalidPendingLocationKeyBounds;
    return std::string_view(pending_keys_).substr(rel, length);
  }
  // Otherwise the bytes must lie inside the current key log mapping.
  if (offset > keys_map_.size() || length > keys_map_.size() - offset) return ErrLocationKeyBeyondMapping;
  return std::string_view(reinterpret_cast<const char*>(keys_map_.data()) + offset, length);
}

// Slots are visited from (hash mod capacity) on, in the order of
// (hash + i) mod capacity with a wrapping 64-bit sum.
Result<DiskLocationIndex::Probe> DiskLocationIndex::FindSlotLocked(std::string_view key, uint64_t hash,
                                                                   bool for_insert) const {
  // An insert remembers the first tombstone but keeps probing to an empty slot, so a key already
  // live further along is updated rather than stored twice.
  Probe tomb;
  bool have_tomb = false;
  uint64_t index = hash % capacity_;
  uint64_t sum = hash;
  for (uint64_t i = 0; i < capacity_; i++) {
    if (i > 0) {
      // When the 64-bit sum wraps to 0, index restarts at 0. For example, with capacity 10 and
      // hash 2^64-1, the probe starts at 5 and its second slot is 0, not 6.
      sum++;
      index = sum == 0 ? 0 : (index + 1 == capacity_ ? 0 : index + 1);
    }
    Probe p;
    p.index = index;
    if (Error err = ReadSlotLocked(index, &p.slot); !err.ok()) return err;
    switch (p.slot.state) {
      case kEmpty:
        // For a lookup have_tomb stays false, so this returns the empty slot with found unset.
        return have_tomb ? tomb : p;
      case kTombstone:
        if (for_insert && !have_tomb) {
          tomb = p;
          have_tomb = true;
        }
        continue;
      case kLive:
        // Stored hash and length are compared first, so the key log is read only for likely
        // matches.
        if (p.slot.hash == hash && p.slot.key_length == key.size()) {
          Result<std::string_view> held = KeyBytesLocked(p.slot.key_offset, p.slot.key_length);
          if (!held.ok()) return held.error();
          if (*held == key) {
            p.found = true;
            return p;
          }
        }
        continue;
      // Any other state byte counts as damage.
      default:
        return ErrInvalidLocationSlotState;
    }
  }
  // Every slot probed: a lookup has not met the key; an insert takes the
  // first tombstone or finds no room.
  if (!for_insert) return Probe{};
  if (have_tomb) return tomb;
  return ErrLocationIndexFull;
}

// ---- writes ---------------------------------------------------------------------

Error DiskLocationIndex::PutLocked(std::string_view key, const DiskLocationValue& value) {
  // Validation comes before the closed check.
  if (!ValidEntry(key, value)) return ErrInvalidLocationEntry;
  if (closed_) return ErrFileClosed;
  const uint64_t hash = HashKey(key);
  Result<Probe> probe = FindSlotLocked(key, hash, true);
  if (!probe.ok()) return probe.error();
  Slot slot = probe->slot;
  // An existing key keeps its slot and key bytes; only the value changes and the log does not
  // grow.
  if (probe->found) {
    slot.value = value;
    WriteSlotLocked(probe->index, slot);
    return {};
  }
  // New keys are appended at the logical end of the log, and the header's length records that end.
  const uint64_t offset = keys_size_;
  if (in_batch_) {
    pending_keys_.append(key);
  } else {
    // Failures up to here leave the slots and counters untouched; the header is written by Put or
    // PutBatch afterwards.
    if (Error err = EnsureKeysMappedLocked(offset + key.size()); !err.ok()) return err;
    std::memcpy(keys_map_.data() + offset, key.data(), key.size());
  }
  keys_size_ += key.size();
  // Reusing a tombstone takes it out of the tombstone count.
  if (slot.state == kTombstone) tombs_--;
  WriteSlotLocked(probe->index, Slot{.state = kLive,
                                     .hash = hash,
                                     .key_offset = offset,
                                     .key_length = static_cast<uint32_t>(key.size()),
                                     .value = value});
  count_++;
  return {};
}

Error DiskLocationIndex::Put(std::string_view key, const DiskLocationValue& value) {
  std::unique_lock lock(mu_);
  if (Error err = PutLocked(key, value); !err.ok()) return err;
  WriteHeaderLocked();
  return {};
}

// The whole batch runs under one exclusive lock. New key bytes gather in pending_keys_ and are
// copied into the log once, so the mapping grows at most once per batch.
Error DiskLocationIndex::PutBatch(std::span<const DiskLocationEntry> entries) {
  std::unique_lock lock(mu_);
  if (entries.empty()) return {};
  in_batch_ = true;
  // Records where the buffered bytes will start in the log, so KeyBytesLocked can find keys added
  // earlier in the same batch.
  pending_key_base_ = keys_size_;
  pending_keys_.reserve(16 * entries.size());
  for (const DiskLocationEntry& e : entries) {
    if (Error err = PutLocked(e.key, e.value); !err.ok()) {
      if (closed_) {
        // Nothing was written; the mappings are gone.
        in_batch_ = false;
        std::string().swap(pending_keys_);
        return err;
      }
      // Entries put before the failing one stay: their keys are flushed and the header rewritten,
      // and a flush error outranks the put error.
      Error flush_err = FlushPendingKeysLocked();
      WriteHeaderLocked();
      return flush_err.ok() ? err : flush_err;
    }
  }
  if (Error err = FlushPendingKeysLocked(); !err.ok()) return err;
  WriteHeaderLocked();
  return {};
}

Error DiskLocationIndex::FlushPendingKeysLocked() {
  // Batch state is cleared before any copy, so a failing growth still ends the batch.
  in_batch_ = false;
  std::string pending;
  pending.swap(pending_keys_);
  const uint64_t base = std::exchange(pending_key_base_, 0);
  if (pending.empty()) return {};
  if (Error err = EnsureKeysMappedLocked(base + pending.size()); !err.ok()) return err;
  std::memcpy(keys_map_.data() + base, pending.data(), pending.size());
  return {};
}

Error DiskLocationIndex::EnsureKeysMappedLocked(uint64_t required) {
  required = std::max<uint64_t>(required, 1);
  if (keys_map_.mapped() && keys_map_.size() >= required) return {};
  if (required > kMaxKeyLog) return ErrLocationKeyLogAddressSpace;
  // The mapping length doubles from kKeyLogUnit until it reaches required; a request of three
  // units plus one byte maps four units.
  uint64_t length = kKeyLogUnit;
  while (length < required) length <<= 1;
  if (keys_map_.mapped()) {
    // The old pages reach the disk before the mapping goes.
    if (Error err = keys_map_.Flush(); !err.ok()) return err;
    if (Error err = keys_map_.Close(); !err.ok()) return err;
  }
  // The file length follows the mapping length, not keys_size_; the header's length marks the real
  // end of the keys.
  if (Error err = keys_->Truncate(length); !err.ok()) return err;
  if (Error err = keys_->Allocate(0, length); !err.ok()) return err;
  Result<MappedFile> map = MapReadWriteFile(*keys_, length);
  if (!map.ok()) return map.error();
  keys_map_ = std::move(*map);
  return {};
}

// Returns false when the key is absent. A hit becomes a tombstone that keeps its fields, and its
// key bytes stay in the log.
Result<bool> DiskLocationIndex::Delete(std::string_view key) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrFileClosed;
  Result<Probe> probe = FindSlotLocked(key, HashKey(key), false);
  if (!probe.ok()) return probe.error();
  if (!probe->found) return false;
  Slot slot = probe->slot;
  slot.state = kTombstone;
  WriteSlotLocked(probe->index, slot);
  count_--;
  tombs_++;
  WriteHeaderLocked();
  return true;
}

Error DiskLocationIndex::Reset() {
  std::unique_lock lock(mu_);
  if (closed_) return ErrFileClosed;
  // Zeroes the header and every slot; capacity_ is kept.
  std::memset(table_map_.data(), 0, table_map_.size());
  count_ = tombs_ = keys_size_ = 0;
  in_batch_ = false;
  pending_key_base_ = 0;
  std::string().swap(pending_keys_);
  // The table is a valid empty one from here on, whatever the key log does.
  WriteHeaderLocked();
  // The old keys are dropped, not synced.
  if (Error err = keys_map_.Close(); !err.ok()) return err;
  if (Error err = keys_->Truncate(0); !err.ok()) return err;
  return EnsureKeysMappedLocked(1);
}

// ---- reads ----------------------------------------------------------------------

Result<std::optional<DiskLocationValue>> DiskLocationIndex::Get(std::string_view key) const {
  // The hash is computed before the lock is taken.
  const uint64_t hash = HashKey(key);
  std::shared_lock lock(mu_);
  if (closed_) return ErrFileClosed;
  Result<Probe> probe = FindSlotLocked(key, hash, false);
  if (!probe.ok()) return probe.error();
  if (!probe->found) return std::optional<DiskLocationValue>();
  return std::optional<DiskLocationValue>(probe->slot.value);
}

// The reference points into the key log, which only Reset shrinks, so it still reads after the key
// is deleted.
Result<std::optional<DiskKeyReference>> DiskLocationIndex::KeyReference(std::string_view key) const {
  const uint64_t hash = HashKey(key);
  std::shared_lock lock(mu_);
  if (closed_) return ErrFileClosed;
  Result<Probe> probe = FindSlotLocked(key, hash, false);
  if (!probe.ok()) return probe.error();
  if (!probe->found) return std::optional<DiskKeyReference>();
  return std::optional<DiskKeyReference>(DiskKeyReference{probe->slot.key_offset, probe->slot.key_length});
}

Result<std::string> DiskLocationIndex::ReadKeyReference(DiskKeyReference reference) const {
  std::shared_lock lock(mu_);
  if (closed_) return ErrFileClosed;
  // A sum that wraps shows up as end < offset. Bytes past the mapping or past keys_size_ are
  // refused.
  const uint64_t end = reference.offset + reference.length;
  if (end < reference.offset || end > keys_size_ || end > keys_map_.size()) return ErrLocationKeyReferenceBounds;
  return std::string(reinterpret_cast<const char*>(keys_map_.data()) + reference.offset, reference.length);
}

// Slots are visited in index order, not insertion order, and a visitor returning false ends the
// walk without error.
Error DiskLocationIndex::Range(DiskLocationVisitor visit) const {
  std::shared_lock lock(mu_);
  if (closed_) return ErrFileClosed;
  std::string key;  // the visitor sees a copy, never the mapping
  for (uint64_t i = 0; i < capacity_; i++) {
    Slot slot;
    if (Error err = ReadSlotLocked(i, &slot); !err.ok()) return err;
    if (slot.state != kLive) continue;
    Result<std::string_view> bytes = KeyBytesLocked(slot.key_offset, slot.key_length);
    if (!bytes.ok()) return bytes.error();
    key.assign(*bytes);
    if (!visit(key, slot.value)) return {};
  }
  return {};
}

// In-memory counters; the header copy in the mapping is refreshed after each write.
uint64_t DiskLocationIndex::Count() const {
  std::shared_lock lock(mu_);
  return count_;
}

uint64_t DiskLocationIndex::Tombstones() const {
  std::shared_lock lock(mu_);
  return tombs_;
}

// ---- sync and close -------------------------------------------------------------

Error DiskLocationIndex::SyncLocked() {
  // The header is rewritten first so that the flushed copy is current.
  WriteHeaderLocked();
  // A key log left unmapped by a failed growth is mapped again here.
  if (Error err = EnsureKeysMappedLocked(keys_size_); !err.ok()) return err;
  // The key log reaches the disk before the table, so a synced table does not refer to key bytes
  // that were never synced.
  if (Error err = keys_map_.Flush(); !err.ok()) return err;
  if (Error err = keys_->Sync(); !err.ok()) return err;
  if (Error err = table_map_.Flush(); !err.ok()) return err;
  return table_->Sync();
}

Error DiskLocationIndex::Sync() {
  std::unique_lock lock(mu_);
  if (closed_) return ErrFileClosed;
  return SyncLocked();
}

// A second Close returns ok. closed_ is set even when the sync fails, so the files are closed
// anyway and the sync error wins.
Error DiskLocationIndex::Close() {
  std::unique_lock lock(mu_);
  if (closed_) return {};
  Error sync_err = SyncLocked();
  closed_ = true;
  Error close_err = CloseFiles();
  return sync_err.ok() ? close_err : sync_err;
}

// All four are closed even after an error, and the first error in this order is returned.
Error DiskLocationIndex::CloseFiles() {
  Error keys_unmap = keys_map_.Close();
  Error table_unmap = table_map_.Close();
  Error keys_close = keys_->Close();
  Error table_close = table_->Close();
  for (Error* err : {&keys_unmap, &table_unmap, &keys_close, &table_close}) {
    if (!err->ok()) return *err;
  }
  return {};
}

}  // namespace brindlow::core
