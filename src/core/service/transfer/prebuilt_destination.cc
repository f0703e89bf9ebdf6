// The shard as the destination of a prebuilt partition transfer: the
// snapshot upload into "<vector path>/incoming-ann", the apply of its
// records through a spool there, and the files a front end streaming a
// segment in asks for.
#include <fcntl.h>

#include <filesystem>
#include <vector>

#include "core/service/transfer/internal/prebuilt_journal.h"
#include "core/service/prebuilt_spool.h"
#include "core/service/transfer/internal/local_transfer.h"
#include "core/storage/prebuilt_record_spool.h"
#include "index/ann/transfer/snapshot_stager.h"

namespace brindlow::core {

std::string LocalTransfer::IncomingSnapshotPath(const std::string& segment_id) const {
  return (std::filesystem::path(settings_.vector_path) / kPrebuiltIncomingDir / (segment_id + ".snapshot")).string();
}

Result<std::string> LocalTransfer::UploadPrebuiltSnapshot(const ann::SegmentManifest& manifest,
                                                          const std::string& source_path) {
  if (Error err = manifest.Validate(); !err.ok()) return err;
  if (settings_.vector_path.empty()) return ErrPrebuiltSnapshotNeedsVectorPath;
  // The segment ID becomes a file name; the manifest may come from another
  // node.
  if (!PrebuiltFileNameSafe(manifest.segment_id)) return ErrUnsafePrebuiltFileName;
  if (Error err = CheckDimension(manifest); !err.ok()) return err;
  auto opened = settings_.fs->Open(source_path, OpenOptions{.flags = O_RDONLY});
  if (!opened.ok()) return opened.error();
  std::unique_ptr<File> source = std::move(*opened);

  const std::string target = IncomingSnapshotPath(manifest.segment_id);
  auto stager = ann::NewSnapshotStager(target, manifest, ann::SnapshotStagerOptions{.file_system = settings_.fs});
  if (!stager.ok()) return stager.error();
  std::vector<char> buf(1 << 20);
  for (uint64_t offset = 0;;) {
    auto read = source->ReadAt(offset, std::span<char>(buf.data(), buf.size()));
    if (!read.ok()) {
      (*stager)->Abort();
      return read.error();
    }
    if (*read == 0) break;
    if (Error err = (*stager)->Write(std::string_view(buf.data(), *read)); !err.ok()) {
      (*stager)->Abort();
      return err;
    }
    offset += *read;
  }
  if (Error err = (*stager)->Commit(); !err.ok()) return err;
  return target;
}

Error LocalTransfer::ApplyPrebuiltSegment(const ann::SegmentManifest& manifest, const PrebuiltANNReplay& replay) {
  if (settings_.vector_path.empty()) return ErrPrebuiltSegmentNeedsVectorPath;
  if (!replay) return ErrPrebuiltSegmentReplayRequired;
  if (Error err = manifest.Validate(); !err.ok()) return err;
  if (Error err = CheckDimension(manifest); !err.ok()) return err;
  const std::string incoming = (std::filesystem::path(settings_.vector_path) / kPrebuiltIncomingDir).string();
  const std::string snapshot = IncomingSnapshotPath(manifest.segment_id);
  // A failed apply ends the transfer: neither its staged snapshot nor its
  // records wait for anything. A publication not yet settled keeps both
  // for its journal.
  auto failed = [&](Error err) {
    (void)settings_.fs->Remove(snapshot);
    return err;
  };
  auto spool = NewPrebuiltANNRecordSpool(incoming, manifest, settings_.fs);
  if (!spool.ok()) return failed(spool.error());
  if (Error err = replay(PrebuiltSpoolAppender(**spool)); !err.ok()) {
    (*spool)->Abort();
    return failed(err);
  }
  // A seal that fails leaves no file of its own behind.
  if (Error err = (*spool)->Seal(); !err.ok()) return failed(err);
  Error err = ApplyPrebuiltANNSnapshotSpoolFile(snapshot, manifest, (*spool)->path());
  if (err.ok() || err.Is(ErrPrebuiltPublishedUncataloged) || err.Is(ErrPrebuiltPublishedUncheckpointed)) return err;
  (*spool)->Discard();
  return failed(err);
}

// ---- the files of a segment streamed in ------------------------------------------

Result<std::unique_ptr<PrebuiltRecordSpool>> LocalTransfer::NewIncomingSpool(const ann::SegmentManifest& manifest) {
  return NewPrebuiltANNRecordSpool((std::filesystem::path(settings_.vector_path) / kPrebuiltIncomingDir).string(),
                                   manifest, settings_.fs);
}

Error LocalTransfer::ApplyIncomingSpool(const ann::SegmentManifest& manifest, const std::string& records_path) {
  return ApplyPrebuiltANNSnapshotSpoolFile(IncomingSnapshotPath(manifest.segment_id), manifest, records_path);
}

Result<std::string> LocalTransfer::NewBuildDirectory() {
  FileSystem& fs = *settings_.fs;
  if (Error err = fs.CreateDirectories(settings_.vector_path, settings_.storage_security.dir_mode, nullptr);
      !err.ok()) {
    return err;
  }
  return fs.CreateUniqueDirectory(settings_.vector_path, kPrebuiltBuildDirPrefix);
}

}  // namespace brindlow::core
