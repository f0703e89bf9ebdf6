// The source side of moving a shard's approximate index: the state export
// with its cut, the sealed and tail records, the segment files, the
// migration settings, and the ShardTransfer role that hands them out.
#include <algorithm>
#include <filesystem>
#include <mutex>

#include "base/strings.h"
#include "core/service/service.h"
#include "fmt/format.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/transfer/snapshot_export.h"

namespace brindlow::core {

namespace {

// Why an internal ID yields no record: the resolver's error, or the ID's
// missing public ID named with the side (sealed or tail) it sits on.
Error UnmappedOrError(const Result<std::optional<std::string>>& public_id, const Error& unmapped,
                      int64_t internal_id) {
  if (!public_id.ok()) return public_id.error();
  return WrapText(unmapped, fmt::format("{} {}", unmapped.message(), internal_id));
}

// Slots of a segment copied under one hold of its read lock: the copy stays
// small enough to be read back from the cache, and writers get the lock
// between parts.
constexpr size_t kCopySlots = 256;

// Part of a segment's live rows with their public IDs, copied out under the
// segment's read lock so that records are built and handed on without it.
// The IDs are resolved during the copy: a delete tombstones the vector
// (which waits for the read lock) before it drops the mapping, so every row
// copied still has its public ID. Reused from part to part and segment to
// segment.
class SegmentRows {
 public:
  // Copies the live rows of slots [first_slot, first_slot + kCopySlots);
  // *next_slot is where the next part starts (first_slot once the segment
  // is done). A failed lookup ends the copy; the rows before it stay, and
  // failure() tells why the copy ended.
  Error CopyFrom(const ann::GraphIndex& segment, const IDResolver& resolver, size_t first_slot, size_t* next_slot) {
    n_ = 0;
    ends_.clear();
    values_.clear();
    failure_ = Error();
    static const Error kStop = Error::New(ErrorCode::kCanceled, "copy stopped");
    Error err = segment.VisitLiveVectors32Slots(first_slot, kCopySlots, [&](int64_t id, std::span<const float> values) {
      auto public_id = resolver.LookupID(id);
      if (!public_id.ok() || !public_id->has_value()) {
        failure_ = UnmappedOrError(public_id, ErrSealedANNUnmappedID, id);
        return kStop;
      }
      if (n_ == names_.size()) names_.emplace_back();
      names_[n_] = std::move(**public_id);
      if (n_ == ids_.size()) ids_.emplace_back();
      ids_[n_] = id;
      n_++;
      values_.insert(values_.end(), values.begin(), values.end());
      ends_.push_back(values_.size());
      return Error();
    }, next_slot);
    return err.Is(kStop) ? Error() : err;
  }

  size_t size() const { return n_; }
  const Error& failure() const { return failure_; }

  // Row i as a record, into record's own buffers.
  void Fill(size_t i, PrebuiltANNRecord& record) const {
    const size_t begin = i == 0 ? 0 : ends_[i - 1];
    record.id.assign(names_[i]);
    record.internal_id = ids_[i];
    record.values.assign(values_.begin() + begin, values_.begin() + ends_[i]);
  }

 private:
  size_t n_ = 0;  // rows held; names_ and ids_ may hold more slots
  std::vector<std::string> names_;
  std::vector<int64_t> ids_;
  std::vector<size_t> ends_;  // end of each row in values_
  std::vector<float> values_;
  Error failure_;
};

// Fills record from a tail row: the public ID of its internal ID, the
// values widened into the record's own buffer.
Error FillTailRecord(const IDResolver& resolver, const ann::BatchVector32& row, PrebuiltANNRecord& record) {
  auto public_id = resolver.LookupID(row.id);
  if (!public_id.ok() || !public_id->has_value()) return UnmappedOrError(public_id, ErrMutableANNUnmappedID, row.id);
  record.id = std::move(**public_id);
  record.internal_id = row.id;
  record.values.assign(row.values.begin(), row.values.end());
  return {};
}

// Every live record of segment, in node order, to visit, copied out part
// by part; the records before a failed lookup are sent before its error.
Error ReplaySegment(const IDResolver& resolver, const ann::GraphIndex& segment, SegmentRows& rows,
                    PrebuiltANNRecord& record, const PrebuiltANNRecordVisitor& visit) {
  for (size_t next = 0;;) {
    const size_t first = next;
    if (Error err = rows.CopyFrom(segment, resolver, first, &next); !err.ok()) return err;
    for (size_t i = 0; i < rows.size(); i++) {
      rows.Fill(i, record);
      if (Error err = visit(record); !err.ok()) return err;
    }
    if (!rows.failure().ok()) return rows.failure();
    if (next == first) return {};
  }
}

}  // namespace

// ---- the role -------------------------------------------------------------------

class Service::TransferRole final : public ShardTransferBase {
 public:
  explicit TransferRole(Service& s) : s_(s) {}

