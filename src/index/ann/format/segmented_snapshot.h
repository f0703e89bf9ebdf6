// Saving a whole SegmentedIndex (its sealed segments and its delta) in one
// stream and opening it again.
//
// Forms:
//   "BRSEG002"  compact binary, written by
//               SegmentedIndex::WriteSegmentedCompactBinary; each segment is
//               one "BRANN004" snapshot (snapshot.h), so quantised segments
//               are searched in place from the bytes they were read from;
//   JSON        version 1 (SegmentedIndex::MarshalBinary /
//               UnmarshalSegmentedBinary), each segment a JSON snapshot.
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
// A reader returns a running index that the caller must close, or an error
// after which no index, worker or mapping of its own remains. M,
// EfConstruction and EfSearch of 0 or less are read as unset (the index's
// defaults apply), so an index created without them reads back. Segments with
// nodes of different dimensions, and a quantised delta (it could take no
// insert), are refused; no writer produces either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "index/ann/format/mapped_snapshot.h"
#include "index/ann/segmented/segmented_index.h"

namespace brindlow::ann {

inline const Error ErrSegmentedCompactMagic = Error::New(ErrorCode::kDataLoss, "invalid compact segmented ANN magic");
inline const Error ErrSegmentedCompactHeader = Error::New(ErrorCode::kDataLoss, "invalid compact segmented ANN header");
inline const Error ErrSegmentedCompactDelta = Error::New(ErrorCode::kDataLoss, "invalid compact segmented ANN delta");
inline const Error ErrSegmentedSnapshot = Error::New(ErrorCode::kDataLoss, "invalid segmented ANN snapshot");
inline const Error ErrSegmentedDeltaCount = Error::New(ErrorCode::kDataLoss, "invalid segmented ANN delta count");

using SegmentedIndexResult = brindlow::Result<std::unique_ptr<SegmentedIndex>>;

// Reads "BRSEG002". Quantised segments view data in place and share its
// owner; without an owner their bytes are copied. No compaction is requested.
SegmentedIndexResult UnmarshalSegmentedCompactBinary(const SnapshotView& data);
// The same over bytes the index takes shared ownership of (no copy).
SegmentedIndexResult UnmarshalSegmentedCompactBinary(std::vector<uint8_t> data);

// Maps the file and reads bytes [offset, offset + size) as "BRSEG002". The
// index owns the mapping until its Close; after an error no mapping remains.
// A range outside the file is ErrUnexpectedEOF.
SegmentedIndexResult OpenSegmentedCompactBinaryFileRegion(const std::string& path, int64_t offset, int64_t size);

// Reads the JSON form, then requests a compaction when the index holds at
// least its compaction threshold of sealed segments.
SegmentedIndexResult UnmarshalSegmentedBinary(std::string_view json);

}  // namespace brindlow::ann
