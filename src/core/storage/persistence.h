// Durability for stores that do not persist themselves: a JSON snapshot plus
// a JSON-lines write-ahead log.
//
// PersistenceBackend is the role the vector service drives: at start it
// loads the snapshot and replays the log over it, then writes a fresh
// snapshot and empties the log; afterwards it appends one record per change
// and from time to time syncs, snapshots and empties the log again.
// Appending a batch and syncing are optional capabilities
// (WALBatchAppender, WALSyncer), found with dynamic_cast.
//
// File forms:
//   snapshot: one compact JSON object {"<id>":[values...],...}, members in
//             byte order of the IDs;
//   log:      one compact WALOp JSON object per line, each ended by "\n".
// Numbers are written in their shortest round-trip form; a NaN or infinite
// value cannot be written and fails the call before anything is written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "base/error.h"
#include "base/result.h"
#include "core/storage/storage_security.h"
#include "core/storage/wal_replicator.h"
#include "index/vector.h"

namespace brindlow::core {

// One entry of a "metadata_batch" record.
struct WALMetadataEntry {
  std::string id;
  std::map<std::string, std::string> metadata;
};

// One log record. The backend does not interpret Op; the vector service
// writes "upsert", "delete", "metadata" and "metadata_batch".
struct WALOp {
  std::string op;
  std::string id;
  std::vector<double> values;
  std::map<std::string, std::string> metadata;
  std::vector<WALMetadataEntry> metadata_entries;
};

// Returned (or wrapped) by a replay's apply function to pass a record over.
inline const Error ErrSkipWALOp = Error::New(ErrorCode::kInternal, "skip wal op");

// The snapshot as read back: vector ID to values.
using SnapshotVectors = absl::flat_hash_map<std::string, std::vector<double>>;

// Called once per replayed record, in log order; may take the record's contents.
using WALApplyFunc = std::function<Error(WALOp&)>;

class PersistenceBackend {
 public:
  virtual ~PersistenceBackend() = default;
  virtual Error SaveSnapshot(const std::vector<index::Vector>& vectors) = 0;
  // A missing snapshot is an empty one.
  virtual Result<SnapshotVectors> LoadSnapshot() = 0;
  virtual Error AppendWAL(const WALOp& op) = 0;
  // A missing log replays nothing.
  virtual Error ReplayWAL(const WALApplyFunc& apply) = 0;
  virtual Error TruncateWAL() = 0;
};

// Capability: append several records in one call.
class WALBatchAppender {
 public:
  virtual ~WALBatchAppender() = default;
  virtual Error AppendWALBatch(const std::vector<WALOp>& ops) = 0;
};

// Capability: flush appended records to stable storage.
class WALSyncer {
 public:
  virtual ~WALSyncer() = default;
  virtual Error Sync() = 0;
};

// Appends the record's compact JSON text and one line feed to *out. On an
// encoding failure *out is left as it was.
Error EncodeWALOp(const WALOp& op, std::string* out);

// Decodes one log line (members matched case-insensitively, unknown ones
// ignored, missing ones left empty).
Error DecodeWALOp(std::string_view line, WALOp* op);

// The snapshot's bytes for a list of vectors (a later duplicate ID wins).
Result<std::string> EncodeSnapshot(const std::vector<index::Vector>& vectors);

// One parsed JSON document holds at most 4 GiB, so a snapshot larger than
// chunk_bytes is read in pieces of whole members of about that size.
inline constexpr size_t kSnapshotChunkBytes = size_t{1} << 30;
Result<SnapshotVectors> DecodeSnapshot(std::string text, size_t chunk_bytes = kSnapshotChunkBytes);

// The default backend. Holds no open file between calls.
//
// Beyond the plain file forms it guarantees:
//   - SaveSnapshot returns only once the snapshot is on stable storage
//     (file flushed, renamed, directory flushed), so the caller may empty
//     the log right after;
//   - an append writes the whole batch or nothing: a failed write or flush
//     cuts the log back to its old length;
//   - a final line without its line feed (a crash in the middle of an
//     append) that does not decode is dropped at replay with a log line, and
//     cut before the next append, so the log stays readable. A malformed
//     line anywhere else is an error.
class SnapshotWALBackend : public PersistenceBackend, public WALBatchAppender, public WALSyncer {
 public:
  SnapshotWALBackend(std::string snapshot_path, std::string wal_path, StorageSecurityOptions security,
                     int sync_every);

  Error SaveSnapshot(const std::vector<index::Vector>& vectors) override;
  Result<SnapshotVectors> LoadSnapshot() override;
  Error AppendWAL(const WALOp& op) override;
  Error AppendWALBatch(const std::vector<WALOp>& ops) override;
  Error ReplayWAL(const WALApplyFunc& apply) override;
  Error TruncateWAL() override;
  Error Sync() override;

  const std::string& snapshot_path() const { return snapshot_path_; }
  const std::string& wal_path() const { return wal_path_; }
  const StorageSecurityOptions& security() const { return security_; }
  int sync_every() const { return sync_every_; }

 private:
  // Makes an unterminated final line of the open log either whole (it
  // decodes: add its line feed) or gone (cut it). mu_ held.
  Error RepairTail(int fd, int64_t* size);

  const std::string snapshot_path_;
  const std::string wal_path_;
  const StorageSecurityOptions security_;
  const int sync_every_;

  std::mutex snapshot_mu_;  // one snapshot write at a time (fixed temporary name)
  std::mutex mu_;          // appends, truncation and Sync
  int64_t pending_ops_ = 0;
};

// A sync_every of 0 or less means 1.
int NormalizeSyncEvery(int sync_every);

std::unique_ptr<SnapshotWALBackend> NewSnapshotWALBackendWithOptions(std::string snapshot_path,
                                                                     std::string wal_path,
                                                                     StorageSecurityOptions security,
                                                                     int sync_every);
std::unique_ptr<SnapshotWALBackend> NewSnapshotWALBackendWithSecurity(std::string snapshot_path,
                                                                      std::string wal_path,
                                                                      StorageSecurityOptions security);
std::unique_ptr<SnapshotWALBackend> NewSnapshotWALBackend(std::string snapshot_path, std::string wal_path);

// Hands each batch of log lines to a WALReplicator before the wrapped
// backend appends it; everything else passes straight to the backend. Offers
// WALBatchAppender, not WALSyncer. Has no lock: callers serialise batches if
// the replicator and the local log must see them in the same order.
class ReplicatedPersistence : public PersistenceBackend, public WALBatchAppender {
 public:
  ReplicatedPersistence(std::shared_ptr<PersistenceBackend> backend,
                        std::shared_ptr<WALReplicator> replicator);

  Error SaveSnapshot(const std::vector<index::Vector>& vectors) override;
  Result<SnapshotVectors> LoadSnapshot() override;
  Error AppendWAL(const WALOp& op) override;
  Error AppendWALBatch(const std::vector<WALOp>& ops) override;
  Error ReplayWAL(const WALApplyFunc& apply) override;
  Error TruncateWAL() override;

 private:
  std::shared_ptr<PersistenceBackend> backend_;
  std::shared_ptr<WALReplicator> replicator_;
};

}  // namespace brindlow::core
