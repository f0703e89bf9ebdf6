// The native copy: each source shard's store streamed at single precision
// (its transfer role's float32 reads) into the target shards' float32
// ingest in windows, then the source's delta log replayed into the target
// until it holds still.
#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/env.h"
#include "base/file_util.h"
#include "base/memory_release.h"
#include "base/strings.h"
#include "core/shard/internal/migration_common.h"
#include "core/shard/migration.h"
#include "core/shard/reshard_checkpoint.h"
#include "index/vector_index.h"

namespace brindlow::core {
namespace {

using migration_internal::CheckpointDir;
using migration_internal::DropHeldCopies32;
using Clock = std::chrono::steady_clock;

// The settings of one copy, read once when it starts.
struct NativeSettings {
  std::string dir;
  size_t window = 0;
  bool staged = false;
  bool trace = false;
  uint64_t fail_after = 0;  // 0: off

  static NativeSettings FromEnv() {
    NativeSettings s;
    s.dir = CheckpointDir();
    s.window = static_cast<size_t>(PositiveEnvInt(kReshardNativeWindowEnv, kDefaultNativeWindow));
    s.staged = EnvFlag(kReshardStagedEnv);
    s.trace = EnvFlag(kReshardTraceEnv);
    // An unsigned decimal number; anything else leaves the interruption off.
    const std::string raw = LookupEnv(kReshardFailAfterVectorsEnv).value_or("");
    int64_t n = 0;
    if (!raw.empty() && raw.find_first_not_of("0123456789") == std::string::npos && ParseInt64(raw, &n)) {
      s.fail_after = static_cast<uint64_t>(n);
    }
    return s;
  }
};

double Millis(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e6;
}

// One source shard's copy into every target shard.
class NativeSource {
 public:
  NativeSource(size_t index, VectorService& source, ShardTransfer& reads, uint64_t start_offset,
               const ShardedService& source_layout, ShardedService& target, const NativeSettings& settings)
      : index_(index),
        source_(source),
        reads_(reads),
        start_offset_(start_offset),
        source_layout_(source_layout),
        target_(target),
        settings_(settings),
        batches_(target.shards().size()) {}

  bool resumed() const { return resumed_; }
  bool caught_up() const { return caught_up_; }

  Error Run() {
    if (!settings_.dir.empty()) {
      path_ = JoinPath(settings_.dir, fmt::format("native-source-{}.json", index_));
      Result<ReshardCheckpoint> loaded = LoadReshardCheckpoint(path_);
      if (loaded.ok()) {
        resumed_ = true;
        if (loaded->state == kReshardStateComplete && source_layout_.shards().size() == 1 &&
            CountVectors(target_) == static_cast<int64_t>(loaded->vectors_copied)) {
          return {};
        }
        offset_ = loaded->vectors_copied;
      }
      // An earlier run may have written its first window before it could
      // save a record, so this run's first window goes in idempotently. A
      // resumed run writes idempotently throughout: the source's order may
      // have shifted since the record, so entries it skips and entries it
      // sends again no longer match the earlier run's exactly.
      recheck_ = true;
    }

    Error walk = reads_.RangeStoreVectors32From(
        offset_, [this](std::string_view id, std::span<const float> values) { return Consume(id, values); });
    if (!failure_.ok()) return failure_;
    if (!walk.ok()) return walk;
    for (size_t t = 0; t < batches_.size(); t++) {
      if (Error err = WriteBatch(t); !err.ok()) return err;
    }

    uint64_t applied = 0;
    if (start_offset_ != 0) {
      Result<uint64_t> caught = CatchUp();
      if (!caught.ok()) return caught.error();
      applied = *caught;
    }
    return Save(kReshardStateComplete, applied);
  }

 private:
  bool Consume(std::string_view id, std::span<const float> values) {
    offset_++;
    window_count_++;
    // A stray (the copy an earlier reshard left on this shard) is not the
    // source layout's vector: its owner's copy is moved, this one is passed
    // over (it still counts as consumed, for the resume position).
    if (source_layout_.Owns(index_, id)) {
      const size_t t = static_cast<size_t>(target_.ShardForID(id));
      std::vector<VectorBatch32>& batch = batches_[t];
      // The batch owns the values it takes: one copy out of the walk, which
      // may reuse its buffer after this call.
      if (batch.capacity() == 0) batch.reserve(settings_.window);
      batch.push_back(VectorBatch32{std::string(id), std::vector<float>(values.begin(), values.end())});
      if (batch.size() >= settings_.window) {
        if (Error err = WriteBatch(t); !err.ok()) {
          failure_ = std::move(err);
          return false;
        }
      }
    }
    if (window_count_ >= batches_.size() * settings_.window) {
      if (Error err = FlushWindow(); !err.ok()) {
        failure_ = std::move(err);
        return false;
      }
    }
    return true;
  }

