// Receiving a prebuilt segment: the reservation of internal IDs and the
// apply proper, which turns a received graph and its records into a sealed
// segment, stored vectors and mappings, all or nothing.
#include <algorithm>
#include <chrono>
#include <mutex>

#include "absl/cleanup/cleanup.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/finite.h"
#include "base/strings.h"
#include "core/service/transfer/internal/prebuilt_journal.h"
#include "core/service/internal/write_path.h"
#include "core/service/transfer/internal/local_transfer.h"
#include "core/storage/prebuilt_record_spool.h"
#include "fmt/format.h"
#include "index/ann/segmented/segmented_index.h"
#include "index/ann/transfer/prebuilt_publish.h"

namespace brindlow::core {

namespace {

// Store writes of float32 batches go in groups of this many records.
constexpr size_t kPrebuiltStoreBatch = 1000;

Error RecordsInvalid(std::string text) { return WrapText(ErrPrebuiltRecordsInvalid, std::move(text)); }

}  // namespace

Result<std::vector<IDMappingEntry>> LocalTransfer::ReservePrebuiltIDs(const std::vector<std::string>& ids) {
  if (ids.empty()) return ErrInvalidID;
  if (!p_.resolver.resolver().Capabilities().Has(ResolverCapability::kExternalLookup)) return ErrReservationUnsupported;
  std::lock_guard lock(p_.core.write_mu);
  const auto now = std::chrono::steady_clock::now();
  ExpireReservationsLocked(now);
  const size_t held = reservations_.size();
  std::vector<IDMappingEntry> created;
  auto undo = [&](Error err) -> Result<std::vector<IDMappingEntry>> {
    for (const IDMappingEntry& e : created) (void)p_.resolver.Remove(e.id, e.internal_id);
    return err;
  };
  std::vector<IDMappingEntry> out;
  absl::flat_hash_set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (IsAsciiBlank(id)) return undo(ErrInvalidID);
    if (!seen.insert(id).second) continue;
    auto found = p_.resolver.resolver().LookupExternalID(id);
    if (!found.ok()) return undo(found.error());
    if (found->has_value()) {
      out.push_back(IDMappingEntry{id, **found});
      continue;
    }
    // Every reservation holds a mapping and an internal ID until an apply
    // or the expiry ends it: a sender may hold only so many at once.
    if (static_cast<int64_t>(held + created.size()) >= options_.max_reservations) {
      return undo(WrapText(ErrPrebuiltReservationsExhausted,
                           fmt::format("{} of {} internal IDs ({} held by reservations not yet applied)",
                                       ErrPrebuiltReservationsExhausted.message(), options_.max_reservations, held)));
    }
    auto assigned = p_.resolver.Assign(id);
    if (!assigned.ok()) return undo(assigned.error());
    created.push_back(IDMappingEntry{id, *assigned});
    out.push_back(IDMappingEntry{id, *assigned});
  }
  // Asking again for a held reservation keeps it longer.
  for (const IDMappingEntry& e : out) {
    auto it = reservations_.find(absl::string_view(e.id.data(), e.id.size()));
    if (it != reservations_.end() && it->second.internal_id == e.internal_id) it->second.at = now;
  }
  if (reservations_.empty()) oldest_reservation_ = now;
  for (IDMappingEntry& e : created) {
    reservations_.insert_or_assign(std::move(e.id), Reservation{e.internal_id, now});
  }
  return out;
}

void LocalTransfer::ExpireReservationsLocked(std::chrono::steady_clock::time_point now) {
  if (reservations_.empty() || now - oldest_reservation_ < options_.reservation_expiry) return;
  auto oldest = now;
  for (auto it = reservations_.begin(); it != reservations_.end();) {
    if (now - it->second.at >= options_.reservation_expiry) {
      ReleaseReservationLocked(it->first, it->second);
      reservations_.erase(it++);
      continue;
    }
    oldest = std::min(oldest, it->second.at);
    ++it;
  }
  oldest_reservation_ = oldest;
}

