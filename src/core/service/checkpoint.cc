// The ANN checkpoint of a segment-store shard: saved at Checkpoint and at
// Close, tried at start before the index is rebuilt.
#include <chrono>
#include <utility>

#include "base/file_util.h"
#include "core/service/internal/ann_checkpoint.h"
#include "core/service/internal/ann_part.h"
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

std::string ANNPart::CheckpointPath() const {
  return settings_.vector_path.empty() ? std::string() : JoinPath(settings_.vector_path, kANNCheckpointFile);
}

std::string ANNPart::LegacyCheckpointPath() const {
  return settings_.vector_path.empty() ? std::string() : JoinPath(settings_.vector_path, kLegacyANNCheckpointFile);
}

bool ANNPart::CanWriteCheckpoint(const ann::ApproximateIndex& idx) const {
  return settings_.ann_segmented && !settings_.vector_path.empty() &&
         idx.Capabilities().Has(ann::AnnCapability::kSegmentedSnapshot) &&
         resolver_.resolver().Capabilities().Has(ResolverCapability::kCheckpoint);
}

Error ANNPart::SaveCheckpointFromStore() {
  std::shared_ptr<ann::ApproximateIndex> current = Current();
  // Nothing would be written: the store's walk is not needed either.
  if (!CanWriteCheckpoint(*current)) return FinishCheckpoint({});
  const StoreCapabilities caps = store_.store().Capabilities();
  if (caps.Has(StoreCapability::kRangeByID32)) {
    Result<StoreFingerprint> fp = FingerprintByVectorWalk(store_.store());
    const ann::Stats st = current->Stats();
    if (fp.ok() && fp->count == st.nodes - st.deleted) {
      return FinishCheckpoint(SaveCheckpointWithFingerprint(fp->hex, fp->count));
    }
  }
  if (caps.Has(StoreCapability::kRangeIDs) && caps.Has(StoreCapability::kReadOnlyGet32)) {
    Result<StoreFingerprint> fp = FingerprintByIDsThenReads(store_.store());
    if (fp.ok()) return FinishCheckpoint(SaveCheckpointWithFingerprint(fp->hex, fp->count));
  }
  return FinishCheckpoint(SaveCheckpoint(store_.store().ListVectors()));
}

Error ANNPart::SaveCheckpoint(const std::vector<index::Vector>& vectors) {
  return SaveCheckpointWithFingerprint(VectorSetFingerprint(vectors), static_cast<int64_t>(vectors.size()));
}

Error ANNPart::SaveCheckpointWithFingerprint(std::string_view fingerprint, int64_t count) {
  std::shared_ptr<ann::ApproximateIndex> current = Current();
  if (!CanWriteCheckpoint(*current)) return {};
  Result<std::vector<IDResolverEntry>> entries = resolver_.resolver().SnapshotSorted();
  if (!entries.ok()) return entries.error();
  // Only the pairs of stored vectors: a reservation not yet applied is no
  // vector, and one extra pair would keep every later start from using
  // the checkpoint.
  Result<std::vector<IDResolverEntry>> stored = StoredResolverEntries(std::move(*entries), count);
  if (!stored.ok()) return stored.error();
  return WriteANNCheckpointFile(*settings_.fs, settings_.vector_path, settings_.storage_security, fingerprint, *stored, *current);
}

