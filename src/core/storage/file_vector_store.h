// FileVectorStore: every vector of a shard in one append-only data file,
// "vectors.dat" in the store's directory (store records, see
// file_vector_record.h). A map from each live ID to the location of its
// latest record is rebuilt by scanning the file at open; values are read from
// the file when asked for, with a 1024-entry LRU of single-precision lists in
// front.
//
// Durability: a write call appends its records with one write (a batch
// behind a header, so a crash keeps it whole or not at all) and fsyncs once
// syncEvery records are pending, counted over calls; with the default of 1
// every write is durable when it returns. Concurrent write calls share that
// fsync (a WriteQueue): the first in line writes every call queued by then,
// in arrival order, and syncs once; a call returns after the fsync that
// covers it, and a failed fsync fails every call it covered; a large
// group's maps are updated on a kept helper thread (joined by Close) while
// the writing thread waits in that fsync. A write that fails part-way cuts
// the file back to where it started and changes nothing. A file whose end a
// crash tore is cut back to its last whole write at the next open, which
// logs what it removed; any other damage fails the open.
//
// Compaction rewrites the live records into "vectors.dat.compact", syncs it,
// renames it over the data file and syncs the directory. It runs inside the
// write that triggers it, once stale records exist and the file holds at
// least twice as many records as live vectors. Its failure is logged, not
// returned: the write itself is stored, and the next write tries again. A
// failure after the rename leaves the store closed; the next write opens it
// again.
//
// A record that cannot be read where an ID's location points (the file cut
// or overwritten under the store: a short read, a length past the end or at
// odds with its fields, a delete or another ID's record there) is damage:
// point reads and the walks that report errors answer it with a kDataLoss
// error naming the file and the offset, never with ErrVectorNotFound. A
// file cut shorter than the records the store wrote takes no more writes.
//
// Such damage, whichever path finds it (a read, a walk, a write, or Close
// finding the file cut), is recorded in "vectors.dat.damage" beside the data
// file, the first found only: a restart could not always find it again (a
// file cut at a record boundary, or a record overwritten by another ID's,
// scans clean). While the record is there every open fails with
// ErrDamageRecorded, the recorded text naming the file and the offset. The
// operator repairs or restores the data file, then removes the record. A
// record that cannot be written is logged; the caller's error is the same.
//
// States: open (a data file is held) and closed (after Close, or a failed
// compaction). While closed, reads of a stored ID give ErrFileClosed, of
// another ID index::ErrVectorNotFound; walks and listings see nothing;
// DiskStats still answers; the next upsert of at least one vector, or delete
// of a stored ID, opens the file again.
//
// Thread-safe. Writes, open, compaction and Close hold mu_ exclusively;
// point reads look up the location and take the file under mu_ shared and
// read after releasing it, so reads of different IDs run in parallel and
// never block writers during their read. The file is shared with those
// reads: compaction and Close only drop the store's hold, and the
// descriptor closes when the last read lets go. Walks hold mu_ shared while
// their visitor runs. Lock order: mu_ before hot_mu_, mu_ before damage_mu_.
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/file_system.h"
#include "base/helper_thread.h"
#include "base/write_queue.h"
#include "core/storage/file_vector_record.h"
#include "core/storage/internal/ordered_id_index.h"
#include "core/storage/storage_security.h"
#include "core/storage/vector_store.h"

namespace brindlow::core {

// A live ID's location holds a delete, or another ID's record.
inline const Error ErrRecordNotLive =
    Error::New(ErrorCode::kDataLoss, "vector record at a live location is not that vector's");

// An open refused because damage found under an earlier open store is
// recorded beside the data file.
inline const Error ErrDamageRecorded =
    Error::New(ErrorCode::kDataLoss, "damage found under the open store is recorded");

struct FileVectorStoreOptions {
  StorageSecurityOptions security = {};  // zero modes become 0755 and 0644 (strict: 0700, 0600)
  int64_t sync_every = 1;            // records per group fsync; 0 or less means 1
  FileSystem* file_system = nullptr;  // null: FileSystem::Default()
};

class FileVectorStore;

// Builds the store over base_path (created with its parents when missing)
// and opens it; a failed open is returned.
Result<std::shared_ptr<FileVectorStore>> NewFileVectorStoreWithOptions(std::string_view base_path,
                                                                       const FileVectorStoreOptions& options);

class FileVectorStore final : public VectorStoreBase {
 public:
  static constexpr size_t kHotCacheItems = 1024;
  // Write calls that share one fsync at most.
  static constexpr size_t kMaxWriteGroup = 64;
  // Records a group must write before its maps are updated on a helper
  // thread while its fsync runs: below this the handover costs more than
  // the work it hides.
  static constexpr size_t kOverlapRecords = 64;

