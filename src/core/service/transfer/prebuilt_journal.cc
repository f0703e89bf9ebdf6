// The journal of prebuilt segment applies: the journalled apply, the entry
// files, the catalog of committed segments, and the recovery at start and
// the settling at checkpoint and close of applies that were cut short.
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "absl/container/flat_hash_set.h"
#include "base/file_util.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/sha256.h"
#include "core/service/transfer/internal/prebuilt_journal.h"
#include "core/service/internal/write_path.h"
#include "core/service/prebuilt_spool.h"
#include "core/service/transfer/internal/local_transfer.h"
#include "fmt/format.h"
#include "index/ann/transfer/prebuilt_publish.h"

namespace brindlow::core {

namespace {

std::string JoinPath(std::string_view dir, std::string_view name) {
  return (std::filesystem::path(dir) / std::filesystem::path(name)).string();
}

// The same file under one spelling: absolute, lexically cleaned.
std::string CleanPath(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  return (ec ? std::filesystem::path(path) : p).lexically_normal().string();
}

std::string DirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Removes the entry, then the records file, then the staged snapshot, each
// durably: the entry goes first, so that no entry outlives the files it
// names. A missing file is no error.
Error RemoveTransactionFiles(FileSystem& fs, const std::string& entry_path, const std::string& records_path,
                             const std::string& snapshot_path) {
  for (const std::string& path : {entry_path, records_path, snapshot_path}) {
    if (path.empty()) continue;
    Error err = fs.Remove(path);
    if (!err.ok() && !err.Is(ErrNotExist)) return err;
    if (err.ok()) {
      if (Error sync = fs.SyncDir(DirOf(path)); !sync.ok()) return sync;
    }
  }
  return {};
}

}  // namespace

// ---- entries ---------------------------------------------------------------------

Error PrebuiltANNTransaction::Validate() const {
  if (version != 1 || (state != kPrebuiltStateApplying && state != kPrebuiltStatePublished) ||
      snapshot_path.empty() || records_path.empty()) {
    return ErrInvalidPrebuiltTransaction;
  }
  return manifest.Validate();
}

Result<std::string> EncodePrebuiltANNTransaction(const PrebuiltANNTransaction& txn) {
  std::string out;
  JsonWriter w(&out, "  ");
  w.BeginObject();
  w.Key("version");
  w.Int(txn.version);
  w.Key("state");
  w.String(txn.state);
  w.Key("manifest");
  if (Error err = ann::WriteSegmentManifestJSON(w, txn.manifest); !err.ok()) return err;
  w.Key("snapshot_path");
  w.String(txn.snapshot_path);
  w.Key("records_path");
  w.String(txn.records_path);
  w.EndObject();
  if (!w.error().ok()) return w.error();
  return out;
}

Result<PrebuiltANNTransaction> DecodePrebuiltANNTransaction(std::string_view text) {
  JsonParser parser;
  JsonDocument doc;
  if (Error err = parser.Parse(text, &doc); !err.ok()) return Wrap(err, ErrInvalidPrebuiltTransaction.message());
  PrebuiltANNTransaction txn;
  txn.version = 0;
  Error err = DecodeJsonObjectDocument(doc, [&txn](std::string_view name, JsonValue& v) -> Error {
    if (JsonNameMatches(name, "version")) return DecodeJsonInt64(v, &txn.version);
    if (JsonNameMatches(name, "state")) return DecodeJsonString(v, &txn.state);
    if (JsonNameMatches(name, "manifest")) return ann::DecodeSegmentManifestJSON(v, &txn.manifest);
    if (JsonNameMatches(name, "snapshot_path")) return DecodeJsonString(v, &txn.snapshot_path);
    if (JsonNameMatches(name, "records_path")) return DecodeJsonString(v, &txn.records_path);
    return SkipJsonValue(v);
  });
  if (!err.ok()) return WrapText(ErrInvalidPrebuiltTransaction, ErrInvalidPrebuiltTransaction.message() + ": " + err.message());
  if (Error invalid = txn.Validate(); !invalid.ok()) return invalid;
  return txn;
}

Error WritePrebuiltANNTransaction(FileSystem& fs, const std::string& path, const PrebuiltANNTransaction& txn) {
  if (Error err = txn.Validate(); !err.ok()) return err;
  auto text = EncodePrebuiltANNTransaction(txn);
  if (!text.ok()) return text.error();
  const std::string dir = DirOf(path);
  std::vector<std::string> unsynced;
  if (Error err = CreateDirectoriesDurably(fs, dir, 0755, &unsynced); !err.ok()) return err;
  auto created = fs.CreateUniqueFile(dir, ".prebuilt-ann-transaction-", ".tmp");
  if (!created.ok()) return created.error();
  std::unique_ptr<File> file = std::move(*created);
  const std::string tmp = file->path();
  Error err = file->Append(*text);
  if (err.ok()) err = file->Sync();
  Error close_err = file->Close();
  if (err.ok()) err = close_err;
  if (err.ok()) err = fs.Rename(tmp, path);
  if (!err.ok()) {
    (void)fs.Remove(tmp);
    return err;
  }
  return fs.SyncDir(dir);
}

bool PathWithinDirectory(std::string_view base, std::string_view candidate) {
  if (base.empty() || candidate.empty()) return false;
  std::error_code ec;
  auto clean = [&ec](std::string_view path) {
    std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec).lexically_normal();
    if (!p.has_filename()) p = p.parent_path();  // "dir/" is dir
    return p;
  };
  const std::filesystem::path b = clean(base);
  if (ec) return false;
  const std::filesystem::path c = clean(candidate);
  if (ec) return false;
  const std::filesystem::path rel = c.lexically_relative(b);
  const std::string r = rel.generic_string();
  if (r.empty() || r == "." || r == ".." || r.rfind("../", 0) == 0 || rel.is_absolute()) return false;
  return true;
}

