#include "node/prebuilt_staging.h"

#include <utility>

#include "core/shard/prebuilt_transfer.h"
#include "index/ann/transfer/snapshot_stager.h"

namespace brindlow::node {

Result<std::unique_ptr<SnapshotUpload>> SnapshotUpload::Open(const std::string& path,
                                                             const ann::SegmentManifest& manifest, FileSystem* fs) {
  auto stager = ann::NewSnapshotStager(path, manifest, ann::SnapshotStagerOptions{.file_system = fs});
  if (!stager.ok()) return stager.error();
  return std::unique_ptr<SnapshotUpload>(new SnapshotUpload(std::move(*stager)));
}

SnapshotUpload::SnapshotUpload(std::unique_ptr<ann::SnapshotStager> stager) : stager_(std::move(stager)) {}

SnapshotUpload::~SnapshotUpload() = default;  // the stager aborts itself when open

Error SnapshotUpload::Write(std::string_view chunk) { return stager_->Write(chunk); }

Error SnapshotUpload::Commit() { return stager_->Commit(); }

void SnapshotUpload::Abort() { stager_->Abort(); }

const std::string& SnapshotUpload::path() const { return stager_->path(); }

Result<ann::SegmentManifest> BuildPrebuiltPartition(const std::string& dir, const std::string& segment_id,
                                                    const std::string& metric, const ann::Options& options,
                                                    const core::PrebuiltANNReplay& source,
                                                    core::ShardTransfer& destination, std::stop_token stop) {
  return core::TransferPrebuiltANNPartition(dir, segment_id, metric, options, source, destination, std::move(stop));
}

}  // namespace brindlow::node
