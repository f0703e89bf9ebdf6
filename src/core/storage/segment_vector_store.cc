/*
 * Keeps vectors in append-only segment files that a JSON manifest lists in order, and finds each
 * ID's newest record through a location index. That index is an in-memory map, or an on-disk table
 * when a location capacity is set. A write encodes its records, writes them as a new segment,
 * saves the manifest, replays the new segment into the locations, and then appends matching
 * records to a delta log; records the log failed to take wait in unlogged_ and are appended before
 * the next change. Opening reads the manifest, takes back a commit whose segment rename was lost,
 * and either trusts the table, when a marker file holds the hash of the current manifest text, or
 * rebuilds the locations by replaying every listed file. mu_ guards the manifest and locations,
 * write_mu_ serializes writers and is taken before mu_, and a background worker runs compaction
 * passes on request until Close stops it.
 */
#include "core/storage/segment_vector_store.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/atomic_file.h"
#include "base/file_util.h"
#include "base/io_errors.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "core/storage/internal/mapped_file.h"
#include "core/storage/internal/ordered_id_index.h"
#include "fmt/format.h"
#include "index/vector_index.h"

namespace brindlow::core {

using ordered_internal::Key;

namespace {

void Log(std::string_view line) { fmt::print(stderr, "segment vector store: {}\n", line); }

// A name in double quotes with backslash escapes, for error texts.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Iterates as unsigned char so that bytes above 0x7f are not negative in the c < 0x20 test and
  // pass through unchanged, which keeps UTF-8 names readable.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        // Only the remaining ASCII control bytes and DEL become hex escapes, e.g. byte 0x01 is
        // written as \x01.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

// memcpy reads the four bytes at any alignment of p; the value is in the host's byte order, which
// is how every length, ID length and count is read in this file.
uint32_t LoadU32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// One record of a segment file as the replay reads it.
struct SegmentRecordView {
  uint8_t op = 0;
  // Points into a string that ReadSegmentFile reuses for each record, so a callback that keeps the
  // ID after it returns must copy it.
  std::string_view id;
  // Byte position of the record's length prefix within the file.
  int64_t offset = 0;
  // Includes the four-byte length prefix, so offset + length is the next record's offset.
  uint32_t length = 0;      // the whole record
  std::string_view values;  // only when the reader asked for them
  // Number of values; each is 4 bytes for kRecordUpsert32 and 8 bytes for kRecordUpsert64 and
  // kRecordDelete.
  uint32_t count = 0;
};

// Reads a segment or compact file front to back, calling fn for each record.
// The error texts name the file and the field that failed.
Error ReadSegmentFile(FileSystem& fs, const std::string& path, const std::string& name, bool with_values,
                      const std::function<Error(const SegmentRecordView&)>& fn) {
  const std::string q = Quote(name);
  Result<std::unique_ptr<File>> opened = fs.Open(path, OpenOptions{O_RDONLY});
  if (!opened.ok()) return Wrap(opened.error(), "open segment " + q);
  std::unique_ptr<File> file = std::move(*opened);
  Result<uint64_t> size = file->Size();
  if (!size.ok()) return Wrap(size.error(), "read segment " + q);
  FileWindowReader reader(*file, *size);
  std::string id;
  uint64_t pos = 0;
  // A record is a 4-byte length counting the bytes after it, an op byte, a 4-byte ID length, the
  // ID, a 4-byte value count and the values; e.g. an upsert32 of ID "ab" with 3 values takes
  // 4+1+4+2+4+12 = 27 bytes, its length field holds 23, and pos advances by 27.
  while (pos < *size) {
    const uint64_t left = *size - pos;
    // Every read is preceded by a check of the bytes left, so a file cut off mid-record fails with
    // ErrUnexpectedEOF rather than reading past its end.
    if (left < 4) return Wrap(ErrUnexpectedEOF, "read segment " + q);
    Result<std::string_view> head = reader.Bytes(pos, 4);
    if (!head.ok()) return Wrap(head.error(), "read segment " + q);
    const uint32_t length = LoadU32(head->data());
    if (length < kRecordHeadBytes) return Wrap(ErrUnexpectedEOF, "decode segment " + q);
    if (left < 9) return Wrap(ErrUnexpectedEOF, "read segment " + q + " record header");
    Result<std::string_view> fields = reader.Bytes(pos + 4, 5);
    if (!fields.ok()) return Wrap(fields.error(), "read segment " + q + " record header");
    const uint8_t op = static_cast<uint8_t>((*fields)[0]);
    const uint64_t id_len = LoadU32(fields->data() + 1);
    uint64_t width = 0;
    if (op == kRecordUpsert64 || op == kRecordDelete) {
      width = 8;
    } else if (op == kRecordUpsert32) {
      width = 4;
    } else {
      return Wrap(ErrUnknownRecordOp, "decode segment " + q);
    }
    // Rejects an ID longer than the record claims before any ID bytes are read.
    if (length < id_len + kRecordHeadBytes) return Wrap(ErrUnexpectedEOF, "decode segment " + q + " id");
    if (left < 9 + id_len) return Wrap(ErrUnexpectedEOF, "read segment " + q + " id");
    Result<std::string_view> id_bytes = reader.Bytes(pos + 9, id_len);
    if (!id_bytes.ok()) return Wrap(id_bytes.error(), "read segment " + q + " id");
    // Copied out of the reader's window into id, which the view below points at.
    id.assign(*id_bytes);
    if (left < 13 + id_len) return Wrap(ErrUnexpectedEOF, "read segment " + q + " values header");
    Result<std::string_view> count_bytes = reader.Bytes(pos + 9 + id_len, 4);
    if (!count_bytes.ok()) return Wrap(count_bytes.error(), "read segment " + q + " values header");
    const uint64_t count = LoadU32(count_bytes->data());
    // The length must match the fields exactly; with count below 2^32 and width at most 8, the
    // product cannot overflow 64 bits.
    if (uint64_t{length} != count * width + id_len + kRecordHeadBytes) {
      return Wrap(ErrUnexpectedEOF, "decode segment " + q + " values");
    }
    const uint64_t value_bytes = count * width;
    if (left < 13 + id_len + value_bytes) return Wrap(ErrUnexpectedEOF, "read segment " + q + " values");
    SegmentRecordView view;
    view.op = op;
    view.id = id;
    view.offset = static_cast<int64_t>(pos);
    // Adds the prefix, so that a location built from this view covers the whole record that a
    // later read loads.
    view.length = length + 4;
    view.count = static_cast<uint32_t>(count);
    // Values are read only on request, so replays that only rebuild locations skip the largest
    // part of each record.
    if (with_values && value_bytes > 0) {
      Result<std::string_view> values = reader.Bytes(pos + 13 + id_len, value_bytes);
      if (!values.ok()) return Wrap(values.error(), "read segment " + q + " values");
      view.values = *values;
    }
    // A callback error stops the walk and is returned as it is, without the file name added.
    if (Error err = fn(view); !err.ok()) return err;
    pos += uint64_t{length} + 4;
  }
  return {};
}

// The delta record of one segment record.
DeltaRecord DeltaOf(const SegmentRecordView& r) {
  DeltaRecord d;
  d.vector_id = std::string(r.id);
  d.deleted = r.op == kRecordDelete;
  // The count check keeps memcpy away from an empty record's values; a delete record yields no
  // values.
  if (r.op == kRecordUpsert32 && r.count > 0) {
    d.values.resize(r.count);
    std::memcpy(d.values.data(), r.values.data(), size_t{r.count} * 4);
  } else if (r.op == kRecordUpsert64) {
    d.values.resize(r.count);
    for (uint32_t i = 0; i < r.count; i++) {
      double v;
      std::memcpy(&v, r.values.data() + size_t{i} * 8, 8);
      d.values[i] = static_cast<float>(v);
    }
  }
  return d;
}

// Compares values bitwise, so 0.0 and -0.0 differ while NaNs with equal bits match; RepairDeltaLog
// uses it to decide whether the log's tail already holds a segment's changes.
bool SameChange(const DeltaRecord& a, const DeltaRecord& b) {
  return a.vector_id == b.vector_id && a.deleted == b.deleted && a.values.size() == b.values.size() &&
         (a.values.empty() || std::memcmp(a.values.data(), b.values.data(), a.values.size() * 4) == 0);
}

// Turns a location's segment name into the generation and compact flag the table stores; a name
// that does not parse leaves out untouched and fails the conversion.
Error TableLocation(const SegmentLocation& location, DiskLocationValue* out) {
  Result<SegmentName> name = ParseSegmentLocationName(location.segment);
  if (!name.ok()) return name.error();
  out->segment_generation = name->generation;
  out->compact = name->compact;
  out->record_offset = location.meta.record_offset;
  out->record_length = location.meta.record_length;
  return {};
}

// Rebuilds the file name from the stored generation, so only canonical names survive a round trip
// through the table, which is why OpenLocked checks every listed name against SegmentFileName.
SegmentLocation FromTable(const DiskLocationValue& v) {
  return SegmentLocation{SegmentFileName(v.segment_generation, v.compact),
                         FileVectorRecordMeta{v.record_offset, v.record_length, false}};
}

}  // namespace

// ---- names and manifest -----------------------------------------------------

std::string SegmentFileName(uint64_t generation, bool compact) {
  // Zero-pads to 20 digits, the width of the largest uint64, so names sort in generation order;
  // e.g. generation 7 gives segment-00000000000000000007.dat.
  return fmt::format("{}-{:020d}.dat", compact ? "compact" : "segment", generation);
}

// Accepts any number of digits, so segment-7.dat parses to 7 although SegmentFileName(7, false)
// differs; callers that need the canonical form compare with SegmentFileName.
Result<SegmentName> ParseSegmentLocationName(std::string_view name) {
  SegmentName out;
  std::string_view rest = name;
  if (rest.starts_with("compact-")) {
    out.compact = true;
    rest.remove_prefix(8);
  } else if (rest.starts_with("segment-")) {
    rest.remove_prefix(8);
  } else {
    return WrapText(ErrInvalidSegmentFilename, "invalid segment filename " + Quote(name));
  }
  if (!rest.ends_with(".dat")) return WrapText(ErrInvalidSegmentFilename, "invalid segment filename " + Quote(name));
  rest.remove_suffix(4);
  // Built only on failure: walks parse a name per record.
  auto bad = [name] { return WrapText(ErrInvalidSegmentGeneration, "invalid segment generation in " + Quote(name)); };
  if (rest.empty()) return bad();
  uint64_t v = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return bad();
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // v*10+d fits only if v <= (max-d)/10; e.g. with d = 6 the limit is 1844674407370955160, and v
    // = 1844674407370955161 is refused because v*10+6 would wrap past 18446744073709551615.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return bad();
    v = v * 10 + d;
  }
  // Generation 0 is refused, so generations start at 1.
  if (v == 0) return bad();
  out.generation = v;
  return out;
}

