// The write path of a shard: one batch type for double and single precision
// input, the record of what one write did, the components (one per
// structure a write changes, each a part that owns its structure) and the
// protocol that runs every ingest and delete through them, restores them
// at start and keeps them durable.
//
// A write runs in four phases under the core's write lock: Apply in list
// order (each component changes its structure and notes what it did in the
// record), Seal in list order (the steps that come after every structure
// took the write and may still fail), the WAL lines, then Commit in list
// order (the steps that come after the log and are never undone, and never
// fail). A failure before the log undoes the write in every component: Undo
// newest first, then AfterUndo oldest first, for the steps that need the
// others put back first. Each component undoes exactly what its record says
// it did, so the component that failed and those that never ran are undone
// alike. Lines that go in before (or alongside) the components are cut back
// out of the log when a component fails: a write that fails leaves nothing,
// in memory or on disk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "base/result.h"
#include "core/service/internal/shard_core.h"
#include "core/service/vector_service.h"
#include "core/storage/persistence.h"
#include "core/vector_batch.h"
#include "index/ann/ann_types.h"
#include "index/vector.h"

namespace brindlow::core {

using Metadata = std::map<std::string, std::string>;

class StorePart;
class ANNPart;
class MetadataPart;

// One ingest batch: the caller's rows of either precision, borrowed for the
// call, with the metadata that goes with them and the work done before the
// write lock.
class WriteBatch {
 public:
  explicit WriteBatch(const std::vector<index::Vector>& vectors) : wide_(&vectors) {}
  WriteBatch(const std::vector<VectorBatch32>& vectors, bool staged) : narrow_(&vectors), staged_(staged) {}

  size_t size() const { return wide_ != nullptr ? wide_->size() : narrow_->size(); }
  std::string_view id(size_t i) const { return wide_ != nullptr ? (*wide_)[i].id : (*narrow_)[i].id; }
  bool float32() const { return narrow_ != nullptr; }
  const std::vector<index::Vector>& wide() const { return *wide_; }
  const std::vector<VectorBatch32>& narrow() const { return *narrow_; }
  // Float32 input: publish the batch to the main ANN index as prebuilt
  // segments.
  bool staged() const { return staged_; }
  // Vectors stored for a prebuilt graph that is published later: the main
  // ANN index is left alone and the per-metric indexes are dropped rather
  // than fed.
  void SetPrebuiltStaging() { prebuilt_staging_ = true; }
  bool prebuilt_staging() const { return prebuilt_staging_; }

  // The metadata of each vector (same length), logged as one
  // "metadata_batch" line, or of the single vector as one "metadata" line.
  void SetMetadata(std::span<const Metadata> metadata, bool as_batch) {
    metadata_ = metadata;
    has_metadata_ = true;
    metadata_batch_ = as_batch;
  }
  bool has_metadata() const { return has_metadata_; }
  std::span<const Metadata> metadata() const { return metadata_; }
  bool metadata_batch() const { return metadata_batch_; }

  // A batch of changes (WritePath::WriteChanges): its vectors replace what
  // their IDs hold, metadata whole, and removals (IDs the store holds, none
  // of them among the vectors) are deleted in the same write.
  void SetChanges(std::span<const std::string> removals) {
    changes_ = true;
    removals_ = removals;
  }
  bool changes() const { return changes_; }
  std::span<const std::string> removals() const { return removals_; }

  // Set by PrepareBatch: the values narrowed for the main ANN index
  // (double input; internal IDs set under the lock) and the WAL text when
  // the backend appends text.
  std::vector<ann::BatchVector32> ann_rows;
  std::optional<WALBatchText> wal;

 private:
  const std::vector<index::Vector>* wide_ = nullptr;
  const std::vector<VectorBatch32>* narrow_ = nullptr;
  bool staged_ = false;
  bool prebuilt_staging_ = false;
  std::span<const Metadata> metadata_;
  bool has_metadata_ = false;
  bool metadata_batch_ = false;
  bool changes_ = false;
  std::span<const std::string> removals_;
};

class WritePath;

// What PrepareVectors did ahead of the write: PrepareBatch's results, and
// the write path they are valid for.
struct PreparedWork {
  const WritePath* owner = nullptr;
  std::vector<ann::BatchVector32> ann_rows;
  std::optional<WALBatchText> wal;
};

// What one write did, for its undo. IDs point into the caller's batch.
struct WriteRecord {
  // ---- ingest ----
  std::vector<std::string_view> index_added;  // accepted by the index view, in order
  bool store_written = false;                 // a failing batch write may have stored part of it
  // Distinct IDs of the batch (and of a batch of changes' removals) with
  // the version the store held before.
  std::vector<std::pair<std::string_view, std::optional<index::Vector>>> written;
  // (ID, internal ID) pairs the main ANN stage touched.
  std::vector<std::pair<std::string_view, int64_t>> ann_touched;
  bool metric_ann_touched = false;  // the per-metric indexes took the batch

  // A persistent store's metadata or delete line went in before the
  // components.
  bool line_ahead = false;

