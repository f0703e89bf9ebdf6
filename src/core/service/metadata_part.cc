// Metadata: reads, the WAL lines and their replay, the sidecar, and the
// mirror of every change in the text index.
#include "core/service/internal/metadata_part.h"

#include <mutex>
#include <shared_mutex>

#include "core/service/internal/text_part.h"
#include "fmt/format.h"

namespace brindlow::core {

// ---- changes ----------------------------------------------------------------------

void MetadataPart::SetLocked(const std::string& id, const Metadata& metadata) {
  if (!map_) map_.emplace();
  (*map_)[id] = metadata;
  FullTextIndex& text = text_.index();
  text.AddMetadata(id, metadata);
  if (text_.feeding()) text.AddDocument(id, &metadata);
}

void MetadataPart::DropLocked(const std::string& id) {
  if (map_) map_->erase(id);
  text_.index().Remove(id);
}

void MetadataPart::StoreLocked(const WriteBatch& batch) {
  std::unique_lock lock(mu_);
  const std::span<const Metadata> metadata = batch.metadata();
  for (size_t i = 0; i < batch.size(); i++) SetLocked(std::string(batch.id(i)), metadata[i]);
  line_staged_ = false;
}

// Logged with the vectors' own lines, and set in the same write-lock
// section: a snapshot taken by another write can then never save the
// sidecar before the metadata is set and empty the WAL after its line was
// appended, which would leave acknowledged metadata in neither file.
Error MetadataPart::Commit(const WriteBatch* batch, WriteRecord& rec) {
  if (batch == nullptr) {
    std::unique_lock lock(mu_);
    DropLocked(rec.deleted->id);
    line_staged_ = false;
    return {};
  }
  if (batch->has_metadata()) StoreLocked(*batch);
  if (!batch->removals().empty()) {
    std::unique_lock lock(mu_);
    for (const std::string& id : batch->removals()) DropLocked(id);
    line_staged_ = false;
  }
  return {};
}

void MetadataPart::ReplayDelete(const WALOp& op) { (void)ApplyWALOp(op); }

// Under the metadata lock, so that the line never falls between a sidecar
// write and the emptying of the WAL that follows it (close's included,
// which takes no write lock); kept from that emptying until the write
// commits or is undone, since the sidecar cannot have it before.
Result<WALMark> MetadataPart::AppendLines(const std::vector<WALOp>& ops, bool marked) {
  std::unique_lock lock(mu_);
  PersistenceBackend& log = core_.log.backend();
  Result<WALMark> mark = WALMark{};
  if (marked) {
    WALBatchText text;
    Error encoded = EncodeWALOps(ops, &text);
    mark = encoded.ok() ? log.AppendWALTextMarked(text) : Result<WALMark>(encoded);
  } else if (Error err = log.AppendWALBatch(ops); !err.ok()) {
    mark = err;
  }
  if (mark.ok()) line_staged_ = true;
  core_.health.NoteWAL(mark.error());
  return mark;
}

void MetadataPart::EndLine() {
  std::unique_lock lock(mu_);
  line_staged_ = false;
}

// ---- reads ------------------------------------------------------------------------

std::optional<Metadata> MetadataPart::For(std::string_view id) {
  (void)LoadSidecar();  // a failure shows at the restore, not here
  std::shared_lock lock(mu_);
  if (!map_) return std::nullopt;
  auto it = map_->find(std::string(id));
  if (it == map_->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::map<std::string, Metadata> MetadataPart::Batch(const std::vector<std::string>& ids) {
  std::map<std::string, Metadata> out;
  if (ids.empty()) return out;
  (void)LoadSidecar();
  std::shared_lock lock(mu_);
  if (!map_) return out;
  for (const std::string& id : ids) {
    auto it = map_->find(id);
    if (it != map_->end()) out[id] = it->second;
  }
  return out;
}

const Metadata* MetadataPart::FindLocked(std::string_view id) const {
  if (!map_) return nullptr;
  auto it = map_->find(id);
  return it == map_->end() ? nullptr : &it->second;
}

bool MetadataPart::HasAny() const {
  std::shared_lock lock(mu_);
  return map_ && !map_->empty();
}

// ---- the sidecar --------------------------------------------------------------------

Error MetadataPart::LoadSidecar() {
  const std::string& snapshot_path = core_.settings.snapshot_path;
  {
    // Every metadata read passes here: once loaded, readers must not queue
    // behind one another for the write side.
    std::shared_lock lock(mu_);
    if (sidecar_tried_ || map_ || snapshot_path.empty()) return {};
  }
  std::unique_lock lock(mu_);
  if (sidecar_tried_ || map_ || snapshot_path.empty()) return {};
  auto loaded = ReadMetadataSidecar(*core_.settings.fs, MetadataSidecarPath(snapshot_path));
  if (!loaded.ok()) return loaded.error();
  // A missing file, or one holding null, is not read again on every read.
  sidecar_tried_ = true;
  if (!*loaded) return {};
  map_ = std::move(**loaded);
  FullTextIndex& text = text_.index();
  for (const auto& [id, md] : *map_) text.AddMetadata(id, md);
  return {};
}

Error MetadataPart::WriteSidecar(bool empty_log) {
  // The read side suffices: every metadata writer takes the write side.
  std::shared_lock lock(mu_);
  {
    std::lock_guard sidecar(sidecar_mu_);
    if (Error err = WriteMetadataSidecar(*core_.settings.fs, MetadataSidecarPath(core_.settings.snapshot_path),
                                         map_ ? &*map_ : nullptr, core_.settings.storage_security.dir_mode);
        !err.ok()) {
      return err;
    }
  }
  // A write's line in the log before its maps changed keeps the log (and
  // the lines before it, which replay alike).
  if (empty_log && !line_staged_) return core_.log.backend().TruncateWAL();
  return {};
}

// ---- replay -----------------------------------------------------------------------------

Result<WALReplayAction> MetadataPart::ApplyWALOp(const WALOp& op) {
  std::unique_lock lock(mu_);
  if (op.op == "metadata") {
    if (op.id.empty()) return WALReplayAction::kSkip;
    SetLocked(op.id, op.metadata);
    return WALReplayAction::kApplied;
  }
  if (op.op == "metadata_batch") {
    if (op.metadata_entries.empty()) return WALReplayAction::kSkip;
    for (const WALMetadataEntry& e : op.metadata_entries) {
      if (!e.id.empty()) SetLocked(e.id, e.metadata);
    }
    return WALReplayAction::kApplied;
  }
  if (op.op == "delete") {
    if (op.id.empty()) return WALReplayAction::kSkip;
    DropLocked(op.id);
    return WALReplayAction::kApplied;
  }
  return WALReplayAction::kSkip;
}

}  // namespace brindlow::core
