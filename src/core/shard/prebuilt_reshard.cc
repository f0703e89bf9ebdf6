// The prebuilt rendezvous reshard: eligibility, start offsets and hooks,
// the versioned sources, the sealed phase, then the drain and its counts
// (reshard_drain.cc).
#include "core/shard/prebuilt_reshard.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/env.h"
#include "base/strings.h"
#include "core/shard/internal/fan_out.h"
#include "core/shard/internal/reshard_parts.h"
#include "core/shard/prebuilt_transfer.h"

namespace brindlow::core::reshard_internal {
namespace {

bool RendezvousLayout(const ShardedService& layout) {
  return layout.routing() == ShardRouting::kRendezvous && layout.shard_ids().size() == layout.shards().size();
}

// Whether target shard holds nothing the reshard would have to reconcile:
// an empty shard, or one of the source's own data nodes (its vectors are
// the source's). A shard that holds vectors already (a run before this one
// failed after moving some, or the caller put them there) would need the
// vectors the source has deleted since taken out, which only the
// comparison does: such a target is left to it. A shard whose listing
// cannot be read is not taken for empty either.
bool FreshTarget(const ShardedService& source, VectorService& target) {
  for (const ShardHandle& s : source.shards()) {
    if (SameDataNode(*s.service, target)) return true;
  }
  Result<ListVectorsPage> first = ReadVectorsPage(target, {"", 1, /*ids_only=*/true});
  return first.ok() && first->vectors.empty();
}

// Whether the reshard can move source into target. Tested shard by shard,
// sources first; every "no" leaves both layouts untouched.
bool Eligible(ShardedService& source, ShardedService& target) {
  if (!RendezvousLayout(source) || !RendezvousLayout(target)) return false;
  int64_t source_segment_limit = 0;
  for (const ShardHandle& h : source.shards()) {
    ShardTransfer* transfer = h.service->Transfer();
    if (transfer == nullptr || !transfer->Capabilities().Has(ShardTransferCapability::kPrebuiltSource) ||
        !h.service->Capabilities().Has(ServiceCapability::kDeltaReplay)) {
      return false;
    }
    if (transfer->Capabilities().Has(ShardTransferCapability::kShardFacts)) {
      // Delta records carry no metadata, and only the segment store has
      // sealed segments to cut and a log to drain.
      if (!transfer->CutsSealedSegments() || transfer->HoldsMetadata()) return false;
      source_segment_limit = std::max(source_segment_limit, transfer->SegmentMaxNodes());
    }
    Result<uint64_t> offset = MigrationSourceOffset(*h.service);
    if (!offset.ok()) return false;
    if (!h.service->ReplayDeltasSince(*offset, [](const DeltaRecord&) { return Error(); }).ok()) return false;
  }
  for (const ShardHandle& h : target.shards()) {
    ShardTransfer* transfer = h.service->Transfer();
    if (transfer == nullptr || !transfer->Capabilities().Has(ShardTransferCapability::kPrebuiltDestination)) {
      return false;
    }
    if (transfer->Capabilities().Has(ShardTransferCapability::kShardFacts)) {
      // Every shard of this process offers the destination role; one that
      // cannot apply would fail the first partition while the copies could
      // still move the data. A segment of a source must fit a target's
      // segments.
      if (!transfer->AppliesPrebuilt() || transfer->SegmentMaxNodes() < source_segment_limit) return false;
    }
    if (!FreshTarget(source, *h.service)) return false;
  }
  return true;
}

// Temporary directories of one call, removed when it returns.
class TempDirs {
 public:
  explicit TempDirs(FileSystem& fs) : fs_(fs) {}
  ~TempDirs() {
    for (const std::string& dir : dirs_) (void)fs_.RemoveAll(dir);
  }
  TempDirs(const TempDirs&) = delete;
  TempDirs& operator=(const TempDirs&) = delete;

  Result<std::string> Make(std::string_view prefix) {
    Result<std::string> dir = fs_.CreateUniqueDirectory(SystemTempDir(), prefix);
    if (dir.ok()) dirs_.push_back(*dir);
    return dir;
  }

 private:
  FileSystem& fs_;
  std::vector<std::string> dirs_;
};

class Reshard {
 public:
  Reshard(ShardedService& source, ShardedService& target, const std::function<void(std::chrono::milliseconds)>& sleep,
          const PartitionTransfer& transfer, FileSystem& fs)
      : source_(source), target_(target), sleep_(sleep), transfer_(transfer), fs_(fs), temp_(fs) {}