  // ---- a batch of changes ----
  std::vector<std::string_view> view_cleared;  // held IDs the view let go before the vectors went in
  // The removals with the internal IDs the resolver had for them.
  std::vector<std::pair<std::string_view, int64_t>> removed_internal;
  bool ann_removed_batch = false;         // the main ANN index let the removals go
  bool metric_ann_removed_batch = false;  // the per-metric indexes let them go
  // A batch of changes stands though the disk refused it (the memory
  // store's log lines, a persistent store's files or its metadata lines):
  // owed to the disk (WritePath::PayOwedLocked), and this is the answer.
  Error owed;

  // ---- delete ----
  const index::Vector* deleted = nullptr;  // the stored version; set for a delete
  bool view_removed = false;
  bool store_removed = false;
  std::optional<int64_t> deleted_internal;  // the internal ID the delete found
  bool ann_removed = false;
  bool metric_ann_removed = false;  // the per-metric indexes let it go
};

// The version the store held of each ID before a write; null for a new ID.
class PreviousVersions {
 public:
  explicit PreviousVersions(const std::vector<std::pair<std::string_view, std::optional<index::Vector>>>& written) {
    for (const auto& [id, prev] : written) {
      if (prev) map_[id] = &*prev;
    }
  }
  const index::Vector* Of(std::string_view id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
  }

 private:
  absl::flat_hash_map<std::string_view, const index::Vector*> map_;
};

// One structure of the shard as the write path sees it. Every operation is
// optional; the write lock is held for all of them but Close.
class Component {
 public:
  virtual ~Component() = default;

  virtual Error Apply(WriteBatch& batch, WriteRecord& rec) { return {}; }
  virtual Error ApplyDelete(WriteRecord& rec) { return {}; }
  // batch is null for a delete.
  virtual Error Seal(const WriteBatch* batch, WriteRecord& rec) { return {}; }
  virtual void Undo(const WriteRecord& rec) {}
  virtual void AfterUndo(const WriteRecord& rec) {}
  // An error is the call's answer; the write stays.
  virtual Error Commit(const WriteBatch* batch, WriteRecord& rec) { return {}; }

  // Restore of a memory store: each snapshot member and WAL "upsert" line,
  // each WAL "delete" line (errors passed over: the line may name a vector
  // the snapshot lacks), then, once all are in, Restored for the structures
  // built from the others.
  // *repeated is set when the ID was restored before (the later version
  // wins).
  virtual Error ReplayUpsert(const index::Vector& v, bool* repeated) { return {}; }
  virtual void ReplayDelete(const WALOp& op) {}
  virtual Error Restored() { return {}; }

  // Once, at close; write_checkpoint asks for the ANN checkpoint of a
  // shard that stays. Errors are added to errs in the order they happen.
  virtual void Close(bool write_checkpoint, std::vector<Error>& errs) {}
};

// The protocol over the core's components: the ingest and delete entry
// points, the steps of one write and of a write group, the log lines, the
// snapshot policy, and the restore at start.
class WritePath {
 public:
  WritePath(ShardCore& core, StorePart& store, ANNPart& ann, MetadataPart& metadata)
      : core_(core), store_(store), ann_(ann), metadata_(metadata) {}
  WritePath(const WritePath&) = delete;
  WritePath& operator=(const WritePath&) = delete;

  // ---- the entry points (ingest.cc) ----
  Error AddVectors(const std::vector<index::Vector>& vectors);
  Error AddVectorWithMetadata(const std::string& id, const std::vector<double>& values, const Metadata& metadata);
  Error AddVectorsWithMetadata(const std::vector<index::Vector>& vectors, const std::vector<Metadata>& metadata);
  // PrepareBatch ahead of the write; a batch prepared by another shard is
  // prepared again at its write.
  Result<PreparedVectors> PrepareVectors(std::vector<index::Vector> vectors, std::vector<Metadata> metadata);
  Error AddPreparedVectors(PreparedVectors& prepared);
  // The float32 ingest; staged publishes the batch as prebuilt segments.
  // A store that takes float32 batches gets them without a double copy.
  Error IngestFloat32(const std::vector<VectorBatch32>& vectors, bool staged);
  Error Delete(const std::string& id);
  // VectorService::WriteChanges: one write through every component, its
  // store write one call (StoreCapability::kBatchChange) and its log lines
  // one append. A disk that refuses the store's write or the lines leaves
  // the change standing for reads (the memory store's arena, or a
  // persistent store's OwedChangesStore) and owed to the disk.
  Error WriteChanges(std::span<const VectorChange> changes);

  // Checks a batch and does the work that depends on no state (the values
  // narrowed for the main ANN index, the WAL text); before the write lock.
  Error PrepareBatch(WriteBatch& batch) const;
  // The batch through every component, then its WAL lines; write lock
  // held. The snapshot policy is the caller's.
  Error IngestLocked(WriteBatch& batch);
  // Every component undoes what rec says it did; write lock held.
  void UndoLocked(const WriteRecord& rec);

