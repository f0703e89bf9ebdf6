// The shard's components and the one write path through them.
#include "core/service/internal/write_path.h"

#include <mutex>
#include <shared_mutex>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/strings.h"

namespace brindlow::core {

namespace {

// The version the store held of each ID before the write; null for a new ID.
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

}  // namespace

// ---- the index view ---------------------------------------------------------------

class Service::ViewComponent final : public Service::Component {
 public:
  using Component::Component;

  Error Apply(WriteBatch& batch, WriteRecord& rec) override {
    index::VectorIndex& view = *s_.index_;
    if (!batch.float32()) {
      for (const index::Vector& v : batch.wide()) {
        if (Error err = view.AddVector(v); !err.ok()) return err;
        rec.index_added.push_back(v.id);
      }
      return {};
    }
    const std::vector<VectorBatch32>& vectors = batch.narrow();
    if (view.Capabilities().Has(index::VectorIndexCapability::kAddVectors32)) {
      std::vector<index::Vector32> rows;
      rows.reserve(vectors.size());
      for (const VectorBatch32& v : vectors) rows.push_back(index::Vector32{v.id, v.values});
      // All or nothing: a refused batch left the view as it was.
      if (Error err = view.AddVectors32(rows); !err.ok()) return err;
      for (const VectorBatch32& v : vectors) rec.index_added.push_back(v.id);
      return {};
    }
    for (const VectorBatch32& v : vectors) {
      if (Error err = view.AddVector32(v.id, v.values); !err.ok()) return err;
      rec.index_added.push_back(v.id);
    }
    return {};
  }

  Error ApplyDelete(WriteRecord& rec) override {
    if (Error err = s_.index_->DeleteVector(rec.deleted->id); !err.ok()) return err;
    rec.view_removed = true;
    return {};
  }

  // An ID the store held before gets its earlier version back.
  void Undo(const WriteRecord& rec) override {
    if (rec.view_removed) (void)s_.index_->AddVector(*rec.deleted);
    if (rec.index_added.empty()) return;
    const PreviousVersions previous(rec.written);
    absl::flat_hash_set<std::string_view> removed;
    for (std::string_view id : rec.index_added) {
      if (!removed.insert(id).second) continue;
      (void)s_.index_->DeleteVector(id);
      if (const index::Vector* prev = previous.Of(id)) (void)s_.index_->AddVector(*prev);
    }
  }

  Error ReplayUpsert(const index::Vector& v, bool* repeated) override {
    Error err = s_.index_->AddVector(v);
    if (err.Is(index::ErrVectorExists)) {
      *repeated = true;
      (void)s_.index_->DeleteVector(v.id);
      (void)s_.index_->AddVector(v);
      return {};
    }
    return err;
  }
  void ReplayDelete(const WALOp& op) override { (void)s_.index_->DeleteVector(op.id); }
};

// ---- the store ----------------------------------------------------------------------

class Service::StoreComponent final : public Service::Component {
 public:
  using Component::Component;

  Error Apply(WriteBatch& batch, WriteRecord& rec) override {
    if (Error err = s_.RecordPreviousVersions(batch, rec); !err.ok()) return err;
    rec.store_written = true;  // a failing batch write may have stored part of it
    Error err = batch.float32() ? s_.vector_store_->UpsertVectors32(batch.narrow())
                                : s_.vector_store_->UpsertVectors(batch.wide());
    s_.NoteStoreWrite(err);
    return err;
  }

  Error ApplyDelete(WriteRecord& rec) override {
    Error err = s_.vector_store_->DeleteVector(rec.deleted->id);
    s_.NoteStoreWrite(err);
    if (!err.ok()) return err;
    rec.store_removed = true;
    s_.store_removals_.fetch_add(1);  // before the text goes (EnsureTextIndex)
    return {};
  }

  void Undo(const WriteRecord& rec) override {
    if (rec.store_removed) (void)s_.vector_store_->UpsertVector(*rec.deleted);
    if (!rec.store_written) return;
    for (const auto& [id, prev] : rec.written) {
      if (prev) {
        (void)s_.vector_store_->UpsertVector(*prev);
      } else {
        (void)s_.vector_store_->DeleteVector(id);
      }
    }
    s_.store_removals_.fetch_add(1);  // before the text goes (EnsureTextIndex)
  }

