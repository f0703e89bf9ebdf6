// DeltaWAL: the file-backed DeltaLog, "delta.wal" in a segment store's
// directory. Records are stamped with offsets counting up from 1; the log
// only grows.
//
// Binary form (every new log): the magic "BRDWAL02", then records back to
// back, each little-endian:
//   u32 L (17 + idLen + 4 * valueCount, at most 64 MiB), then the L body
//   bytes: u64 offset, u8 flags (bit 0 deleted, the others 0), u32 idLen,
//   u32 valueCount, the ID, the values as float32 bit patterns; then the
//   CRC-32C of the body.
// Legacy form: one JSON object per line, {"offset":N,"vector_id":"..",
// "deleted":true,"values":[..]} ("deleted" and "values" left out when false
// or empty). A log that holds JSON lines keeps that form; lines may be up to
// 64 MiB long.
//
// The side file "<log>.offset" records {"version":1,"size","next",
// "tail_sha256","format"}: when the log's length and the SHA-256 of its last
// 64 KiB still match, an open takes the highest offset from it and reads no
// record. It is written after an open that scanned and at Close (not after
// every batch), through "<side file>.tmp" and a rename, without syncs:
// losing it, or one left behind by a crash, only makes the next open scan.
//
// Damage: a last record that a crash cut short (it runs past the end of the
// file, its length and field lengths agreeing as far as they are present;
// or a last JSON line without a line feed that does not parse) was never
// acknowledged, so the open that scans cuts it off and logs one line. Any
// other damage fails the open. A batch whose write or sync fails is cut off
// the file again; if that cut fails too, appends are refused until the log
// is opened again.
//
// Thread-safe: one lock orders appends, and concurrent AppendBatch calls
// share one write and one sync (a WriteQueue): each returns after the sync
// that covers its records, and a failed one fails every batch it covered. A replay notes the log's end and
// its starting position under the lock and reads the records after
// releasing it, so a slow consumer never holds up appends; it sees the
// records that were in the log when it began.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "base/write_queue.h"
#include "core/storage/delta_log.h"

namespace brindlow::core {

inline constexpr std::string_view kDeltaWALMagic = "BRDWAL02";
inline constexpr uint32_t kDeltaWALMaxRecordBytes = uint32_t{64} << 20;
inline constexpr uint64_t kDeltaWALTailHashBytes = 65536;
inline constexpr size_t kDeltaWALMaxLineBytes = size_t{64} << 20;

inline const Error ErrWALPathRequired = Error::New(ErrorCode::kInvalidArgument, "WAL path is required");
inline const Error ErrDeltaWALClosed = Error::New(ErrorCode::kUnavailable, "delta WAL is closed");
inline const Error ErrDeltaVectorIDRequired = Error::New(ErrorCode::kInvalidArgument, "vector ID is required");
inline const Error ErrInvalidDeltaIdentity = Error::New(ErrorCode::kDataLoss, "invalid delta record identity");
inline const Error ErrDeltaDeleteWithValues =
    Error::New(ErrorCode::kInvalidArgument, "deleted delta cannot contain values");
inline const Error ErrDeltaUpsertWithoutValues = Error::New(ErrorCode::kInvalidArgument, "upsert delta requires values");
inline const Error ErrDeltaRecordTooLarge = Error::New(ErrorCode::kInvalidArgument, "delta WAL record is too large");
inline const Error ErrDeltaRecordSizeLimit =
    Error::New(ErrorCode::kInvalidArgument, "delta WAL record exceeds size limit");
inline const Error ErrDeltaHeaderTruncated = Error::New(ErrorCode::kDataLoss, "binary delta WAL header is truncated");
inline const Error ErrDeltaLengthTruncated = Error::New(ErrorCode::kDataLoss, "binary delta WAL length is truncated");
inline const Error ErrDeltaRecordLength = Error::New(ErrorCode::kDataLoss, "binary delta WAL record length is invalid");
inline const Error ErrDeltaChecksum = Error::New(ErrorCode::kDataLoss, "binary delta WAL checksum mismatch");
inline const Error ErrDeltaRecordTruncated = Error::New(ErrorCode::kDataLoss, "binary delta WAL record is truncated");
inline const Error ErrDeltaRecordLengths =
    Error::New(ErrorCode::kDataLoss, "binary delta WAL record has invalid lengths");
inline const Error ErrDeltaRecordFlags = Error::New(ErrorCode::kDataLoss, "binary delta WAL record has invalid flags");
// A JSON line longer than kDeltaWALMaxLineBytes.
inline const Error ErrDeltaLineTooLong = Error::New(ErrorCode::kDataLoss, "bufio.Scanner: token too long");

enum class DeltaWALFormat : uint8_t { kLegacyJSON = 1, kBinaryV2 = 2 };

// "json-v1" or "binary-v2".
std::string_view DeltaWALFormatName(DeltaWALFormat format);

struct DeltaWALOptions {
  uint32_t file_mode = 0640;          // the log and its side file, when created
  FileSystem* file_system = nullptr;  // null: FileSystem::Default()
};

// The validity rules of a stored record: identity (offset and ID), then
// deleted-with-values, then upsert-without-values.
Error ValidateDeltaRecord(const DeltaRecord& record);

// Appends the binary record of r to out; on error out is unchanged.
Error AppendDeltaBinaryRecord(std::string& out, const DeltaRecord& r);
// Decodes one body (the L bytes after the length field).
Result<DeltaRecord> DecodeDeltaBinaryBody(std::string_view body);
// Appends the JSON line of r (with its line feed).
Error AppendDeltaJSONLine(std::string& out, const DeltaRecord& r);
Result<DeltaRecord> DecodeDeltaJSON(std::string_view line);

class DeltaWAL final : public DeltaLog {
 public:
  // AppendBatch calls that share one sync at most.
  static constexpr size_t kMaxAppendGroup = 64;

