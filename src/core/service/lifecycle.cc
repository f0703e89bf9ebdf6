// Restore at start, the snapshot-and-WAL policy, the ANN rebuild, Checkpoint
// and Close.
#include <cstdio>

#include "absl/strings/ascii.h"
#include "fmt/format.h"
#include "core/service/service.h"
#include "index/ann/ann_index.h"

namespace brindlow::core {

namespace {

bool IsBlank(std::string_view s) { return absl::StripAsciiWhitespace(absl::string_view(s.data(), s.size())).empty(); }

}  // namespace

// ---- restore ----------------------------------------------------------------

// A restore keeps every stored vector that can be addressed and computed
// with, whatever the current dimension limit: the limit applies to new input,
// and a start never deletes what was stored. Entries that cannot be served
// (no ID, no values, values that are not finite) are logged and passed over.
Error Service::restoreState() {
  if (usesPersistentVectorStore()) {
    // Persistent stores restore themselves; their index view and ANN
    // checkpoint are loaded here once those stores exist.
    persistOps_ = 0;
    return {};
  }
  if (Error err = loadSnapshot(); !err.ok()) return err;
  // The metadata sidecar is loaded here, before the WAL, once metadata exists.
  bool replayed = false;
  if (Error err = replayWAL(&replayed); !err.ok()) return err;
  // Without WAL lines the fresh snapshot would repeat the one just read.
  if (replayed) {
    if (Error err = saveSnapshot(); !err.ok()) return err;
    if (Error err = truncateWAL(); !err.ok()) return err;
  }
  persistOps_ = 0;
  return {};
}

Error Service::loadSnapshot() {
  auto snapshot = persistence_->LoadSnapshot();
  if (!snapshot.ok()) return snapshot.error();
  int64_t skipped = 0;
  for (auto& [id, values] : *snapshot) {
    if (IsBlank(id) || values.empty() || !AllFiniteForFloat32(values)) {
      skipped++;
      continue;
    }
    index::Vector v{id, std::move(values), {}};
    if (Error err = vectorStore_->UpsertVector(v); !err.ok()) return err;
    if (Error err = index_->AddVector(v); err && !err.Is(index::ErrVectorExists)) return err;
    restoredFromSnapshot_++;
  }
  if (skipped > 0) {
    fmt::print(stderr, "vector service: restore passed over {} snapshot entries without an ID or finite values\n",
               skipped);
  }
  return {};
}

Error Service::applyWALOp(walOp& op) {
  if (op.Op == "upsert") {
    if (IsBlank(op.ID) || op.Values.empty()) return errSkipWALOp;
    if (!AllFiniteForFloat32(op.Values)) {
      fmt::print(stderr, "vector service: WAL upsert of {:?} with values that are not finite passed over\n", op.ID);
      return errSkipWALOp;
    }
    index::Vector v{std::move(op.ID), std::move(op.Values), {}};
    if (Error err = vectorStore_->UpsertVector(v); !err.ok()) return err;
    Error err = index_->AddVector(v);
    if (err.Is(index::ErrVectorExists)) {
      // The last line for an ID wins.
      (void)index_->DeleteVector(v.ID);
      (void)index_->AddVector(v);
    } else if (err) {
      return err;
    }
    return {};
  }
  if (op.Op == "delete") {
    if (IsBlank(op.ID)) return errSkipWALOp;
    // Everything the live delete removes; its metadata and text entries
    // join here once they exist.
    (void)vectorStore_->DeleteVector(op.ID);
    (void)index_->DeleteVector(op.ID);
    (void)removeID(op.ID);
    return {};
  }
  // "metadata" and "metadata_batch" apply here once metadata exists; any
  // other operation is ignored.
  return {};
}

// The graph is built once, after the replay, from the index view: the same
// result as inserting during the snapshot load and rebuilding after. The
// main index is still empty at this point, so it is filled in place unless
// a builder has to see the vectors.
Error Service::replayWAL(bool* replayed) {
  *replayed = false;
  Error err = persistence_->ReplayWAL([&](walOp& op) {
    *replayed = true;
    return applyWALOp(op);
  });
  if (err) return err;
  if (!*replayed && restoredFromSnapshot_ == 0) return {};
  std::shared_ptr<ann::ANNIndex> current = currentANNIndex();
  if (!annBuilder_ && current->Stats().Nodes == 0) return fillANNIndex(*current);
  rebuildANNLocked();
  return {};
}

// ---- ANN rebuild --------------------------------------------------------------

// Inserts every vector of the index view into idx under its internal ID.
// Insert errors are passed over; an ID that cannot be mapped stops the fill.
Error Service::fillANNIndex(ann::ANNIndex& idx) {
  Error idErr;
  auto* graph = dynamic_cast<ann::AnnIndex*>(&idx);
  auto* ranger = dynamic_cast<index::Ranger32*>(index_.get());
  if (graph != nullptr && ranger != nullptr) {
    // The graph takes the view's float32 lists as they are: no copies.
    ranger->RangeVectors32([&](std::string_view id, std::span<const float> values) {
      auto internal = assignID(id);
      if (!internal.ok()) {
        idErr = internal.error();
        return false;
      }
      (void)graph->AddVector32(*internal, values);
      return true;
    });
    return idErr;
  }
  index_->RangeVectors([&](const index::Vector& v) {
    auto internal = assignID(v.ID);
    if (!internal.ok()) {
      idErr = internal.error();
      return false;
    }
    (void)idx.AddVector(*internal, v.Values);
    return true;
  });
  return idErr;
}

void Service::rebuildANNLocked() {
  std::shared_ptr<ann::ANNIndex> fresh;
  bool builderActive = false;
  if (annBuilder_) {
    auto built = annBuilder_(index_->ListVectors());
    if (built.ok() && *built) {
      fresh = std::move(*built);
      builderActive = true;
    }
  }
  if (!fresh) fresh = newDefaultANNIndex();

  if (!annBuilder_ || fresh->Stats().Nodes == 0) {
    if (Error err = fillANNIndex(*fresh); !err.ok()) {
      fmt::print(stderr, "vector service: ANN rebuild stopped, the old index stays: {}\n", err.message());
      if (auto* closer = dynamic_cast<ann::Closer*>(fresh.get())) (void)closer->Close();
      return;
    }
  }

  std::shared_ptr<ann::ANNIndex> old;
  {
    std::unique_lock lock(annMu_);
    old = std::exchange(annIndex_, std::move(fresh));
    annBuilderActive_ = builderActive;
  }
  if (auto* closer = dynamic_cast<ann::Closer*>(old.get())) (void)closer->Close();
}

void Service::maybeCompactANNAfterDeleteLocked() {
  ann::Stats st = currentANNIndex()->Stats();
  if (st.Deleted >= 1024 && st.Nodes != 0 &&
      static_cast<double>(st.Deleted) / static_cast<double>(st.Nodes) >= 0.25) {
    rebuildANNLocked();
  }
}

// ---- WAL and snapshot ------------------------------------------------------------

Error Service::appendWALBatch(const std::vector<walOp>& ops) {
  if (ops.empty() || usesPersistentVectorStore()) return {};
  if (auto* batch = dynamic_cast<WALBatchAppender*>(persistence_.get())) return batch->AppendWALBatch(ops);
  for (const walOp& op : ops) {
    if (Error err = persistence_->AppendWAL(op); !err.ok()) return err;
  }
  return {};
}

Error Service::saveSnapshot() {
  if (usesPersistentVectorStore()) return {};
  return persistence_->SaveSnapshot(vectorStore_->ListVectors());
}

Error Service::truncateWAL() {
  if (usesPersistentVectorStore()) return {};
  return persistence_->TruncateWAL();
}

Error Service::maybeSnapshot() {
  if (usesPersistentVectorStore()) {
    persistOps_ = 0;
    return {};
  }
  persistOps_++;
  if (persistOps_ < snapshotEvery_) return {};
  if (Error err = syncPersistence(); !err.ok()) return err;
  // The backend makes the snapshot durable before it returns, so the WAL
  // may be emptied right after.
  if (Error err = saveSnapshot(); !err.ok()) return err;
  if (Error err = truncateWAL(); !err.ok()) return err;
  persistOps_ = 0;
  return {};
}

Error Service::syncPersistence() {
  // The metadata sidecar is written here first once metadata exists.
  if (auto* syncer = dynamic_cast<WALSyncer*>(persistence_.get())) return syncer->Sync();
  return {};
}

// ---- checkpoint and close ------------------------------------------------------

Error Service::Checkpoint() {
  std::lock_guard lock(persistMu_);
  if (Error err = syncPersistence(); !err.ok()) return err;
  // The ANN checkpoint of a segmented service is written here once the
  // segment store exists; for every other service there is nothing to save.
  annCheckpointDirty_ = false;
  return {};
}

Error Service::Close() { return close(true); }

Error Service::CloseRetired() { return close(false); }

Error Service::close(bool writeANNCheckpoint) {
  std::lock_guard lock(closeMu_);
  if (closed_) return closeErr_;
  closed_ = true;

  Error syncErr = syncPersistence();
  // The ANN checkpoint (segmented services only) is written here when
  // writeANNCheckpoint is set and the index changed since the last one.
  Error checkpointErr;
  if (writeANNCheckpoint && annCheckpointDirty_) annCheckpointDirty_ = false;
  Error annErr;
  if (auto* closer = dynamic_cast<ann::Closer*>(currentANNIndex().get())) annErr = closer->Close();
  Error metricErr;  // per-metric indexes close here once they exist
  Error resolverErr;  // an on-disk resolver closes here once it exists
  Error storeErr;
  if (auto* closer = dynamic_cast<ClosableVectorStore*>(vectorStore_.get())) storeErr = closer->Close();

  closeErr_ = Join({syncErr, annErr, metricErr, checkpointErr, resolverErr, storeErr});
  return closeErr_;
}

}  // namespace brindlow::core
