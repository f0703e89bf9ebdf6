// SnapshotStager: the receiving side of a prebuilt segment transfer.
//
// The incoming bytes go into a hidden unique temporary
// (".incoming-ann-snapshot-*.tmp", mode 0600) beside the destination and
// through a running SHA-256; Commit checks size and digest against the
// manifest, flushes the file and moves it into place. An existing
// destination is never replaced: when one is there (found before the move,
// or appearing during it through a parallel commit) it is accepted if it
// matches the manifest and reported otherwise.
//
// Lifecycle: NewSnapshotStager, any number of Write, then one Commit or
// Abort. Commit and Abort end the stager: afterwards Write and Commit answer
// ErrSnapshotStagerClosed and Abort does nothing. Every way out of Commit
// leaves no temporary file behind.
//
// All file work goes through the options' FileSystem.
//
// Thread safety: none; one owner calls it from one task at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <string>

#include "base/error.h"
#include "base/file_system.h"
#include "base/sha256.h"
#include "base/result.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::ann {

inline const Error ErrSnapshotStagerClosed = Error::New(ErrorCode::kFailedPrecondition, "snapshot stager is closed");
inline const Error ErrSnapshotPathRequired = Error::New(ErrorCode::kInvalidArgument, "snapshot path is required");
inline const Error ErrSnapshotExceedsManifest = Error::New(ErrorCode::kDataLoss, "snapshot exceeds manifest size");
inline const Error ErrSnapshotSizeMismatch = Error::New(ErrorCode::kDataLoss, "snapshot size mismatch");
inline const Error ErrSnapshotChecksumMismatch = Error::New(ErrorCode::kDataLoss, "snapshot checksum mismatch");
inline const Error ErrSnapshotDestinationExists =
    Error::New(ErrorCode::kAlreadyExists, "snapshot destination already exists with different content");

struct SnapshotStagerOptions {
  FileSystem* file_system = FileSystem::Default();
};

class SnapshotStager {
 public:
  ~SnapshotStager();  // an open stager is aborted

  SnapshotStager(const SnapshotStager&) = delete;
  SnapshotStager& operator=(const SnapshotStager&) = delete;

  // Appends a chunk; *n (when given) receives the bytes written, which are
  // also hashed and counted, even when an error cuts the write short. A
  // chunk longer than the room left under payload_bytes is refused whole and
  // the stager stays open.
  Error Write(std::string_view chunk, size_t* n = nullptr);

  // Checks and places the file (see above). A size or checksum mismatch
  // aborts the stager before returning.
  Error Commit();

  // Ends an open stager and removes its temporary file.
  void Abort();

  const std::string& path() const { return path_; }
  const std::string& tmp_path() const { return tmp_path_; }
  int64_t written() const { return written_; }

 private:
  friend brindlow::Result<std::unique_ptr<SnapshotStager>> NewSnapshotStager(const std::string& path,
                                                                             const SegmentManifest& manifest,
                                                                             const SnapshotStagerOptions& options);
  SnapshotStager(SegmentManifest manifest, std::string path, FileSystem* fs, std::unique_ptr<File> file);

  // Moves the closed temporary file to the destination without replacing
  // anything, or settles an existing destination against the manifest.
  Error MoveIntoPlace();

  const SegmentManifest manifest_;
  const std::string path_;
  FileSystem* const fs_;
  std::unique_ptr<File> file_;  // null once closed
  const std::string tmp_path_;
  Sha256 hash_;
  int64_t written_ = 0;
  bool closed_ = false;
};

// Validates the manifest (before the path test), refuses an empty path,
// creates the destination's directory (0755) and the temporary file. Any
// state that Validate accepts will do.
brindlow::Result<std::unique_ptr<SnapshotStager>> NewSnapshotStager(const std::string& path,
                                                                    const SegmentManifest& manifest,
                                                                    const SnapshotStagerOptions& options = {});

}  // namespace brindlow::ann
