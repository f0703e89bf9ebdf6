#include "core/storage/file_vector_store.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/atomic_file.h"
#include "base/file_util.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "fmt/format.h"
#include "index/vector_index.h"
#include "vector/distance.h"

namespace brindlow::core {

using ordered_internal::Key;

namespace {

constexpr size_t kCompactChunk = size_t{1} << 20;
// Write buffers up to this size are kept for the next call.
constexpr size_t kKeptWriteBuffer = size_t{16} << 20;

void Log(std::string_view line) { fmt::print(stderr, "file vector store: {}\n", line); }

// The damage record: {"version":1,"file":...,"offset":...,"error":...},
// the error's text as the store reported it.
std::string EncodeDamageRecord(std::string_view file, uint64_t offset, std::string_view message) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  w.Key("version");
  w.Int(1);
  w.Key("file");
  w.String(file);
  w.Key("offset");
  w.Uint(offset);
  w.Key("error");
  w.String(message);
  w.EndObject();
  out += '\n';
  return out;
}

// The recorded error's text.
Result<std::string> DecodeDamageRecord(std::string_view text) {
  JsonParser parser;
  JsonDocument doc;
  if (Error err = parser.Parse(text, &doc); !err.ok()) return err;
  int64_t version = 0;
  std::string message;
  Error err = DecodeJsonObjectDocument(doc, [&](std::string_view name, JsonValue& v) -> Error {
    if (JsonNameMatches(name, "version")) return DecodeJsonInt64(v, &version);
    if (JsonNameMatches(name, "error")) return DecodeJsonString(v, &message);
    return SkipJsonValue(v);
  });
  if (!err.ok()) return err;
  if (version != 1) return Error::New(ErrorCode::kDataLoss, fmt::format("unknown version {}", version));
  if (message.empty()) return Error::New(ErrorCode::kDataLoss, "no error text");
  return message;
}

// The record at a live location must be an upsert of that location's ID:
// a delete, or another ID, there is a garbled record.
Error CheckLive(std::string_view id, uint8_t op, std::string_view record_id) {
  if (op == kRecordDelete || record_id != id) return ErrRecordNotLive;
  return {};
}

}  // namespace

Result<std::shared_ptr<FileVectorStore>> NewFileVectorStoreWithOptions(std::string_view base_path,
                                                                       const FileVectorStoreOptions& options) {
  std::shared_ptr<FileVectorStore> store(new FileVectorStore(std::string(base_path), options));
  std::unique_lock lock(store->mu_);
  if (Error err = store->OpenLocked(); !err.ok()) return err;
  return store;
}

FileVectorStore::FileVectorStore(std::string base_path, const FileVectorStoreOptions& options)
    : base_path_(base_path.empty() ? "." : base_path),
      data_path_(JoinPath(base_path, "vectors.dat")),
      compact_path_(data_path_ + ".compact"),
      damage_path_(data_path_ + ".damage"),
      security_(NormalizeStorageSecurityOptions(options.security)),
      sync_every_(options.sync_every > 0 ? options.sync_every : 1),
      fs_(options.file_system != nullptr ? options.file_system : FileSystem::Default()) {}

FileVectorStore::~FileVectorStore() {
  if (Error err = Close(); !err.ok()) Log(fmt::format("close {}: {}", data_path_, err.message()));
}

// ---- open, sync, append, compaction ----------------------------------------

Error FileVectorStore::CheckDamageRecord() const {
  Result<bool> present = fs_->FileExists(damage_path_);
  if (!present.ok()) return present.error();
  if (!*present) return {};
  std::string text;
  if (Error err = ReadWholeFile(*fs_, damage_path_, &text); !err.ok()) return err;
  const std::string clear = fmt::format("after repairing or restoring the file, remove {}", damage_path_);
  Result<std::string> recorded = DecodeDamageRecord(text);
  if (!recorded.ok()) {
    // Damage was found, only its details are lost: the refusal stands.
    return WrapText(ErrDamageRecorded, fmt::format("{}: damage found under the open store, its record unreadable "
                                                   "({}); {}",
                                                   data_path_, recorded.error().message(), clear));
  }
  return WrapText(ErrDamageRecorded, fmt::format("{}; {}", *recorded, clear));
}

