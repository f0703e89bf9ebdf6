// Compaction of SegmentVectorStore and the deletion of the files it
// supersedes.
//
// A pass runs on the store's worker once the manifest lists at least
// compact_threshold_ files. When the live records of all listed files fit
// the budget, it copies them into one compact file that takes their place
// (the only listed file unless commits came during the copy). Otherwise it merges the oldest run of at least
// compact_threshold_ consecutive files that each hold at most half the
// budget: the longest start of that run whose live records fit. The merged
// file takes the run's place in the list and also holds a delete record for
// each ID a record of the run deletes and the run does not hold live, so an
// older copy listed before the run cannot come back at replay. The file
// count so grows with the live bytes, not with the writes, and a pass
// copies at most the budget.
//
// The copy holds no lock; each of its writes and flushes waits until no
// commit runs or waits to run, or until a few have ended meanwhile (so that
// writers that never pause cannot hold it off), and it flushes its file
// after every megabyte, so that at most that much of its data is queued at
// the disk ahead of a commit's flushes. (An I/O priority would not do it:
// the usual schedulers of virtual and NVMe disks, "none" among them, ignore
// it.) The swap takes mu_. Commits only append to the list and one pass runs
// at a time, so the run the pass copied is still listed in place; the swap
// puts the compact file there and keeps every file listed since. Only IDs
// whose location is still in the run move to the compact file: a later
// commit's upsert or delete of an ID stays in force, and it also wins at
// replay, its file being listed after the compact file. A pass whose run is
// no longer listed as copied (the store closed) is dropped with its file.
// Superseded files are deleted once the new manifest is durable and no read
// that took its locations before the swap still runs.
#include <fcntl.h>

#include <algorithm>
#include <optional>
#include <span>

#include "absl/container/flat_hash_set.h"
#include "base/file_util.h"
#include "core/storage/segment_vector_store.h"
#include "fmt/format.h"

