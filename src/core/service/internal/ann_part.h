// The main approximate index of a shard as a part of its write path: the
// index itself (swapped whole by a rebuild, a checkpoint load or a
// builder), how writes reach it, its rebuild and fill from the stored
// vectors, and its checkpoint (a segment-store shard's "ann-checkpoint.bin",
// format in internal/ann_checkpoint.h).
//
// mu_ guards only the pointer to the index: the index guards itself, and
// every change of it runs under the core's write lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/functional/function_ref.h"
#include "base/error.h"
#include "base/result.h"
#include "core/service/internal/shard_core.h"
#include "core/service/internal/store_part.h"
#include "core/service/internal/write_path.h"
#include "core/service/shard.h"
#include "core/storage/id_resolver.h"
#include "index/ann/approximate_index.h"
#include "index/ann/segmented/segmented_index.h"
#include "index/vector.h"

namespace brindlow::core {

class ANNPart final : public Component {
 public:
  ANNPart(const ShardSettings& settings, ANNBuilderFunc builder, ViewPart& view, StorePart& store,
          ResolverPart& resolver)
      : settings_(settings), builder_(std::move(builder)), view_(view), store_(store), resolver_(resolver) {}
  ANNPart(const ANNPart&) = delete;
  ANNPart& operator=(const ANNPart&) = delete;

  // The first index: the injected one, else the builder's from every
  // stored vector, else an empty default. Before the shard is handed out.
  void Init(std::shared_ptr<ann::ApproximateIndex> injected);

  // The main index; never null.
  std::shared_ptr<ann::ApproximateIndex> Current() const;
  // Whether the index in place came from the builder.
  bool BuilderActive() const;

  // ---- with the write lock held ----
  // The index built afresh from the index view; a fill that fails keeps
  // the old one.
  void Rebuild();
  // Inserts every vector of the index view into idx under its internal ID.
  // Insert errors are passed over; an ID that cannot be mapped stops the
  // fill.
  Error Fill(ann::ApproximateIndex& idx);
  // Whether idx reads the store's rows in place (lent) instead of copies.
  bool LendsRows(const ann::ApproximateIndex& idx) const;
  // Lends idx the stored rows of ids under the internal IDs beside them, in
  // chunks of the ANN batch size. An entry idx refuses is passed over when
  // skip_refused, else its error ends the call; loans idx did not take go
  // back.
  Error AddLentRows(ann::ApproximateIndex& idx, std::span<const std::string_view> ids,
                    std::span<const int64_t> internal, bool skip_refused);
  // The restore of a persistent store: the index view and the main index
  // filled from the store, unless a segment-store shard installs its
  // checkpoint (its view reads the store, so nothing else needs filling).
  // A vector the store cannot read fails the start.
  Error RestoreFromStore();

  // ---- the checkpoint (checkpoint.cc) ----
  // How the first start-time attempt ended.
  enum class CheckpointLoad {
    kLoaded,
    kUnavailable,  // not applicable, no walk, or no readable file: a retry cannot help
    kMismatch,     // the store's vectors differ from the saved fingerprint or count
    kRefused,      // the saved index or mapping could not be installed
  };
  // Fingerprints the store, writes the checkpoint, then lets the store save
  // its recovery index. Nothing, and no error, when no checkpoint applies.
  Error SaveCheckpointFromStore();
  // An error only for a stored vector above the dimension limit. With
  // stored_entries, a checkpoint read whole but not installed (the store
  // changed since, or the index was refused) hands back its pairs of the
  // vectors the store still holds, so that a rebuild keeps their internal
  // IDs.
  Result<CheckpointLoad> LoadCheckpointFromStore(std::vector<IDResolverEntry>* stored_entries = nullptr);
  bool checkpoint_loaded() const { return checkpoint_loaded_.load(); }
  // A change the next checkpoint (or close) must save.
  void MarkCheckpointDirty() { checkpoint_dirty_ = true; }
  void MarkCheckpointSaved() { checkpoint_dirty_ = false; }