Error FileVectorStore::NoteDamage(const Error& err, uint64_t offset) const {
  if (err.code() != ErrorCode::kDataLoss) return err;
  std::lock_guard lock(damage_mu_);
  if (damage_recorded_) return err;
  // Through the file seam, whole or not at all; its failure must not change
  // what the caller is told.
  AtomicFileOptions atomic;
  atomic.mode = security_.file_mode;
  atomic.file_system = fs_;
  const Error written = WriteFileAtomic(damage_path_, EncodeDamageRecord(data_path_, offset, err.message()), atomic);
  if (!written.ok()) {
    Log(fmt::format("could not record damage in {} (tried again when damage is next found): {}; the damage: {}",
                    damage_path_, written.message(), err.message()));
    return err;
  }
  damage_recorded_ = true;
  Log(fmt::format("{}; recorded in {}: the store opens again once the file is repaired or restored and the record "
                  "removed",
                  err.message(), damage_path_));
  return err;
}

Error FileVectorStore::ReadFailure(const FileVectorRecordMeta& meta, const Error& err) const {
  // A record that cannot be read where the map says an ID's latest record
  // lies: the file was cut or overwritten under the store. The ID is
  // stored, so this is damage, never "not found"; the text says where it
  // is. A failure of the read itself names the file already.
  if (err.code() != ErrorCode::kDataLoss) return err;
  return NoteDamage(Wrap(err, fmt::format("{}: record at offset {}", data_path_, meta.record_offset)),
                    static_cast<uint64_t>(meta.record_offset));
}

Error FileVectorStore::OpenLocked() {
  // Damage an earlier open store found may not show in a scan any more.
  if (Error err = CheckDamageRecord(); !err.ok()) return err;
  std::vector<std::string> unsynced;
  if (Error err = CreateDirectoriesDurably(*fs_, base_path_, security_.dir_mode, &unsynced); !err.ok()) return err;
  Result<std::unique_ptr<File>> opened = fs_->Open(data_path_, OpenOptions{O_RDWR | O_CREAT, security_.file_mode});
  if (!opened.ok()) return opened.error();
  std::shared_ptr<File> file = std::move(*opened);
  // The file's directory entry must be durable before any write in it is
  // acknowledged: it may be new, or the product of a compaction whose
  // directory sync failed.
  if (Error err = fs_->SyncDir(base_path_); !err.ok()) return err;

  Result<FileVectorStoreIndex> scanned = RebuildFileVectorStoreIndex(*file);
  // The file stays refused until someone repairs it: say which one (a read
  // the system refused names it already).
  if (!scanned.ok() && scanned.error().code() == ErrorCode::kDataLoss) return Wrap(scanned.error(), data_path_);
  if (!scanned.ok()) return scanned.error();
  if (scanned->end < scanned->size) {
    // A write that a crash cut short was never acknowledged: drop it so
    // that later writes follow the last whole one.
    if (Error err = file->Truncate(scanned->end); !err.ok()) return err;
    if (Error err = file->Sync(); !err.ok()) return err;
    Log(fmt::format("{}: cut an incomplete write of {} bytes at offset {}", data_path_,
                    scanned->size - scanned->end, scanned->end));
  }

  {
    std::lock_guard lock(damage_mu_);
    damage_recorded_ = false;  // none was there at this open
  }
  file_ = std::move(file);
  end_ = scanned->end;
  cut_err_ = Error();
  offsets_ = std::move(scanned->offsets);
  ids_ = OrderedIDIndex();
  ids_built_ = false;
  writes_ = scanned->stats.total_records;
  stale_ = scanned->stats.stale_records;
  compaction_failed_ = false;  // the scan's counts decide afresh
  ClearHot();
  Error err = MaybeCompactLocked();
  // A compaction that could not finish its rename left the store closed; an
  // open that ends closed has failed.
  if (!file_) return err;
  return {};
}

