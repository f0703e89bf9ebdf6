// Durability for stores that do not persist themselves: a JSON snapshot plus
// a JSON-lines write-ahead log.
//
// PersistenceBackend is the role the vector service drives: at start it
// loads the snapshot and replays the log over it, then writes a fresh
// snapshot and empties the log; afterwards it appends one record per change
// and from time to time syncs, snapshots and empties the log again.
// PersistenceBackendBase gives a backend the fallbacks of the optional
// operations (a batch appended one record at a time, a Sync and a Close with
// nothing to do). Capabilities(), callers and wrappers (ReplicatedPersistence)
// keep the rule of base/capabilities.h.
//
// File forms:
//   snapshot: one compact JSON object {"<id>":[values...],...}, members in
//             byte order of the IDs;
//   log:      one compact WALOp JSON object per line, each ended by "\n".
//             A batch of two or more records is framed by a header line
//             {"op":"batch","count":N} before its N record lines, so a
//             replay can tell a whole batch from one cut short by a crash;
//             a single record is its line alone. Logs written before the
//             framing (batches as bare lines) replay as before, and
//             replays that predate it pass over the header as a record of
//             an unknown operation.
// Numbers are written in their shortest round-trip form; a NaN or infinite
// value cannot be written and fails the call before anything is written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/capabilities.h"
#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "core/storage/snapshot_reader.h"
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

// The log text of a batch of records, encoded before it is appended (the
// header line included), and how many records it holds. A bulk batch is
// encoded in runs on several threads: text holds the first run, more the
// others in order, each of whole lines. They are written one after the
// other rather than joined, which would copy (and fault in) the whole text
// once more.
struct WALBatchText {
  std::string text;
  std::vector<std::string> more;
  size_t records = 0;

  // The batch's bytes in one string.
  std::string Joined() const;
};

// The text AppendWALBatch writes for one "upsert" record per vector (ID and
// values, nothing else), in order; *out is replaced, its strings reused
// with the room they have (pass a spent batch's text to spare the
// allocation). An empty list gives no text. A NaN or infinite value fails
// with out left empty.
Error EncodeWALUpserts(std::span<const index::Vector> vectors, WALBatchText* out);

// The text AppendWALBatch writes for ops, as one batch (a header line
// before more than one record); *out is replaced.
Error EncodeWALOps(const std::vector<WALOp>& ops, WALBatchText* out);

// Receives a snapshot's vectors one at a time, in increasing byte order of
// their IDs, each ID once.
class SnapshotSink {
 public:
  virtual ~SnapshotSink() = default;
  virtual Error Add(std::string_view id, std::span<const double> values) = 0;
  // Single-precision values, written widened as Add writes them.
  virtual Error Add32(std::string_view id, std::span<const float> values) = 0;
};

// Hands every vector of a snapshot to the sink; returns the sink's first
// error without going on.
using SnapshotSource = std::function<Error(SnapshotSink&)>;

// A source over a list that refers to it: sorted by ID, and among equal IDs
// the later vector wins.
SnapshotSource SnapshotOf(const std::vector<index::Vector>& vectors);

// What a replay's apply function did with a record. An error instead stops
// the replay and is returned by ReplayWAL.
enum class WALReplayAction : uint8_t {
  kApplied,
  kSkip,  // passed over (a record the caller does not apply)
};

// Where the log stood before an append, for CutWAL.
struct WALMark {
  uint64_t size = 0;    // the log's length
  int64_t pending = 0;  // records appended but not yet flushed
};

// Called once per replayed record, in log order; may take the record's contents.
using WALApplyFunc = std::function<Result<WALReplayAction>(WALOp&)>;

// The optional operations of a backend.
enum class PersistenceCapability : uint8_t {
  kEncodedAppend,  // AppendWALText writes the text as it is, without decoding it
  kCutBack,        // AppendWALTextMarked and CutWAL: an append taken back after it was written
};
using PersistenceCapabilities = CapabilitySet<PersistenceCapability>;

class PersistenceBackend {
 public:
  virtual ~PersistenceBackend() = default;

  // Which optional operations the backend does itself.
  virtual PersistenceCapabilities Capabilities() const = 0;

