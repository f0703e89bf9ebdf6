/*
 * Keeps a shard's change log in one file and implements DeltaLog over it. The file uses either a
 * checksummed binary format, marked by a magic header, or an older JSON format with one record per
 * line. On open, a side checkpoint file supplies the last offset if it still matches the log's
 * size, format and tail hash; otherwise the whole log is scanned and a record torn by a crash is
 * cut off. Appends go through a write queue, whose groups RunAppendGroup encodes, writes and syncs
 * under mu_, stamping consecutive offsets and noting where each batch starts. Replays and tail
 * reads copy the file handle and size under mu_, then read without holding it.
 */
#include "core/storage/internal/delta_wal.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include "absl/container/flat_hash_set.h"
#include "base/atomic_file.h"
#include "base/crc32c.h"
#include "base/file_util.h"
#include "base/io_errors.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "core/storage/file_vector_record.h"
#include "fmt/format.h"

namespace brindlow::core {
namespace {

// A whole binary record is a u32 body length, then the body, then a u32 CRC-32C of the body, so it
// spans body length plus 8 bytes; the body's fixed head is 8+1+4+4 bytes.
constexpr uint32_t kBodyHead = 17;  // offset, flags, idLen, valueCount
// One read chunk for the JSON scan, and the first window size for the backward search in
// TailRecords: 1 MiB.
constexpr size_t kReadChunk = size_t{1} << 20;

void Log(std::string_view line) { fmt::print(stderr, "delta WAL: {}\n", line); }

// memcpy allows loads from unaligned positions inside a read buffer.
uint32_t LoadU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;  // little-endian hosts only, as every format here
}
uint64_t LoadU64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
// Appends the raw host-order bytes, so LoadU32 and LoadU64 read back what these write.
void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }
void PutU64(std::string& out, uint64_t v) { out.append(reinterpret_cast<const char*>(&v), 8); }

// Whether the left bytes from a record's start to the end of the file (of
// which have holds the first ones) are the beginning of a record that a
// crash cut short: its length is in range, it runs past the end, and its
// field lengths agree with it as far as they are present.
bool TornBinaryTail(std::string_view have, uint64_t left) {
  // Fewer than 4 bytes cannot even hold the length, so they can only be the start of a cut-off
  // record.
  if (left < 4) return true;
  const uint32_t length = LoadU32(have.data());
  // A length outside the record limits is damage, not a torn append; returning false lets the
  // strict scan report it.
  if (length < kBodyHead || length > kDeltaWALMaxRecordBytes) return false;
  // The whole record fits before the end, so it was not cut short; the checksum decides the rest.
  if (left >= uint64_t{length} + 8) return false;
  // The ID length sits at bytes 13 to 16 of the record, after the 4-byte length, the 8-byte offset
  // and the flag byte; until those bytes exist, nothing more can be checked.
  if (left < 4 + 13) return true;
  const uint64_t id_len = LoadU32(have.data() + 13);
  if (kBodyHead + id_len > length) return false;
  if (left < 4 + kBodyHead) return true;
  const uint64_t count = LoadU32(have.data() + 17);
  return kBodyHead + id_len + 4 * count == length;
}

// The identity a replay delivers once: offset and ID.
struct Identity {
  uint64_t offset;
  std::string id;
  friend bool operator==(const Identity&, const Identity&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const Identity& i) {
    return H::combine(std::move(h), i.offset, i.id);
  }
};

// Calls fn for a record after `after` whose identity was not yet delivered.
Error Deliver(const DeltaRecord& r, uint64_t after, const DeltaVisitor* fn, absl::flat_hash_set<Identity>* seen) {
  // With no visitor (the open scan), or for a record at or below the start point, nothing is
  // delivered. A repeated (offset, ID) pair passes only the first time, so fn sees each pair once
  // per scan.
  if (fn == nullptr || r.offset <= after) return {};
  if (!seen->insert(Identity{r.offset, r.vector_id}).second) return {};
  return (*fn)(r);
}

}  // namespace

// The name stored in the checkpoint's format field and compared when it is loaded.
std::string_view DeltaWALFormatName(DeltaWALFormat format) {
  return format == DeltaWALFormat::kLegacyJSON ? "json-v1" : "binary-v2";
}