namespace brindlow::core {

namespace {

// Bytes gathered before one write to the compact file.
constexpr size_t kCompactWriteBytes = size_t{1} << 20;
// Bytes written to the compact file between two flushes of it: the copy
// puts its data on disk as it goes, so that a commit's flush queues behind
// at most this much of it, never a large flush of the whole file.
constexpr uint64_t kCompactSyncBytes = uint64_t{1} << 20;
// Commits one write or flush of the copy lets end before it at most: a
// commit waits behind at most one of them, and a few commits in a row
// behind none.
constexpr uint64_t kCopyYieldCommits = 4;

uint64_t LiveOf(const absl::flat_hash_map<std::string, uint64_t>& live, const std::string& name) {
  auto it = live.find(name);
  return it == live.end() ? 0 : it->second;
}

bool SameListing(const SegmentStoreManifest& a, const SegmentStoreManifest& b) {
  return a.version == b.version && a.next_generation == b.next_generation && a.segments == b.segments;
}

// Where run lies, whole and in order, in listed; nullopt when it does not.
std::optional<size_t> FindRun(const std::vector<std::string>& listed, std::span<const std::string> run) {
  if (run.empty()) return std::nullopt;
  auto first = std::find(listed.begin(), listed.end(), run.front());
  if (first == listed.end() || static_cast<size_t>(listed.end() - first) < run.size()) return std::nullopt;
  if (!std::equal(run.begin(), run.end(), first)) return std::nullopt;
  return static_cast<size_t>(first - listed.begin());
}

}  // namespace

void SegmentVectorStore::SetCompactionForTesting(size_t threshold, uint64_t budget_bytes,
                                                 std::function<void()> copied_hook) {
  std::unique_lock lock(mu_);
  compact_threshold_ = threshold;
  compact_budget_ = budget_bytes;
  compaction_copied_hook_ = std::move(copied_hook);
}

bool SegmentVectorStore::CompactionIdleForTesting() {
  std::lock_guard lock(worker_mu_);
  return !compact_requested_ && !pass_running_;
}

size_t SegmentVectorStore::PendingCommitsForTesting() {
  std::lock_guard lock(commit_wait_mu_);
  return static_cast<size_t>(commits_pending_);
}

bool SegmentVectorStore::CopyWaitingForTesting() {
  std::lock_guard lock(commit_wait_mu_);
  return copy_waiting_;
}

void SegmentVectorStore::TakeLiveLocked(const std::string& file, uint64_t length) {
  auto it = live_bytes_.find(file);
  if (it != live_bytes_.end()) it->second -= std::min(it->second, length);
}

Error SegmentVectorStore::RecountLiveBytesLocked() {
  live_bytes_.clear();
  for (const std::string& name : manifest_.segments) live_bytes_.try_emplace(name, 0);
  std::vector<WalkEntry> entries;
  if (Error err = CollectAllLocked(&entries); !err.ok()) return err;
  for (const WalkEntry& e : entries) live_bytes_[SegmentFileName(e.generation, e.compact)] += e.length;
  return {};
}

std::optional<SegmentVectorStore::CompactionPlan> SegmentVectorStore::PlanCompactionLocked() const {
  const std::vector<std::string>& files = manifest_.segments;
  if (files.size() < compact_threshold_ || files.size() < 2) return std::nullopt;
  uint64_t total = 0;
  for (const std::string& name : files) total += LiveOf(live_bytes_, name);
  if (compact_budget_ == 0 || total <= compact_budget_) return CompactionPlan{0, files.size()};
  const uint64_t half = compact_budget_ / 2;
  size_t start = 0;
  for (size_t i = 0; i <= files.size(); i++) {
    if (i < files.size() && LiveOf(live_bytes_, files[i]) <= half) continue;
    // [start, i) is a run of small files.
    if (i - start >= compact_threshold_) {
      uint64_t sum = 0;
      size_t end = start;
      while (end < i && sum + LiveOf(live_bytes_, files[end]) <= compact_budget_) sum += LiveOf(live_bytes_, files[end++]);
      if (end - start >= 2) return CompactionPlan{start, end};
    }
    start = i + 1;
  }
  return std::nullopt;
}

void SegmentVectorStore::WaitForCommit() {
  // A commit counts itself before it takes write_mu_ and until its delta
  // records are written, so a commit queued behind another holds the copy
  // back too. Writers that overlap without a pause would hold it back for
  // ever: once kCopyYieldCommits have ended during one wait, it goes on.
  std::unique_lock lock(commit_wait_mu_);
  const uint64_t start = commits_ended_;
  copy_waiting_ = true;
  commit_wait_cv_.wait(
      lock, [&] { return commits_pending_ == 0 || commits_ended_ - start >= kCopyYieldCommits; });
  copy_waiting_ = false;
}

SegmentVectorStore::PendingCommit::PendingCommit(SegmentVectorStore* store) : store_(store) {
  std::lock_guard lock(store_->commit_wait_mu_);
  store_->commits_pending_++;
}

SegmentVectorStore::PendingCommit::~PendingCommit() {
  {
    std::lock_guard lock(store_->commit_wait_mu_);
    store_->commits_pending_--;
    store_->commits_ended_++;
  }
  store_->commit_wait_cv_.notify_all();
}

Error SegmentVectorStore::WriteCompactFile(const std::string& name, const std::vector<WalkEntry>& live,
                                           const std::vector<std::string>& deletes,
                                           std::vector<std::pair<std::string, SegmentLocation>>* placed,
                                           uint64_t* bytes) {
  const std::string path = PathOf(name);
  const std::string tmp = path + ".tmp";
  Result<std::unique_ptr<File>> opened =
      fs_->Open(tmp, OpenOptions{O_WRONLY | O_CREAT | O_TRUNC, security_.file_mode});
  if (!opened.ok()) return opened.error();
  std::unique_ptr<File> file = std::move(*opened);
  auto fail = [&](Error err) {
    (void)file->Close();
    (void)fs_->Remove(tmp);
    return err;
  };

  std::string buffer;
  uint64_t offset = 0;  // of buffer's first byte in the file
  uint64_t unsynced = 0;
  Error write_err;
  // Each write and flush of the copy waits for a running commit to end
  // rather than putting its bytes in the disk's queue ahead of the commit's.
  auto flush = [&]() -> Error {
    if (buffer.empty()) return {};
    WaitForCommit();
    Error err = file->Append(buffer);
    offset += buffer.size();
    unsynced += buffer.size();
    buffer.clear();
    if (err.ok() && unsynced >= kCompactSyncBytes) {
      WaitForCommit();
      err = file->DataSync();
      unsynced = 0;
    }
    return err;
  };
  placed->clear();
  placed->reserve(live.size());
  Error read_err = WalkByID(live, [&](std::string_view id, std::span<const float> values) {
    const size_t at = buffer.size();
    if (Error err = AppendFileVectorRecord32(buffer, kRecordUpsert32, id, values); !err.ok()) {
      write_err = err;
      return false;
    }
    const uint32_t length = static_cast<uint32_t>(buffer.size() - at);
    placed->emplace_back(std::string(id),
                         SegmentLocation{name, FileVectorRecordMeta{static_cast<int64_t>(offset + at), length, false}});
    if (buffer.size() >= kCompactWriteBytes) write_err = flush();
    return write_err.ok();
  });
  if (!read_err.ok()) return fail(read_err);
  if (!write_err.ok()) return fail(write_err);
  for (const std::string& id : deletes) {
    if (Error err = AppendFileVectorRecord(buffer, kRecordDelete, id, {}); !err.ok()) return fail(err);
    if (buffer.size() >= kCompactWriteBytes) {
      if (Error err = flush(); !err.ok()) return fail(err);
    }
  }
  if (Error err = flush(); !err.ok()) return fail(err);
  WaitForCommit();
  if (Error err = file->Sync(); !err.ok()) return fail(err);
  if (Error err = file->Close(); !err.ok()) {
    (void)fs_->Remove(tmp);
    return err;
  }
  if (Error err = fs_->Rename(tmp, path); !err.ok()) {
    (void)fs_->Remove(tmp);
    return err;
  }
  // Durable before a manifest names it.
  if (Error err = fs_->SyncDir(base_path_); !err.ok()) {
    (void)fs_->Remove(path);
    return err;
  }
  *bytes = offset;
  return {};
}

Error SegmentVectorStore::CompactOnce() {
  if (compacting_.exchange(true)) return {};
  struct Done {
    std::atomic<bool>& flag;
    ~Done() { flag.store(false); }
  } done{compacting_};

  SegmentStoreManifest copy;
  CompactionPlan plan;
  std::vector<WalkEntry> live;
  std::function<void()> hook;
  {
    std::shared_lock lock(mu_);
    // Dirty locations may lack live records, which the copy would then drop
    // for good; the next commit rebuilds them and asks again.
    if (closed_ || dirty_) return {};
    std::optional<CompactionPlan> planned = PlanCompactionLocked();
    if (!planned) return {};
    plan = *planned;
    copy = manifest_;
    hook = compaction_copied_hook_;
    if (Error err = CollectAllLocked(&live); !err.ok()) return err;
  }
  const bool whole = plan.first == 0 && plan.last == copy.segments.size();
  const std::span<const std::string> run = std::span(copy.segments).subspan(plan.first, plan.last - plan.first);
  const absl::flat_hash_set<std::string> in_run(run.begin(), run.end());

  std::vector<std::string> deletes;
  if (!whole) {
    std::erase_if(live, [&](const WalkEntry& e) { return !in_run.contains(SegmentFileName(e.generation, e.compact)); });
    absl::flat_hash_set<std::string> deleted;
    for (const std::string& name : run) {
      if (Error err = ReadDeletedIDs(name, &deleted); !err.ok()) return err;
    }
    for (const WalkEntry& e : live) deleted.erase(e.id);
    deletes.assign(deleted.begin(), deleted.end());
    std::sort(deletes.begin(), deletes.end());
  }
  std::sort(live.begin(), live.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.id < b.id; });

