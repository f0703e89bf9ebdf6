// DiskIDResolver: the persistent ID resolver. It keeps the mapping between
// public IDs and internal IDs in two location tables (disk_location_index.h)
// in one directory instead of in process memory:
//
//   ids.forward.hash / ids.forward.keys   public ID -> {SegmentGeneration =
//                                          internal ID, Compact false,
//                                          RecordOffset 0, RecordLength 1}
//   ids.reverse.hash / ids.reverse.keys   decimal internal ID ("42") ->
//                                          {0, false, offset and length of
//                                          the public ID in the forward key log}
//
// The public ID's bytes are stored once, in the forward key log; key logs are
// never reclaimed, so a reference stays readable after its forward entry is
// deleted and inserted again. The record length 1 is a placeholder: the
// table refuses a zero length.
//
// Rules beyond id_resolver.h: at most `capacity` pairs and internal IDs up to
// kMaxInternalID (else ErrLocationIndexFull). next and count live in memory
// and are derived from the tables at open, so after a restart counting goes
// on above the largest internal ID still mapped. AssignID and RemoveID write
// the mapped tables without syncing them; Close and a rebuild sync them.
// AssignID and RemoveID undo their first write when the second fails.
//
// Tombstones: when a RemoveID brings either table's tombstones to a quarter
// of its capacity, both tables are rebuilt from the pairs (as RestoreEntries
// does), keeping next, so lookups stay short and an internal ID is never
// handed out twice while the resolver lives. When that rebuild fails, every
// later call answers its error until the resolver is reopened.
//
// It offers LookupExternalID and the checkpoint operations, not the merges.
// After Close every call answers ErrDiskIDResolverClosed, except AssignID of
// an empty ID and LookupID of an ID of 0 or less, which are answered first.
//
// Thread-safe: one reader-writer lock, taken before any table's own lock;
// LookupID, LookupExternalID and SnapshotSorted share it. Outside the open's
// validation, no call holds two table locks at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_system.h"
#include "base/result.h"
#include "base/rw_lock.h"
#include "core/storage/disk_location_index.h"
#include "core/storage/id_resolver.h"

namespace brindlow::core {

inline const Error ErrEmptyVectorID = Error::New(ErrorCode::kInvalidArgument, "vector ID must not be empty");
inline const Error ErrDiskIDResolverCapacity =
    Error::New(ErrorCode::kInvalidArgument, "disk ID resolver capacity must be at least 8");
inline const Error ErrDiskIDResolverClosed = Error::New(ErrorCode::kUnavailable, "disk ID resolver is closed");
inline const Error ErrDiskIDResolverKeyReference =
    Error::New(ErrorCode::kInternal, "disk ID resolver key reference is invalid");
inline const Error ErrRestoredDiskIDReference = Error::New(ErrorCode::kInternal, "restored disk ID reference is invalid");

// Damage of the stored pairs.
inline const Error ErrDiskIDResolverCountsDiffer =
    Error::New(ErrorCode::kDataLoss, "disk ID resolver direction counts differ");
inline const Error ErrDiskIDResolverInconsistent = Error::New(ErrorCode::kDataLoss, "disk ID resolver is inconsistent");
inline const Error ErrDiskIDResolverInvalidInternalID =
    Error::New(ErrorCode::kDataLoss, "disk ID resolver contains an invalid internal ID");
inline const Error ErrDiskIDResolverInvalidKeyOffset =
    Error::New(ErrorCode::kDataLoss, "disk ID resolver contains an invalid key offset");
inline const Error ErrDiskIDResolverDirectionsDisagree =
    Error::New(ErrorCode::kDataLoss, "disk ID resolver directions disagree");
inline const Error ErrDiskIDResolverSnapshotCount =
    Error::New(ErrorCode::kDataLoss, "disk ID resolver snapshot count mismatch");

// Pairs given to RestoreEntries.
inline const Error ErrInvalidDiskResolverCheckpointEntry =
    Error::New(ErrorCode::kDataLoss, "invalid disk ID resolver checkpoint entry");
inline const Error ErrDuplicateDiskResolverInternalID =
    Error::New(ErrorCode::kDataLoss, "duplicate internal ID in disk resolver checkpoint");
inline const Error ErrDuplicateDiskResolverPublicID =
    Error::New(ErrorCode::kDataLoss, "duplicate public ID in disk resolver checkpoint");

class DiskIDResolver final : public IDResolverBase {
 public:
  // The file names inside the resolver's directory.
  static constexpr std::string_view kForwardTable = "ids.forward.hash";
  static constexpr std::string_view kForwardKeys = "ids.forward.keys";
  static constexpr std::string_view kReverseTable = "ids.reverse.hash";
  static constexpr std::string_view kReverseKeys = "ids.reverse.keys";

