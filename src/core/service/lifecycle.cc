// Restore at start, the snapshot-and-WAL policy, the ANN rebuild, Checkpoint
// and Close.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/file_util.h"
#include "base/strings.h"
#include "fmt/format.h"
#include "core/service/service.h"
#include "core/service/internal/write_path.h"

namespace brindlow::core {

namespace {

// Fills an index in chunks of one batch insert each. A chunk the index
// refuses is inserted again vector by vector, so that only the vector it
// refuses is left out (the ones before it are replaced by themselves).
class ChunkedFill {
 public:
  ChunkedFill(ann::ApproximateIndex& idx, size_t chunk_size) : idx_(idx), chunk_size_(chunk_size) {}

  void Add(int64_t id, std::span<const float> values) {
    if (used_ == chunk_.size()) chunk_.emplace_back();  // entries keep their storage between chunks
    chunk_[used_].id = id;
    chunk_[used_].values.assign(values.begin(), values.end());
    if (++used_ == chunk_size_) Flush();
  }

  void Flush() {
    const std::span<const ann::BatchVector32> chunk = std::span(chunk_).first(used_);
    used_ = 0;
    if (chunk.empty() || idx_.AddBatch32(chunk).ok()) return;
    for (const ann::BatchVector32& v : chunk) (void)idx_.AddVector32(v.id, v.values);
  }