// Offset 0 is never stamped. A delete must carry no values, and an upsert at least one.
Error ValidateDeltaRecord(const DeltaRecord& record) {
  if (record.offset == 0 || record.vector_id.empty()) return ErrInvalidDeltaIdentity;
  if (record.deleted && !record.values.empty()) return ErrDeltaDeleteWithValues;
  if (!record.deleted && record.values.empty()) return ErrDeltaUpsertWithoutValues;
  return {};
}

namespace {

// The binary record of one change; the caller checked its validity.
Error AppendDeltaBinaryFields(std::string& out, uint64_t offset, std::string_view id, bool deleted,
                              std::span<const float> values) {
  // Both lengths are stored as u32, so anything larger cannot be encoded.
  constexpr uint64_t kMaxField = std::numeric_limits<uint32_t>::max();
  if (id.size() > kMaxField || values.size() > kMaxField) return ErrDeltaRecordTooLarge;
  // Computed in 64 bits so that 4 times a count near 2^32 cannot overflow. For example, ID "abc"
  // with 2 values gives 17 + 3 + 8 = 28, which makes a 36-byte record.
  const uint64_t body = kBodyHead + id.size() + 4 * uint64_t{values.size()};
  if (body > kDeltaWALMaxRecordBytes) return ErrDeltaRecordSizeLimit;
  // start marks this record's first byte, so the checksum covers only its body and not earlier
  // records already in out.
  const size_t start = out.size();
  PutU32(out, static_cast<uint32_t>(body));
  PutU64(out, offset);
  out.push_back(deleted ? 1 : 0);
  PutU32(out, static_cast<uint32_t>(id.size()));
  PutU32(out, static_cast<uint32_t>(values.size()));
  out.append(id);
  out.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
  // The CRC covers the body, the bytes after the length field, but not the length itself.
  PutU32(out, Crc32c(out.data() + start + 4, body));
  return {};
}

}  // namespace

Error AppendDeltaBinaryRecord(std::string& out, const DeltaRecord& r) {
  if (Error err = ValidateDeltaRecord(r); !err.ok()) return err;
  return AppendDeltaBinaryFields(out, r.offset, r.vector_id, r.deleted, r.values);
}

// Fields are read at body positions 0 (offset), 8 (flags), 9 (ID length) and 13 (count), matching
// the encoder's order.
Result<DeltaRecord> DecodeDeltaBinaryBody(std::string_view body) {
  if (body.size() < kBodyHead) return ErrDeltaRecordTruncated;
  const uint8_t flags = static_cast<uint8_t>(body[8]);
  const uint64_t id_len = LoadU32(body.data() + 9);
  const uint64_t count = LoadU32(body.data() + 13);
  // The ID length and the value count must account for every body byte, so extra or missing bytes
  // are rejected.
  if (kBodyHead + id_len + 4 * count != body.size()) return ErrDeltaRecordLengths;
  // Only bit 0, the delete flag, may be set.
  if ((flags & ~1u) != 0) return ErrDeltaRecordFlags;
  DeltaRecord r;
  r.offset = LoadU64(body.data());
  r.deleted = (flags & 1) != 0;
  r.vector_id.assign(body.data() + kBodyHead, id_len);
  r.values.resize(count);
  // The copy is skipped when count is 0, because then the vector may have no storage.
  if (count > 0) std::memcpy(r.values.data(), body.data() + kBodyHead + id_len, count * 4);
  if (Error err = ValidateDeltaRecord(r); !err.ok()) return err;
  return r;
}

// The record is written to a scratch line so that a writer error leaves out unchanged. deleted and
// values are left out when false or empty, and decoding restores those defaults.
Error AppendDeltaJSONLine(std::string& out, const DeltaRecord& r) {
  std::string line;
  JsonWriter w(&line);
  w.BeginObject();
  w.Key("offset");
  w.Uint(r.offset);
  w.Key("vector_id");
  w.String(r.vector_id);
  if (r.deleted) {
    w.Key("deleted");
    w.Bool(true);
  }
  if (!r.values.empty()) {
    w.Key("values");
    w.BeginArray();
    for (float v : r.values) w.Float32(v);
    w.EndArray();
  }
  w.EndObject();
  if (!w.error().ok()) return w.error();
  out.append(line);
  out.push_back('\n');
  return {};
}