Result<std::string> EncodeSegmentStoreManifest(const SegmentStoreManifest& m) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  w.Key("version");
  w.Int(m.version);
  w.Key("next_generation");
  w.Uint(m.next_generation);
  // Omitted when zero; the decoder then leaves the field as a default-constructed manifest has it.
  if (m.bytes_written != 0) {
    w.Key("bytes_written");
    w.Uint(m.bytes_written);
  }
  w.Key("segments");
  w.BeginArray();
  for (const std::string& s : m.segments) w.String(s);
  w.EndArray();
  w.EndObject();
  if (!w.error().ok()) return w.error();
  return out;
}

Result<SegmentStoreManifest> DecodeSegmentStoreManifest(std::string_view text) {
  SegmentStoreManifest m;
  // Zeroed so that missing keys read as 0: OpenLocked refuses version 0 and derives a
  // next_generation of 0 from the listed files.
  m.version = 0;
  m.next_generation = 0;
  JsonParser parser;
  JsonDocument doc;
  if (Error err = parser.Parse(text, &doc); !err.ok()) return err;
  Error err = DecodeJsonObjectDocument(doc, [&](std::string_view name, JsonValue& v) -> Error {
    if (JsonNameMatches(name, "version")) return DecodeJsonInt64(v, &m.version);
    if (JsonNameMatches(name, "next_generation")) return DecodeJsonUint64(v, &m.next_generation);
    if (JsonNameMatches(name, "bytes_written")) return DecodeJsonUint64(v, &m.bytes_written);
    if (JsonNameMatches(name, "segments")) return DecodeJsonStringList(v, &m.segments);
    // Unknown keys are skipped rather than rejected.
    return SkipJsonValue(v);
  });
  if (!err.ok()) return err;
  return m;
}

// ---- construction and open --------------------------------------------------

Result<std::shared_ptr<SegmentVectorStore>> NewSegmentVectorStoreWithLocationCapacity(
    std::string_view base_path, const StorageSecurityOptions& security, uint64_t location_capacity) {
  // Only the security options and capacity are set; every other option field keeps its default
  // member value.
  return NewSegmentVectorStore(base_path, {.security = security, .location_capacity = location_capacity});
}