  // Closes the tables if Close was not called (errors dropped).
  ~DiskIDResolver() override;
  DiskIDResolver(const DiskIDResolver&) = delete;
  DiskIDResolver& operator=(const DiskIDResolver&) = delete;

  ResolverCapabilities Capabilities() const override {
    return {ResolverCapability::kExternalLookup, ResolverCapability::kCheckpoint};
  }

  Result<int64_t> AssignID(std::string_view id) override;
  Result<std::optional<std::string>> LookupID(int64_t internal) const override;
  Error RemoveID(std::string_view id) override;
  Result<std::optional<int64_t>> LookupExternalID(std::string_view id) const override;

  // Makes the resolver hold exactly the pairs. When the tables already hold
  // them, nothing is written or synced; otherwise both tables are rebuilt and
  // synced. A failed rebuild leaves both tables empty and the counters as
  // they were.
  Error Restore(const absl::flat_hash_map<std::string, int64_t>& mapping) override;
  Error RestoreEntries(std::span<const IDResolverEntry> entries) override;
  Result<std::vector<IDResolverEntry>> SnapshotSorted() const override;

  // Closes the forward table, then the reverse one; their errors joined.
  Error Close() override;

 private:
  friend Result<std::shared_ptr<DiskIDResolver>> OpenDiskIDResolver(std::string_view directory, uint64_t capacity,
                                                                    FileSystem& fs);
  DiskIDResolver(std::unique_ptr<DiskLocationIndex> forward, std::unique_ptr<DiskLocationIndex> reverse,
                 uint64_t capacity);

  // Cross-checks both directions and derives next_ and count_.
  Error ValidateExisting();
  // The closed or broken answer, if any.
  Error StateErrorLocked() const;
  // Resets both tables and puts the pairs; on a failure both are reset again.
  // Syncs both at the end. *max_internal: the largest internal ID put.
  Error RebuildLocked(std::span<const IDResolverEntry> entries, int64_t* max_internal);
  // Rebuilds from the held pairs when tombstones fill a quarter of a table.
  Error MaybeCompactLocked();

  mutable WriterPreferringMutex mu_;  // a waiting writer holds back new readers
  std::unique_ptr<DiskLocationIndex> forward_;
  std::unique_ptr<DiskLocationIndex> reverse_;
  const uint64_t capacity_;
  int64_t next_ = 0;   // the largest internal ID assigned
  int64_t count_ = 0;  // pairs held
  bool closed_ = false;
  Error broken_;  // a failed tombstone rebuild; answered until reopened
};

// Opens or creates the four files in directory (which must exist), each table
// with capacity, and validates them: "disk ID resolver direction counts
// differ" or "disk ID resolver is inconsistent" when the two directions do
// not describe the same pairs. Every forward slot is read.
Result<std::shared_ptr<DiskIDResolver>> OpenDiskIDResolver(std::string_view directory, uint64_t capacity,
                                                           FileSystem& fs = *FileSystem::Default());

// Whether an error of OpenDiskIDResolver means the files are damaged (a
// table's header, sizes, key log or slots, or pairs that do not agree)
// rather than a setting or a failing system call.
bool IsDiskIDResolverDamage(const Error& err);

// Removes the four files from directory; files that are missing are fine.
Error RemoveDiskIDResolverFiles(std::string_view directory, FileSystem& fs = *FileSystem::Default());

}  // namespace brindlow::core
