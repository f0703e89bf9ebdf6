// IDResolver: the two-way mapping between public string IDs and the dense
// integer internal IDs that the approximate indexes work on.
//
// Internal-ID rules shared by every resolver:
// - Internal IDs are handed out counting up from 1. Removing a public ID never
//   lowers the counter, so an internal ID is not handed out twice while the
//   resolver lives.
// - A resolver rebuilt from saved pairs continues above the largest internal
//   ID it holds.
// - Every pair entering from outside (checkpoint entries, mapping windows)
//   needs a non-empty public ID and an internal ID in 1..kMaxInternalID.
// - 0 and negative numbers never name a vector; looking them up finds nothing.
//
// Optional capabilities are discovered with dynamic_cast, as for the stores.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/error.h"
#include "base/result.h"

namespace brindlow::core {

// The largest internal ID a saved or merged pair may carry (2^31 - 1).
inline constexpr int64_t kMaxInternalID = 2147483647;

inline const Error ErrInvalidResolverCheckpointEntry = Error::New(ErrorCode::kDataLoss, "invalid ID resolver checkpoint entry");
inline const Error ErrDuplicateResolverCheckpointInternalID =
    Error::New(ErrorCode::kDataLoss, "duplicate internal ID in resolver checkpoint");
inline const Error ErrInvalidIDMappingEntry = Error::New(ErrorCode::kInvalidArgument, "invalid ID mapping entry");
inline const Error ErrDuplicateExternalIDInWindow = Error::New(ErrorCode::kInvalidArgument, "duplicate external ID in mapping window");
inline const Error ErrDuplicateInternalIDInWindow = Error::New(ErrorCode::kInvalidArgument, "duplicate internal ID in mapping window");
inline const Error ErrExternalIDMapsElsewhere = Error::New(ErrorCode::kAlreadyExists, "external ID maps to a different internal ID");
inline const Error ErrInternalIDMapsElsewhere = Error::New(ErrorCode::kAlreadyExists, "internal ID maps to a different external ID");

// One pair of a mapping window exchanged between shards.
struct IDMappingEntry {
  std::string id;
  int64_t internal_id = 0;
};

// One pair of a resolver checkpoint. Lists of them are sorted by public ID in
// ascending byte order.
struct IDResolverEntry {
  std::string id;
  int64_t internal_id = 0;

  friend bool operator==(const IDResolverEntry&, const IDResolverEntry&) = default;
};

class IDResolver {
 public:
  virtual ~IDResolver() = default;

  // The internal ID of id, assigning the next one when id is not held.
  virtual int64_t Assign(std::string_view id) = 0;
  // The public ID holding internal, if any.
  virtual std::optional<std::string> Lookup(int64_t internal) const = 0;
  // Forgets id; an ID that is not held is ignored.
  virtual void Remove(std::string_view id) = 0;
};

// ---- Optional capabilities -------------------------------------------------

// The same three operations with errors (a resolver on disk can fail). When a
// resolver offers this, callers use it so its errors reach them.
class ErrorAwareIDResolver {
 public:
  virtual ~ErrorAwareIDResolver() = default;
  virtual Result<int64_t> AssignID(std::string_view id) = 0;
  virtual Result<std::optional<std::string>> LookupID(int64_t internal) const = 0;
  virtual Error RemoveID(std::string_view id) = 0;
};

// Public to internal without assigning.
class ExternalIDLookupResolver {
 public:
  virtual ~ExternalIDLookupResolver() = default;
  virtual Result<std::optional<int64_t>> LookupExternalID(std::string_view id) const = 0;
};

// Merges a window of pairs, all or nothing.
class MergeIDMappingResolver {
 public:
  virtual ~MergeIDMappingResolver() = default;
  virtual Error MergeIDMappings(std::span<const IDMappingEntry> entries) = 0;
};

// As MergeIDMappingResolver, returning the public IDs that were new, in window
// order (empty when nothing was new), so a caller can undo them.
class TrackedMergeIDMappingResolver {
 public:
  virtual ~TrackedMergeIDMappingResolver() = default;
  virtual Result<std::vector<std::string>> MergeIDMappingsTracked(std::span<const IDMappingEntry> entries) = 0;
};

// Save and restore of the whole mapping, for checkpoints and exports.
class CheckpointIDResolver {
 public:
  virtual ~CheckpointIDResolver() = default;
  // Replaces the whole mapping with the pairs of the map; see RestoreEntries.
  virtual Error Restore(const absl::flat_hash_map<std::string, int64_t>& mapping) = 0;
  // Replaces the whole mapping; the counter becomes the largest internal ID.
  // An invalid entry or a repeated internal ID fails and changes nothing.
  virtual Error RestoreEntries(std::span<const IDResolverEntry> entries) = 0;
  // Every pair, sorted by public ID in ascending byte order.
  virtual std::vector<IDResolverEntry> SnapshotSorted() const = 0;
};

// CheckpointIDResolver whose snapshot can fail; checkpoint saves prefer it.
class ErrorAwareCheckpointIDResolver : public CheckpointIDResolver {
 public:
  virtual Result<std::vector<IDResolverEntry>> SnapshotSortedE() const = 0;
};

}  // namespace brindlow::core
