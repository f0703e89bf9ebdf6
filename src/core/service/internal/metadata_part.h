// The metadata of a shard's vectors: in memory under its own lock, mirrored
// into the text index, logged to the WAL with the write's other lines and
// saved whole to the sidecar beside the snapshot at every snapshot,
// checkpoint and close (internal/metadata_sidecar.h). With a persistent
// store the WAL carries only the metadata lines (and deletes), emptied
// after each sidecar write, so acknowledged metadata survives a crash as
// the vectors do.
//
// Lock order: the core's write lock before mu_, mu_ before the text
// index's own lock.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/rw_lock.h"
#include "core/service/internal/metadata_sidecar.h"
#include "core/service/internal/shard_core.h"
#include "core/service/internal/write_path.h"
#include "core/storage/persistence.h"

namespace brindlow::core {

class TextPart;

class MetadataPart final : public Component {
 public:
  MetadataPart(ShardCore& core, TextPart& text) : core_(core), text_(text) {}
  MetadataPart(const MetadataPart&) = delete;
  MetadataPart& operator=(const MetadataPart&) = delete;

  // ---- reads ----
  // A copy of id's pairs; nothing when it has none.
  std::optional<Metadata> For(std::string_view id);
  // The metadata of each listed ID that has an entry.
  std::map<std::string, Metadata> Batch(const std::vector<std::string>& ids);
  // True when some ID has an entry.
  bool HasAny() const;
  // For the walks that look up many IDs under the read lock (the filtered
  // scans): the lock, and the map it guards.
  WriterPreferringMutex& mu() const { return mu_; }
  const std::optional<MetadataMap>& map_locked() const { return map_; }
  // id's stored map, or null; mu() held (either side).
  const Metadata* FindLocked(std::string_view id) const;

  // ---- the log and the sidecar ----
  // Loads the sidecar once per shard life (a missing file counts).
  Error LoadSidecar();
  // Writes the sidecar under the read lock; with empty_log, then empties
  // the WAL (a persistent store's holds only metadata lines, all in the
  // sidecar now) unless a write's line is in it before its maps changed.
  Error WriteSidecar(bool empty_log);
  // Appends a persistent store's lines, as one batch (marked for CutWAL
  // when asked), and keeps the WAL from being emptied until the write's
  // maps change or EndLine; the append's outcome is the WAL's health.
  Result<WALMark> AppendLines(const std::vector<WALOp>& ops, bool marked);
  void EndLine();
  // The effect of a metadata line (or of a delete on metadata); replay only.
  Result<WALReplayAction> ApplyWALOp(const WALOp& op);

  // ---- the write path ----
  // The line went in with the write's others; the maps change only now,
  // after the log: a delete drops the metadata and text entries.
  Error Commit(const WriteBatch* batch, WriteRecord& rec) override;
  void ReplayDelete(const WALOp& op) override;

 private:
  // Sets the metadata of each vector of the batch, in order, once its line
  // is in the log; write lock held.
  void StoreLocked(const WriteBatch& batch);
  // mu_ held for writing.
  void SetLocked(const std::string& id, const Metadata& metadata);
  void DropLocked(const std::string& id);

  ShardCore& core_;
  TextPart& text_;

  // Writer-preferring: long filtered searches read under it and must not
  // keep ingest out.
  mutable WriterPreferringMutex mu_;
  std::optional<MetadataMap> map_;  // absent until loaded or first written; guarded by mu_
  bool sidecar_tried_ = false;      // guarded by mu_
  // A persistent store's line is in the WAL and its write has not changed
  // the maps yet: the sidecar lacks it, so the WAL is not emptied.
  bool line_staged_ = false;  // guarded by mu_
  // One sidecar write at a time: writers hold only the read side of mu_,
  // and the temporary file has a fixed name.
  std::mutex sidecar_mu_;
};

}  // namespace brindlow::core