  // Writes the source's vectors as the snapshot.
  virtual Error SaveSnapshot(const SnapshotSource& source) = 0;
  // A missing snapshot is an empty one.
  virtual Result<SnapshotVectors> LoadSnapshot() = 0;
  // Hands the snapshot's members to visit, on the calling thread, as
  // LoadSnapshot would read them.
  virtual Error VisitSnapshot(const SnapshotVisitor& visit) = 0;
  virtual Error AppendWAL(const WALOp& op) = 0;
  // Appends several records in one call.
  virtual Error AppendWALBatch(const std::vector<WALOp>& ops) = 0;
  // Appends a batch encoded ahead (EncodeWALUpserts), with the effect of
  // AppendWALBatch on the records it holds.
  virtual Error AppendWALText(const WALBatchText& batch) = 0;
  // AppendWALText that also flushes inside a group when the sync cadence
  // asks for it (that flush covers the group's earlier records too, which
  // a failed group then cuts back with the rest), and says where the log
  // stood before. The caller can then write the log while it changes its
  // own structures, and take the append back with CutWAL should that fail.
  virtual Result<WALMark> AppendWALTextMarked(const WALBatchText& batch) = 0;
  // Cuts the log back to mark and flushes the cut, so that a restart
  // replays nothing of what was cut even when it had been flushed. No other
  // append may have come between. When the cut fails, the backend cuts at
  // its next open of the log, before anything else is appended.
  virtual Error CutWAL(const WALMark& mark) = 0;
  // A missing log replays nothing.
  virtual Error ReplayWAL(const WALApplyFunc& apply) = 0;
  virtual Error TruncateWAL() = 0;
  // Group commit: the appends after BeginWALGroup are written but not
  // flushed, and EndWALGroup flushes them once (when the sync cadence asks
  // for it, as a single append would). When that flush fails, the log is cut
  // back to where the group began: every record of the group is lost alike,
  // and the caller fails every write of it. An append of the group that
  // fails is cut back alone, as outside a group. Groups do not nest; the
  // caller keeps other appends, truncation and snapshots out of a group.
  virtual void BeginWALGroup() = 0;
  virtual Error EndWALGroup() = 0;
  // Flushes appended records to stable storage.
  virtual Error Sync() = 0;
  // Flushes what is pending and releases open files; a later call opens them
  // again. Closing twice is harmless.
  virtual Error Close() = 0;
};

// The fallbacks of the optional operations.
class PersistenceBackendBase : public PersistenceBackend {
 public:
  PersistenceCapabilities Capabilities() const override { return {}; }

  // One AppendWAL per record, stopping at the first error (the records
  // before it stay appended).
  Error AppendWALBatch(const std::vector<WALOp>& ops) override;
  // LoadSnapshot, then each member.
  Error VisitSnapshot(const SnapshotVisitor& visit) override;
  // The text decoded back into records for AppendWALBatch.
  Error AppendWALText(const WALBatchText& batch) override;
  // Not offered.
  Result<WALMark> AppendWALTextMarked(const WALBatchText& batch) override;
  Error CutWAL(const WALMark& mark) override;
  // Each append is on its own: no group to flush.
  void BeginWALGroup() override {}
  Error EndWALGroup() override { return {}; }
  // Success: nothing is held back.
  Error Sync() override { return {}; }
  Error Close() override { return {}; }
};

// Appends the record's compact JSON text and one line feed to *out. On an
// encoding failure *out is left as it was.
Error EncodeWALOp(const WALOp& op, std::string* out);

// Decodes one log line (members matched case-insensitively, unknown ones
// ignored, missing ones left empty).
Error DecodeWALOp(std::string_view line, WALOp* op);

// Where SnapshotWALBackend keeps its files and how it writes them.
struct SnapshotWALOptions {
  std::string snapshot_path = {};
  std::string wal_path = {};
  StorageSecurityOptions security = {};  // modes of created files and directories
  int sync_every = 1;                     // records between flushes of the log; 0 or less means 1
  FileSystem* file_system = nullptr;      // null: FileSystem::Default()
  // Threads decoding log lines at replay and encoding a snapshot's numbers;
  // 0 or less: UsableProcessors().
  int codec_threads = 0;
};

// The default backend. Keeps the log open between appends.
//
// Beyond the plain file forms it guarantees:
//   - SaveSnapshot returns only once the snapshot is on stable storage
//     (file flushed, renamed, directory flushed), so the caller may empty
//     the log right after;
//   - the creation of the log, and of any directory made for it or for the
//     snapshot, is on stable storage (parent directory flushed) before the
//     call that created it returns;
//   - an append writes the whole batch or nothing: a failed write or flush
//     cuts the log back to its old length (and the log is opened afresh for
//     the next append);
//   - a final line without its line feed (a crash in the middle of an
//     append) that does not decode is dropped at replay with a log line, and
//     cut when the log is next opened for appending, so the log stays
//     readable; likewise a batch whose header is not followed by all its
//     records is dropped whole at replay and cut before the next append.
//     A malformed line anywhere else, or a batch header inside an unfinished
//     batch, is an error naming the log and the line (code kDataLoss); a
//     snapshot that cannot be decoded is an error naming the snapshot.
// The log is expected to change only through this backend while it holds
// it open: its length is tracked, not read back before every append.
class SnapshotWALBackend final : public PersistenceBackend {
 public:
  explicit SnapshotWALBackend(SnapshotWALOptions options);
  ~SnapshotWALBackend() override;
  SnapshotWALBackend(const SnapshotWALBackend&) = delete;
  SnapshotWALBackend& operator=(const SnapshotWALBackend&) = delete;

