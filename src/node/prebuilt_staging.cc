/*
 * Stages snapshot files that peers upload, and builds prebuilt segments at this node.
 * SnapshotStaging::Upload reserves the announced size in arriving_ under mu_, checking it against
 * max_bytes and the volume's free space, then opens a SnapshotUpload tied back to the staging.
 * Commit, Abort or destruction of that upload calls Finish, which calls Ended once to release the
 * reservation and, on success, record the file in staged_ oldest-first. RemoveExpired drops stale
 * staged files at each Upload and from a sweeper started with the first commit, while Open clears
 * what a stopped process left. BuildPrebuiltPartition checks the metric and the graph bounds
 * before handing off to the partition transfer.
 */
#include "node/prebuilt_staging.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/file_util.h"
#include "core/service/shard.h"
#include "core/shard/prebuilt_transfer.h"
#include "front/api_keys.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/transfer/snapshot_stager.h"

namespace brindlow::node {

namespace {

constexpr std::string_view kIncomingDir = "incoming-ann";
constexpr std::string_view kSnapshotSuffix = ".snapshot";
constexpr std::string_view kRecordsSuffix = ".records";

// The segment a staged file belongs to: its name without the suffix;
// empty for temporaries and anything else.
std::string SegmentOfFile(std::string_view name) {
  // "seg7.snapshot" gives "seg7"; a name no longer than its suffix, such as ".snapshot" alone,
  // gives empty.
  for (std::string_view suffix : {kSnapshotSuffix, kRecordsSuffix}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      return std::string(name.substr(0, name.size() - suffix.size()));
    }
  }
  return "";
}

void LogLeftover(const std::string& path, const Error& err) {
  fmt::print(stderr, "prebuilt staging: {} not removed: {}\n", path, err.message());
}

}  // namespace

// ---- one upload ---------------------------------------------------------------

Result<std::unique_ptr<SnapshotUpload>> SnapshotUpload::Open(const std::string& path,
                                                             const ann::SegmentManifest& manifest, FileSystem* fs) {
  auto stager = ann::NewSnapshotStager(path, manifest, ann::SnapshotStagerOptions{.file_system = fs});
  if (!stager.ok()) return stager.error();
  return std::unique_ptr<SnapshotUpload>(new SnapshotUpload(std::move(*stager)));
}

SnapshotUpload::SnapshotUpload(std::unique_ptr<ann::SnapshotStager> stager) : stager_(std::move(stager)) {}

// After Commit or Abort, staging_ is already null, so this Finish does nothing.
SnapshotUpload::~SnapshotUpload() { Finish(false); }  // the stager aborts itself when open

Error SnapshotUpload::Write(std::string_view chunk) { return stager_->Write(chunk); }

Error SnapshotUpload::Commit() {
  Error err = stager_->Commit();
  // The upload ends whether the commit succeeded or not; only a successful one is recorded as
  // staged.
  Finish(err.ok());
  return err;
}

void SnapshotUpload::Abort() {
  stager_->Abort();
  Finish(false);
}

const std::string& SnapshotUpload::path() const { return stager_->path(); }

void SnapshotUpload::Finish(bool committed) {
  // Moving staging_ out first makes Finish act at most once, and the local keeps the staging alive
  // through Ended.
  if (!staging_) return;
  std::shared_ptr<SnapshotStaging> staging = std::move(staging_);
  staging->Ended(segment_id_, stager_->path(), bytes_, committed);
}

// ---- the staging area -----------------------------------------------------------

SnapshotStaging::SnapshotStaging(SnapshotStagingOptions options)
    : options_(std::move(options)),
      dir_(JoinPath(options_.vector_path, kIncomingDir)),
      fs_(options_.file_system != nullptr ? options_.file_system : FileSystem::Default()) {}

SnapshotStaging::~SnapshotStaging() = default;  // the sweeper, last, is joined first

std::shared_ptr<SnapshotStaging> SnapshotStaging::Open(SnapshotStagingOptions options) {
  std::shared_ptr<SnapshotStaging> staging(new SnapshotStaging(std::move(options)));
  staging->RemoveLeftovers();
  return staging;
}

