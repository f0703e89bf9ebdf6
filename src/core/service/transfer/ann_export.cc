// The source side of moving a shard's approximate index: the state export
// with its cut, the sealed and tail records, the segment files and the
// migration settings.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

#include "base/strings.h"
#include "core/service/transfer/internal/local_transfer.h"
#include "fmt/format.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/transfer/snapshot_export.h"

namespace brindlow::core {

namespace {

// The public ID of internal_id for an export, into *id. A pair removed
// since the export's cut is kept for it and wins over the live mapping:
// the live one is read first, so a removal between the two reads is found
// in the kept pairs, and a merge may have mapped the internal ID again
// since. Only an ID unmapped at the cut fails, with unmapped's message and
// the ID.
Error ExportPublicID(const IDResolver& resolver, const KeptMappings& kept, int64_t internal_id, const Error& unmapped,
                     std::string* id) {
  auto live = resolver.LookupID(internal_id);
  if (kept.Find(internal_id, id)) return {};
  if (!live.ok()) return live.error();
  if (!live->has_value()) return WrapText(unmapped, fmt::format("{} {}", unmapped.message(), internal_id));
  *id = std::move(**live);
  return {};
}

// Bytes of widened values copied out under one hold of a segment's read
// lock: small enough for the first-level cache, so the widened rows are
// written and handed on there, and writers get the lock between parts. At
// least kMinCopySlots and at most kMaxCopySlots slots.
constexpr size_t kCopyBytes = size_t{32} << 10;
constexpr size_t kMinCopySlots = 4, kMaxCopySlots = 512;

// Part of a segment's pinned rows as records, built under the segment's
// read lock (public ID, internal ID, values widened once, straight into the
// record) and handed on after it is released. The IDs are resolved during
// the copy; a vector deleted since the cut (or since its slot was pinned)
// has its pair kept for the export. The records are reused from part to
// part and segment to segment, so nothing is allocated per record once
// their buffers have grown.
class SegmentRows {
 public:
  // Slots of one part: small enough to copy under one hold of the lock.
  static size_t PartSlots(const ann::GraphIndex& segment) {
    const size_t row_bytes = sizeof(double) * static_cast<size_t>(std::max<int64_t>(segment.dim(), 1));
    return std::clamp(kCopyBytes / row_bytes, kMinCopySlots, kMaxCopySlots);
  }

  // Copies the rows of slots. A failed lookup ends the copy; the rows
  // before it stay, and failure() tells why the copy ended.
  Error CopyAt(const ann::GraphIndex& segment, const IDResolver& resolver, const KeptMappings& kept,
               std::span<const int32_t> slots) {
    n_ = 0;
    failure_ = Error();
    static const Error kStop = Error::New(ErrorCode::kCanceled, "copy stopped");
    Error err = segment.VisitVectors32AtSlots(slots, [&](int64_t id, std::span<const float> values) {
      if (n_ == records_.size()) records_.emplace_back();
      PrebuiltANNRecord& r = records_[n_];
      if (Error err = ExportPublicID(resolver, kept, id, ErrSealedANNUnmappedID, &r.id); !err.ok()) {
        failure_ = err;
        return kStop;
      }
      r.internal_id = id;
      r.values.assign(values.begin(), values.end());
      n_++;
      return Error();
    });
    return err.Is(kStop) ? Error() : err;
  }

  size_t size() const { return n_; }
  const Error& failure() const { return failure_; }
  PrebuiltANNRecord& at(size_t i) { return records_[i]; }