Result<std::shared_ptr<SegmentVectorStore>> NewSegmentVectorStore(std::string_view base_path,
                                                                  const SegmentVectorStoreOptions& options) {
  std::shared_ptr<SegmentVectorStore> store(new SegmentVectorStore(std::string(base_path), options));
  FileSystem& fs = *store->fs_;
  std::vector<std::string> unsynced;
  if (Error err = CreateDirectoriesDurably(fs, store->base_path_, store->security_.dir_mode, &unsynced);
      !err.ok()) {
    return err;
  }
  // The log first: its directory entry must be durable before the table is
  // touched, and the open checks the newest segment against it.
  const std::string delta_path = store->PathOf(kSegmentDeltaFile);
  // Checked before the log is opened, so that the directory is synced only when the log file is
  // new.
  Result<bool> existed = fs.FileExists(delta_path);
  if (!existed.ok()) return existed.error();
  Result<std::unique_ptr<DeltaWAL>> delta =
      OpenDeltaWAL(delta_path, {.file_mode = store->security_.file_mode, .file_system = &fs});
  if (!delta.ok()) return delta.error();
  store->delta_ = std::move(*delta);
  if (!*existed) {
    if (Error err = fs.SyncDir(store->base_path_); !err.ok()) return err;
  }
  {
    // The open steps run with mu_ held exclusively, the lock under which the Locked methods are
    // called elsewhere.
    std::unique_lock lock(store->mu_);
    if (Error err = store->OpenLocked(); !err.ok()) return err;
  }
  // Runs after the lock is released, since it takes mu_ shared itself and reads the newest segment
  // without it.
  if (Error err = store->RepairDeltaLog(); !err.ok()) return err;
  try {
    // The thread holds a raw pointer; the destructor's Close stops and joins it before the members
    // go away.
    store->worker_ = std::thread([s = store.get()] { s->CompactionWorker(); });
  } catch (const std::system_error& e) {
    // Without the worker nothing is compacted; the store works.
    Log(fmt::format("{}: no compaction worker: {}", store->base_path_, e.what()));
  }
  return store;
}

// An empty base path means the current directory.
SegmentVectorStore::SegmentVectorStore(std::string base_path, const SegmentVectorStoreOptions& options)
    : base_path_(base_path.empty() ? "." : std::move(base_path)),
      manifest_path_(JoinPath(base_path_, kSegmentManifestFile)),
      recovery_path_(JoinPath(base_path_, kSegmentRecoveryFile)),
      marker_path_(JoinPath(base_path_, kSegmentMarkerFile)),
      security_(NormalizeStorageSecurityOptions(options.security)),
      location_capacity_(options.location_capacity),
      fs_(options.file_system != nullptr ? options.file_system : FileSystem::Default()) {}

SegmentVectorStore::~SegmentVectorStore() {
  // A destructor cannot return the error, so it is only logged.
  if (Error err = Close(); !err.ok()) Log(fmt::format("close {}: {}", base_path_, err.message()));
}

std::string SegmentVectorStore::PathOf(std::string_view name) const { return JoinPath(base_path_, name); }

Error SegmentVectorStore::OpenLocked() {
  // Reset first, so that a missing manifest opens as an empty store whose generation is derived
  // below.
  manifest_ = SegmentStoreManifest();
  manifest_hash_ = Sha256Sum{};
  std::string text;
  Error read = ReadWholeFile(*fs_, manifest_path_, &text);
  // A missing manifest is a new store; any other read error stops the open.
  if (!read.ok() && !read.Is(ErrNotExist)) return read;
  if (read.ok()) {
    Result<SegmentStoreManifest> m = DecodeSegmentStoreManifest(text);
    if (!m.ok()) return Wrap(m.error(), "decode segment manifest");
    if (m->version != 1) {
      return WrapText(ErrSegmentManifestVersion, fmt::format("unsupported segment manifest version {}", m->version));
    }
    // The hash covers the exact stored text, which the marker file must match for the table to be
    // trusted.
    Result<Sha256Sum> hash = Sha256Of(text);
    if (!hash.ok()) return hash.error();
    manifest_ = std::move(*m);
    manifest_hash_ = *hash;
  }
  // Every listed name must be one of the store's own, or a replay would read
  // outside the directory.
  uint64_t largest = 0;
  for (const std::string& name : manifest_.segments) {
    Result<SegmentName> parsed = ParseSegmentLocationName(name);
    if (!parsed.ok()) return parsed.error();
    if (SegmentFileName(parsed->generation, parsed->compact) != name) {
      return WrapText(ErrInvalidSegmentFilename, "invalid segment filename " + Quote(name));
    }
    largest = std::max(largest, parsed->generation);
  }
  if (manifest_.next_generation == 0) {
    // The count alone could name a listed file after a compaction.
    manifest_.next_generation = std::max<uint64_t>(manifest_.segments.size() + 1, largest + 1);
  }
  bytes_written_.store(manifest_.bytes_written);
  // Runs before the locations are built, so a commit taken back here is never replayed.
  if (Error err = DropUnfinishedCommitLocked(); !err.ok()) return err;

  Result<bool> trusted = InitializeDiskLocationsLocked();
  if (!trusted.ok()) return trusted.error();
  bool ok = *trusted;
  // In map mode a saved recovery index may stand in for the replay; an untrusted table is always
  // rebuilt by replaying.
  if (!ok && !table_) ok = LoadRecoveryIndexLocked();
  if (!ok) {
    if (Error err = ReplayAllLocked(); !err.ok()) return err;
    // After the replay the table matches the manifest, so the marker is written at once and an
    // open after a crash before Close can trust it.
    if (Error err = PersistDiskLocationMarkerLocked(); !err.ok()) return err;
  } else if (Error err = RecountLiveBytesLocked(); !err.ok()) {
    return err;
  }
  // Runs last, once the manifest is final, so the temporary file of a commit taken back above is
  // removed too.
  CleanupOrphansLocked();
  closed_ = false;
  return {};
}

