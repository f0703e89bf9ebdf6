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
// IDResolver is the whole role; Capabilities() says which optional operations
// a resolver offers. A resolver derives from IDResolverBase, which answers
// the optional operations it does not override with an error of code
// kUnimplemented ("id resolver: <operation> not offered"). Callers and
// wrappers keep the rule of base/capabilities.h.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/capabilities.h"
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

// The optional operations of a resolver.
enum class ResolverCapability : uint8_t {
  kExternalLookup,  // LookupExternalID
  kCheckpoint,      // Restore, RestoreEntries, SnapshotSorted
  kMerge,           // MergeIDMappings, MergeIDMappingsTracked
};
using ResolverCapabilities = CapabilitySet<ResolverCapability>;

class IDResolver {
 public:
  virtual ~IDResolver() = default;

  // Which optional operations the resolver offers.
  virtual ResolverCapabilities Capabilities() const = 0;

  // The internal ID of id, assigning the next one when id is not held.
  virtual Result<int64_t> AssignID(std::string_view id) = 0;
  // The public ID holding internal, if any.
  virtual Result<std::optional<std::string>> LookupID(int64_t internal) const = 0;
  // Forgets id; an ID that is not held is ignored.
  virtual Error RemoveID(std::string_view id) = 0;

  // Public to internal without assigning.
  virtual Result<std::optional<int64_t>> LookupExternalID(std::string_view id) const = 0;

  // Merges a window of pairs, all or nothing.
  virtual Error MergeIDMappings(std::span<const IDMappingEntry> entries) = 0;
  // As MergeIDMappings, returning the public IDs that were new, in window
  // order (empty when nothing was new), so a caller can undo them.
  virtual Result<std::vector<std::string>> MergeIDMappingsTracked(std::span<const IDMappingEntry> entries) = 0;

  // Save and restore of the whole mapping, for checkpoints and exports.
  // Replaces the whole mapping with the pairs of the map; see RestoreEntries.
  virtual Error Restore(const absl::flat_hash_map<std::string, int64_t>& mapping) = 0;
  // Replaces the whole mapping; the counter becomes the largest internal ID.
  // An invalid entry or a repeated internal ID fails: the memory resolver
  // then keeps its mapping, the disk resolver is left empty.
  virtual Error RestoreEntries(std::span<const IDResolverEntry> entries) = 0;
  // Every pair, sorted by public ID in ascending byte order.
  virtual Result<std::vector<IDResolverEntry>> SnapshotSorted() const = 0;

  // Releases files. Closing twice is harmless.
  virtual Error Close() = 0;
};

// The answers of a resolver that offers none of the optional operations.
class IDResolverBase : public IDResolver {
 public:
  ResolverCapabilities Capabilities() const override { return {}; }

  Result<std::optional<int64_t>> LookupExternalID(std::string_view id) const override;
  Error MergeIDMappings(std::span<const IDMappingEntry> entries) override;
  Result<std::vector<std::string>> MergeIDMappingsTracked(std::span<const IDMappingEntry> entries) override;
  Error Restore(const absl::flat_hash_map<std::string, int64_t>& mapping) override;
  Error RestoreEntries(std::span<const IDResolverEntry> entries) override;
  Result<std::vector<IDResolverEntry>> SnapshotSorted() const override;
  // Success: nothing to release.
  Error Close() override { return {}; }
};

}  // namespace brindlow::core
