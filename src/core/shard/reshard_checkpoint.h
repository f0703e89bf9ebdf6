// ReshardCheckpoint: how far one copy stream of a migration between shard
// layouts has come, kept in a small JSON file so an interrupted migration
// resumes where it stood.
//
// File form: one JSON object indented by two spaces, the keys in the order
// of the fields below, "cursor" left out when empty, no newline after the
// closing brace; "updated_at" is RFC 3339 in UTC ("Z") with the fraction
// written only as far as it is not zero. Reading ignores keys the record
// does not name and leaves missing ones at zero for Validate to judge.
//
// A save writes a hidden unique temporary (".reshard-checkpoint-*.tmp",
// mode 0600) in the record's directory, flushes it and renames it over the
// record, so a reader sees the old or the new record whole and a failed save
// leaves the old one and no temporary behind. No lock: of two saves to one
// path the last rename wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::core {

inline const Error ErrInvalidReshardCheckpointIdentity =
    Error::New(ErrorCode::kInvalidArgument, "invalid reshard checkpoint identity");
// Carries the state quoted: "invalid reshard checkpoint state \"done\"".
inline const Error ErrInvalidReshardCheckpointState =
    Error::New(ErrorCode::kInvalidArgument, "invalid reshard checkpoint state");

inline constexpr std::string_view kReshardStateCopying = "copying";
inline constexpr std::string_view kReshardStateDraining = "draining";
inline constexpr std::string_view kReshardStateComplete = "complete";

struct ReshardCheckpoint {
  int64_t version = 0;             // must be 1 (a save turns 0 into 1)
  std::string migration_id;        // names the copy stream; not empty (not trimmed)
  uint64_t source_generation = 0;  // generation of the source layout
  int64_t target_shard = 0;        // 0 or more
  std::string cursor;              // listing cursor to resume after
  uint64_t applied_wal = 0;        // delta-log offset up to which changes were applied
  uint64_t vectors_copied = 0;
  std::string state;               // "copying", "draining" or "complete"
  ann::Timestamp updated_at;       // zero time: stamped by the save

  // Identity first (version, migration ID, target shard), then the state.
  Error Validate() const;

  friend bool operator==(const ReshardCheckpoint&, const ReshardCheckpoint&) = default;
};

// The file's bytes for a record as it stands (no defaults filled in).
Result<std::string> EncodeReshardCheckpoint(const ReshardCheckpoint& checkpoint);
// Decodes without validating.
Result<ReshardCheckpoint> DecodeReshardCheckpoint(std::string_view text);

// Fills in version 1 and the current UTC time where unset (a time already
// set is kept, converted to UTC), validates, creates the directory (0755)
// with its parents and replaces the file atomically. Errors come back as
// they arose.
Error SaveReshardCheckpoint(const std::string& path, ReshardCheckpoint checkpoint,
                            FileSystem* fs = FileSystem::Default());

// Reads, decodes and validates; a missing or unreadable file, bad JSON or an
// invalid record is the error, with no record.
Result<ReshardCheckpoint> LoadReshardCheckpoint(const std::string& path, FileSystem* fs = FileSystem::Default());

}  // namespace brindlow::core