// Values are parsed as doubles and narrowed to float; unknown keys are skipped and missing ones
// keep their defaults. No validation happens here: ScanJSON validates, while TailRecords returns
// whatever decodes.
Result<DeltaRecord> DecodeDeltaJSON(std::string_view line) {
  JsonParser parser;
  JsonDocument doc;
  if (Error err = parser.Parse(line, &doc); !err.ok()) return err;
  DeltaRecord r;
  std::vector<double> values;
  Error err = DecodeJsonObjectDocument(doc, [&](std::string_view name, JsonValue& v) -> Error {
    if (JsonNameMatches(name, "offset")) return DecodeJsonUint64(v, &r.offset);
    if (JsonNameMatches(name, "vector_id")) return DecodeJsonString(v, &r.vector_id);
    if (JsonNameMatches(name, "deleted")) return DecodeJsonBool(v, &r.deleted);
    if (JsonNameMatches(name, "values")) return DecodeJsonFloat64List(v, &values);
    return SkipJsonValue(v);
  });
  if (!err.ok()) return err;
  r.values.reserve(values.size());
  for (double v : values) r.values.push_back(static_cast<float>(v));
  return r;
}

// ---- open ----------------------------------------------------------------

DeltaWAL::DeltaWAL(std::string path, const DeltaWALOptions& options)
    : path_(std::move(path)),
      checkpoint_path_(path_ + ".offset"),
      file_mode_(PermissionBits(options.file_mode)),
      fs_(options.file_system != nullptr ? options.file_system : FileSystem::Default()) {}

// A destructor cannot return the error, so it goes to stderr.
DeltaWAL::~DeltaWAL() {
  if (Error err = Close(); !err.ok()) Log(fmt::format("close {}: {}", path_, err.message()));
}

Result<std::unique_ptr<DeltaWAL>> OpenDeltaWAL(std::string_view path, const DeltaWALOptions& options) {
  if (path.empty()) return ErrWALPathRequired;
  std::unique_ptr<DeltaWAL> log(new DeltaWAL(std::string(path), options));
  std::lock_guard lock(log->mu_);
  if (Error err = log->OpenLocked(); !err.ok()) {
    if (log->file_) (void)log->file_->Close();
    log->file_.reset();
    // Once marked closed, the destructor's Close neither saves a checkpoint nor touches the
    // released file.
    log->closed_ = true;
    return err;
  }
  return log;
}

Error DeltaWAL::OpenLocked() {
  if (Error err = fs_->CreateDirectories(DirName(path_), 0755, nullptr); !err.ok()) return err;
  // O_CREAT turns a missing log into an empty one, which the next branch makes binary.
  Result<std::unique_ptr<File>> opened = fs_->Open(path_, OpenOptions{O_RDWR | O_CREAT, file_mode_});
  if (!opened.ok()) return opened.error();
  file_ = std::move(*opened);
  Result<uint64_t> size = file_->Size();
  if (!size.ok()) return size.error();
  size_ = *size;
  // A new file gets the magic header and a sync before any record, so every later open sees it as
  // binary.
  if (size_ == 0) {
    if (Error err = file_->WriteAt(0, kDeltaWALMagic); !err.ok()) return err;
    if (Error err = file_->Sync(); !err.ok()) return err;
    size_ = kDeltaWALMagic.size();
    format_ = DeltaWALFormat::kBinaryV2;
  } else {
    char head[8];
    Result<size_t> got = file_->ReadAt(0, head);
    // Any file whose first 8 bytes are not the magic is treated as legacy JSON, including a
    // shorter file or a failed read.
    format_ = got.ok() && *got == 8 && std::string_view(head, 8) == kDeltaWALMagic ? DeltaWALFormat::kBinaryV2
                                                                                  : DeltaWALFormat::kLegacyJSON;
  }
  // A matching checkpoint sets next_ and skips the scan, so nothing is cut or terminated.
  if (LoadCheckpointLocked()) return {};

  uint64_t clean_end = size_;
  uint64_t max_offset = 0;
  bool unterminated = false;
  // The open scan passes no visitor and asks to tolerate a torn tail, so a cut-short last record
  // ends the scan at its start instead of failing it.
  Error err = format_ == DeltaWALFormat::kBinaryV2
                  ? ScanBinary(*file_, kDeltaWALMagic.size(), size_, 0, nullptr, true, &clean_end, &max_offset)
                  : ScanJSON(*file_, size_, 0, nullptr, true, &clean_end, &max_offset, &unterminated);
  if (!err.ok()) return err;
  if (clean_end < size_) {
    // The last record was cut short by a crash inside its append: its
    // batch was never acknowledged.
    if (Error cut = file_->Truncate(clean_end); !cut.ok()) return cut;
    if (Error sync = file_->Sync(); !sync.ok()) return sync;
    Log(fmt::format("{}: cut an incomplete record of {} bytes at offset {}", path_, size_ - clean_end, clean_end));
    size_ = clean_end;
  } else if (unterminated) {
    // A whole last line without its line feed: end it, so that the next
    // append starts a line of its own.
    if (Error err = file_->WriteAt(size_, "\n"); !err.ok()) return err;
    if (Error err = file_->Sync(); !err.ok()) return err;
    size_++;
  }
  // next_ is the highest offset seen, not a record count. An empty log gives 0, so the first
  // append gets offset 1.
  next_ = max_offset;
  (void)SaveCheckpointLocked();  // without it the next open scans again
  return {};
}

