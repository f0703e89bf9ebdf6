// What the parts of one shard share: its settings after normalisation, the
// write lock that serialises every change, the write queue and the write
// generation, the log (the snapshot-and-WAL backend with its helper thread
// and the WAL text kept between batches), the health its writes feed, and
// the list of components every write runs through (internal/write_path.h).
//
// Each part owns its own state and lock (internal/*_part.h); the core owns
// only what no single part does. Lock order: write_mu before any part's
// lock; the health's lock last of all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "base/helper_thread.h"
#include "base/write_queue.h"
#include "config/settings.h"
#include "core/storage/persistence.h"
#include "core/storage/storage_security.h"
#include "index/ann/ann_types.h"

namespace brindlow::core {

class Component;

// A shard's settings after normalisation; fixed once the shard is built.
struct ShardSettings {
  int64_t max_vector_dim = 0;  // values per vector or query
  int64_t max_k = 0;
  std::string snapshot_path, wal_path;  // memory store: the snapshot and the WAL
  int64_t snapshot_every = 0;           // write calls between snapshots
  std::string search_mode;              // "ann" or "exact"
  bool ann_mode = false;
  std::string ann_profile;
  ann::Options ann_options;  // the profile applied
  int64_t ann_segment_max_nodes = 0;  // as set; SegmentMaxNodes() for the limit
  int64_t ann_staged_ingest_min_batch = 0;
  int64_t ann_eval_sample_rate = 0;  // 0 to 100
  bool ann_adaptive = false;
  int64_t ann_min_candidates = 0;
  int64_t ann_max_probe = 0;
  // The segment store: the index view reads it, and the main ANN index is
  // a segmented index.
  bool ann_segmented = false;
  config::StoreKind vector_store_kind = config::StoreKind::kMemory;
  int64_t sync_every = 1;
  std::string vector_path;  // a segment store's blank path already replaced
  StorageSecurityOptions storage_security;  // normalised
  FileSystem* fs = nullptr;                 // the shard's own files; never null

  // The most vectors one segment of the main ANN index holds.
  int64_t SegmentMaxNodes() const;
  // Vectors per batch insert into the main ANN index.
  size_t ANNChunkSize() const {
    return ann_segment_max_nodes > 0 ? static_cast<size_t>(ann_segment_max_nodes) : 10000;
  }
  // The refusal of a restored vector of dims values above max_vector_dim,
  // naming source (the file or the store's directory it was read from).
  Error RestoredDimError(std::string_view source, std::string_view id, size_t dims) const;
  // The directory of a persistent store's files.
  std::string StoreDirForErrors() const;
};

// The failures a shard's writes met, kept until a write (or a probe) gets
// through again: what readiness reports.
class ShardHealth {
 public:
  void NoteSnapshot(const Error& err);
  void NoteWAL(const Error& err);
  // Keeps the outcome of a write (or delete) of the vector store: a failure
  // of the disk's kind until the next success. Writes that succeed while
  // nothing is failing, the common case, take no lock.
  void NoteStoreWrite(const Error& err);
  // The failing snapshot, else the failed WAL append, else the store write
  // the disk refused.
  Error PersistenceHealth() const;
  // Writes a probe file beside each path whose failure is kept (the
  // snapshot, the WAL, the vector directory) and clears the failure whose
  // probe gets through. One caller at a time; the others return.
  void RecheckFailedWrites(const ShardSettings& settings);

 private:
  std::mutex probe_mu_;         // one recheck at a time; taken before mu_
  mutable std::mutex mu_;       // guards the three errors; taken last
  Error snapshot_err_;          // the last snapshot attempt's error
  Error wal_err_;               // the last WAL append's error
  Error store_err_;             // the last vector store write's I/O error
  std::atomic<bool> store_failing_{false};  // store_err_ is set; written under mu_
};

// The log of a memory store's vectors (and of every shard's metadata
// lines): the backend, the helper thread that writes a large batch's text
// while the components take the batch, and the text kept for the next
// batch to encode into.
class ShardLog {
 public:
  ShardLog(std::shared_ptr<PersistenceBackend> backend, ShardHealth& health)
      : backend_(std::move(backend)), health_(health) {}
  ShardLog(const ShardLog&) = delete;
  ShardLog& operator=(const ShardLog&) = delete;

  PersistenceBackend& backend() const { return *backend_; }
  HelperThread& helper() { return helper_; }

  // The appends, each recorded in the health.
  Error AppendBatch(const std::vector<WALOp>& ops);
  Error AppendText(const WALBatchText& batch);

  // A written batch's text, kept for the next batch to encode into (when
  // not too large), and the kept one handed out.
  void KeepText(std::optional<WALBatchText>& text) const;
  WALBatchText TakeText() const;

  // Stops the helper, closes the backend and frees the kept text.
  Error Close();

 private:
  // A bulk batch's text is tens of megabytes; encoding into memory the
  // last one used spares faulting in fresh pages for every batch, which
  // costs about as much as the formatting. At most one batch's text of at
  // most kMaxKeptText bytes is kept, and freed at close.
  static constexpr size_t kMaxKeptText = size_t{128} << 20;

  const std::shared_ptr<PersistenceBackend> backend_;
  ShardHealth& health_;
  HelperThread helper_;  // joined at close
  mutable std::mutex text_mu_;
  mutable std::optional<WALBatchText> kept_text_;  // guarded by text_mu_
};

struct ShardCore {
  ShardCore(ShardSettings s, std::shared_ptr<PersistenceBackend> backend)
      : settings(std::move(s)), log(std::move(backend), health) {}
  ShardCore(const ShardCore&) = delete;
  ShardCore& operator=(const ShardCore&) = delete;

  const ShardSettings settings;
  // Serialises every change of the shard: ingest, delete, checkpoint, the
  // transfers' applies and the builds that must see no write meanwhile.
  std::mutex write_mu;
  // Single writes that arrive together share one WAL flush; a group holds
  // at most this many, so one leader's turn stays bounded.
  static constexpr size_t kMaxWriteGroup = 64;
  WriteQueue write_queue{kMaxWriteGroup};
  // Steps at every write of the shard (under write_mu).
  std::atomic<uint64_t> write_generation{0};
  ShardHealth health;
  ShardLog log;
  // Every structure a write changes, in apply order: undone newest first,
  // closed newest first. Set once the parts are built; not owned.
  std::vector<Component*> components;
};

}  // namespace brindlow::core