  // ---- the snapshot policy (lifecycle.cc) ----
  // After a write call whose WAL append succeeded: snapshots when one is
  // due. Write lock held.
  void MaybeSnapshot();
  // The sidecar written (with the persistent store's WAL emptied of the
  // lines it now holds) and the log synced.
  Error SyncPersistence();

  // ---- restore (lifecycle.cc) ----
  // A restore keeps every stored vector that can be addressed and computed
  // with; the dimension limit holds for what was stored as for new input.
  Error Restore();
  // Vectors the start loaded from the snapshot.
  int64_t restored_from_snapshot() const { return restored_from_snapshot_; }

 private:
  // A write waiting in the queue: an ingest batch, or the delete of *id.
  struct GroupWrite;

  Error ValidateVector(std::string_view id, size_t dims, std::span<const double> values) const;
  Error ValidateVector32(std::string_view id, std::span<const float> values) const;
  // The refusal of metadata whose count is not the batch's.
  static Error CheckMetadataCount(size_t vectors, size_t metadata);
  // A prepared batch's write, its snapshot policy included: in a write
  // group when groupable and the shard groups writes, else under the
  // write lock. The batch's WAL text is spent after it.
  Error WritePrepared(WriteBatch& batch, bool groupable);

  // ---- the steps (write_path.cc) ----
  // Runs a prepared write (an ingest batch, or rec.deleted) through the
  // components in order, logs it, and commits it; a failure before the log
  // is undone in every component. *logged tells whether the log took it.
  Error WriteLocked(WriteBatch* batch, WriteRecord& rec, bool* logged);
  // Through the components and into the log (undone in every component
  // when any of that fails).
  Error StageLocked(WriteBatch* batch, WriteRecord& rec);
  Error CommitLocked(const WriteBatch* batch, WriteRecord& rec);
  // Whether ingest and delete go through the write queue: the memory
  // store, whose WAL flush a group of writes can share. A persistent store
  // writes its own files within the write.
  bool GroupsWrites() const;
  // Runs an ingest batch (or, with batch null, the delete of *id) as part
  // of a write group and returns its answer (the snapshot policy
  // included): a write returns once the flush that covers its lines is
  // done, and fails when that flush fails.
  Error WriteInGroup(WriteBatch* batch, const std::string* id);
  // The leader's part: every write of the group in order, under the write
  // lock.
  void RunWriteGroup(std::span<WriteQueue::Entry* const> group);
  // The WAL lines of a write; nothing for a persistent store or a float32
  // batch.
  // A memory store's batch of changes whose lines the log refuses keeps
  // them owed (rec.owed) instead of failing.
  Error LogWrite(const WriteBatch* batch, WriteRecord& rec);
  // Whether a batch's WAL text is written (and flushed) on the log helper
  // while the components take the batch: a large text, and a backend
  // that can take the append back should a component fail.
  bool LogsAlongside(const WriteBatch& batch) const;
  // The WAL lines of a write's metadata: "delete" for a delete (and for
  // each removal of a batch of changes), "metadata" for one vector's,
  // "metadata_batch" for a batch's; none for a batch without.
  std::vector<WALOp> MetadataLines(const WriteBatch* batch, const WriteRecord& rec) const;
  // Metadata lines go to the WAL for the memory store, and for a
  // persistent store when a sidecar exists to fold them into.
  bool LogsMetadata() const;
  // The lines a persistent store logs for a write: MetadataLines when it
  // logs metadata at all.
  std::vector<WALOp> PersistentLines(const WriteBatch* batch, const WriteRecord& rec) const;
  // Writes what a batch of changes left owed (the store's part, then the
  // log lines); write lock held, and no WAL group open. Its failure is the
  // answer of the write that asked, which changes nothing.
  Error PayOwedLocked();
  // Whether a persistent store's line goes in before the components: the
  // backend can cut it back should they fail.
  bool LogsLinesAhead() const;

  // ---- persistence (lifecycle.cc) ----
  Error SaveSnapshot();
  Error TruncateWAL();
  void SnapshotAndTruncate();

  // ---- restore (lifecycle.cc) ----
  Error LoadSnapshot();
  Error ReplayWAL(bool* replayed);
  Result<WALReplayAction> ApplyWALOp(WALOp& op);
  // A snapshot member or WAL line through every component.
  Error ReplayUpsert(const index::Vector& v, bool* repeated);
  void ReplayDelete(const WALOp& op);
  // Persistent store: sidecar, metadata lines of the WAL over it, fresh
  // sidecar, empty WAL.
  Error RestorePersistentMetadata();

  ShardCore& core_;
  StorePart& store_;
  ANNPart& ann_;
  MetadataPart& metadata_;
  int64_t persist_ops_ = 0;  // write calls since the last snapshot; guarded by the write lock
  // The lines of a batch of changes that the log refused; the change
  // stands for reads. Guarded by the write lock.
  std::vector<WALOp> owed_;
  int64_t restored_from_snapshot_ = 0;
};

}  // namespace brindlow::core