// Hashes the last kDeltaWALTailHashBytes bytes, or the whole file when it is shorter. This ties a
// checkpoint to the log's ending bytes as well as its size without reading the whole log.
Result<std::string> DeltaWAL::TailHash(File& file, uint64_t size) const {
  const uint64_t start = size > kDeltaWALTailHashBytes ? size - kDeltaWALTailHashBytes : 0;
  std::string tail(size - start, '\0');
  if (!tail.empty()) {
    Result<size_t> got = file.ReadAt(start, tail);
    if (!got.ok()) return got.error();
    if (*got != tail.size()) return ErrUnexpectedEOF;
  }
  Result<Sha256Sum> sum = Sha256Of(tail);
  if (!sum.ok()) return sum.error();
  return HexSha256(*sum);
}

// A side file that is unreadable, unparsable or mismatched yields false, which makes OpenLocked
// scan; nothing here is an error.
bool DeltaWAL::LoadCheckpointLocked() {
  std::string text;
  if (!ReadWholeFile(*fs_, checkpoint_path_, &text).ok()) return false;
  JsonParser parser;
  JsonDocument doc;
  if (!parser.Parse(text, &doc).ok()) return false;
  int64_t version = 0;
  int64_t size = 0;
  uint64_t next = 0;
  std::string tail;
  std::string format;
  Error err = DecodeJsonObjectDocument(doc, [&](std::string_view name, JsonValue& v) -> Error {
    if (JsonNameMatches(name, "version")) return DecodeJsonInt64(v, &version);
    if (JsonNameMatches(name, "size")) return DecodeJsonInt64(v, &size);
    if (JsonNameMatches(name, "next")) return DecodeJsonUint64(v, &next);
    if (JsonNameMatches(name, "tail_sha256")) return DecodeJsonString(v, &tail);
    if (JsonNameMatches(name, "format")) return DecodeJsonString(v, &format);
    return SkipJsonValue(v);
  });
  if (!err.ok() || version != 1 || size < 0) return false;
  // A checkpoint without a format field is accepted; one naming the other format is not.
  if (!format.empty() && format != DeltaWALFormatName(format_)) return false;
  // The log must be exactly the size recorded when the checkpoint was saved.
  if (static_cast<uint64_t>(size) != size_) return false;
  Result<std::string> hash = TailHash(*file_, size_);
  if (!hash.ok() || *hash != tail) return false;
  next_ = next;
  return true;
}

// The side file is replaced as a whole through WriteFileAtomic, with syncing off; durability comes
// from the log's own syncs.
Error DeltaWAL::SaveCheckpointLocked() {
  Result<std::string> hash = TailHash(*file_, size_);
  if (!hash.ok()) return hash.error();
  std::string text;
  JsonWriter w(&text);
  w.BeginObject();
  w.Key("version");
  w.Int(1);
  w.Key("size");
  w.Uint(size_);
  w.Key("next");
  w.Uint(next_);
  w.Key("tail_sha256");
  w.String(*hash);
  w.Key("format");
  w.String(DeltaWALFormatName(format_));
  w.EndObject();
  AtomicFileOptions options;
  options.mode = file_mode_;
  options.sync = false;
  options.sync_dir = false;
  options.file_system = fs_;
  return WriteFileAtomic(checkpoint_path_, text, options);
}

// ---- scans ---------------------------------------------------------------

