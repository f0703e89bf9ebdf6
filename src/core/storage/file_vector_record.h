// Store records: the binary form of one stored change (the upsert or the
// delete of one vector), appended by the single-file store to its data file.
//
// A record, every integer little-endian, no padding, no magic, no checksum:
//
//   offset      field   width         meaning
//   0           length  u32           L, the bytes after this field: 9 + idLen + count * width
//   4           op      u8            1 upsert (double values), 2 delete, 3 upsert (float values)
//   5           idLen   u32           the ID's length in bytes
//   9           id      idLen bytes   the ID, unchanged
//   9 + idLen   count   u32           number of values
//   13 + idLen  values  count * width op 1: doubles, op 3: floats, op 2: none (count 0)
//
// The width is 8 for ops 1 and 2 and 4 for op 3. Upserts are written as op 3
// (double input narrowed to single precision), deletes as op 2 with count 0.
// Op 1 is never written; it is read, narrowed to single precision.
//
// Op 4 groups the records of one write: L 9, idLen 0, and count = the number
// of records that follow it and belong to the same write. A scan applies the
// group only when all of its records are there, so a write cut short by a
// crash comes back whole or not at all. A write of one record has no header,
// so files holding only such writes are the plain record sequence above.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/io_errors.h"
#include "base/result.h"
#include "vector/distance.h"

namespace brindlow::core {

inline constexpr uint8_t kRecordUpsert64 = 1;
inline constexpr uint8_t kRecordDelete = 2;
inline constexpr uint8_t kRecordUpsert32 = 3;
inline constexpr uint8_t kRecordBatch = 4;

// Bytes of a record before its ID (length, op, idLen) and of a batch header.
inline constexpr size_t kRecordHeadBytes = 9;
inline constexpr size_t kRecordBatchBytes = 13;
// A write cut short by a kill or a crash ends on a multiple of this (the
// smallest page size); larger pages are multiples of it.
inline constexpr uint64_t kTornWriteGranule = 4096;

inline const Error ErrUnknownRecordOp = Error::New(ErrorCode::kDataLoss, "unknown vector record op");
inline const Error ErrRecordFieldTooLarge =
    Error::New(ErrorCode::kInvalidArgument, "vector record field exceeds uint32 wire limit");
inline const Error ErrRecordTooLarge = Error::New(ErrorCode::kInvalidArgument, "vector record exceeds uint32 wire limit");
// A whole record whose length field is larger than its own fields add up to:
// a damaged length would otherwise swallow the records after it.
inline const Error ErrRecordLength =
    Error::New(ErrorCode::kDataLoss, "vector record length disagrees with its fields");
// A batch header that is malformed or stands inside another batch.
inline const Error ErrRecordBatch = Error::New(ErrorCode::kDataLoss, "invalid vector record batch");
// A batch header whose count runs past the whole records at the end of the
// file: not a torn write, which ends inside a record or right after the
// header, but a count that would take later writes for part of the batch.
inline const Error ErrRecordBatchCount =
    Error::New(ErrorCode::kDataLoss, "vector record batch counts more records than the file holds");

// A delete of an ID the file does not hold at that point: the store writes
// none, so it is a garbled record.
inline const Error ErrRecordDeletesAbsent =
    Error::New(ErrorCode::kDataLoss, "vector record deletes an ID the file does not hold");

struct FileVectorRecord {
  uint8_t op = 0;
  std::string id;
  std::vector<double> values;
};

struct FileVectorRecord32 {
  uint8_t op = 0;
  std::string id;
  std::vector<float> values;
};

// Where one record lies in a file.
struct FileVectorRecordMeta {
  int64_t record_offset = 0;   // of its length field
  uint32_t record_length = 0;  // the whole record, length field included
  bool deleted = false;        // never set by the single-file store; an entry with it is absent
};

struct FileVectorStoreIndexStats {
  int64_t total_records = 0;  // records of ops 1 to 3 (batch headers are not records)
  int64_t stale_records = 0;  // upserts of an ID already live, and deletes
};

// ---- encoding ----

// The value width of op: 8 for ops 1 and 2, 4 for op 3; ErrUnknownRecordOp.
Result<uint32_t> FileVectorRecordWidth(uint8_t op);

// L of a record of op with an ID of id_len bytes and count values, checked in
// this order: the op (ErrUnknownRecordOp); idLen or count above 2^32 - 1
// (ErrRecordFieldTooLarge); L above 2^32 - 1, or the whole record (L + 4)
// above it, so that its length fits a location (ErrRecordTooLarge).
Result<uint32_t> FileVectorRecordPayloadLength(uint8_t op, uint64_t id_len, uint64_t count);

// Appends one record to out; on error out is unchanged. Ops other than 1 and
// 3 carry no values (the values are ignored). Op 3 narrows each double to the
// nearest float; op 1 keeps the double bit patterns.
Error AppendFileVectorRecord(std::string& out, uint8_t op, std::string_view id, std::span<const double> values);
// As AppendFileVectorRecord with single-precision values, written unchanged
// for op 3; any other op is encoded without values.
Error AppendFileVectorRecord32(std::string& out, uint8_t op, std::string_view id, std::span<const float> values);
// Appends the header of a batch of count records.
void AppendFileVectorBatchHeader(std::string& out, uint32_t count);

// The same forms written into memory the caller sized, for a writer that
// builds one buffer for many records: dst has room for payload_length + 4
// bytes (kRecordBatchBytes for a header), payload_length is what
// FileVectorRecordPayloadLength(kRecordUpsert32, ...) accepted. Each returns
// the byte after what it wrote.
char* PutFileVectorRecord32(char* dst, uint32_t payload_length, std::string_view id, std::span<const float> values);
// The same record from double-precision values, narrowed as they are put.
char* PutFileVectorRecordNarrowed(char* dst, uint32_t payload_length, std::string_view id,
                                  std::span<const double> values);
char* PutFileVectorBatchHeader(char* dst, uint32_t count);

Result<std::string> EncodeFileVectorRecord(uint8_t op, std::string_view id, std::span<const double> values);
Result<std::string> EncodeFileVectorRecord32(uint8_t op, std::string_view id, std::span<const float> values);

// ---- decoding a payload (the L bytes after the length field) ----
// Truncated fields are ErrUnexpectedEOF, an op outside 1 to 3 is
// ErrUnknownRecordOp; bytes after the values are ignored.

Result<FileVectorRecord> DecodeFileVectorPayload(std::string_view payload);
Result<FileVectorRecord32> DecodeFileVectorPayload32(std::string_view payload);
// Decodes into *out, reusing the capacity of out->values (a scratch list for
// scans); the ID is copied only when include_id is set, else left empty.
Error DecodeFileVectorPayload32Options(std::string_view payload, bool include_id, FileVectorRecord32* out);

// The values of a payload at single precision, checked as
// DecodeFileVectorPayload32Options checks them. Op 3 floats that lie 4-byte
// aligned on a little-endian host are answered in place, over the payload's
// own bytes; any other values are decoded into *scratch, whose capacity is
// reused. The span lives as long as the payload's bytes and *scratch.
// *id, when given, receives the record's ID (a view of the payload).
Result<std::span<const float>> ViewFileVectorPayload32(std::string_view payload, std::vector<float>* scratch,
                                                       std::string_view* id = nullptr);
// The same for a reader that takes values at any alignment: op 3 floats on
// a little-endian host are always answered in place; op 1 values are decoded
// into *scratch.
Result<vector::PackedFloats> ViewFileVectorPayloadPacked32(std::string_view payload, std::vector<float>* scratch,
                                                           std::string_view* id = nullptr);

// ---- reading a record at a known location ----
// Exactly meta.record_length bytes are read at meta.record_offset; a file that
// ends first gives ErrEOF, other read failures are returned unchanged. A
// location shorter than 4 bytes or a length field beyond the location is
// ErrUnexpectedEOF.

// The payload of the bytes of one whole location (record_length bytes).
Result<std::string_view> FileVectorRecordPayload(std::string_view record);

Result<FileVectorRecord> ReadFileVectorRecordAt(File& file, const FileVectorRecordMeta& meta);
// Reads through the first record_length bytes of buffer (ErrShortBuffer when
// it is shorter).
Result<FileVectorRecord32> ReadFileVectorRecord32AtBuffer(File& file, const FileVectorRecordMeta& meta,
                                                          std::span<char> buffer);
// As ReadFileVectorRecord32AtBuffer, decoding into *out without the ID.
Error ReadFileVectorRecord32AtBufferScratch(File& file, const FileVectorRecordMeta& meta, std::span<char> buffer,
                                            FileVectorRecord32* out);

// ---- reading a file front to back ----

// Serves byte ranges of a file from one large window, refilled by positioned
// reads as the caller moves forward; ranges the caller skips are never read.
class FileWindowReader {
 public:
  static constexpr size_t kDefaultWindow = size_t{1} << 20;

