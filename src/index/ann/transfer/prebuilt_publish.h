// Publication of a prebuilt snapshot file that arrived with its manifest,
// into any approximate index that offers kPrebuiltPublish.
//
// The file is mapped once and exactly the mapped bytes are verified against
// the manifest (size, then SHA-256) and decoded, so a file replaced between
// a check by path and a second open cannot slip in unverified; the decoded
// segment must then be the one the manifest describes (node count,
// dimension, ID range) and hold finite values only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "index/ann/approximate_index.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::ann {

// A segment from outside whose vectors hold a NaN or an infinity: refused
// before anything of it is published, as the vector API refuses such
// values.
inline const Error ErrPrebuiltValuesNotFinite =
    Error::New(ErrorCode::kInvalidArgument, "prebuilt snapshot values must be finite");

// ErrPrebuiltValuesNotFinite when a live vector of segment holds a value
// that is not finite. The file functions below check it themselves.
Error CheckPrebuiltValuesFinite(const GraphIndex& segment);

// Checks the file against its manifest, opens it (a quantised snapshot
// stays mapped from the file) and publishes it into index
// (ApproximateIndex::PublishPrebuiltSegment).
Error PublishPrebuiltSnapshotFile(ApproximateIndex& index, const std::string& path, const SegmentManifest& manifest);

// The IDs of a prebuilt snapshot file, ascending, after checking the file
// against its manifest and its nodes against the manifest's count (all
// live). Used to map every ID of a file to a stored vector before it is
// published or applied.
brindlow::Result<std::vector<int64_t>> PrebuiltSnapshotIDsFromFile(const std::string& path,
                                                                   const SegmentManifest& manifest);

// The segment of a prebuilt snapshot file, checked against its manifest
// and its nodes against the manifest's count (all live), verified and
// decoded once: a caller that checks the IDs before publishing publishes
// this same segment (ApproximateIndex::PublishPrebuiltSegment) instead of
// opening the file a second time.
brindlow::Result<std::shared_ptr<GraphIndex>> OpenPrebuiltSnapshotFile(const std::string& path,
                                                                      const SegmentManifest& manifest);

}  // namespace brindlow::ann