Error DeltaWAL::ScanBinary(File& file, uint64_t start, uint64_t end, uint64_t after, const DeltaVisitor* fn,
                           bool cut_torn_tail, uint64_t* clean_end, uint64_t* max_offset) const {
  // A file ending before start cannot hold even the header.
  if (end < start) return ErrDeltaHeaderTruncated;
  FileWindowReader reader(file, end);
  absl::flat_hash_set<Identity> seen;
  uint64_t pos = start;
  while (pos < end) {
    const uint64_t left = end - pos;
    if (cut_torn_tail) {
      // At most 21 bytes, the length plus the fixed head, are enough to tell a torn tail from
      // damage.
      Result<std::string_view> have = reader.Bytes(pos, static_cast<size_t>(std::min<uint64_t>(left, 4 + kBodyHead)));
      if (!have.ok()) return have.error();
      // Only a cut-short final record may be dropped; anything else falls through to the strict
      // checks below.
      if (TornBinaryTail(*have, left)) {
        *clean_end = pos;
        return {};
      }
    }
    if (left < 4) return ErrDeltaLengthTruncated;
    Result<std::string_view> head = reader.Bytes(pos, 4);
    if (!head.ok()) return head.error();
    const uint32_t length = LoadU32(head->data());
    // A record must fit wholly before end. During a replay, or past the torn-tail test, a short or
    // out-of-range length is damage.
    if (length < kBodyHead || length > kDeltaWALMaxRecordBytes || left < uint64_t{length} + 8) {
      return ErrDeltaRecordLength;
    }
    Result<std::string_view> record = reader.Bytes(pos, length + 8);
    if (!record.ok()) return record.error();
    const std::string_view body = record->substr(4, length);
    // The CRC sits directly after the body.
    if (Crc32c(body) != LoadU32(record->data() + 4 + length)) return ErrDeltaChecksum;
    Result<DeltaRecord> r = DecodeDeltaBinaryBody(body);
    if (!r.ok()) return r.error();
    *max_offset = std::max(*max_offset, r->offset);
    if (Error err = Deliver(*r, after, fn, &seen); !err.ok()) return err;
    pos += uint64_t{length} + 8;
  }
  *clean_end = end;
  return {};
}

Error DeltaWAL::ScanJSON(File& file, uint64_t end, uint64_t after, const DeltaVisitor* fn, bool open_scan,
                         uint64_t* clean_end, uint64_t* max_offset, bool* parsed_unterminated) const {
  absl::flat_hash_set<Identity> seen;
  std::string buf;
  uint64_t buf_start = 0;  // file offset of buf[0]
  uint64_t read_pos = 0;
  size_t line_start = 0;
  // Decodes, validates and delivers one line. At open, an undecodable last line without its line
  // feed marks where a crash cut the file.
  auto handle = [&](std::string_view line, bool terminated, uint64_t line_offset) -> Error {
    Result<DeltaRecord> r = DecodeDeltaJSON(line);
    if (!r.ok()) {
      if (open_scan && !terminated) {
        *clean_end = line_offset;  // a last line that a crash cut short
        return {};
      }
      // Only the open scan wraps the decode error.
      return open_scan ? Wrap(r.error(), "decode delta WAL") : r.error();
    }
    if (Error err = ValidateDeltaRecord(*r); !err.ok()) return err;
    // A decodable last line that lacks its line feed is kept; OpenLocked then adds the line feed.
    if (!terminated) *parsed_unterminated = true;
    *max_offset = std::max(*max_offset, r->offset);
    return Deliver(*r, after, fn, &seen);
  };
  std::string chunk(kReadChunk, '\0');
  while (read_pos < end) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kReadChunk, end - read_pos));
    Result<size_t> got = file.ReadAt(read_pos, {chunk.data(), want});
    if (!got.ok()) return got.error();
    // A read of zero bytes means the file ended early, so the loop stops instead of spinning.
    if (*got == 0) break;
    buf.append(chunk.data(), *got);
    read_pos += *got;
    size_t nl;
    while ((nl = buf.find('\n', line_start)) != std::string::npos) {
      if (nl - line_start > kDeltaWALMaxLineBytes) return ErrDeltaLineTooLong;
      if (Error err = handle(std::string_view(buf).substr(line_start, nl - line_start), true, buf_start + line_start);
          !err.ok()) {
        return err;
      }
      line_start = nl + 1;
    }
    // This also bounds a partial line that keeps growing across chunks, so buf cannot grow past
    // one line limit plus a chunk.
    if (buf.size() - line_start > kDeltaWALMaxLineBytes) return ErrDeltaLineTooLong;
    // Consumed lines are dropped and buf_start advances by their length so that line offsets stay
    // file offsets. For example, after 300 bytes are consumed, buf[0] lies at file offset
    // buf_start + 300.
    buf.erase(0, line_start);
    buf_start += line_start;
    line_start = 0;
  }
  *clean_end = end;
  // Whatever follows the last line feed is an unterminated last line.
  if (!buf.empty()) return handle(buf, false, buf_start);
  return {};
}

