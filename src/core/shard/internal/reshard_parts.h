// The parts of the prebuilt rendezvous reshard (prebuilt_reshard.cc,
// reshard_drain.cc, versioned_transfer.cc): its settings and names, the
// deduper shared by the versioned sources, the per-target job queue, the
// versioned transfer of one source, and the drain with its count rounds.
#pragma once

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "base/sha256.h"
#include "core/service/prebuilt_ann_records.h"
#include "core/service/shard_transfer.h"
#include "core/service/vector_service.h"
#include "core/shard/sharded_service.h"
#include "index/ann/ann_types.h"

namespace brindlow::core::reshard_internal {

inline constexpr std::string_view kTargetQueueDepthEnv = "BRINDLOW_RESHARD_TARGET_QUEUE_DEPTH";
inline constexpr std::string_view kTargetWorkersEnv = "BRINDLOW_RESHARD_TARGET_WORKERS";
inline constexpr int64_t kDefaultTargetQueueDepth = 4;
inline constexpr int64_t kMaxTargetQueueDepth = 32;
inline constexpr int64_t kDefaultTargetWorkers = 1;
inline constexpr int64_t kMaxTargetWorkers = 4;
// Versioned sources moved at once when the setting is absent: a default of
// its own (the native copy moves one source at a time).
inline constexpr int64_t kDefaultVersionedSources = 4;
// Records of one versioned job, before a target's segment limit lowers it.
inline constexpr size_t kVersionedJobRecords = 10000;
inline constexpr int kDrainRounds = 8;
inline constexpr int kDrainPasses = 8;
inline constexpr int kStableReads = 2;
inline constexpr std::chrono::milliseconds kStablePassSleep{50};
inline constexpr std::chrono::milliseconds kRoundSleep{100};
// Partitions are always described as Euclidean, whatever the graph options
// say: that is the metric of every shard's main index.
inline constexpr std::string_view kPartitionMetric = "l2";
inline constexpr std::string_view kOutgoingDirPrefix = "brindlow-reshard-outgoing-";
inline constexpr std::string_view kVersionedJobDirPrefix = "brindlow-versioned-export-";

// The queue depth and workers per target of the versioned transfer.
struct VersionedSettings {
  int64_t queue_depth = kDefaultTargetQueueDepth;
  int64_t workers = kDefaultTargetWorkers;
  static VersionedSettings FromEnv();
};

// Versioned sources moved at once: BRINDLOW_RESHARD_SOURCE_PARALLELISM (at
// most sources), else min(sources, 4); at least 1.
int64_t VersionedSourceParallelism(size_t sources);

// Identifies the target layout: FNV-1a of its routing name, then each
// shard ID folded in, in order.
uint64_t TopologyHash(const ShardedService& target);
// "reshard-%016x-s%04d-g%06d-t%04d".
std::string SealedSegmentID(uint64_t topology, size_t source, int64_t segment, size_t target);
// "versioned-%016x-s%04d-t%04d-%d".
std::string VersionedSegmentID(uint64_t cut_offset, size_t source, size_t target, int64_t sequence);

// Tail records written to a target in one float32 batch at most.
inline constexpr size_t kTailBatchRecords = 4096;

// Whether destination holds id exactly with values and no metadata; a
// copy that differs is deleted, so that the vector can be added.
Result<bool> HeldForReshard(VectorService& destination, const std::string& id, std::span<const double> values);

// Writes records to destination with the result of ApplyReshardVector for
// each, the additions in float32 batches where the target takes them (a
// vector by vector write costs the target a logged write each). An error
// is returned through describe, with the ID of the vector it arose at.
Error ApplyReshardRecords(VectorService& destination, std::span<const PrebuiltANNRecord* const> records,
                          const std::function<Error(const Error& err, std::string_view id)>& describe);
// ApplyReshardRecords for one source's tail records for one target shard:
// an error reads "mutable tail source=%d target=%d vector=%q: ...".
Error ApplyReshardTail(VectorService& destination, std::span<const PrebuiltANNRecord* const> records, size_t source,
                       size_t target);

// The graph options of a partition when its source names none.
ann::Options DefaultPartitionOptions();

// Which records of the versioned sources are moved: the first of each ID;
// a later one is dropped when its values are the same and refused when
// they differ. Only a digest of each accepted record is kept (its
// checksum, as the comparison of layouts takes it), so memory grows with
// the IDs and not with their values: the IDs sit end to end in one
// buffer, each entry holds where its ID lies and its digest, and the hash
// table holds entry numbers alone. Shared by the sources of one reshard.
class PrebuiltMigrationDeduper {
 public:
  PrebuiltMigrationDeduper() : index_(0, EntryHash{this}, EntryEq{this}) {}
  PrebuiltMigrationDeduper(const PrebuiltMigrationDeduper&) = delete;
  PrebuiltMigrationDeduper& operator=(const PrebuiltMigrationDeduper&) = delete;

