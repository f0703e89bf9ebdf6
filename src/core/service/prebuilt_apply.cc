// Receiving a prebuilt segment: the reservation of internal IDs and the
// apply proper, which turns a received graph and its records into a sealed
// segment, stored vectors and mappings, all or nothing.
#include <algorithm>
#include <mutex>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/strings.h"
#include "core/service/internal/prebuilt_journal.h"
#include "core/service/internal/write_path.h"
#include "core/service/service.h"
#include "fmt/format.h"
#include "index/ann/segmented/segmented_index.h"
#include "index/ann/transfer/prebuilt_publish.h"

namespace brindlow::core {

namespace {

// Store writes of float32 batches go in groups of this many records.
constexpr size_t kPrebuiltStoreBatch = 1000;

// Wraps the text under ErrPrebuiltRecordsInvalid, so callers can still match that error while the
// message names the offending record.
Error RecordsInvalid(std::string text) { return WrapText(ErrPrebuiltRecordsInvalid, std::move(text)); }

}  // namespace

// Returns one entry per distinct ID, in first-seen order. An existing mapping comes back unchanged
// and a missing one is assigned. On any failure, undo removes only the IDs this call created.
// Example: ["a","b","a"] with "a" already mapped to 7 gives [a→7, b→new], and the second "a" is
// skipped.
Result<std::vector<IDMappingEntry>> Service::ReserveIDMappings(const std::vector<std::string>& ids) {
  if (ids.empty()) return ErrInvalidID;
  if (!id_resolver_->Capabilities().Has(ResolverCapability::kExternalLookup)) return ErrReservationUnsupported;
  // Held across the loop, so no other holder of persist_mu_ can map an ID between its lookup and
  // its assignment.
  std::lock_guard lock(persist_mu_);
  std::vector<std::string_view> created;
  auto undo = [&](Error err) -> Result<std::vector<IDMappingEntry>> {
    for (std::string_view id : created) (void)RemoveID(id);
    return err;
  };
  std::vector<IDMappingEntry> out;
  // Holds views into ids, which outlive the loop.
  absl::flat_hash_set<std::string_view> seen;
  for (const std::string& id : ids) {
    // A blank ID fails the whole call, even after earlier IDs were created; undo removes those.
    if (IsAsciiBlank(id)) return undo(ErrInvalidID);
    if (!seen.insert(id).second) continue;
    auto found = id_resolver_->LookupExternalID(id);
    if (!found.ok()) return undo(found.error());
    if (found->has_value()) {
      out.push_back(IDMappingEntry{id, **found});
      continue;
    }
    auto assigned = AssignID(id);
    if (!assigned.ok()) return undo(assigned.error());
    created.push_back(id);
    out.push_back(IDMappingEntry{id, *assigned});
  }
  return out;
}

Error Service::CheckPrebuiltDimension(const ann::SegmentManifest& manifest) const {
  // Only an upper bound is checked here; a dimension equal to max_vector_dim_ passes.
  if (manifest.dimension > max_vector_dim_) return WithLimit(ErrVectorDimTooHigh, max_vector_dim_);
  return {};
}

Error Service::ApplyPrebuiltANNSnapshotFile(const std::string& path, const ann::SegmentManifest& manifest,
                                            const PrebuiltANNReplay& replay) {
  // Runs without a journal. The empty entry and records paths mean no transaction entry is written
  // and no checkpoint is saved. With redo false, a segment the catalog already lists is verified
  // rather than applied again.
  if (!replay) return ErrPrebuiltReplayRequired;
  std::lock_guard lock(persist_mu_);
  return ApplyPrebuiltANNLocked(path, manifest, replay, "", "", false);
}

Error Service::ApplyPrebuiltANNLocked(const std::string& path, const ann::SegmentManifest& manifest,
                                      const PrebuiltANNReplay& replay, const std::string& entry_path,
                                      const std::string& records_path, bool redo) {
  // Expects persist_mu_ held. The steps run in order: limit checks, the already-committed check, a
  // read-only first pass, the mapping merge, capture of previous versions, a second pass into the
  // index and store, then publication. A failure before publication is rolled back; after it,
  // nothing is undone.
  if (!replay) return ErrPrebuiltReplayRequired;
  if (!UsesPersistentVectorStore()) return ErrPrebuiltNeedsPersistentStore;
  const std::shared_ptr<ann::ApproximateIndex> idx = CurrentANNIndex();
  if (!idx->Capabilities().Has(ann::AnnCapability::kPrebuiltPublish)) return ErrPrebuiltNeedsSegmentedIndex;
  // The limits the publication would refuse, before anything changes.
  if (Error err = CheckPrebuiltDimension(manifest); !err.ok()) return err;
  // A configured limit of zero or less falls back to the default. For example,
  // ann_segment_max_nodes_ = 0 means a manifest with more than kDefaultSegmentMaxNodes nodes is
  // refused.
  const int64_t segment_limit = ann_segment_max_nodes_ > 0 ? ann_segment_max_nodes_ : ann::kDefaultSegmentMaxNodes;
  if (manifest.nodes > segment_limit) {
    return Error::New(ErrorCode::kResourceExhausted, fmt::format("prebuilt ANN snapshot has {} nodes; segment limit is {}",
                                                                 manifest.nodes, segment_limit));
  }

  auto snapshot_ids = ann::PrebuiltSnapshotIDsFromFile(path, manifest);
  if (!snapshot_ids.ok()) return Wrap(snapshot_ids.error(), "validate prebuilt ANN snapshot");
  // The ascending order is what lets the first pass use binary_search.
  const std::vector<int64_t>& ids = *snapshot_ids;  // ascending

  auto catalog = PrebuiltANNCommitCatalog();
  if (!catalog.ok()) return catalog.error();
  // With redo, a listed segment is not taken as done, and the apply runs again.
  if (*catalog && !redo) {
    for (const ann::SegmentManifest& listed : (*catalog)->Snapshot()) {
      if (listed.segment_id != manifest.segment_id) continue;
      // The same segment ID with a different payload hash or size is refused rather than
      // overwritten.
      if (listed.payload_sha256 != manifest.payload_sha256 || listed.payload_bytes != manifest.payload_bytes) {
        return ErrPrebuiltCommittedDifferently;
      }
      // Committed already: it must be whole.
      for (int64_t internal : ids) {
        // Every snapshot ID must map to a public ID whose vector the store can read; a partial
        // commit is reported, not repaired.
        auto public_id = LookupID(internal);
        if (!public_id.ok()) return public_id.error();
        if (!public_id->has_value()) {
          return RecordsInvalid(fmt::format("committed prebuilt segment references unmapped internal ID {}", internal));
        }
        if (auto stored = vector_store_->GetVector(**public_id); !stored.ok()) {
          return WrapText(stored.error(), fmt::format("committed prebuilt segment references missing vector {}: {}",
                                                      QuoteGo(**public_id), stored.error().message()));
        }
      }
      // Matching and whole: nothing is written, so applying the same segment twice changes
      // nothing.
      return {};
    }
  }

  // ---- first pass: every record checked against the snapshot ----
  const size_t dim = static_cast<size_t>(manifest.dimension);
  std::vector<IDMappingEntry> mappings;
  mappings.reserve(ids.size());
  absl::flat_hash_map<int64_t, size_t> by_internal;  // internal ID -> position in mappings
  by_internal.reserve(ids.size());
  absl::flat_hash_set<std::string> public_seen;
  public_seen.reserve(ids.size());
  // This pass writes nothing, so its errors return without any undo.
  Error replay_err = replay([&](const PrebuiltANNRecord& r) -> Error {
    if (r.id.empty() || r.values.empty() || r.values.size() != dim) return ErrInvalidPrebuiltANNRecord;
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
  // Freed before the second pass; only by_internal is needed from here on.
  public_seen = {};
  // With duplicates refused and every record found in ids, equal counts mean the records cover the
  // snapshot exactly. Example: ids {3,5,9} with records for 3 and 9 gives "got 2 want 3".
  if (mappings.size() != ids.size()) {
    return RecordsInvalid(
        fmt::format("prebuilt ANN record cardinality mismatch: got {} want {}", mappings.size(), ids.size()));
  }
  if (!id_resolver_->Capabilities().Has(ResolverCapability::kMerge)) return ErrPrebuiltMergeUnsupported;

  // newly lists only the IDs this merge created, so a failure removes those and leaves older
  // mappings in place.
  auto newly = id_resolver_->MergeIDMappingsTracked(mappings);
  if (!newly.ok()) return newly.error();
  auto drop_new_mappings = [&] {
    for (const std::string& id : *newly) (void)RemoveID(id);
  };

  // What the store holds now under these IDs (a reservation answers an
  // existing mapping unchanged), so that a rollback puts it back rather
  // than deleting data older than this apply.
  std::vector<VectorBatch32> id_rows(mappings.size());
  // The IDs move into id_rows at the same positions that by_internal records; mappings is then
  // released.
  for (size_t i = 0; i < mappings.size(); i++) id_rows[i].id = std::move(mappings[i].id);
  mappings = {};
  // Carries IDs only; it serves to capture into rec what the store holds now.
  WriteBatch id_batch(id_rows, false);
  WriteRecord rec;
  if (Error err = RecordPreviousVersions(id_batch, rec); !err.ok()) {
    drop_new_mappings();
    return err;
  }
  // Restores the store and index from rec, then drops the new mappings.
  auto rollback = [&](Error err) {
    UndoLocked(rec);
    drop_new_mappings();
    return err;
  };

  // ---- second pass: the vectors, in store batches where the store takes them ----
  const bool batched = vector_store_->Capabilities().Has(StoreCapability::kFloat32BatchUpsert);
  // Sized min(1000, ids.size()), and empty when the store takes one vector at a time. Example:
  // 2500 records flush at 1000 and 2000, and the final flush writes 500.
  std::vector<VectorBatch32> batch(batched ? std::min(kPrebuiltStoreBatch, ids.size()) : 0);
  size_t in_batch = 0;
  auto flush = [&]() -> Error {
    if (in_batch == 0) return {};
    // Writes only the filled slots; the slots are reused after each flush.
    Error err = vector_store_->UpsertVectors32(std::span<const VectorBatch32>(batch.data(), in_batch));
    NoteStoreWrite(err);
    in_batch = 0;
    return err;
  };
  // Per-position flags catch a record seen twice in this second run.
  std::vector<bool> committed(id_rows.size(), false);
  size_t committed_count = 0;
  index::Vector scratch;  // reused: no allocation per record once warm
  // Set before the first write, so a rollback after a partial write covers the store too.
  rec.store_written = true;
  Error commit_err = replay([&](const PrebuiltANNRecord& r) -> Error {
    auto it = by_internal.find(r.internal_id);
    // The second run must agree with the first: the same internal ID under the same public ID and
    // the same length.
    if (it == by_internal.end() || id_rows[it->second].id != r.id || r.values.size() != dim) {
      return ErrPrebuiltReplayChanged;
    }
    const size_t at = it->second;
    if (committed[at]) return ErrPrebuiltReplayDuplicate;
    scratch.id.assign(r.id);
    scratch.values.assign(r.values.begin(), r.values.end());
    // Each added ID is noted in rec.index_added, so a rollback can take it out of the index again.
    if (Error err = index_->AddVector(scratch); !err.ok()) return err;
    rec.index_added.push_back(id_rows[at].id);
    committed[at] = true;
    committed_count++;
    if (batched) {
      VectorBatch32& slot = batch[in_batch++];
      slot.id.assign(r.id);
      slot.values.resize(dim);
      // The values were widened from single precision, so narrowing them back gives the same
      // floats.
      for (size_t i = 0; i < dim; i++) slot.values[i] = static_cast<float>(r.values[i]);
      // A full batch flushes inside the visitor, so a store error ends the replay at once.
      if (in_batch == batch.size()) return flush();
      return {};
    }
    Error err = vector_store_->UpsertVector(scratch);
    NoteStoreWrite(err);
    return err;
  });
  if (commit_err.ok()) commit_err = flush();
  // Catches a replay that stopped early without reporting an error.
  if (commit_err.ok() && committed_count != ids.size()) commit_err = ErrPrebuiltReplayEnded;
  if (!commit_err.ok()) return rollback(commit_err);

  // Publication comes only after every vector is in the store and the main index; a failure here
  // still rolls back.
  if (Error err = ann::PublishPrebuiltSnapshotFile(*idx, path, manifest); !err.ok()) return rollback(err);

  // The graph serves from here on: nothing is undone any more.
  write_generation_.fetch_add(1);
  // The per-metric indexes lack the new vectors, so they are invalidated.
  InvalidateMetricANNLocked();
  if (text_index_feeding_.load()) {
    std::vector<std::string_view> added(rec.index_added.begin(), rec.index_added.end());
    IndexTextIDsLocked(added);
  }
  ann_checkpoint_dirty_ = true;

  Error catalog_err;
  // Without a catalog, catalog_err stays ok.
  if (*catalog) {
    ann::SegmentManifest published = manifest;
    published.state = std::string(ann::kSegmentStatePublished);
    catalog_err = (*catalog)->Publish(published);
  }
  // The checkpoint keeps the segment's internal IDs; without it a restart
  // would give its vectors fresh ones under the graph's feet.
  Error checkpoint_err;
  // The checkpoint is saved only on the journaled path; the dirty flag stays set if saving fails.
  if (!entry_path.empty()) {
    checkpoint_err = SaveANNCheckpointFromStore();
    if (checkpoint_err.ok()) ann_checkpoint_dirty_ = false;
  }
  if (catalog_err.ok() && checkpoint_err.ok()) return {};

  // A catalog failure is the one named; a checkpoint failure is named only when the catalog step
  // succeeded.
  Error outcome = !catalog_err.ok()
                      ? WrapText(ErrPrebuiltPublishedUncataloged,
                                 fmt::format("{}: {}", ErrPrebuiltPublishedUncataloged.message(), catalog_err.message()))
                      : WrapText(ErrPrebuiltPublishedUncheckpointed,
                                 fmt::format("{}: {}", ErrPrebuiltPublishedUncheckpointed.message(),
                                             checkpoint_err.message()));
  // The shard goes on serving on top of this segment: the entry says so,
  // and whoever finds it only finishes the catalog and the checkpoint.
  if (!entry_path.empty()) {
    // The entry is rewritten in the published state, so whoever finds it only finishes the catalog
    // and the checkpoint.
    PrebuiltANNTransaction txn{.version = 1,
                               .state = std::string(kPrebuiltStatePublished),
                               .manifest = manifest,
                               .snapshot_path = path,
                               .records_path = records_path};
    // A failure to write the entry is joined onto the outcome rather than replacing it.
    if (Error err = WritePrebuiltANNTransaction(*fs_, entry_path, txn); !err.ok()) outcome = Join({outcome, err});
    // The last field records whether the catalog step succeeded.
    unsettled_prebuilt_.push_back(UnsettledPrebuilt{manifest, entry_path, records_path, catalog_err.ok()});
  }
  return outcome;
}

}  // namespace brindlow::core