Error FileVectorStore::SyncPendingLocked(bool force) {
  if (!file_ || pending_ == 0) return {};
  if (!force && pending_ < sync_every_) return {};
  if (Error err = file_->Sync(); !err.ok()) return err;
  pending_ = 0;
  return {};
}

Error FileVectorStore::CheckNotCutLocked() {
  Result<uint64_t> size = file_->Size();
  if (!size.ok()) return size.error();
  if (*size >= end_) return {};
  return NoteDamage(WrapText(ErrUnexpectedEOF, fmt::format("{}: {} bytes where the store wrote {}: cut under the store",
                                                           data_path_, *size, end_)),
                    *size);
}

Error FileVectorStore::AppendLocked(std::string_view bytes) {
  // A file cut under the store: a write past its end would fill the gap
  // with zeros, and the cut record would read back whole, wrong.
  if (Error err = CheckNotCutLocked(); !err.ok()) return err;
  if (!cut_err_.ok()) {
    // The bytes of an earlier failed write are still beyond end_.
    if (Error err = file_->Truncate(end_); !err.ok()) return err;
    cut_err_ = Error();
  }
  if (Error err = file_->WriteAt(end_, bytes); !err.ok()) {
    if (Error cut = file_->Truncate(end_); !cut.ok()) {
      cut_err_ = cut;
      return Join({err, cut});
    }
    return err;
  }
  end_ += bytes.size();
  return {};
}

Error FileVectorStore::MaybeCompactLocked() {
  if (!file_) return {};
  // Stale records above 0 and a file of at least twice the live records:
  // "at least half the records stale" would miss deletes, each of which
  // leaves two dead records but counts one.
  const bool due = stale_ > 0 && writes_ >= 2 * static_cast<int64_t>(offsets_.size());
  if (!due && !compaction_failed_) return {};
  Error err = CompactLocked();
  compaction_failed_ = !err.ok();
  if (!err.ok()) {
    Log(fmt::format("compaction of {} failed; it is tried again at the next write: {}", data_path_, err.message()));
  }
  return err;
}

Error FileVectorStore::CompactLocked() {
  if (!file_) return {};
  if (Error err = SyncPendingLocked(true); !err.ok()) return err;

  Result<std::unique_ptr<File>> created =
      fs_->Open(compact_path_, OpenOptions{O_RDWR | O_CREAT | O_TRUNC, security_.file_mode});
  if (!created.ok()) return created.error();
  std::unique_ptr<File> out = std::move(*created);
  auto discard = [&](const Error& err) {
    (void)out->Close();
    (void)fs_->Remove(compact_path_);
    return err;
  };

  // The live records, front to back, rewritten as single-precision records
  // in chunks of about 1 MiB.
  absl::flat_hash_map<std::string, FileVectorRecordMeta> offsets;
  offsets.reserve(offsets_.size());
  OrderedIDIndex ids;
  std::string chunk;
  uint64_t written = 0;
  Error write_err;
  Error walk_err = WalkLocked(true, [&](std::string_view id, std::span<const float> values) {
    const size_t at = chunk.size();
    if (Error err = AppendFileVectorRecord32(chunk, kRecordUpsert32, id, values); !err.ok()) {
      write_err = err;
      return false;
    }
    offsets.insert_or_assign(std::string(id), FileVectorRecordMeta{static_cast<int64_t>(written + at),
                                                                   static_cast<uint32_t>(chunk.size() - at), false});
    if (ids_built_) ids.Upsert(id);
    if (chunk.size() >= kCompactChunk) {
      if (Error err = out->WriteAt(written, chunk); !err.ok()) {
        write_err = err;
        return false;
      }
      written += chunk.size();
      chunk.clear();
    }
    return true;
  });
  if (!walk_err.ok()) return discard(walk_err);
  if (!write_err.ok()) return discard(write_err);
  if (!chunk.empty()) {
    if (Error err = out->WriteAt(written, chunk); !err.ok()) return discard(err);
    written += chunk.size();
  }
  if (Error err = out->Sync(); !err.ok()) return discard(err);
  if (Error err = out->Close(); !err.ok()) {
    (void)fs_->Remove(compact_path_);
    return err;
  }
  if (Error err = fs_->Rename(compact_path_, data_path_); !err.ok()) {
    (void)fs_->Remove(compact_path_);
    return err;
  }

  // The old handle now names a file that is no longer at data_path_: a
  // write through it would be lost. Until the new file is adopted below the
  // store is closed, and the next write opens it again.
  file_.reset();
  ClearHot();
  // Without this a power loss could undo the rename, and with it every
  // write acknowledged after it.
  if (Error err = fs_->SyncDir(base_path_); !err.ok()) return err;
  Result<std::unique_ptr<File>> reopened = fs_->Open(data_path_, OpenOptions{O_RDWR | O_CREAT, security_.file_mode});
  if (!reopened.ok()) return reopened.error();

  file_ = std::move(*reopened);
  end_ = written;
  cut_err_ = Error();
  offsets_ = std::move(offsets);
  ids_ = std::move(ids);
  writes_ = static_cast<int64_t>(offsets_.size());
  stale_ = 0;
  pending_ = 0;
  compacts_++;
  return {};
}

