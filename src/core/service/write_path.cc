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
  std::optional<ExtraLogLine> metadata_part;
  if (batch != nullptr && batch->has_metadata() && batch->wal.has_value() && !store_.persistent()) {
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
  PersistenceBackend& log = core_.log.backend();
  Result<WALMark> mark = WALMark{};
  Error applied;
  if (ahead.has_value()) {
    mark = metadata_.AppendLine(*ahead, true);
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

Error WritePath::LogWrite(const WriteBatch* batch, const WriteRecord& rec) {
  if (store_.persistent()) {
    // The store keeps the vectors; the log only the metadata line, unless
    // it went in ahead.
    if (rec.line_ahead) return {};
    std::optional<WALOp> line = PersistentLine(batch, rec);
    if (!line.has_value()) return {};
    return metadata_.AppendLine(*line, false).error();
  }
  if (batch == nullptr) return core_.log.AppendBatch({WALOp{"delete", rec.deleted->id, {}, {}, {}}});
  // A float32 batch reaches here only for a store that takes such batches
  // itself, and is not logged.
  if (batch->float32()) return {};
  // The metadata line is in the text already (StageLocked).
  if (batch->wal) return core_.log.AppendText(*batch->wal);
  std::vector<WALOp> ops;
  ops.reserve(batch->size() + 1);
  for (const index::Vector& v : batch->wide()) ops.push_back(WALOp{"upsert", v.id, v.values, {}, {}});
  if (std::optional<WALOp> line = MetadataLine(batch, rec)) ops.push_back(std::move(*line));
  return core_.log.AppendBatch(ops);
}

bool WritePath::LogsMetadata() const { return !store_.persistent() || !core_.settings.snapshot_path.empty(); }

std::optional<WALOp> WritePath::MetadataLine(const WriteBatch* batch, const WriteRecord& rec) const {
  if (batch == nullptr) return WALOp{"delete", rec.deleted->id, {}, {}, {}};
  if (!batch->has_metadata()) return std::nullopt;
  const std::span<const Metadata> metadata = batch->metadata();
  WALOp op;
  if (!batch->metadata_batch()) {
    op.op = "metadata";
    op.id = std::string(batch->id(0));
    op.metadata = metadata[0];
    return op;
  }
  op.op = "metadata_batch";
  op.metadata_entries.reserve(batch->size());
  for (size_t i = 0; i < batch->size(); i++) {
    op.metadata_entries.push_back(WALMetadataEntry{std::string(batch->id(i)), metadata[i]});
  }
  return op;
}

std::optional<WALOp> WritePath::PersistentLine(const WriteBatch* batch, const WriteRecord& rec) const {
  if (!store_.persistent() || !LogsMetadata()) return std::nullopt;
  return MetadataLine(batch, rec);
}

bool WritePath::LogsLinesAhead() const {
  return store_.persistent() && core_.log.backend().Capabilities().Has(PersistenceCapability::kCutBack);
}

// ---- ingest and delete -----------------------------------------------------------------------

Error WritePath::IngestLocked(WriteBatch& batch) {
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

}  // namespace brindlow::core
