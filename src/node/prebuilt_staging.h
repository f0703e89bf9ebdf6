// The steps of receiving a prebuilt segment that belong below the front
// ends: staging an uploaded snapshot file (the approximate index's stager)
// and building a segment from records at this node (the partition transfer
// of the sharding layer). The gRPC import handlers call these, so the front
// end reaches neither module itself.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "core/service/prebuilt_ann_records.h"
#include "core/service/shard_transfer.h"

namespace brindlow::ann {
class SnapshotStager;
}  // namespace brindlow::ann

namespace brindlow::node {

// One snapshot file being received: the bytes go into a hidden temporary
// beside path through a running SHA-256; Commit checks size and digest
// against the manifest and moves the file into place without replacing
// anything (an identical file there is success). Open until Commit or
// Abort; dropping an open upload aborts it and removes its temporary.
class SnapshotUpload {
 public:
  // The manifest's validation error, the path's, or the temporary file's.
  static Result<std::unique_ptr<SnapshotUpload>> Open(const std::string& path, const ann::SegmentManifest& manifest,
                                                      FileSystem* fs = FileSystem::Default());
  ~SnapshotUpload();
  SnapshotUpload(const SnapshotUpload&) = delete;
  SnapshotUpload& operator=(const SnapshotUpload&) = delete;

  // Refuses a chunk past the manifest's payload size whole.
  Error Write(std::string_view chunk);
  // A size or digest mismatch removes the temporary; the upload ends either
  // way.
  Error Commit();
  void Abort();
  const std::string& path() const;

 private:
  explicit SnapshotUpload(std::unique_ptr<ann::SnapshotStager> stager);
  std::unique_ptr<ann::SnapshotStager> stager_;
};

// Moves source into destination as one prebuilt segment built at this
// node (the partition transfer: reserve, build the graph at the reserved
// IDs in dir, upload, apply) and returns the applied segment's manifest.
// A stop requested before the apply read its records ends it with
// ErrCanceled, nothing applied.
Result<ann::SegmentManifest> BuildPrebuiltPartition(const std::string& dir, const std::string& segment_id,
                                                    const std::string& metric, const ann::Options& options,
                                                    const core::PrebuiltANNReplay& source,
                                                    core::ShardTransfer& destination, std::stop_token stop = {});

}  // namespace brindlow::node