  ~FileVectorStore() override;
  FileVectorStore(const FileVectorStore&) = delete;
  FileVectorStore& operator=(const FileVectorStore&) = delete;

  StoreCapabilities Capabilities() const override {
    return {StoreCapability::kBatchUpsert, StoreCapability::kReadOnlyGet, StoreCapability::kReadOnlyGet32,
            StoreCapability::kScan32,      StoreCapability::kRangeIDs,    StoreCapability::kPageIDs,
            StoreCapability::kDiskStats,   StoreCapability::kBatchChange};
  }

  Error UpsertVector(const index::Vector& v) override;
  // One write for the whole list; a later entry for the same ID wins.
  Error UpsertVectors(std::span<const index::Vector> vectors) override;
  Error DeleteVector(std::string_view id) override;
  // One batch of records (one write and, with the default cadence, one
  // fsync): the upserts, then a delete for each listed ID that is stored.
  Error WriteChanges(std::span<const index::Vector> upserts, std::span<const std::string> deletes) override;

  Result<index::Vector> GetVector(std::string_view id) const override;
  // Reads the file (not the hot cache).
  Result<index::Vector> GetVectorReadOnly(std::string_view id) const override;
  // From the hot cache, or from the file and then cached; the list is shared
  // with the cache.
  Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const override;
  // Every live vector, in file order; records that cannot be read are passed
  // over (ScanVectors32 and the point reads report them).
  std::vector<index::Vector> ListVectors() const override;

  // Every live vector in file order, front to back; the first record that
  // cannot be read ends the walk with its error.
  Error ScanVectors32(Vector32Visitor fn) const override;
  Error RangeVectorIDs(VectorIDVisitor fn) const override;
  Result<std::vector<std::string>> PageVectorIDs(std::string_view after_id, int limit) const override;

  bool IsPersistent() const override { return true; }
  // file_bytes, records (live vectors), stale_records, compactions.
  DiskStoreStats DiskStats() const override;
  // A forced fsync (its failure keeps the store open), then the file is let go.
  Error Close() override;

  const std::string& data_path() const { return data_path_; }
  // Write calls waiting for their group or in the running one.
  size_t QueuedWrites() const { return write_queue_.Queued(); }

 private:
  friend Result<std::shared_ptr<FileVectorStore>> NewFileVectorStoreWithOptions(std::string_view,
                                                                                const FileVectorStoreOptions&);
  struct HotEntry {
    std::string id;
    SharedValues32 values;
  };
  // Memory for one call's records, kept for later calls: a fresh buffer of
  // a few MiB per batch costs more in page faults than the write itself.
  struct WriteBuffer {
    std::unique_ptr<char[]> data;
    size_t size = 0;
  };
  // A write call in the queue: an upsert batch, encoded before the lock, a
  // delete, or a batch of changes (encoded under the lock).
  struct QueuedWrite : WriteQueue::Entry {
    std::span<const index::Vector> vectors;
    std::unique_ptr<WriteBuffer> buf;
    size_t total = 0;  // bytes of buf in use
    // Each record's place in buf (record_offset counts from buf's start
    // until the bytes are written, then from the file's).
    std::vector<FileVectorRecordMeta> metas;
    uint64_t at = 0;  // where buf went in the file
    std::string_view delete_id;
    bool is_delete = false;
    std::span<const std::string> deletes;  // a batch of changes: the IDs it deletes
    bool is_changes = false;
  };

  FileVectorStore(std::string base_path, const FileVectorStoreOptions& options);

  // A write buffer of at least size bytes, a kept one when there is one.
  std::unique_ptr<WriteBuffer> TakeWriteBuffer(size_t size);
  void GiveBackWriteBuffer(std::unique_ptr<WriteBuffer> buf);