// ---- the service's journal ------------------------------------------------------------

namespace {

std::string JournalEntryPath(std::string_view vector_path, std::string_view segment_id) {
  if (vector_path.empty()) return "";
  auto sum = Sha256Of(segment_id);
  if (!sum.ok()) return "";
  return JoinPath(JoinPath(vector_path, kPrebuiltJournalDir), HexSha256(*sum) + ".json");
}

}  // namespace

bool PrebuiltSegmentJournalled(FileSystem& fs, std::string_view vector_path, std::string_view segment_id) {
  const std::string entry = JournalEntryPath(vector_path, segment_id);
  if (entry.empty()) return false;
  auto exists = fs.FileExists(entry);
  // Unsure counts as named: a file the journal may need is kept.
  return !exists.ok() || *exists;
}

std::string LocalTransfer::TransactionPath(std::string_view segment_id) const {
  return JournalEntryPath(settings_.vector_path, segment_id);
}

Result<std::unique_ptr<ann::SegmentCatalog>> LocalTransfer::CommitCatalog() const {
  if (settings_.vector_path.empty()) return std::unique_ptr<ann::SegmentCatalog>();
  return ann::OpenSegmentCatalog(
      JoinPath(settings_.vector_path, kPrebuiltCatalogFile),
      ann::SegmentCatalogOptions{.file_system = settings_.fs, .max_segments = kPrebuiltCatalogSegments});
}

