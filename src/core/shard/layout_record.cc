/*
 * Keeps each data directory tied to the shard layout it was written with. The two checks walk
 * ShardLayoutDirs: each directory's "shard-layout.json" record, or else its bare "shard-NNNN"
 * directories, is compared with the configured layout. The layout check also looks for files an
 * unsharded service writes. Any disagreement becomes an ErrShardLayoutMismatch whose text names
 * the settings that would serve what the directory holds. RecordShardLayout writes the record only
 * where none exists yet. OwnedStoragePaths lists every path these services keep, reusing the same
 * shard-directory scan.
 */
#include "core/shard/layout_record.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/atomic_file.h"
#include "base/file_system.h"
#include "base/file_util.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "config/settings.h"
#include "core/shard/internal/batch_journal.h"

namespace brindlow::core {
namespace {

// The files an unsharded persistent store keeps in the vector path itself:
// the single-file store's data and the segment store's manifest.
constexpr std::string_view kFileStoreDataFile = "vectors.dat";
constexpr std::string_view kSegmentManifestFile = "manifest.json";
constexpr std::string_view kMetadataSidecarSuffix = ".metadata.json";

// Falls back to the default file system when the options carry none, so every helper here sees the
// same files.
FileSystem& FileSystemOf(const ServiceOptions& opts) {
  return opts.file_system != nullptr ? *opts.file_system : *FileSystem::Default();
}

std::string VectorPathOf(const ServiceOptions& opts) {
  // A blank vector path means the default path, as the store itself resolves it.
  return IsAsciiBlank(opts.vector_path) ? std::string(kDefaultVectorPath) : opts.vector_path;
}

// The indexes of the "shard-%04d" directories in dir; none when dir is
// missing.
Result<std::set<int64_t>> ShardDirectories(FileSystem& fs, const std::string& dir) {
  Result<std::vector<std::string>> names = fs.ListDirectory(dir);
  if (!names.ok()) {
    // A missing directory holds no shards rather than being an error, so a fresh data directory
    // passes every check.
    if (names.error().Is(ErrNotExist)) return std::set<int64_t>{};
    return names.error();
  }
  std::set<int64_t> found;
  for (const std::string& name : *names) {
    constexpr std::string_view kPrefix = "shard-";
    // Accepts only "shard-" followed by 4 to 9 digits (names of 10 to 15 characters): "shard-0003"
    // is kept, "shard-12" is too short and "shard-00a1" fails the digit test below.
    if (name.size() < kPrefix.size() + 4 || name.size() > kPrefix.size() + 9 || name.rfind(kPrefix, 0) != 0) continue;
    const std::string_view digits = std::string_view(name).substr(kPrefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // A directory lists; anything else under the name holds no shard.
    if (!fs.ListDirectory(JoinPath(dir, name)).ok()) continue;
    // At most nine digits cannot overflow stoll; "shard-0003" and "shard-00003" both give 3 and
    // collapse in the set.
    found.insert(std::stoll(std::string(digits)));
  }
  return found;
}

// The first file an unsharded service over opts keeps its data in that
// exists and is not empty; "" when there is none.
Result<std::string> UnshardedDataFile(FileSystem& fs, const ServiceOptions& opts) {
  std::vector<std::string> candidates;
  // Only a store that keeps data on disk has files at the vector path worth checking.
  if (StoreOnDisk(opts.vector_store)) {
    const std::string vectors = VectorPathOf(opts);
    candidates.push_back(JoinPath(vectors, kFileStoreDataFile));
    candidates.push_back(JoinPath(vectors, kSegmentManifestFile));
  }
  if (!opts.snapshot_path.empty()) {
    candidates.push_back(opts.snapshot_path);
    candidates.push_back(opts.snapshot_path + std::string(kMetadataSidecarSuffix));
  }
  if (!opts.wal_path.empty()) candidates.push_back(opts.wal_path);
  for (const std::string& path : candidates) {
    Result<uint64_t> size = fs.FileSize(path);
    if (!size.ok()) {
      if (size.error().Is(ErrNotExist)) continue;
      return size.error();
    }
    // A file that exists but is empty does not count as data, so a zero-byte WAL left by a service
    // that wrote nothing is passed over.
    if (*size > 0) return path;
  }
  return std::string();
}

Result<std::string> EncodeRecord(const ShardLayoutShape& layout) {
  std::string out;
  JsonWriter w(&out);
  w.BeginObject();
  w.Key("version");
  w.Int(1);
  w.Key("shard_count");
  w.Int(layout.shard_count);
  w.Key("routing");
  w.String(ShardRoutingName(layout.routing));
  w.Key("shard_ids");
  w.BeginArray();
  // A modulo layout always records an empty ID list, whatever shard_ids holds, so reading it back
  // yields the same shape.
  if (layout.routing == ShardRouting::kRendezvous) {
    for (const std::string& id : layout.shard_ids) w.String(id);
  }
  w.EndArray();
  w.EndObject();
  if (!w.error().ok()) return w.error();
  return out;
}

Result<ShardLayoutShape> DecodeRecord(std::string_view text) {
  JsonParser parser;
  JsonDocument doc;
  if (Error err = parser.Parse(text, &doc); !err.ok()) return err;
  int64_t version = 0;
  std::string routing;
  ShardLayoutShape layout;
  Error err = DecodeJsonObjectDocument(doc, [&](std::string_view name, JsonValue& v) -> Error {
    if (JsonNameMatches(name, "version")) return DecodeJsonInt64(v, &version);
    if (JsonNameMatches(name, "shard_count")) return DecodeJsonInt64(v, &layout.shard_count, 1);
    if (JsonNameMatches(name, "routing")) return DecodeJsonString(v, &routing);
    if (JsonNameMatches(name, "shard_ids")) return DecodeJsonStringList(v, &layout.shard_ids);
    return SkipJsonValue(v);
  });
  if (!err.ok()) return err;
  // A record without "version" leaves it at 0 and is refused as "unknown version 0".
  if (version != 1) return Error::New(ErrorCode::kDataLoss, fmt::format("unknown version {}", version));
  if (routing == ShardRoutingName(ShardRouting::kModulo)) {
    layout.routing = ShardRouting::kModulo;
    // IDs are dropped for modulo so SameLayout and the descriptions never depend on them.
    layout.shard_ids.clear();
  } else if (routing == ShardRoutingName(ShardRouting::kRendezvous)) {
    layout.routing = ShardRouting::kRendezvous;
    // Runs before the count check: a rendezvous record with no count and no IDs passes here and is
    // refused below as "no shard count".
    if (static_cast<int64_t>(layout.shard_ids.size()) != layout.shard_count) {
      return Error::New(ErrorCode::kDataLoss, "shard IDs do not match the shard count");
    }
  } else {
    return Error::New(ErrorCode::kDataLoss, fmt::format("unknown routing \"{}\"", routing));
  }
  // Also catches a record that lacks "shard_count", which leaves the default 0.
  if (layout.shard_count < 1) return Error::New(ErrorCode::kDataLoss, "no shard count");
  return layout;
}

// The record in dir; nullopt when there is none.
Result<std::optional<ShardLayoutShape>> ReadRecord(FileSystem& fs, const std::string& dir) {
  const std::string path = JoinPath(dir, kShardLayoutFile);
  std::string text;
  if (Error err = ReadWholeFile(fs, path, &text); !err.ok()) {
    if (err.Is(ErrNotExist)) return std::optional<ShardLayoutShape>();
    return err;
  }
  Result<ShardLayoutShape> layout = DecodeRecord(text);
  // Every decode failure is reported as data loss naming the record's path; only a missing file
  // counts as no record.
  if (!layout.ok()) return Wrap(layout.error(), "shard layout record " + path, ErrorCode::kDataLoss);
  return std::optional<ShardLayoutShape>(std::move(*layout));
}

bool SameLayout(const ShardLayoutShape& a, const ShardLayoutShape& b) {
  if (a.shard_count != b.shard_count || a.routing != b.routing) return false;
  // IDs are compared only for rendezvous, matching how DecodeRecord clears them for modulo.
  return a.routing != ShardRouting::kRendezvous || a.shard_ids == b.shard_ids;
}

// The settings that would open what a data directory holds, each with the
// value it needs: "database.shard_count (VECTOR_DB_SHARD_COUNT) to 3".
std::string SettingsToOpen(const ShardLayoutShape& holds, const ShardLayoutShape& wanted) {
  std::vector<std::string> changes;
  if (holds.shard_count != wanted.shard_count) {
    changes.push_back(fmt::format("{} to {}", config::SettingName("database.shard_count"), holds.shard_count));
  }
  if (holds.routing != wanted.routing) {
    changes.push_back(
        fmt::format("{} to {}", config::SettingName("database.shard_routing"), ShardRoutingName(holds.routing)));
  }
  if (holds.routing == ShardRouting::kRendezvous && holds.shard_ids != wanted.shard_ids) {
    changes.push_back(fmt::format("{} to {}", config::SettingName("database.shard_ids"), fmt::join(holds.shard_ids, ",")));
  }
  std::string text;
  for (size_t i = 0; i < changes.size(); i++) {
    // Joins the changes as "a", "a and b" or "a, b and c".
    if (i > 0) text += i + 1 == changes.size() ? " and " : ", ";
    text += changes[i];
  }
  return text;
}

// holds: what the directory holds, named with the file that tells it;
// wanted: what the configuration asks for; open: the layout that serves it.
Error Mismatch(const std::string& dir, std::string_view holds, std::string_view wanted, const ShardLayoutShape& open,
               const ShardLayoutShape& asked) {
  const std::string settings = SettingsToOpen(open, asked);
  // A library caller's one-shard layout over unsharded data differs in no
  // setting: there is nothing to name.
  const std::string advice = settings.empty() ? "" : fmt::format("set {} to serve it; ", settings);
  return WrapText(ErrShardLayoutMismatch,
                  fmt::format("data directory {} holds {}, the configuration asks for {}: {}a data directory keeps "
                              "the shard layout it was written with, and data moves between layouts only by "
                              "migration into another directory",
                              dir, holds, wanted, advice));
}

// What a directory's record says, naming the record.
std::string DescribeRecord(const std::string& dir, const ShardLayoutShape& recorded) {
  return fmt::format("{} (recorded in {})", DescribeShardLayout(recorded), JoinPath(dir, kShardLayoutFile));
}

std::string DescribeShardDirectories(const std::set<int64_t>& found) {
  // Called only with a non-empty set; names the highest index found, not the count of directories.
  return fmt::format("shard directories up to shard-{:04d} without a layout record", *found.rbegin());
}

// The layout that shard directories without a record were written with, as
// far as they tell: their count; the rest as asked.
ShardLayoutShape ShardDirectoriesLayout(const std::set<int64_t>& found, const ShardLayoutShape& asked) {
  ShardLayoutShape layout = asked;
  // The count is the highest index plus one: {0, 1, 2} gives 3, and {0, 2} also gives 3, since
  // gaps are not looked at.
  layout.shard_count = *found.rbegin() + 1;
  return layout;
}

// The shape unsharded data is compared as: one modulo shard with no IDs.
const ShardLayoutShape kUnshardedLayout{1, ShardRouting::kModulo, {}};

}  // namespace

std::string_view ShardRoutingName(ShardRouting routing) {
  // Every routing other than rendezvous is named modulo-v1.
  return routing == ShardRouting::kRendezvous ? "rendezvous-v1" : "modulo-v1";
}

std::string DescribeShardLayout(const ShardLayoutShape& layout) {
  std::string text = fmt::format("{} shard{} routed by {}", layout.shard_count, layout.shard_count == 1 ? "" : "s",
                                 ShardRoutingName(layout.routing));
  if (layout.routing == ShardRouting::kRendezvous) text += fmt::format(" over [{}]", fmt::join(layout.shard_ids, ", "));
  return text;
}

std::vector<std::string> ShardLayoutDirs(const ServiceOptions& opts) {
  // A shard's own, but for the ID index's: a layout keeps nothing there.
  ServiceOptions without_id_index = opts;
  // Only the copy is changed; the caller's options keep their ID index capacity.
  without_id_index.id_index_capacity = 0;
  return ShardDataDirs(without_id_index);
}

Error CheckShardLayout(const ServiceOptions& opts, const ShardLayoutShape& want) {
  FileSystem& fs = FileSystemOf(opts);
  const std::string wanted = DescribeShardLayout(want);
  for (const std::string& dir : ShardLayoutDirs(opts)) {
    Result<std::optional<ShardLayoutShape>> recorded = ReadRecord(fs, dir);
    if (!recorded.ok()) return recorded.error();
    if (*recorded) {
      // The recorded layout is passed as the open layout, so the advice names settings that match
      // the disk, not the configuration.
      if (!SameLayout(**recorded, want)) return Mismatch(dir, DescribeRecord(dir, **recorded), wanted, **recorded, want);
      continue;
    }
    Result<std::set<int64_t>> found = ShardDirectories(fs, dir);
    if (!found.ok()) return found.error();
    // Without a record, only the highest shard index is checked. With want.shard_count 3, {0, 1,
    // 2} and {2} pass and {0, 1, 2, 3} is refused as 4 shards. An empty set passes, and
    // RecordShardLayout later adopts such a directory.
    if (!found->empty() && *found->rbegin() != want.shard_count - 1) {
      return Mismatch(dir, DescribeShardDirectories(*found), wanted, ShardDirectoriesLayout(*found, want), want);
    }
  }
  // Runs after every directory has passed, so unsharded data at the configured paths is refused
  // even beside a matching record.
  Result<std::string> unsharded = UnshardedDataFile(fs, opts);
  if (!unsharded.ok()) return unsharded.error();
  if (!unsharded->empty()) {
    // The refusal names the directory that holds the unsharded file, not one from ShardLayoutDirs.
    return Mismatch(DirName(*unsharded), fmt::format("an unsharded service's data ({})", *unsharded), wanted,
                    kUnshardedLayout, want);
  }
  return {};
}

Error RecordShardLayout(const ServiceOptions& opts, const ShardLayoutShape& layout) {
  FileSystem& fs = FileSystemOf(opts);
  // The modes the shards' own files get (ServiceOptions carries the store's
  // security options, and with them the rule that resolves blank modes).
  const StorageSecurityOptions modes = NormalizeStorageSecurityOptions(opts.storage_security);
  // Encoded once before the loop; every directory gets the same text.
  Result<std::string> text = EncodeRecord(layout);
  if (!text.ok()) return text.error();
  for (const std::string& dir : ShardLayoutDirs(opts)) {
    Result<std::optional<ShardLayoutShape>> recorded = ReadRecord(fs, dir);
    if (!recorded.ok()) return recorded.error();
    // A directory that already has a record keeps it untouched, so a repeated call writes nothing.
    if (*recorded) continue;
    std::vector<std::string> unsynced;
    if (Error err = CreateDirectoriesDurably(fs, dir, modes.dir_mode, &unsynced); !err.ok()) return err;
    // The directories just created are synced before the record is written into them.
    if (Error err = SyncDirs(fs, &unsynced); !err.ok()) return err;
    Error err = WriteFileAtomic(JoinPath(dir, kShardLayoutFile), *text,
                                AtomicFileOptions{.mode = modes.file_mode, .unique_prefix = "", .file_system = &fs});
    if (!err.ok()) return Wrap(err, "record shard layout");
  }
  return {};
}

Error CheckUnshardedDataDirs(const ServiceOptions& opts) {
  FileSystem& fs = FileSystemOf(opts);
  constexpr std::string_view kUnsharded = "an unsharded service (shard_count 1)";
  for (const std::string& dir : ShardLayoutDirs(opts)) {
    Result<std::optional<ShardLayoutShape>> recorded = ReadRecord(fs, dir);
    if (!recorded.ok()) return recorded.error();
    // Any record at all refuses an unsharded service, even one recording a single modulo shard.
    if (*recorded) return Mismatch(dir, DescribeRecord(dir, **recorded), kUnsharded, **recorded, kUnshardedLayout);
    Result<std::set<int64_t>> found = ShardDirectories(fs, dir);
    if (!found.ok()) return found.error();
    // Any shard directory refuses. The layout is built from kUnshardedLayout, so the advice names
    // the shard count that directory implies, e.g. 3 for "shard-0002".
    if (!found->empty()) {
      return Mismatch(dir, DescribeShardDirectories(*found), kUnsharded,
                      ShardDirectoriesLayout(*found, kUnshardedLayout), kUnshardedLayout);
    }
  }
  return {};
}

Result<std::vector<OwnedPath>> OwnedStoragePaths(const ServiceOptions& opts) {
  FileSystem& fs = FileSystemOf(opts);
  std::vector<OwnedPath> owned;
  // The flag marks a path owned as a whole tree rather than as a single entry.
  auto add = [&owned](std::string path, bool tree) { owned.push_back(OwnedPath{std::move(path), tree}); };
  auto add_file = [&add](const std::string& path) {
    add(path, false);
    add(path + ".tmp", false);
  };
  // The vector path is owned whole when a store on disk or an ID index keeps files there.
  if (StoreOnDisk(opts.vector_store) || opts.id_index_capacity > 0) add(VectorPathOf(opts), true);
  std::vector<std::string> dirs;
  for (const std::string& path : {opts.wal_path, opts.snapshot_path}) {
    if (path.empty()) continue;
    // Normalized so that the WAL and the snapshot in one directory spelled differently, such as
    // "./data" and "data", add that directory's entries only once.
    const std::string dir = std::filesystem::path(DirName(path)).lexically_normal().string();
    // An unsharded service's own files; a layout keeps its shards' in the
    // shard directories below.
    add_file(path);
    // Only the snapshot has a metadata sidecar; the WAL gets just itself and its ".tmp".
    if (path == opts.snapshot_path) add_file(path + std::string(kMetadataSidecarSuffix));
    if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
    dirs.push_back(dir);
    add(dir, false);
    add(JoinPath(dir, kDirLockFile), false);
    add_file(JoinPath(dir, kShardLayoutFile));
    add(JoinPath(dir, shard_internal::kBatchIntentDir), true);
    // A missing directory yields no shards here, so an unused path adds no shard entries.
    Result<std::set<int64_t>> shards = ShardDirectories(fs, dir);
    if (!shards.ok()) return shards.error();
    for (int64_t i : *shards) add(JoinPath(dir, fmt::format("shard-{:04d}", i)), true);
  }
  return owned;
}

}  // namespace brindlow::core
