// The write path's restore at start and its snapshot-and-WAL policy.
#include <algorithm>
#include <mutex>

#include "base/finite.h"
#include "base/strings.h"
#include "core/service/internal/ann_part.h"
#include "core/service/internal/metadata_part.h"
#include "core/service/internal/store_part.h"
#include "core/service/internal/write_path.h"
#include "core/service/shard.h"
#include "fmt/format.h"

namespace brindlow::core {

// ---- restore ----------------------------------------------------------------

// Entries that cannot be served (no ID, no values, values that are not
// finite) are logged and passed over. A vector above a lowered dimension
// limit fails the start, naming where it lies, since serving it would
// exceed the limit and dropping it would lose what was stored.
Error WritePath::Restore() {
  if (store_.persistent()) {
    if (Error err = ann_.RestoreFromStore(); !err.ok()) return err;
    persist_ops_ = 0;
    return RestorePersistentMetadata();
  }
  if (Error err = LoadSnapshot(); !err.ok()) return err;
  // Before the WAL, so that its metadata lines apply on top of the sidecar.
  if (Error err = metadata_.LoadSidecar(); !err.ok()) return err;
  bool replayed = false;
  if (Error err = ReplayWAL(&replayed); !err.ok()) return err;
  persist_ops_ = 0;
  // Without WAL lines the fresh snapshot would repeat the one just read. A
  // snapshot that cannot be written (a full disk) does not stop the start:
  // the WAL keeps its lines and the first write tries again.
  if (replayed) {
    SnapshotAndTruncate();  // the sidecar first
  } else if (!core_.settings.snapshot_path.empty()) {
    // The sidecar is written at every start; failing, it loses nothing:
    // the file still holds what was just loaded.
    if (Error err = metadata_.WriteSidecar(false); !err.ok()) {
      fmt::print(stderr, "vector service: metadata sidecar not written at start: {}\n", err.message());
    }
  }
  return {};
}

// The members go into the store as the reader hands them over, so the
// snapshot is never held whole beside the store.
Error WritePath::LoadSnapshot() {
  int64_t skipped = 0;
  index::Vector v;  // keeps its capacity from one member to the next
  const ShardSettings& settings = core_.settings;
  Error err = core_.log.backend().VisitSnapshot([&](std::string_view id, std::span<const double> values) -> Error {
    if (IsAsciiBlank(id) || values.empty() || !AllFiniteAsFloat32(values)) {
      skipped++;
      return {};
    }
    if (Error err = settings.RestoredDimError(settings.snapshot_path, id, values.size()); !err.ok()) return err;
    v.id.assign(id);
    v.values.assign(values.begin(), values.end());
    // A repeated member: the later one is the snapshot's, in the view as in
    // the store, counted once.
    bool repeated = false;
    if (Error err = ReplayUpsert(v, &repeated); !err.ok()) return err;
    if (!repeated) restored_from_snapshot_++;
    return {};
  });
  if (!err.ok()) return err;
  if (skipped > 0) {
    fmt::print(stderr, "vector service: restore passed over {} snapshot entries without an ID or finite values\n",
               skipped);
  }
  return {};
}

Result<WALReplayAction> WritePath::ApplyWALOp(WALOp& op) {
  if (op.op == "upsert") {
    if (IsAsciiBlank(op.id) || op.values.empty()) return WALReplayAction::kSkip;
    if (!AllFiniteAsFloat32(op.values)) {
      fmt::print(stderr, "vector service: WAL upsert of {:?} with values that are not finite passed over\n", op.id);
      return WALReplayAction::kSkip;
    }
    const ShardSettings& settings = core_.settings;
    if (Error err = settings.RestoredDimError(settings.wal_path, op.id, op.values.size()); !err.ok()) return err;
    index::Vector v{std::move(op.id), std::move(op.values), {}};
    // The last line for an ID wins.
    bool repeated = false;
    if (Error err = ReplayUpsert(v, &repeated); !err.ok()) return err;
    return WALReplayAction::kApplied;
  }
  if (op.op == "delete") {
    if (IsAsciiBlank(op.id)) return WALReplayAction::kSkip;
    // Everything the live delete removes, metadata and text included.
    ReplayDelete(op);
    return WALReplayAction::kApplied;
  }
  // "metadata" and "metadata_batch"; any other operation is ignored.
  return metadata_.ApplyWALOp(op);
}

Error WritePath::ReplayWAL(bool* replayed) {
  *replayed = false;
  Error err = core_.log.backend().ReplayWAL([&](WALOp& op) {
    *replayed = true;
    return ApplyWALOp(op);
  });
  if (!err.ok()) return err;
  if (!*replayed && restored_from_snapshot_ == 0) return {};
  for (Component* c : core_.components) {
    if (Error err = c->Restored(); !err.ok()) return err;
  }
  return {};
}

Error WritePath::ReplayUpsert(const index::Vector& v, bool* repeated) {
  for (Component* c : core_.components) {
    if (Error err = c->ReplayUpsert(v, repeated); !err.ok()) return err;
  }
  return {};
}

void WritePath::ReplayDelete(const WALOp& op) {
  for (Component* c : core_.components) c->ReplayDelete(op);
}

// The store holds the truth about vectors, so only the metadata effect of
// each line is replayed: a "delete" drops metadata and never a vector.
// Then the sidecar takes it all and the WAL is emptied; as with the memory
// store's snapshot, a failure there does not stop the start (the WAL keeps
// its lines).
Error WritePath::RestorePersistentMetadata() {
  if (Error err = metadata_.LoadSidecar(); !err.ok()) return err;
  if (core_.settings.snapshot_path.empty()) return {};
  Error err = core_.log.backend().ReplayWAL([&](WALOp& op) -> Result<WALReplayAction> {
    if (op.op == "upsert") return WALReplayAction::kSkip;
    return metadata_.ApplyWALOp(op);
  });
  if (!err.ok()) return err;
  SnapshotAndTruncate();
  return {};
}

// ---- WAL and snapshot ------------------------------------------------------------

Error WritePath::SaveSnapshot() {
  if (store_.persistent()) return {};
  VectorStore& store = store_.store();
  PersistenceBackend& log = core_.log.backend();
  // Straight from the store's ordered walk when it offers one: the values
  // are widened one vector at a time rather than copied whole.
  if (store.Capabilities().Has(StoreCapability::kRangeByID32)) {
    return log.SaveSnapshot([&store](SnapshotSink& sink) {
      Error sink_err;
      Error err = store.RangeVectorsByID32([&](std::string_view id, std::span<const float> values) {
        sink_err = sink.Add32(id, values);
        return sink_err.ok();
      });
      return sink_err.ok() ? err : sink_err;
    });
  }
  const std::vector<index::Vector> vectors = store.ListVectors();
  return log.SaveSnapshot(SnapshotOf(vectors));
}

Error WritePath::TruncateWAL() {
  if (store_.persistent()) return {};
  return core_.log.backend().TruncateWAL();
}

void WritePath::MaybeSnapshot() {
  // A persistent store has only the sidecar to write (which also empties
  // the metadata lines of the WAL), and nothing without a snapshot path.
  if (store_.persistent() && core_.settings.snapshot_path.empty()) {
    persist_ops_ = 0;
    return;
  }
  persist_ops_++;
  if (persist_ops_ < core_.settings.snapshot_every) return;
  SnapshotAndTruncate();
}

// The write that got here is in the WAL already, so it has succeeded
// whatever happens now: a failure is logged and reported as the shard's
// persistence health, the WAL keeps its lines, and the count stays due so
// the next write call tries again.
void WritePath::SnapshotAndTruncate() {
  Error err = SyncPersistence();
  // The backend makes the snapshot durable before it returns, so the WAL
  // may be emptied right after.
  if (err.ok()) err = SaveSnapshot();
  if (err.ok()) err = TruncateWAL();
  if (err.ok()) {
    persist_ops_ = 0;
    // The snapshot holds what the memory held, owed lines included.
    owed_.clear();
  } else {
    persist_ops_ = std::max<int64_t>(persist_ops_, core_.settings.snapshot_every);
    fmt::print(stderr, "vector service: snapshot failed, the WAL keeps its records: {}\n", err.message());
  }
  core_.health.NoteSnapshot(err);
}

Error WritePath::SyncPersistence() {
  if (!core_.settings.snapshot_path.empty()) {
    if (Error err = metadata_.LoadSidecar(); !err.ok()) return err;
    if (Error err = metadata_.WriteSidecar(store_.persistent()); !err.ok()) return err;
  }
  return core_.log.backend().Sync();
}

}  // namespace brindlow::core