Error LocalTransfer::ApplyPrebuiltANNSnapshotSpoolFile(const std::string& snapshot_path,
                                                       const ann::SegmentManifest& manifest,
                                                       const std::string& records_path) {
  if (!settings_.vector_path.empty() &&
      (!PathWithinDirectory(settings_.vector_path, snapshot_path) ||
       !PathWithinDirectory(settings_.vector_path, records_path))) {
    return ErrPrebuiltArtifactOutside;
  }
  // Refused before the journal names anything.
  if (Error err = manifest.Validate(); !err.ok()) return err;
  if (Error err = CheckDimension(manifest); !err.ok()) return err;
  auto reader = OpenPrebuiltANNRecordReplay(records_path, manifest, settings_.fs);
  if (!reader.ok()) return reader.error();
  const std::string entry_path = TransactionPath(manifest.segment_id);
  if (!entry_path.empty()) {
    PrebuiltANNTransaction txn{.version = 1,
                               .state = std::string(kPrebuiltStateApplying),
                               .manifest = manifest,
                               .snapshot_path = snapshot_path,
                               .records_path = records_path};
    if (Error err = WritePrebuiltANNTransaction(*settings_.fs, entry_path, txn); !err.ok()) return err;
  }
  Error err;
  {
    std::lock_guard lock(p_.core.write_mu);
    err = ApplyLocked(snapshot_path, manifest, *reader, entry_path, records_path, false);
  }
  if (err.Is(ErrPrebuiltPublishedUncataloged) || err.Is(ErrPrebuiltPublishedUncheckpointed)) return err;
  // Applied or rolled back, the transfer's files have done their work; the
  // snapshot is the shard's own only under its vector path.
  const std::string staged = entry_path.empty() ? std::string() : snapshot_path;
  if (!err.ok()) {
    (void)RemoveTransactionFiles(*settings_.fs, entry_path, records_path, staged);
    return err;
  }
  return RemoveTransactionFiles(*settings_.fs, entry_path, records_path, staged);
}

Error LocalTransfer::SettleLocked() {
  if (unsettled_.empty()) return {};
  // The checkpoint first: a catalog entry promises the segment's internal
  // IDs, so it is written only once they are durable.
  if (Error err = p_.ann.SaveCheckpointFromStore(); !err.ok()) return Wrap(err, "settle prebuilt ANN segments");
  p_.ann.MarkCheckpointSaved();
  std::vector<ann::SegmentManifest> uncataloged;
  for (const UnsettledPrebuilt& u : unsettled_) {
    if (u.cataloged) continue;
    ann::SegmentManifest m = u.manifest;
    m.state = std::string(ann::kSegmentStatePublished);
    m.updated_at = ann::Timestamp::NowUTC();
    uncataloged.push_back(std::move(m));
  }
  if (!uncataloged.empty()) {
    auto catalog = CommitCatalog();
    if (!catalog.ok()) return Wrap(catalog.error(), "settle prebuilt ANN segments");
    if (*catalog) {
      if (Error err = (*catalog)->PublishBatch(uncataloged); !err.ok()) {
        return Wrap(err, "settle prebuilt ANN segments");
      }
    }
    for (UnsettledPrebuilt& u : unsettled_) u.cataloged = true;
  }
  while (!unsettled_.empty()) {
    const UnsettledPrebuilt& u = unsettled_.back();
    if (Error err = RemoveTransactionFiles(*settings_.fs, u.entry_path, u.records_path, u.snapshot_path); !err.ok()) {
      return err;
    }
    unsettled_.pop_back();
  }
  return {};
}

Error LocalTransfer::Settle() {
  std::lock_guard lock(p_.core.write_mu);
  return SettleLocked();
}

// ---- recovery at start --------------------------------------------------------------------

Error LocalTransfer::Recover() {
  if (settings_.vector_path.empty()) return {};
  const std::string dir = JoinPath(settings_.vector_path, kPrebuiltJournalDir);
  auto names = settings_.fs->ListDirectory(dir);
  if (!names.ok()) return names.error().Is(ErrNotExist) ? Error() : names.error();
  std::sort(names->begin(), names->end());
  bool remapped = false;
  for (const std::string& name : *names) {
    const std::string path = JoinPath(dir, name);
    if (name.ends_with(".tmp") && name.starts_with(".prebuilt-ann-transaction-")) {
      (void)settings_.fs->Remove(path);  // an entry write cut short; its rename never happened
      continue;
    }
    if (!name.ends_with(".json")) continue;
    if (auto as_dir = settings_.fs->Open(path, OpenOptions{.flags = O_RDONLY | O_DIRECTORY}); as_dir.ok()) continue;
    if (Error err = RecoverTransaction(path, &remapped); !err.ok()) return err;
  }
  // Whatever was finished here is made durable before anyone writes.
  std::lock_guard lock(p_.core.write_mu);
  // Vectors that gave up an internal ID to a segment get a new one here.
  if (remapped) p_.ann.Rebuild();
  return SettleLocked();
}