// ---- appends -------------------------------------------------------------

Result<uint64_t> DeltaWAL::Append(const DeltaRecord& record) {
  // A one-record batch that succeeds has exactly one offset, so front() is that record's offset.
  Result<std::vector<uint64_t>> offsets = AppendBatch(std::span<const DeltaRecord>(&record, 1));
  if (!offsets.ok()) return offsets.error();
  return offsets->front();
}

// Checks a batch against the log's current format without writing. Binary needs field sizes within
// the record limits; JSON cannot hold NaN or infinities.
Error DeltaWAL::CheckBatch(std::span<const DeltaRecord> records) const {
  const DeltaWALFormat format = this->format();
  constexpr uint64_t kMaxField = std::numeric_limits<uint32_t>::max();
  for (const DeltaRecord& r : records) {
    if (r.vector_id.empty()) return ErrDeltaVectorIDRequired;
    if (r.deleted && !r.values.empty()) return ErrDeltaDeleteWithValues;
    if (!r.deleted && r.values.empty()) return ErrDeltaUpsertWithoutValues;
    if (format == DeltaWALFormat::kBinaryV2) {
      if (r.vector_id.size() > kMaxField || r.values.size() > kMaxField) return ErrDeltaRecordTooLarge;
      if (kBodyHead + r.vector_id.size() + 4 * uint64_t{r.values.size()} > kDeltaWALMaxRecordBytes) {
        return ErrDeltaRecordSizeLimit;
      }
    } else {
      for (float v : r.values) {
        if (!std::isfinite(v)) return ErrJSONUnsupportedValue;
      }
    }
  }
  return {};
}

// batch.records views the caller's records, which must stay alive until Submit returns. The queue
// hands waiting batches in groups to RunAppendGroup, which fills each batch's offsets.
Result<std::vector<uint64_t>> DeltaWAL::AppendBatch(std::span<const DeltaRecord> records) {
  QueuedBatch batch;
  batch.records = records;
  Error err = write_queue_.Submit(batch, [this](std::span<WriteQueue::Entry* const> group) { RunAppendGroup(group); });
  if (!err.ok()) return err;
  return std::move(batch.offsets);
}

// Offsets run first, first+1, and so on; for example, first 11 with three records gives 11, 12 and
// 13. An invalid record rolls buf back to its size on entry, so a failing batch adds no bytes and
// no offsets.
Error DeltaWAL::EncodeLocked(QueuedBatch& batch, uint64_t first, std::string& buf) const {
  const size_t at = buf.size();
  batch.offsets.clear();
  batch.offsets.reserve(batch.records.size());
  DeltaRecord stamped;
  for (size_t i = 0; i < batch.records.size(); i++) {
    const DeltaRecord& r = batch.records[i];
    Error err;
    if (r.vector_id.empty()) err = ErrDeltaVectorIDRequired;
    else if (r.deleted && !r.values.empty()) err = ErrDeltaDeleteWithValues;
    else if (!r.deleted && r.values.empty()) err = ErrDeltaUpsertWithoutValues;
    const uint64_t offset = first + i;
    if (err.ok() && format_ == DeltaWALFormat::kBinaryV2) {
      err = AppendDeltaBinaryFields(buf, offset, r.vector_id, r.deleted, r.values);
    } else if (err.ok()) {
      // The JSON line writes the record's own offset field, so a copy carries the stamped offset.
      stamped = r;
      stamped.offset = offset;
      err = AppendDeltaJSONLine(buf, stamped);
    }
    if (!err.ok()) {
      buf.resize(at);
      batch.offsets.clear();
      return err;
    }
    batch.offsets.push_back(offset);
  }
  return {};
}