Error SegmentVectorStore::DropUnfinishedCommitLocked() {
  if (manifest_.segments.empty()) return {};
  const std::string newest = manifest_.segments.back();
  Result<SegmentName> parsed = ParseSegmentLocationName(newest);
  if (!parsed.ok() || parsed->compact) return {};  // a compaction syncs its file's entry before the swap
  Result<bool> exists = fs_->FileExists(PathOf(newest));
  if (!exists.ok()) return exists.error();
  if (*exists) return {};
  Result<bool> unrenamed = fs_->FileExists(PathOf(newest + ".tmp"));
  if (!unrenamed.ok()) return unrenamed.error();
  if (!*unrenamed) return {};  // no sign of a lost rename: the replay reports the missing file
  // One directory sync makes a commit's segment and manifest renames durable
  // together, and the commit is acknowledged only after it. A power loss
  // before it may keep the manifest's rename and lose the segment's, leaving
  // the file under its temporary name: that commit never returned, so it is
  // taken back. A missing file without that sign, or an older one, stays an
  // error of the replay.
  Log(fmt::format("{}: the newest listed segment {} is missing: its commit never completed, dropping it", base_path_,
                  Quote(newest)));
  // next_generation is kept, so the taken-back generation is not reused; the leftover .tmp file is
  // removed by CleanupOrphansLocked.
  SegmentStoreManifest next = manifest_;
  next.segments.pop_back();
  return SaveManifestLocked(next);
}

Result<bool> SegmentVectorStore::InitializeDiskLocationsLocked() {
  // Capacity 0 selects map mode: no table is opened, and false means nothing was trusted.
  if (location_capacity_ == 0) return false;
  std::string marker;
  // The marker holds the raw hash bytes of the manifest text it was written for; a missing file, a
  // wrong size or another manifest's hash leaves the table untrusted.
  bool trusted = ReadWholeFile(*fs_, marker_path_, &marker).ok() && marker.size() == manifest_hash_.size() &&
                 std::memcmp(marker.data(), manifest_hash_.data(), manifest_hash_.size()) == 0;
  const std::string table_path = PathOf(kSegmentTableFile);
  const std::string keys_path = PathOf(kSegmentKeysFile);
  auto remove_all = [&] {
    (void)fs_->Remove(table_path);
    (void)fs_->Remove(keys_path);
    (void)fs_->Remove(marker_path_);
  };
  // An untrusted table's files are deleted so that the open below starts empty, ready for the
  // replay.
  if (!trusted) remove_all();
  Result<std::unique_ptr<DiskLocationIndex>> table =
      OpenDiskLocationIndex(table_path, keys_path, location_capacity_, *fs_);
  // A trusted table that fails to open gets one retry from empty files; an untrusted table's
  // failure is returned as it is.
  if (!table.ok() && trusted) {
    Log(fmt::format("{}: rebuilding the location table: {}", base_path_, table.error().message()));
    remove_all();
    trusted = false;
    table = OpenDiskLocationIndex(table_path, keys_path, location_capacity_, *fs_);
  }
  if (!table.ok()) return table.error();
  table_ = std::move(*table);
  if (trusted) recovery_loaded_ = true;
  return trusted;
}

Error SegmentVectorStore::ReplayAllLocked() {
  // Files are applied in manifest order, so a later file's record for an ID replaces an earlier
  // one's; live byte counts start from empty.
  live_bytes_.clear();
  for (const std::string& name : manifest_.segments) {
    if (Error err = ApplySegmentLocked(name); !err.ok()) return err;
  }
  return {};
}

// Called when a commit finds dirty_ set; dirty_ is cleared only after the whole replay succeeds,
// so a failed rebuild is tried again by the next commit.
Error SegmentVectorStore::RebuildLocationsLocked() {
  LocationsChangedLocked();
  ids_.reset();  // built again from the rebuilt locations when next asked for
  if (table_) {
    if (Error err = table_->Reset(); !err.ok()) return err;
  } else {
    locations_.clear();
  }
  if (Error err = ReplayAllLocked(); !err.ok()) return err;
  dirty_ = false;
  Log(fmt::format("{}: rebuilt the locations from {} files", base_path_, manifest_.segments.size()));
  return {};
}

void SegmentVectorStore::CleanupOrphansLocked() {
  absl::flat_hash_set<std::string> listed(manifest_.segments.begin(), manifest_.segments.end());
  Result<std::vector<std::string>> names = fs_->ListDirectory(base_path_);
  // A listing failure skips the cleanup without failing the open.
  if (!names.ok()) return;
  for (const std::string& name : *names) {
    if (listed.contains(name)) continue;
    // Any unlisted .tmp file is removed whatever its prefix, as is an unlisted .dat file with a
    // canonical segment or compact name; other names are left alone.
    bool own = name.ends_with(".tmp");
    if (!own && name.ends_with(".dat")) {
      Result<SegmentName> parsed = ParseSegmentLocationName(name);
      own = parsed.ok() && SegmentFileName(parsed->generation, parsed->compact) == name;
      if (!own) {
        // Another store's data (a single-file store's "vectors.dat"): kept.
        Log(fmt::format("{}: leaving {}, which is not a segment file", base_path_, name));
        continue;
      }
    }
    // Remove errors are ignored; the next open tries the file again.
    if (own) (void)fs_->Remove(PathOf(name));
  }
}

Error SegmentVectorStore::RepairDeltaLog() {
  std::string newest;
  {
    std::shared_lock lock(mu_);
    if (manifest_.segments.empty()) return {};
    newest = manifest_.segments.back();
  }
  Result<SegmentName> parsed = ParseSegmentLocationName(newest);
  // A compact file holds no change of its own.
  if (!parsed.ok() || parsed->compact) return {};
  std::vector<DeltaRecord> records;
  // Values are read, since the delta records carry them.
  Error err = ReadSegmentFile(*fs_, PathOf(newest), newest, true, [&](const SegmentRecordView& r) {
    records.push_back(DeltaOf(r));
    return Error();
  });
  if (!err.ok()) {
    // Reads of its vectors will report it; the open goes on as with a
    // trusted table, which reads no segment.
    Log(fmt::format("{}: cannot check the delta log against {}: {}", base_path_, newest, err.message()));
    return {};
  }
  // Compares the segment's records one by one with the same number of records at the log's end; a
  // failed tail read counts as a mismatch.
  Result<std::vector<DeltaRecord>> tail = delta_->TailRecords(records.size());
  if (tail.ok() && tail->size() == records.size() &&
      std::equal(records.begin(), records.end(), tail->begin(), SameChange)) {
    return {};
  }
  // The commit of the newest segment reached the disk but its delta records
  // did not: the log is completed from the segment. Appending a change the
  // log already holds is harmless (it sets the same values again).
  Log(fmt::format("{}: appending the {} changes of {} that the delta log lacks", base_path_, records.size(), newest));
  // The whole segment is appended even when the log already holds part of it.
  Result<std::vector<uint64_t>> appended = delta_->AppendBatch(records);
  if (!appended.ok()) {
    std::lock_guard lock(write_mu_);
    unlogged_ = std::move(records);  // the next write tries again first
    Log(fmt::format("{}: delta log append failed: {}", base_path_, appended.error().message()));
  }
  // A failed append does not fail the open: the records wait in unlogged_ for the next write.
  return {};
}