  ~DeltaWAL() override;
  DeltaWAL(const DeltaWAL&) = delete;
  DeltaWAL& operator=(const DeltaWAL&) = delete;

  // A batch of one; its offset.
  Result<uint64_t> Append(const DeltaRecord& record);
  // Checks and encodes every record (the caller's offsets are replaced by
  // CurrentOffset() + 1, + 2, ...), then writes them with one write and one
  // sync. An invalid record fails the whole batch before anything is written.
  Result<std::vector<uint64_t>> AppendBatch(std::span<const DeltaRecord> records);

  // The checks AppendBatch makes before it writes anything, for an owner
  // that must know a batch will be taken before it makes the change.
  Error CheckBatch(std::span<const DeltaRecord> records) const;

  // Every record with an offset above offset, in file order, each (offset,
  // ID) pair once. Runs without the log's lock.
  Error ReplaySince(uint64_t offset, DeltaVisitor fn) const override;
  uint64_t CurrentOffset() const override;

  // Up to n of the last records, oldest first: what an owner compares with
  // its newest change to see whether the log holds it.
  Result<std::vector<DeltaRecord>> TailRecords(size_t n) const;

  DeltaWALFormat format() const;
  // AppendBatch calls waiting for their group or in the running one.
  size_t QueuedAppends() const { return write_queue_.Queued(); }
  const std::string& path() const { return path_; }

  // Later appends and replays fail with ErrDeltaWALClosed; CurrentOffset
  // still answers. Closing twice is harmless.
  Error Close();

 private:
  friend Result<std::unique_ptr<DeltaWAL>> OpenDeltaWAL(std::string_view path, const DeltaWALOptions& options);

  struct Position {
    uint64_t first_offset = 0;
    uint64_t file_offset = 0;
  };
  // An AppendBatch call in the queue; offsets is set by the group's leader.
  struct QueuedBatch : WriteQueue::Entry {
    std::span<const DeltaRecord> records;
    std::vector<uint64_t> offsets;
  };
  // Writes a group's batches with one write and one sync.
  void RunAppendGroup(std::span<WriteQueue::Entry* const> group);
  // Checks and encodes batch's records from offset first onto buf; on error
  // buf is as it was.
  Error EncodeLocked(QueuedBatch& batch, uint64_t first, std::string& buf) const;

  DeltaWAL(std::string path, const DeltaWALOptions& options);

  Error OpenLocked();
  bool LoadCheckpointLocked();
  Error SaveCheckpointLocked();
  Result<std::string> TailHash(File& file, uint64_t size) const;
  // Reads the records of [start, end) and calls fn for those after `after`
  // (fn may be null). With cut_torn_tail, a record cut short at the end
  // stops the scan and *clean_end tells where; otherwise it is an error.
  Error ScanBinary(File& file, uint64_t start, uint64_t end, uint64_t after, const DeltaVisitor* fn,
                   bool cut_torn_tail, uint64_t* clean_end, uint64_t* max_offset) const;
  Error ScanJSON(File& file, uint64_t end, uint64_t after, const DeltaVisitor* fn, bool open_scan,
                 uint64_t* clean_end, uint64_t* max_offset, bool* parsed_unterminated) const;

  const std::string path_;
  const std::string checkpoint_path_;
  const uint32_t file_mode_;
  FileSystem* const fs_;

  WriteQueue write_queue_{kMaxAppendGroup};
  mutable std::mutex mu_;
  uint64_t next_ = 0;
  bool checkpoint_stale_ = false;  // batches were appended since the side file was written
  bool closed_ = false;
  DeltaWALFormat format_ = DeltaWALFormat::kBinaryV2;
  std::shared_ptr<File> file_;  // shared with running replays
  uint64_t size_ = 0;           // the end of the whole records
  Error broken_;                // a failed batch could not be cut off: appends are refused
  std::vector<Position> positions_;
};

// Opens (creating when missing, with its directory) the log at path.
Result<std::unique_ptr<DeltaWAL>> OpenDeltaWAL(std::string_view path, const DeltaWALOptions& options = {});

}  // namespace brindlow::core