void SnapshotStaging::RemoveLeftovers() {
  const std::string& vector_path = options_.vector_path;
  if (auto names = fs_->ListDirectory(dir_); names.ok()) {
    for (const std::string& name : *names) {
      const std::string segment = SegmentOfFile(name);
      // A file whose segment the journal names is kept; a name with no segment, such as a
      // temporary, is always removed.
      if (!segment.empty() && core::PrebuiltSegmentJournalled(*fs_, vector_path, segment)) continue;
      const std::string path = JoinPath(dir_, name);
      // A file that is already gone is not a failure.
      if (Error err = fs_->RemoveAll(path); !err.ok() && !err.Is(ErrNotExist)) LogLeftover(path, err);
    }
  }
  if (auto names = fs_->ListDirectory(vector_path); names.ok()) {
    for (const std::string& name : *names) {
      // Build directories are removed whatever the journal says.
      if (!name.starts_with(kDestinationBuildDirPrefix)) continue;
      const std::string path = JoinPath(vector_path, name);
      if (Error err = fs_->RemoveAll(path); !err.ok() && !err.Is(ErrNotExist)) LogLeftover(path, err);
    }
  }
}

int64_t SnapshotStaging::StagedBytes() const {
  auto names = fs_->ListDirectory(dir_);
  if (!names.ok()) return 0;
  int64_t total = 0;
  for (const std::string& name : *names) {
    // Only finished .snapshot files count here; uploads still in progress are counted through
    // arriving_.
    if (!name.ends_with(kSnapshotSuffix)) continue;
    if (auto size = fs_->FileSize(JoinPath(dir_, name)); size.ok()) total += static_cast<int64_t>(*size);
  }
  return total;
}

Result<uint64_t> SnapshotStaging::AvailableBytes() const {
  // The incoming directory may not exist yet: the volume is that of its
  // nearest existing ancestor.
  std::string at = dir_.empty() ? "." : dir_;
  Result<uint64_t> room = fs_->AvailableBytes(at);
  // For example, a missing "/d/vec/incoming-ann" is measured at "/d/vec". The walk stops when
  // DirName returns its own input.
  while (!room.ok() && room.error().Is(ErrNotExist)) {
    const std::string parent = DirName(at);
    if (parent == at) break;
    at = parent;
    room = fs_->AvailableBytes(at);
  }
  return room;
}

Result<std::unique_ptr<SnapshotUpload>> SnapshotStaging::Upload(const ann::SegmentManifest& manifest) {
  // Expired files go first, so their bytes no longer count against this upload.
  RemoveExpired();
  // A negative announced size reserves 0 bytes.
  const int64_t bytes = std::max<int64_t>(manifest.payload_bytes, 0);  // the stager refuses a bad size
  {
    std::lock_guard lock(mu_);
    const int64_t staged = StagedBytes();
    // With max_bytes 100, 60 staged and 30 arriving, 10 bytes pass and 11 are refused.
    if (bytes > options_.max_bytes - staged - arriving_) {
      return WrapText(ErrStagingFull,
                      fmt::format("{}: {} bytes announced, {} staged and {} arriving of at most {}",
                                  ErrStagingFull.message(), bytes, staged, arriving_, options_.max_bytes));
    }
    Result<uint64_t> room = AvailableBytes();
    if (!room.ok()) return room.error();
    // A negative min_free_bytes counts as 0. With 1000 bytes free, 200 arriving and 500 kept, an
    // upload of at most 300 bytes fits.
    const uint64_t need = static_cast<uint64_t>(bytes) + static_cast<uint64_t>(arriving_) +
                          static_cast<uint64_t>(std::max<int64_t>(options_.min_free_bytes, 0));
    if (*room < need) {
      return WrapText(ErrStagingNoRoom,
                      fmt::format("{}: {} bytes announced, {} arriving, {} free, {} kept free for the data",
                                  ErrStagingNoRoom.message(), bytes, arriving_, *room, options_.min_free_bytes));
    }
    // The reservation is taken before the file opens outside the lock, so concurrent uploads
    // already see it.
    arriving_ += bytes;
  }
  auto opened =
      SnapshotUpload::Open(JoinPath(dir_, manifest.segment_id + std::string(kSnapshotSuffix)), manifest, fs_);
  // A failed open hands its reservation back, because no upload exists to call Finish.
  if (!opened.ok()) {
    std::lock_guard lock(mu_);
    arriving_ -= bytes;
    return opened.error();
  }
  (*opened)->staging_ = shared_from_this();
  (*opened)->segment_id_ = manifest.segment_id;
  (*opened)->bytes_ = bytes;
  return opened;
}

