#include "index/ann/transfer/snapshot_stager.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "index/ann/format/byte_io.h"

namespace brindlow::ann {
namespace {

// Moves from to to unless to exists; returns 0 or an errno value, EEXIST
// when to is there. Where the file system refuses the flag, a hard link
// (which never replaces either) does the same.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

brindlow::Result<std::unique_ptr<SnapshotStager>> NewSnapshotStager(const std::string& path,
                                                                    const SegmentManifest& manifest) {
  if (Error err = manifest.Validate(); !err.ok()) return err;
  if (path.empty()) return ErrSnapshotPathRequired;
  const std::string dir = DirName(path);
  if (Error err = CreateDirectories(dir, 0755); !err.ok()) return err;
  std::string tmp_path;
  UniqueFd file;
  if (Error err = CreateUniqueFile(dir, ".incoming-ann-snapshot-", ".tmp", &tmp_path, &file); !err.ok()) return err;
  return std::unique_ptr<SnapshotStager>(new SnapshotStager(manifest, path, std::move(tmp_path), std::move(file)));
}

SnapshotStager::SnapshotStager(SegmentManifest manifest, std::string path, std::string tmp_path, UniqueFd file)
    : manifest_(std::move(manifest)), path_(std::move(path)), tmp_path_(std::move(tmp_path)), file_(std::move(file)) {}

SnapshotStager::~SnapshotStager() { Abort(); }

Error SnapshotStager::Write(std::string_view chunk, size_t* n) {
  if (n != nullptr) *n = 0;
  if (closed_ || !file_.valid()) return ErrSnapshotStagerClosed;
  if (chunk.size() > static_cast<uint64_t>(manifest_.payload_bytes - written_)) return ErrSnapshotExceedsManifest;
  size_t done = 0;
  Error err;
  while (done < chunk.size()) {
    const ssize_t w = ::write(file_.get(), chunk.data() + done, chunk.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      err = PathError("write", tmp_path_, errno);
      break;
    }
    if (w == 0) {
      err = ErrShortWrite;
      break;
    }
    done += static_cast<size_t>(w);
  }
  hash_.Update(chunk.data(), done);
  written_ += static_cast<int64_t>(done);
  if (n != nullptr) *n = done;
  return err;
}

Error SnapshotStager::Commit() {
  if (closed_ || !file_.valid()) return ErrSnapshotStagerClosed;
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
  if (*digest != manifest_.payload_sha256) {
    Abort();
    return ErrSnapshotChecksumMismatch;
  }
  if (::fsync(file_.get()) != 0) {
    Error err = PathError("sync", tmp_path_, errno);
    Abort();
    return err;
  }
  Error err = file_.Close(tmp_path_);
  closed_ = true;
  if (!err.ok()) {
    ::unlink(tmp_path_.c_str());
    return err;
  }
  return MoveIntoPlace();
}

Error SnapshotStager::MoveIntoPlace() {
  // An existing destination is settled against the manifest, never
  // replaced; the move below refuses to replace one that a parallel commit
  // put there after this look.
  auto settle_existing = [this]() -> Error {
    const Error mismatch = manifest_.VerifyPayloadFile(path_);
    ::unlink(tmp_path_.c_str());
    return !mismatch.ok() ? ErrSnapshotDestinationExists : Error();
  };
  struct stat st;
  if (::stat(path_.c_str(), &st) == 0) return settle_existing();
  if (errno != ENOENT) {
    Error err = PathError("stat", path_, errno);
    ::unlink(tmp_path_.c_str());
    return err;
  }
  const int rc = RenameNoReplace(tmp_path_, path_);
  if (rc == 0) return Error();
  if (rc == EEXIST) return settle_existing();
  ::unlink(tmp_path_.c_str());
  return PathError("rename", tmp_path_ + " " + path_, rc);
}

void SnapshotStager::Abort() {
  if (closed_) return;
  file_.Reset();
  closed_ = true;
  ::unlink(tmp_path_.c_str());
}

}  // namespace brindlow::ann