 private:
  ann::ApproximateIndex& idx_;
  const size_t chunk_size_;
  std::vector<ann::BatchVector32> chunk_;
  size_t used_ = 0;
};

}  // namespace

// ---- restore ----------------------------------------------------------------

// A restore keeps every stored vector that can be addressed and computed
// with. Entries that cannot be served (no ID, no values, values that are not
// finite) are logged and passed over. The dimension limit holds for what was
// stored as for new input: a vector above a lowered limit fails the start,
// naming where it lies, since serving it would exceed the limit and
// dropping it would lose what was stored.
Error Service::RestoreState() {
  if (UsesPersistentVectorStore()) {
    if (Error err = LoadVectorStoreState(); !err.ok()) return err;
    persist_ops_ = 0;
    return RestorePersistentMetadata();
  }
  if (Error err = LoadSnapshot(); !err.ok()) return err;
  // Before the WAL, so that its metadata lines apply on top of the sidecar.
  if (Error err = LoadMetadataSidecar(); !err.ok()) return err;
  bool replayed = false;
  if (Error err = ReplayWAL(&replayed); !err.ok()) return err;
  persist_ops_ = 0;
  // Without WAL lines the fresh snapshot would repeat the one just read. A
  // snapshot that cannot be written (a full disk) does not stop the start:
  // the WAL keeps its lines and the first write tries again.
  if (replayed) {
    SnapshotAndTruncate();  // the sidecar first
  } else if (!snapshot_path_.empty()) {
    // The sidecar is written at every start; failing, it loses nothing:
    // the file still holds what was just loaded.
    std::shared_lock lock(metadata_mu_);
    if (Error err = PersistMetadataLocked(); !err.ok()) {
      fmt::print(stderr, "vector service: metadata sidecar not written at start: {}\n", err.message());
    }
  }
  return {};
}

// A persistent store holds the vectors already; the index view and the main
// ANN index are filled from it, unless a segment-store service installs its
// ANN checkpoint (its index view reads the store, so nothing else needs
// filling). A vector the store cannot read fails the start rather than
// leaving a service that quietly lacks it.
Error Service::LoadVectorStoreState() {
  // The pairs of a checkpoint that cannot be installed (the store changed
  // since it was written, a crash after later writes) still name the
  // internal IDs of the vectors it saw: the rebuild keeps them, so that a
  // prebuilt segment catalogued before stays mapped at its graph's IDs.
  std::vector<IDResolverEntry> kept;
  Result<CheckpointLoad> loaded = LoadANNCheckpointFromStore(&kept);
  if (!loaded.ok()) return loaded.error();
  const CheckpointLoad first = *loaded;
  if (first == CheckpointLoad::kLoaded) return {};
  // Saved locations that disagree with the checkpoint may be the ones at
  // fault: rebuilt from the segments, the checkpoint is tried once more. A
  // missing or unreadable checkpoint cannot load after a rebuild, so the
  // replay is spared then.
  if (first == CheckpointLoad::kMismatch && vector_store_->Capabilities().Has(StoreCapability::kRecoveryIndex) &&
      vector_store_->RecoveryIndexLoaded()) {
    if (Error err = vector_store_->RebuildRecoveryIndex(); !err.ok()) return err;
    Result<CheckpointLoad> again = LoadANNCheckpointFromStore(&kept);
    if (!again.ok()) return again.error();
    if (*again == CheckpointLoad::kLoaded) return {};
  }
  if (!kept.empty() && id_resolver_->Capabilities().Has(ResolverCapability::kMerge)) {
    // The resolver is empty yet: the walk below maps every other vector
    // above the kept IDs.
    std::vector<IDMappingEntry> pairs(kept.size());
    for (size_t i = 0; i < kept.size(); i++) pairs[i] = IDMappingEntry{std::move(kept[i].id), kept[i].internal_id};
    kept = {};
    if (Error err = id_resolver_->MergeIDMappings(pairs); !err.ok()) {
      fmt::print(stderr, "vector service: internal IDs of the ANN checkpoint not kept: {}\n", err.message());
    }
  }
  // The list form sees nothing new unless the store offers no walk or only
  // the legacy JSON file exists; listing every vector is spared otherwise.
  bool accepted = false;
  if (first == CheckpointLoad::kUnavailable && ann_segmented_ && !vector_path_.empty()) {
    const StoreCapabilities caps = vector_store_->Capabilities();
    const bool walks = caps.Has(StoreCapability::kRangeByID32) ||
                       (caps.Has(StoreCapability::kRangeIDs) && caps.Has(StoreCapability::kReadOnlyGet32));
    Result<bool> legacy = fs_->FileExists(LegacyANNCheckpointPath());
    if (!walks || (legacy.ok() && *legacy)) accepted = LoadANNCheckpoint(vector_store_->ListVectors());
  }
  int64_t skipped = 0, restored = 0;
  Error view_err, id_err, dim_err;
  std::shared_ptr<ann::ApproximateIndex> current = CurrentANNIndex();
  // An empty index that takes batches is filled during the walk, in chunks,
  // instead of by a second pass over the store.
  const bool fill_in_walk = !ann_builder_ && current->Stats().nodes == 0 &&
                            current->Capabilities().Has(ann::AnnCapability::kBatchAdd32);
  ChunkedFill fill(*current, ANNChunkSize());
  const std::string store_dir = StoreDirForErrors();
  Error scan_err = vector_store_->ScanVectors32([&](std::string_view id, std::span<const float> values) {
    if (IsAsciiBlank(id) || values.empty() ||
        !std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); })) {
      skipped++;
      return true;
    }
    if (Error err = RestoredDimError(store_dir, id, values.size()); !err.ok()) {
      dim_err = std::move(err);
      return false;
    }
    if (Error err = index_->AddVector32(id, values); !err.ok() && !err.Is(index::ErrVectorExists)) {
      view_err = err;
      return false;
    }
    restored++;
    if (!fill_in_walk) return true;
    auto internal = AssignID(id);
    if (!internal.ok()) {
      id_err = internal.error();
      return false;
    }
    fill.Add(*internal, values);
    return true;
  });
  if (!scan_err.ok()) return scan_err;
  if (!dim_err.ok()) return dim_err;
  if (!view_err.ok()) return view_err;
  if (!id_err.ok()) return id_err;
  fill.Flush();
  if (skipped > 0) {
    fmt::print(stderr, "vector service: restore passed over {} stored vectors without an ID or finite values\n",
               skipped);
  }
  if (restored == 0 || accepted) return {};
  // A shard that takes no writes would rebuild at every start: the next
  // close writes the checkpoint this build makes possible.
  if (ann_segmented_) ann_checkpoint_dirty_ = true;
  if (fill_in_walk) return {};
  // The graph is built once, from the filled view, as after a WAL replay.
  if (current->Stats().nodes == 0) return FillANNIndex(*current);
  RebuildANNLocked();
  return {};
}

