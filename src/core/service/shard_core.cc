// What the parts of a shard share: the settings' rules, the health of its
// writes with the probes that clear it, and the log with its kept text.
#include "core/service/internal/shard_core.h"

#include <fcntl.h>

#include <memory>

#include "base/file_util.h"
#include "base/strings.h"
#include "core/service/shard.h"
#include "core/service/vector_service.h"
#include "fmt/format.h"
#include "index/ann/segmented/segmented_index.h"

namespace brindlow::core {

// ---- settings ------------------------------------------------------------------

int64_t ShardSettings::SegmentMaxNodes() const {
  return ann_segment_max_nodes > 0 ? ann_segment_max_nodes : ann::kDefaultSegmentMaxNodes;
}

Error ShardSettings::RestoredDimError(std::string_view source, std::string_view id, size_t dims) const {
  if (static_cast<int64_t>(dims) <= max_vector_dim) return {};
  return Wrap(WithLimit(ErrVectorDimTooHigh, max_vector_dim),
              fmt::format("restore {}: vector {:?} has {} values", source, id, dims));
}

std::string ShardSettings::StoreDirForErrors() const {
  return IsAsciiBlank(vector_path) ? std::string(kDefaultVectorPath) : vector_path;
}

// ---- health ----------------------------------------------------------------------

void ShardHealth::NoteSnapshot(const Error& err) {
  std::lock_guard lock(mu_);
  snapshot_err_ = err;
}

void ShardHealth::NoteWAL(const Error& err) {
  std::lock_guard lock(mu_);
  wal_err_ = err;
}

// A persistent store writes its files itself, with no WAL line to fail in
// their place: its own failure is what tells a full or failing disk. Input
// it refuses (not found, too large) says nothing about the disk.
void ShardHealth::NoteStoreWrite(const Error& err) {
  if (err.ok()) {
    if (!store_failing_.load(std::memory_order_acquire)) return;
  } else if (err.code() != ErrorCode::kIOError && err.code() != ErrorCode::kDataLoss) {
    return;
  }
  std::lock_guard lock(mu_);
  store_err_ = err;
  store_failing_.store(!err.ok(), std::memory_order_release);
}

Error ShardHealth::PersistenceHealth() const {
  std::lock_guard lock(mu_);
  if (!snapshot_err_.ok()) return Wrap(snapshot_err_, "snapshot failing");
  if (!wal_err_.ok()) return Wrap(wal_err_, "wal append failing");
  if (!store_err_.ok()) return Wrap(store_err_, "vector store write failing");
  return {};
}

namespace {

// A probe writes this much: room for a few writes of the kind that failed.
constexpr size_t kWriteProbeBytes = size_t{64} << 10;

// Whether a file can be written at path now: created, filled, closed and
// removed. No flush: a full or read-only disk refuses the write itself, and
// the probe must stay cheap, since anyone may ask for readiness.
bool ProbeWrite(FileSystem& fs, const std::string& path, uint32_t mode) {
  static const std::string kFill(kWriteProbeBytes, '\0');
  Result<std::unique_ptr<File>> file = fs.Open(path, OpenOptions{O_WRONLY | O_CREAT | O_TRUNC, mode});
  if (!file.ok()) return false;
  const bool written = (*file)->Append(kFill).ok();
  const bool closed = (*file)->Close().ok();
  (void)fs.Remove(path);
  return written && closed;
}

}  // namespace

// A failure kept from an earlier write says the disk refused then; a node
// that readiness keeps out of a balancer gets no write that could find it
// working again. Each failing path is tried with a probe beside it, one
// caller at a time (the others answer what is kept), and a probe that gets
// through clears its failure: the next real write records it again if the
// disk still refuses.
void ShardHealth::RecheckFailedWrites(const ShardSettings& settings) {
  std::unique_lock probing(probe_mu_, std::try_to_lock);
  if (!probing.owns_lock()) return;
  struct Kept {
    Error* err;
    std::string probe;
    Error seen;
  };
  std::vector<Kept> kept;
  {
    std::lock_guard lock(mu_);
    if (!snapshot_err_.ok()) kept.push_back({&snapshot_err_, settings.snapshot_path + ".probe", snapshot_err_});
    if (!wal_err_.ok()) kept.push_back({&wal_err_, settings.wal_path + ".probe", wal_err_});
    if (!store_err_.ok()) kept.push_back({&store_err_, JoinPath(settings.vector_path, ".write-probe"), store_err_});
  }
  for (Kept& k : kept) {
    if (!ProbeWrite(*settings.fs, k.probe, settings.storage_security.file_mode)) continue;
    std::lock_guard lock(mu_);
    // A write may have recorded a newer failure meanwhile: that one stays.
    if (k.err->message() != k.seen.message()) continue;
    *k.err = Error();
    if (k.err == &store_err_) store_failing_.store(false, std::memory_order_release);
  }
}

// ---- the log ---------------------------------------------------------------------

Error ShardLog::AppendBatch(const std::vector<WALOp>& ops) {
  if (ops.empty()) return {};
  Error err = backend_->AppendWALBatch(ops);
  health_.NoteWAL(err);
  return err;
}

Error ShardLog::AppendText(const WALBatchText& batch) {
  Error err = backend_->AppendWALText(batch);
  health_.NoteWAL(err);
  return err;
}

void ShardLog::KeepText(std::optional<WALBatchText>& text) const {
  if (!text.has_value()) return;
  // What a batch wrote is what stays resident while its strings are kept.
  size_t bytes = text->text.size();
  for (const std::string& run : text->more) bytes += run.size();
  if (bytes > kMaxKeptText) return;
  std::lock_guard lock(text_mu_);
  kept_text_ = std::move(text);
  text.reset();
}

WALBatchText ShardLog::TakeText() const {
  std::lock_guard lock(text_mu_);
  if (!kept_text_.has_value()) return {};
  WALBatchText text = std::move(*kept_text_);
  kept_text_.reset();
  return text;
}

Error ShardLog::Close() {
  helper_.Stop();
  Error err = backend_->Close();
  std::lock_guard lock(text_mu_);
  kept_text_.reset();
  return err;
}

}  // namespace brindlow::core
