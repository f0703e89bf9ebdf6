// Publication of whole segments built outside the delta: from a batch of
// vectors, or from a prebuilt snapshot received from elsewhere.
#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <type_traits>

#include "index/ann/mapped_snapshot.h"
#include "index/ann/segment_manifest.h"
#include "index/ann/segmented_index.h"
#include "index/ann/snapshot.h"

namespace brindlow::ann {

namespace {

// Each rejection of the same kind returns the same shared constant rather than building a new
// error per call.
const Error kSegmentNil = Error::New("prebuilt ANN segment is nil");
const Error kLiveOnly = Error::New("prebuilt ANN snapshot must contain live vectors only");
const Error kSnapshotEmpty = Error::New("prebuilt ANN snapshot is empty");
const Error kCardinality = Error::New("prebuilt snapshot cardinality does not match manifest");

}  // namespace

// Rejects non-live, oversized, duplicate or wrong-dimension segments, and otherwise appends the
// segment as the newest sealed one. Appending copies the current list into a new one, so a reader
// still holding the old list keeps seeing it. Both locks stay held from the duplicate check to the
// swap, so the checks and the publish see the same segment list and delta.
Error SegmentedIndex::publishPrebuiltSegment(const std::shared_ptr<AnnIndex>& segment) {
  if (!segment) return kSegmentNil;
  const ann::Stats st = segment->Stats();
  // A snapshot with any deleted node is refused rather than filtered; for example, Nodes 10 with
  // Deleted 1 gives kLiveOnly, as does Nodes 0.
  if (st.Nodes == 0 || st.Deleted > 0) return kLiveOnly;
  if (st.Nodes > segmentMaxNodes_) {
    return Error::New(fmt::format("prebuilt ANN snapshot has {} nodes; segment limit is {}", st.Nodes, segmentMaxNodes_));
  }
  // Read before ingestMu_: the segment's own lock is not held with ours.
  const int64_t segmentDim = segment->dim();
  std::vector<int64_t> ids = segment->NodeIDs();
  // Sorted order lets each sealed segment find its own slice of IDs by binary search below.
  std::sort(ids.begin(), ids.end());

  std::lock_guard ingest(ingestMu_);
  std::unique_lock lock(mu_);
  if (closed_ || !delta_) return ErrIndexClosed;

  // Each sealed segment is asked only about the published IDs inside its
  // live range; fresh IDs above every range cost no lookup at all.
  const SegmentList& list = *segments_;
  for (const SealedSegment& s : list.items) {
    // For example, with ids {3, 7, 12, 40} and a segment whose range is [5, 12], first points at 7
    // and last just past 12, so only {7, 12} are looked up.
    const auto first = std::lower_bound(ids.begin(), ids.end(), s.minID);
    const auto last = std::upper_bound(first, ids.end(), s.maxID);
    if (first == last) continue;
    if (auto dup = s.index->FirstLiveID(std::span<const int64_t>(&*first, static_cast<size_t>(last - first)))) {
      return Error::New(fmt::format("prebuilt ANN snapshot duplicates vector ID {}", *dup));
    }
  }
  // The delta keeps no ID range here, so the whole sorted list is checked, and only when the delta
  // holds nodes.
  if (deltaNodes_ > 0) {
    if (auto dup = delta_->FirstLiveID(ids)) {
      return Error::New(fmt::format("prebuilt ANN snapshot duplicates vector ID {}", *dup));
    }
  }

  // An empty delta reports dimension 0, which skips this check.
  const int64_t deltaDim = deltaNodes_ > 0 ? delta_->dim() : 0;
  if (deltaDim > 0 && deltaDim != segmentDim) {
    return Error::New(
        fmt::format("prebuilt ANN dimension {} does not match delta dimension {}", segmentDim, deltaDim));
  }
  // With an empty delta the sealed segments still fix the dimension: a
  // segment of another one would make every later search fail.
  const int64_t indexDim = dimensionLocked();
  if (indexDim > 0 && indexDim != segmentDim) {
    return Error::New(
        fmt::format("prebuilt ANN dimension {} does not match index dimension {}", segmentDim, indexDim));
  }

  // Quantisation is applied only to a segment that still uses exact distances, so a segment that
  // arrives already quantised is not quantised twice.
  if (options_.QuantizeSegments && segment->ExactDistances()) {
    if (Error err = segment->Quantize(); !err.ok()) return err;
  }
  if (Error err = segment->CompactAdjacency(); !err.ok()) return err;

  SealedSegment sealed = makeSealed(segment);
  auto next = std::make_shared<SegmentList>(list);
  // The list's maxID only grows; for example, a list at 100 that gains a segment ending at 80
  // stays at 100.
  next->maxID = std::max(next->maxID, sealed.maxID);
  next->items.push_back(std::move(sealed));
  segments_ = std::move(next);
  // A segment published into an index with no fixed dimension sets it.
  if (indexDim == 0) dim_.store(segmentDim, std::memory_order_relaxed);
  // Bumping mutationEpoch_ makes a compaction run that read the list earlier see a changed epoch
  // at commit and discard its merge.
  mutationEpoch_.fetch_add(1, std::memory_order_relaxed);
  ++segmentEpoch_;
  recountQuantizedLocked();
  requestCompactionLocked();
  return {};
}

template <typename Item>
Error SegmentedIndex::buildAndPublish(std::span<const Item> vectors) {
  // An empty batch succeeds without taking any lock.
  if (vectors.empty()) return {};
  Options options;
  {
    std::shared_lock lock(mu_);
    // Options are copied under a shared lock that is released before building, so the build runs
    // without holding mu_.
    options = options_;
  }
  const size_t limit = static_cast<size_t>(segmentMaxNodes_);
  // For example, 2500 vectors with a limit of 1000 become segments of 1000, 1000 and 500. A
  // failure in the third leaves the first two published.
  for (size_t start = 0; start < vectors.size(); start += limit) {
    const std::span<const Item> chunk = vectors.subspan(start, std::min(limit, vectors.size() - start));
    // Options as stored, as a compaction builds its segments.
    auto segment = std::make_shared<AnnIndex>(options, static_cast<int64_t>(chunk.size()));
    Error err;
    for (const Item& v : chunk) {
      if constexpr (std::is_same_v<Item, BatchVector32>) {
        err = segment->AddVector32(v.ID, v.Values);
      } else {
        err = segment->AddVector(v.ID, v.Values);
      }
      // Here an Error converts to true on failure, so the first failed add stops the chunk.
      if (err) break;
    }
    if (!err) err = publishPrebuiltSegment(segment);
    if (err) {
      (void)segment->Close();
      return err;
    }
  }
  return {};
}

Error SegmentedIndex::BuildAndPublishBatch(std::span<const BatchVector> vectors) { return buildAndPublish(vectors); }

Error SegmentedIndex::BuildAndPublishBatch32(std::span<const BatchVector32> vectors) {
  return buildAndPublish(vectors);
}

Error SegmentedIndex::PublishPrebuiltSnapshot(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return kSnapshotEmpty;
  // The index owns the bytes from here: a quantised segment views them in
  // place for as long as it lives.
  std::shared_ptr<MappedSnapshot> owner = MappedSnapshot::FromBuffer(std::move(bytes));
  // The compact format is tried first and reads the owned bytes in place. Only if that fails is
  // the same buffer decoded by UnmarshalBinary, and only the second error is reported.
  AnnIndexResult decoded = UnmarshalCompactBinary(SnapshotView::Of(owner));
  if (!decoded.ok()) {
    const std::span<const uint8_t> b = owner->bytes();
    decoded = UnmarshalBinary(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
    if (!decoded.ok()) return Wrap(decoded.error(), "decode prebuilt ANN snapshot");
  }
  std::shared_ptr<AnnIndex> segment = std::move(decoded).value();
  return publishPrebuiltSegment(segment);
}

Error SegmentedIndex::PublishPrebuiltSnapshotFile(const std::string& path, const SegmentManifest& manifest) {
  // The file is checked against the manifest before it is opened or mapped.
  if (Error err = manifest.VerifyPayloadFile(path); !err.ok()) return err;
  AnnIndexResult opened = OpenCompactBinaryFile(path);
  if (!opened.ok()) return Wrap(opened.error(), "open prebuilt ANN snapshot");
  std::shared_ptr<AnnIndex> segment = std::move(opened).value();
  if (Error err = publishPrebuiltSegment(segment); !err.ok()) {
    (void)segment->Close();  // releases the file mapping now
    return err;
  }
  return {};
}

// Returns the snapshot's IDs in ascending order, but only when its node count equals
// manifest.Nodes and it has no deleted nodes. The file is closed before either outcome is
// returned.
brindlow::Result<std::vector<int64_t>> PrebuiltSnapshotIDsFromFile(const std::string& path,
                                                                   const SegmentManifest& manifest) {
  if (Error err = manifest.VerifyPayloadFile(path); !err.ok()) return err;
  AnnIndexResult opened = OpenCompactBinaryFile(path);
  if (!opened.ok()) return opened.error();
  const std::unique_ptr<AnnIndex> segment = std::move(opened).value();
  const ann::Stats st = segment->Stats();
  std::vector<int64_t> ids;
  // IDs are read only when the counts match, so a mismatched file costs no NodeIDs call.
  if (st.Nodes == manifest.Nodes && st.Deleted == 0) ids = segment->NodeIDs();
  (void)segment->Close();
  if (st.Nodes != manifest.Nodes || st.Deleted != 0) return kCardinality;
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace brindlow::ann
