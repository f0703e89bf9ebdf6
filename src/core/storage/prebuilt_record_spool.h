// PrebuiltRecordSpool: the records of one prebuilt approximate-index
// segment (public ID, internal ID in the receiving shard, values) written to
// one file, so that a receiver can check them and apply them in a second
// pass, and read them again after a crash, without holding the segment in
// memory.
//
// The ".records" file, little-endian, no header, trailer or checksum; the
// records in append order up to the end of the file:
//
//   offset   size    field
//   0        4       L, the public ID's length in bytes, 1 to 16777216
//   4        8       the internal ID, 1 to 2147483647 (upper half always 0)
//   12       L       the public ID's bytes
//   12 + L   4 x D   D single-precision values, D the segment's dimension
//
// The dimension is not stored: a reader is told it.
//
// Records go into a hidden unique temporary (".prebuilt-records-*.tmp",
// mode 0600) beside the final file "<segment ID>.records" through a
// buffer; Seal syncs it once, moves it under the final name without ever
// replacing a file there (an existing file with the same bytes stands as
// the spool's; other bytes are an error) and syncs the directory.
//
// Lifecycle: open (Append, Append32) until Seal or Abort; afterwards every
// call but Replay (sealed with a file) and Discard refuses or does nothing.
// A spool is used by one thread at a time; replays of one sealed file may
// run at once, each with its own open file. All file work goes through the
// options' FileSystem.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"

namespace brindlow::core {

// The longest public ID a record may carry (16 MiB).
inline constexpr int64_t kMaxPrebuiltRecordIDBytes = 16777216;
// The largest internal ID a record may carry (2^31 - 1).
inline constexpr int64_t kMaxPrebuiltRecordInternalID = 2147483647;

inline const Error ErrPrebuiltSpoolClosed = Error::New(ErrorCode::kFailedPrecondition, "prebuilt record spool is closed");
inline const Error ErrInvalidPrebuiltRecord = Error::New(ErrorCode::kInvalidArgument, "invalid prebuilt vector record");
// A record with a NaN or an infinity among its values: refused as the
// vector API refuses it.
inline const Error ErrPrebuiltRecordNotFinite =
    Error::New(ErrorCode::kInvalidArgument, "prebuilt vector record values must be finite");
// A record past the count the spool was opened for.
inline const Error ErrPrebuiltSpoolFull =
    Error::New(ErrorCode::kInvalidArgument, "prebuilt record spool holds more records than the segment's nodes");
inline const Error ErrPrebuiltSpoolExists =
    Error::New(ErrorCode::kAlreadyExists, "prebuilt record spool already exists with different content");
inline const Error ErrPrebuiltSpoolNotSealed =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt record spool is not sealed");
inline const Error ErrPrebuiltSpoolPathRequired =
    Error::New(ErrorCode::kInvalidArgument, "prebuilt record spool path is required");
inline const Error ErrInvalidStagedRecordIDLength =
    Error::New(ErrorCode::kDataLoss, "invalid staged prebuilt record ID length");
inline const Error ErrInvalidStagedInternalID = Error::New(ErrorCode::kDataLoss, "invalid staged prebuilt internal ID");
// A segment ID that could name another directory or no file: empty, or
// holding '/', '\\' or NUL.
inline const Error ErrUnsafePrebuiltFileName =
    Error::New(ErrorCode::kInvalidArgument, "prebuilt segment ID cannot name a file");

// Whether a segment ID can become a file name in one directory: not empty,
// and no '/', '\\' or NUL. ".." passes: the suffix is appended to the whole
// ID, so it names "...records".
bool PrebuiltFileNameSafe(std::string_view segment_id);

// Sees one record; id and values are valid only during the call (the reader
// reuses its buffers). An error ends the run and is its result.
using PrebuiltRecordVisitor =
    std::function<Error(std::string_view id, int64_t internal_id, std::span<const double> values)>;
// A ".records" file to be read any number of times; each run reopens it.
using PrebuiltRecordReplay = std::function<Error(const PrebuiltRecordVisitor& visit)>;

struct PrebuiltSpoolOptions {
  FileSystem* file_system = FileSystem::Default();
  // The most records Append takes; 0 or less: no limit. A sender's spool
  // is opened for its segment's node count, so a stream cannot fill the
  // disk with records the apply would refuse anyway.
  int64_t max_records = 0;
};

class PrebuiltRecordSpool {
 public:
  ~PrebuiltRecordSpool();  // an open spool is aborted