void LocalTransfer::ReleaseReservationLocked(std::string_view id, const Reservation& r) {
  // The mapping goes unless the ID is someone else's by now: mapped anew,
  // or a vector stored under it since (an ingest of the same ID).
  auto mapped = p_.resolver.resolver().LookupExternalID(id);
  if (!mapped.ok() || !mapped->has_value() || **mapped != r.internal_id || p_.store.Holds(id)) return;
  (void)p_.resolver.Remove(id, r.internal_id);
}

void LocalTransfer::ClaimReservationsLocked(size_t n, absl::FunctionRef<std::string_view(size_t)> id_at) {
  if (reservations_.empty()) return;
  for (size_t i = 0; i < n; i++) {
    const std::string_view id = id_at(i);
    reservations_.erase(absl::string_view(id.data(), id.size()));
  }
}

void LocalTransfer::ReleaseReservationsLocked(size_t n, absl::FunctionRef<std::string_view(size_t)> id_at) {
  if (reservations_.empty()) return;
  for (size_t i = 0; i < n; i++) {
    const std::string_view id = id_at(i);
    auto it = reservations_.find(absl::string_view(id.data(), id.size()));
    if (it == reservations_.end()) continue;
    ReleaseReservationLocked(it->first, it->second);
    reservations_.erase(it);
  }
}

Error LocalTransfer::CheckDimension(const ann::SegmentManifest& manifest) const {
  if (manifest.dimension > settings_.max_vector_dim) return WithLimit(ErrVectorDimTooHigh, settings_.max_vector_dim);
  return {};
}

Error LocalTransfer::ApplyPrebuiltANNSnapshotFile(const std::string& path, const ann::SegmentManifest& manifest,
                                                  const PrebuiltANNReplay& replay) {
  if (!replay) return ErrPrebuiltReplayRequired;
  std::lock_guard lock(p_.core.write_mu);
  return ApplyLocked(path, manifest, replay, "", "", false);
}

std::optional<ann::SegmentManifest> LocalTransfer::CommittedLocked(const ann::SegmentCatalog* catalog,
                                                                   std::string_view segment_id) const {
  // Published here and still settling: committed as far as a sender can
  // tell, and its entry or checkpoint follows at the next settle.
  for (const UnsettledPrebuilt& u : unsettled_) {
    if (u.manifest.segment_id == segment_id) return u.manifest;
  }
  if (catalog == nullptr) return std::nullopt;
  for (const ann::SegmentManifest& listed : catalog->Snapshot()) {
    if (listed.segment_id == segment_id) return listed;
  }
  return std::nullopt;
}

Error LocalTransfer::CheckCommittedLocked(const std::string& path, const ann::SegmentManifest& manifest,
                                          const PrebuiltANNReplay& replay) {
  // The staged snapshot goes once its apply has ended; a sender that asks
  // again may or may not have sent it again.
  std::vector<int64_t> ids;
  auto staged = settings_.fs->FileExists(path);
  if (!staged.ok()) return staged.error();
  if (*staged) {
    auto snapshot_ids = ann::PrebuiltSnapshotIDsFromFile(path, manifest);
    if (!snapshot_ids.ok()) return Wrap(snapshot_ids.error(), "validate prebuilt ANN snapshot");
    ids = std::move(*snapshot_ids);
  }
  int64_t records = 0;
  Error err = replay([&](const PrebuiltANNRecord& r) -> Error {
    const bool in_snapshot = *staged ? std::binary_search(ids.begin(), ids.end(), r.internal_id)
                                     : r.internal_id >= manifest.first_id && r.internal_id <= manifest.last_id;
    if (!in_snapshot) {
      return RecordsInvalid(fmt::format("record internal ID {} is not present in snapshot", r.internal_id));
    }
    auto public_id = p_.resolver.Lookup(r.internal_id);
    if (!public_id.ok()) return public_id.error();
    if (!public_id->has_value()) {
      return RecordsInvalid(fmt::format("committed prebuilt segment references unmapped internal ID {}", r.internal_id));
    }
    if (**public_id != r.id) {
      return RecordsInvalid(fmt::format("committed prebuilt segment maps internal ID {} to {}, not {}", r.internal_id,
                                        QuoteGo(**public_id), QuoteGo(r.id)));
    }
    if (auto stored = p_.store.store().GetVector(r.id); !stored.ok()) {
      return WrapText(stored.error(), fmt::format("committed prebuilt segment references missing vector {}: {}",
                                                  QuoteGo(r.id), stored.error().message()));
    }
    records++;
    return {};
  });
  if (!err.ok()) return err;
  if (records != manifest.nodes) {
    return RecordsInvalid(
        fmt::format("prebuilt ANN record cardinality mismatch: got {} want {}", records, manifest.nodes));
  }
  return {};
}

