/*
 * Keeps each cross-shard batch's intent in a numbered slot file, a 40-byte header followed by a
 * body of encoded entries. A caller fills a slot through IntentWriter, which buffers entries and
 * writes them after the header while summing their CRC32C and byte count. Write syncs that body
 * before it writes and syncs a pending header carrying the entry count, sequence, size and
 * checksum. Open scans the directory, removes slots that were never renamed into place, loads
 * every slot's header and lists the pending ones newest sequence first. Read checks header, size
 * and checksum before decoding, and Clear writes a free header back so Acquire can hand the slot
 * out again.
 */
#include "core/shard/internal/batch_journal.h"

#include <fcntl.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/crc32c.h"
#include "base/file_util.h"

namespace brindlow::core::shard_internal {
namespace {

// The current format, whose entries carry a written_metadata field after written.
constexpr std::string_view kMagic = "BRBATCH2";
// The first format: entries without the metadata checksum.
constexpr std::string_view kMagicV1 = "BRBATCH1";
// Magic 8 + state 4 + entries 4 + sequence 8 + body_bytes 8 + body checksum 4 + header checksum 4
// = 40 bytes.
constexpr size_t kHeaderSize = 40;
// Add flushes once the buffer reaches this size, and Clear truncates only slots whose file is
// larger than the header plus this.
constexpr size_t kBufferBytes = 1 << 20;
// The only two states ReadHeader accepts; any other value is reported as damage.
constexpr uint32_t kFree = 0;
constexpr uint32_t kPending = 1;
// Open takes only names made of this prefix and exactly four digits, matching NewSlot's "{:04d}"
// and its cap of 9999.
constexpr std::string_view kSlotPrefix = "intent-";
// A slot being born: its free header under this name until it is renamed
// into place.
constexpr std::string_view kNewSlotPrefix = ".intent-";
constexpr std::string_view kNewSlotSuffix = ".tmp";

// Little-endian, low byte first: 0x01020304 is appended as 04 03 02 01.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(v >> (8 * i)));
}
// A u32 length prefix followed by the raw bytes; Reader::Bytes reads the same layout.
void PutBytes(std::string& out, std::string_view bytes) {
  PutU32(out, static_cast<uint32_t>(bytes.size()));
  out.append(bytes);
}

// Reads little-endian fields from a body, failing once past its end.
class Reader {
 public:
  // Each read returns false without consuming anything when too few bytes remain, so a chain of &&
  // stops at the first short field.
  explicit Reader(std::string_view data) : data_(data) {}
  bool U8(uint8_t* v) {
    if (data_.size() < 1) return false;
    *v = static_cast<uint8_t>(data_[0]);
    data_.remove_prefix(1);
    return true;
  }
  bool U32(uint32_t* v) {
    if (data_.size() < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; i++) *v |= static_cast<uint32_t>(static_cast<uint8_t>(data_[i])) << (8 * i);
    data_.remove_prefix(4);
    return true;
  }
  bool U64(uint64_t* v) {
    if (data_.size() < 8) return false;
    *v = 0;
    for (int i = 0; i < 8; i++) *v |= static_cast<uint64_t>(static_cast<uint8_t>(data_[i])) << (8 * i);
    data_.remove_prefix(8);
    return true;
  }
  bool Bytes(std::string* out) {
    uint32_t n = 0;
    if (!U32(&n) || data_.size() < n) return false;
    out->assign(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }
  bool empty() const { return data_.empty(); }
  size_t left() const { return data_.size(); }

 private:
  std::string_view data_;
};

// The defaults are a free header with sequence 0, which is what NewSlot and Clear write.
struct Header {
  uint32_t state = kFree;
  uint32_t entries = 0;
  uint64_t sequence = 0;
  uint64_t body_bytes = 0;
  uint32_t body_crc = 0;
  bool first_format = false;  // read from a "BRBATCH1" header
};

// Always writes the current magic, and the last four bytes hold a checksum over the 36 bytes
// before them, magic included.
std::string EncodeHeader(const Header& h) {
  std::string out(kMagic);
  PutU32(out, h.state);
  PutU32(out, h.entries);
  PutU64(out, h.sequence);
  PutU64(out, h.body_bytes);
  PutU32(out, h.body_crc);
  PutU32(out, Crc32c(out));
  return out;
}

Error Damaged(const File& file, std::string_view what) {
  return Error::New(ErrorCode::kDataLoss,
                    fmt::format("batch intent {}: {}; a batch across shards may be half stored, the file is kept",
                                file.path(), what));
}

// The slot's header. All zeros is a free slot: the first format wrote
// zeros there until its last write, so a crash before that left them.
// Anything else that is not a whole valid header is damage.
Result<Header> ReadHeader(File& file) {
  char buf[kHeaderSize];
  Result<size_t> n = file.ReadAt(0, std::span<char>(buf, kHeaderSize));
  if (!n.ok()) return n.error();
  if (*n < kHeaderSize) return Damaged(file, fmt::format("header cut short ({} of {} bytes)", *n, kHeaderSize));
  // Checked before the magic, so an all-zero header reads as a free slot and not as an unknown
  // header.
  if (std::all_of(buf, buf + kHeaderSize, [](char c) { return c == 0; })) return Header{};
  const std::string_view magic(buf, kMagic.size());
  if (magic != kMagic && magic != kMagicV1) return Damaged(file, "not an intent header");
  // The 32 bytes after the magic always hold every field, so these reads cannot fail; only the
  // checksum decides validity.
  Reader r(std::string_view(buf + kMagic.size(), kHeaderSize - kMagic.size()));
  Header h;
  h.first_format = magic == kMagicV1;
  uint32_t header_crc = 0;
  (void)(r.U32(&h.state) && r.U32(&h.entries) && r.U64(&h.sequence) && r.U64(&h.body_bytes) &&
         r.U32(&h.body_crc) && r.U32(&header_crc));
  if (header_crc != Crc32c(buf, kHeaderSize - 4)) return Damaged(file, "header checksum mismatch");
  if (h.state != kFree && h.state != kPending) return Damaged(file, fmt::format("unknown state {}", h.state));
  return h;
}

Result<std::vector<IntentEntry>> DecodeEntries(const File& file, std::string_view body, const Header& h) {
  std::vector<IntentEntry> entries;
  // Every entry takes at least 9 bytes (id length 4, written 4, flag 1), so this caps the
  // reservation by the body's size and not by the header's count.
  entries.reserve(std::min<size_t>(h.entries, body.size() / 9));
  Reader r(body);
  for (uint32_t i = 0; i < h.entries; i++) {
    IntentEntry e;
    // First-format entries have no written_metadata field, so the field is neither read nor
    // trusted for them.
    e.metadata_known = !h.first_format;
    uint8_t had = 0;
    if (!r.Bytes(&e.id) || !r.U32(&e.written) || (e.metadata_known && !r.U32(&e.written_metadata)) || !r.U8(&had) ||
        had > 1) {
      return Damaged(file, "entry cut short");
    }
    if (had == 1) {
      index::Vector prior;
      prior.id = e.id;
      uint32_t values = 0, pairs = 0;
      // Checks that all values fit before resizing, which is why the U64 reads below ignore their
      // result.
      if (!r.U32(&values) || r.left() / 8 < values) return Damaged(file, "entry cut short");
      prior.values.resize(values);
      for (double& x : prior.values) {
        uint64_t bits = 0;
        (void)r.U64(&bits);
        x = std::bit_cast<double>(bits);
      }
      if (!r.U32(&pairs)) return Damaged(file, "entry cut short");
      for (uint32_t p = 0; p < pairs; p++) {
        std::string key, value;
        if (!r.Bytes(&key) || !r.Bytes(&value)) return Damaged(file, "entry cut short");
        prior.metadata[std::move(key)] = std::move(value);
      }
      e.prior = std::move(prior);
    }
    entries.push_back(std::move(e));
  }
  // The header's count must use up the body exactly; leftover bytes count as damage.
  if (!r.empty()) return Damaged(file, "bytes after the last entry");
  return entries;
}

}  // namespace

// Checksums the float32 bytes as they lie in memory, which the assert ties to little-endian order.
uint32_t BatchValuesChecksum(std::span<const float> values) {
  static_assert(std::endian::native == std::endian::little, "the checksum reads float32 rows as stored");
  return Crc32c(values.data(), values.size_bytes());
}

// Rounds each double to float32 and extends the checksum over 256 values at a time, so 600 values
// are fed as chunks of 256, 256 and 88.
uint32_t BatchValuesChecksum(std::span<const double> values) {
  float chunk[256];
  uint32_t crc = 0;
  for (size_t at = 0; at < values.size(); at += std::size(chunk)) {
    const size_t n = std::min(std::size(chunk), values.size() - at);
    for (size_t i = 0; i < n; i++) chunk[i] = static_cast<float>(values[at + i]);
    crc = Crc32cExtend(crc, chunk, n * sizeof(float));
  }
  return crc;
}

// std::map iterates in key order, so equal maps give equal byte strings and equal checksums.
uint32_t BatchMetadataChecksum(const std::map<std::string, std::string>& metadata) {
  std::string bytes;
  for (const auto& [key, value] : metadata) {
    PutBytes(bytes, key);
    PutBytes(bytes, value);
  }
  return Crc32c(bytes);
}

// Writes the current-format layout, written_metadata included, which DecodeEntries expects
// whenever the magic is "BRBATCH2".
void IntentWriter::Add(const IntentEntry& e) {
  PutBytes(buffer_, e.id);
  PutU32(buffer_, e.written);
  PutU32(buffer_, e.written_metadata);
  buffer_.push_back(e.prior ? 1 : 0);
  if (e.prior) {
    PutU32(buffer_, static_cast<uint32_t>(e.prior->values.size()));
    for (double x : e.prior->values) PutU64(buffer_, std::bit_cast<uint64_t>(x));
    PutU32(buffer_, static_cast<uint32_t>(e.prior->metadata.size()));
    for (const auto& [key, value] : e.prior->metadata) {
      PutBytes(buffer_, key);
      PutBytes(buffer_, value);
    }
  }
  entries_++;
  if (buffer_.size() >= kBufferBytes) Flush();
}

// The body begins right after the header, which Write fills in last.
IntentWriter::IntentWriter(File& file) : file_(file), offset_(kHeaderSize) {}

// After a failed write nothing more is written and the buffer is kept; Write reports the first
// error.
void IntentWriter::Flush() {
  if (buffer_.empty() || !error_.ok()) return;
  crc_ = Crc32cExtend(crc_, buffer_.data(), buffer_.size());
  bytes_ += buffer_.size();
  error_ = file_.WriteAt(offset_, buffer_);
  offset_ += buffer_.size();
  buffer_.clear();
}

Result<std::unique_ptr<BatchJournal>> BatchJournal::Open(const std::string& dir, FileSystem* fs, uint32_t dir_mode) {
  if (fs == nullptr) fs = FileSystem::Default();
  // Slots live in their own subdirectory, which is created and synced before listing.
  std::unique_ptr<BatchJournal> j(new BatchJournal(JoinPath(dir, kBatchIntentDir), fs));
  std::vector<std::string> unsynced;
  if (Error err = CreateDirectoriesDurably(*fs, j->dir_, dir_mode, &unsynced); !err.ok()) return err;
  if (Error err = SyncDirs(*fs, &unsynced); !err.ok()) return err;
  Result<std::vector<std::string>> names = fs->ListDirectory(j->dir_);
  if (!names.ok()) return names.error();
  std::vector<std::pair<uint64_t, size_t>> pending;  // sequence, slot
  for (const std::string& name : *names) {
    // Temporary files from a slot creation that never finished its rename are removed.
    if (name.starts_with(kNewSlotPrefix) && name.ends_with(kNewSlotSuffix)) {
      // Never renamed into place: it held no intent.
      if (Error err = fs->Remove(JoinPath(j->dir_, name)); !err.ok()) return err;
      continue;
    }
    if (name.rfind(kSlotPrefix, 0) != 0 || name.size() != kSlotPrefix.size() + 4) continue;
    const std::string_view digits = std::string_view(name).substr(kSlotPrefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const size_t index = std::stoul(std::string(digits));
    Result<std::unique_ptr<File>> file = fs->Open(JoinPath(j->dir_, name), OpenOptions{.flags = O_RDWR});
    if (!file.ok()) return file.error();
    Result<Header> header = ReadHeader(**file);
    if (!header.ok()) return header.error();
    // Numbers may skip, so slots_ can hold null entries; Acquire skips them and NewSlot never
    // refills them.
    if (j->slots_.size() <= index) j->slots_.resize(index + 1);
    auto slot = std::make_unique<Slot>();
    slot->file = std::move(*file);
    slot->free = header->state != kPending;
    // Sequences keep rising across restarts: a new Write gets one above every header on disk.
    j->next_sequence_ = std::max(j->next_sequence_, header->sequence + 1);
    if (!slot->free) pending.emplace_back(header->sequence, index);
    j->slots_[index] = std::move(slot);
  }
  // Sorting the reversed range ascending leaves pending slots in descending sequence order, newest
  // first.
  std::sort(pending.rbegin(), pending.rend());
  for (const auto& [sequence, slot] : pending) j->pending_at_open_.push_back(slot);
  return j;
}

Result<size_t> BatchJournal::NewSlot() {
  // New slots always take the next index after the highest one loaded, so a gap is never reused.
  const size_t index = slots_.size();
  if (index > 9999) return Error::New(ErrorCode::kResourceExhausted, "too many batches in flight");
  const std::string path = JoinPath(dir_, fmt::format("{}{:04d}", kSlotPrefix, index));
  // Born whole with a free header, so that a slot without one is damage.
  if (Error err = WriteFileAtomic(path, EncodeHeader(Header{}),
                                  AtomicFileOptions{.mode = 0600,
                                                    .unique_prefix = fmt::format("{}{:04d}-", kNewSlotPrefix, index),
                                                    .file_system = fs_});
      !err.ok()) {
    return err;
  }
  Result<std::unique_ptr<File>> file = fs_->Open(path, OpenOptions{.flags = O_RDWR});
  if (!file.ok()) return file.error();
  auto slot = std::make_unique<Slot>();
  slot->file = std::move(*file);
  slots_.push_back(std::move(slot));
  return index;
}

// Reuses the lowest free slot before creating one; mu_ stays held across NewSlot, so two callers
// cannot create the same index.
Result<size_t> BatchJournal::Acquire() {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < slots_.size(); i++) {
    if (slots_[i] && slots_[i]->free) {
      slots_[i]->free = false;
      return i;
    }
  }
  return NewSlot();
}

// Only the lookup is locked; the returned file is used without mu_.
File& BatchJournal::FileOf(size_t slot) {
  std::lock_guard lock(mu_);
  return *slots_[slot]->file;
}

std::string BatchJournal::SlotPath(size_t slot) const {
  std::lock_guard lock(mu_);
  return slots_[slot]->file->path();
}

Error BatchJournal::Write(size_t slot, const std::function<void(IntentWriter&)>& fill) {
  File& file = FileOf(slot);
  IntentWriter w(file);
  fill(w);
  w.Flush();
  if (!w.error_.ok()) return w.error_;
  // The body first: a pending header must never stand before its body is
  // durable, or a torn body could not be told from a damaged one.
  if (Error err = file.DataSync(); !err.ok()) return err;
  // The sequence is taken only once the body is durable, so pending slots' sequences follow their
  // completion order.
  uint64_t sequence = 0;
  {
    std::lock_guard lock(mu_);
    sequence = next_sequence_++;
  }
  const std::string header = EncodeHeader(
      Header{.state = kPending, .entries = w.entries_, .sequence = sequence, .body_bytes = w.bytes_, .body_crc = w.crc_});
  if (Error err = file.WriteAt(0, header); !err.ok()) return err;
  return file.DataSync();
}

// A free slot gives an empty optional; only a pending slot yields entries.
Result<std::optional<std::vector<IntentEntry>>> BatchJournal::Read(size_t slot) {
  File& file = FileOf(slot);
  using Entries = std::optional<std::vector<IntentEntry>>;
  Result<Header> header = ReadHeader(file);
  if (!header.ok()) return header.error();
  if (header->state != kPending) return Entries();
  const Header& h = *header;
  // The first format synced its body and header together: a crash could
  // tear its body under a pending header before any shard acted on it, but
  // that cannot be told from damage either.
  const std::string_view format = h.first_format ? " (written by an earlier version)" : "";
  Result<uint64_t> size = file.Size();
  if (!size.ok()) return size.error();
  // Guards against a file shorter than its header, which would otherwise wrap the subtraction.
  const uint64_t have = *size > kHeaderSize ? *size - kHeaderSize : 0;
  if (have < h.body_bytes) {
    return Damaged(file, fmt::format("pending intent's body cut short ({} of {} bytes){}", have, h.body_bytes, format));
  }
  std::string body(h.body_bytes, '\0');
  Result<size_t> n = file.ReadAt(kHeaderSize, std::span<char>(body.data(), body.size()));
  if (!n.ok()) return n.error();
  if (*n != body.size()) {
    return Damaged(file, fmt::format("pending intent's body cut short ({} of {} bytes){}", *n, h.body_bytes, format));
  }
  if (Crc32c(body) != h.body_crc) return Damaged(file, fmt::format("pending intent's body checksum mismatch{}", format));
  Result<std::vector<IntentEntry>> entries = DecodeEntries(file, body, h);
  if (!entries.ok()) return entries.error();
  return Entries(std::move(*entries));
}

Error BatchJournal::Clear(size_t slot) {
  File& file = FileOf(slot);
  // The free header goes in first, so the slot stops reading as pending even if the truncation
  // below fails.
  if (Error err = file.WriteAt(0, EncodeHeader(Header{})); !err.ok()) return err;
  // A slot a huge batch grew gives its room back.
  Result<uint64_t> size = file.Size();
  // A body that reached 3 MiB is cut back to the 40-byte header, while one of up to 1 MiB stays at
  // its size.
  if (size.ok() && *size > kHeaderSize + kBufferBytes) {
    if (Error err = file.Truncate(kHeaderSize); !err.ok()) return err;
  }
  if (Error err = file.DataSync(); !err.ok()) return err;
  // The slot is marked free only after the free header is synced, so Acquire never hands out a
  // slot still pending on disk.
  std::lock_guard lock(mu_);
  slots_[slot]->free = true;
  return {};
}

}  // namespace brindlow::core::shard_internal