  // Named by the copy's next generation: no file listed then carries it, and
  // a commit that takes it meanwhile names a "segment-" file.
  const std::string name = SegmentFileName(copy.next_generation, true);
  std::vector<std::pair<std::string, SegmentLocation>> placed;
  uint64_t bytes = 0;
  if (Error err = WriteCompactFile(name, live, deletes, &placed, &bytes); !err.ok()) return err;
  if (hook) hook();

  Error result;
  {
    std::unique_lock lock(mu_);
    const std::optional<size_t> at = closed_ ? std::nullopt : FindRun(manifest_.segments, run);
    if (!at) {
      (void)fs_->Remove(PathOf(name));
      if (!closed_) RequestCompactionLocked();
      return {};
    }
    const bool unchanged = SameListing(copy, manifest_);
    SegmentStoreManifest next;
    next.version = 1;
    next.bytes_written = manifest_.bytes_written + bytes;
    next.segments.assign(manifest_.segments.begin(), manifest_.segments.begin() + *at);
    next.segments.push_back(name);
    next.segments.insert(next.segments.end(), manifest_.segments.begin() + *at + run.size(), manifest_.segments.end());
    // A compact file left alone in the list lets the next commit's segment
    // carry its number. Otherwise it keeps its generation for good, so that
    // a later pass never names the same compact file while this one is
    // listed; commits that came meanwhile have taken it already.
    next.next_generation = next.segments.size() == 1
                               ? manifest_.next_generation
                               : std::max(manifest_.next_generation, copy.next_generation + 1);
    Error saved = SaveManifestLocked(next);
    if (!(manifest_ == next)) {
      (void)fs_->Remove(PathOf(name));
      return saved;
    }

    // The manifest lists the new file: the locations must follow it, except
    // where a commit since the copy replaced or deleted the ID.
    Error placed_err;
    uint64_t merged_live = 0;
    if (whole && unchanged) {
      absl::flat_hash_map<std::string, SegmentLocation> all;
      all.reserve(placed.size());
      for (auto& [id, location] : placed) {
        merged_live += location.meta.record_length;
        all.emplace(std::move(id), std::move(location));
      }
      placed_err = LocationReplaceLocked(all);
    } else {
      for (const auto& [id, location] : placed) {
        Result<std::optional<SegmentLocation>> current = LocationGetLocked(id);
        if (!current.ok()) {
          placed_err = current.error();
          break;
        }
        if (!current->has_value() || !in_run.contains((*current)->segment)) continue;
        placed_err = LocationPutLocked(id, location);
        if (!placed_err.ok()) break;
        merged_live += location.meta.record_length;
      }
    }
    if (!placed_err.ok()) MarkDirtyLocked();

    for (const std::string& old : run) live_bytes_.erase(old);
    live_bytes_[name] = merged_live;

    Error marker = PersistDiskLocationMarkerLocked();
    compacts_.fetch_add(1);
    if (saved.ok()) {
      // Deleted only once no power loss can bring back a manifest that
      // lists them.
      std::lock_guard readers(readers_mu_);
      superseded_.push_back(SupersededFiles{manifest_version_, std::vector<std::string>(run.begin(), run.end())});
    }
    // A merge may leave another run to merge, and commits since the copy
    // may have made a pass due again.
    RequestCompactionLocked();
    result = !saved.ok() ? saved : !placed_err.ok() ? placed_err : marker;
  }
  DeleteUnneededFiles();
  return result;
}