// ---- writes -------------------------------------------------------------------

Error FileVectorStore::UpsertVector(const index::Vector& v) { return UpsertVectors({&v, 1}); }

Error FileVectorStore::UpsertVectors(std::span<const index::Vector> vectors) {
  if (vectors.empty()) return {};
  // Every record is sized before anything is allocated or written: one
  // vector that cannot be encoded fails the whole call.
  if (vectors.size() > std::numeric_limits<uint32_t>::max()) return ErrRecordFieldTooLarge;
  QueuedWrite w;
  w.vectors = vectors;
  w.total = vectors.size() > 1 ? kRecordBatchBytes : 0;
  w.metas.resize(vectors.size());
  for (size_t i = 0; i < vectors.size(); i++) {
    Result<uint32_t> length = FileVectorRecordPayloadLength(kRecordUpsert32, vectors[i].id.size(), vectors[i].values.size());
    if (!length.ok()) return length.error();
    w.metas[i].record_length = *length + 4;
    w.total += 4 + size_t{*length};
  }
  // Encoded before the lock, so that concurrent callers narrow their values
  // side by side; the file offsets are added once the bytes have a place.
  w.buf = TakeWriteBuffer(w.total);
  char* const base = w.buf->data.get();
  char* p = vectors.size() > 1 ? PutFileVectorBatchHeader(base, static_cast<uint32_t>(vectors.size())) : base;
  for (size_t i = 0; i < vectors.size(); i++) {
    w.metas[i].record_offset = p - base;
    p = PutFileVectorRecordNarrowed(p, w.metas[i].record_length - 4, vectors[i].id, vectors[i].values);
  }
  Error err = write_queue_.Submit(w, [this](std::span<WriteQueue::Entry* const> group) { RunWriteGroup(group); });
  GiveBackWriteBuffer(std::move(w.buf));
  return err;
}

std::unique_ptr<FileVectorStore::WriteBuffer> FileVectorStore::TakeWriteBuffer(size_t size) {
  std::unique_ptr<WriteBuffer> buf;
  {
    std::lock_guard lock(spare_mu_);
    if (!spare_bufs_.empty()) {
      buf = std::move(spare_bufs_.back());
      spare_bufs_.pop_back();
    }
  }
  if (!buf) buf = std::make_unique<WriteBuffer>();
  if (buf->size < size) {
    // Not zero-filled: every byte is written before it is used.
    buf->data.reset(new char[size]);
    buf->size = size;
  }
  return buf;
}

void FileVectorStore::GiveBackWriteBuffer(std::unique_ptr<WriteBuffer> buf) {
  // A rare huge batch does not pin its memory; one buffer per caller that
  // can be in a group is enough.
  if (buf->size > kKeptWriteBuffer) return;
  std::lock_guard lock(spare_mu_);
  if (spare_bufs_.size() < kMaxWriteGroup) spare_bufs_.push_back(std::move(buf));
}

Error FileVectorStore::DeleteVector(std::string_view id) {
  QueuedWrite w;
  w.delete_id = id;
  w.is_delete = true;
  return write_queue_.Submit(w, [this](std::span<WriteQueue::Entry* const> group) { RunWriteGroup(group); });
}