  Error ReplayUpsert(const index::Vector& v, bool*) override { return s_.vector_store_->UpsertVector(v); }
  void ReplayDelete(const WALOp& op) override { (void)s_.vector_store_->DeleteVector(op.id); }

  void Close(bool, std::vector<Error>& errs) override { errs.push_back(s_.vector_store_->Close()); }
};

// ---- the ID resolver ------------------------------------------------------------------

// Ingest assigns internal IDs in the ANN stages; a delete looks the ID up
// here and gives it up once every index has let it go.
class Service::ResolverComponent final : public Service::Component {
 public:
  using Component::Component;

  Error ApplyDelete(WriteRecord& rec) override {
    auto internal = s_.AssignID(rec.deleted->id);
    if (!internal.ok()) return internal.error();
    rec.deleted_internal = *internal;
    return {};
  }
  Error Seal(const WriteBatch* batch, WriteRecord& rec) override {
    if (batch != nullptr) return {};
    return s_.RemoveID(rec.deleted->id, rec.deleted_internal);
  }

  void ReplayDelete(const WALOp& op) override { (void)s_.RemoveID(op.id); }

  void Close(bool, std::vector<Error>& errs) override { errs.push_back(s_.id_resolver_->Close()); }
};

// ---- the main ANN index -----------------------------------------------------------------

class Service::MainANNComponent final : public Service::Component {
 public:
  using Component::Component;

  Error Apply(WriteBatch& batch, WriteRecord& rec) override {
    if (batch.prebuilt_staging()) return {};
    return batch.float32() ? s_.AddANNVectors32(batch, rec) : s_.AddANNVectors(batch, rec);
  }
  Error ApplyDelete(WriteRecord& rec) override {
    s_.CurrentANNIndex()->DeleteVector(*rec.deleted_internal);
    rec.ann_removed = true;
    return {};
  }

  // A builder that failed earlier (nothing to train on yet) is tried again
  // at every double-precision ingest.
  Error Seal(const WriteBatch* batch, WriteRecord&) override {
    if (batch != nullptr && !batch->float32() && !batch->prebuilt_staging() && s_.ann_builder_ &&
        !s_.ANNBuilderActive()) {
      s_.RebuildANNLocked();
    }
    return {};
  }

  // An earlier version goes back, a new ID goes. A graph reading the
  // store's rows is given the earlier versions once the store holds them
  // again, in AfterUndo.
  void Undo(const WriteRecord& rec) override {
    if (rec.ann_touched.empty()) return;
    const std::shared_ptr<ann::ApproximateIndex> idx = s_.CurrentANNIndex();
    if (s_.LendsRows(*idx)) return;
    const PreviousVersions previous(rec.written);
    for (const auto& [id, internal] : rec.ann_touched) {
      if (const index::Vector* prev = previous.Of(id)) {
        (void)idx->AddVector(internal, prev->values);
      } else {
        idx->DeleteVector(internal);
      }
    }
  }

  void AfterUndo(const WriteRecord& rec) override {
    if (rec.ann_removed) {
      // Back under its internal ID (the one it still has, or a fresh one
      // once the mapping is gone) rather than a rebuild of the whole index.
      auto again = s_.AssignID(rec.deleted->id);
      if (again.ok()) {
        (void)s_.CurrentANNIndex()->AddVector(*again, rec.deleted->values);
      } else {
        s_.RebuildANNLocked();
      }
    }
    if (rec.ann_touched.empty()) return;
    const std::shared_ptr<ann::ApproximateIndex> idx = s_.CurrentANNIndex();
    if (!s_.LendsRows(*idx)) return;
    const PreviousVersions previous(rec.written);
    std::vector<std::string_view> ids;
    std::vector<int64_t> internal_ids;
    for (const auto& [id, internal] : rec.ann_touched) {
      if (previous.Of(id) != nullptr) {
        ids.push_back(id);
        internal_ids.push_back(internal);
      } else {
        idx->DeleteVector(internal);
      }
    }
    (void)s_.AddLentRows(*idx, ids, internal_ids, true);
  }

  Error Commit(const WriteBatch* batch, WriteRecord&) override {
    if (batch == nullptr) s_.MaybeCompactANNAfterDeleteLocked();
    if (batch == nullptr || !batch->prebuilt_staging()) s_.ann_checkpoint_dirty_ = true;
    return {};
  }