  ShardTransferCapabilities Capabilities() const override {
    return {ShardTransferCapability::kPrebuiltSource, ShardTransferCapability::kStateExport,
            ShardTransferCapability::kMigrationConfig, ShardTransferCapability::kPrebuiltDestination};
  }
  Error ExportANNState(const PrebuiltANNStateVisitor& visit) override { return s_.ExportANNState(visit); }
  Error VisitSealedANNRecords(const SealedANNVisitor& visit) override { return s_.VisitSealedANNRecords(visit); }
  Result<std::vector<PrebuiltANNRecord>> SnapshotMutableANNRecords() override {
    return s_.SnapshotMutableANNRecords();
  }
  Result<ANNMigrationConfig> PrebuiltANNMigrationConfig() override { return s_.PrebuiltANNMigrationConfig(); }
  Result<ann::Options> ANNProfile() override { return s_.ANNProfile(); }
  Result<std::vector<IDMappingEntry>> ReservePrebuiltIDs(const std::vector<std::string>& ids) override {
    return s_.ReserveIDMappings(ids);
  }
  Result<std::string> UploadPrebuiltSnapshot(const ann::SegmentManifest& manifest,
                                             const std::string& source_path) override {
    return s_.UploadPrebuiltSnapshot(manifest, source_path);
  }
  Error ApplyPrebuiltSegment(const ann::SegmentManifest& manifest, const PrebuiltANNReplay& replay) override {
    return s_.ApplyPrebuiltSegment(manifest, replay);
  }
  Error ApplyPrebuiltANNSnapshotFile(const std::string& path, const ann::SegmentManifest& manifest,
                                     const PrebuiltANNReplay& replay) override {
    return s_.ApplyPrebuiltANNSnapshotFile(path, manifest, replay);
  }
  Error ApplyPrebuiltANNSnapshotSpoolFile(const std::string& snapshot_path, const ann::SegmentManifest& manifest,
                                          const std::string& records_path) override {
    return s_.ApplyPrebuiltANNSnapshotSpoolFile(snapshot_path, manifest, records_path);
  }

