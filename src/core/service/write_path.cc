// The one write path through a shard's components: the steps of a write,
// write groups, and the log lines each write leaves.
#include "core/service/internal/write_path.h"

#include <mutex>
#include <shared_mutex>

#include "absl/container/flat_hash_set.h"
#include "base/strings.h"
#include "core/service/internal/ann_part.h"
#include "core/service/internal/metadata_part.h"
#include "core/service/internal/store_part.h"

namespace brindlow::core {

Error WritePath::WriteLocked(WriteBatch* batch, WriteRecord& rec, bool* logged) {
  *logged = false;
  if (Error err = StageLocked(batch, rec); !err.ok()) return err;
  *logged = true;
  Error committed = CommitLocked(batch, rec);
  if (!rec.owed.ok()) {
    return Wrap(rec.owed, "the changes stand for reads but are not on disk (the next write writes them first)");
  }
  return committed;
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

// Lines added to a batch's log text for the length of one write: the text
// stays the caller's, to be kept for the next batch or written again.
class ExtraLogLines {
 public:
  ExtraLogLines(std::optional<WALBatchText>& text, std::string lines, size_t records)
      : text_(text), records_(records) {
    text_->more.push_back(std::move(lines));
    text_->records += records_;
  }
  ~ExtraLogLines() {
    text_->more.pop_back();
    text_->records -= records_;
  }
  ExtraLogLines(const ExtraLogLines&) = delete;
  ExtraLogLines& operator=(const ExtraLogLines&) = delete;

 private:
  std::optional<WALBatchText>& text_;
  const size_t records_;
};

}  // namespace

bool WritePath::LogsAlongside(const WriteBatch& batch) const {
  return batch.wal.has_value() && !store_.persistent() &&
         core_.log.backend().Capabilities().Has(PersistenceCapability::kCutBack) &&
         TextBytes(*batch.wal) >= kLogAlongsideMinBytes;
}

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
// components undone. The order of records is kept: the write lock is held
// throughout.
Error WritePath::StageLocked(WriteBatch* batch, WriteRecord& rec) {
  const std::vector<Component*>& components = core_.components;
  auto apply = [&]() -> Error {
    for (Component* c : components) {
      Error err = batch != nullptr ? c->Apply(*batch, rec) : c->ApplyDelete(rec);
      if (!err.ok()) return err;
    }
    for (Component* c : components) {
      if (Error err = c->Seal(batch, rec); !err.ok()) return err;
    }
    return {};
  };
  std::optional<ExtraLogLines> metadata_part;
  if (batch != nullptr && batch->has_metadata() && batch->wal.has_value() && !store_.persistent()) {
    const std::vector<WALOp> lines = MetadataLines(batch, rec);
    std::string text;
    for (const WALOp& line : lines) {
      if (Error err = EncodeWALOp(line, &text); !err.ok()) return err;
    }
    metadata_part.emplace(batch->wal, std::move(text), lines.size());
  }
  // A batch of changes keeps its lines for after the components: a log that
  // refuses them then leaves them owed, not the change undone.
  const std::vector<WALOp> ahead = LogsLinesAhead() && (batch == nullptr || !batch->changes())
                                       ? PersistentLines(batch, rec)
                                       : std::vector<WALOp>{};
  if (ahead.empty() && (batch == nullptr || !LogsAlongside(*batch))) {
    Error err = apply();
    if (err.ok()) err = LogWrite(batch, rec);
    if (!err.ok()) UndoLocked(rec);
    return err;
  }
  PersistenceBackend& log = core_.log.backend();
  Result<WALMark> mark = WALMark{};
  Error applied;
  if (!ahead.empty()) {
    mark = metadata_.AppendLines(ahead, true);
    if (!mark.ok()) return mark.error();  // nothing has changed
    rec.line_ahead = true;
    applied = apply();
  } else {
    core_.log.helper().RunAlongside([&] { mark = log.AppendWALTextMarked(*batch->wal); },
                                    [&] { applied = apply(); });
  }
  if (!applied.ok()) {
    UndoLocked(rec);
    if (!mark.ok()) {
      core_.health.NoteWAL(mark.error());
      return applied;
    }
    Error cut = log.CutWAL(*mark);
    if (rec.line_ahead) metadata_.EndLine();
    if (!cut.ok()) {
      // The backend cuts it at its next open; until then a restart could
      // replay the failed write, which the health says.
      core_.health.NoteWAL(cut);
      return Join({applied, cut});
    }
    return applied;
  }
  if (rec.line_ahead) return {};
  core_.health.NoteWAL(mark.ok() ? Error() : mark.error());
  if (!mark.ok()) {
    UndoLocked(rec);
    return mark.error();
  }
  return {};
}

void WritePath::UndoLocked(const WriteRecord& rec) {
  const std::vector<Component*>& components = core_.components;
  for (size_t i = components.size(); i-- > 0;) components[i]->Undo(rec);
  for (Component* c : components) c->AfterUndo(rec);
}

Error WritePath::CommitLocked(const WriteBatch* batch, WriteRecord& rec) {
  Error first;
  for (Component* c : core_.components) {
    Error err = c->Commit(batch, rec);
    if (first.ok()) first = err;
  }
  return first;
}

// ---- write groups ----------------------------------------------------------------------------

struct WritePath::GroupWrite : WriteQueue::Entry {
  WriteBatch* batch = nullptr;
  const std::string* id = nullptr;
  WriteRecord rec;
  std::optional<index::Vector> stored;  // a delete's stored version
  bool staged = false;                  // through the components and appended to the log
};

bool WritePath::GroupsWrites() const { return !store_.persistent(); }

Error WritePath::WriteInGroup(WriteBatch* batch, const std::string* id) {
  GroupWrite w;
  w.batch = batch;
  w.id = id;
  return core_.write_queue.Submit(w, [this](std::span<WriteQueue::Entry* const> group) { RunWriteGroup(group); });
}

// The leader runs the whole group under the write lock, so nothing else
// changes the shard or the log between a write and the flush that covers
// it, and the steps that are never undone (Commit, the snapshot) come only
// after that flush. The group is cut into runs of writes that touch
// distinct IDs, one flush each: when a flush fails, its run is undone
// newest first, and each undo then finds the IDs it puts back as its own
// write left them.
void WritePath::RunWriteGroup(std::span<WriteQueue::Entry* const> group) {
  std::lock_guard lock(core_.write_mu);
  if (Error owed = PayOwedLocked(); !owed.ok()) {
    for (WriteQueue::Entry* e : group) e->result = owed;
    return;
  }
  PersistenceBackend& log = core_.log.backend();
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
    log.BeginWALGroup();
    for (; next < group.size(); next++) {
      GroupWrite& w = static_cast<GroupWrite&>(*group[next]);
      const bool distinct = ids_of(w, [&](std::string_view id) { return !touched.contains(id); });
      if (!distinct) break;
      if (w.batch == nullptr) {
        auto stored = store_.store().GetVector(*w.id);
        if (!stored.ok()) {
          w.result = stored.error();
          continue;
        }
        w.stored = std::move(*stored);
        w.rec.deleted = &*w.stored;
      }
      core_.write_generation.fetch_add(1);
      w.result = StageLocked(w.batch, w.rec);
      if (!w.result.ok()) continue;
      w.staged = true;
      run.push_back(&w);
      ids_of(w, [&](std::string_view id) {
        touched.insert(id);
        return true;
      });
    }
    if (Error flushed = log.EndWALGroup(); !flushed.ok()) {
      core_.health.NoteWAL(flushed);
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

// ---- the log lines ---------------------------------------------------------------------------

Error WritePath::LogWrite(const WriteBatch* batch, WriteRecord& rec) {
  if (store_.persistent()) {
    // The store keeps the vectors; the log only the metadata lines, unless
    // they went in ahead.
    if (rec.line_ahead) return {};
    std::vector<WALOp> lines = PersistentLines(batch, rec);
    if (lines.empty()) return {};
    Error err = metadata_.AppendLines(lines, false).error();
    if (!err.ok() && batch != nullptr && batch->changes()) {
      // The maps change at Commit all the same: the sidecar holds them once
      // it is written, and the log gets the lines before anything else.
      owed_ = std::move(lines);
      if (rec.owed.ok()) rec.owed = err;
      return {};
    }
    return err;
  }
  if (batch == nullptr) return core_.log.AppendBatch({WALOp{"delete", rec.deleted->id, {}, {}, {}}});
  // A float32 batch reaches here only for a store that takes such batches
  // itself, and is not logged.
  if (batch->float32()) return {};
  // The metadata line is in the text already (StageLocked).
  if (batch->wal) return core_.log.AppendText(*batch->wal);
  std::vector<WALOp> ops;
  ops.reserve(batch->size() + 1 + batch->removals().size());
  for (const index::Vector& v : batch->wide()) ops.push_back(WALOp{"upsert", v.id, v.values, {}, {}});
  for (WALOp& line : MetadataLines(batch, rec)) ops.push_back(std::move(line));
  Error err = core_.log.AppendBatch(ops);
  if (!err.ok() && batch->changes()) {
    // The vectors live in memory, where the change already stands for
    // reads: it is kept, and the log gets its lines before anything else.
    owed_ = std::move(ops);
    if (rec.owed.ok()) rec.owed = err;
    return {};
  }
  return err;
}

Error WritePath::PayOwedLocked() {
  if (Error err = store_.PayOwed(); !err.ok()) return Wrap(err, "write the changes an earlier write left owed");
  if (owed_.empty()) return {};
  Error err;
  if (store_.persistent()) {
    err = metadata_.AppendLines(owed_, false).error();
    // Its maps changed long ago: nothing keeps the sidecar from the log.
    if (err.ok()) metadata_.EndLine();
  } else {
    err = core_.log.AppendBatch(owed_);
  }
  if (!err.ok()) return Wrap(err, "log the changes an earlier write left owed");
  owed_.clear();
  return {};
}

bool WritePath::LogsMetadata() const { return !store_.persistent() || !core_.settings.snapshot_path.empty(); }

std::vector<WALOp> WritePath::MetadataLines(const WriteBatch* batch, const WriteRecord& rec) const {
  std::vector<WALOp> lines;
  if (batch == nullptr) {
    lines.push_back(WALOp{"delete", rec.deleted->id, {}, {}, {}});
    return lines;
  }
  for (const std::string& id : batch->removals()) lines.push_back(WALOp{"delete", id, {}, {}, {}});
  if (!batch->has_metadata() || batch->size() == 0) return lines;
  const std::span<const Metadata> metadata = batch->metadata();
  WALOp& op = lines.emplace_back();
  if (!batch->metadata_batch()) {
    op.op = "metadata";
    op.id = std::string(batch->id(0));
    op.metadata = metadata[0];
    return lines;
  }
  op.op = "metadata_batch";
  op.metadata_entries.reserve(batch->size());
  for (size_t i = 0; i < batch->size(); i++) {
    op.metadata_entries.push_back(WALMetadataEntry{std::string(batch->id(i)), metadata[i]});
  }
  return lines;
}

std::vector<WALOp> WritePath::PersistentLines(const WriteBatch* batch, const WriteRecord& rec) const {
  if (!store_.persistent() || !LogsMetadata()) return {};
  return MetadataLines(batch, rec);
}

bool WritePath::LogsLinesAhead() const {
  return store_.persistent() && core_.log.backend().Capabilities().Has(PersistenceCapability::kCutBack);
}

// ---- ingest and delete -----------------------------------------------------------------------

Error WritePath::IngestLocked(WriteBatch& batch) {
  if (Error err = PayOwedLocked(); !err.ok()) return err;
  // From here the shard may change: a remembered failed per-metric build
  // is worth a new try.
  core_.write_generation.fetch_add(1);
  WriteRecord rec;
  bool logged = false;
  return WriteLocked(&batch, rec, &logged);
}

Error WritePath::Delete(const std::string& id) {
  if (IsAsciiBlank(id)) return ErrInvalidID;
  if (GroupsWrites()) return WriteInGroup(nullptr, &id);
  std::lock_guard lock(core_.write_mu);
  if (Error err = PayOwedLocked(); !err.ok()) return err;
  auto stored = store_.store().GetVector(id);
  if (!stored.ok()) return stored.error();
  core_.write_generation.fetch_add(1);
  WriteRecord rec;
  rec.deleted = &*stored;
  bool logged = false;
  Error err = WriteLocked(nullptr, rec, &logged);
  if (!logged) return err;
  MaybeSnapshot();
  return err;
}

Error WritePath::WriteChanges(std::span<const VectorChange> changes) {
  std::vector<index::Vector> kept;
  std::vector<Metadata> metadata;
  std::vector<std::string> removals;
  absl::flat_hash_set<std::string_view> seen;
  seen.reserve(changes.size());
  for (const VectorChange& c : changes) {
    if (IsAsciiBlank(c.vector.id)) return ErrInvalidID;
    if (!seen.insert(c.vector.id).second) {
      return Error::New(ErrorCode::kInvalidArgument, "an ID is changed twice in one call");
    }
    if (c.removed) {
      removals.push_back(c.vector.id);
      continue;
    }
    kept.push_back(index::Vector{c.vector.id, c.vector.values, {}});
    metadata.push_back(c.vector.metadata);
  }
  WriteBatch batch(kept);
  batch.SetMetadata(metadata, true);
  batch.SetChanges({});
  if (Error err = PrepareBatch(batch); !err.ok()) return err;

  std::lock_guard lock(core_.write_mu);
  if (Error err = PayOwedLocked(); !err.ok()) return err;
  // Only what the store holds is removed: nothing else has a line to log
  // or a structure to leave.
  std::vector<std::string> held;
  for (std::string& id : removals) {
    if (store_.Holds(id)) held.push_back(std::move(id));
  }
  if (kept.empty() && held.empty()) return {};
  batch.SetChanges(held);
  core_.write_generation.fetch_add(1);
  WriteRecord rec;
  // Before any component: the view's undo puts back what they held.
  if (Error err = store_.RecordPreviousVersions(batch, rec); !err.ok()) return err;
  bool logged = false;
  Error err = WriteLocked(&batch, rec, &logged);
  if (logged) MaybeSnapshot();
  return err;
}

}  // namespace brindlow::core
