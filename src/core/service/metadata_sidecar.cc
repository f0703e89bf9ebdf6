/*
 * Maps a snapshot path to its metadata sidecar path, encodes a metadata map as JSON and decodes it
 * back, and reads or writes that JSON as a file. A null map is written as JSON null; otherwise
 * each ID maps to its key/value strings, or to null when it has none. Reading gives an empty
 * optional for a missing file or a null document.
 */
#include "core/service/internal/metadata_sidecar.h"

#include "base/atomic_file.h"
#include "base/file_util.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace brindlow::core {

// For example, "data/snap" gives "data/snap.metadata.json".
std::string MetadataSidecarPath(std::string_view snapshot_path) {
  return std::string(snapshot_path) + ".metadata.json";
}

std::string EncodeMetadataSidecar(const MetadataMap* map) {
  std::string out;
  JsonWriter j(&out);
  if (map == nullptr) {
    j.Null();
    return out;
  }
  // std::map orders by bytes, as the form asks.
  j.BeginObject();
  for (const auto& [id, pairs] : *map) {
    j.Key(id);
    if (pairs.empty()) {
      j.Null();
      continue;
    }
    j.BeginObject();
    for (const auto& [key, value] : pairs) {
      j.Key(key);
      j.String(value);
    }
    j.EndObject();
  }
  j.EndObject();
  return out;
}

Result<std::optional<MetadataMap>> DecodeMetadataSidecar(std::string_view text) {
  JsonParser parser;
  JsonDocument doc;
  if (Error err = parser.Parse(text, &doc); !err.ok()) return err;
  simdjson::ondemand::json_type type;
  // The type is taken before the walk so that a null document yields no map at all, while an empty
  // object yields an empty map.
  if (auto code = doc.type().get(type)) return JsonError(code);
  const bool is_null = type == simdjson::ondemand::json_type::null;
  MetadataMap map;
  Error err = DecodeJsonObjectDocument(doc, [&](std::string_view id, JsonValue& value) {
    Metadata pairs;
    if (Error e = DecodeJsonStringMap(value, &pairs); !e.ok()) return e;
    map[std::string(id)] = std::move(pairs);  // a repeated ID: the last wins
    return Error();
  });
  if (!err.ok()) return err;
  if (is_null) return std::optional<MetadataMap>();
  return std::optional<MetadataMap>(std::move(map));
}

Result<std::optional<MetadataMap>> ReadMetadataSidecar(FileSystem& fs, const std::string& path) {
  std::string text;
  if (Error err = ReadWholeFile(fs, path, &text); !err.ok()) {
    // A missing file is treated like a null document, not as an error, so a first start with no
    // sidecar still succeeds.
    if (err.Is(ErrNotExist)) return std::optional<MetadataMap>();
    return err;
  }
  auto decoded = DecodeMetadataSidecar(text);
  if (!decoded.ok()) {
    // Decode failures are reported as data loss and name the file path.
    return WrapText(decoded.error(), "decode metadata sidecar: " + path + ": " + decoded.error().message(),
                    ErrorCode::kDataLoss);
  }
  return decoded;
}

Error WriteMetadataSidecar(FileSystem& fs, const std::string& path, const MetadataMap* map, uint32_t dir_mode) {
  std::vector<std::string> unsynced;
  // Any directories this creates are synced before the atomic write, so they persist along with
  // the new file.
  if (Error err = CreateDirectoriesDurably(fs, DirName(path), dir_mode, &unsynced); !err.ok()) {
    return err;
  }
  if (Error err = SyncDirs(fs, &unsynced); !err.ok()) return err;
  AtomicFileOptions options;
  options.mode = kMetadataSidecarMode;
  options.file_system = &fs;
  return WriteFileAtomic(path, EncodeMetadataSidecar(map), options);
}

}  // namespace brindlow::core