  Error Run() {
    const size_t n = source_.shards().size();
    offsets_.resize(n);
    for (size_t i = 0; i < n; i++) {
      Result<uint64_t> offset = MigrationSourceOffset(*source_.shards()[i].service);
      if (!offset.ok()) return offset.error();
      offsets_[i] = *offset;
    }
    if (source_.after_snapshot_hook()) source_.after_snapshot_hook()();
    topology_ = TopologyHash(target_);

    std::vector<bool> versioned(n, false);
    if (Error err = MoveVersionedSources(versioned); !err.ok()) return err;
    for (size_t i = 0; i < n; i++) {
      if (versioned[i]) continue;
      if (Error err = MoveSealedSource(i); !err.ok()) return err;
    }

    if (source_.before_drain_hook()) source_.before_drain_hook()();
    DrainEnv drain{sleep_, EnvFlag(kReshardStagedEnv), EnvFlag(kReshardTraceEnv)};
    return DrainAndCount(source_, target_, offsets_, drain);
  }

 private:
  // The sources on other nodes (shards that tell no facts of themselves)
  // that export their state: moved first, several at once, each through its
  // own job queues.
  Error MoveVersionedSources(std::vector<bool>& versioned) {
    std::vector<size_t> chosen;
    for (size_t i = 0; i < source_.shards().size(); i++) {
      const ShardHandle& h = source_.shards()[i];
      const ShardTransferCapabilities caps = h.service->Transfer()->Capabilities();
      if (caps.Has(ShardTransferCapability::kShardFacts) || !caps.Has(ShardTransferCapability::kStateExport)) continue;
      versioned[i] = true;
      chosen.push_back(i);
    }
    if (chosen.empty()) return {};
    VersionedEnv env;
    env.transfer = transfer_;
    env.fs = &fs_;
    env.temp_dir = SystemTempDir();
    env.settings = VersionedSettings::FromEnv();
    env.trace = EnvFlag(kReshardTraceEnv);
    env.source_layout = &source_;
    // A job becomes one segment: it must fit every target's that tells its
    // limit.
    for (const ShardHandle& h : target_.shards()) {
      if (ShardTransfer* facts = TransferOffering(*h.service, ShardTransferCapability::kShardFacts)) {
        env.job_records = std::min(env.job_records, static_cast<size_t>(facts->SegmentMaxNodes()));
      }
    }
    return shard_internal::RunTasks(chosen.size(), VersionedSourceParallelism(source_.shards().size()),
                                    [&](size_t k) -> Error {
                                      const size_t i = chosen[k];
                                      return MigrateVersionedSourceSnapshot(target_, i, *source_.shards()[i].service,
                                                                            offsets_, deduper_, env);
                                    });
  }