  // The graph is built once, after the replay, from the index view: the
  // same result as inserting during the snapshot load and rebuilding after.
  // The main index is still empty at this point, so it is filled in place
  // unless a builder has to see the vectors.
  Error Restored() override {
    std::shared_ptr<ann::ApproximateIndex> current = s_.CurrentANNIndex();
    if (!s_.ann_builder_ && current->Stats().nodes == 0) return s_.FillANNIndex(*current);
    s_.RebuildANNLocked();
    return {};
  }

  // A retired shard writes no checkpoint; otherwise only an index that
  // changed since the last one is saved.
  void Close(bool write_checkpoint, std::vector<Error>& errs) override {
    Error checkpoint_err;
    if (write_checkpoint && s_.ann_checkpoint_dirty_) {
      checkpoint_err = s_.SaveANNCheckpointFromStore();
      if (checkpoint_err.ok()) s_.ann_checkpoint_dirty_ = false;
    }
    Error ann_err;
    if (auto ann = s_.CurrentANNIndex()) ann_err = ann->Close();
    errs.push_back(ann_err);
    errs.push_back(checkpoint_err);
  }
};

// ---- the per-metric ANN indexes -------------------------------------------------------------

class Service::MetricANNComponent final : public Service::Component {
 public:
  using Component::Component;

  Error Apply(WriteBatch& batch, WriteRecord& rec) override {
    if (batch.prebuilt_staging()) {
      // Rebuilt from the store on next use, once it holds the batch.
      s_.InvalidateMetricANNLocked();
      return {};
    }
    rec.metric_ann_touched = true;
    if (Error err = s_.AddMetricANNVectorsLocked(batch); !err.ok()) {
      // Part of the batch may be in them: they are built afresh on next use.
      s_.InvalidateMetricANNLocked();
      return err;
    }
    return {};
  }
  Error ApplyDelete(WriteRecord& rec) override {
    s_.DeleteMetricANNVectorLocked(*rec.deleted_internal);
    rec.metric_ann_removed = true;
    return {};
  }

  // As the main index: an earlier version goes back, a new ID goes.
  void Undo(const WriteRecord& rec) override {
    if (!rec.metric_ann_touched) return;
    std::shared_lock lock(s_.metric_ann_mu_);
    if (!s_.metric_ann_) return;
    const PreviousVersions previous(rec.written);
    for (const auto& [metric, idx] : *s_.metric_ann_) {
      for (const auto& [id, internal] : rec.ann_touched) {
        if (const index::Vector* prev = previous.Of(id)) {
          (void)idx->AddVector(internal, prev->values);
        } else {
          idx->DeleteVector(internal);
        }
      }
    }
  }

  // A failed delete puts the vector back under the internal ID the main
  // index's AfterUndo gave it again (the same one, or a fresh one once the
  // mapping is gone). An index that cannot take it back is built afresh on
  // next use.
  void AfterUndo(const WriteRecord& rec) override {
    if (!rec.metric_ann_removed) return;
    auto again = s_.AssignID(rec.deleted->id);
    bool refused = !again.ok();
    if (again.ok()) {
      std::shared_lock lock(s_.metric_ann_mu_);
      if (!s_.metric_ann_) return;
      for (const auto& [metric, idx] : *s_.metric_ann_) {
        if (!idx->AddVector(*again, rec.deleted->values).ok()) refused = true;
      }
    }
    if (refused) s_.InvalidateMetricANNLocked();
  }

  void Close(bool, std::vector<Error>& errs) override { errs.push_back(s_.CloseMetricANN()); }
};

// ---- the full-text index ------------------------------------------------------------------------

// Fed after the log, so that an undo never has text to take back, except
// what a running token build found in the store meanwhile.
class Service::TextComponent final : public Service::Component {
 public:
  using Component::Component;

  Error Commit(const WriteBatch* batch, WriteRecord&) override {
    if (batch == nullptr || !s_.text_index_feeding_.load()) return {};
    std::vector<std::string_view> ids;
    ids.reserve(batch->size());
    for (size_t i = 0; i < batch->size(); i++) ids.push_back(batch->id(i));
    s_.IndexTextIDsLocked(ids);
    return {};
  }