Error LocalTransfer::ApplyLocked(const std::string& path, const ann::SegmentManifest& manifest,
                                 const PrebuiltANNReplay& replay, const std::string& entry_path,
                                 const std::string& records_path, bool redo) {
  if (!replay) return ErrPrebuiltReplayRequired;
  if (!p_.store.persistent()) return ErrPrebuiltNeedsPersistentStore;
  const std::shared_ptr<ann::ApproximateIndex> idx = p_.ann.Current();
  if (!idx->Capabilities().Has(ann::AnnCapability::kPrebuiltPublish)) return ErrPrebuiltNeedsSegmentedIndex;
  // The limits the publication would refuse, before anything changes.
  if (Error err = CheckDimension(manifest); !err.ok()) return err;
  const int64_t segment_limit = settings_.SegmentMaxNodes();
  if (manifest.nodes > segment_limit) {
    return Error::New(ErrorCode::kResourceExhausted, fmt::format("prebuilt ANN snapshot has {} nodes; segment limit is {}",
                                                                 manifest.nodes, segment_limit));
  }

  auto catalog = CommitCatalog();
  if (!catalog.ok()) return catalog.error();
  if (!redo) {
    if (auto committed = CommittedLocked(catalog->get(), manifest.segment_id)) {
      if (committed->payload_sha256 != manifest.payload_sha256 || committed->payload_bytes != manifest.payload_bytes) {
        return ErrPrebuiltCommittedDifferently;
      }
      return CheckCommittedLocked(path, manifest, replay);
    }
  }

  // Verified, checked and decoded once: the records are checked against
  // the segment that is published, and no file swapped in between two
  // opens can slip in.
  auto opened = ann::OpenPrebuiltSnapshotFile(path, manifest);
  if (!opened.ok()) return Wrap(opened.error(), "validate prebuilt ANN snapshot");
  std::shared_ptr<ann::GraphIndex> segment = std::move(*opened);
  absl::Cleanup close_segment = [&segment] {
    if (segment) (void)segment->Close();  // releases its file mapping now
  };
  std::vector<int64_t> ids = segment->NodeIDs();
  std::sort(ids.begin(), ids.end());

  // ---- first pass: every record checked against the snapshot ----
  const size_t dim = static_cast<size_t>(manifest.dimension);
  std::vector<IDMappingEntry> mappings;
  mappings.reserve(ids.size());
  absl::flat_hash_map<int64_t, size_t> by_internal;  // internal ID -> position in mappings
  by_internal.reserve(ids.size());
  absl::flat_hash_set<std::string> public_seen;
  public_seen.reserve(ids.size());
  Error replay_err = replay([&](const PrebuiltANNRecord& r) -> Error {
    if (r.id.empty() || r.values.empty() || r.values.size() != dim) return ErrInvalidPrebuiltANNRecord;
    if (!AllFiniteAsFloat32(r.values)) return ErrPrebuiltRecordNotFinite;
    if (!std::binary_search(ids.begin(), ids.end(), r.internal_id)) {
      return RecordsInvalid(fmt::format("record internal ID {} is not present in snapshot", r.internal_id));
    }
    if (!by_internal.emplace(r.internal_id, mappings.size()).second) {
      return RecordsInvalid(fmt::format("duplicate internal ID {} in prebuilt ANN records", r.internal_id));
    }
    if (!public_seen.insert(r.id).second) {
      return RecordsInvalid(fmt::format("duplicate external ID {} in prebuilt ANN records", QuoteGo(r.id)));
    }
    mappings.push_back(IDMappingEntry{r.id, r.internal_id});
    return {};
  });
  if (!replay_err.ok()) return replay_err;
  public_seen = {};
  // From here on the apply ends the records' reservations either way: a
  // refusal releases them, a commit keeps them as the vectors' mappings.
  auto refuse = [&](Error err) {
    ReleaseReservationsLocked(mappings.size(), [&](size_t i) -> std::string_view { return mappings[i].id; });
    return err;
  };
  if (mappings.size() != ids.size()) {
    return refuse(RecordsInvalid(
        fmt::format("prebuilt ANN record cardinality mismatch: got {} want {}", mappings.size(), ids.size())));
  }
  if (!p_.resolver.resolver().Capabilities().Has(ResolverCapability::kMerge)) {
    return refuse(ErrPrebuiltMergeUnsupported);
  }

  auto newly = p_.resolver.resolver().MergeIDMappingsTracked(mappings);
  if (!newly.ok()) return refuse(newly.error());
  auto drop_new_mappings = [&] {
    for (const std::string& id : *newly) (void)p_.resolver.Remove(id);
  };

  // What the store holds now under these IDs (a reservation answers an
  // existing mapping unchanged), so that a rollback puts it back rather
  // than deleting data older than this apply.
  std::vector<VectorBatch32> id_rows(mappings.size());
  for (size_t i = 0; i < mappings.size(); i++) id_rows[i].id = std::move(mappings[i].id);
  mappings = {};
  auto row_id = [&id_rows](size_t i) -> std::string_view { return id_rows[i].id; };
  WriteBatch id_batch(id_rows, false);
  WriteRecord rec;
  if (Error err = p_.store.RecordPreviousVersions(id_batch, rec); !err.ok()) {
    drop_new_mappings();
    ReleaseReservationsLocked(id_rows.size(), row_id);
    return err;
  }
  auto rollback = [&](Error err) {
    p_.writes.UndoLocked(rec);
    drop_new_mappings();
    ReleaseReservationsLocked(id_rows.size(), row_id);
    return err;
  };

  // ---- second pass: the vectors, in store batches where the store takes them ----
  const bool batched = p_.store.store().Capabilities().Has(StoreCapability::kFloat32BatchUpsert);
  std::vector<VectorBatch32> batch(batched ? std::min(kPrebuiltStoreBatch, ids.size()) : 0);
  size_t in_batch = 0;
  auto flush = [&]() -> Error {
    if (in_batch == 0) return {};
    Error err = p_.store.store().UpsertVectors32(std::span<const VectorBatch32>(batch.data(), in_batch));
    p_.store.NoteWrite(err);
    in_batch = 0;
    return err;
  };
  std::vector<bool> committed(id_rows.size(), false);
  size_t committed_count = 0;
  index::Vector scratch;  // reused: no allocation per record once warm
  rec.store_written = true;
  Error commit_err = replay([&](const PrebuiltANNRecord& r) -> Error {
    auto it = by_internal.find(r.internal_id);
    if (it == by_internal.end() || id_rows[it->second].id != r.id || r.values.size() != dim) {
      return ErrPrebuiltReplayChanged;
    }
    const size_t at = it->second;
    if (committed[at]) return ErrPrebuiltReplayDuplicate;
    // A replay that changed its values since the first pass must not bring
    // in what that pass would have refused.
    if (!AllFiniteAsFloat32(r.values)) return ErrPrebuiltRecordNotFinite;
    scratch.id.assign(r.id);
    scratch.values.assign(r.values.begin(), r.values.end());
    if (Error err = p_.view.view().AddVector(scratch); !err.ok()) return err;
    rec.index_added.push_back(id_rows[at].id);
    committed[at] = true;
    committed_count++;
    if (batched) {
      VectorBatch32& slot = batch[in_batch++];
      slot.id.assign(r.id);
      slot.values.resize(dim);
      for (size_t i = 0; i < dim; i++) slot.values[i] = static_cast<float>(r.values[i]);
      if (in_batch == batch.size()) return flush();
      return {};
    }
    Error err = p_.store.store().UpsertVector(scratch);
    p_.store.NoteWrite(err);
    return err;
  });
  if (commit_err.ok()) commit_err = flush();
  if (commit_err.ok() && committed_count != ids.size()) commit_err = ErrPrebuiltReplayEnded;
  if (!commit_err.ok()) return rollback(commit_err);

  if (Error err = idx->PublishPrebuiltSegment(segment); !err.ok()) return rollback(err);
  segment.reset();  // the index's now

  // The graph serves from here on: nothing is undone any more.
  ClaimReservationsLocked(id_rows.size(), row_id);
  p_.core.write_generation.fetch_add(1);
  p_.metric_ann.Invalidate();
  if (p_.text.feeding()) {
    std::vector<std::string_view> added(rec.index_added.begin(), rec.index_added.end());
    p_.text.IndexIDsLocked(added);
  }
  p_.ann.MarkCheckpointDirty();

  // The checkpoint keeps the segment's internal IDs; the catalog names the
  // segment committed only once they are durable, so that after any crash
  // a catalogued segment and the mappings agree (a start that cannot use
  // the checkpoint still keeps the IDs it holds).
  Error checkpoint_err = p_.ann.SaveCheckpointFromStore();
  if (checkpoint_err.ok()) p_.ann.MarkCheckpointSaved();
  Error catalog_err;
  if (checkpoint_err.ok() && *catalog) {
    ann::SegmentManifest published = manifest;
    published.state = std::string(ann::kSegmentStatePublished);
    published.updated_at = ann::Timestamp::NowUTC();  // the catalog forgets the oldest first
    catalog_err = (*catalog)->Publish(published);
  }
  if (catalog_err.ok() && checkpoint_err.ok()) return {};

  Error outcome = !checkpoint_err.ok()
                      ? WrapText(ErrPrebuiltPublishedUncheckpointed,
                                 fmt::format("{}: {}", ErrPrebuiltPublishedUncheckpointed.message(),
                                             checkpoint_err.message()))
                      : WrapText(ErrPrebuiltPublishedUncataloged,
                                 fmt::format("{}: {}", ErrPrebuiltPublishedUncataloged.message(), catalog_err.message()));
  // The shard goes on serving on top of this segment: the next checkpoint,
  // close or start finishes the checkpoint and the catalog entry. With a
  // journal the entry says so, and its records give the segment its
  // internal IDs back should a crash come first.
  std::string snapshot_path;
  if (!entry_path.empty()) {
    PrebuiltANNTransaction txn{.version = 1,
                               .state = std::string(kPrebuiltStatePublished),
                               .manifest = manifest,
                               .snapshot_path = path,
                               .records_path = records_path};
    if (Error err = WritePrebuiltANNTransaction(*settings_.fs, entry_path, txn); !err.ok()) {
      outcome = Join({outcome, err});
    }
    snapshot_path = path;
  }
  unsettled_.push_back(UnsettledPrebuilt{manifest, entry_path, records_path, snapshot_path, false});
  return outcome;
}

}  // namespace brindlow::core
