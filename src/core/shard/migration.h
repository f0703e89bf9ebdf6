// Migration between shard layouts: MigrateTo copies every vector of one
// ShardedService (the source, which keeps serving) into another, already
// opened layout (the target), keeping IDs, values and metadata.
//
// Order of MigrateTo: the prebuilt rendezvous reshard (prebuilt_reshard.h),
// which takes over only layouts that qualify; then, when a checkpoint
// directory is set or the target is empty, the copy: the native float32
// copy (a local source shard's store streamed into the target shards'
// float32 ingest, then the source's delta log replayed) or, where the
// layouts do not allow it, the paged copy through the listing; last, up to
// four comparison attempts that walk both layouts page by page in ID order,
// write what the target lacks or holds differently and delete what it holds
// that the source does not (only where every source shard reports a failed
// page read, so an unreadable shard is never taken for an emptied one).
//
// Equal counts after the copy end the migration only when they prove it:
// the native copy ran from the start (no source resumed from a record),
// every source's delta catch-up covered the copy and ended on two stable
// reads, and no source holds metadata (which delta records do not carry).
// In every other case the comparison runs, so a change the copy missed is
// still found.
//
// Both copies write before they save their records, so after an
// interruption the target may already hold what the next run writes again.
// With a checkpoint directory the first window (native) or page (paged) of
// every run therefore writes idempotently: an ID the target holds with the
// same checksum is skipped, one held with other contents is replaced
// (deleted, then added). A native run resumed from a record writes so
// throughout (its source's order may have shifted meanwhile), and so does a
// paged copy that starts afresh over a completed record.
//
// Settings are read from the environment at every call (not trimmed; an
// unparsable, zero or negative number means the default):
//   BRINDLOW_RESHARD_CHECKPOINT_DIR          records "reshard-checkpoint.json"
//                                            and "native-source-%d.json"
//   BRINDLOW_RESHARD_MIGRATION_PARALLELISM   target shards per paged flush
//   BRINDLOW_RESHARD_SOURCE_PARALLELISM      source shards copied at once (1)
//   BRINDLOW_RESHARD_NATIVE_WINDOW           vectors per target batch (20000)
//   BRINDLOW_RESHARD_STAGED                  "1": delta upserts staged
//   BRINDLOW_RESHARD_TRACE                   "1": a line per delta pass
//   BRINDLOW_RESHARD_FAIL_AFTER_VECTORS      stop a source at a window flush
//                                            once that many were read
//
// Threads: the paged copy reads on the caller and writes each flush through
// the target's bounded fan-out; the native copy runs up to the source width
// of source tasks, and each delta pass applies at most 4 target shards at
// once. All of them are joined before the call returns. Nothing written to
// the target is rolled back on failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/service/vector_service.h"
#include "core/shard/sharded_service.h"
#include "index/vector.h"