  // A running token build may have met a new vector in the store before
  // its removal; its tokens go too (metadata_mu_ orders this after the
  // build's look at that ID). Exact pairs follow the metadata, which the
  // ingest did not touch.
  void AfterUndo(const WriteRecord& rec) override {
    if (!rec.store_written || !s_.text_index_feeding_.load()) return;
    std::unique_lock lock(s_.metadata_mu_);
    for (const auto& [id, prev] : rec.written) {
      if (!prev) s_.text_index_.Add(id, {});
    }
  }
};

// ---- metadata ------------------------------------------------------------------------------------

// Logged with the vectors' own lines, and set in the same persist_mu_
// section: a snapshot taken by another write can then never save the
// sidecar before the metadata is set and empty the WAL after its line was
// appended, which would leave acknowledged metadata in neither file.
class Service::MetadataComponent final : public Service::Component {
 public:
  using Component::Component;

  // The line went in with the write's others (LogWrite, or ahead of the
  // components); the maps change only now, after the log.
  Error Commit(const WriteBatch* batch, WriteRecord& rec) override {
    // A delete drops the metadata and text entries.
    if (batch == nullptr) {
      s_.DropMetadataLocked(rec.deleted->id);
    } else if (batch->has_metadata()) {
      s_.StoreMetadataLocked(*batch);
    }
    return {};
  }

  void ReplayDelete(const WALOp& op) override { (void)s_.ApplyMetadataWALOp(op); }
};

// Closed newest first: the ANN indexes go before the resolver and the store
// whose rows they may read.
std::vector<std::unique_ptr<Service::Component>> Service::NewComponents() {
  std::vector<std::unique_ptr<Component>> list;
  list.push_back(std::make_unique<ViewComponent>(*this));
  list.push_back(std::make_unique<StoreComponent>(*this));
  list.push_back(std::make_unique<ResolverComponent>(*this));
  list.push_back(std::make_unique<MainANNComponent>(*this));
  list.push_back(std::make_unique<MetricANNComponent>(*this));
  list.push_back(std::make_unique<TextComponent>(*this));
  list.push_back(std::make_unique<MetadataComponent>(*this));
  return list;
}

// ---- the path ------------------------------------------------------------------------------------

Error Service::WriteLocked(WriteBatch* batch, WriteRecord& rec, bool* logged) {
  *logged = false;
  if (Error err = StageLocked(batch, rec); !err.ok()) return err;
  *logged = true;
  return CommitLocked(batch, rec);
}

namespace {

// Below this much text the log is written after the components: the
// hand-off to the log helper costs more than the overlap would save, and
// small writes keep sharing a write group's one flush. A stream's batch
// (256 vectors of 128 values, about 230 KB) is above it: its write and
// flush cost about a sixth of its linking.
constexpr size_t kLogAlongsideMinBytes = size_t{64} << 10;

size_t TextBytes(const WALBatchText& text) {
  size_t n = text.text.size();
  for (const std::string& part : text.more) n += part.size();
  return n;
}

}  // namespace

bool Service::LogsAlongside(const WriteBatch& batch) const {
  return batch.wal.has_value() && !UsesPersistentVectorStore() &&
         persistence_->Capabilities().Has(PersistenceCapability::kCutBack) &&
         TextBytes(*batch.wal) >= kLogAlongsideMinBytes;
}

namespace {

// A line added to a batch's log text for the length of one write: the text
// stays the caller's, to be kept for the next batch or written again.
class ExtraLogLine {
 public:
  ExtraLogLine(std::optional<WALBatchText>& text, std::string line) : text_(text) {
    text_->more.push_back(std::move(line));
    text_->records++;
  }
  ~ExtraLogLine() {
    text_->more.pop_back();
    text_->records--;
  }
  ExtraLogLine(const ExtraLogLine&) = delete;
  ExtraLogLine& operator=(const ExtraLogLine&) = delete;

