// The segmented index's side of its snapshots: what it hands the writers of
// format/segmented_snapshot.h, and how it is built from what the readers
// return.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "index/ann/format/byte_io.h"
#include "index/ann/format/segmented_snapshot.h"
#include "index/ann/segmented/segmented_index.h"

namespace brindlow::ann {

Error SegmentedIndex::SnapshotParts(SegmentedSnapshotParts* out) const {
  std::shared_lock lock(mu_);
  if (closed_ || !delta_) return ErrIndexClosed;
  out->sealed.reserve(segments_->items.size());
  for (const auto& s : segments_->items) out->sealed.push_back(s.index);
  out->delta = delta_;
  out->delta_nodes = delta_nodes_;
  out->segment_max_nodes = segment_max_nodes_;
  out->options = options_;
  return {};
}

void SegmentedIndex::InstallSnapshotParts(SegmentedSnapshotParts parts, bool step_mutation) {
  auto list = std::make_shared<SegmentList>();
  list->items.reserve(parts.sealed.size());
  for (auto& s : parts.sealed) {
    SealedSegment item = MakeSealed(std::move(s));
    list->max_id = std::max(list->max_id, item.max_id);
    list->items.push_back(std::move(item));
  }
  std::shared_ptr<GraphIndex> empty;
  {
    std::unique_lock lock(mu_);
    segments_ = std::move(list);
    empty = std::move(delta_);
    delta_ = std::move(parts.delta);
    delta_nodes_ = parts.delta_nodes;
    if (parts.dimension > 0) dim_.store(parts.dimension, std::memory_order_relaxed);
    RecountQuantizedLocked();
    routes_.reset();
    if (step_mutation) mutation_epoch_.fetch_add(1, std::memory_order_relaxed);
    ++segment_epoch_;
  }
  if (empty) (void)empty->Close();
}

WriteOutcome SegmentedIndex::WriteSegmentedCompactBinary(ByteSink& w) const {
  std::lock_guard ingest(ingest_mu_);
  SegmentedSnapshotParts parts;
  if (Error err = SnapshotParts(&parts); !err.ok()) return {0, err};
  return ann::WriteSegmentedCompactBinary(parts, w);
}

brindlow::Result<std::vector<uint8_t>> SegmentedIndex::MarshalSegmentedCompactBinary() const {
  std::vector<std::shared_ptr<GraphIndex>> segments;
  {
    std::shared_lock lock(mu_);
    segments.reserve(segments_->items.size() + 1);
    for (const auto& s : segments_->items) segments.push_back(s.index);
    if (delta_) segments.push_back(delta_);
  }
  std::vector<uint8_t> out;
  out.reserve(SegmentedCompactBinarySizeHint(segments));
  MemorySink sink(&out);
  const WriteOutcome o = WriteSegmentedCompactBinary(sink);
  if (!o.err.ok()) return o.err;
  return out;
}

brindlow::Result<std::string> SegmentedIndex::MarshalBinary() const {
  std::lock_guard ingest(ingest_mu_);
  SegmentedSnapshotParts parts;
  if (Error err = SnapshotParts(&parts); !err.ok()) return err;
  return MarshalSegmentedBinary(parts);
}

SegmentedIndexResult UnmarshalSegmentedCompactBinary(const SnapshotView& data) {
  SegmentedPartsResult parts = ReadSegmentedCompactBinary(data);
  if (!parts.ok()) return parts.error();
  std::unique_ptr<SegmentedIndex> idx = NewSegmentedIndex(parts->options, parts->segment_max_nodes);
  idx->InstallSnapshotParts(std::move(*parts), /*step_mutation=*/true);
  return idx;
}

SegmentedIndexResult UnmarshalSegmentedCompactBinary(std::vector<uint8_t> data) {
  // Quantised segments share the buffer; it goes with the last of them.
  return UnmarshalSegmentedCompactBinary(SnapshotView::Of(MappedSnapshot::FromBuffer(std::move(data))));
}

SegmentedIndexResult OpenSegmentedCompactBinaryFileRegion(const std::string& path, int64_t offset, int64_t size) {
  // Not populated, and the descriptor kept for the read: each segment reader
  // checks its IDs and lists through the file, and the views map in only
  // what searches come to read.
  auto mapped = MapSnapshotFile(path, /*populate=*/false, /*keep_descriptor=*/true);
  if (!mapped.ok()) return mapped.error();
  std::shared_ptr<MappedSnapshot> mapping = std::move(mapped.value());
  const uint64_t length = mapping->bytes().size();
  if (offset < 0 || size < 0 || static_cast<uint64_t>(offset) > length ||
      static_cast<uint64_t>(size) > length - static_cast<uint64_t>(offset)) {
    (void)ReleaseSnapshotReference(std::move(mapping));
    return ErrUnexpectedEOF;
  }
  const SnapshotView region = SnapshotView::Of(mapping).Sub(static_cast<size_t>(offset), static_cast<size_t>(size));
  SegmentedIndexResult r = UnmarshalSegmentedCompactBinary(region);
  mapping->ReleaseDescriptor();
  if (!r.ok()) {
    // The failed read closed its segments: ours is the last reference.
    (void)ReleaseSnapshotReference(std::move(mapping));
    return r.error();
  }
  // The index becomes the owner of the mapping its segments view.
  SegmentedIndex& idx = *r.value();
  std::unique_lock lock(idx.mu_);
  idx.mapped_owner_ = ShareSnapshotMapping(std::move(mapping));
  lock.unlock();
  return r;
}

SegmentedIndexResult UnmarshalSegmentedBinary(std::string_view json) {
  SegmentedPartsResult parts = ReadSegmentedBinary(json);
  if (!parts.ok()) return parts.error();
  std::unique_ptr<SegmentedIndex> idx = NewSegmentedIndex(parts->options, parts->segment_max_nodes);
  // This form keeps the flags: the delta follows them as a fresh one would.
  if (parts->options.diversified_pruning) parts->delta->SetDiversifiedPruning(true);
  idx->InstallSnapshotParts(std::move(*parts), /*step_mutation=*/false);
  {
    std::unique_lock lock(idx->mu_);
    idx->RequestCompactionLocked();
  }
  return idx;
}

}  // namespace brindlow::ann