  // Writes and drops target shard t's batch.
  Error WriteBatch(size_t t) {
    std::vector<VectorBatch32> batch = std::move(batches_[t]);
    batches_[t] = {};
    if (batch.empty()) return {};
    VectorService& shard = *target_.shards()[t].service;
    if (recheck_) {
      Result<std::vector<VectorBatch32>> kept = DropHeldCopies32(shard, std::move(batch));
      if (!kept.ok()) return kept.error();
      if (kept->empty()) return {};
      return shard.AddVectors32(*kept);
    }
    return shard.AddVectors32(batch);
  }

  Error FlushWindow() {
    for (size_t t = 0; t < batches_.size(); t++) {
      if (Error err = WriteBatch(t); !err.ok()) return err;
    }
    ReleaseFreedMemory();
    window_count_ = 0;
    recheck_ = resumed_;
    if (Error err = Save(kReshardStateCopying, 0); !err.ok()) return err;
    if (settings_.fail_after > 0 && offset_ >= settings_.fail_after) {
      return WrapText(ErrInjectedReshardInterruption, fmt::format("injected reshard interruption after {} vectors", offset_));
    }
    return {};
  }

  Error Save(std::string_view state, uint64_t applied_wal) {
    if (path_.empty()) return {};
    ReshardCheckpoint record;
    record.version = 1;
    record.migration_id = fmt::format("native-{}", index_);
    record.source_generation = 1;
    record.applied_wal = applied_wal;
    record.vectors_copied = offset_;
    record.state = std::string(state);
    return SaveReshardCheckpoint(path_, record);
  }

  // Replays the source's changes since the copy began until two reads of
  // its offset find nothing new, at most kMaxDeltaPasses passes. Returns
  // the position up to which changes were applied.
  Result<uint64_t> CatchUp() {
    if (Error err = Save(kReshardStateDraining, start_offset_); !err.ok()) return err;
    uint64_t cursor = start_offset_;
    int stable = 0;
    for (int pass = 0; pass < kMaxDeltaPasses && stable < kStableDeltaReads; pass++) {
      const Clock::time_point began = Clock::now();
      // The last record of each ID per target shard; the pass continues
      // after the last record it replayed, so a change logged while it
      // applies is met by the next pass.
      std::vector<absl::flat_hash_map<std::string, DeltaRecord>> changes(batches_.size());
      uint64_t last = cursor;
      Error replay = source_.ReplayDeltasSince(cursor, [&](const DeltaRecord& rec) -> Error {
        last = std::max(last, rec.offset);
        // A change of a stray (deleted once a new layout serves) is no
        // change of the source layout.
        if (!source_layout_.Owns(index_, rec.vector_id)) return {};
        changes[static_cast<size_t>(target_.ShardForID(rec.vector_id))][rec.vector_id] = rec;
        return {};
      });
      if (!replay.ok()) return replay;
      const Clock::time_point replayed = Clock::now();

      std::atomic<int64_t> upserts{0}, deletes{0};
      const int64_t width = std::min<int64_t>(static_cast<int64_t>(batches_.size()), kDeltaApplyWidth);
      Error apply = target_.ParallelShardsLimit(width, [&](size_t t, VectorService& shard) -> Error {
        std::vector<VectorBatch32> batch;
        for (auto& [id, rec] : changes[t]) {
          if (rec.deleted) {
            deletes.fetch_add(1);
            if (Error err = shard.DeleteVector(id); !err.ok() && !err.Is(index::ErrVectorNotFound)) return err;
            continue;
          }
          upserts.fetch_add(1);
          (void)shard.DeleteVector(id);
          batch.push_back(VectorBatch32{id, std::move(rec.values)});
        }
        if (batch.empty()) return {};
        if (!settings_.staged) return shard.AddVectors32(batch);
        ShardTransfer* staged = TransferOffering(shard, ShardTransferCapability::kStagedIngest);
        if (staged == nullptr) return ErrStagedMigrationNeedsLocalDestination;
        return staged->AddVectors32Staged(batch);
      });
      if (!apply.ok()) return apply;
      if (settings_.trace) {
        std::fputs(fmt::format("RESHARD_NATIVE_DELTA source={} pass={} upserts={} deletes={} replay_ms={:.3f} "
                               "apply_ms={:.3f}\n",
                               index_, pass, upserts.load(), deletes.load(), Millis(replayed - began),
                               Millis(Clock::now() - replayed))
                       .c_str(),
                   stdout);
        std::fflush(stdout);
      }
      if (source_.CurrentDeltaOffset() == cursor) {
        stable++;
      } else {
        stable = 0;
      }
      cursor = last;
    }
    if (stable < kStableDeltaReads) return cursor;  // the comparison has the last word
    caught_up_ = true;
    if (Error err = Save(kReshardStateComplete, cursor); !err.ok()) return err;
    return cursor;
  }

