// Publication of whole segments built outside the delta: from a batch of
// vectors, or from a prebuilt snapshot received from elsewhere.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "index/ann/format/mapped_snapshot.h"
#include "index/ann/format/snapshot.h"
#include "index/ann/segmented/segmented_index.h"

namespace brindlow::ann {

namespace {

// Nil and non-live input share kInvalidArgument. The other rejections carry kResourceExhausted,
// kAlreadyExists or kFailedPrecondition, so callers can tell the cases apart by code.
const Error kSegmentNil = Error::New(ErrorCode::kInvalidArgument, "prebuilt ANN segment is nil");
const Error kLiveOnly = Error::New(ErrorCode::kInvalidArgument, "prebuilt ANN snapshot must contain live vectors only");

}  // namespace

// Checks that the segment is live-only, within the size limit, free of IDs already live in the
// index, and of the index's dimension. It then seals it and swaps in a copied segment list with it
// appended. The checks and the swap happen under one hold of ingest_mu_ and mu_.
Error SegmentedIndex::PublishPrebuiltSegment(const std::shared_ptr<GraphIndex>& segment) {
  if (!segment) return kSegmentNil;
  const ann::Stats st = segment->Stats();
  if (st.nodes == 0 || st.deleted > 0) return kLiveOnly;
  if (st.nodes > segment_max_nodes_) {
    return Error::New(ErrorCode::kResourceExhausted, fmt::format("prebuilt ANN snapshot has {} nodes; segment limit is {}", st.nodes, segment_max_nodes_));
  }
  // Read before ingest_mu_: the segment's own lock is not held with ours.
  const int64_t segment_dim = segment->dim();
  std::vector<int64_t> ids = segment->NodeIDs();
  // Sorting lets each sealed segment take its slice of IDs by binary search below.
  std::sort(ids.begin(), ids.end());

  std::lock_guard ingest(ingest_mu_);
  std::unique_lock lock(mu_);
  if (closed_ || !delta_) return ErrIndexClosed;

  // Each sealed segment is asked only about the published IDs inside its
  // live range; fresh IDs above every range cost no lookup at all.
  const SegmentList& list = *segments_;
  for (const SealedSegment& s : list.items) {
    // For example, IDs {3, 7, 12, 40} against the range [5, 12] give the slice {7, 12}; a segment
    // with no ID in its range is skipped.
    const auto first = std::lower_bound(ids.begin(), ids.end(), s.min_id);
    const auto last = std::upper_bound(first, ids.end(), s.max_id);
    if (first == last) continue;
    if (auto dup = s.index->FirstLiveID(std::span<const int64_t>(&*first, static_cast<size_t>(last - first)))) {
      return Error::New(ErrorCode::kAlreadyExists, fmt::format("prebuilt ANN snapshot duplicates vector ID {}", *dup));
    }
  }
  // The delta has no ID range here, so all IDs are checked, and only when it holds nodes.
  if (delta_nodes_ > 0) {
    if (auto dup = delta_->FirstLiveID(ids)) {
      return Error::New(ErrorCode::kAlreadyExists, fmt::format("prebuilt ANN snapshot duplicates vector ID {}", *dup));
    }
  }

  // An empty delta reports 0 and imposes no dimension.
  const int64_t delta_dim = delta_nodes_ > 0 ? delta_->dim() : 0;
  if (delta_dim > 0 && delta_dim != segment_dim) {
    return Error::New(ErrorCode::kFailedPrecondition,
        fmt::format("prebuilt ANN dimension {} does not match delta dimension {}", segment_dim, delta_dim));
  }
  // With an empty delta the sealed segments still fix the dimension: a
  // segment of another one would make every later search fail.
  const int64_t index_dim = DimensionLocked();
  if (index_dim > 0 && index_dim != segment_dim) {
    return Error::New(ErrorCode::kFailedPrecondition,
        fmt::format("prebuilt ANN dimension {} does not match index dimension {}", segment_dim, index_dim));
  }

  // A segment already using quantised distances is not quantised again.
  if (options_.quantize_segments && segment->ExactDistances()) {
    if (Error err = segment->Quantize(); !err.ok()) return err;
  }
  if (Error err = segment->CompactAdjacency(); !err.ok()) return err;

  SealedSegment sealed = MakeSealed(segment);
  // The new list copies the current one, so readers holding the old list are unaffected.
  auto next = std::make_shared<SegmentList>(list);
  next->max_id = std::max(next->max_id, sealed.max_id);
  next->items.push_back(std::move(sealed));
  segments_ = std::move(next);
  if (index_dim == 0) dim_.store(segment_dim, std::memory_order_relaxed);
  // The epoch bump makes a compaction that read the list before this publish discard its result at
  // commit.
  mutation_epoch_.fetch_add(1, std::memory_order_relaxed);
  ++segment_epoch_;
  RecountQuantizedLocked();
  RequestCompactionLocked();
  return {};
}

template <typename Item>
Error SegmentedIndex::BuildAndPublish(std::span<const Item> vectors) {
  if (vectors.empty()) return {};
  Options options;
  {
    std::shared_lock lock(mu_);
    options = options_;
  }
  const size_t limit = static_cast<size_t>(segment_max_nodes_);
  // For example, 2500 vectors with a limit of 1000 give segments of 1000, 1000 and 500. A failure
  // in a later chunk leaves earlier chunks published.
  for (size_t start = 0; start < vectors.size(); start += limit) {
    const std::span<const Item> chunk = vectors.subspan(start, std::min(limit, vectors.size() - start));
    // Options as stored, as a compaction builds its segments.
    auto segment = std::make_shared<GraphIndex>(options, static_cast<int64_t>(chunk.size()));
    Error err;
    for (const Item& v : chunk) {
      if constexpr (std::is_same_v<Item, BatchVector32>) {
        err = segment->AddVector32(v.id, v.values);
      } else {
        err = segment->AddVector(v.id, v.values);
      }
      if (!err.ok()) break;
    }
    // A chunk is published only if every add succeeded, and on either failure it is closed before
    // the error returns.
    if (err.ok()) err = PublishPrebuiltSegment(segment);
    if (!err.ok()) {
      (void)segment->Close();
      return err;
    }
  }
  return {};
}

Error SegmentedIndex::BuildAndPublishBatch(std::span<const BatchVector> vectors) { return BuildAndPublish(vectors); }

Error SegmentedIndex::BuildAndPublishBatch32(std::span<const BatchVector32> vectors) {
  return BuildAndPublish(vectors);
}

Error SegmentedIndex::PublishPrebuiltSnapshot(std::vector<uint8_t> bytes) {
  // Decoding errors are returned as DecodePrebuiltSnapshot gives them, without added context.
  GraphIndexResult decoded = DecodePrebuiltSnapshot(std::move(bytes));
  if (!decoded.ok()) return decoded.error();
  std::shared_ptr<GraphIndex> segment = std::move(decoded).value();
  return PublishPrebuiltSegment(segment);
}

}  // namespace brindlow::ann