 private:
  Service& s_;
};

std::unique_ptr<ShardTransfer> Service::NewTransferRole() { return std::make_unique<TransferRole>(*this); }

ShardTransfer* Service::Transfer() { return transfer_.get(); }

// ---- the export -----------------------------------------------------------------

Result<std::shared_ptr<ann::ApproximateIndex>> Service::SegmentExportIndex(const Error& refusal) const {
  std::shared_ptr<ann::ApproximateIndex> idx = CurrentANNIndex();
  if (!idx->Capabilities().Has(ann::AnnCapability::kSegmentExport)) return refusal;
  return idx;
}

PrebuiltANNReplay Service::SealedReplay(std::shared_ptr<ann::GraphIndex> segment) const {
  // The replay holds the segment and the resolver, not the service.
  return [segment = std::move(segment), resolver = id_resolver_](const PrebuiltANNRecordVisitor& visit) -> Error {
    if (!visit) return ErrSealedANNVisitorRequired;
    SegmentRows rows;
    PrebuiltANNRecord record;
    return ReplaySegment(*resolver, *segment, rows, record, visit);
  };
}

Error Service::ExportANNState(const PrebuiltANNStateVisitor& visit) {
  if (!visit) return ErrANNStateVisitorRequired;
  auto idx = SegmentExportIndex(ErrVersionedExportNotSegmented);
  if (!idx.ok()) return idx.error();

  // The cut: every change of the shard runs under persist_mu_ from
  // validation to log, so the cut and the offset describe one moment.
  Result<ann::ExportSnapshot> cut = ann::ExportSnapshot{};
  uint64_t offset = 0;
  {
    std::lock_guard lock(persist_mu_);
    cut = (*idx)->SnapshotExport();
    offset = CurrentDeltaOffsetUnlocked();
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
    Error err = ReplaySegment(*id_resolver_, *segment, rows, event.record, [&](const PrebuiltANNRecord&) {
      count++;
      return send(PrebuiltANNStateEventKind::kSealedRecord, position);
    });
    if (!err.ok()) return err;
    clear_record();
    if (Error err = send(PrebuiltANNStateEventKind::kEndSegment, position); !err.ok()) return err;
  }
  for (const ann::BatchVector32& v : cut->tail) {
    if (Error err = FillTailRecord(*id_resolver_, v, event.record); !err.ok()) return err;
    count++;
    if (Error err = send(PrebuiltANNStateEventKind::kTailRecord, 0); !err.ok()) return err;
  }
  clear_record();
  event.cardinality = count;
  return send(PrebuiltANNStateEventKind::kEnd, 0);
}

Error Service::VisitSealedANNRecords(const SealedANNVisitor& visit) {
  if (!visit) return ErrSealedANNVisitorRequired;
  auto idx = SegmentExportIndex(ErrSealedExportNotSegmented);
  if (!idx.ok()) return idx.error();
  return (*idx)->VisitSealedSegments([&](int64_t position, const std::shared_ptr<ann::GraphIndex>& segment) {
    return visit(position, SealedReplay(segment));
  });
}

Result<std::vector<PrebuiltANNRecord>> Service::SnapshotMutableANNRecords() {
  auto idx = SegmentExportIndex(ErrMutableSnapshotNotSegmented);
  if (!idx.ok()) return idx.error();
  auto tail = (*idx)->SnapshotMutableVectors32();
  if (!tail.ok()) return tail.error();
  std::vector<PrebuiltANNRecord> out(tail->size());
  for (size_t i = 0; i < tail->size(); i++) {
    const ann::BatchVector32& v = (*tail)[i];
    if (Error err = FillTailRecord(*id_resolver_, v, out[i]); !err.ok()) return err;
  }
  return out;
}

Error Service::ExportSealedANNSegments(const std::string& dir, const std::string& generation,
                                       const std::string& metric, const PrebuiltANNSegmentExportVisitor& visit) {
  if (IsAsciiBlank(dir) || !SafeSegmentGeneration(generation) || !visit) return ErrSegmentExportArguments;
  auto idx = SegmentExportIndex(ErrSealedExportNotSegmented);
  if (!idx.ok()) return idx.error();
  return (*idx)->VisitSealedSegments([&](int64_t position, const std::shared_ptr<ann::GraphIndex>& segment) {
    PrebuiltANNSegmentExport out;
    const std::string segment_id = fmt::format("{}-{:06d}", generation, position);
    out.path = (std::filesystem::path(dir) / (segment_id + ".snapshot")).string();
    auto manifest =
        ann::WritePrebuiltSnapshotFile(out.path, segment_id, metric, segment.get(), {.file_system = fs_});
    if (!manifest.ok()) return manifest.error();
    out.manifest = std::move(*manifest);
    out.replay = SealedReplay(segment);
    return visit(out);
  });
}

ANNMigrationConfig Service::PrebuiltANNMigrationConfig() const {
  return ANNMigrationConfig{(std::filesystem::path(vector_path_) / "outgoing-ann").string(), ann_options_};
}

}  // namespace brindlow::core