Error LocalTransfer::RecoverTransaction(const std::string& entry_path, bool* remapped) {
  std::string text;
  if (Error err = ReadWholeFile(*settings_.fs, entry_path, &text); !err.ok()) return err;
  auto decoded = DecodePrebuiltANNTransaction(text);
  if (!decoded.ok()) return decoded.error();
  const PrebuiltANNTransaction& txn = *decoded;
  if (!PathWithinDirectory(settings_.vector_path, txn.snapshot_path) ||
      !PathWithinDirectory(settings_.vector_path, txn.records_path)) {
    return ErrPrebuiltTransactionOutside;
  }
  const ann::SegmentManifest& manifest = txn.manifest;

  std::lock_guard lock(p_.core.write_mu);
  auto catalog = CommitCatalog();
  if (!catalog.ok()) return catalog.error();
  bool committed = false;
  for (const ann::SegmentManifest& listed : (*catalog)->Snapshot()) {
    if (listed.segment_id != manifest.segment_id) continue;
    if (listed.payload_sha256 != manifest.payload_sha256 || listed.payload_bytes != manifest.payload_bytes) {
      return ErrPrebuiltTransactionConflict;
    }
    committed = true;
  }

  // Published and serving before the stop, maybe with writes on top: only
  // its checkpoint and catalog entry are left to do, and, when this start
  // could not use the checkpoint, its records' internal IDs to give back.
  if (txn.state == kPrebuiltStatePublished) {
    auto reader = OpenPrebuiltANNRecordReplay(txn.records_path, manifest, settings_.fs);
    if (!reader.ok()) return reader.error();
    auto moved = RestoreMappingsLocked(*reader);
    if (!moved.ok()) return moved.error();
    if (*moved) *remapped = true;
    unsettled_.push_back(
        UnsettledPrebuilt{manifest, entry_path, txn.records_path, txn.snapshot_path, committed});
    return {};
  }

  auto reader = OpenPrebuiltANNRecordReplay(txn.records_path, manifest, settings_.fs);
  if (!reader.ok()) {
    // Two applies of one segment can leave a committed entry without its
    // records: the catalog vouches for it.
    if (committed) return RemoveTransactionFiles(*settings_.fs, entry_path, txn.records_path, txn.snapshot_path);
    return reader.error();
  }

  if (committed) {
    // The apply held the shard from publication to here, so nothing was
    // written on top of it. Whole, with the snapshot's internal IDs, it
    // only needs its clean-up; a start that could not restore those IDs
    // (the checkpoint came too late) has it redone below.
    bool whole = true;
    Error check = (*reader)([&](const PrebuiltANNRecord& r) -> Error {
      auto public_id = p_.resolver.Lookup(r.internal_id);
      if (!public_id.ok()) return public_id.error();
      if (!public_id->has_value() || **public_id != r.id || !p_.store.Holds(r.id)) {
        whole = false;
        return ErrPrebuiltReplayChanged;  // stops the walk
      }
      return {};
    });
    if (whole && check.ok()) {
      return RemoveTransactionFiles(*settings_.fs, entry_path, txn.records_path, txn.snapshot_path);
    }
    if (whole) return check;
  }

  // Undo: the records' vectors and mappings go, and whatever else holds one
  // of the snapshot's internal IDs now (IDs handed out afresh at this
  // start) gives it up, to get a new one in the rebuild.
  absl::flat_hash_set<std::string> record_ids;
  std::vector<IDMappingEntry> mappings;
  Error undo_err = (*reader)([&](const PrebuiltANNRecord& r) -> Error {
    (void)p_.store.store().DeleteVector(r.id);
    (void)p_.view.view().DeleteVector(r.id);
    if (Error err = p_.resolver.Remove(r.id); !err.ok()) return err;
    record_ids.insert(r.id);
    mappings.push_back(IDMappingEntry{r.id, r.internal_id});
    return {};
  });
  if (!undo_err.ok()) return undo_err;
  p_.store.CountRemoval();
  // The records this apply wrote before the stop were all that kept the
  // saved ANN checkpoint from matching the store; with them gone it loads,
  // and every segment committed before keeps its internal IDs.
  if (!p_.ann.checkpoint_loaded()) {
    auto reloaded = p_.ann.LoadCheckpointFromStore();
    if (!reloaded.ok()) return reloaded.error();
  }
  for (const IDMappingEntry& e : mappings) {
    auto holder = p_.resolver.Lookup(e.internal_id);
    if (!holder.ok()) return holder.error();
    if (holder->has_value() && !record_ids.contains(**holder)) {
      if (Error err = p_.resolver.Remove(**holder); !err.ok()) return err;
    }
  }
  // Held for the records before the rebuild, so that no other vector is
  // given one of them.
  if (p_.resolver.resolver().Capabilities().Has(ResolverCapability::kMerge) && !mappings.empty()) {
    if (Error err = p_.resolver.resolver().MergeIDMappings(mappings); !err.ok()) return err;
  }
  p_.ann.Rebuild();
  Error err = ApplyLocked(txn.snapshot_path, manifest, *reader, entry_path, txn.records_path, true);
  if (err.Is(ErrPrebuiltPublishedUncataloged) || err.Is(ErrPrebuiltPublishedUncheckpointed)) return err;
  if (!err.ok()) return err;
  return RemoveTransactionFiles(*settings_.fs, entry_path, txn.records_path, txn.snapshot_path);
}

