// The steps of receiving a prebuilt segment that belong below the front
// ends: staging an uploaded snapshot file (the approximate index's stager)
// within the node's bounds, and building a segment from records at this
// node (the partition transfer of the sharding layer). The gRPC import
// handlers call these, so the front end reaches neither module itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "core/service/prebuilt_ann_records.h"
#include "core/service/shard_transfer.h"

namespace brindlow::ann {
class SnapshotStager;
}  // namespace brindlow::ann

namespace brindlow::front {
class PeriodicWorker;
}  // namespace brindlow::front

namespace brindlow::node {

class SnapshotStaging;

// An upload the staging's bounds refuse: the staged bytes or the volume's
// free space. Nothing is written.
inline const Error ErrStagingFull =
    Error::New(ErrorCode::kResourceExhausted, "staged prebuilt snapshots would exceed their limit");
inline const Error ErrStagingNoRoom =
    Error::New(ErrorCode::kResourceExhausted, "prebuilt snapshot upload would leave too little free space");

// The working directories of destination-side builds, in the vector path.
inline constexpr std::string_view kDestinationBuildDirPrefix = core::kPrebuiltBuildDirPrefix;

// A build whose graph or metric the node does not offer.
inline const Error ErrInvalidBuild = Error::New(ErrorCode::kInvalidArgument, "invalid destination build manifest");

// One snapshot file being received: the bytes go into a hidden temporary
// beside path through a running SHA-256; Commit checks size and digest
// against the manifest and moves the file into place without replacing
// anything (an identical file there is success). Open until Commit or
// Abort; dropping an open upload aborts it and removes its temporary. An
// upload opened by a SnapshotStaging counts against its bounds until it
// ends.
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
  friend class SnapshotStaging;
  explicit SnapshotUpload(std::unique_ptr<ann::SnapshotStager> stager);
  // Hands the upload's share of the bounds back, once.
  void Finish(bool committed);

  std::unique_ptr<ann::SnapshotStager> stager_;
  std::shared_ptr<SnapshotStaging> staging_;  // null when opened alone
  std::string segment_id_;
  int64_t bytes_ = 0;
};

struct SnapshotStagingOptions {
  std::string vector_path;  // uploads go to "<vector path>/incoming-ann"
  // Bytes of staged snapshots at once, uploads in progress counted at their
  // announced size.
  int64_t max_bytes = 0;
  // Free space an upload must leave on the volume, for the data itself.
  int64_t min_free_bytes = 0;
  // A staged snapshot that no apply has claimed (the shard removes what it
  // applies) is removed this long after it arrived.
  std::chrono::nanoseconds expiry{0};
  FileSystem* file_system = FileSystem::Default();
};

// The node's area for snapshots that other nodes upload before their
// apply. Bounded as the options say; a staged file that its apply never
// claims goes after the expiry (looked for every minute, sooner for a
// short expiry, and at every upload), and whatever a stopped process left
// goes when the staging opens. Files that an open journal entry of the vector path names are
// never touched. Thread-safe; the sweeper thread is joined on destruction.
class SnapshotStaging : public std::enable_shared_from_this<SnapshotStaging> {
 public:
  // Removes what a stopped process left in the incoming directory (staged
  // snapshots, record spools, temporaries) and the build directories in the
  // vector path, but for files an open journal entry names. Removal errors
  // are logged, not returned: stale files cost space, not correctness.
  static std::shared_ptr<SnapshotStaging> Open(SnapshotStagingOptions options);
  ~SnapshotStaging();
  SnapshotStaging(const SnapshotStaging&) = delete;
  SnapshotStaging& operator=(const SnapshotStaging&) = delete;

  // An upload of the manifest's segment to "<incoming>/<segment ID>.snapshot".
  // ErrStagingFull when the staged snapshots and the uploads in progress
  // would pass max_bytes, ErrStagingNoRoom when the volume would keep less
  // than min_free_bytes; otherwise as SnapshotUpload::Open.
  Result<std::unique_ptr<SnapshotUpload>> Upload(const ann::SegmentManifest& manifest);

  // Removes the staged snapshots older than the expiry that are still
  // there and no journal entry names.
  void RemoveExpired();

  // "<vector path>/incoming-ann".
  const std::string& dir() const { return dir_; }

 private:
  friend class SnapshotUpload;
  explicit SnapshotStaging(SnapshotStagingOptions options);
  void RemoveLeftovers();
  void Ended(const std::string& segment_id, const std::string& path, int64_t bytes, bool committed);
  // The bytes of the staged snapshots on disk.
  int64_t StagedBytes() const;
  Result<uint64_t> AvailableBytes() const;

  const SnapshotStagingOptions options_;
  const std::string dir_;
  FileSystem* const fs_;

  struct Staged {
    std::string segment_id;
    std::string path;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu_;
  int64_t arriving_ = 0;         // announced bytes of the uploads in progress
  std::vector<Staged> staged_;   // committed uploads, oldest first
  std::unique_ptr<front::PeriodicWorker> sweeper_;  // started with the first staged file
};

// Moves source into destination as one prebuilt segment built at this
// node (the partition transfer: reserve, build the graph at the reserved
// IDs in dir, upload, apply) and returns the applied segment's manifest.
// The metric must be one the system knows, and a destination that tells
// its graph options bounds m and ef_construction by them, as the
// configuration bounds its own index: ErrInvalidBuild otherwise, before
// anything is reserved.
// A stop requested before the apply read its records ends it with
// ErrCanceled, nothing applied.
Result<ann::SegmentManifest> BuildPrebuiltPartition(const std::string& dir, const std::string& segment_id,
                                                    const std::string& metric, const ann::Options& options,
                                                    const core::PrebuiltANNReplay& source,
                                                    core::ShardTransfer& destination, std::stop_token stop = {});

}  // namespace brindlow::node