  PrebuiltRecordSpool(const PrebuiltRecordSpool&) = delete;
  PrebuiltRecordSpool& operator=(const PrebuiltRecordSpool&) = delete;

  // Appends one record, the values rounded to single precision.
  Error Append(std::string_view id, int64_t internal_id, std::span<const double> values);
  // Appends one record. ErrPrebuiltSpoolClosed once sealed or aborted;
  // ErrInvalidPrebuiltRecord for an empty or over-long ID, an internal ID
  // outside 1..2147483647 or another number of values than the dimension,
  // ErrPrebuiltRecordNotFinite for a NaN or infinite value (also one that
  // single precision rounds to infinity), ErrPrebuiltSpoolFull past
  // max_records (the spool stays open and unchanged). A failed write is
  // returned as it is; the caller aborts the spool then.
  Error Append32(std::string_view id, int64_t internal_id, std::span<const float> values);

  // Makes the records durable under the final name (see above). The spool
  // counts as sealed afterwards whatever the outcome; a failed sync aborts
  // it.
  Error Seal();

  // Reads the sealed file; ErrPrebuiltSpoolNotSealed before a successful
  // Seal.
  Error Replay(const PrebuiltRecordVisitor& visit) const;

  // Drops an open spool and its temporary file; nothing once sealed.
  void Abort();
  // Abort, then removes the final file (errors ignored).
  void Discard();

  // "<dir>/<segment ID>.records".
  const std::string& path() const { return path_; }
  // Records appended successfully.
  int64_t count() const { return count_; }
  int64_t dimension() const { return dimension_; }
  bool sealed() const { return sealed_; }

 private:
  friend Result<std::unique_ptr<PrebuiltRecordSpool>> NewPrebuiltRecordSpool(std::string_view dir,
                                                                              std::string_view segment_id,
                                                                              int64_t dimension,
                                                                              const PrebuiltSpoolOptions& options);
  PrebuiltRecordSpool(std::string dir, std::string path, int64_t dimension, int64_t max_records, FileSystem* fs,
                      std::unique_ptr<File> file);

  // Writes the buffer out; the buffer is empty afterwards either way.
  Error Flush();

  const std::string dir_;
  const std::string path_;
  const int64_t dimension_;
  const int64_t max_records_;  // 0 or less: no limit
  FileSystem* const fs_;
  std::unique_ptr<File> file_;  // null once sealed or aborted
  std::string tmp_path_;
  std::string buffer_;  // appended bytes not yet in the file
  int64_t count_ = 0;
  bool sealed_ = false;
  bool has_file_ = false;  // Seal put the records under path_
};

// Creates dir (0755, with parents) and the spool's temporary file. A
// segment ID that PrebuiltFileNameSafe refuses, or a dimension below 1:
// ErrUnsafePrebuiltFileName or ErrInvalidPrebuiltRecord, before anything is
// created.
Result<std::unique_ptr<PrebuiltRecordSpool>> NewPrebuiltRecordSpool(std::string_view dir, std::string_view segment_id,
                                                                    int64_t dimension,
                                                                    const PrebuiltSpoolOptions& options = {});

// The reader of any ".records" file of the given dimension. An empty path is
// ErrPrebuiltSpoolPathRequired; the file must exist now (its error
// otherwise). Each run reads through a 256 KiB buffer: a clean end before a
// record is success; a length field cut short, a cut anywhere after it,
// and read errors are errors, once the records before were visited.
Result<PrebuiltRecordReplay> OpenPrebuiltRecordReplay(const std::string& path, int64_t dimension,
                                                      const PrebuiltSpoolOptions& options = {});

// Whether two files have the same SHA-256 digest.
Result<bool> EqualPrebuiltSpoolFiles(const std::string& left, const std::string& right,
                                     FileSystem& fs = *FileSystem::Default());

}  // namespace brindlow::core
