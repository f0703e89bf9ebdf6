// The journal of prebuilt segment applies: one entry per open transaction,
// "<vector path>/prebuilt-ann-transactions/<hex SHA-256 of the segment
// ID>.json", an indented JSON object {"version": 1, "state", "manifest",
// "snapshot_path", "records_path"}. "applying" from before the first change
// until the apply is settled; "published" once the graph serves while its
// catalog entry or ANN checkpoint is not yet durable, so that whoever finds
// it only finishes those and never redoes the apply over later writes.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::core {

inline constexpr std::string_view kPrebuiltStateApplying = "applying";
inline constexpr std::string_view kPrebuiltStatePublished = "published";
inline constexpr std::string_view kPrebuiltJournalDir = "prebuilt-ann-transactions";
inline constexpr std::string_view kPrebuiltCatalogFile = "prebuilt-ann-catalog.json";
inline constexpr std::string_view kPrebuiltIncomingDir = "incoming-ann";
// The committed segments the catalog remembers: enough for a sender's
// retries of any recent transfer, while the file, rewritten at every
// apply, stays bounded. An older segment sent again is refused by the
// index (its vectors are live), not applied twice.
inline constexpr size_t kPrebuiltCatalogSegments = 10000;

struct PrebuiltANNTransaction {
  int64_t version = 1;
  std::string state;
  ann::SegmentManifest manifest;
  std::string snapshot_path;
  std::string records_path;

  // Version 1, a known state, both paths set, then the manifest's own
  // validation (its error unchanged); else ErrInvalidPrebuiltTransaction.
  Error Validate() const;
};

Result<std::string> EncodePrebuiltANNTransaction(const PrebuiltANNTransaction& txn);
// Decodes and validates.
Result<PrebuiltANNTransaction> DecodePrebuiltANNTransaction(std::string_view text);

// Validates, then replaces the entry at path through a synced unique
// temporary (".prebuilt-ann-transaction-*.tmp", 0600) in its directory
// (created as needed), and syncs the directory: an entry that names a
// records file must not outlive it, nor vanish after its removal was
// reported.
Error WritePrebuiltANNTransaction(FileSystem& fs, const std::string& path, const PrebuiltANNTransaction& txn);

// Whether candidate lies strictly inside base, compared lexically (made
// absolute against the working directory and cleaned; links not resolved).
// Empty paths, base itself and anything reached through ".." are outside.
bool PathWithinDirectory(std::string_view base, std::string_view candidate);

}  // namespace brindlow::core