void DeltaWAL::RunAppendGroup(std::span<WriteQueue::Entry* const> group) {
  std::lock_guard lock(mu_);
  std::vector<QueuedBatch*> taken;
  taken.reserve(group.size());
  std::vector<uint64_t> starts;  // of each taken batch's bytes, from the group's start
  starts.reserve(group.size());
  std::string buf;
  // A binary record's size is exactly kBodyHead + 8 + ID length + 4 times the value count, so the
  // group's buffer is sized once.
  if (format_ == DeltaWALFormat::kBinaryV2) {
    size_t total = 0;
    for (WriteQueue::Entry* e : group) {
      for (const DeltaRecord& r : static_cast<QueuedBatch&>(*e).records) {
        total += kBodyHead + 8 + r.vector_id.size() + 4 * r.values.size();
      }
    }
    buf.reserve(total);
  }
  // Offsets are stamped from a local counter and committed to next_ only after the write and sync
  // succeed.
  uint64_t next = next_;
  for (WriteQueue::Entry* e : group) {
    QueuedBatch& batch = static_cast<QueuedBatch&>(*e);
    if (closed_) {
      batch.result = ErrDeltaWALClosed;
      continue;
    }
    if (batch.records.empty()) continue;  // touches nothing
    // broken_ is set when a failed append could not be cut back; from then on every batch fails
    // until the log is reopened.
    if (!broken_.ok()) {
      batch.result = broken_;
      continue;
    }
    const size_t at = buf.size();
    // An invalid record fails its own batch only; nothing of it is written.
    if (batch.result = EncodeLocked(batch, next + 1, buf); !batch.result.ok()) continue;
    // For example, with next_ at 10, a batch of 2 gets 11 and 12, and the next batch starts at 13;
    // a rejected batch uses no offsets.
    next = batch.offsets.back();
    taken.push_back(&batch);
    starts.push_back(at);
  }
  if (taken.empty()) return;

  // One write and one sync for every batch of the group.
  const uint64_t start = size_;
  Error err = file_->WriteAt(start, buf);
  if (err.ok()) err = file_->Sync();
  if (!err.ok()) {
    // Cut the group off again, so that no later batch follows its bytes;
    // none of its batches is acknowledged.
    Error cut = file_->Truncate(start);
    if (cut.ok()) cut = file_->Sync();
    if (!cut.ok()) {
      broken_ = Wrap(Join({err, cut}), "delta WAL needs a reopen after a failed append");
      err = broken_;
    }
    for (QueuedBatch* batch : taken) {
      batch->result = err;
      batch->offsets.clear();
    }
    return;
  }
  // size_ moves only now, so replays and tail reads, which stop at size_, never see unsynced
  // bytes.
  size_ = start + buf.size();
  next_ = next;
  // Each batch's first offset and file position let ReplaySince start close to the wanted offset
  // instead of at the top.
  for (size_t i = 0; i < taken.size(); i++) positions_.push_back({taken[i]->offsets.front(), start + starts[i]});
  // The side file is rewritten at Close, not per batch: one that no longer
  // matches only makes the next open scan, and a batch is durable without it.
  checkpoint_stale_ = true;
}

// ---- reads ---------------------------------------------------------------

Error DeltaWAL::ReplaySince(uint64_t offset, DeltaVisitor fn) const {
  std::shared_ptr<File> file;
  uint64_t start = kDeltaWALMagic.size();
  uint64_t end = 0;
  DeltaWALFormat format;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrDeltaWALClosed;
    // No offset above next_ was ever stamped, so a start at or past it has nothing to replay.
    if (offset >= next_) return {};
    // positions_ is in append order and batches are contiguous, so the last entry whose first
    // offset is at most offset+1 holds record offset+1. For example, with entries (11, p1) and
    // (13, p2), offset 12 starts at p2, and offset 11 starts at p1, where Deliver skips record 11.
    // With no such entry, the scan starts right after the magic.
    for (auto it = positions_.rbegin(); it != positions_.rend(); ++it) {
      if (it->first_offset <= offset + 1) {
        start = it->file_offset;
        break;
      }
    }
    // Sharing the file keeps the handle usable across Close, and end limits the replay to records
    // written before this point.
    file = file_;
    end = size_;
    format = format_;
  }
  uint64_t clean_end = 0;
  uint64_t max_offset = 0;
  bool unterminated = false;
  if (format == DeltaWALFormat::kBinaryV2) {
    return ScanBinary(*file, start, end, offset, &fn, false, &clean_end, &max_offset);
  }
  // A JSON log is always scanned from its first byte; start is not used.
  return ScanJSON(*file, end, offset, &fn, false, &clean_end, &max_offset, &unterminated);
}