Result<bool> LocalTransfer::RestoreMappingsLocked(const PrebuiltANNReplay& records) {
  if (!p_.resolver.resolver().Capabilities().Has(ResolverCapability::kMerge)) return false;
  bool moved = false;
  std::vector<IDMappingEntry> back;
  Error err = records([&](const PrebuiltANNRecord& r) -> Error {
    auto holder = p_.resolver.Lookup(r.internal_id);
    if (!holder.ok()) return holder.error();
    if (holder->has_value() && **holder == r.id) return {};  // in place
    if (holder->has_value()) {
      // A vector that came after the segment and was given its ID afresh.
      if (Error err = p_.resolver.Remove(**holder, r.internal_id); !err.ok()) return err;
      moved = true;
    }
    // A record deleted since keeps nothing; a stored one gets its own ID back.
    if (!p_.store.Holds(r.id)) return {};
    if (Error err = p_.resolver.Remove(r.id); !err.ok()) return err;
    back.push_back(IDMappingEntry{r.id, r.internal_id});
    moved = true;
    return {};
  });
  if (!err.ok()) return err;
  if (!back.empty()) {
    if (Error err = p_.resolver.resolver().MergeIDMappings(back); !err.ok()) return err;
  }
  return moved;
}

void LocalTransfer::RemoveStaleFiles() {
  if (settings_.vector_path.empty()) return;
  // Nothing transfers while the shard opens: an outgoing snapshot is left
  // from a run that a stop cut short.
  const std::string outgoing = PrebuiltANNMigrationConfig()->outgoing_dir;
  if (Error err = settings_.fs->RemoveAll(outgoing); !err.ok() && !err.Is(ErrNotExist)) {
    fmt::print(stderr, "vector service: stale outgoing ANN snapshots not removed: {}\n", err.message());
  }
  const std::string incoming = JoinPath(settings_.vector_path, kPrebuiltIncomingDir);
  auto names = settings_.fs->ListDirectory(incoming);
  if (!names.ok()) return;  // none there
  absl::flat_hash_set<std::string> claimed;
  std::lock_guard lock(p_.core.write_mu);
  for (const UnsettledPrebuilt& u : unsettled_) {
    claimed.insert(CleanPath(u.records_path));
    claimed.insert(CleanPath(u.snapshot_path));
  }
  for (const std::string& name : *names) {
    const std::string path = JoinPath(incoming, name);
    if (claimed.contains(CleanPath(path))) continue;
    if (Error err = settings_.fs->RemoveAll(path); !err.ok() && !err.Is(ErrNotExist)) {
      fmt::print(stderr, "vector service: stale staged ANN file {} not removed: {}\n", path, err.message());
    }
  }
}

}  // namespace brindlow::core
