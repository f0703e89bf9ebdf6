// The ANN checkpoint of a segment-store service: saved at Checkpoint and at
// Close, tried at start before the index is rebuilt.
#include <chrono>
#include <utility>

#include "base/file_util.h"
#include "core/service/internal/ann_checkpoint.h"
#include "core/service/service.h"
#include "core/storage/startup_trace.h"
#include "fmt/format.h"

namespace brindlow::core {

namespace {

// The checkpoint keeps no metric: the index it holds computes "l2".
bool MetricIsL2(std::string_view metric) { return metric != "cosine" && metric != "inner_product"; }

// A store whose vectors can be walked for the fingerprint: the start then
// tries the binary checkpoint against the store itself.
bool StoreWalks(const StoreCapabilities& caps) {
  return caps.Has(StoreCapability::kRangeByID32) ||
         (caps.Has(StoreCapability::kRangeIDs) && caps.Has(StoreCapability::kReadOnlyGet32));
}

// A checkpoint file that is there but cannot be used is thrown away; the
// operator learns which one and why, and that the start rebuilds instead.
void LogUnusableCheckpoint(const std::string& path, const Error& err) {
  fmt::print(stderr, "vector service: ANN checkpoint {} not used, the index is rebuilt: {}\n", path, err.message());
}

}  // namespace

std::string Service::ANNCheckpointPath() const {
  return vector_path_.empty() ? std::string() : JoinPath(vector_path_, kANNCheckpointFile);
}

std::string Service::LegacyANNCheckpointPath() const {
  return vector_path_.empty() ? std::string() : JoinPath(vector_path_, kLegacyANNCheckpointFile);
}

bool Service::CanWriteANNCheckpoint(const ann::ApproximateIndex& idx) const {
  return ann_segmented_ && !vector_path_.empty() &&
         idx.Capabilities().Has(ann::AnnCapability::kSegmentedSnapshot) &&
         id_resolver_->Capabilities().Has(ResolverCapability::kCheckpoint);
}

Error Service::SaveANNCheckpointFromStore() {
  std::shared_ptr<ann::ApproximateIndex> current = CurrentANNIndex();
  // Nothing would be written: the store's walk is not needed either.
  if (!CanWriteANNCheckpoint(*current)) return FinishANNCheckpoint({});
  const StoreCapabilities caps = vector_store_->Capabilities();
  if (caps.Has(StoreCapability::kRangeByID32)) {
    Result<StoreFingerprint> fp = FingerprintByVectorWalk(*vector_store_);
    const ann::Stats st = current->Stats();
    if (fp.ok() && fp->count == st.nodes - st.deleted) {
      return FinishANNCheckpoint(SaveANNCheckpointWithFingerprint(fp->hex, fp->count));
    }
  }
  if (caps.Has(StoreCapability::kRangeIDs) && caps.Has(StoreCapability::kReadOnlyGet32)) {
    Result<StoreFingerprint> fp = FingerprintByIDsThenReads(*vector_store_);
    if (fp.ok()) return FinishANNCheckpoint(SaveANNCheckpointWithFingerprint(fp->hex, fp->count));
  }
  return FinishANNCheckpoint(SaveANNCheckpoint(vector_store_->ListVectors()));
}

Error Service::SaveANNCheckpoint(const std::vector<index::Vector>& vectors) {
  return SaveANNCheckpointWithFingerprint(VectorSetFingerprint(vectors), static_cast<int64_t>(vectors.size()));
}

Error Service::SaveANNCheckpointWithFingerprint(std::string_view fingerprint, int64_t count) {
  std::shared_ptr<ann::ApproximateIndex> current = CurrentANNIndex();
  if (!CanWriteANNCheckpoint(*current)) return {};
  Result<std::vector<IDResolverEntry>> entries = id_resolver_->SnapshotSorted();
  if (!entries.ok()) return entries.error();
  // Only the pairs of stored vectors: a reservation not yet applied is no
  // vector, and one extra pair would keep every later start from using
  // the checkpoint.
  Result<std::vector<IDResolverEntry>> stored = StoredResolverEntries(std::move(*entries), count);
  if (!stored.ok()) return stored.error();
  return WriteANNCheckpointFile(*fs_, vector_path_, storage_security_, fingerprint, *stored, *current);
}

Result<std::vector<IDResolverEntry>> Service::StoredResolverEntries(std::vector<IDResolverEntry> entries,
                                                                    int64_t count) const {
  // Every vector the resolver holds is mapped, so as many pairs as vectors
  // are theirs; a count below 0 tells nothing (pairs from a saved state).
  if (count >= 0 && static_cast<int64_t>(entries.size()) <= count) return entries;
  if (vector_store_->Capabilities().Has(StoreCapability::kRangeIDs)) {
    // Both ascend by public ID: one merge with the store's walk of its IDs.
    size_t at = 0, kept = 0;
    Error err = vector_store_->RangeVectorIDs([&](std::string_view id) {
      while (at < entries.size() && entries[at].id < id) at++;
      if (at < entries.size() && entries[at].id == id) {
        if (kept != at) entries[kept] = std::move(entries[at]);
        kept++;
        at++;
      }
      return at < entries.size();
    });
    if (!err.ok()) return err;
    entries.resize(kept);
    return entries;
  }
  std::erase_if(entries, [this](const IDResolverEntry& e) { return !StoreHolds(e.id); });
  return entries;
}

Error Service::FinishANNCheckpoint(Error err) {
  if (!err.ok()) return err;
  // The store's saved locations then describe the same moment.
  if (vector_store_->Capabilities().Has(StoreCapability::kRecoveryIndex)) return vector_store_->SaveRecoveryIndex();
  return {};
}

Result<Service::CheckpointLoad> Service::LoadANNCheckpointFromStore(std::vector<IDResolverEntry>* stored_entries) {
  if (!ann_segmented_ || vector_path_.empty()) return CheckpointLoad::kUnavailable;
  const StoreCapabilities caps = vector_store_->Capabilities();
  const bool vector_walk = caps.Has(StoreCapability::kRangeByID32);
  if (!StoreWalks(caps)) return CheckpointLoad::kUnavailable;
  const auto parse_started = std::chrono::steady_clock::now();
  Result<ParsedANNCheckpoint> parsed = ParseANNCheckpointBinaryFile(*fs_, ANNCheckpointPath());
  StartupTrace("ann-checkpoint-map-parse", parse_started);
  if (!parsed.ok()) {
    if (!parsed.error().Is(ErrNotExist)) LogUnusableCheckpoint(ANNCheckpointPath(), parsed.error());
    return CheckpointLoad::kUnavailable;
  }

  Result<StoreFingerprint> fp = [&] {
    if (!vector_walk) return FingerprintByIDsThenReads(*vector_store_);
    const auto fp_started = std::chrono::steady_clock::now();
    Result<StoreFingerprint> walked = FingerprintByVectorWalk(*vector_store_);
    StartupTrace("ann-checkpoint-fingerprint", fp_started);
    return walked;
  }();
  // What a rebuild keeps of a checkpoint it cannot install: the pairs of
  // the vectors still stored.
  auto keep_entries = [&] {
    if (stored_entries == nullptr || !fp.ok()) return;
    Result<std::vector<IDResolverEntry>> kept = StoredResolverEntries(std::move(parsed->entries), -1);
    if (kept.ok()) *stored_entries = std::move(*kept);
  };
  if (!fp.ok() || fp->count != static_cast<int64_t>(parsed->entries.size()) || fp->hex != parsed->fingerprint) {
    (void)parsed->index->Close();
    keep_entries();
    return CheckpointLoad::kMismatch;
  }
  // An installed checkpoint spares the restore's walk, and with it the
  // walk's check of the dimension limit: the fingerprint's walk saw every
  // vector instead.
  if (Error err = RestoredDimError(StoreDirForErrors(), fp->widest_id, fp->widest); !err.ok()) {
    (void)parsed->index->Close();
    return err;
  }
  const std::vector<IDResolverEntry>& entries = parsed->entries;
  if (!ActivateANNCheckpoint(std::move(parsed->index), fp->count,
                             [&] { return id_resolver_->RestoreEntries(entries); })) {
    keep_entries();
    return CheckpointLoad::kRefused;
  }
  return CheckpointLoad::kLoaded;
}

bool Service::LoadANNCheckpoint(const std::vector<index::Vector>& vectors) {
  if (!ann_segmented_ || vector_path_.empty()) return false;
  Result<ParsedANNCheckpoint> parsed = ParseANNCheckpointBinaryFile(*fs_, ANNCheckpointPath());
  if (parsed.ok()) {
    return InstallANNCheckpointEntries(vectors, parsed->fingerprint, parsed->entries, std::move(parsed->index));
  }
  // With a store that walks, the same failure was reported by the first try.
  if (!parsed.error().Is(ErrNotExist) && !StoreWalks(vector_store_->Capabilities())) {
    LogUnusableCheckpoint(ANNCheckpointPath(), parsed.error());
  }
  std::string json;
  if (Error err = ReadWholeFile(*fs_, LegacyANNCheckpointPath(), &json); !err.ok()) {
    if (!err.Is(ErrNotExist)) LogUnusableCheckpoint(LegacyANNCheckpointPath(), err);
    return false;
  }
  Result<LegacyANNCheckpoint> legacy = ParseLegacyANNCheckpoint(json);
  if (!legacy.ok()) {
    LogUnusableCheckpoint(LegacyANNCheckpointPath(), legacy.error());
    return false;
  }
  return InstallANNCheckpoint(vectors, legacy->fingerprint, legacy->ids, std::move(legacy->index));
}

bool Service::InstallANNCheckpointEntries(const std::vector<index::Vector>& vectors, std::string_view fingerprint,
                                          const std::vector<IDResolverEntry>& entries,
                                          std::unique_ptr<ann::SegmentedIndex> loaded) {
  if (VectorSetFingerprint(vectors) != fingerprint || entries.size() != vectors.size()) {
    (void)loaded->Close();
    return false;
  }
  return ActivateANNCheckpoint(std::move(loaded), static_cast<int64_t>(vectors.size()),
                               [&] { return id_resolver_->RestoreEntries(entries); });
}

bool Service::InstallANNCheckpoint(const std::vector<index::Vector>& vectors, std::string_view fingerprint,
                                   const absl::flat_hash_map<std::string, int64_t>& ids,
                                   std::unique_ptr<ann::SegmentedIndex> loaded) {
  bool fits = VectorSetFingerprint(vectors) == fingerprint && ids.size() == vectors.size();
  for (size_t i = 0; fits && i < vectors.size(); i++) fits = ids.contains(vectors[i].id);
  if (!fits) {
    (void)loaded->Close();
    return false;
  }
  return ActivateANNCheckpoint(std::move(loaded), static_cast<int64_t>(vectors.size()),
                               [&] { return id_resolver_->Restore(ids); });
}

bool Service::ActivateANNCheckpoint(std::unique_ptr<ann::SegmentedIndex> loaded, int64_t vector_count,
                                    absl::FunctionRef<Error()> restore_resolver) {
  auto refuse = [&](std::string_view why) {
    fmt::print(stderr, "vector service: ANN checkpoint not used, the index is rebuilt: {}\n", why);
    (void)loaded->Close();
    return false;
  };
  if (!MetricIsL2(ann_options_.metric)) return refuse("it holds an l2 index");
  loaded->SetSegmentRouting(ann_options_.segment_routing);
  loaded->SetDiversifiedPruning(ann_options_.diversified_pruning);
  if (ann_options_.quantize_segments) {
    if (Error err = loaded->EnableSegmentQuantization(); !err.ok()) return refuse(err.message());
  }
  // One live node per stored vector: an update tombstones the older copy.
  const ann::Stats st = loaded->Stats();
  if (st.nodes - st.deleted != vector_count) return refuse("its live node count differs from the store");
  if (!id_resolver_->Capabilities().Has(ResolverCapability::kCheckpoint)) return refuse("the ID resolver keeps no checkpoint");
  if (Error err = restore_resolver(); !err.ok()) return refuse(err.message());
  std::shared_ptr<ann::ApproximateIndex> old;
  {
    std::unique_lock lock(ann_mu_);
    old = std::exchange(ann_index_, std::shared_ptr<ann::ApproximateIndex>(std::move(loaded)));
    ann_builder_active_ = false;
  }
  if (old) (void)old->Close();
  ann_checkpoint_loaded_ = true;
  return true;
}

}  // namespace brindlow::core
