// Metadata: ingest, reads, the WAL lines and their replay, the sidecar, and
// the token build of the text index.
#include <mutex>

#include "fmt/format.h"
#include "core/service/service.h"
#include "core/service/internal/write_path.h"

namespace brindlow::core {

// ---- ingest ---------------------------------------------------------------------

// The metadata goes in as the write's last step (write_path.cc).
Error Service::AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                                     const Metadata& metadata) {
  std::vector<index::Vector> one{index::Vector{id, values, {}}};
  WriteBatch batch(one);
  batch.SetMetadata(std::span(&metadata, 1), false);
  if (Error err = PrepareBatch(batch); !err.ok()) return err;
  std::lock_guard lock(persist_mu_);
  if (Error err = IngestLocked(batch); !err.ok()) return err;
  MaybeSnapshot();
  return {};
}

Error Service::AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                                      const std::vector<Metadata>& metadata) {
  if (Error err = CheckMetadataCount(vectors.size(), metadata.size()); !err.ok()) return err;
  if (vectors.empty()) return ErrInvalidValues;
  WriteBatch batch(vectors);
  batch.SetMetadata(metadata, true);
  if (Error err = PrepareBatch(batch); !err.ok()) return err;
  return WritePrepared(batch, false);
}

void Service::SetMetadataLocked(const std::string& id, const Metadata& metadata) {
  if (!metadata_) metadata_.emplace();
  (*metadata_)[id] = metadata;
  text_index_.AddMetadata(id, metadata);
  if (text_index_feeding_.load()) text_index_.AddDocument(id, &metadata);
}

void Service::StoreMetadataLocked(const WriteBatch& batch) {
  std::unique_lock lock(metadata_mu_);
  const std::span<const Metadata> metadata = batch.metadata();
  for (size_t i = 0; i < batch.size(); i++) SetMetadataLocked(std::string(batch.id(i)), metadata[i]);
  metadata_line_staged_ = false;
}

void Service::DropMetadataLocked(const std::string& id) {
  std::unique_lock lock(metadata_mu_);
  if (metadata_) metadata_->erase(id);
  text_index_.Remove(id);
  metadata_line_staged_ = false;
}

bool Service::LogsMetadata() const { return !UsesPersistentVectorStore() || !snapshot_path_.empty(); }