Error FileVectorStore::WriteChanges(std::span<const index::Vector> upserts, std::span<const std::string> deletes) {
  if (upserts.empty() && deletes.empty()) return {};
  if (upserts.size() + deletes.size() > std::numeric_limits<uint32_t>::max()) return ErrRecordFieldTooLarge;
  QueuedWrite w;
  w.vectors = upserts;
  w.deletes = deletes;
  w.is_changes = true;
  return write_queue_.Submit(w, [this](std::span<WriteQueue::Entry* const> group) { RunWriteGroup(group); });
}

void FileVectorStore::RunWriteGroup(std::span<WriteQueue::Entry* const> group) {
  std::unique_lock lock(mu_);
  std::vector<QueuedWrite*> written;
  written.reserve(group.size());
  // Upserts written but not yet applied, in order. A delete needs the maps
  // as every write before it left them, so it applies them first.
  std::vector<QueuedWrite*> unapplied;
  size_t unapplied_records = 0;
  auto apply = [&] {
    for (QueuedWrite* w : unapplied) ApplyUpsertLocked(*w);
    unapplied.clear();
    unapplied_records = 0;
  };
  for (WriteQueue::Entry* e : group) {
    QueuedWrite& w = static_cast<QueuedWrite&>(*e);
    if (w.is_delete) {
      apply();
      w.result = DeleteLocked(w.delete_id);
    } else if (w.is_changes) {
      apply();
      w.result = ChangesLocked(w);
    } else {
      w.result = WriteUpsertLocked(w);
      if (w.result.ok()) {
        unapplied.push_back(&w);
        unapplied_records += w.vectors.size();
      }
    }
    if (w.result.ok()) written.push_back(&w);
  }
  if (written.empty()) return;
  // One fsync covers every write of the group; when it fails, none of them
  // is acknowledged, and the next write syncs again (the maps point at the
  // records either way, as they would had the sync come later). A large
  // group's maps are updated on the helper thread while this one waits in
  // the fsync: the helper's wake-up then costs nothing unless the update
  // outlasts the fsync.
  Error sync_err;
  if (unapplied_records >= kOverlapRecords && file_ && pending_ >= sync_every_) {
    sync_helper_.RunAlongside(apply, [&] { sync_err = SyncPendingLocked(false); });
  } else {
    apply();
    sync_err = SyncPendingLocked(false);
  }
  if (!sync_err.ok()) {
    for (QueuedWrite* w : written) w->result = sync_err;
    return;
  }
  // The writes are stored: a compaction failure is logged, not the callers'.
  (void)MaybeCompactLocked();
}

Error FileVectorStore::WriteUpsertLocked(QueuedWrite& w) {
  if (!file_) {
    if (Error err = OpenLocked(); !err.ok()) return err;
  }
  const uint64_t at = end_;
  if (Error err = AppendLocked({w.buf->data.get(), w.total}); !err.ok()) return err;
  for (FileVectorRecordMeta& meta : w.metas) meta.record_offset += static_cast<int64_t>(at);
  w.at = at;
  pending_ += static_cast<int64_t>(w.vectors.size());
  return {};
}

namespace {

// The values of a record this store has just encoded (record: its bytes,
// length field included); false only if they do not decode.
bool DecodeWritten(const char* record, uint32_t length, FileVectorRecord32* out) {
  Result<std::string_view> payload = FileVectorRecordPayload(std::string_view(record, length));
  return payload.ok() && DecodeFileVectorPayload32Options(*payload, false, out).ok();
}

}  // namespace