  // One source's sealed segments as partitions, then its tail (read
  // first) vector by vector.
  Error MoveSealedSource(size_t i) {
    VectorService& shard = *source_.shards()[i].service;
    ShardTransfer& transfer = *shard.Transfer();
    std::string dir;
    ann::Options options = DefaultPartitionOptions();
    if (transfer.Capabilities().Has(ShardTransferCapability::kMigrationConfig)) {
      Result<ANNMigrationConfig> config = transfer.PrebuiltANNMigrationConfig();
      if (!config.ok()) return config.error();
      dir = config->outgoing_dir;
      options = config->options;
    }
    if (dir.empty()) {
      Result<std::string> made = temp_.Make(kOutgoingDirPrefix);
      if (!made.ok()) return made.error();
      dir = *made;
    }
    if (Error err = fs_.CreateDirectories(dir, 0755, nullptr); !err.ok()) return err;

    const size_t targets = target_.shards().size();
    std::vector<bool> same(targets);
    for (size_t t = 0; t < targets; t++) same[t] = SameDataNode(shard, *target_.shards()[t].service);

    // The tail is read before the segment list: a delta sealed in between
    // then has its vectors in both (written twice, harmlessly), where the
    // other order would find them in neither, and nothing in the log would
    // bring those written before the start offset.
    Result<std::vector<PrebuiltANNRecord>> tail = transfer.SnapshotMutableANNRecords();
    if (!tail.ok()) {
      return WrapText(tail.error(), fmt::format("mutable tail snapshot source={}: {}", i, tail.error().message()));
    }

    Error sealed = transfer.VisitSealedANNRecords([&](int64_t g, const PrebuiltANNReplay& replay) -> Error {
      for (size_t t = 0; t < targets; t++) {
        if (same[t]) continue;
        // The replay is read again for every target, filtered by routing:
        // no per-target copy of the segment is held. A stray (the copy an
        // earlier reshard left on this shard) is not the source layout's
        // vector and goes nowhere.
        PrebuiltANNReplay part = FilterPrebuiltANNReplay(replay, [this, i, t](std::string_view id) {
          return source_.Owns(i, id) && target_.Owns(t, id);
        });
        VectorService& destination = *target_.shards()[t].service;
        Error err = transfer_(dir, SealedSegmentID(topology_, i, g, t), options, part, *destination.Transfer());
        if (err.Is(ErrEmptyPrebuiltANNPartition)) continue;
        if (err.code() == ErrorCode::kAlreadyExists) {
          // The destination holds this partition's files under other
          // content, or some of its vectors: what a failed run before this
          // one left. The records go in as ordinary writes instead, each
          // replacing a copy that differs.
          err = WritePartition(part, destination);
        }
        if (!err.ok()) {
          return WrapText(err, fmt::format("sealed source={} segment={} target={}: {}", i, g, t, err.message()));
        }
      }
      return {};
    });
    if (!sealed.ok()) return WrapText(sealed, fmt::format("sealed export source={}: {}", i, sealed.message()));

    std::vector<std::vector<const PrebuiltANNRecord*>> routed(targets);
    for (const PrebuiltANNRecord& record : *tail) {
      if (!source_.Owns(i, record.id)) continue;
      const size_t t = static_cast<size_t>(target_.ShardForID(record.id));
      if (!same[t]) routed[t].push_back(&record);
    }
    for (size_t t = 0; t < targets; t++) {
      if (routed[t].empty()) continue;
      if (Error err = ApplyReshardTail(*target_.shards()[t].service, routed[t], i, t); !err.ok()) return err;
    }
    return {};
  }

  // The records of a partition written to destination as the tail's are,
  // a batch of them held at a time.
  static Error WritePartition(const PrebuiltANNReplay& part, VectorService& destination) {
    std::vector<PrebuiltANNRecord> batch;
    std::vector<const PrebuiltANNRecord*> refs;
    auto flush = [&]() -> Error {
      refs.clear();
      for (const PrebuiltANNRecord& r : batch) refs.push_back(&r);
      Error err = ApplyReshardRecords(destination, refs, [](const Error& e, std::string_view id) {
        return WrapText(e, fmt::format("vector={}: {}", QuoteGo(id), e.message()));
      });
      batch.clear();
      return err;
    };
    Error err = part([&](const PrebuiltANNRecord& r) -> Error {
      batch.push_back(r);
      return batch.size() == kTailBatchRecords ? flush() : Error();
    });
    if (!err.ok()) return err;
    return flush();
  }

  ShardedService& source_;
  ShardedService& target_;
  const std::function<void(std::chrono::milliseconds)>& sleep_;
  const PartitionTransfer& transfer_;
  FileSystem& fs_;
  TempDirs temp_;
  std::vector<uint64_t> offsets_;
  uint64_t topology_ = 0;
  PrebuiltMigrationDeduper deduper_;
};

}  // namespace

std::string SystemTempDir() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : dir.string();
}

std::optional<Error> RunPrebuiltReshard(ShardedService& source, ShardedService& target,
                                        const std::function<void(std::chrono::milliseconds)>& sleep,
                                        const PartitionTransfer& transfer, FileSystem& fs) {
  if (!Eligible(source, target)) return std::nullopt;
  Reshard reshard(source, target, sleep, transfer, fs);
  return reshard.Run();
}

}  // namespace brindlow::core::reshard_internal

namespace brindlow::core {

std::optional<Error> MigratePrebuiltRendezvous(ShardedService& source, ShardedService& target,
                                               const MigrationOptions& options) {
  const reshard_internal::PartitionTransfer transfer =
      [](const std::string& dir, const std::string& segment_id, const ann::Options& graph,
         const PrebuiltANNReplay& replay, ShardTransfer& destination) -> Error {
    const std::string metric(reshard_internal::kPartitionMetric);
    return TransferPrebuiltANNPartition(dir, segment_id, metric, graph, replay, destination).error();
  };
  return reshard_internal::RunPrebuiltReshard(source, target, options.sleep, transfer, *FileSystem::Default());
}

}  // namespace brindlow::core
