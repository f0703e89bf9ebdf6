// The prebuilt rendezvous reshard: the first way MigrateTo tries. Between
// two "rendezvous-v1" layouts whose shards offer the prebuilt operations,
// vectors move with their graph index instead of being inserted one by one:
// each target shard receives prebuilt partitions cut from the sources'
// sealed segments (a remote source's whole state export, in jobs, through
// per-target queues), the mutable tails vector by vector, and then the
// changes the sources logged meanwhile, replayed from their delta logs
// until the logs stand still and both layouts count the same vectors.
//
// Only what the source layout owns moves: a stray (the copy an earlier
// reshard left on a reused shard) is passed over in the segments, the tail,
// the export and the drain. A partition's records are those live at its
// first read, the same at every read of its transfer; what changes after
// reaches the target through the drain.
//
// A partition's segment ID depends on the target layout, the source index,
// the segment position and the target index only, so a run repeated after
// a failure sends the same IDs. A target shard of its own (on no source's
// data node) that holds vectors already leaves the layouts to the
// comparison, which also takes out what the source deleted since; a
// destination that holds a partition's upload or some of its vectors under
// other content (left by a failed run) takes that partition as ordinary
// writes.
//
// Settings, read at every call (not trimmed; an unparsable, zero or
// negative number means the default):
//   BRINDLOW_RESHARD_SOURCE_PARALLELISM   versioned sources moved at once
//                                         (at most the sources; default
//                                         min(sources, 4))
//   BRINDLOW_RESHARD_TARGET_QUEUE_DEPTH   jobs waiting per target (4, at most 32)
//   BRINDLOW_RESHARD_TARGET_WORKERS       transfer workers per target (1, at most 4)
//   BRINDLOW_RESHARD_STAGED               "1": drain upserts published as
//                                         staged segments (local targets only)
//   BRINDLOW_RESHARD_TRACE                "1": "RESHARD_DELTA" and
//                                         "RESHARD_VERSIONED" lines on stdout
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/service/prebuilt_ann_records.h"
#include "core/service/vector_service.h"
#include "core/shard/migration.h"
#include "core/shard/sharded_service.h"

namespace brindlow::core {

inline const Error ErrPrebuiltSourceNoOffset =
    Error::New(ErrorCode::kUnimplemented, "prebuilt ANN source does not expose a delta offset");
inline const Error ErrPrebuiltReplayFilterArgs =
    Error::New(ErrorCode::kInvalidArgument, "prebuilt ANN source and filter are required");
inline const Error ErrReshardNoStableCutover =
    Error::New(ErrorCode::kUnavailable, "prebuilt reshard delta WAL did not reach a stable cutover offset");
// Carries the two counts: "prebuilt reshard cardinality did not converge:
// source=10 target=9".
inline const Error ErrReshardCardinality =
    Error::New(ErrorCode::kUnavailable, "prebuilt reshard cardinality did not converge");
// Carries the source: delta records hold no metadata, so metadata written
// while the reshard ran would be lost in the target.
inline const Error ErrReshardMetadataWritten =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt reshard source holds metadata written during the reshard");
// Carries the target index.
inline const Error ErrStagedDeltaNotLocal =
    Error::New(ErrorCode::kFailedPrecondition, "staged delta publication target is not a local service");
inline const Error ErrVersionedExportMissingBegin =
    Error::New(ErrorCode::kInvalidArgument, "versioned ANN export missing begin frame");
// Carries the source index.
inline const Error ErrVersionedExportNoBegin =
    Error::New(ErrorCode::kInvalidArgument, "versioned ANN export returned no begin frame");
// Carries the source index and the ID.
inline const Error ErrVersionedConflictingDuplicate =
    Error::New(ErrorCode::kFailedPrecondition, "versioned ANN source has conflicting duplicate vector");

// Whether two shards are on one data node: the same shard object, or both
// offering an identity, the left one's non-empty and the right one's equal
// to it. A local Service offers none, so two local shards are on one node
// only when they are one Service.
bool SameDataNode(VectorService& left, VectorService& right);
// Whether some source shard and some target shard are on one data node.
bool LayoutsShareDataNodes(const ShardedService& source, const ShardedService& target);
// CurrentDeltaOffsetChecked when the shard's transfer role offers it, else
// CurrentDeltaOffset when the shard offers delta replay, else
// ErrPrebuiltSourceNoOffset.
Result<uint64_t> MigrationSourceOffset(VectorService& source);
// Writes one vector so that the destination holds exactly id with values
// and no metadata: nothing when it does already, else the held copy (if
// any) is deleted and the vector added.
Error ApplyReshardVector(VectorService& destination, const std::string& id, const std::vector<double>& values);
// A replay of source's records whose ID include accepts; running it without
// either fails with ErrPrebuiltReplayFilterArgs.
PrebuiltANNReplay FilterPrebuiltANNReplay(PrebuiltANNReplay source, std::function<bool(std::string_view id)> include);

// Moves source into target as a prebuilt reshard. Nothing when the layouts
// or shards do not qualify (nothing written, MigrateTo goes on); otherwise
// the migration's result, success or the error that ended it.
std::optional<Error> MigratePrebuiltRendezvous(ShardedService& source, ShardedService& target,
                                               const MigrationOptions& options = {});

}  // namespace brindlow::core
