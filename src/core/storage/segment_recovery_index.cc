// "locations.idx": the segment store's record locations saved beside the
// manifest they belong to, so that an open in memory mode can install them
// instead of replaying every segment file.
//
// Layout (little-endian): magic "BRLOC001"; the SHA-256 of the manifest's
// bytes; u32 S; S SHA-256s of the listed segment files, in list order; u64
// N; N entries (u32 ID length, ID, u32 position of the segment in the list,
// u64 record offset, u32 record length), in no particular order; the
// SHA-256 of every byte before it.
#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <utility>

#include "base/file_util.h"
#include "base/io_errors.h"
#include "core/storage/internal/ordered_id_index.h"
#include "core/storage/segment_vector_store.h"
#include "core/storage/startup_trace.h"

namespace brindlow::core {

using ordered_internal::Key;

namespace {

constexpr std::string_view kRecoveryMagic = "BRLOC001";
constexpr size_t kRecoveryMinBytes = 8 + 32 + 32;  // magic, manifest hash, trailing hash
constexpr size_t kRecoveryEntryMinBytes = 20;
constexpr size_t kRecoveryBuffer = size_t{1} << 20;

// Feeds one buffer to both the file and the running digest.
class RecoveryWriter {
 public:
  explicit RecoveryWriter(File& file) : file_(file) { buf_.reserve(kRecoveryBuffer); }

  void Put(const void* p, size_t n) {
    if (!err_.ok()) return;
    if (buf_.size() + n > kRecoveryBuffer) Flush();
    if (n > kRecoveryBuffer) {
      Emit(std::string_view(static_cast<const char*>(p), n));
      return;
    }
    buf_.append(static_cast<const char*>(p), n);
  }
  void PutU32(uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    Put(b, 4);
  }
  void PutU64(uint64_t v) {
    char b[8];
    std::memcpy(b, &v, 8);
    Put(b, 8);
  }
  void Fail(Error err) {
    if (err_.ok()) err_ = std::move(err);
  }
  void Flush() {
    if (!err_.ok() || buf_.empty()) return;
    Emit(buf_);
    buf_.clear();
  }
  // Ends the stream: the digest of everything written.
  Result<Sha256Sum> Sum() { return hash_.Sum(); }
  const Error& error() const { return err_; }

 private:
  void Emit(std::string_view data) {
    hash_.Update(data);
    Fail(file_.Append(data));
  }

