// The versioned source transfer: a source's state export consumed on the
// calling thread, its records routed to the target shards and gathered into
// jobs, and each target's jobs moved as prebuilt partitions by that
// target's workers behind a bounded queue.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "core/shard/internal/reshard_parts.h"
#include "core/shard/prebuilt_reshard.h"

namespace brindlow::core::reshard_internal {
namespace {

using Clock = std::chrono::steady_clock;

// Durations are kept as integer nanoseconds so that they fit the lanes' atomic counters.
int64_t Nanos(Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

// One unit of transfer: the records bound for target shard `target`, applied there as the segment
// named by segment_id.
struct Job {
  size_t target = 0;
  std::string segment_id;
  std::vector<PrebuiltANNRecord> records;
};

// One target's queue, workers and counters.
struct TargetLane {
  // The queue is bounded by depth, so the exporting thread waits in Push once a target's workers
  // fall that many jobs behind.
  explicit TargetLane(size_t depth) : jobs(depth) {}
  ClosableQueue<Job> jobs;
  std::vector<std::thread> workers;
  // These are atomic because several workers of the lane add to them at once; Trace reads them
  // only after every worker has joined.
  std::atomic<int64_t> queue_wait_ns{0}, transfer_ns{0}, transfer_jobs{0}, transfer_records{0};
};

class VersionedTransfer {
 public:
  VersionedTransfer(const ShardedService& target, size_t source_index, VectorService& source,
                    std::vector<uint64_t>& offsets, PrebuiltMigrationDeduper& deduper, const VersionedEnv& env)
      : target_(target),
        index_(source_index),
        source_(source),
        offsets_(offsets),
        deduper_(deduper),
        env_(env),
        pending_(target.shards().size()) {}

  // The steps run in order: read the options, build one lane per target, start the workers, run
  // the export on this thread, close the queues, and join the workers before collecting any error.
  Error Run() {
    const Clock::time_point started = Clock::now();
    // The caller hands over only sources whose role offers the export.
    ShardTransfer* transfer = source_.Transfer();
    if (transfer == nullptr) return Wrapped(Error::New(ErrorCode::kFailedPrecondition, "source offers no shard transfer"));
    // Defaults apply unless the source exports its own migration config, whose options then
    // replace them.
    options_ = DefaultPartitionOptions();
    if (transfer->Capabilities().Has(ShardTransferCapability::kMigrationConfig)) {
      // The directory it names is the source's own; jobs work in
      // temporary ones.
      Result<ANNMigrationConfig> config = transfer->PrebuiltANNMigrationConfig();
      if (!config.ok()) return Wrapped(config.error());
      options_ = config->options;
    }
    const size_t targets = target_.shards().size();
    same_node_.resize(targets);
    // Every lane exists before any worker starts, since a worker looks up its lane in lanes_ by
    // target index.
    lanes_.reserve(targets);
    for (size_t t = 0; t < targets; t++) {
      same_node_[t] = SameDataNode(source_, *target_.shards()[t].service);
      lanes_.push_back(std::make_unique<TargetLane>(static_cast<size_t>(env_.settings.queue_depth)));
    }
    for (size_t t = 0; t < targets; t++) {
      for (int64_t w = 0; w < env_.settings.workers; w++) {
        try {
          lanes_[t]->workers.emplace_back([this, t] { Work(t); });
        } catch (const std::system_error&) {
          break;  // fewer workers; with none, the exporting thread transfers
        }
      }
    }

    // Each export event is handled by OnEvent on this thread. An error returned from the callback
    // is given back in `exported`.
    Error exported = transfer->ExportANNState([this](const PrebuiltANNStateEvent& e) { return OnEvent(e); });
    // Closing every queue is what lets the workers' Pop loops end once the queues are drained.
    // Without it the joins below would never return.
    for (auto& lane : lanes_) lane->jobs.Close();
    for (auto& lane : lanes_) {
      for (std::thread& w : lane->workers) w.join();
    }
    // Both the export's error and the first worker error are reported, and either one fails the
    // run.
    if (Error err = Join({exported, TransferErr()}); !err.ok()) return Wrapped(err);
    // An export can succeed without ever sending a begin frame. That case is still a failure,
    // because no offset was recorded.
    if (!seen_begin_) return WrapText(ErrVersionedExportNoBegin, NoBeginText());
    if (env_.trace) Trace(started);
    return {};
  }

 private:
  std::string NoBeginText() const {
    return fmt::format("versioned ANN export source={} returned no begin frame", index_);
  }
  Error Wrapped(const Error& err) const {
    return WrapText(err, fmt::format("versioned ANN export source={}: {}", index_, err.message()));
  }
  Error TargetWrapped(size_t t, const Error& err) const {
    return WrapText(err, fmt::format("versioned ANN source={} target={}: {}", index_, t, err.message()));
  }

  Error OnEvent(const PrebuiltANNStateEvent& e) {
    switch (e.kind) {
      case PrebuiltANNStateEventKind::kBegin:
        seen_begin_ = true;
        // The source's offset is stored in the shared offsets vector at this source's index. Flush
        // builds every segment ID of this source from it.
        offsets_[index_] = e.delta_offset;
        return {};
      case PrebuiltANNStateEventKind::kSealedRecord:
      case PrebuiltANNStateEventKind::kTailRecord:
        return OnRecord(e.record);
      case PrebuiltANNStateEventKind::kEnd:
        if (!seen_begin_) return ErrVersionedExportMissingBegin;
        // The end frame flushes each target's partial batch, so records short of a full job still
        // get moved.
        for (size_t t = 0; t < pending_.size(); t++) {
          if (Error err = Flush(t); !err.ok()) return err;
        }
        return {};
      default:
        return {};
    }
  }

  Error OnRecord(const PrebuiltANNRecord& record) {
    if (!seen_begin_) return ErrVersionedExportMissingBegin;
    // A stray would be taken for its owner's copy, or refused as a
    // conflicting duplicate of it.
    if (env_.source_layout != nullptr && !env_.source_layout->Owns(index_, record.id)) return {};
    const size_t t = static_cast<size_t>(target_.ShardForID(record.id));
    // Records whose target shard is on the same data node as the source are not moved by this
    // transfer.
    if (same_node_[t]) return {};
    // The deduper is shared and may refuse a record. A refusal only skips the record, but an error
    // stops the export.
    Result<bool> accepted = deduper_.Accept(index_, record);
    if (!accepted.ok()) return accepted.error();
    if (!*accepted) return {};
    std::vector<PrebuiltANNRecord>& pending = pending_[t];
    // A buffer just emptied by Flush has no capacity, so it gets reserved again here.
    if (pending.capacity() == 0) pending.reserve(env_.job_records);
    pending.push_back(record);
    // With job_records at 100, the 100th buffered record for a target triggers a Flush. With
    // job_records at 0, every record is flushed at once.
    if (pending.size() < env_.job_records) return {};
    if (Error err = Flush(t); !err.ok()) return TargetWrapped(t, err);
    return {};
  }

  Error Flush(size_t t) {
    if (pending_[t].empty()) return {};
    // The sequence counts across all targets of this source and starts at 1. It keeps segment IDs
    // distinct even if two jobs share a target.
    sequence_++;
    Job job{t, VersionedSegmentID(offsets_[index_], index_, t, sequence_), std::move(pending_[t])};
    // The moved-from vector is reset to a known empty state before it is reused.
    pending_[t] = {};
    // After a worker failure no new jobs are made. The error goes back through OnEvent and ends
    // the export.
    if (Error err = TransferErr(); !err.ok()) return err;
    TargetLane& lane = *lanes_[t];
    if (lane.workers.empty()) {
      // No worker could start for this target: nobody would drain its
      // queue, so the job moves here.
      RunJob(std::move(job));
      return {};
    }
    const Clock::time_point waiting = Clock::now();
    lane.jobs.Push(std::move(job));
    // This measures how long the exporting thread was blocked in Push waiting for room in the
    // queue.
    lane.queue_wait_ns.fetch_add(Nanos(Clock::now() - waiting));
    return {};
  }

  void Work(size_t t) {
    while (std::optional<Job> job = lanes_[t]->jobs.Pop()) {
      // The worker keeps popping after a failure, so the queue keeps draining and the exporter
      // never waits on a queue that nobody empties.
      if (!TransferErr().ok()) continue;  // after a failure queued jobs are dropped
      RunJob(std::move(*job));
    }
  }

  void RunJob(Job job) {
    TargetLane& lane = *lanes_[job.target];
    const Clock::time_point started = Clock::now();
    // Each job works in its own fresh temporary directory, so concurrent jobs never share files.
    Result<std::string> dir = env_.fs->CreateUniqueDirectory(env_.temp_dir, kVersionedJobDirPrefix);
    if (!dir.ok()) {
      SetTransferErr(dir.error());
      return;
    }
    const std::vector<PrebuiltANNRecord>& records = job.records;
    // The replay borrows the job's records by reference, which is valid because `job` outlives the
    // transfer call below.
    PrebuiltANNReplay replay = [&records](const PrebuiltANNRecordVisitor& visit) -> Error {
      for (const PrebuiltANNRecord& r : records) {
        if (Error err = visit(r); !err.ok()) return err;
      }
      return {};
    };
    ShardTransfer* destination = target_.shards()[job.target].service->Transfer();
    Error err = destination == nullptr
                    ? Error::New(ErrorCode::kFailedPrecondition, "destination offers no shard transfer")
                    : env_.transfer(*dir, job.segment_id, options_, replay, *destination);
    // The job's files are of no use after the apply, failed or not.
    (void)env_.fs->RemoveAll(*dir);
    // The counters are updated whether the transfer failed or not.
    lane.transfer_ns.fetch_add(Nanos(Clock::now() - started));
    lane.transfer_jobs.fetch_add(1);
    lane.transfer_records.fetch_add(static_cast<int64_t>(records.size()));
    if (!err.ok()) SetTransferErr(TargetWrapped(job.target, err));
  }

  void SetTransferErr(Error err) {
    // Only the first error is kept; later ones are dropped.
    if (err.ok()) return;
    std::lock_guard lock(transfer_err_mu_);
    if (transfer_err_.ok()) transfer_err_ = std::move(err);
  }
  Error TransferErr() const {
    std::lock_guard lock(transfer_err_mu_);
    // A copy is returned under the lock, so callers on other threads never see a half-written
    // error.
    return transfer_err_;
  }

  void Trace(Clock::time_point started) const {
    const double total_ms = static_cast<double>(Nanos(Clock::now() - started)) / 1e6;
    for (size_t t = 0; t < lanes_.size(); t++) {
      const TargetLane& lane = *lanes_[t];
      // One line is printed per target. export_total_ms is the whole run of this source, so it
      // repeats on every line.
      std::fputs(fmt::format("RESHARD_VERSIONED source={} target={} jobs={} records={} queue_wait_ms={:.3f} "
                             "transfer_ms={:.3f} export_total_ms={:.3f} queue_depth={} workers={}\n",
                             index_, t, lane.transfer_jobs.load(), lane.transfer_records.load(),
                             static_cast<double>(lane.queue_wait_ns.load()) / 1e6,
                             static_cast<double>(lane.transfer_ns.load()) / 1e6, total_ms, env_.settings.queue_depth,
                             env_.settings.workers)
                     .c_str(),
                 stdout);
    }
    std::fflush(stdout);
  }

  const ShardedService& target_;
  const size_t index_;
  VectorService& source_;
  // This vector is shared, with one slot per source. This transfer writes only the slot at index_.
  std::vector<uint64_t>& offsets_;
  PrebuiltMigrationDeduper& deduper_;
  const VersionedEnv& env_;
  ann::Options options_;
  bool seen_begin_ = false;
  int64_t sequence_ = 0;  // jobs made for this source, over all targets
  std::vector<std::vector<PrebuiltANNRecord>> pending_;
  // Written only before the workers start, and read only on the exporting thread.
  std::vector<bool> same_node_;
  std::vector<std::unique_ptr<TargetLane>> lanes_;
  // Guards transfer_err_, which the exporting thread and every worker touch.
  mutable std::mutex transfer_err_mu_;
  Error transfer_err_;
};

}  // namespace

Error MigrateVersionedSourceSnapshot(const ShardedService& target, size_t source_index, VectorService& source,
                                     std::vector<uint64_t>& offsets, PrebuiltMigrationDeduper& deduper,
                                     const VersionedEnv& env) {
  VersionedTransfer transfer(target, source_index, source, offsets, deduper, env);
  return transfer.Run();
}

}  // namespace brindlow::core::reshard_internal
