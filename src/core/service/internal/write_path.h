// The write path of a shard: one batch type for double and single precision
// input, the record of what one write did, and the components (one per
// structure a write changes) that every ingest and delete goes through.
//
// A write runs in four phases under persist_mu_: Apply in list order (each
// component changes its structure and notes what it did in the record),
// Seal in list order (the steps that come after every structure took the
// write and may still fail), the WAL lines, then Commit in list order (the
// steps that come after the log and are never undone, and never fail). A
// failure before the log undoes the write in every component: Undo newest
// first, then AfterUndo oldest first, for the steps that need the others
// put back first. Each component undoes exactly what its record says it
// did, so the component that failed and those that never ran are undone
// alike. Lines that go in before (or alongside) the components are cut
// back out of the log when a component fails: a write that fails leaves
// nothing, in memory or on disk.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/service/service.h"

namespace brindlow::core {

// One ingest batch: the caller's rows of either precision, borrowed for the
// call, with the metadata that goes with them and the work done before
// persist_mu_.
class Service::WriteBatch {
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
};

// What PrepareVectors did ahead of the write: PrepareBatch's results, and
// the service they are valid for.
struct PreparedWork {
  const Service* owner = nullptr;
  std::vector<ann::BatchVector32> ann_rows;
  std::optional<WALBatchText> wal;
};

// What one write did, for its undo. IDs point into the caller's batch.
struct Service::WriteRecord {
  // ---- ingest ----
  std::vector<std::string_view> index_added;  // accepted by the index view, in order
  bool store_written = false;                 // a failing batch write may have stored part of it
  // Distinct IDs of the batch with the version the store held before.
  std::vector<std::pair<std::string_view, std::optional<index::Vector>>> written;
  // (ID, internal ID) pairs the main ANN stage touched.
  std::vector<std::pair<std::string_view, int64_t>> ann_touched;
  bool metric_ann_touched = false;  // the per-metric indexes took the batch

  // A persistent store's metadata or delete line went in before the
  // components.
  bool line_ahead = false;

  // ---- delete ----
  const index::Vector* deleted = nullptr;  // the stored version; set for a delete
  bool view_removed = false;
  bool store_removed = false;
  std::optional<int64_t> deleted_internal;  // the internal ID the delete found
  bool ann_removed = false;
  bool metric_ann_removed = false;  // the per-metric indexes let it go
};

// One structure of the shard as the write path sees it. Every operation is
// optional; persist_mu_ is held for all of them but Close.
class Service::Component {
 public:
  explicit Component(Service& s) : s_(s) {}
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

 protected:
  Service& s_;  // the shard the component is part of
};

}  // namespace brindlow::core
