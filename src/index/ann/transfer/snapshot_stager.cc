/*
 * Receives a prebuilt segment into a unique temporary file beside the destination, hashing and
 * counting each chunk as it lands. Commit checks the count and SHA-256 against the manifest,
 * syncs, closes and renames without replacing. NewSnapshotStager validates and creates the file
 * before the object exists, so each stager starts with a file. closed_ marks the end: Commit and
 * Abort set it, and the destructor's Abort removes the temporary only if neither ran. Every
 * failing path of Commit removes the temporary; on success it has become the destination.
 */
#include "index/ann/transfer/snapshot_stager.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/file_util.h"

namespace brindlow::ann {

brindlow::Result<std::unique_ptr<SnapshotStager>> NewSnapshotStager(const std::string& path,
                                                                    const SegmentManifest& manifest,
                                                                    const SnapshotStagerOptions& options) {
  if (Error err = manifest.Validate(); !err.ok()) return err;
  if (path.empty()) return ErrSnapshotPathRequired;
  FileSystem* fs = options.file_system;
  const std::string dir = DirName(path);
  // The temporary sits in the destination's own directory, so the final rename stays within one
  // filesystem.
  if (Error err = fs->CreateDirectories(dir, 0755, nullptr); !err.ok()) return err;
  Result<std::unique_ptr<File>> file = fs->CreateUniqueFile(dir, ".incoming-ann-snapshot-", ".tmp");
  if (!file.ok()) return file.error();
  return std::unique_ptr<SnapshotStager>(new SnapshotStager(manifest, path, fs, std::move(*file)));
}

SnapshotStager::SnapshotStager(SegmentManifest manifest, std::string path, FileSystem* fs, std::unique_ptr<File> file)
    : manifest_(std::move(manifest)),
      path_(std::move(path)),
      fs_(fs),
      file_(std::move(file)),
      tmp_path_(file_->path()) {}

SnapshotStager::~SnapshotStager() { Abort(); }

Error SnapshotStager::Write(std::string_view chunk, size_t* n) {
  if (n != nullptr) *n = 0;
  if (closed_ || file_ == nullptr) return ErrSnapshotStagerClosed;
  // This keeps written_ at or below payload_bytes. With payload 100 and 90 written, a 20-byte
  // chunk is refused whole and nothing is appended.
  if (chunk.size() > static_cast<uint64_t>(manifest_.payload_bytes - written_)) return ErrSnapshotExceedsManifest;
  size_t done = chunk.size();
  Error err = file_->Append(chunk);
  if (!err.ok()) {
    // A failed write may still have landed a prefix: the file's size tells
    // how much, and those bytes are hashed and counted like any others.
    Result<uint64_t> size = file_->Size();
    // With 90 written and a failed 10-byte append, a size of 95 gives 5 landed; a failed Size, or
    // a size at or below 90, gives 0.
    const uint64_t landed = size.ok() && *size > static_cast<uint64_t>(written_) ? *size - written_ : 0;
    done = static_cast<size_t>(std::min<uint64_t>(landed, chunk.size()));
  }
  // Only the landed prefix is hashed, so the digest follows the file's real content.
  hash_.Update(chunk.data(), done);
  written_ += static_cast<int64_t>(done);
  if (n != nullptr) *n = done;
  return err;
}

Error SnapshotStager::Commit() {
  if (closed_ || file_ == nullptr) return ErrSnapshotStagerClosed;
  if (written_ != manifest_.payload_bytes) {
    Abort();
    return WrapText(ErrSnapshotSizeMismatch,
                    fmt::format("snapshot size mismatch: got {} want {}", written_, manifest_.payload_bytes));
  }
  brindlow::Result<std::string> digest = hash_.HexDigest();
  if (!digest.ok()) {
    Abort();
    return digest.error();
  }
  // An exact string comparison of the hex digest with the manifest's payload_sha256.
  if (*digest != manifest_.payload_sha256) {
    Abort();
    return ErrSnapshotChecksumMismatch;
  }
  // The bytes are made durable before the file takes its final name.
  if (Error err = file_->Sync(); !err.ok()) {
    Abort();
    return err;
  }
  Error err = file_->Close();
  file_.reset();
  // The stager is closed even when Close failed, so Abort would do nothing; the temporary is
  // removed by hand instead.
  closed_ = true;
  if (!err.ok()) {
    (void)fs_->Remove(tmp_path_);
    return err;
  }
  return MoveIntoPlace();
}

Error SnapshotStager::MoveIntoPlace() {
  // An existing destination is settled against the manifest, never
  // replaced; the move below refuses to replace one that a parallel commit
  // put there after this look.
  auto settle_existing = [this]() -> Error {
    const Error mismatch = manifest_.VerifyPayloadFile(path_, fs_);
    (void)fs_->Remove(tmp_path_);
    return !mismatch.ok() ? ErrSnapshotDestinationExists : Error();
  };
  Result<bool> exists = fs_->FileExists(path_);
  if (!exists.ok()) {
    (void)fs_->Remove(tmp_path_);
    return exists.error();
  }
  if (*exists) return settle_existing();
  Error err = fs_->RenameNoReplace(tmp_path_, path_);
  if (err.ok()) return Error();
  // The destination appeared between the FileExists check and the rename, through a parallel
  // commit.
  if (err.Is(ErrExist)) return settle_existing();
  (void)fs_->Remove(tmp_path_);
  return err;
}

void SnapshotStager::Abort() {
  // Makes Abort a no-op after Commit or an earlier Abort, including from the destructor.
  if (closed_) return;
  file_.reset();
  closed_ = true;
  (void)fs_->Remove(tmp_path_);
}

}  // namespace brindlow::ann