namespace brindlow::core {

inline const Error ErrMigrationLayoutsRequired =
    Error::New(ErrorCode::kInvalidArgument, "source and target shard layouts are required");
inline const Error ErrMigrationDidNotConverge =
    Error::New(ErrorCode::kUnavailable, "migration did not converge while source was changing");
// The layouts do not allow the native copy; the paged copy takes over.
inline const Error ErrNativeMigrationUnsupported =
    Error::New(ErrorCode::kUnimplemented, "native float32 migration unsupported");
inline const Error ErrStagedMigrationNeedsLocalDestination =
    Error::New(ErrorCode::kFailedPrecondition, "staged native migration requires a local service destination");
// Carries the count: "injected reshard interruption after 40000 vectors".
inline const Error ErrInjectedReshardInterruption =
    Error::New(ErrorCode::kCanceled, "injected reshard interruption");

inline constexpr std::string_view kReshardCheckpointDirEnv = "BRINDLOW_RESHARD_CHECKPOINT_DIR";
inline constexpr std::string_view kReshardMigrationParallelismEnv = "BRINDLOW_RESHARD_MIGRATION_PARALLELISM";
inline constexpr std::string_view kReshardSourceParallelismEnv = "BRINDLOW_RESHARD_SOURCE_PARALLELISM";
inline constexpr std::string_view kReshardNativeWindowEnv = "BRINDLOW_RESHARD_NATIVE_WINDOW";
inline constexpr std::string_view kReshardStagedEnv = "BRINDLOW_RESHARD_STAGED";
inline constexpr std::string_view kReshardTraceEnv = "BRINDLOW_RESHARD_TRACE";
inline constexpr std::string_view kReshardFailAfterVectorsEnv = "BRINDLOW_RESHARD_FAIL_AFTER_VECTORS";

inline constexpr std::string_view kPagedCheckpointFile = "reshard-checkpoint.json";
inline constexpr std::string_view kPagedMigrationID = "paged-reshard";
// Page of the paged copy and of the comparison, and the chunk a paged flush
// writes per target shard.
inline constexpr int64_t kMigrationPageSize = 10000;
inline constexpr int64_t kCountPageSize = 1024;
inline constexpr int kComparisonAttempts = 4;
inline constexpr int64_t kDefaultNativeWindow = 20000;
inline constexpr int kMaxDeltaPasses = 4;
inline constexpr int kStableDeltaReads = 2;
inline constexpr int64_t kDeltaApplyWidth = 4;

// How a migration waits between the passes and rounds of the prebuilt
// reshard's drain; unset: the calling thread sleeps. Tests put a recorder
// in its place so that the paths that never converge run at once.
struct MigrationOptions {
  std::function<void(std::chrono::milliseconds)> sleep;
};

// What a copy did, for MigrateTo to judge whether equal counts prove it.
struct MigrationCopyReport {
  bool native = false;     // the native copy ran (no fall-back to the paged copy)
  bool resumed = false;    // some source continued from a saved record
  bool caught_up = false;  // every source's delta catch-up ran and ended on stable reads
};

Error MigrateTo(ShardedService* source, ShardedService* target, const MigrationOptions& options = {});

// The native copy, falling back to the paged copy when the layouts do not
// allow it. report (optional) says which ran and how.
Error MigratePaged(ShardedService& source, ShardedService& target, MigrationCopyReport* report = nullptr);

// The native copy alone; ErrNativeMigrationUnsupported (matched by
// identity) when the layouts do not allow it, before anything is written.
Error MigratePaged32(ShardedService& source, ShardedService& target, MigrationCopyReport* report = nullptr);

// The comparison attempts alone.
Error MigrateByComparison(ShardedService& source, ShardedService& target);

// A vector with metadata goes to its target shard's AddVectorWithMetadata
// when offered; the rest to the layout's AddVectors. Empty: success.
Error AddVectorsPreservingMetadata(ShardedService& target, const std::vector<index::Vector>& vectors);
// The same for one shard: the rest to the shard's AddVectors.
Error AddVectorsToShardPreservingMetadata(VectorService& shard, const std::vector<index::Vector>& vectors);

// The sum of the shards' VectorCount when every shard offers it and says it
// is authoritative, else CountVectorsCheckedPaged. A failure gives no count.
Result<int64_t> CountVectorsChecked(ShardedService& layout);
// Pages of IDs through the layout's checked listing, strays left out.
Result<int64_t> CountVectorsCheckedPaged(ShardedService& layout);
// CountVectorsChecked with a failure read as 0.
int64_t CountVectors(ShardedService& layout);

// requested, lowered for every shard that caps its listing pages at m to
// at most max(m - 1, 1): a layout asks each shard for one entry more.
int64_t MigrationPageLimit(const ShardedService& layout, int64_t requested);

// migrate(i) for every source index below sources, at most parallelism at
// once (0 or less: 1; never more than sources), each on a task of its own;
// the errors joined in the order they arose. Every task is joined first.
Error RunNativeMigrationSources(size_t sources, int64_t parallelism, const std::function<Error(size_t)>& migrate);

}  // namespace brindlow::core