Result<std::vector<IDResolverEntry>> ANNPart::StoredResolverEntries(std::vector<IDResolverEntry> entries,
                                                                    int64_t count) const {
  // Every vector the resolver holds is mapped, so as many pairs as vectors
  // are theirs; a count below 0 tells nothing (pairs from a saved state).
  if (count >= 0 && static_cast<int64_t>(entries.size()) <= count) return entries;
  if (store_.store().Capabilities().Has(StoreCapability::kRangeIDs)) {
    // Both ascend by public ID: one merge with the store's walk of its IDs.
    size_t at = 0, kept = 0;
    Error err = store_.store().RangeVectorIDs([&](std::string_view id) {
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
  std::erase_if(entries, [this](const IDResolverEntry& e) { return !store_.Holds(e.id); });
  return entries;
}

Error ANNPart::FinishCheckpoint(Error err) {
  if (!err.ok()) return err;
  // The store's saved locations then describe the same moment.
  if (store_.store().Capabilities().Has(StoreCapability::kRecoveryIndex)) return store_.store().SaveRecoveryIndex();
  return {};
}

Result<ANNPart::CheckpointLoad> ANNPart::LoadCheckpointFromStore(std::vector<IDResolverEntry>* stored_entries) {
  if (!settings_.ann_segmented || settings_.vector_path.empty()) return CheckpointLoad::kUnavailable;
  const StoreCapabilities caps = store_.store().Capabilities();
  const bool vector_walk = caps.Has(StoreCapability::kRangeByID32);
  if (!StoreWalks(caps)) return CheckpointLoad::kUnavailable;
  const auto parse_started = std::chrono::steady_clock::now();
  Result<ParsedANNCheckpoint> parsed = ParseANNCheckpointBinaryFile(*settings_.fs, CheckpointPath());
  StartupTrace("ann-checkpoint-map-parse", parse_started);
  if (!parsed.ok()) {
    if (!parsed.error().Is(ErrNotExist)) LogUnusableCheckpoint(CheckpointPath(), parsed.error());
    return CheckpointLoad::kUnavailable;
  }

  Result<StoreFingerprint> fp = [&] {
    if (!vector_walk) return FingerprintByIDsThenReads(store_.store());
    const auto fp_started = std::chrono::steady_clock::now();
    Result<StoreFingerprint> walked = FingerprintByVectorWalk(store_.store());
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
  if (Error err = settings_.RestoredDimError(settings_.StoreDirForErrors(), fp->widest_id, fp->widest); !err.ok()) {
    (void)parsed->index->Close();
    return err;
  }
  const std::vector<IDResolverEntry>& entries = parsed->entries;
  if (!ActivateCheckpoint(std::move(parsed->index), fp->count,
                             [&] { return resolver_.resolver().RestoreEntries(entries); })) {
    keep_entries();
    return CheckpointLoad::kRefused;
  }
  return CheckpointLoad::kLoaded;
}

bool ANNPart::LoadCheckpoint(const std::vector<index::Vector>& vectors) {
  if (!settings_.ann_segmented || settings_.vector_path.empty()) return false;
  Result<ParsedANNCheckpoint> parsed = ParseANNCheckpointBinaryFile(*settings_.fs, CheckpointPath());
  if (parsed.ok()) {
    return InstallCheckpointEntries(vectors, parsed->fingerprint, parsed->entries, std::move(parsed->index));
  }
  // With a store that walks, the same failure was reported by the first try.
  if (!parsed.error().Is(ErrNotExist) && !StoreWalks(store_.store().Capabilities())) {
    LogUnusableCheckpoint(CheckpointPath(), parsed.error());
  }
  std::string json;
  if (Error err = ReadWholeFile(*settings_.fs, LegacyCheckpointPath(), &json); !err.ok()) {
    if (!err.Is(ErrNotExist)) LogUnusableCheckpoint(LegacyCheckpointPath(), err);
    return false;
  }
  Result<LegacyANNCheckpoint> legacy = ParseLegacyANNCheckpoint(json);
  if (!legacy.ok()) {
    LogUnusableCheckpoint(LegacyCheckpointPath(), legacy.error());
    return false;
  }
  return InstallCheckpoint(vectors, legacy->fingerprint, legacy->ids, std::move(legacy->index));
}

bool ANNPart::InstallCheckpointEntries(const std::vector<index::Vector>& vectors, std::string_view fingerprint,
                                       const std::vector<IDResolverEntry>& entries,
                                       std::unique_ptr<ann::SegmentedIndex> loaded) {
  if (VectorSetFingerprint(vectors) != fingerprint || entries.size() != vectors.size()) {
    (void)loaded->Close();
    return false;
  }
  return ActivateCheckpoint(std::move(loaded), static_cast<int64_t>(vectors.size()),
                               [&] { return resolver_.resolver().RestoreEntries(entries); });
}

bool ANNPart::InstallCheckpoint(const std::vector<index::Vector>& vectors, std::string_view fingerprint,
                                const absl::flat_hash_map<std::string, int64_t>& ids,
                                std::unique_ptr<ann::SegmentedIndex> loaded) {
  bool fits = VectorSetFingerprint(vectors) == fingerprint && ids.size() == vectors.size();
  for (size_t i = 0; fits && i < vectors.size(); i++) fits = ids.contains(vectors[i].id);
  if (!fits) {
    (void)loaded->Close();
    return false;
  }
  return ActivateCheckpoint(std::move(loaded), static_cast<int64_t>(vectors.size()),
                               [&] { return resolver_.resolver().Restore(ids); });
}

bool ANNPart::ActivateCheckpoint(std::unique_ptr<ann::SegmentedIndex> loaded, int64_t vector_count,
                                 absl::FunctionRef<Error()> restore_resolver) {
  auto refuse = [&](std::string_view why) {
    fmt::print(stderr, "vector service: ANN checkpoint not used, the index is rebuilt: {}\n", why);
    (void)loaded->Close();
    return false;
  };
  if (!MetricIsL2(settings_.ann_options.metric)) return refuse("it holds an l2 index");
  // The search-time settings are the configured ones, not those the
  // checkpoint was saved with.
  loaded->SetSegmentRouting(settings_.ann_options.segment_routing);
  loaded->SetEfSearch(settings_.ann_options.ef_search);
  loaded->SetDiversifiedPruning(settings_.ann_options.diversified_pruning);
  if (settings_.ann_options.quantize_segments) {
    if (Error err = loaded->EnableSegmentQuantization(); !err.ok()) return refuse(err.message());
  }
  // One live node per stored vector: an update tombstones the older copy.
  const ann::Stats st = loaded->Stats();
  if (st.nodes - st.deleted != vector_count) return refuse("its live node count differs from the store");
  if (!resolver_.resolver().Capabilities().Has(ResolverCapability::kCheckpoint)) return refuse("the ID resolver keeps no checkpoint");
  if (Error err = restore_resolver(); !err.ok()) return refuse(err.message());
  Install(std::shared_ptr<ann::ApproximateIndex>(std::move(loaded)), false);
  checkpoint_loaded_ = true;
  return true;
}

}  // namespace brindlow::core