// ---- location accessors -----------------------------------------------------

Error SegmentVectorStore::TableErrorLocked(Error err) const {
  // Only data-loss errors mark the locations dirty; other table errors are returned without
  // forcing a rebuild.
  if (err.code() == ErrorCode::kDataLoss) MarkDirtyLocked();
  return err;
}

void SegmentVectorStore::MarkDirtyLocked() const {
  // exchange makes the log line and the marker removal happen once until a rebuild clears dirty_;
  // readers holding mu_ shared can reach here concurrently through const methods.
  if (dirty_.exchange(true)) return;
  Log(fmt::format("{}: the record locations may be incomplete; the next write rebuilds them", base_path_));
  // Without the marker the next open does not trust the table and rebuilds it.
  if (table_) (void)fs_->Remove(marker_path_);
}

// Looks in the map in map mode and in the table otherwise, turning the stored generation back into
// a file name.
Result<std::optional<SegmentLocation>> SegmentVectorStore::LocationGetLocked(std::string_view id) const {
  if (!table_) {
    auto it = locations_.find(Key(id));
    if (it == locations_.end()) return std::optional<SegmentLocation>();
    return std::optional<SegmentLocation>(it->second);
  }
  Result<std::optional<DiskLocationValue>> got = table_->Get(id);
  if (!got.ok()) return TableErrorLocked(got.error());
  if (!got->has_value()) return std::optional<SegmentLocation>();
  return std::optional<SegmentLocation>(FromTable(**got));
}

Error SegmentVectorStore::LocationPutLocked(std::string_view id, const SegmentLocation& location) {
  LocationsChangedLocked();
  if (!table_) {
    locations_[Key(id)] = location;
    return {};
  }
  DiskLocationValue v;
  // A location whose segment name does not parse is refused before the table is touched.
  if (Error err = TableLocation(location, &v); !err.ok()) return err;
  return TableErrorLocked(table_->Put(id, v));
}

Error SegmentVectorStore::LocationDeleteLocked(std::string_view id) {
  LocationsChangedLocked();
  if (!table_) {
    locations_.erase(Key(id));
    return {};
  }
  Result<bool> deleted = table_->Delete(id);
  return deleted.ok() ? Error() : TableErrorLocked(deleted.error());
}

uint64_t SegmentVectorStore::LocationCountLocked() const { return table_ ? table_->Count() : locations_.size(); }

// In table mode every entry is copied into a fresh map, so the cost grows with the entry count.
Result<absl::flat_hash_map<std::string, SegmentLocation>> SegmentVectorStore::LocationSnapshotLocked() const {
  if (!table_) return locations_;
  absl::flat_hash_map<std::string, SegmentLocation> out;
  out.reserve(table_->Count());
  Error err = table_->Range([&](std::string_view key, const DiskLocationValue& v) {
    out.emplace(Key(key), FromTable(v));
    // true keeps the walk going over every entry.
    return true;
  });
  if (!err.ok()) return TableErrorLocked(err);
  return out;
}

Error SegmentVectorStore::LocationReplaceLocked(const absl::flat_hash_map<std::string, SegmentLocation>& locations) {
  LocationsChangedLocked();
  if (!table_) {
    locations_ = locations;
    return {};
  }
  // Checked before Reset, so an oversized set leaves the table as it was.
  if (locations.size() > location_capacity_) return ErrLocationIndexFull;
  std::vector<DiskLocationEntry> entries;
  entries.reserve(locations.size());
  for (const auto& [id, location] : locations) {
    DiskLocationEntry e{id, {}};
    if (Error err = TableLocation(location, &e.value); !err.ok()) return err;
    entries.push_back(std::move(e));
  }
  // After Reset the table is empty or partial until PutBatch succeeds, so either failure marks the
  // locations dirty for a rebuild.
  if (Error err = table_->Reset(); !err.ok()) {
    MarkDirtyLocked();
    return err;
  }
  if (Error err = table_->PutBatch(entries); !err.ok()) {
    MarkDirtyLocked();
    return err;
  }
  return {};
}

// ---- replay -------------------------------------------------------------------

Error SegmentVectorStore::ApplySegmentLocked(const std::string& name) {
  Result<SegmentName> parsed = ParseSegmentLocationName(name);
  if (!parsed.ok()) return parsed.error();
  LocationsChangedLocked();
  // In table mode the file's last record per ID is applied at the end, with
  // one batch insert; nullopt marks a delete.
  absl::flat_hash_map<std::string, std::optional<FileVectorRecordMeta>> pending;
  // A file whose records are all deletes still gets an entry, at zero live bytes.
  live_bytes_.try_emplace(name, 0);
  Error err = ReadSegmentFile(*fs_, PathOf(name), name, false, [&](const SegmentRecordView& r) -> Error {
    const FileVectorRecordMeta meta{r.offset, r.length, false};
    // In map mode each record moves live bytes at once: the old location's length is taken from
    // its file and an upsert adds its own, so a second record of one ID in this file takes back
    // the first.
    if (!table_) {
      if (auto old = locations_.find(Key(r.id)); old != locations_.end()) {
        TakeLiveLocked(old->second.segment, old->second.meta.record_length);
      }
      if (r.op != kRecordDelete) live_bytes_[name] += r.length;
    }
    // In table mode only the last record per ID in the file counts; earlier ones are never added
    // to the live bytes, so nothing needs taking back for them.
    if (table_) {
      if (r.op == kRecordDelete) {
        pending[Key(r.id)] = std::nullopt;
      } else {
        pending[Key(r.id)] = meta;
      }
      return {};
    }
    if (r.op == kRecordDelete) {
      if (ids_) ids_->Delete(r.id);
      return LocationDeleteLocked(r.id);
    }
    if (ids_) ids_->Upsert(r.id);
    return LocationPutLocked(r.id, SegmentLocation{name, meta});
  });
  if (!err.ok()) return err;
  if (!table_) return {};
  std::vector<DiskLocationEntry> entries;
  entries.reserve(pending.size());
  // Deletes reach the table one by one here, while upserts are collected for the single PutBatch
  // at the end.
  for (auto& [id, meta] : pending) {
    // The table is not yet updated with this file's upserts, so old names a record applied before
    // this file.
    Result<std::optional<DiskLocationValue>> old = table_->Get(id);
    if (!old.ok()) return TableErrorLocked(old.error());
    if (old->has_value()) {
      TakeLiveLocked(SegmentFileName((*old)->segment_generation, (*old)->compact), (*old)->record_length);
    }
    if (meta.has_value()) live_bytes_[name] += meta->record_length;
    if (!meta.has_value()) {
      if (ids_) ids_->Delete(id);
      Result<bool> deleted = table_->Delete(id);
      if (!deleted.ok()) return TableErrorLocked(deleted.error());
      continue;
    }
    if (ids_) ids_->Upsert(id);
    entries.push_back(DiskLocationEntry{id, DiskLocationValue{parsed->generation, parsed->compact,
                                                              meta->record_offset, meta->record_length}});
  }
  // A failing PutBatch leaves this file's deletes applied but its upserts missing; only a
  // data-loss error marks the locations dirty.
  return TableErrorLocked(table_->PutBatch(entries));
}