void FileVectorStore::ApplyUpsertLocked(QueuedWrite& w) {
  const std::span<const index::Vector> vectors = w.vectors;
  // One rehash for the batch at most, not one per growth step inside it.
  offsets_.reserve(offsets_.size() + vectors.size());
  // Only the last kHotCacheItems of a batch would stay in the hot cache: the
  // others get no list of their own that the same call would evict again.
  const size_t first_hot = vectors.size() > kHotCacheItems ? vectors.size() - kHotCacheItems : 0;
  const char* const base = w.buf->data.get();
  std::lock_guard hot(hot_mu_);
  for (size_t i = 0; i < vectors.size(); i++) {
    const std::string& id = vectors[i].id;
    auto [it, inserted] = offsets_.try_emplace(id, w.metas[i]);
    if (inserted) {
      if (ids_built_) ids_.Upsert(id);
    } else {
      it->second = w.metas[i];
      stale_++;
    }
    writes_++;
    // The values as written, decoded from the record's own bytes.
    FileVectorRecord32 written;
    if (i >= first_hot && DecodeWritten(base + (static_cast<uint64_t>(w.metas[i].record_offset) - w.at),
                                        w.metas[i].record_length, &written)) {
      PutHotLocked(id, std::make_shared<std::vector<float>>(std::move(written.values)));
    } else if (!inserted) {
      // An older value of this ID may still be cached.
      auto old = hot_.find(std::string_view(id));
      if (old != hot_.end()) {
        const auto entry = old->second;
        hot_.erase(old);
        hot_order_.erase(entry);
      }
    }
  }
}

Error FileVectorStore::DeleteLocked(std::string_view id) {
  auto it = offsets_.find(Key(id));
  if (it == offsets_.end() || it->second.deleted) return index::ErrVectorNotFound;
  if (!file_) {
    if (Error err = OpenLocked(); !err.ok()) return err;
    it = offsets_.find(Key(id));
    if (it == offsets_.end()) return index::ErrVectorNotFound;
  }
  std::string buf;
  if (Error err = AppendFileVectorRecord(buf, kRecordDelete, id, {}); !err.ok()) return err;
  if (Error err = AppendLocked(buf); !err.ok()) return err;
  offsets_.erase(it);
  if (ids_built_) ids_.Delete(id);
  DeleteHot(id);
  writes_++;
  stale_++;
  pending_++;
  return {};
}

// Rare (the put-back of a batch), so encoded under the lock, where the
// deletes can be limited to the IDs stored: one group of records, whole or
// not at all after a crash.
Error FileVectorStore::ChangesLocked(QueuedWrite& w) {
  if (!file_) {
    if (Error err = OpenLocked(); !err.ok()) return err;
  }
  std::vector<std::string_view> gone;
  for (const std::string& id : w.deletes) {
    auto it = offsets_.find(Key(id));
    if (it != offsets_.end() && !it->second.deleted) gone.push_back(id);
  }
  const size_t records = w.vectors.size() + gone.size();
  if (records == 0) return {};
  std::string bytes;
  if (records > 1) AppendFileVectorBatchHeader(bytes, static_cast<uint32_t>(records));
  w.metas.resize(w.vectors.size());
  for (size_t i = 0; i < w.vectors.size(); i++) {
    const size_t from = bytes.size();
    if (Error err = AppendFileVectorRecord(bytes, kRecordUpsert32, w.vectors[i].id, w.vectors[i].values); !err.ok()) {
      return err;
    }
    w.metas[i] = FileVectorRecordMeta{static_cast<int64_t>(from), static_cast<uint32_t>(bytes.size() - from), false};
  }
  for (std::string_view id : gone) {
    if (Error err = AppendFileVectorRecord(bytes, kRecordDelete, id, {}); !err.ok()) return err;
  }
  const uint64_t at = end_;
  if (Error err = AppendLocked(bytes); !err.ok()) return err;
  for (FileVectorRecordMeta& meta : w.metas) meta.record_offset += static_cast<int64_t>(at);
  w.at = at;
  w.buf = TakeWriteBuffer(bytes.size());
  std::memcpy(w.buf->data.get(), bytes.data(), bytes.size());
  ApplyUpsertLocked(w);
  GiveBackWriteBuffer(std::move(w.buf));
  for (std::string_view id : gone) {
    offsets_.erase(Key(id));
    if (ids_built_) ids_.Delete(id);
    DeleteHot(id);
    writes_++;
    stale_++;
  }
  pending_ += static_cast<int64_t>(records);
  return {};
}

