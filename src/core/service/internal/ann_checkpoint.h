// The ANN checkpoint: the main segmented ANN index of a segment-store
// service, the ID resolver's pairs and a fingerprint of the stored vectors,
// saved in "<vector path>/ann-checkpoint.bin" so that a restart whose store
// still holds the same vectors installs the index instead of rebuilding it.
//
// "BRCHK002" layout (little-endian): magic; u32 F and F bytes of fingerprint
// (64 lowercase hex digits); u64 N and N entries (u32 length, public ID, i64
// internal ID) in strictly ascending byte order of the ID, none empty; u64 L
// and L bytes of the index as a "BRSEG002" snapshot; the SHA-256 of every
// byte before it. The file is only ever replaced by a rename, so an index
// opened in place from it keeps a valid mapping.
//
// Fingerprint: SHA-256 over the vectors in ascending ID order, each as u64
// ID length, the ID, u64 value count, each value's float32 bit pattern.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/file_system.h"
#include "base/result.h"
#include "base/sha256.h"
#include "core/storage/id_resolver.h"
#include "core/storage/storage_security.h"
#include "core/storage/vector_store.h"
#include "index/ann/approximate_index.h"
#include "index/ann/segmented/segmented_index.h"
#include "index/vector.h"

namespace brindlow::core {

inline constexpr std::string_view kANNCheckpointFile = "ann-checkpoint.bin";
inline constexpr std::string_view kLegacyANNCheckpointFile = "ann-checkpoint.json";
inline constexpr std::string_view kANNCheckpointMagic = "BRCHK002";

// Feeds one vector's record into the fingerprint; buf is scratch.
void WriteVectorFingerprint(Sha256& h, std::array<uint8_t, 8>& buf, std::string_view id,
                            std::span<const float> values);
// The fingerprint of a list (sorted here; values narrowed to float32).
std::string VectorSetFingerprint(std::span<const index::Vector> vectors);

// A fingerprint and the number of vectors it covers, with the longest of
// them (the first such in ID order) for the start's dimension limit.
struct StoreFingerprint {
  std::string hex;
  int64_t count = 0;
  size_t widest = 0;
  std::string widest_id;
};
// Through RangeVectorsByID32 (the store must offer kRangeByID32).
Result<StoreFingerprint> FingerprintByVectorWalk(const VectorStore& store);
// Through RangeVectorIDs and GetVectorReadOnly32 (kRangeIDs and
// kReadOnlyGet32). The IDs are gathered first and read after the walk: a
// read inside the walk would take the store's lock a second time on this
// thread.
Result<StoreFingerprint> FingerprintByIDsThenReads(const VectorStore& store);

// Writes "<dir>/ann-checkpoint.bin" through "<dir>/ann-checkpoint.bin.tmp"
// and a rename; dir is created with the directory mode. index must offer
// kSegmentedSnapshot. On failure the temporary file is removed and the
// previous checkpoint stays.
Error WriteANNCheckpointFile(FileSystem& fs, const std::string& dir, const StorageSecurityOptions& security,
                             std::string_view fingerprint, std::span<const IDResolverEntry> entries,
                             const ann::ApproximateIndex& index);

struct ParsedANNCheckpoint {
  std::string fingerprint;
  std::vector<IDResolverEntry> entries;
  std::unique_ptr<ann::SegmentedIndex> index;  // running, mapped from the file; the caller closes it
};
// Checks the whole file (every length against the file's size before
// anything is read or allocated, the order of the entries, the digest) and
// opens its index in place. Structural faults are ErrUnexpectedEOF; file
// errors pass through.
Result<ParsedANNCheckpoint> ParseANNCheckpointBinaryFile(FileSystem& fs, const std::string& path);

// The legacy "ann-checkpoint.json": {"version":1,"fingerprint":...,"ids":
// {id: internal},"index":<the JSON segmented snapshot>}.
struct LegacyANNCheckpoint {
  std::string fingerprint;
  absl::flat_hash_map<std::string, int64_t> ids;
  std::unique_ptr<ann::SegmentedIndex> index;
};
Result<LegacyANNCheckpoint> ParseLegacyANNCheckpoint(std::string_view json);

}  // namespace brindlow::core