  // ---- the write path ----
  Error Apply(WriteBatch& batch, WriteRecord& rec) override;
  Error ApplyDelete(WriteRecord& rec) override;
  // A builder that failed earlier (nothing to train on yet) is tried again
  // at every double-precision ingest.
  Error Seal(const WriteBatch* batch, WriteRecord& rec) override;
  // An earlier version goes back, a new ID goes. A graph reading the
  // store's rows is given the earlier versions once the store holds them
  // again, in AfterUndo.
  void Undo(const WriteRecord& rec) override;
  void AfterUndo(const WriteRecord& rec) override;
  Error Commit(const WriteBatch* batch, WriteRecord& rec) override;
  // The graph is built once, after the replay, from the index view: the
  // same result as inserting during the snapshot load and rebuilding after.
  Error Restored() override;
  // A retired shard writes no checkpoint; otherwise only an index that
  // changed since the last one is saved.
  void Close(bool write_checkpoint, std::vector<Error>& errs) override;

 private:
  std::shared_ptr<ann::ApproximateIndex> NewDefault() const;
  // Puts fresh in place and closes the old index outside the lock.
  void Install(std::shared_ptr<ann::ApproximateIndex> fresh, bool builder_active);
  Error AddVectors(WriteBatch& batch, WriteRecord& rec);
  Error AddVectors32(const WriteBatch& batch, WriteRecord& rec);
  bool PutBackRemoved(std::string_view id, const std::vector<double>& values);
  void MaybeCompactAfterDelete();

  // "<vector path>/ann-checkpoint.bin" and ".json"; empty without a path.
  std::string CheckpointPath() const;
  std::string LegacyCheckpointPath() const;
  // A segment-store shard with a vector path, whose main index can write a
  // segmented snapshot and whose resolver keeps a checkpoint.
  bool CanWriteCheckpoint(const ann::ApproximateIndex& idx) const;
  Error SaveCheckpoint(const std::vector<index::Vector>& vectors);
  // count: the vectors the fingerprint covers.
  Error SaveCheckpointWithFingerprint(std::string_view fingerprint, int64_t count);
  Error FinishCheckpoint(Error err);
  // The entries whose public ID the store holds, in their order (sorted by
  // public ID). count, when not below 0, is how many vectors the store
  // holds, all of them among the entries (the live resolver's pairs): no
  // more entries than that spares the walk.
  Result<std::vector<IDResolverEntry>> StoredResolverEntries(std::vector<IDResolverEntry> entries,
                                                             int64_t count) const;
  // The same against a given list; also reads the legacy JSON form.
  bool LoadCheckpoint(const std::vector<index::Vector>& vectors);
  bool InstallCheckpointEntries(const std::vector<index::Vector>& vectors, std::string_view fingerprint,
                                const std::vector<IDResolverEntry>& entries,
                                std::unique_ptr<ann::SegmentedIndex> loaded);
  bool InstallCheckpoint(const std::vector<index::Vector>& vectors, std::string_view fingerprint,
                         const absl::flat_hash_map<std::string, int64_t>& ids,
                         std::unique_ptr<ann::SegmentedIndex> loaded);
  // Re-applies the options, checks the live count, restores the resolver
  // and swaps the index in (the old one is closed after). Any failure
  // closes loaded and answers false.
  bool ActivateCheckpoint(std::unique_ptr<ann::SegmentedIndex> loaded, int64_t vector_count,
                          absl::FunctionRef<Error()> restore_resolver);

  const ShardSettings& settings_;
  const ANNBuilderFunc builder_;  // none: the graph or segmented index
  ViewPart& view_;
  StorePart& store_;
  ResolverPart& resolver_;

  mutable std::shared_mutex mu_;
  std::shared_ptr<ann::ApproximateIndex> index_;  // guarded by mu_
  bool builder_active_ = false;                   // guarded by mu_
  std::atomic<bool> checkpoint_loaded_{false};
  std::atomic<bool> checkpoint_dirty_{false};
};

}  // namespace brindlow::core