// ---- writes ---------------------------------------------------------------------

Error SegmentVectorStore::UpsertVector(const index::Vector& v) { return UpsertVectors(std::span(&v, 1)); }

Error SegmentVectorStore::UpsertVectors(std::span<const index::Vector> vectors) { return WriteChanges(vectors, {}); }

Error SegmentVectorStore::WriteChanges(std::span<const index::Vector> upserts, std::span<const std::string> deletes) {
  // An empty change writes no segment.
  if (upserts.empty() && deletes.empty()) return {};
  std::string records;
  std::vector<DeltaRecord> deltas;
  deltas.reserve(upserts.size() + deletes.size());
  // Records are encoded before the write lock is taken, so encoding does not hold up other
  // writers; the delta records narrow each value to float.
  for (const index::Vector& v : upserts) {
    if (Error err = AppendFileVectorRecord(records, kRecordUpsert32, v.id, v.values); !err.ok()) return err;
    DeltaRecord d{0, v.id, false, {}};
    d.values.reserve(v.values.size());
    for (double x : v.values) d.values.push_back(static_cast<float>(x));
    deltas.push_back(std::move(d));
  }
  PendingCommit pending(this);
  std::lock_guard lock(write_mu_);
  if (!deletes.empty()) {
    // Only stored IDs: the write lock keeps them so until the commit.
    std::shared_lock read(mu_);
    // An ID that is not stored is skipped without error, unlike DeleteVector; an ID listed twice
    // gets two delete records.
    for (const std::string& id : deletes) {
      Result<std::optional<SegmentLocation>> got = LocationGetLocked(id);
      if (!got.ok()) return got.error();
      if (!got->has_value()) continue;
      if (Error err = AppendFileVectorRecord(records, kRecordDelete, id, {}); !err.ok()) return err;
      deltas.push_back(DeltaRecord{0, id, true, {}});
    }
  }
  // A change made only of deletes of absent IDs commits nothing and reports no error.
  if (deltas.empty()) return {};
  const size_t count = deltas.size();
  return WriteChangeLocked(records, count, std::move(deltas));
}

Error SegmentVectorStore::UpsertVectors32(std::span<const VectorBatch32> vectors) {
  if (vectors.empty()) return {};
  std::string records;
  std::vector<DeltaRecord> deltas;
  deltas.reserve(vectors.size());
  for (const VectorBatch32& v : vectors) {
    if (Error err = AppendFileVectorRecord32(records, kRecordUpsert32, v.id, v.values); !err.ok()) return err;
    // Float values go into the delta records unchanged.
    deltas.push_back(DeltaRecord{0, v.id, false, std::vector<float>(v.values.begin(), v.values.end())});
  }
  PendingCommit pending(this);
  std::lock_guard lock(write_mu_);
  return WriteChangeLocked(records, vectors.size(), std::move(deltas));
}

Error SegmentVectorStore::DeleteVector(std::string_view id) {
  PendingCommit pending(this);
  // Holding write_mu_ from the check to the commit keeps another writer from deleting the ID in
  // between.
  std::lock_guard write_lock(write_mu_);
  {
    std::shared_lock lock(mu_);
    Result<std::optional<SegmentLocation>> got = LocationGetLocked(id);
    if (!got.ok()) return got.error();
    // A missing ID is reported, not skipped.
    if (!got->has_value()) return index::ErrVectorNotFound;
  }
  std::string record;
  if (Error err = AppendFileVectorRecord(record, kRecordDelete, id, {}); !err.ok()) return err;
  return WriteChangeLocked(record, 1, {DeltaRecord{0, std::string(id), true, {}}});
}

Error SegmentVectorStore::WriteChangeLocked(const std::string& records, size_t count,
                                            std::vector<DeltaRecord> deltas) {
  // A change whose delta records the log would refuse is not made at all.
  if (Error err = delta_->CheckBatch(deltas); !err.ok()) return err;
  if (!unlogged_.empty()) {
    // The log must hold every earlier change before a new one is made, so
    // that at most the newest segment can ever be missing from it.
    Result<std::vector<uint64_t>> caught_up = delta_->AppendBatch(unlogged_);
    if (!caught_up.ok()) return caught_up.error();
    unlogged_.clear();
  }
  // Tells whether the manifest naming the new segment is in place, which can hold even when err
  // reports a later failure.
  bool installed = false;
  Error err = CommitRecords(records, count, &installed);
  // Not installed means nothing changed, so the log gets nothing.
  if (!installed) return err;
  Result<std::vector<uint64_t>> appended = delta_->AppendBatch(deltas);
  if (!appended.ok()) {
    // The change is committed and served, and the log gets it before the
    // next change or at the next open: the answer is the commit's, not the
    // log's, since an error would tell the caller nothing changed.
    unlogged_ = std::move(deltas);
    Log(fmt::format("{}: delta log append failed, the next change makes it up: {}", base_path_,
                    appended.error().message()));
  }
  // The commit's result is returned even when the log append failed.
  return err;
}