  PersistenceCapabilities Capabilities() const override {
    return {PersistenceCapability::kEncodedAppend, PersistenceCapability::kCutBack};
  }

  Error SaveSnapshot(const SnapshotSource& source) override;
  Result<SnapshotVectors> LoadSnapshot() override;
  Error VisitSnapshot(const SnapshotVisitor& visit) override;
  Error AppendWAL(const WALOp& op) override;
  Error AppendWALBatch(const std::vector<WALOp>& ops) override;
  Error AppendWALText(const WALBatchText& batch) override;
  Result<WALMark> AppendWALTextMarked(const WALBatchText& batch) override;
  Error CutWAL(const WALMark& mark) override;
  Error ReplayWAL(const WALApplyFunc& apply) override;
  Error TruncateWAL() override;
  void BeginWALGroup() override;
  Error EndWALGroup() override;
  Error Sync() override;
  Error Close() override;

  const std::string& snapshot_path() const { return snapshot_path_; }
  const std::string& wal_path() const { return wal_path_; }
  const StorageSecurityOptions& security() const { return security_; }
  int sync_every() const { return sync_every_; }

 private:
  // Opens the log for appending, creating it and its directory durably;
  // with repair, makes its tail whole first. mu_ held.
  Error OpenLogLocked(bool repair);
  // Makes the end of the log whole: an unterminated final line that
  // completes its record (and its batch) gets its line feed; a torn line or
  // an unfinished batch is cut. Reads the whole log. mu_ held.
  Error RepairTail(File& file, uint64_t* size);
  // Appends encoded text of `records` records, whole or not at all; with
  // mark, flushes inside a group too and sets *mark to where the log stood.
  Error AppendText(std::span<const std::string_view> parts, size_t records, WALMark* mark = nullptr);
  // Threads for a replay's decoding and a snapshot's encoding: the option,
  // else the usable processors.
  int CodecThreads() const;

  const std::string snapshot_path_;
  const std::string wal_path_;
  const StorageSecurityOptions security_;
  const int sync_every_;
  FileSystem* const fs_;
  const int codec_threads_;

  std::mutex snapshot_mu_;  // one snapshot write at a time (fixed temporary name)
  std::vector<std::string> snapshot_unsynced_dirs_;  // guarded by snapshot_mu_

  std::mutex mu_;  // appends, truncation, Sync and Close
  std::unique_ptr<File> wal_;                    // the open log, or null
  uint64_t wal_size_ = 0;                        // its length while open
  std::optional<uint64_t> clean_size_;           // length a failed append was cut back to, while closed
  std::vector<std::string> wal_unsynced_dirs_;  // created entries not yet flushed
  int64_t pending_ops_ = 0;
  bool in_group_ = false;                   // between BeginWALGroup and EndWALGroup
  std::optional<uint64_t> group_start_;     // log length before the group's first append
  int64_t group_pending_start_ = 0;         // pending_ops_ when the group began
  std::optional<uint64_t> group_cut_to_;    // where the next open cuts a failed group's records
};

// A sync_every of 0 or less means 1.
int NormalizeSyncEvery(int sync_every);

// Hands each batch of log lines to a WALReplicator before the wrapped
// backend appends it; every other operation passes straight to the backend.
// It does nothing in place of the backend, so its capabilities are the
// backend's, but for kCutBack: the replicator cannot take back a batch it
// was handed. Has no lock: callers serialise batches if the replicator and
// the local log must see them in the same order.
class ReplicatedPersistence final : public PersistenceBackend {
 public:
  ReplicatedPersistence(std::shared_ptr<PersistenceBackend> backend,
                        std::shared_ptr<WALReplicator> replicator);

  PersistenceCapabilities Capabilities() const override {
    return backend_->Capabilities().Without(PersistenceCapability::kCutBack);
  }

  Error SaveSnapshot(const SnapshotSource& source) override;
  Result<SnapshotVectors> LoadSnapshot() override;
  Error VisitSnapshot(const SnapshotVisitor& visit) override;
  Error AppendWAL(const WALOp& op) override;
  Error AppendWALBatch(const std::vector<WALOp>& ops) override;
  Error AppendWALText(const WALBatchText& batch) override;
  Result<WALMark> AppendWALTextMarked(const WALBatchText& batch) override;
  Error CutWAL(const WALMark& mark) override;
  Error ReplayWAL(const WALApplyFunc& apply) override;
  Error TruncateWAL() override;
  void BeginWALGroup() override;
  Error EndWALGroup() override;
  Error Sync() override;
  Error Close() override;

 private:
  std::shared_ptr<PersistenceBackend> backend_;
  std::shared_ptr<WALReplicator> replicator_;
};

}  // namespace brindlow::core
