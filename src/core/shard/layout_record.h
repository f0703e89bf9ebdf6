// The shard layout a data directory was written with. A layout of local
// shards puts its shard directories ("shard-%04d") under one or more data
// directories and records itself in each as "shard-layout.json"; data
// written under one layout is found only under that layout (another count,
// routing or shard ID list looks for IDs on the wrong shards), so a layout
// refuses to open over a directory that holds another one, and an unsharded
// service refuses one that holds shard directories. Data moves between
// layouts by migration into a new directory, never by changing the
// configuration.
//
// The data directories, per store kind: a persistent store (file, segment)
// keeps its vectors under the vector path ("./data/vectors" when blank) and
// its metadata beside the snapshot and WAL paths, so all three directories
// count; the memory store keeps everything in its snapshot and WAL, so
// their directories count. A memory store with neither keeps nothing
// across a restart and has no data directory.
//
// A directory from before the record (shard directories, no record) is
// adopted, and recorded, when its shard directories fit the configured
// count: none above the last configured shard, and that one present. The
// routing of such a directory cannot be read back; the count is what is
// checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/service/shard.h"
#include "core/shard/sharded_service.h"

namespace brindlow::core {

inline constexpr std::string_view kShardLayoutFile = "shard-layout.json";

// Identity of every refusal below; the text names the directory, what it
// holds (and the record that says so), what the configuration asks for and
// the settings, with their variables, that would serve it.
inline const Error ErrShardLayoutMismatch =
    Error::New(ErrorCode::kFailedPrecondition, "data directory holds another shard layout");

struct ShardLayoutShape {
  int64_t shard_count = 0;
  ShardRouting routing = ShardRouting::kModulo;
  std::vector<std::string> shard_ids;  // rendezvous-v1 only, one per shard
};

// "3 shards routed by modulo-v1", "2 shards routed by rendezvous-v1 over
// [a, b]".
std::string DescribeShardLayout(const ShardLayoutShape& layout);
std::string_view ShardRoutingName(ShardRouting routing);

// The data directories of a service or layout built from opts, the first
// the one a layout keeps its other files in (the vector path of a
// persistent store, else the WAL's directory, else the snapshot's).
std::vector<std::string> ShardLayoutDirs(const ServiceOptions& opts);

// Before a layout's shards open: every data directory holds this layout's
// record, a layout from before the record that fits it, or nothing of
// another layout or of an unsharded service (its snapshot, WAL, metadata
// sidecar or store files at the unsharded paths).
Error CheckShardLayout(const ServiceOptions& opts, const ShardLayoutShape& want);
// After they opened: the record, written atomically where it is missing.
Error RecordShardLayout(const ServiceOptions& opts, const ShardLayoutShape& layout);
// Before an unsharded service opens: no data directory holds a layout's
// record or shard directories.
Error CheckUnshardedDataDirs(const ServiceOptions& opts);

// What a service or layout built from opts keeps on disk, for
// TightenStorageModes: the vector path whole (a persistent store's, or the
// ID index's); in the WAL's and the snapshot's directories the directory
// itself, its lock file, the WAL, the snapshot and its metadata sidecar
// (each with its ".tmp" form), the layout record and its ".tmp", the batch
// intents whole and every shard directory whole. Nothing else in those
// directories.
Result<std::vector<OwnedPath>> OwnedStoragePaths(const ServiceOptions& opts);

}  // namespace brindlow::core
