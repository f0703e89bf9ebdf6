// The two forms of a whole segmented index (its sealed segments and its
// delta) in one stream. The codecs here work on SegmentedSnapshotParts, the
// plain description of such an index; the segmented index
// (segmented/segmented_index.h) describes itself to the writers and builds
// itself from what the readers return.
//
// Forms:
//   "BRSEG002"  compact binary; each segment is one "BRANN004" snapshot
//               (snapshot.h), so quantised segments are searched in place
//               from the bytes they were read from;
//   JSON        version 1, each segment a JSON snapshot.
//
// "BRSEG002" layout, little-endian 64-bit words, written unsigned and read
// signed:
//   0   magic "BRSEG002"
//   8   M, EfConstruction, EfSearch, Seed, SegmentMaxNodes, DeltaNodes,
//       SegmentCount
//   64  SegmentCount times: size s (u64), then s bytes of a sealed segment,
//       oldest first; then the delta the same way. Nothing after it.
// The compact form keeps neither the flags (QuantizeSegments, SegmentRouting,
// DiversifiedPruning) nor the metric: a reader returns an index with the
// flags off computing "l2", and its owner re-applies them. The JSON form
// keeps every option.
//
// A reader returns parts whose segments the caller must close, or an error
// after which no segment or mapping of its own remains. M,
// EfConstruction and EfSearch of 0 or less are read as unset (the index's
// defaults apply), so an index created without them reads back. Segments with
// nodes of different dimensions, and a quantised delta (it could take no
// insert), are refused; no writer produces either.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "index/ann/ann_types.h"
#include "index/ann/byte_sink.h"
#include "index/ann/format/mapped_snapshot.h"
#include "index/ann/graph/graph_index.h"

namespace brindlow::ann {

inline const Error ErrSegmentedCompactMagic = Error::New(ErrorCode::kDataLoss, "invalid compact segmented ANN magic");
inline const Error ErrSegmentedCompactHeader = Error::New(ErrorCode::kDataLoss, "invalid compact segmented ANN header");
inline const Error ErrSegmentedCompactDelta = Error::New(ErrorCode::kDataLoss, "invalid compact segmented ANN delta");
inline const Error ErrSegmentedSnapshot = Error::New(ErrorCode::kDataLoss, "invalid segmented ANN snapshot");
inline const Error ErrSegmentedDeltaCount = Error::New(ErrorCode::kDataLoss, "invalid segmented ANN delta count");

// A segmented index as the snapshot forms see it.
struct SegmentedSnapshotParts {
  Options options;
  int64_t segment_max_nodes = 0;
  int64_t delta_nodes = 0;
  std::vector<std::shared_ptr<GraphIndex>> sealed;  // oldest first
  std::shared_ptr<GraphIndex> delta;
  // Readers only: the common dimension of the segments with nodes (0 when
  // none has any).
  int64_t dimension = 0;
};
using SegmentedPartsResult = brindlow::Result<SegmentedSnapshotParts>;

// Streams parts (delta set) as "BRSEG002" to w: (bytes w accepted, error).
WriteOutcome WriteSegmentedCompactBinary(const SegmentedSnapshotParts& parts, ByteSink& w);
// The size of the "BRSEG002" form of these segments (sealed ones and the
// delta) as they are now; a hint for buffers only.
uint64_t SegmentedCompactBinarySizeHint(std::span<const std::shared_ptr<GraphIndex>> segments);
// The JSON form of parts (delta set), version 1.
brindlow::Result<std::string> MarshalSegmentedBinary(const SegmentedSnapshotParts& parts);

// Reads "BRSEG002". Quantised segments view data in place and share its
// owner; without an owner their bytes are copied.
SegmentedPartsResult ReadSegmentedCompactBinary(const SnapshotView& data);
// Reads the JSON form; it keeps every option.
SegmentedPartsResult ReadSegmentedBinary(std::string_view json);

}  // namespace brindlow::ann
