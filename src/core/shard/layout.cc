// Building a layout (its shards' options, opening them at once), the fan-out
// over its shards, and the calls that end or checkpoint it.
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "core/shard/internal/batch_journal.h"
#include "core/shard/internal/fan_out.h"
#include "core/shard/internal/id_locks.h"
#include "core/shard/layout_record.h"
#include "core/shard/sharded_service.h"

namespace brindlow::core {
namespace {

using shard_internal::RunTasks;

Error NotOffered(std::string_view operation) {
  return Error::New(ErrorCode::kUnimplemented, "vector service: " + std::string(operation) + " not offered");
}

// The directory, then "shard-%04d", then the base name.
std::string BesideInShardDir(const std::string& path, const std::string& shard_dir) {
  const std::filesystem::path p(path);
  return (p.parent_path() / shard_dir / p.filename()).string();
}

// Closes every opened shard, all at once.
void CloseAll(std::vector<std::shared_ptr<VectorService>>& opened) {
  (void)RunTasks(opened.size(), static_cast<int64_t>(opened.size()), [&](size_t i) -> Error {
    return opened[i] ? opened[i]->Close() : Error();
  });
}

// Opens one shard per entry of shard_ids, all at once, over data
// directories that hold this layout or none; on a failure the shards opened
// by then are closed and the failures returned.
Result<std::unique_ptr<ShardedService>> OpenLocalShards(const ServiceOptions& opts,
                                                        std::vector<std::string> shard_ids, ShardRouting routing,
                                                        int64_t fanout_concurrency, const ShardOpener& open) {
  const ShardLayoutShape shape{static_cast<int64_t>(shard_ids.size()), routing,
                             routing == ShardRouting::kRendezvous ? shard_ids : std::vector<std::string>{}};
  // Before the check reads them: another server's directories are refused
  // as they are.
  const std::vector<std::string> dirs = ShardLayoutDirs(opts);
  Result<std::vector<DirLock>> locks = LockDataDirs(dirs, opts);
  if (!locks.ok()) return locks.error();
  if (Error err = CheckShardLayout(opts, shape); !err.ok()) return err;
  // Recorded before any shard opens: a start that fails part-way has made
  // some shard directories, and without the record the next start would
  // take them for another layout's.
  if (Error err = RecordShardLayout(opts, shape); !err.ok()) return err;
  std::vector<std::shared_ptr<VectorService>> opened(shard_ids.size());
  Error err = shard_internal::RunTasks(opened.size(), static_cast<int64_t>(opened.size()), [&](size_t i) -> Error {
    Result<std::unique_ptr<VectorService>> svc = open(ShardServiceOptions(opts, i));
    if (!svc.ok()) return Wrap(svc.error(), fmt::format("open shard {}", i));
    opened[i] = std::move(*svc);
    return {};
  });
  if (!err.ok()) {
    CloseAll(opened);
    return err;
  }
  std::vector<ShardHandle> shards;
  shards.reserve(opened.size());
  for (const std::shared_ptr<VectorService>& svc : opened) shards.push_back(ShardHandle{svc, nullptr});
  LayoutFiles files;
  if (!dirs.empty()) {
    files = LayoutFiles{dirs.front(), opts.file_system, NormalizeStorageSecurityOptions(opts.storage_security).dir_mode,
                        std::make_shared<const std::vector<DirLock>>(std::move(*locks))};
  }
  Result<std::unique_ptr<ShardedService>> layout =
      NewShardedServiceFromShards(std::move(shards), std::move(shard_ids), routing, fanout_concurrency, files);
  if (!layout.ok()) {
    CloseAll(opened);
    return layout.error();
  }
  return layout;
}

}  // namespace

ServiceOptions ShardServiceOptions(const ServiceOptions& opts, size_t index) {
  ServiceOptions o = opts;
  const std::string dir = fmt::format("shard-{:04d}", index);
  // A single Service of a persistent store falls back to this directory
  // itself; left blank here, every shard would share it.
  if (StoreOnDisk(o.vector_store) && IsAsciiBlank(o.vector_path)) o.vector_path = std::string(kDefaultVectorPath);
  if (!o.vector_path.empty()) o.vector_path = (std::filesystem::path(o.vector_path) / dir).string();
  if (!o.snapshot_path.empty()) o.snapshot_path = BesideInShardDir(o.snapshot_path, dir);
  if (!o.wal_path.empty()) o.wal_path = BesideInShardDir(o.wal_path, dir);
  return o;
}

Result<std::unique_ptr<ShardedService>> NewShardedService(const ServiceOptions& opts, int64_t shard_count,
                                                          int64_t fanout_concurrency, const ShardOpener& open) {
  if (shard_count <= 0) shard_count = 1;
  return OpenLocalShards(opts, std::vector<std::string>(static_cast<size_t>(shard_count)), ShardRouting::kModulo,
                         fanout_concurrency, open);
}

Result<std::unique_ptr<ShardedService>> NewShardedServiceWithIDs(const ServiceOptions& opts,
                                                                 const std::vector<std::string>& shard_ids,
                                                                 int64_t fanout_concurrency, const ShardOpener& open) {
  if (Error err = ValidateShardIDs(shard_ids); !err.ok()) return err;
  return OpenLocalShards(opts, shard_ids, ShardRouting::kRendezvous, fanout_concurrency, open);
}

Result<std::unique_ptr<ShardedService>> NewShardedServiceFromShards(std::vector<ShardHandle> shards,
                                                                    std::vector<std::string> shard_ids,
                                                                    ShardRouting routing,
                                                                    int64_t fanout_concurrency,
                                                                    const LayoutFiles& files) {
  for (size_t i = 0; i < shards.size(); i++) {
    if (!shards[i].service) return Error::New(ErrorCode::kInvalidArgument, fmt::format("shard {} has no service", i));
  }
  if (routing == ShardRouting::kRendezvous) {
    if (Error err = ValidateShardIDs(shard_ids); !err.ok()) return err;
  } else if (shard_ids.empty()) {
    shard_ids.resize(shards.size());
  }
  if (shard_ids.size() != shards.size()) {
    return Error::New(ErrorCode::kInvalidArgument, fmt::format("{} shard IDs for {} shards", shard_ids.size(),
                                                               shards.size()));
  }
  std::unique_ptr<ShardedService> layout(
      new ShardedService(std::move(shards), std::move(shard_ids), routing, fanout_concurrency));
  layout->dir_locks_ = files.dir_locks;
  if (files.dir.empty()) return layout;
  Result<std::unique_ptr<shard_internal::BatchJournal>> journal =
      shard_internal::BatchJournal::Open(files.dir, files.file_system, files.dir_mode);
  if (!journal.ok()) return Wrap(journal.error(), "open batch intents");
  layout->journal_ = std::move(*journal);
  // Oldest last: each intent holds what its shards had before it.
  for (size_t slot : layout->journal_->pending_at_open()) {
    if (Error err = layout->ResolveSlot(slot, true); !err.ok()) return Wrap(err, "put back a batch a crash interrupted");
  }
  return layout;
}

ShardedService::ShardedService(std::vector<ShardHandle> shards, std::vector<std::string> shard_ids,
                               ShardRouting routing, int64_t fanout_concurrency)
    : shards_(std::move(shards)),
      shard_ids_(std::move(shard_ids)),
      routing_(routing),
      held_(new std::atomic<bool>[shards_.size()]),
      // Enough helpers for a fan-out over every shard, started on first need.
      pool_(std::make_unique<shard_internal::FanOutPool>(shards_.empty() ? 0 : shards_.size() - 1)),
      id_locks_(std::make_unique<shard_internal::IDLocks>()) {
  const int64_t n = static_cast<int64_t>(shards_.size());
  fanout_concurrency_ = fanout_concurrency >= 1 && fanout_concurrency <= n ? fanout_concurrency : n;
  for (size_t i = 0; i < shards_.size(); i++) {
    if (!shards_[i].holders) shards_[i].holders = std::make_shared<ShardHolders>();
    shards_[i].holders->layouts.fetch_add(1);
    held_[i].store(true);
  }
  if (routing_ == ShardRouting::kRendezvous) {
    for (const std::string& id : shard_ids_) shard_hashes_.push_back(StableFNV64(id));
  }
}

ShardedService::~ShardedService() {
  for (size_t i = 0; i < shards_.size(); i++) (void)ReleaseShard(i);
}

bool ShardedService::ReleaseShard(size_t i) {
  if (!held_[i].exchange(false)) return false;
  return shards_[i].holders->layouts.fetch_sub(1) == 1;
}

Error ShardedService::ParallelShardsLimit(int64_t limit, const ShardFn& fn) const {
  if (shards_.empty()) return ErrNoShardsConfigured;
  return pool_->Run(shards_.size(), limit, [&](size_t i) { return fn(i, *shards_[i].service); });
}

Error ShardedService::ParallelShards(const ShardFn& fn) const { return ParallelShardsLimit(fanout_concurrency_, fn); }

void ShardedService::SetReshardHooks(std::function<void()> after_snapshot, std::function<void()> before_drain) {
  after_snapshot_ = std::move(after_snapshot);
  before_drain_ = std::move(before_drain);
}

Error ShardedService::Close() {
  std::call_once(close_once_, [this] {
    const int64_t all = static_cast<int64_t>(shards_.size());
    close_err_ = RunTasks(shards_.size(), all, [this](size_t i) -> Error {
      // A shard another layout still serves stays open; one this layout
      // already let go of (Retire) answers its own first close again.
      const bool last = ReleaseShard(i);
      if (!last && !Unheld(i)) return {};
      return shards_[i].service->Close();
    });
  });
  return close_err_;
}

Error ShardedService::Retire() {
  return RunTasks(shards_.size(), static_cast<int64_t>(shards_.size()), [this](size_t i) -> Error {
    if (!ReleaseShard(i)) return {};
    // The layout is going away: a shard that can skips what a restart
    // would reuse (its ANN checkpoint).
    VectorService& shard = *shards_[i].service;
    if (shard.Capabilities().Has(ServiceCapability::kRetire)) return shard.Retire();
    return shard.Close();
  });
}

Error ShardedService::Checkpoint() {
  return RunTasks(shards_.size(), static_cast<int64_t>(shards_.size()), [this](size_t i) -> Error {
    VectorService& shard = *shards_[i].service;
    if (!shard.Capabilities().Has(ServiceCapability::kCheckpoint)) return {};
    return shard.Checkpoint();
  });
}

uint64_t ShardedService::DestinationPrebuiltBuilds() {
  uint64_t sum = 0;
  for (const ShardHandle& h : shards_) {
    ShardTransfer* t = h.service->Transfer();
    if (t != nullptr && t->Capabilities().Has(ShardTransferCapability::kDestinationBuilds)) {
      sum += t->DestinationPrebuiltBuilds();
    }
  }
  return sum;
}

ServiceCapabilities ShardedService::Capabilities() const {
  // What the layout does itself over any shards: each of these falls back
  // or refuses per shard. A count, float32 batches, metadata reads and the
  // delta log are single shards' own.
  return {ServiceCapability::kMetadataIngest, ServiceCapability::kBatchMetadataIngest,
          ServiceCapability::kFiltered,       ServiceCapability::kFilteredMetric,
          ServiceCapability::kStructured,     ServiceCapability::kMetricWarmup,
          ServiceCapability::kCheckpoint,     ServiceCapability::kCheckedPage,
          ServiceCapability::kRetire};
}

Error ShardedService::PersistenceHealth() {
  std::vector<Error> errs;
  for (const ShardHandle& h : shards_) errs.push_back(h.service->PersistenceHealth());
  return Join(errs);
}

Error ShardedService::Health() {
  std::vector<Error> errs;
  for (const ShardHandle& h : shards_) errs.push_back(h.service->Health());
  return Join(errs);
}

Error ShardedService::AddVectors32(const std::vector<VectorBatch32>& vectors) { return NotOffered("AddVectors32"); }
Result<PreparedVectors> ShardedService::PrepareVectors(std::vector<index::Vector> vectors,
                                                       std::vector<std::map<std::string, std::string>> metadata) {
  return NotOffered("PrepareVectors");
}
Error ShardedService::AddPreparedVectors(PreparedVectors& batch) { return NotOffered("AddPreparedVectors"); }
Error ShardedService::WriteChanges(std::span<const VectorChange> changes) { return NotOffered("WriteChanges"); }
Result<int64_t> ShardedService::VectorCount() { return NotOffered("VectorCount"); }
Result<std::map<std::string, std::string>> ShardedService::VectorMetadata(const std::string& id) {
  return NotOffered("VectorMetadata");
}
Error ShardedService::ReplayDeltasSince(uint64_t offset, DeltaVisitor fn) { return NotOffered("ReplayDeltasSince"); }
Result<std::map<std::string, std::map<std::string, std::string>>> ShardedService::VectorMetadataBatch(
    const std::vector<std::string>& ids) {
  return NotOffered("VectorMetadataBatch");
}

}  // namespace brindlow::core