Error SegmentVectorStore::CommitRecords(const std::string& records, size_t count, bool* installed) {
  std::unique_lock lock(mu_);
  *installed = false;
  // Close sets closed_ under mu_, so no commit starts after it.
  if (closed_) return ErrFileClosed;
  if (dirty_) {
    // Incomplete locations are rebuilt before a new segment is applied over them.
    if (Error err = RebuildLocationsLocked(); !err.ok()) return err;
  }
  // Checked before the file is written, so a batch that would overfill the table writes nothing.
  if (Error err = EnsureLocationCapacityLocked(records); !err.ok()) return err;

  // The manifest advances next_generation only when it is saved, so a failed write reuses the name
  // next time.
  const std::string name = SegmentFileName(manifest_.next_generation, false);
  const std::string path = PathOf(name);
  AtomicFileOptions options;
  options.mode = security_.file_mode;
  options.sync = true;
  // The manifest's directory sync below covers this rename too; an open
  // that finds the newest listed segment still under its temporary name
  // drops it (DropUnfinishedCommitLocked).
  options.sync_dir = false;
  options.file_system = fs_;
  if (Error err = WriteFileAtomic(path, records, options); !err.ok()) return err;

  SegmentStoreManifest next = manifest_;
  next.next_generation++;
  next.bytes_written += records.size();
  next.segments.push_back(name);
  Error saved = SaveManifestLocked(next);
  *installed = manifest_ == next;
  if (!saved.ok()) {
    if (*installed) {
      // The new manifest is in place but may not be durable; the locations
      // lack its segment, so the next commit rebuilds them.
      MarkDirtyLocked();
    } else {
      (void)fs_->Remove(path);
    }
    return saved;
  }
  // A failed replay leaves the locations partly updated; the next commit rebuilds them.
  if (Error err = ApplySegmentLocked(name); !err.ok()) {
    MarkDirtyLocked();
    return err;
  }
  // Integer division: with capacity 1000 the table is rebuilt once it holds 250 tombstones.
  if (table_ && table_->Tombstones() >= location_capacity_ / 4) {
    // Deletes leave tombstones that lengthen every probe: rebuild the table
    // from its live entries.
    Result<absl::flat_hash_map<std::string, SegmentLocation>> live = LocationSnapshotLocked();
    if (!live.ok()) {
      MarkDirtyLocked();
      return live.error();
    }
    if (Error err = LocationReplaceLocked(*live); !err.ok()) return err;
  }
  // The table is synced and vouched for by the marker at Close, not per
  // commit: it can be rebuilt from the listed files, and the manifest that
  // names this commit is durable already. Until then the marker names an
  // older manifest, so an open after a crash rebuilds the table.
  if (table_) marker_stale_ = true;
  // Counts records, not commits.
  writes_ += count;
  RequestCompactionLocked();
  return {};
}

Error SegmentVectorStore::EnsureLocationCapacityLocked(std::string_view records) {
  if (!table_) return {};
  uint64_t count = table_->Count();
  absl::flat_hash_map<absl::string_view, bool> seen;  // projected liveness within the batch
  size_t pos = 0;
  // Walks the batch in the layout ReadSegmentFile reads; 13 bytes is the smallest record: the
  // length, the op, the ID length and the count.
  while (pos < records.size()) {
    const std::string_view rest = records.substr(pos);
    if (rest.size() < 4) return ErrUnexpectedEOF;
    const uint64_t length = uint64_t{LoadU32(rest.data())} + 4;
    if (length < 13 || length > rest.size()) return ErrUnexpectedEOF;
    const uint64_t id_len = LoadU32(rest.data() + 5);
    if (id_len > length - 13) return ErrUnexpectedEOF;
    const uint8_t op = static_cast<uint8_t>(rest[4]);
    const std::string_view id = rest.substr(9, id_len);
    bool live;
    // An ID seen earlier in the batch uses its projected state; e.g. upserting a new ID x twice
    // adds 1 in all, and upserting then deleting it adds 1 and then takes 1 away.
    if (auto it = seen.find(Key(id)); it != seen.end()) {
      live = it->second;
    } else {
      Result<std::optional<SegmentLocation>> got = LocationGetLocked(id);
      if (!got.ok()) return got.error();
      live = got->has_value();
    }
    if (op != kRecordDelete && !live) count++;
    if (op == kRecordDelete && live) count--;
    seen[Key(id)] = op != kRecordDelete;
    // Checked after every record, so the running count must fit at each point in the batch: a new
    // ID upserted before an existing one is deleted can fail at full capacity.
    if (count > location_capacity_) return ErrLocationIndexFull;
    pos += length;
  }
  return {};
}

Error SegmentVectorStore::SaveManifestLocked(const SegmentStoreManifest& next) {
  Result<std::string> text = EncodeSegmentStoreManifest(next);
  if (!text.ok()) return text.error();
  AtomicFileOptions options;
  options.mode = security_.file_mode;
  options.sync = true;
  options.sync_dir = false;  // synced below, once the new manifest is known to be in place
  options.file_system = fs_;
  if (Error err = WriteFileAtomic(manifest_path_, *text, options); !err.ok()) return err;
  Result<Sha256Sum> hash = Sha256Of(*text);
  if (!hash.ok()) return hash.error();
  // Installed in memory only after the rename, so a failed write leaves manifest_ at the old
  // manifest.
  manifest_ = next;
  manifest_hash_ = *hash;
  manifest_version_++;
  LocationsChangedLocked();
  bytes_written_.store(next.bytes_written);
  // Renamed: the new segment is live from here on, whatever follows. One
  // directory sync makes this rename and the new segment's durable.
  return fs_->SyncDir(base_path_);
}

Error SegmentVectorStore::PersistDiskLocationMarkerLocked() {
  if (!table_) return {};
  if (dirty_) {
    // A marker would make the next open trust a table that is wrong.
    Error err = fs_->Remove(marker_path_);
    return err.ok() || err.Is(ErrNotExist) ? Error() : err;
  }
  // The marker is written only after the table has synced, so a marker on disk vouches for synced
  // contents.
  if (Error err = table_->Sync(); !err.ok()) return err;
  marker_stale_ = false;
  AtomicFileOptions options;
  options.mode = security_.file_mode;
  options.sync = true;
  options.sync_dir = false;  // a lost marker only makes the next open rebuild
  options.file_system = fs_;
  // The marker holds the raw hash bytes that InitializeDiskLocationsLocked compares at the next
  // open.
  return WriteFileAtomic(marker_path_,
                         std::string_view(reinterpret_cast<const char*>(manifest_hash_.data()), manifest_hash_.size()),
                         options);
}

void SegmentVectorStore::RequestCompactionLocked() {
  // A pass is requested only once the number of listed files reaches compact_threshold_.
  if (manifest_.segments.size() < compact_threshold_) return;
  {
    std::lock_guard lock(worker_mu_);
    compact_requested_ = true;  // a pending request absorbs this one
  }
  worker_cv_.notify_one();
}