Error FileVectorStore::Close() {
  std::unique_lock lock(mu_);
  // No group runs while mu_ is held: the helper is idle.
  sync_helper_.Stop();
  if (!file_) return {};
  if (Error err = SyncPendingLocked(true); !err.ok()) return err;
  // A file cut at a record boundary scans clean at the next open: the cut
  // is recorded now, even when no read or write came upon it.
  (void)CheckNotCutLocked();
  // Reads that took the file before this finish on it; the descriptor
  // closes when the last of them lets go.
  file_.reset();
  ClearHot();
  return {};
}

// ---- reads ------------------------------------------------------------------

Result<std::pair<FileVectorRecordMeta, std::shared_ptr<File>>> FileVectorStore::LocateForRead(
    std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = offsets_.find(Key(id));
  if (it == offsets_.end() || it->second.deleted) return index::ErrVectorNotFound;
  if (!file_) return ErrFileClosed;
  return std::pair{it->second, file_};
}

Result<index::Vector> FileVectorStore::GetVector(std::string_view id) const { return GetVectorReadOnly(id); }

Result<index::Vector> FileVectorStore::GetVectorReadOnly(std::string_view id) const {
  auto located = LocateForRead(id);
  if (!located.ok()) return located.error();
  const auto& [meta, file] = *located;
  Result<FileVectorRecord> rec = ReadFileVectorRecordAt(*file, meta);
  if (!rec.ok()) return ReadFailure(meta, rec.error());
  if (Error err = CheckLive(id, rec->op, rec->id); !err.ok()) return ReadFailure(meta, err);
  return index::Vector{std::move(rec->id), std::move(rec->values), {}};
}

Result<SharedValues32> FileVectorStore::GetVectorReadOnly32(std::string_view id) const {
  FileVectorRecordMeta meta;
  std::shared_ptr<File> file;
  {
    std::shared_lock lock(mu_);
    auto it = offsets_.find(Key(id));
    if (it == offsets_.end() || it->second.deleted) return index::ErrVectorNotFound;
    if (!file_) return ErrFileClosed;
    if (SharedValues32 hit = GetHot(id)) return hit;
    meta = it->second;
    file = file_;
  }
  std::unique_ptr<char[]> buf(new char[std::max<size_t>(meta.record_length, 1)]);
  Result<FileVectorRecord32> rec = ReadFileVectorRecord32AtBuffer(*file, meta, {buf.get(), meta.record_length});
  if (!rec.ok()) return ReadFailure(meta, rec.error());
  if (Error err = CheckLive(id, rec->op, rec->id); !err.ok()) return ReadFailure(meta, err);
  auto values = std::make_shared<const std::vector<float>>(std::move(rec->values));
  {
    // Only while the ID still has the record just read: a write that landed
    // meanwhile must not be undone by older values.
    std::shared_lock lock(mu_);
    auto it = offsets_.find(Key(id));
    if (file_ == file && it != offsets_.end() && it->second.record_offset == meta.record_offset) PutHot(id, values);
  }
  return values;
}

std::vector<std::pair<FileVectorRecordMeta, const std::string*>> FileVectorStore::LiveInFileOrderLocked() const {
  std::vector<std::pair<FileVectorRecordMeta, const std::string*>> live;
  live.reserve(offsets_.size());
  for (const auto& [id, meta] : offsets_) {
    if (!meta.deleted) live.emplace_back(meta, &id);
  }
  std::sort(live.begin(), live.end(),
            [](const auto& a, const auto& b) { return a.first.record_offset < b.first.record_offset; });
  return live;
}

Error FileVectorStore::WalkLocked(bool stop_at_error, Vector32Visitor fn) const {
  if (!file_) return {};
  FileWindowReader reader(*file_, end_);
  FileVectorRecord32 rec;
  for (const auto& [meta, id] : LiveInFileOrderLocked()) {
    Error err;
    if (meta.record_offset < 0 || static_cast<uint64_t>(meta.record_offset) + meta.record_length > end_) {
      err = ErrEOF;
    } else if (Result<std::string_view> bytes = reader.Bytes(meta.record_offset, meta.record_length); !bytes.ok()) {
      err = bytes.error();
    } else if (Result<std::string_view> payload = FileVectorRecordPayload(*bytes); !payload.ok()) {
      err = payload.error();
    } else if (err = DecodeFileVectorPayload32Options(*payload, true, &rec); err.ok()) {
      err = CheckLive(*id, rec.op, rec.id);
    }
    if (!err.ok()) {
      // Recorded even when the walk passes over it.
      Error failure = ReadFailure(meta, err);
      if (stop_at_error) return failure;
      continue;
    }
    if (!fn(*id, rec.values)) return {};
  }
  return {};
}