// ---- readers of superseded files ------------------------------------------------

SegmentVectorStore::ReadPin SegmentVectorStore::PinLocked() const {
  ReadPin pin;
  pin.store_ = this;
  pin.version_ = manifest_version_;
  std::lock_guard lock(readers_mu_);
  readers_[manifest_version_]++;
  return pin;
}

void SegmentVectorStore::ReadPin::Release() {
  if (store_ != nullptr) std::exchange(store_, nullptr)->Unpin(version_);
}

void SegmentVectorStore::Unpin(uint64_t version) const {
  bool check = false;
  {
    std::lock_guard lock(readers_mu_);
    auto it = readers_.find(version);
    if (it != readers_.end() && --it->second == 0) readers_.erase(it);
    check = !superseded_.empty();
  }
  if (check) DeleteUnneededFiles();
}

void SegmentVectorStore::DeleteUnneededFiles() const {
  std::vector<std::string> doomed;
  {
    std::lock_guard lock(readers_mu_);
    // A read registered at version v holds locations of manifest v: files
    // superseded by a later manifest may still be read by it.
    const uint64_t oldest = readers_.empty() ? UINT64_MAX : readers_.begin()->first;
    std::erase_if(superseded_, [&](SupersededFiles& s) {
      if (s.version > oldest) return false;
      for (std::string& f : s.files) doomed.push_back(std::move(f));
      return true;
    });
  }
  DropMappings(doomed);
  for (const std::string& f : doomed) {
    Error err = fs_->Remove(PathOf(f));
    if (!err.ok() && !err.Is(ErrNotExist)) {
      fmt::print(stderr, "segment vector store: {}: cannot delete {}: {}\n", base_path_, f, err.message());
    }
  }
}

}  // namespace brindlow::core
