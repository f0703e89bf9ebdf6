// The metadata sidecar: every vector's metadata in one JSON file beside the
// snapshot ("<snapshot path>.metadata.json").
//
// Form: one compact JSON object whose members are the IDs in ascending byte
// order, each an object of its pairs (keys ascending, string values) or null
// for an entry without pairs; the whole file is null when no metadata map
// exists. Written whole through WriteFileAtomic (temporary
// "<sidecar>.tmp", no link followed, file and directory flushed), mode 0600,
// its directory created with the storage directory mode. The sidecar may be
// the first file of a fresh data directory: it must not decide that
// directory's mode for the rest of the storage.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"

namespace brindlow::core {

using Metadata = std::map<std::string, std::string>;
// Public ID to metadata; an entry without pairs holds an empty map.
using MetadataMap = std::map<std::string, Metadata, std::less<>>;

inline constexpr uint32_t kMetadataSidecarMode = 0600;

std::string MetadataSidecarPath(std::string_view snapshot_path);

// The file's bytes; a null map is the text null.
std::string EncodeMetadataSidecar(const MetadataMap* map);
// No map for the text null. A text that does not decode is an error
// carrying ErrInvalidJSON.
Result<std::optional<MetadataMap>> DecodeMetadataSidecar(std::string_view text);

// Reads the sidecar at path: no map when the file does not exist; a read
// error as it is; a file that does not decode is "decode metadata sidecar:
// <path>: <cause>".
Result<std::optional<MetadataMap>> ReadMetadataSidecar(FileSystem& fs, const std::string& path);
// Replaces the sidecar at path with the encoding of map, durably; missing
// directories on the way are created with dir_mode.
Error WriteMetadataSidecar(FileSystem& fs, const std::string& path, const MetadataMap* map, uint32_t dir_mode);

}  // namespace brindlow::core