  File& file_;
  Sha256 hash_;
  std::string buf_;
  Error err_;
};

// Little-endian fields from the checked bytes of the file; false once a
// field runs past the end.
class RecoveryReader {
 public:
  explicit RecoveryReader(std::string_view data) : data_(data) {}
  size_t remaining() const { return data_.size() - pos_; }
  bool Bytes(size_t n, std::string_view* out) {
    if (n > remaining()) return false;
    *out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  bool U32(uint32_t* v) { return Fixed(v, 4); }
  bool U64(uint64_t* v) { return Fixed(v, 8); }

 private:
  template <typename T>
  bool Fixed(T* v, size_t n) {
    std::string_view b;
    if (!Bytes(n, &b)) return false;
    std::memcpy(v, b.data(), n);
    return true;
  }
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace

Result<Sha256Sum> HashFileSHA256(FileSystem& fs, std::string_view path) {
  Result<std::unique_ptr<File>> opened = fs.Open(path, OpenOptions{O_RDONLY});
  if (!opened.ok()) return opened.error();
  File& file = **opened;
  Sha256 hash;
  std::string buffer(kRecoveryBuffer, '\0');
  uint64_t offset = 0;
  for (;;) {
    Result<size_t> n = file.ReadAt(offset, buffer);
    if (!n.ok()) {
      (void)file.Close();
      return n.error();
    }
    if (*n == 0) break;
    hash.Update(buffer.data(), *n);
    offset += *n;
  }
  if (Error err = file.Close(); !err.ok()) return err;
  return hash.Sum();
}

Error SegmentVectorStore::SaveRecoveryIndex() {
  std::shared_lock lock(mu_);
  if (closed_) return ErrFileClosed;
  // Locations that a failure left unsure would be saved as the truth.
  if (dirty_) return ErrSegmentLocationsDirty;
  std::lock_guard save(save_mu_);

  const std::vector<std::string>& names = manifest_.segments;
  std::vector<Sha256Sum> digests;
  digests.reserve(names.size());
  absl::flat_hash_map<std::string, Sha256Sum> kept;  // the memo keeps only listed files
  for (const std::string& name : names) {
    auto known = segment_digests_.find(name);
    if (known != segment_digests_.end()) {
      digests.push_back(known->second);
    } else {
      Result<Sha256Sum> digest = HashFileSHA256(*fs_, PathOf(name));
      if (!digest.ok()) return digest.error();
      digests.push_back(*digest);
    }
    kept.emplace(name, digests.back());
  }
  segment_digests_ = std::move(kept);

  const std::string tmp = recovery_path_ + ".tmp";
  Result<std::unique_ptr<File>> opened =
      fs_->Open(tmp, OpenOptions{O_WRONLY | O_CREAT | O_TRUNC, security_.file_mode});
  if (!opened.ok()) return opened.error();
  File& file = **opened;

  RecoveryWriter w(file);
  w.Put(kRecoveryMagic.data(), kRecoveryMagic.size());
  w.Put(manifest_hash_.data(), manifest_hash_.size());
  w.PutU32(static_cast<uint32_t>(names.size()));
  for (const Sha256Sum& d : digests) w.Put(d.data(), d.size());
  w.PutU64(LocationCountLocked());
  auto put_entry = [&](std::string_view id, uint32_t segment, uint64_t offset, uint32_t length) {
    w.PutU32(static_cast<uint32_t>(id.size()));
    w.Put(id.data(), id.size());
    w.PutU32(segment);
    w.PutU64(offset);
    w.PutU32(length);
  };
  if (table_) {
    absl::flat_hash_map<std::pair<uint64_t, bool>, uint32_t> position;
    for (uint32_t i = 0; i < names.size(); i++) {
      Result<SegmentName> parsed = ParseSegmentLocationName(names[i]);
      if (parsed.ok()) position.emplace(std::pair(parsed->generation, parsed->compact), i);
    }
    Error range = table_->Range([&](std::string_view id, const DiskLocationValue& v) {
      auto it = position.find(std::pair(v.segment_generation, v.compact));
      if (it == position.end()) {
        w.Fail(ErrUnexpectedEOF);
        return false;
      }
      put_entry(id, it->second, static_cast<uint64_t>(v.record_offset), v.record_length);
      return w.error().ok();
    });
    if (!range.ok()) w.Fail(range);
  } else {
    absl::flat_hash_map<std::string_view, uint32_t> position;
    for (uint32_t i = 0; i < names.size(); i++) position.emplace(names[i], i);
    for (const auto& [id, location] : locations_) {
      auto it = position.find(location.segment);
      if (it == position.end()) {
        w.Fail(ErrUnexpectedEOF);
        break;
      }
      put_entry(id, it->second, static_cast<uint64_t>(location.meta.record_offset), location.meta.record_length);
      if (!w.error().ok()) break;
    }
  }
  w.Flush();
  Error err = w.error();
  if (err.ok()) {
    Result<Sha256Sum> sum = w.Sum();
    err = sum.ok() ? file.Append(std::string_view(reinterpret_cast<const char*>(sum->data()), sum->size()))
                   : sum.error();
  }
  if (err.ok()) err = file.Sync();
  Error closed = file.Close();
  if (err.ok()) err = closed;
  if (err.ok()) err = fs_->Rename(tmp, recovery_path_);
  if (!err.ok()) (void)fs_->Remove(tmp);
  return err;
}

bool SegmentVectorStore::LoadRecoveryIndexLocked() {
  const std::vector<std::string>& names = manifest_.segments;
  if (names.empty()) return false;
  const auto read_started = std::chrono::steady_clock::now();
  std::string data;
  if (!ReadWholeFile(*fs_, recovery_path_, &data).ok() || data.size() < kRecoveryMinBytes) return false;
  StartupTrace("segment-recovery-read", read_started);

  const std::string_view body = std::string_view(data).substr(0, data.size() - 32);
  Result<Sha256Sum> sum = Sha256Of(body);
  if (!sum.ok() || std::memcmp(sum->data(), data.data() + body.size(), 32) != 0) return false;
  RecoveryReader r(body);
  std::string_view field;
  if (!r.Bytes(8, &field) || field != kRecoveryMagic) return false;
  if (!r.Bytes(32, &field) || std::memcmp(field.data(), manifest_hash_.data(), 32) != 0) return false;
  uint32_t segments = 0;
  if (!r.U32(&segments) || segments != names.size()) return false;
  // The digests are not compared: a segment must only be there and long
  // enough for every entry that points into it.
  std::vector<uint64_t> lengths;
  lengths.reserve(names.size());
  for (const std::string& name : names) {
    if (!r.Bytes(32, &field)) return false;
    Result<uint64_t> size = fs_->FileSize(PathOf(name));
    if (!size.ok()) return false;
    lengths.push_back(*size);
  }
  uint64_t count = 0;
  if (!r.U64(&count) || count > r.remaining() / kRecoveryEntryMinBytes) return false;

  const auto map_started = std::chrono::steady_clock::now();
  absl::flat_hash_map<std::string, SegmentLocation> map;
  map.reserve(count);
  for (uint64_t i = 0; i < count; i++) {
    uint32_t id_len = 0, segment = 0, length = 0;
    uint64_t offset = 0;
    std::string_view id;
    if (!r.U32(&id_len) || !r.Bytes(id_len, &id) || !r.U32(&segment) || !r.U64(&offset) || !r.U32(&length)) {
      return false;
    }
    if (segment >= segments || id.empty()) return false;
    // A record shorter than its head cannot be read back.
    if (length < kRecordHeadBytes) return false;
    if (offset > std::numeric_limits<uint64_t>::max() - length || offset + length > lengths[segment]) return false;
    auto [it, fresh] = map.try_emplace(Key(id));
    if (!fresh) return false;
    it->second = SegmentLocation{names[segment],
                                 FileVectorRecordMeta{static_cast<int64_t>(offset), length, false}};
  }
  if (r.remaining() != 0) return false;
  // Only an open in memory mode loads the file: the map is the whole
  // location set.
  LocationsChangedLocked();
  locations_ = std::move(map);
  ids_.reset();  // built from the installed locations when next asked for
  recovery_loaded_ = true;
  StartupTrace("segment-recovery-map", map_started);
  return true;
}

bool SegmentVectorStore::RecoveryIndexLoaded() const {
  std::shared_lock lock(mu_);
  return recovery_loaded_;
}

Error SegmentVectorStore::RebuildRecoveryIndex() {
  std::unique_lock lock(mu_);
  if (closed_) return ErrFileClosed;
  if (table_) {
    // The marker vouches for the table: it goes before the table empties,
    // or a crash midway would leave a partial table that the next open
    // trusts.
    Error removed = fs_->Remove(marker_path_);
    if (!removed.ok() && !removed.Is(ErrNotExist)) return removed;
  }
  if (Error err = LocationReplaceLocked({}); !err.ok()) return err;
  ids_.reset();
  recovery_loaded_ = false;
  if (rebuild_hook_ != nullptr) rebuild_hook_();
  for (const std::string& name : manifest_.segments) {
    if (Error err = ApplySegmentLocked(name); !err.ok()) {
      MarkDirtyLocked();
      return err;
    }
  }
  dirty_ = false;
  return PersistDiskLocationMarkerLocked();
}

}  // namespace brindlow::core