  // size: the file's size; no range beyond it is ever asked for.
  FileWindowReader(File& file, uint64_t size, size_t window = kDefaultWindow)
      : file_(file), size_(size), window_(window) {}

  // The n bytes at offset, valid until the next call; offset + n must not
  // exceed size. ErrUnexpectedEOF when the file is shorter than size said.
  Result<std::string_view> Bytes(uint64_t offset, size_t n);

 private:
  File& file_;
  const uint64_t size_;
  const size_t window_;
  std::vector<char> buf_;
  uint64_t buf_offset_ = 0;
  size_t buf_len_ = 0;
};

// ---- the open scan ----

struct FileVectorStoreIndex {
  absl::flat_hash_map<std::string, FileVectorRecordMeta> offsets;  // live IDs to their latest record
  FileVectorStoreIndexStats stats;
  uint64_t end = 0;   // where the last whole record, or whole batch, ends
  uint64_t size = 0;  // the file's size
};

// Scans a data file from its start. A file that ends inside its last record
// (inside the length field, or inside a record whose fields, as far as they
// are present, agree with each other), or inside a batch whose last record
// is cut or that holds no record yet, is not damaged but torn: the scan
// stops there and reports the end of the whole records before it in end,
// the torn bytes being size - end. Any other fault fails the scan: a whole
// record shorter than its fields (ErrUnexpectedEOF) or longer
// (ErrRecordLength), an unknown op, a delete of an ID not held
// (ErrRecordDeletesAbsent), a bad batch header, a batch that counts
// more records than the whole ones after it (ErrRecordBatchCount, with the
// header's offset) unless the file ends on a kTornWriteGranule boundary
// (then the batch is a torn write and goes); an incomplete record
// whose fields disagree gives ErrEOF when only its length field is there and
// ErrUnexpectedEOF otherwise. A record's fault is reported with its offset
// ("record at offset N: ..."). Nothing is allocated beyond the file's size.
// The file is only read.
Result<FileVectorStoreIndex> RebuildFileVectorStoreIndex(File& file);

}  // namespace brindlow::core
