// The sending side of a prebuilt segment: a partition (a repeatable record
// stream) moves into one destination shard together with a graph index
// built at the internal IDs the destination reserved for it, so the
// destination does not rebuild its approximate index.
#pragma once

#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "core/service/prebuilt_ann_records.h"
#include "core/service/shard_transfer.h"
#include "index/ann/ann_types.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::core {

// The source yielded no record; the destination was not called.
inline const Error ErrEmptyPrebuiltANNPartition =
    Error::New(ErrorCode::kFailedPrecondition, "prebuilt ANN partition is empty");

// Moves source into destination and returns the applied segment's manifest.
// A destination offering kPrebuiltBuilder gets the records to build on its
// side first; one declining with ErrDestinationPrebuiltBuildUnsupported, or
// one without the builder, gets the sender's steps: reserve the IDs, build
// the graph at them, write "<dir>/<segment_id>.snapshot", upload it and
// apply it with the records carrying their reserved IDs. The source is read
// at least three times and must yield the same records each time. The
// snapshot file is removed from dir when the call returns, whatever the
// outcome; a failed transfer is not undone otherwise (what a destination
// keeps of a failed apply is its own rule).
//
// A stop requested on stop ends the transfer with ErrCanceled before the
// destination applies anything: it is seen at every record the passes read
// and between chunks of the graph's build, which are then smaller (a
// build's chunk links without a pause); an apply that has read its records
// runs to its end.
Result<ann::SegmentManifest> TransferPrebuiltANNPartition(const std::string& dir, const std::string& segment_id,
                                                          const std::string& metric, const ann::Options& options,
                                                          const PrebuiltANNReplay& source, ShardTransfer& destination,
                                                          std::stop_token stop = {});

}  // namespace brindlow::core