// The members go into the store as the reader hands them over, so the
// snapshot is never held whole beside the store.
Error Service::LoadSnapshot() {
  int64_t skipped = 0;
  index::Vector v;  // keeps its capacity from one member to the next
  Error err = persistence_->VisitSnapshot([&](std::string_view id, std::span<const double> values) -> Error {
    if (IsAsciiBlank(id) || values.empty() || !AllFiniteForFloat32(values)) {
      skipped++;
      return {};
    }
    if (Error err = RestoredDimError(snapshot_path_, id, values.size()); !err.ok()) return err;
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

Result<WALReplayAction> Service::ApplyWALOp(WALOp& op) {
  if (op.op == "upsert") {
    if (IsAsciiBlank(op.id) || op.values.empty()) return WALReplayAction::kSkip;
    if (!AllFiniteForFloat32(op.values)) {
      fmt::print(stderr, "vector service: WAL upsert of {:?} with values that are not finite passed over\n", op.id);
      return WALReplayAction::kSkip;
    }
    if (Error err = RestoredDimError(wal_path_, op.id, op.values.size()); !err.ok()) return err;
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
  return ApplyMetadataWALOp(op);
}

Error Service::ReplayWAL(bool* replayed) {
  *replayed = false;
  Error err = persistence_->ReplayWAL([&](WALOp& op) {
    *replayed = true;
    return ApplyWALOp(op);
  });
  if (!err.ok()) return err;
  if (!*replayed && restored_from_snapshot_ == 0) return {};
  for (const auto& c : components_) {
    if (Error err = c->Restored(); !err.ok()) return err;
  }
  return {};
}

Error Service::RestoredDimError(std::string_view source, std::string_view id, size_t dims) const {
  if (static_cast<int64_t>(dims) <= max_vector_dim_) return {};
  return Wrap(WithLimit(ErrVectorDimTooHigh, max_vector_dim_),
              fmt::format("restore {}: vector {:?} has {} values", source, id, dims));
}

std::string Service::StoreDirForErrors() const {
  return IsAsciiBlank(vector_path_) ? std::string(kDefaultVectorPath) : vector_path_;
}

Error Service::ReplayUpsert(const index::Vector& v, bool* repeated) {
  for (const auto& c : components_) {
    if (Error err = c->ReplayUpsert(v, repeated); !err.ok()) return err;
  }
  return {};
}

void Service::ReplayDelete(const WALOp& op) {
  for (const auto& c : components_) c->ReplayDelete(op);
}

// ---- ANN rebuild --------------------------------------------------------------

// Inserts every vector of the index view into idx under its internal ID.
// Insert errors are passed over; an ID that cannot be mapped stops the fill.
Error Service::FillANNIndex(ann::ApproximateIndex& idx) {
  if (LendsRows(idx)) {
    // The graph reads the store's rows: only the IDs are walked, in the
    // store's own order (the view's too).
    std::vector<std::string> ids;
    Error walk_err = vector_store_->ScanVectors32([&](std::string_view id, std::span<const float>) {
      ids.emplace_back(id);
      return true;
    });
    if (!walk_err.ok()) return walk_err;
    std::vector<std::string_view> views(ids.begin(), ids.end());
    std::vector<int64_t> internal(ids.size());
    for (size_t i = 0; i < ids.size(); i++) {
      auto assigned = AssignID(ids[i]);
      if (!assigned.ok()) return assigned.error();
      internal[i] = *assigned;
    }
    return AddLentRows(idx, views, internal, true);
  }
  Error id_err;
  const bool view32 = index_->Capabilities().Has(index::VectorIndexCapability::kRangeVectors32);
  if (view32 && idx.Capabilities().Has(ann::AnnCapability::kBatchAdd32)) {
    ChunkedFill fill(idx, ANNChunkSize());
    Error walk_err = index_->RangeVectors32([&](std::string_view id, std::span<const float> values) {
      auto internal = AssignID(id);
      if (!internal.ok()) {
        id_err = internal.error();
        return false;
      }
      fill.Add(*internal, values);
      return true;
    });
    if (walk_err.ok() && id_err.ok()) fill.Flush();
    return walk_err.ok() ? id_err : walk_err;
  }
  if (view32 && idx.Capabilities().Has(ann::AnnCapability::kAddVector32)) {
    // The index takes the view's float32 lists as they are: no copies.
    Error walk_err = index_->RangeVectors32([&](std::string_view id, std::span<const float> values) {
      auto internal = AssignID(id);
      if (!internal.ok()) {
        id_err = internal.error();
        return false;
      }
      (void)idx.AddVector32(*internal, values);
      return true;
    });
    return walk_err.ok() ? id_err : walk_err;
  }
  Error walk_err = index_->RangeVectors([&](const index::Vector& v) {
    auto internal = AssignID(v.id);
    if (!internal.ok()) {
      id_err = internal.error();
      return false;
    }
    (void)idx.AddVector(*internal, v.values);
    return true;
  });
  return walk_err.ok() ? id_err : walk_err;
}

void Service::RebuildANNLocked() {
  std::shared_ptr<ann::ApproximateIndex> fresh;
  bool builder_active = false;
  if (ann_builder_) {
    auto built = ann_builder_(index_->ListVectors());
    if (built.ok() && *built) {
      fresh = std::move(*built);
      builder_active = true;
    }
  }
  if (!fresh) fresh = NewDefaultANNIndex();

  if (!ann_builder_ || fresh->Stats().nodes == 0) {
    if (Error err = FillANNIndex(*fresh); !err.ok()) {
      fmt::print(stderr, "vector service: ANN rebuild stopped, the old index stays: {}\n", err.message());
      (void)fresh->Close();
      return;
    }
  }

  std::shared_ptr<ann::ApproximateIndex> old;
  {
    std::unique_lock lock(ann_mu_);
    old = std::exchange(ann_index_, std::move(fresh));
    ann_builder_active_ = builder_active;
  }
  if (old) (void)old->Close();
}

void Service::MaybeCompactANNAfterDeleteLocked() {
  ann::Stats st = CurrentANNIndex()->Stats();
  if (st.deleted >= 1024 && st.nodes != 0 &&
      static_cast<double>(st.deleted) / static_cast<double>(st.nodes) >= 0.25) {
    RebuildANNLocked();
  }
}

// ---- WAL and snapshot ------------------------------------------------------------

Error Service::AppendWALBatch(const std::vector<WALOp>& ops) {
  if (ops.empty() || UsesPersistentVectorStore()) return {};
  Error err = persistence_->AppendWALBatch(ops);
  std::lock_guard lock(health_mu_);
  wal_err_ = err;
  return err;
}

Error Service::AppendWALText(const WALBatchText& batch) {
  Error err = persistence_->AppendWALText(batch);
  std::lock_guard lock(health_mu_);
  wal_err_ = err;
  return err;
}

Error Service::SaveSnapshot() {
  if (UsesPersistentVectorStore()) return {};
  // Straight from the store's ordered walk when it offers one: the values
  // are widened one vector at a time rather than copied whole.
  if (vector_store_->Capabilities().Has(StoreCapability::kRangeByID32)) {
    return persistence_->SaveSnapshot([this](SnapshotSink& sink) {
      Error sink_err;
      Error err = vector_store_->RangeVectorsByID32([&](std::string_view id, std::span<const float> values) {
        sink_err = sink.Add32(id, values);
        return sink_err.ok();
      });
      return sink_err.ok() ? err : sink_err;
    });
  }
  const std::vector<index::Vector> vectors = vector_store_->ListVectors();
  return persistence_->SaveSnapshot(SnapshotOf(vectors));
}

Error Service::TruncateWAL() {
  if (UsesPersistentVectorStore()) return {};
  return persistence_->TruncateWAL();
}

void Service::MaybeSnapshot() {
  // A persistent store has only the sidecar to write (which also empties
  // the metadata lines of the WAL), and nothing without a snapshot path.
  if (UsesPersistentVectorStore() && snapshot_path_.empty()) {
    persist_ops_ = 0;
    return;
  }
  persist_ops_++;
  if (persist_ops_ < snapshot_every_) return;
  SnapshotAndTruncate();
}

// The write that got here is in the WAL already, so it has succeeded
// whatever happens now: a failure is logged and reported as the service's
// persistence health, the WAL keeps its lines, and the count stays due so
// the next write call tries again.
void Service::SnapshotAndTruncate() {
  Error err = SyncPersistence();
  // The backend makes the snapshot durable before it returns, so the WAL
  // may be emptied right after.
  if (err.ok()) err = SaveSnapshot();
  if (err.ok()) err = TruncateWAL();
  if (err.ok()) {
    persist_ops_ = 0;
  } else {
    persist_ops_ = std::max<int64_t>(persist_ops_, snapshot_every_);
    fmt::print(stderr, "vector service: snapshot failed, the WAL keeps its records: {}\n", err.message());
  }
  std::lock_guard lock(health_mu_);
  snapshot_err_ = err;
}

namespace {

// A probe writes this much: room for a few writes of the kind that failed.
constexpr size_t kWriteProbeBytes = size_t{64} << 10;

// Whether a file can be written at path now: created, filled, closed and
// removed. No flush: a full or read-only disk refuses the write itself, and
// the probe must stay cheap, since anyone may ask for readiness.
bool ProbeWrite(FileSystem& fs, const std::string& path, uint32_t mode) {
  static const std::string kFill(kWriteProbeBytes, '\0');
  Result<std::unique_ptr<File>> file = fs.Open(path, OpenOptions{O_WRONLY | O_CREAT | O_TRUNC, mode});
  if (!file.ok()) return false;
  const bool written = (*file)->Append(kFill).ok();
  const bool closed = (*file)->Close().ok();
  (void)fs.Remove(path);
  return written && closed;
}

}  // namespace

// A failure kept from an earlier write says the disk refused then; a node
// that readiness keeps out of a balancer gets no write that could find it
// working again. Each failing path is tried with a probe beside it, one
// caller at a time (the others answer what is kept), and a probe that gets
// through clears its failure: the next real write records it again if the
// disk still refuses.
void Service::RecheckFailedWrites() {
  std::unique_lock probing(probe_mu_, std::try_to_lock);
  if (!probing.owns_lock()) return;
  struct Kept {
    Error* err;
    std::string probe;
    Error seen;
  };
  std::vector<Kept> kept;
  {
    std::lock_guard lock(health_mu_);
    if (!snapshot_err_.ok()) kept.push_back({&snapshot_err_, snapshot_path_ + ".probe", snapshot_err_});
    if (!wal_err_.ok()) kept.push_back({&wal_err_, wal_path_ + ".probe", wal_err_});
    if (!store_err_.ok()) kept.push_back({&store_err_, JoinPath(vector_path_, ".write-probe"), store_err_});
  }
  for (Kept& k : kept) {
    if (!ProbeWrite(*fs_, k.probe, storage_security_.file_mode)) continue;
    std::lock_guard lock(health_mu_);
    // A write may have recorded a newer failure meanwhile: that one stays.
    if (k.err->message() != k.seen.message()) continue;
    *k.err = Error();
    if (k.err == &store_err_) store_failing_.store(false, std::memory_order_release);
  }
}

Error Service::PersistenceHealth() {
  std::lock_guard lock(health_mu_);
  if (!snapshot_err_.ok()) return Wrap(snapshot_err_, "snapshot failing");
  if (!wal_err_.ok()) return Wrap(wal_err_, "wal append failing");
  if (!store_err_.ok()) return Wrap(store_err_, "vector store write failing");
  return {};
}

// A persistent store writes its files itself, with no WAL line to fail in
// their place: its own failure is what tells a full or failing disk. Input
// it refuses (not found, too large) says nothing about the disk.
// Writes that succeed while nothing is failing, the common case, take no
// lock.
void Service::NoteStoreWrite(const Error& err) {
  if (err.ok()) {
    if (!store_failing_.load(std::memory_order_acquire)) return;
  } else if (err.code() != ErrorCode::kIOError && err.code() != ErrorCode::kDataLoss) {
    return;
  }
  std::lock_guard lock(health_mu_);
  store_err_ = err;
  store_failing_.store(!err.ok(), std::memory_order_release);
}

Error Service::SyncPersistence() {
  if (!snapshot_path_.empty()) {
    if (Error err = LoadMetadataSidecar(); !err.ok()) return err;
    // The read side suffices: every metadata writer takes the write side.
    std::shared_lock lock(metadata_mu_);
    if (Error err = PersistMetadataLocked(); !err.ok()) return err;
    // A persistent store's WAL holds only metadata lines, all in the
    // sidecar now, unless a write's line is in the log before its maps
    // changed: the log keeps it (and those before, which replay alike).
    if (UsesPersistentVectorStore() && !metadata_line_staged_) {
      if (Error err = persistence_->TruncateWAL(); !err.ok()) return err;
    }
  }
  return persistence_->Sync();
}

// ---- checkpoint and close ------------------------------------------------------

Error Service::Checkpoint() {
  std::lock_guard lock(persist_mu_);
  if (Error err = SyncPersistence(); !err.ok()) return err;
  if (Error err = SettlePrebuiltLocked(); !err.ok()) return err;
  if (Error err = SaveANNCheckpointFromStore(); !err.ok()) return err;
  ann_checkpoint_dirty_ = false;
  return {};
}

Error Service::Close() {
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return close_err_;
  }
  // A published segment whose catalog entry or checkpoint failed gets them
  // now; failing again, the next start finishes it from its journal entry.
  Error settle = SettlePrebuilt();
  Error err = CloseOnce(true);
  return settle.ok() ? err : Join({settle, err});
}

Error Service::CloseRetired() { return CloseOnce(false); }

}  // namespace brindlow::core