  Result<bool> Accept(size_t source_index, const PrebuiltANNRecord& record);
  size_t size() const;
  // The bytes held: the ID buffer, the entries and the table's slots.
  size_t MemoryBytes() const;

 private:
  struct Entry {
    uint64_t id_offset = 0;
    uint32_t id_size = 0;
    Sha256Sum digest{};
  };
  std::string_view IDOf(uint32_t entry) const {
    const Entry& e = entries_[entry];
    return std::string_view(ids_.data() + e.id_offset, e.id_size);
  }
  // Entry numbers hash and compare as their IDs, so a lookup by ID needs
  // no entry of its own.
  struct EntryHash {
    using is_transparent = void;
    const PrebuiltMigrationDeduper* owner;
    size_t operator()(std::string_view id) const { return absl::Hash<std::string_view>()(id); }
    size_t operator()(uint32_t entry) const { return (*this)(owner->IDOf(entry)); }
  };
  struct EntryEq {
    using is_transparent = void;
    const PrebuiltMigrationDeduper* owner;
    std::string_view View(std::string_view id) const { return id; }
    std::string_view View(uint32_t entry) const { return owner->IDOf(entry); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return View(a) == View(b);
    }
  };

  mutable std::mutex mu_;
  std::string ids_;
  std::vector<Entry> entries_;
  absl::flat_hash_set<uint32_t, EntryHash, EntryEq> index_;
};

// A bounded queue that can be closed: Push waits while it is full, Pop
// while it is empty; once closed, Push refuses and Pop drains what is left.
template <typename T>
class ClosableQueue {
 public:
  explicit ClosableQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // False, item dropped, when the queue is closed.
  bool Push(T item) {
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }
  // Nothing once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_, not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

// Moves one partition (a repeatable record stream) into a destination as a
// prebuilt segment, working in dir; the reshard passes the partition
// transfer, tests a recorder.
using PartitionTransfer = std::function<Error(const std::string& dir, const std::string& segment_id,
                                              const ann::Options& options, const PrebuiltANNReplay& replay,
                                              ShardTransfer& destination)>;

// What one versioned transfer needs besides its source.
struct VersionedEnv {
  PartitionTransfer transfer;
  FileSystem* fs = nullptr;
  std::string temp_dir;  // where each job's working directory is made
  size_t job_records = kVersionedJobRecords;
  VersionedSettings settings;
  bool trace = false;
  // The layout the source belongs to: a record for an ID another of its
  // shards owns is a stray and stays behind. Null: every record is the
  // source's own.
  const ShardedService* source_layout = nullptr;
};

// Moves source shard source_index (its state export, kStateExport) into
// target's shards: records routed by target, dropped when they are strays,
// stay on their data node or another source delivered them (deduper), gathered per
// target into jobs that the target's workers transfer. Writes the cut's
// delta offset into offsets[source_index]. Every worker is joined before
// it returns.
Error MigrateVersionedSourceSnapshot(const ShardedService& target, size_t source_index, VectorService& source,
                                     std::vector<uint64_t>& offsets, PrebuiltMigrationDeduper& deduper,
                                     const VersionedEnv& env);

// What the drain needs besides the layouts.
struct DrainEnv {
  std::function<void(std::chrono::milliseconds)> sleep;
  bool staged = false;
  bool trace = false;
};

// The drain rounds and count checks: every source's delta log replayed
// into the target from offsets[i] on until it holds still, then both
// layouts counted; equal counts end it. offsets is advanced as the drain
// goes.
Error DrainAndCount(ShardedService& source, ShardedService& target, std::vector<uint64_t>& offsets,
                    const DrainEnv& env);

// The system's temporary directory ($TMPDIR, else /tmp).
std::string SystemTempDir();

// MigratePrebuiltRendezvous with the partition transfer and the file
// system given: tests put recorders and faults in their place.
std::optional<Error> RunPrebuiltReshard(ShardedService& source, ShardedService& target,
                                        const std::function<void(std::chrono::milliseconds)>& sleep,
                                        const PartitionTransfer& transfer, FileSystem& fs);

}  // namespace brindlow::core::reshard_internal