void SnapshotStaging::Ended(const std::string& segment_id, const std::string& path, int64_t bytes, bool committed) {
  std::lock_guard lock(mu_);
  arriving_ -= bytes;
  if (!committed) return;
  // The same file staged again waits from now on.
  std::erase_if(staged_, [&path](const Staged& s) { return s.path == path; });
  staged_.push_back(Staged{segment_id, path, std::chrono::steady_clock::now()});
  if (sweeper_) return;
  // A staged file waits for its apply: from the first one on, a sweeper
  // looks for those that wait too long.
  const auto interval = std::clamp<std::chrono::nanoseconds>(options_.expiry / 4, std::chrono::seconds(1),
                                                             std::chrono::minutes(1));
  // The worker is the last member: it is joined before anything it reads
  // goes.
  sweeper_ = std::make_unique<front::PeriodicWorker>(
      std::stop_token(), interval, [this](std::stop_token) { RemoveExpired(); }, [] {});
}

void SnapshotStaging::RemoveExpired() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Staged> due;
  {
    std::lock_guard lock(mu_);
    // Because staged_ is oldest-first, everything before the first young entry has expired. That
    // prefix is taken under the lock, and the files are removed outside it.
    auto first_young = std::find_if(staged_.begin(), staged_.end(),
                                    [&](const Staged& s) { return now - s.at < options_.expiry; });
    due.assign(std::make_move_iterator(staged_.begin()), std::make_move_iterator(first_young));
    staged_.erase(staged_.begin(), first_young);
  }
  for (const Staged& s : due) {
    // An apply under way or unsettled names the segment in the journal;
    // its snapshot is the journal's, and the shard removes it at the end.
    if (core::PrebuiltSegmentJournalled(*fs_, options_.vector_path, s.segment_id)) continue;
    if (Error err = fs_->Remove(s.path); !err.ok() && !err.Is(ErrNotExist)) LogLeftover(s.path, err);
  }
}

// ---- destination-side build ------------------------------------------------------

Result<ann::SegmentManifest> BuildPrebuiltPartition(const std::string& dir, const std::string& segment_id,
                                                    const std::string& metric, const ann::Options& options,
                                                    const core::PrebuiltANNReplay& source,
                                                    core::ShardTransfer& destination, std::stop_token stop) {
  // The metric is checked before anything is reserved at the destination.
  if (!core::IsValidMetric(metric)) {
    return WrapText(ErrInvalidBuild, fmt::format("{}: unsupported metric {:?}", ErrInvalidBuild.message(), metric));
  }
  // The graph a sender asks for is built here, at this node's cost: no
  // larger than the one the node's configuration builds for its own index.
  if (destination.Capabilities().Has(core::ShardTransferCapability::kMigrationConfig)) {
    Result<ann::Options> own = destination.ANNProfile();
    if (!own.ok()) return own.error();
    auto above = [&](std::string_view name, int64_t asked, int64_t bound) {
      return WrapText(ErrInvalidBuild, fmt::format("{}: {} {} is above the node's configured {}",
                                                   ErrInvalidBuild.message(), name, asked, bound));
    };
    // A non-positive configured value means the default. For example, an own m of 0 bounds the
    // request by ann::kDefaultM.
    const int64_t m = own->m > 0 ? own->m : ann::kDefaultM;
    const int64_t ef = own->ef_construction > 0 ? own->ef_construction : ann::kDefaultEfConstruction;
    if (options.m > m) return above("m", options.m, m);
    if (options.ef_construction > ef) return above("ef_construction", options.ef_construction, ef);
  }
  return core::TransferPrebuiltANNPartition(dir, segment_id, metric, options, source, destination, std::move(stop));
}

}  // namespace brindlow::node