std::vector<index::Vector> FileVectorStore::ListVectors() const {
  std::shared_lock lock(mu_);
  std::vector<index::Vector> out;
  out.reserve(offsets_.size());
  (void)WalkLocked(false, [&](std::string_view id, std::span<const float> values) {
    out.push_back(index::Vector{std::string(id), vector::ToFloat64(values), {}});
    return true;
  });
  return out;
}

Error FileVectorStore::ScanVectors32(Vector32Visitor fn) const {
  std::shared_lock lock(mu_);
  return WalkLocked(true, fn);
}

std::shared_lock<std::shared_mutex> FileVectorStore::LockWithOrderedIDs() const {
  for (;;) {
    {
      std::shared_lock lock(mu_);
      if (ids_built_ || !file_) return lock;
    }
    // A reopen between the build and the shared lock drops the index
    // again: hence the loop.
    std::unique_lock lock(mu_);
    if (!ids_built_ && file_) {
      ids_ = OrderedIDIndex::FromMap(offsets_);
      ids_built_ = true;
    }
  }
}

Error FileVectorStore::RangeVectorIDs(VectorIDVisitor fn) const {
  auto lock = LockWithOrderedIDs();
  if (!file_) return {};
  ids_.Range(fn);
  return {};
}

Result<std::vector<std::string>> FileVectorStore::PageVectorIDs(std::string_view after_id, int limit) const {
  auto lock = LockWithOrderedIDs();
  if (!file_) return std::vector<std::string>();
  return ids_.PageAfter(after_id, limit);
}

DiskStoreStats FileVectorStore::DiskStats() const {
  std::shared_lock lock(mu_);
  DiskStoreStats st;
  st.file_bytes = fs_->FileSize(data_path_).value_or(0);
  st.records = offsets_.size();
  st.stale_records = static_cast<uint64_t>(stale_);
  st.compactions = static_cast<uint64_t>(compacts_);
  return st;
}

// ---- hot cache --------------------------------------------------------------

SharedValues32 FileVectorStore::GetHot(std::string_view id) const {
  std::lock_guard lock(hot_mu_);
  auto it = hot_.find(id);
  if (it == hot_.end()) return nullptr;
  hot_order_.splice(hot_order_.begin(), hot_order_, it->second);
  return it->second->values;
}

void FileVectorStore::PutHotLocked(std::string_view id, SharedValues32 values) const {
  if (auto it = hot_.find(id); it != hot_.end()) {
    it->second->values = std::move(values);
    hot_order_.splice(hot_order_.begin(), hot_order_, it->second);
    return;
  }
  hot_order_.push_front(HotEntry{std::string(id), std::move(values)});
  hot_.emplace(hot_order_.front().id, hot_order_.begin());
  while (hot_.size() > kHotCacheItems) {
    hot_.erase(hot_order_.back().id);
    hot_order_.pop_back();
  }
}

void FileVectorStore::PutHot(std::string_view id, SharedValues32 values) const {
  std::lock_guard lock(hot_mu_);
  PutHotLocked(id, std::move(values));
}

void FileVectorStore::DeleteHot(std::string_view id) const {
  std::lock_guard lock(hot_mu_);
  auto it = hot_.find(id);
  if (it == hot_.end()) return;
  const auto entry = it->second;
  hot_.erase(it);
  hot_order_.erase(entry);
}

void FileVectorStore::ClearHot() const {
  std::lock_guard lock(hot_mu_);
  hot_.clear();
  hot_order_.clear();
}

}  // namespace brindlow::core