void SegmentVectorStore::CompactionWorker() {
  std::unique_lock lock(worker_mu_);
  for (;;) {
    // stop_ is checked first, so a pending request is dropped once Close asks the worker to stop.
    worker_cv_.wait(lock, [this] { return stop_ || compact_requested_; });
    if (stop_) return;
    compact_requested_ = false;
    pass_running_ = true;
    // The pass runs without worker_mu_, so requests made meanwhile set compact_requested_ again
    // and cause one more pass, not one per request.
    lock.unlock();
    // Errors only go to the log; the worker goes back to waiting.
    if (Error err = CompactOnce(); !err.ok()) Log(fmt::format("{}: compaction: {}", base_path_, err.message()));
    lock.lock();
    pass_running_ = false;
  }
}

Error SegmentVectorStore::ReadDeletedIDs(const std::string& name, absl::flat_hash_set<std::string>* out) const {
  // Values are not read; emplace copies each ID, since the view's string is reused for the next
  // record.
  return ReadSegmentFile(*fs_, PathOf(name), name, false, [&](const SegmentRecordView& r) {
    if (r.op == kRecordDelete) out->emplace(r.id);
    return Error();
  });
}

// ---- reads ------------------------------------------------------------------------

Result<std::vector<float>> SegmentVectorStore::ReadLocation32(const SegmentLocation& location) const {
  // The file is opened for each read, so no descriptor is held between reads.
  Result<std::unique_ptr<File>> file = fs_->Open(PathOf(location.segment), OpenOptions{O_RDONLY});
  if (!file.ok()) return file.error();
  // Sized from the stored record length, which includes the length prefix.
  std::vector<char> buffer(location.meta.record_length);
  Result<FileVectorRecord32> record = ReadFileVectorRecord32AtBuffer(**file, location.meta, buffer);
  Error closed = (*file)->Close();
  // A record error takes precedence over a close error, and a close error fails an otherwise good
  // read.
  if (!record.ok()) return record.error();
  if (!closed.ok()) return closed;
  return std::move(record->values);
}

Result<SharedValues32> SegmentVectorStore::GetVectorReadOnly32(std::string_view id) const {
  SegmentLocation location;
  ReadPin pin;
  {
    std::shared_lock lock(mu_);
    if (closed_) return ErrFileClosed;
    Result<std::optional<SegmentLocation>> got = LocationGetLocked(id);
    if (!got.ok()) return got.error();
    if (!got->has_value()) return index::ErrVectorNotFound;
    location = std::move(**got);
    // The pin is taken under the lock while the location is current and is held as a local until
    // the read below finishes.
    pin = PinLocked();
  }
  // The file is read without mu_, so disk reads do not block writers.
  Result<std::vector<float>> values = ReadLocation32(location);
  if (!values.ok()) return values.error();
  return std::make_shared<const std::vector<float>>(std::move(*values));
}

Result<index::Vector> SegmentVectorStore::GetVector(std::string_view id) const {
  Result<SharedValues32> values = GetVectorReadOnly32(id);
  if (!values.ok()) return values.error();
  index::Vector v;
  v.id = std::string(id);
  // Stored floats are widened to double for index::Vector.
  v.values.assign((*values)->begin(), (*values)->end());
  return v;
}

// Returns a fresh copy, exactly as GetVector does.
Result<index::Vector> SegmentVectorStore::GetVectorReadOnly(std::string_view id) const { return GetVector(id); }

std::vector<index::Vector> SegmentVectorStore::ListVectors() const {
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    // Only IDs are taken under the lock; a snapshot error yields an empty list, not an error.
    Result<absl::flat_hash_map<std::string, SegmentLocation>> snapshot = LocationSnapshotLocked();
    if (!snapshot.ok()) return {};
    ids.reserve(snapshot->size());
    for (const auto& entry : *snapshot) ids.push_back(entry.first);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<index::Vector> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) {
    Result<index::Vector> v = GetVector(id);
    // Each vector is read separately, so IDs deleted since the snapshot, or whose read fails, are
    // left out; after Close every read fails and the list is empty.
    if (v.ok()) out.push_back(std::move(*v));
  }
  return out;
}

Result<int64_t> SegmentVectorStore::VectorCount() const {
  std::shared_lock lock(mu_);
  // Reports ErrSegmentStoreClosed, not the ErrFileClosed that the reads return.
  if (closed_) return ErrSegmentStoreClosed;
  return static_cast<int64_t>(LocationCountLocked());
}

DiskStoreStats SegmentVectorStore::DiskStats() const {
  std::shared_lock lock(mu_);
  DiskStoreStats s;
  for (const std::string& name : manifest_.segments) {
    Result<uint64_t> size = fs_->FileSize(PathOf(name));
    // A file whose size cannot be read counts as zero bytes.
    if (size.ok()) s.file_bytes += *size;
  }
  s.records = LocationCountLocked();
  s.compactions = compacts_.load();
  s.compaction_active = compacting_.load();
  s.segments = manifest_.segments.size();
  s.bytes_written = manifest_.bytes_written;
  // E.g. 300 MiB written over the store's life with 100 MiB on disk gives 3.0; with no bytes on
  // disk it reports 0 rather than dividing by zero.
  s.write_amplification =
      s.file_bytes != 0 ? static_cast<double>(s.bytes_written) / static_cast<double>(s.file_bytes) : 0;
  s.compaction_budget_bytes = compact_budget_;
  return s;
}

Error SegmentVectorStore::Close() {
  {
    std::unique_lock lock(mu_);
    // Set first, under mu_, so commits and reads that start after this fail.
    closed_ = true;
  }
  {
    std::lock_guard lock(worker_mu_);
    stop_ = true;
  }
  worker_cv_.notify_all();
  // The join waits for a running pass to finish before the table and the log are closed.
  if (worker_.joinable()) worker_.join();
  Error table_err;
  {
    std::unique_lock lock(mu_);
    // Syncs the table, so that the next open trusts it.
    if (table_ && marker_stale_ && !dirty_) table_err = PersistDiskLocationMarkerLocked();
    if (table_) table_err = Join({table_err, table_->Close()});
  }
  {
    std::lock_guard lock(maps_mu_);
    maps_.clear();
  }
  {
    std::lock_guard lock(walk_mu_);
    walk_list_.reset();
  }
  Error delta_err = delta_ ? delta_->Close() : Error();
  // A delta log close error takes precedence over the table's.
  return delta_err.ok() ? table_err : delta_err;
}

}  // namespace brindlow::core