  // Writes a group's calls in order under mu_, then syncs once.
  void RunWriteGroup(std::span<WriteQueue::Entry* const> group);
  // Require mu_ exclusively. WriteUpsertLocked appends a call's records and
  // counts them pending; ApplyUpsertLocked then points the maps and the hot
  // cache at them. Between the two nothing may read the maps, so that the
  // apply can run while the fsync that covers the records waits.
  Error WriteUpsertLocked(QueuedWrite& w);
  void ApplyUpsertLocked(QueuedWrite& w);
  Error DeleteLocked(std::string_view id);
  // Encodes and appends a batch of changes, then points the maps at it.
  Error ChangesLocked(QueuedWrite& w);
  Error OpenLocked();
  Error SyncPendingLocked(bool force);
  // Appends records (already encoded) at the clean end of the file; a
  // failure cuts the file back and is returned. A file shorter than the
  // records the store wrote (cut under it) takes no write: kDataLoss.
  Error AppendLocked(std::string_view bytes);
  // The damage error (recorded) when the file is shorter than the records
  // the store wrote. Requires mu_ and an open file.
  Error CheckNotCutLocked();
  // The open's refusal while a damage record is present.
  Error CheckDamageRecord() const;
  // Returns err; when it is damage (kDataLoss) and none is recorded yet,
  // records it first (offset: where in the data file it lies).
  Error NoteDamage(const Error& err, uint64_t offset) const;
  // A failed read of the record at meta as the caller sees it: damage names
  // the file and the offset and is recorded.
  Error ReadFailure(const FileVectorRecordMeta& meta, const Error& err) const;
  // Runs a compaction when the file holds enough stale records, or when the
  // last one failed; a failure is logged and returned.
  Error MaybeCompactLocked();
  Error CompactLocked();
  // Builds ids_ from offsets_ when it is absent; returns with mu_ held
  // shared.
  std::shared_lock<std::shared_mutex> LockWithOrderedIDs() const;
  // The live locations in file order. Requires mu_.
  std::vector<std::pair<FileVectorRecordMeta, const std::string*>> LiveInFileOrderLocked() const;
  // Reads every live record front to back; a record that cannot be read
  // ends the walk with its error when stop_at_error, else is passed over.
  // Requires mu_.
  Error WalkLocked(bool stop_at_error, Vector32Visitor fn) const;
  // The record of id, or the error a read reports for it.
  Result<std::pair<FileVectorRecordMeta, std::shared_ptr<File>>> LocateForRead(std::string_view id) const;

  SharedValues32 GetHot(std::string_view id) const;
  void PutHotLocked(std::string_view id, SharedValues32 values) const;  // requires hot_mu_
  void PutHot(std::string_view id, SharedValues32 values) const;
  void DeleteHot(std::string_view id) const;
  void ClearHot() const;

  const std::string base_path_;
  const std::string data_path_;
  const std::string compact_path_;
  const std::string damage_path_;
  const StorageSecurityOptions security_;
  const int64_t sync_every_;
  FileSystem* const fs_;

  WriteQueue write_queue_{kMaxWriteGroup};
  // Updates a group's maps while the group's fsync runs.
  HelperThread sync_helper_;
  std::mutex spare_mu_;
  std::vector<std::unique_ptr<WriteBuffer>> spare_bufs_;  // guarded by spare_mu_
  mutable std::shared_mutex mu_;
  std::shared_ptr<File> file_;  // null while closed
  uint64_t end_ = 0;            // where the next write goes: the end of the whole records
  Error cut_err_;               // a failed write could not be cut back: bytes lie beyond end_
  absl::flat_hash_map<std::string, FileVectorRecordMeta> offsets_;  // live IDs
  // The keys of offsets_ in byte order, built on first use (an open need
  // not pay for it) and kept up to date from then on. Built under mu_
  // exclusively; read under mu_ shared once ids_built_ is set.
  mutable OrderedIDIndex ids_;
  mutable bool ids_built_ = false;
  int64_t writes_ = 0;          // records in the data file
  int64_t stale_ = 0;           // records superseded by a later upsert, and deletes
  int64_t compacts_ = 0;
  int64_t pending_ = 0;         // records written since the last fsync
  bool compaction_failed_ = false;  // the last compaction failed: the next write tries again

  // Serialises the recording of damage; taken after mu_ when both are held.
  mutable std::mutex damage_mu_;
  mutable bool damage_recorded_ = false;  // guarded by damage_mu_

  mutable std::mutex hot_mu_;
  mutable std::list<HotEntry> hot_order_;  // most recently used first
  mutable absl::flat_hash_map<std::string_view, std::list<HotEntry>::iterator> hot_;  // keys view hot_order_ IDs
};

}  // namespace brindlow::core