uint64_t DeltaWAL::CurrentOffset() const {
  std::lock_guard lock(mu_);
  return next_;
}

DeltaWALFormat DeltaWAL::format() const {
  std::lock_guard lock(mu_);
  return format_;
}

Result<std::vector<DeltaRecord>> DeltaWAL::TailRecords(size_t n) const {
  std::shared_ptr<File> file;
  uint64_t end = 0;
  DeltaWALFormat format;
  {
    std::lock_guard lock(mu_);
    if (closed_) return ErrDeltaWALClosed;
    file = file_;
    end = size_;
    format = format_;
  }
  std::deque<DeltaRecord> out;
  // An n of 0 returns nothing, but only after the closed check.
  if (n == 0) return std::vector<DeltaRecord>();
  if (format == DeltaWALFormat::kLegacyJSON) {
    // Legacy logs are read front to back; they are rare and small.
    std::string text;
    if (Error err = ReadWholeFile(*fs_, path_, &text); !err.ok()) return err;
    // Bytes past the snapshot end were appended later and are ignored.
    text.resize(std::min<uint64_t>(text.size(), end));
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      Result<DeltaRecord> r = DecodeDeltaJSON(std::string_view(text).substr(pos, nl - pos));
      if (!r.ok()) return r.error();
      out.push_back(std::move(*r));
      // The deque keeps only the last n records seen.
      if (out.size() > n) out.pop_front();
      pos = nl + 1;
    }
    return std::vector<DeltaRecord>(out.begin(), out.end());
  }
  // Binary records carry no back pointers: the record that ends at pos is
  // found by trying each start whose length field says it ends there, the
  // checksum confirming it. Windows grow until one holds the record.
  uint64_t pos = end;
  std::string window;
  while (out.size() < n && pos > kDeltaWALMagic.size()) {
    bool found = false;
    // Window sizes go 1 MiB, 2 MiB, and so on, up to the cap.
    for (uint64_t span = kReadChunk;; span *= 2) {
      const uint64_t lowest = pos - kDeltaWALMagic.size();
      // A window never reaches into the magic header and never exceeds one maximal record, the
      // longest span that any single record can cover.
      const uint64_t want = std::min<uint64_t>({span, lowest, uint64_t{kDeltaWALMaxRecordBytes} + 8});
      const uint64_t base = pos - want;
      window.resize(want);
      Result<size_t> got = file->ReadAt(base, window);
      if (!got.ok()) return got.error();
      if (*got != want) return ErrUnexpectedEOF;
      // Candidate starts are tried from the nearest possible one, 25 bytes back (the 17-byte head
      // plus length and CRC), moving toward the window start. For example, a 36-byte record ending
      // at pos is met at p = want − 36, where its length field reads 28.
      for (uint64_t p = want >= kBodyHead + 8 ? want - kBodyHead - 8 : 0;; p--) {
        if (want - p >= kBodyHead + 8 && LoadU32(window.data() + p) == want - p - 8) {
          const std::string_view body(window.data() + p + 4, want - p - 8);
          // A matching length could be chance within value bytes, so the CRC in the last 4 bytes
          // must also agree and the body must decode.
          if (Crc32c(body) == LoadU32(window.data() + want - 4)) {
            Result<DeltaRecord> r = DecodeDeltaBinaryBody(body);
            if (r.ok()) {
              out.push_front(std::move(*r));
              pos = base + p;
              found = true;
              break;
            }
          }
        }
        if (p == 0) break;
      }
      // A window smaller than span was capped by the header or by the record limit, so growing it
      // cannot help.
      if (found || want < span) break;
    }
    // No record ends at pos within reach, so the log is not well formed there.
    if (!found) return ErrDeltaRecordLength;
  }
  return std::vector<DeltaRecord>(out.begin(), out.end());
}

Error DeltaWAL::Close() {
  std::lock_guard lock(mu_);
  // A second Close does nothing and returns success.
  if (closed_) return {};
  closed_ = true;
  // Every batch was synced when it was written; the side file lets the
  // next open skip the scan.
  if (file_ && checkpoint_stale_) (void)SaveCheckpointLocked();
  Error err;
  // A replay still reading keeps the descriptor until it ends.
  if (file_ && file_.use_count() == 1) err = file_->Close();
  file_.reset();
  return err;
}

}  // namespace brindlow::core