 private:
  std::optional<WALBatchText>& text_;
};

}  // namespace

// A memory store's batch logs its metadata line in the same append as its
// vectors, so that a failed append leaves neither. A persistent store's
// metadata or delete line goes in before the components when the backend
// can take it back: cutting the log needs no room on the disk, whereas
// undoing a store write that the log's failure would call for may find
// none. A large memory-store batch's text is written and flushed on the
// kept log helper while the components take the batch (the graph's linking
// and the log's flush are both long), and the write waits for both. Nothing
// that fails may stay replayable: a component that fails after the text
// went in has it cut back out of the log, and a log that fails has the
// components undone. The order of records is kept: persist_mu_ is held
// throughout.
Error Service::StageLocked(WriteBatch* batch, WriteRecord& rec) {
  auto apply = [&]() -> Error {
    for (const auto& c : components_) {
      Error err = batch != nullptr ? c->Apply(*batch, rec) : c->ApplyDelete(rec);
      if (!err.ok()) return err;
    }
    for (const auto& c : components_) {
      if (Error err = c->Seal(batch, rec); !err.ok()) return err;
    }
    return {};
  };
  std::optional<ExtraLogLine> metadata_part;
  if (batch != nullptr && batch->has_metadata() && batch->wal.has_value() && !UsesPersistentVectorStore()) {
    std::string line;
    if (Error err = EncodeWALOp(*MetadataLine(batch, rec), &line); !err.ok()) return err;
    metadata_part.emplace(batch->wal, std::move(line));
  }
  std::optional<WALOp> ahead = LogsLinesAhead() ? PersistentLine(batch, rec) : std::nullopt;
  if (!ahead.has_value() && (batch == nullptr || !LogsAlongside(*batch))) {
    Error err = apply();
    if (err.ok()) err = LogWrite(batch, rec);
    if (!err.ok()) UndoLocked(rec);
    return err;
  }
  Result<WALMark> mark = WALMark{};
  Error applied;
  if (ahead.has_value()) {
    mark = AppendMetadataLine(*ahead, true);
    if (!mark.ok()) return mark.error();  // nothing has changed
    rec.line_ahead = true;
    applied = apply();
  } else {
    log_helper_.RunAlongside([&] { mark = persistence_->AppendWALTextMarked(*batch->wal); },
                             [&] { applied = apply(); });
  }
  auto note_wal = [this](const Error& err) {
    std::lock_guard health(health_mu_);
    wal_err_ = err;
  };
  if (!applied.ok()) {
    UndoLocked(rec);
    if (!mark.ok()) {
      note_wal(mark.error());
      return applied;
    }
    Error cut = persistence_->CutWAL(*mark);
    if (rec.line_ahead) EndMetadataLine();
    if (!cut.ok()) {
      // The backend cuts it at its next open; until then a restart could
      // replay the failed write, which the health says.
      note_wal(cut);
      return Join({applied, cut});
    }
    return applied;
  }
  if (rec.line_ahead) return {};
  note_wal(mark.ok() ? Error() : mark.error());
  if (!mark.ok()) {
    UndoLocked(rec);
    return mark.error();
  }
  return {};
}

// Every component undoes what its record says it did: the one that failed
// may have done part of its step.
void Service::UndoLocked(const WriteRecord& rec) {
  for (size_t i = components_.size(); i-- > 0;) components_[i]->Undo(rec);
  for (const auto& c : components_) c->AfterUndo(rec);
}

Error Service::CommitLocked(const WriteBatch* batch, WriteRecord& rec) {
  Error first;
  for (const auto& c : components_) {
    Error err = c->Commit(batch, rec);
    if (first.ok()) first = err;
  }
  return first;
}

// ---- write groups ----------------------------------------------------------------------------

// A write waiting in the queue: an ingest batch, or the delete of *id.
struct Service::GroupWrite : WriteQueue::Entry {
  WriteBatch* batch = nullptr;
  const std::string* id = nullptr;
  WriteRecord rec;
  std::optional<index::Vector> stored;  // a delete's stored version
  bool staged = false;                  // through the components and appended to the log
};

bool Service::GroupsWrites() const { return !UsesPersistentVectorStore(); }

Error Service::WriteInGroup(WriteBatch* batch, const std::string* id) {
  GroupWrite w;
  w.batch = batch;
  w.id = id;
  return write_queue_.Submit(w, [this](std::span<WriteQueue::Entry* const> group) { RunWriteGroup(group); });
}

// The leader runs the whole group under persist_mu_, so nothing else changes
// the shard or the log between a write and the flush that covers it, and
// the steps that are never undone (Commit, the snapshot) come only after
// that flush. The group is cut into runs of writes that touch distinct IDs,
// one flush each: when a flush fails, its run is undone newest first, and
// each undo then finds the IDs it puts back as its own write left them.
void Service::RunWriteGroup(std::span<WriteQueue::Entry* const> group) {
  std::lock_guard lock(persist_mu_);
  std::vector<GroupWrite*> run;
  absl::flat_hash_set<std::string_view> touched;
  auto ids_of = [](const GroupWrite& w, auto&& fn) {
    if (w.batch == nullptr) return fn(std::string_view(*w.id));
    for (size_t i = 0; i < w.batch->size(); i++) {
      if (!fn(w.batch->id(i))) return false;
    }
    return true;
  };
  for (size_t next = 0; next < group.size();) {
    run.clear();
    touched.clear();
    persistence_->BeginWALGroup();
    for (; next < group.size(); next++) {
      GroupWrite& w = static_cast<GroupWrite&>(*group[next]);
      const bool distinct = ids_of(w, [&](std::string_view id) { return !touched.contains(id); });
      if (!distinct) break;
      if (w.batch == nullptr) {
        auto stored = vector_store_->GetVector(*w.id);
        if (!stored.ok()) {
          w.result = stored.error();
          continue;
        }
        w.stored = std::move(*stored);
        w.rec.deleted = &*w.stored;
      }
      write_generation_.fetch_add(1);
      w.result = StageLocked(w.batch, w.rec);
      if (!w.result.ok()) continue;
      w.staged = true;
      run.push_back(&w);
      ids_of(w, [&](std::string_view id) {
        touched.insert(id);
        return true;
      });
    }
    if (Error flushed = persistence_->EndWALGroup(); !flushed.ok()) {
      {
        std::lock_guard health(health_mu_);
        wal_err_ = flushed;
      }
      for (size_t i = run.size(); i-- > 0;) {
        UndoLocked(run[i]->rec);
        run[i]->staged = false;
        run[i]->result = flushed;
      }
      continue;
    }
    for (GroupWrite* w : run) w->result = CommitLocked(w->batch, w->rec);
    // As alone: a snapshot after each logged delete and each ingest that
    // succeeded, once the whole run is committed.
    for (GroupWrite* w : run) {
      if (w->batch == nullptr || w->result.ok()) MaybeSnapshot();
    }
  }
}

Error Service::LogWrite(const WriteBatch* batch, const WriteRecord& rec) {
  if (UsesPersistentVectorStore()) {
    // The store keeps the vectors; the log only the metadata line, unless
    // it went in ahead.
    if (rec.line_ahead) return {};
    std::optional<WALOp> line = PersistentLine(batch, rec);
    if (!line.has_value()) return {};
    return AppendMetadataLine(*line, false).error();
  }
  if (batch == nullptr) return AppendWALBatch({WALOp{"delete", rec.deleted->id, {}, {}, {}}});
  // A float32 batch reaches here only for a store that takes such batches
  // itself, and is not logged.
  if (batch->float32()) return {};
  // The metadata line is in the text already (StageLocked).
  if (batch->wal) return AppendWALText(*batch->wal);
  std::vector<WALOp> ops;
  ops.reserve(batch->size() + 1);
  for (const index::Vector& v : batch->wide()) ops.push_back(WALOp{"upsert", v.id, v.values, {}, {}});
  if (std::optional<WALOp> line = MetadataLine(batch, rec)) ops.push_back(std::move(*line));
  return AppendWALBatch(ops);
}

Error Service::IngestLocked(WriteBatch& batch) {
  // From here the shard may change: a remembered failed per-metric build
  // is worth a new try.
  write_generation_.fetch_add(1);
  WriteRecord rec;
  bool logged = false;
  return WriteLocked(&batch, rec, &logged);
}

Error Service::DeleteVector(const std::string& id) {
  if (IsAsciiBlank(id)) return ErrInvalidID;
  if (GroupsWrites()) return WriteInGroup(nullptr, &id);
  std::lock_guard lock(persist_mu_);
  auto stored = vector_store_->GetVector(id);
  if (!stored.ok()) return stored.error();
  write_generation_.fetch_add(1);
  WriteRecord rec;
  rec.deleted = &*stored;
  bool logged = false;
  Error err = WriteLocked(nullptr, rec, &logged);
  if (!logged) return err;
  MaybeSnapshot();
  return err;
}

Error Service::CloseOnce(bool write_ann_checkpoint) {
  std::lock_guard lock(close_mu_);
  if (closed_) return close_err_;
  closed_ = true;

  std::vector<Error> errs{SyncPersistence()};
  for (size_t i = components_.size(); i-- > 0;) components_[i]->Close(write_ann_checkpoint, errs);
  log_helper_.Stop();
  errs.push_back(persistence_->Close());
  {
    std::lock_guard text_lock(wal_text_mu_);
    kept_wal_text_.reset();
  }
  close_err_ = Join(errs);
  return close_err_;
}

}  // namespace brindlow::core