std::optional<WALOp> Service::MetadataLine(const WriteBatch* batch, const WriteRecord& rec) const {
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

std::optional<WALOp> Service::PersistentLine(const WriteBatch* batch, const WriteRecord& rec) const {
  if (!UsesPersistentVectorStore() || !LogsMetadata()) return std::nullopt;
  return MetadataLine(batch, rec);
}

bool Service::LogsLinesAhead() const {
  return UsesPersistentVectorStore() && persistence_->Capabilities().Has(PersistenceCapability::kCutBack);
}

// Under the metadata lock, so that the line never falls between a sidecar
// write and the emptying of the WAL that follows it (close's included,
// which takes no persist_mu_); kept from that emptying until the write
// commits or is undone, since the sidecar cannot have it before.
Result<WALMark> Service::AppendMetadataLine(const WALOp& op, bool marked) {
  std::unique_lock lock(metadata_mu_);
  Result<WALMark> mark = WALMark{};
  if (marked) {
    WALBatchText text;
    text.records = 1;
    Error encoded = EncodeWALOp(op, &text.text);
    mark = encoded.ok() ? persistence_->AppendWALTextMarked(text) : Result<WALMark>(encoded);
  } else if (Error err = persistence_->AppendWALBatch({op}); !err.ok()) {
    mark = err;
  }
  if (mark.ok()) metadata_line_staged_ = true;
  std::lock_guard health(health_mu_);
  wal_err_ = mark.error();
  return mark;
}

void Service::EndMetadataLine() {
  std::unique_lock lock(metadata_mu_);
  metadata_line_staged_ = false;
}

void Service::IndexTextIDsLocked(std::span<const std::string_view> ids) {
  if (!text_index_feeding_.load()) return;
  // The vector keeps its metadata across a plain re-add, so the document
  // is its ID together with that metadata, not the ID alone.
  std::shared_lock lock(metadata_mu_);
  for (std::string_view id : ids) {
    const Metadata* md = nullptr;
    if (metadata_) {
      auto it = metadata_->find(id);
      if (it != metadata_->end()) md = &it->second;
    }
    text_index_.AddDocument(id, md);
  }
}

// ---- reads ------------------------------------------------------------------------

std::optional<Metadata> Service::MetadataFor(std::string_view id) {
  (void)LoadMetadataSidecar();  // a failure shows at the restore, not here
  std::shared_lock lock(metadata_mu_);
  if (!metadata_) return std::nullopt;
  auto it = metadata_->find(std::string(id));
  if (it == metadata_->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

Result<Metadata> Service::VectorMetadata(const std::string& id) { return MetadataFor(id).value_or(Metadata()); }

Result<std::map<std::string, Metadata>> Service::VectorMetadataBatch(const std::vector<std::string>& ids) {
  std::map<std::string, Metadata> out;
  if (ids.empty()) return out;
  (void)LoadMetadataSidecar();
  std::shared_lock lock(metadata_mu_);
  if (!metadata_) return out;
  for (const std::string& id : ids) {
    auto it = metadata_->find(id);
    if (it != metadata_->end()) out[id] = it->second;
  }
  return out;
}

bool Service::WithMetadataReadOnly(std::string_view id, const std::function<bool(const Metadata*)>& fn) const {
  std::shared_lock lock(metadata_mu_);
  const Metadata* md = nullptr;
  if (metadata_) {
    auto it = metadata_->find(std::string(id));
    if (it != metadata_->end()) md = &it->second;
  }
  return fn(md);
}

bool Service::HasAnyMetadata() const {
  std::shared_lock lock(metadata_mu_);
  return metadata_ && !metadata_->empty();
}

// ---- the sidecar --------------------------------------------------------------------

Error Service::LoadMetadataSidecar() {
  {
    // Every metadata read passes here: once loaded, readers must not queue
    // behind one another for the write side.
    std::shared_lock lock(metadata_mu_);
    if (metadata_sidecar_tried_ || metadata_ || snapshot_path_.empty()) return {};
  }
  std::unique_lock lock(metadata_mu_);
  if (metadata_sidecar_tried_ || metadata_ || snapshot_path_.empty()) return {};
  auto loaded = ReadMetadataSidecar(*fs_, MetadataSidecarPath(snapshot_path_));
  if (!loaded.ok()) return loaded.error();
  // A missing file, or one holding null, is not read again on every read.
  metadata_sidecar_tried_ = true;
  if (!*loaded) return {};
  metadata_ = std::move(**loaded);
  for (const auto& [id, md] : *metadata_) text_index_.AddMetadata(id, md);
  return {};
}

Error Service::PersistMetadataLocked() {
  std::lock_guard lock(sidecar_mu_);
  return WriteMetadataSidecar(*fs_, MetadataSidecarPath(snapshot_path_), metadata_ ? &*metadata_ : nullptr,
                              storage_security_.dir_mode);
}

// ---- replay -----------------------------------------------------------------------------

Result<WALReplayAction> Service::ApplyMetadataWALOp(const WALOp& op) {
  std::unique_lock lock(metadata_mu_);
  if (op.op == "metadata") {
    if (op.id.empty()) return WALReplayAction::kSkip;
    SetMetadataLocked(op.id, op.metadata);
    return WALReplayAction::kApplied;
  }
  if (op.op == "metadata_batch") {
    if (op.metadata_entries.empty()) return WALReplayAction::kSkip;
    for (const WALMetadataEntry& e : op.metadata_entries) {
      if (!e.id.empty()) SetMetadataLocked(e.id, e.metadata);
    }
    return WALReplayAction::kApplied;
  }
  if (op.op == "delete") {
    if (op.id.empty()) return WALReplayAction::kSkip;
    if (metadata_) metadata_->erase(op.id);
    text_index_.Remove(op.id);
    return WALReplayAction::kApplied;
  }
  return WALReplayAction::kSkip;
}

// The store holds the truth about vectors, so only the metadata effect of
// each line is replayed: a "delete" drops metadata and never a vector.
// Then the sidecar takes it all and the WAL is emptied; as with the memory
// store's snapshot, a failure there does not stop the start (the WAL keeps
// its lines).
Error Service::RestorePersistentMetadata() {
  if (Error err = LoadMetadataSidecar(); !err.ok()) return err;
  if (snapshot_path_.empty()) return {};
  Error err = persistence_->ReplayWAL([&](WALOp& op) -> Result<WALReplayAction> {
    if (op.op == "upsert") return WALReplayAction::kSkip;
    return ApplyMetadataWALOp(op);
  });
  if (!err.ok()) return err;
  SnapshotAndTruncate();
  return {};
}

// ---- the token build ---------------------------------------------------------------------

bool Service::StoreHolds(std::string_view id) const {
  if (vector_store_->Capabilities().Has(StoreCapability::kReadOnlyGet32)) {
    return vector_store_->GetVectorReadOnly32(id).ok();
  }
  return vector_store_->GetVectorReadOnly(id).ok();
}

void Service::EnsureTextIndex() {
  std::call_once(text_index_once_, [&] {
    // The feeders start with the build, so a write made while it runs
    // reaches the index either way (adding a document twice is harmless).
    {
      std::lock_guard lock(persist_mu_);
      text_index_feeding_ = true;
    }
    std::vector<std::string> ids;
    (void)WalkVectorIDs(*vector_store_, [&](std::string_view id) {
      ids.emplace_back(id);
      return true;
    });
    for (const std::string& id : ids) {
      // The store is asked without metadata_mu_: filtered scans take
      // metadata_mu_ inside the store's walks, and the other order would
      // invert theirs. A removal from the store steps store_removals_
      // before it takes metadata_mu_ to drop the text, so a step seen
      // under the lock means the look may be stale and is taken again; a
      // removal not yet stepped drops the text after this.
      std::shared_lock lock(metadata_mu_, std::defer_lock);
      bool stored = false;
      for (;;) {
        const uint64_t seen = store_removals_.load();
        stored = StoreHolds(id);
        if (!stored) break;
        lock.lock();
        if (store_removals_.load() == seen) break;
        lock.unlock();
      }
      if (!stored) continue;
      const Metadata* md = nullptr;
      if (metadata_) {
        auto it = metadata_->find(id);
        if (it != metadata_->end()) md = &it->second;
      }
      text_index_.AddDocument(id, md);
      text_index_.AddMetadata(id, md != nullptr ? *md : Metadata());
    }
    text_index_ready_ = true;
  });
}

}  // namespace brindlow::core