 private:
  size_t n_ = 0;  // records of this part; records_ may hold more
  std::vector<PrebuiltANNRecord> records_;
  Error failure_;
};

// Fills record from a tail row: the public ID of its internal ID, the
// values widened into the record's own buffer.
Error FillTailRecord(const IDResolver& resolver, const KeptMappings& kept, const ann::BatchVector32& row,
                     PrebuiltANNRecord& record) {
  if (Error err = ExportPublicID(resolver, kept, row.id, ErrMutableANNUnmappedID, &record.id); !err.ok()) return err;
  record.internal_id = row.id;
  record.values.assign(row.values.begin(), row.values.end());
  return {};
}

// The record of each pinned slot of segment, in slot order, to visit,
// copied out part by part; the records before a failed lookup are sent
// before its error. visit may swap a record's buffers with its own and back.
template <typename Visit>
Error ReplaySegment(const IDResolver& resolver, const KeptMappings& kept, const ann::GraphIndex& segment,
                    std::span<const int32_t> slots, SegmentRows& rows, const Visit& visit) {
  const size_t part = SegmentRows::PartSlots(segment);
  for (size_t first = 0; first < slots.size(); first += part) {
    const std::span<const int32_t> these = slots.subspan(first, std::min(part, slots.size() - first));
    if (Error err = rows.CopyAt(segment, resolver, kept, these); !err.ok()) return err;
    for (size_t i = 0; i < rows.size(); i++) {
      if (Error err = visit(rows.at(i)); !err.ok()) return err;
    }
    if (!rows.failure().ok()) return rows.failure();
  }
  return {};
}

}  // namespace

// ---- the export -----------------------------------------------------------------

Result<std::shared_ptr<ann::ApproximateIndex>> LocalTransfer::SegmentExportIndex(const Error& refusal) const {
  std::shared_ptr<ann::ApproximateIndex> idx = p_.ann.Current();
  if (!idx->Capabilities().Has(ann::AnnCapability::kSegmentExport)) return refusal;
  return idx;
}

PrebuiltANNReplay LocalTransfer::SealedReplay(std::shared_ptr<ann::GraphIndex> segment,
                                              std::shared_ptr<const KeptMappings> kept) const {
  // Its first run pins the segment's live set, and every run (of any copy
  // of it) visits that set: a transfer reads a segment several times, and
  // its passes must agree although the segment's vectors change meanwhile
  // (a deleted node keeps its row, and its pair is kept). What changed
  // since reaches a receiver through the delta log.
  struct Pin {
    std::once_flag once;
    std::vector<int32_t> slots;
  };
  // The replay holds the segment, the resolver and the kept pairs, not the
  // service; the pairs are kept while any copy of it lives.
  return [segment = std::move(segment), resolver = p_.resolver.shared(), kept = std::move(kept),
          pin = std::make_shared<Pin>()](const PrebuiltANNRecordVisitor& visit) -> Error {
    if (!visit) return ErrSealedANNVisitorRequired;
    std::call_once(pin->once, [&] { pin->slots = segment->LiveSlots(); });
    SegmentRows rows;
    return ReplaySegment(*resolver, *kept, *segment, pin->slots, rows,
                         [&visit](const PrebuiltANNRecord& r) { return visit(r); });
  };
}

Error LocalTransfer::ExportANNState(const PrebuiltANNStateVisitor& visit) {
  if (!visit) return ErrANNStateVisitorRequired;
  auto idx = SegmentExportIndex(ErrVersionedExportNotSegmented);
  if (!idx.ok()) return idx.error();

  // The cut: every change of the shard runs under the write lock from
  // validation to log, so the cut and the offset describe one moment.
  // The pin belongs to the cut: a removal after it is kept for this
  // export, one before it is not (its vector is not in the cut).
  Result<ann::ExportSnapshot> cut = ann::ExportSnapshot{};
  uint64_t offset = 0;
  std::shared_ptr<const KeptMappings> kept;
  {
    std::lock_guard lock(p_.core.write_mu);
    cut = (*idx)->SnapshotExport();
    offset = p_.store.DeltaOffset();
    kept = keeper_->Pin();
  }
  if (!cut.ok()) return cut.error();

  // One event, its record's buffers reused from record to record.
  PrebuiltANNStateEvent event;
  event.epoch = cut->epoch;
  event.delta_offset = offset;
  // Empty in the events that carry no record; the capacity stays.
  auto clear_record = [&event] {
    event.record.id.clear();
    event.record.internal_id = 0;
    event.record.values.clear();
  };
  auto send = [&](PrebuiltANNStateEventKind kind, int64_t segment_index) {
    event.kind = kind;
    event.segment_index = segment_index;
    return visit(event);
  };
  if (Error err = send(PrebuiltANNStateEventKind::kBegin, 0); !err.ok()) return err;

  uint64_t count = 0;
  SegmentRows rows;
  for (size_t i = 0; i < cut->segments.size(); i++) {
    const std::shared_ptr<ann::GraphIndex>& segment = cut->segments[i];
    if (!segment) continue;  // its position still counts
    const int64_t position = static_cast<int64_t>(i);
    const std::vector<int32_t> slots = segment->LiveSlots();
    Error err = ReplaySegment(p_.resolver.resolver(), *kept, *segment, slots, rows, [&](PrebuiltANNRecord& r) {
      count++;
      // The copied record becomes the event's for the call: swapped in and
      // out, not copied.
      std::swap(event.record, r);
      Error sent = send(PrebuiltANNStateEventKind::kSealedRecord, position);
      std::swap(event.record, r);
      return sent;
    });
    if (!err.ok()) return err;
    clear_record();
    if (Error err = send(PrebuiltANNStateEventKind::kEndSegment, position); !err.ok()) return err;
  }
  for (const ann::BatchVector32& v : cut->tail) {
    if (Error err = FillTailRecord(p_.resolver.resolver(), *kept, v, event.record); !err.ok()) return err;
    count++;
    if (Error err = send(PrebuiltANNStateEventKind::kTailRecord, 0); !err.ok()) return err;
  }
  clear_record();
  event.cardinality = count;
  return send(PrebuiltANNStateEventKind::kEnd, 0);
}

Error LocalTransfer::VisitSealedANNRecords(const SealedANNVisitor& visit) {
  if (!visit) return ErrSealedANNVisitorRequired;
  auto idx = SegmentExportIndex(ErrSealedExportNotSegmented);
  if (!idx.ok()) return idx.error();
  // Pinned before the segment list is read: a vector in a listed segment
  // that a compaction replaces afterwards keeps its public ID for every
  // run of its replay.
  std::shared_ptr<const KeptMappings> kept = keeper_->Pin();
  return (*idx)->VisitSealedSegments([&](int64_t position, const std::shared_ptr<ann::GraphIndex>& segment) {
    return visit(position, SealedReplay(segment, kept));
  });
}

Result<std::vector<PrebuiltANNRecord>> LocalTransfer::SnapshotMutableANNRecords() {
  auto idx = SegmentExportIndex(ErrMutableSnapshotNotSegmented);
  if (!idx.ok()) return idx.error();
  // A delete between the copy of the tail and its lookups keeps its pair.
  std::shared_ptr<const KeptMappings> kept = keeper_->Pin();
  auto tail = (*idx)->SnapshotMutableVectors32();
  if (!tail.ok()) return tail.error();
  std::vector<PrebuiltANNRecord> out(tail->size());
  for (size_t i = 0; i < tail->size(); i++) {
    const ann::BatchVector32& v = (*tail)[i];
    if (Error err = FillTailRecord(p_.resolver.resolver(), *kept, v, out[i]); !err.ok()) return err;
  }
  return out;
}

Error LocalTransfer::ExportSealedANNSegments(const std::string& dir, const std::string& generation,
                                             const std::string& metric, const PrebuiltANNSegmentExportVisitor& visit) {
  if (IsAsciiBlank(dir) || !SafeSegmentGeneration(generation) || !visit) return ErrSegmentExportArguments;
  auto idx = SegmentExportIndex(ErrSealedExportNotSegmented);
  if (!idx.ok()) return idx.error();
  std::shared_ptr<const KeptMappings> kept = keeper_->Pin();  // as in VisitSealedANNRecords
  return (*idx)->VisitSealedSegments([&](int64_t position, const std::shared_ptr<ann::GraphIndex>& segment) {
    PrebuiltANNSegmentExport out;
    const std::string segment_id = fmt::format("{}-{:06d}", generation, position);
    out.path = (std::filesystem::path(dir) / (segment_id + ".snapshot")).string();
    auto manifest =
        ann::WritePrebuiltSnapshotFile(out.path, segment_id, metric, segment.get(), {.file_system = settings_.fs});
    if (!manifest.ok()) return manifest.error();
    out.manifest = std::move(*manifest);
    out.replay = SealedReplay(segment, kept);
    return visit(out);
  });
}

}  // namespace brindlow::core