  const size_t index_;
  VectorService& source_;
  ShardTransfer& reads_;  // the source's float32 walk
  const uint64_t start_offset_;
  const ShardedService& source_layout_;
  ShardedService& target_;
  const NativeSettings& settings_;
  std::string path_;
  uint64_t offset_ = 0;        // source entries consumed, from the resume point on
  size_t window_count_ = 0;    // entries consumed since the last window flush
  std::vector<std::vector<VectorBatch32>> batches_;  // one per target shard
  Error failure_;              // the write or save that stopped the walk
  bool recheck_ = false;       // this window may repeat writes of an interrupted run
  bool resumed_ = false;
  bool caught_up_ = false;
};

}  // namespace

Error MigratePaged32(ShardedService& source, ShardedService& target, MigrationCopyReport* report) {
  const std::vector<ShardHandle>& sources = source.shards();
  std::vector<ShardTransfer*> reads(sources.size());
  for (size_t i = 0; i < sources.size(); i++) {
    // A shard of this process tells whether it can be copied so; one that
    // cannot tell is not.
    ShardTransfer* facts = TransferOffering(*sources[i].service, ShardTransferCapability::kShardFacts);
    if (facts == nullptr) return ErrNativeMigrationUnsupported;
    if (facts->HoldsMetadata()) {
      return WrapText(ErrNativeMigrationUnsupported,
                      std::string(ErrNativeMigrationUnsupported.message()) + ": metadata requires compatibility migration");
    }
    if (!facts->Capabilities().Has(ShardTransferCapability::kStoreRange32)) {
      return WrapText(ErrNativeMigrationUnsupported, std::string(ErrNativeMigrationUnsupported.message()) +
                                                         ": source store does not expose float32 streaming");
    }
    reads[i] = facts;
  }
  for (const ShardHandle& h : target.shards()) {
    if (!h.service->Capabilities().Has(ServiceCapability::kFloat32Batch)) {
      return WrapText(ErrNativeMigrationUnsupported, std::string(ErrNativeMigrationUnsupported.message()) +
                                                         ": destination does not expose float32 bulk ingest");
    }
  }
  // Where each source's log stands before anything is copied: the catch-up
  // replays from there.
  std::vector<uint64_t> start(sources.size());
  for (size_t i = 0; i < sources.size(); i++) start[i] = sources[i].service->CurrentDeltaOffset();

  const NativeSettings settings = NativeSettings::FromEnv();
  std::vector<std::unique_ptr<NativeSource>> tasks;
  tasks.reserve(sources.size());
  for (size_t i = 0; i < sources.size(); i++) {
    tasks.push_back(
        std::make_unique<NativeSource>(i, *sources[i].service, *reads[i], start[i], source, target, settings));
  }
  Error err = RunNativeMigrationSources(sources.size(), PositiveEnvInt(kReshardSourceParallelismEnv, 1),
                                        [&](size_t i) { return tasks[i]->Run(); });
  if (report != nullptr) {
    report->native = true;
    report->resumed = std::any_of(tasks.begin(), tasks.end(), [](const auto& t) { return t->resumed(); });
    report->caught_up =
        !tasks.empty() && std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t->caught_up(); });
  }
  return err;
}

}  // namespace brindlow::core
