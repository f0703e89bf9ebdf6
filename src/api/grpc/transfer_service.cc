// brindlow.DataPlaneTransfer. The handlers build their own statuses: the
// fixed refusals below, and for an error that the tables pass on unchanged
// the code Unknown with the error's text, as a peer expects from a status
// that was never mapped. Streams send one frame per record as the service
// produces it, reusing one message, and stop at the first send the client
// no longer takes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/cleanup/cleanup.h>
#include <fmt/format.h>

#include "api/grpc/internal/handlers.h"
#include "api/grpc/internal/transfer_handler.h"
#include "api/grpc/status.h"
#include "base/env.h"
#include "base/file_system.h"
#include "base/strings.h"
#include "core/service/prebuilt_spool.h"
#include "node/prebuilt_staging.h"

namespace brindlow::api {

namespace {

using core::IDMappingEntry;
using core::ShardTransferCapability;

// Refusals for a node without the needed transfer role: the export calls when ExportTransfer is
// null, the import calls when the service or its incoming files are missing.
constexpr const char* kExportDisabled = "prebuilt ANN export is disabled";
constexpr const char* kApplyDisabled = "prebuilt ANN application is disabled";
constexpr const char* kManifestFirst = "manifest must be the first message with a safe segment ID";
constexpr const char* kManifestBeforeRecords = "manifest is required before vector records";
// The most IDs that one ReservePrebuiltIDs call takes, as its refusal text states; kMaxBuildNodes
// bounds the records of one BuildPrebuiltSegment.
constexpr int kMaxReservation = 10000;
constexpr int32_t kMaxBuildNodes = 10000;

// True within the signed 32-bit range: 2147483647 fits, 2147483648 does not.
bool FitsWire(int64_t id) {
  return id >= std::numeric_limits<int32_t>::min() && id <= std::numeric_limits<int32_t>::max();
}

// A wire record's values as the spool takes them, without a copy.
std::span<const float> ValuesOf(const ::brindlow::PrebuiltVectorRecord& r) {
  // The span points into the message, so it is used up before the next Read overwrites msg.
  return std::span<const float>(r.values().data(), static_cast<size_t>(r.values_size()));
}

GRPCStatus Status(GRPCCode code, std::string message) { return GRPCStatus(code, std::move(message)); }

// An error the tables pass on as it is: it carries no status of its own.
GRPCStatus Unchanged(const Error& err) { return Status(GRPCCode::kUnknown, err.message()); }

// A refusal with the table's code, but a used-up bound as what it is.
GRPCStatus Refused(const Error& err, GRPCCode code) {
  // A full bound keeps ResourceExhausted, so a sender can tell "try later" from a bad request; any
  // other error takes the given code.
  if (err.code() == ErrorCode::kResourceExhausted) return GRPCStatusFromError(err);
  return Status(code, err.message());
}

// The service's record as a wire record, its buffers reused. False when
// the internal ID does not fit the wire's 32 bits (it would wrap).
bool ToWireRecord(const core::PrebuiltANNRecord& in, ::brindlow::PrebuiltVectorRecord* out) {
  // Checked before any field is set, so a refused record leaves out as it was.
  if (!FitsWire(in.internal_id)) return false;
  out->set_id(in.id);
  out->set_internal_id(static_cast<int32_t>(in.internal_id));
  google::protobuf::RepeatedField<float>* values = out->mutable_values();
  // Clear and Reserve reuse the field's storage from the last frame; each value is narrowed from
  // double to float.
  values->Clear();
  values->Reserve(static_cast<int>(in.values.size()));
  for (double v : in.values) values->AddAlreadyReserved(static_cast<float>(v));
  return true;
}

GRPCStatus WireRangeExceeded() { return Status(GRPCCode::kInternal, "internal ID exceeds the wire range"); }

// What ends a server stream on the handler's side while the service still
// produces: a cancelled call, a frame the client no longer takes, or a
// record the wire cannot carry. The visitor returns kStop to the service,
// which ends its work with it; the call then answers the status kept here
// rather than the service's error.
class StreamStop {
 public:
  explicit StreamStop(GRPCCall* ctx) : ctx_(ctx) {}

  // Sends msg; kStop when the call is over or the send fails.
  template <typename Writer, typename Message>
  Error Send(Writer* writer, const Message& msg) {
    // Checked before each write, so a cancelled call stops without trying another.
    if (ctx_->IsCancelled()) return Stop(ctx_->CancelledStatus());
    if (!writer->Write(msg)) {
      // A failed write answers the cancellation when the call was cancelled, and Unknown
      // otherwise.
      return Stop(ctx_->IsCancelled() ? ctx_->CancelledStatus()
                                      : Status(GRPCCode::kUnknown, "send: the stream is closed"));
    }
    return Error();
  }
  Error Stop(GRPCStatus status) {
    status_ = std::move(status);
    // The same error goes back each time; the service ends its work with it and passes it up.
    return kStop;
  }
  // The call's status once the service returned err.
  GRPCStatus Result(const Error& err) const {
    // The handler's reason wins over what the service returns: after a failed send the service
    // returns kStop, and the call answers "send: the stream is closed", not "stream stopped by the
    // handler".
    if (!status_.ok()) return status_;
    if (!err.ok()) return Unchanged(err);
    return GRPCStatus();
  }

 private:
  static inline const Error kStop = Error::New(ErrorCode::kCanceled, "stream stopped by the handler");
  GRPCCall* ctx_;
  GRPCStatus status_;
};

}  // namespace

// "seg-01.a" passes; "a/b", "c:d" and "x y" fail at their first bad character.
bool SafeArtifactName(std::string_view value) {
  // A name of blanks only is refused; blanks are no legal character
  // anyway, so no trimming is needed beyond that.
  if (value.empty()) return false;
  for (char c : value) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

ann::SegmentManifest SnapshotManifestFromProto(const ::brindlow::SnapshotManifest& m) {
  ann::SegmentManifest out;
  // Version and state are fixed here, whatever the sender claims; the payload size and hash are
  // copied as sent.
  out.version = 1;
  out.state = std::string(ann::kSegmentStateSealed);
  out.segment_id = m.segment_id();
  out.first_id = static_cast<int64_t>(m.first_id());
  out.last_id = static_cast<int64_t>(m.last_id());
  out.nodes = static_cast<int64_t>(m.nodes());
  out.dimension = static_cast<int64_t>(m.dimension());
  out.metric = m.metric();
  out.m = static_cast<int64_t>(m.m());
  out.ef_construction = static_cast<int64_t>(m.ef_construction());
  out.payload_bytes = m.payload_bytes();
  out.payload_sha256 = m.payload_sha256();
  return out;
}

void SegmentLocks::Hold::Release() {
  // A hold that is empty or already released does nothing, so the destructor may follow an
  // explicit Release.
  if (locks_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(locks_->mu_);
    locks_->held_.erase(key_);
  }
  // Wakes every waiter, whatever its key; each checks its own key again and waits on if it is
  // still held.
  locks_->cv_.notify_all();
  locks_ = nullptr;
}

SegmentLocks::Hold& SegmentLocks::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // The self check keeps a hold from dropping its own key when assigned to itself; otherwise the
    // old key is freed before the new one is taken over.
    Release();
    locks_ = other.locks_;
    key_ = std::move(other.key_);
    other.locks_ = nullptr;
  }
  return *this;
}

GRPCDataPlaneTransferHandler::GRPCDataPlaneTransferHandler(GRPCTransferOptions options)
    : options_(std::move(options)) {
  // Without a gate or a transfer role with kPrebuiltDestination, service_ stays null, and every
  // call but the upload answers Unavailable.
  core::VectorService* svc = options_.gate ? options_.gate->service() : nullptr;
  core::ShardTransfer* transfer = svc != nullptr ? svc->Transfer() : nullptr;
  if (transfer != nullptr && transfer->Capabilities().Has(ShardTransferCapability::kPrebuiltDestination)) service_ = svc;
}

template <typename Work>
GRPCStatus GRPCDataPlaneTransferHandler::Run(Work work) {
  node::ServiceGate* gate = options_.gate.get();
  // The gate keeps the service open while a stream runs, however long.
  if (!gate->Enter()) return Status(GRPCCode::kUnavailable, "server is shutting down");
  // Leaves the gate on every return of work, the early refusals included.
  absl::Cleanup leave = [gate] { gate->Leave(); };
  return work();
}

core::ShardTransfer* GRPCDataPlaneTransferHandler::IncomingFiles() const {
  if (service_ == nullptr) return nullptr;
  core::ShardTransfer* t = service_->Transfer();
  // Besides kPrebuiltDestination, checked at construction, the transfer must keep incoming files.
  return t != nullptr && t->Capabilities().Has(ShardTransferCapability::kIncomingFiles) ? t : nullptr;
}

core::ShardTransfer* GRPCDataPlaneTransferHandler::ExportTransfer() const {
  if (service_ == nullptr) return nullptr;
  core::ShardTransfer* t = service_->Transfer();
  if (t == nullptr) return nullptr;
  const core::ShardTransferCapabilities caps = t->Capabilities();
  // All three capabilities are needed; without any one of them the export calls answer
  // Unavailable.
  if (!caps.Has(ShardTransferCapability::kPrebuiltSource) || !caps.Has(ShardTransferCapability::kStateExport) ||
      !caps.Has(ShardTransferCapability::kMigrationConfig)) {
    return nullptr;
  }
  return t;
}

GRPCStatus GRPCDataPlaneTransferHandler::CheckDimension(int64_t dimension) const {
  // A dimension equal to the limit passes: with a limit of 2048, 2048 passes and 2049 is refused.
  if (dimension <= options_.max_vector_dim) return GRPCStatus();
  return Status(GRPCCode::kInvalidArgument,
                WithLimit(core::ErrVectorDimTooHigh, options_.max_vector_dim).message());
}

// ---- the export calls -----------------------------------------------------------

GRPCStatus GRPCDataPlaneTransferHandler::GetANNProfile(GRPCCall*, const GetANNProfileRequest*,
                                                         GetANNProfileResponse* resp) {
  return Run([&] {
    core::ShardTransfer* t = ExportTransfer();
    if (t == nullptr) return Status(GRPCCode::kUnavailable, kExportDisabled);
    // The profile's fields go out one for one; a failing profile passes on its error as Unknown.
    Result<ann::Options> profile = t->ANNProfile();
    if (!profile.ok()) return Unchanged(profile.error());
    resp->set_m(profile->m);
    resp->set_ef_construction(profile->ef_construction);
    resp->set_ef_search(profile->ef_search);
    resp->set_segment_routing(profile->segment_routing);
    return GRPCStatus();
  });
}

GRPCStatus GRPCDataPlaneTransferHandler::ExportSealedANNRecords(GRPCCall* ctx, const ExportSealedANNRecordsRequest*,
                                                                  GRPCWriter<ExportSealedANNRecordsResponse>* writer) {
  return Run([&] {
    core::ShardTransfer* t = ExportTransfer();
    if (t == nullptr) return Status(GRPCCode::kUnavailable, kExportDisabled);
    StreamStop stop(ctx);
    ExportSealedANNRecordsResponse frame;
    // Each segment sends its records, then one end frame with end_segment set; the index is
    // narrowed to 32 bits.
    Error err = t->VisitSealedANNRecords([&](int64_t segment_index, const core::PrebuiltANNReplay& replay) {
      const int32_t position = static_cast<int32_t>(segment_index);
      frame.set_segment_index(position);
      // The index and flag set here stay in the reused frame for every record of the segment; only
      // the record changes.
      frame.set_end_segment(false);
      Error replayed = replay([&](const core::PrebuiltANNRecord& record) {
        if (!ToWireRecord(record, frame.mutable_record())) return stop.Stop(WireRangeExceeded());
        return stop.Send(writer, frame);
      });
      // A stopped replay ends the whole visit: the segment's end frame is not sent.
      if (!replayed.ok()) return replayed;
      // Drops the last record, so the end frame carries only the index and the flag.
      frame.Clear();
      frame.set_segment_index(position);
      frame.set_end_segment(true);
      return stop.Send(writer, frame);
    });
    return stop.Result(err);
  });
}

GRPCStatus GRPCDataPlaneTransferHandler::ExportANNState(GRPCCall* ctx, const ExportANNStateRequest*,
                                                          GRPCWriter<ExportANNStateResponse>* writer) {
  return Run([&] {
    core::ShardTransfer* t = ExportTransfer();
    if (t == nullptr) return Status(GRPCCode::kUnavailable, kExportDisabled);
    StreamStop stop(ctx);
    ExportANNStateResponse frame;
    Error err = t->ExportANNState([&](const core::PrebuiltANNStateEvent& event) {
      // Each event overwrites every field of the reused frame.
      frame.set_kind(static_cast<ExportANNStateResponse::Kind>(event.kind));
      frame.set_epoch(event.epoch);
      frame.set_delta_offset(event.delta_offset);
      frame.set_segment_index(static_cast<int32_t>(event.segment_index));
      frame.set_cardinality(event.cardinality);
      if (event.kind == core::PrebuiltANNStateEventKind::kSealedRecord ||
          event.kind == core::PrebuiltANNStateEventKind::kTailRecord) {
        if (!ToWireRecord(event.record, frame.mutable_record())) return stop.Stop(WireRangeExceeded());
      } else {
        // Clears the record of an earlier event, so a frame for another kind of event carries
        // none.
        frame.clear_record();
      }
      return stop.Send(writer, frame);
    });
    return stop.Result(err);
  });
}

GRPCStatus GRPCDataPlaneTransferHandler::SnapshotMutableANNRecords(GRPCCall*,
                                                                     const SnapshotMutableANNRecordsRequest*,
                                                                     SnapshotMutableANNRecordsResponse* resp) {
  return Run([&] {
    core::ShardTransfer* t = ExportTransfer();
    if (t == nullptr) return Status(GRPCCode::kUnavailable, kExportDisabled);
    Result<std::vector<core::PrebuiltANNRecord>> records = t->SnapshotMutableANNRecords();
    // Any snapshot failure answers FailedPrecondition with the service's text.
    if (!records.ok()) return Status(GRPCCode::kFailedPrecondition, records.error().message());
    resp->mutable_records()->Reserve(static_cast<int>(records->size()));
    for (const core::PrebuiltANNRecord& r : *records) {
      if (!ToWireRecord(r, resp->add_records())) {
        // One internal ID out of range discards the whole list rather than sending part of it.
        resp->Clear();
        return WireRangeExceeded();
      }
    }
    return GRPCStatus();
  });
}

GRPCStatus GRPCDataPlaneTransferHandler::GetDeltaOffset(GRPCCall*, const GetDeltaOffsetRequest*,
                                                          GetDeltaOffsetResponse* resp) {
  return Run([&] {
    // Answers only where the export side is offered, though the offset itself comes from the
    // service.
    if (ExportTransfer() == nullptr) return Status(GRPCCode::kUnavailable, kExportDisabled);
    // 0 for a shard without a reachable log, as the service answers.
    resp->set_offset(service_->CurrentDeltaOffset());
    return GRPCStatus();
  });
}

GRPCStatus GRPCDataPlaneTransferHandler::GetVectorCount(GRPCCall*, const GetVectorCountRequest*,
                                                          GetVectorCountResponse* resp) {
  return Run([&] {
    // The count needs only the service and its count capability, not the export capabilities.
    if (service_ == nullptr) return Status(GRPCCode::kUnavailable, "vector count is unavailable");
    if (!service_->Capabilities().Has(core::ServiceCapability::kVectorCount)) {
      return Status(GRPCCode::kUnimplemented, "vector count is unsupported");
    }
    Result<int64_t> count = service_->VectorCount();
    if (!count.ok()) return Status(GRPCCode::kInternal, count.error().message());
    resp->set_count(static_cast<uint64_t>(*count));
    return GRPCStatus();
  });
}

GRPCStatus GRPCDataPlaneTransferHandler::ReplayDeltas(GRPCCall* ctx, const ReplayDeltasRequest* req,
                                                        GRPCWriter<DeltaMutation>* writer) {
  return Run([&] {
    if (ExportTransfer() == nullptr) return Status(GRPCCode::kUnavailable, kExportDisabled);
    StreamStop stop(ctx);
    DeltaMutation frame;
    // The log runs this without its lock, so a client that stops reading
    // holds up only its own replay, never the shard's writes.
    Error err = service_->ReplayDeltasSince(req->after_offset(), [&](const core::DeltaRecord& r) {
      frame.set_offset(r.offset);
      frame.set_vector_id(r.vector_id);
      frame.set_deleted(r.deleted);
      // Assign replaces the values of the previous record in the reused frame; a delete sends
      // whatever values the record holds.
      frame.mutable_values()->Assign(r.values.begin(), r.values.end());
      return stop.Send(writer, frame);
    });
    return stop.Result(err);
  });
}

// ---- the import calls -----------------------------------------------------------

GRPCStatus GRPCDataPlaneTransferHandler::ReservePrebuiltIDs(GRPCCall*, const ReservePrebuiltIDsRequest* req,
                                                              ReservePrebuiltIDsResponse* resp) {
  return Run([&] {
    if (service_ == nullptr) return Status(GRPCCode::kUnavailable, kApplyDisabled);
    // An empty request or one of 10001 IDs is refused before the service is asked.
    if (req->ids_size() < 1 || req->ids_size() > kMaxReservation) {
      return Status(GRPCCode::kInvalidArgument, "prebuilt ID reservation requires 1..10000 IDs");
    }
    const std::vector<std::string> ids(req->ids().begin(), req->ids().end());
    Result<std::vector<IDMappingEntry>> entries = service_->Transfer()->ReservePrebuiltIDs(ids);
    // A refused reservation answers FailedPrecondition, or ResourceExhausted when a bound is used
    // up.
    if (!entries.ok()) return Refused(entries.error(), GRPCCode::kFailedPrecondition);
    resp->mutable_mappings()->Reserve(static_cast<int>(entries->size()));
    for (const IDMappingEntry& e : *entries) {
      // Each internal ID is checked as it is added; the first that does not fit discards the
      // mappings already written.
      if (!FitsWire(e.internal_id)) {
        resp->Clear();
        return WireRangeExceeded();
      }
      ::brindlow::IDMapping* m = resp->add_mappings();
      m->set_id(e.id);
      m->set_internal_id(static_cast<int32_t>(e.internal_id));
    }
    return GRPCStatus();
  });
}

GRPCStatus GRPCDataPlaneTransferHandler::UploadPrebuiltSnapshot(GRPCCall*,
                                                                  GRPCReader<UploadPrebuiltSnapshotRequest>* reader,
                                                                  UploadPrebuiltSnapshotResponse* resp) {
  // Needs no service: a sharded node stages uploads too.
  return Run([&] {
    // Dropped on every way out but a commit: the temporary goes with it.
    std::unique_ptr<node::SnapshotUpload> upload;
    int64_t payload_bytes = 0;
    UploadPrebuiltSnapshotRequest msg;
    // The manifest must come first and only once; chunks follow, and messages of any other kind,
    // or empty chunks, are skipped.
    while (reader->Read(&msg)) {
      if (msg.body_case() == UploadPrebuiltSnapshotRequest::kManifest) {
        if (upload) {
          return Status(GRPCCode::kInvalidArgument,
                        "snapshot manifest must be the first and only manifest message");
        }
        // Checked before staging opens anything for the name.
        if (!SafeArtifactName(msg.manifest().segment_id())) {
          return Status(GRPCCode::kInvalidArgument, "invalid snapshot segment ID");
        }
        const ann::SegmentManifest manifest = SnapshotManifestFromProto(msg.manifest());
        auto opened = options_.staging->Upload(manifest);
        // A refused upload answers InvalidArgument, or ResourceExhausted when staging is full.
        if (!opened.ok()) return Refused(opened.error(), GRPCCode::kInvalidArgument);
        upload = std::move(*opened);
        // The response reports the manifest's payload size, not a sum of the chunks received.
        payload_bytes = manifest.payload_bytes;
        continue;
      }
      if (!upload) return Status(GRPCCode::kInvalidArgument, "snapshot manifest is required before chunks");
      if (msg.body_case() != UploadPrebuiltSnapshotRequest::kChunk || msg.chunk().empty()) continue;
      if (Error err = upload->Write(msg.chunk()); !err.ok()) {
        return Status(GRPCCode::kInvalidArgument, err.message());
      }
    }
    // A stream that did not end with its client's close commits nothing:
    // cut off, idle past the read timeout, or a message that does not decode.
    if (!reader->status().ok()) return reader->status();
    if (!upload) return Status(GRPCCode::kInvalidArgument, "snapshot manifest is required");
    // A failing commit, such as a payload that does not match the manifest, answers
    // InvalidArgument and drops the upload.
    if (Error err = upload->Commit(); !err.ok()) return Status(GRPCCode::kInvalidArgument, err.message());
    resp->set_artifact_path(upload->path());
    resp->set_bytes_received(payload_bytes);
    return GRPCStatus();
  });
}

GRPCStatus GRPCDataPlaneTransferHandler::ApplyPrebuiltSegment(GRPCCall* ctx,
                                                                GRPCReader<ApplyPrebuiltSegmentRequest>* reader,
                                                                ApplyPrebuiltSegmentResponse* resp) {
  return Run([&] {
    core::ShardTransfer* files = IncomingFiles();
    if (files == nullptr) return Status(GRPCCode::kUnavailable, kApplyDisabled);
    // Declared in this order so that the spool is gone before the segment's
    // lock is released.
    SegmentLocks::Hold hold;
    std::unique_ptr<core::PrebuiltRecordSpool> spool;
    // An unsealed spool is aborted; a sealed one keeps its file for the
    // journal when the apply failed.
    absl::Cleanup abort_spool = [&spool] {
      if (spool) spool->Abort();
    };
    ann::SegmentManifest manifest;
    ApplyPrebuiltSegmentRequest msg;
    while (reader->Read(&msg)) {
      if (msg.body_case() == ApplyPrebuiltSegmentRequest::kManifest) {
        // A second manifest, once a spool exists, is refused like a first one with an unsafe name.
        if (spool || !SafeArtifactName(msg.manifest().segment_id())) {
          return Status(GRPCCode::kInvalidArgument, kManifestFirst);
        }
        manifest = SnapshotManifestFromProto(msg.manifest());
        // Negative widened counts fail here, before any lock or file is taken.
        if (Error err = manifest.Validate(); !err.ok()) {
          return Status(GRPCCode::kInvalidArgument, err.message());
        }
        if (GRPCStatus st = CheckDimension(manifest.dimension); !st.ok()) return st;
        // Taken only after the manifest passed its checks, so a bad one never waits behind another
        // stream of the same segment.
        hold = segment_locks_.Acquire(manifest.segment_id, [ctx] { return ctx->IsCancelled(); });
        // An empty hold means the call was cancelled while it waited.
        if (!hold.held()) return ctx->CancelledStatus();
        auto created = files->NewIncomingSpool(manifest);
        if (!created.ok()) return Status(GRPCCode::kInternal, created.error().message());
        spool = std::move(*created);
        continue;
      }
      // A record before any manifest, or a message of any other kind, ends the call.
      if (!spool || msg.body_case() != ApplyPrebuiltSegmentRequest::kRecord) {
        return Status(GRPCCode::kInvalidArgument, kManifestBeforeRecords);
      }
      const ::brindlow::PrebuiltVectorRecord& r = msg.record();
      // The sender's internal ID is widened and kept as sent.
      if (Error err = spool->Append32(r.id(), static_cast<int64_t>(r.internal_id()), ValuesOf(r)); !err.ok()) {
        return Status(GRPCCode::kInvalidArgument, err.message());
      }
    }
    if (!reader->status().ok()) return reader->status();
    if (!spool) return Status(GRPCCode::kInvalidArgument, "manifest is required");
    // A seal failure answers Internal; up to here any way out aborts the unsealed spool.
    if (Error err = spool->Seal(); !err.ok()) return Status(GRPCCode::kInternal, err.message());
    Error applied = files->ApplyIncomingSpool(manifest, spool->path());
    // A refused apply answers FailedPrecondition.
    if (!applied.ok()) return Status(GRPCCode::kFailedPrecondition, applied.message());
    // The count is read before Discard.
    const int64_t count = spool->count();
    spool->Discard();
    resp->set_segment_id(manifest.segment_id);
    // Narrowed to 32 bits for the wire.
    resp->set_vectors_committed(static_cast<int32_t>(count));
    return GRPCStatus();
  });
}

GRPCStatus GRPCDataPlaneTransferHandler::BuildPrebuiltSegment(GRPCCall* ctx,
                                                                GRPCReader<BuildPrebuiltSegmentRequest>* reader,
                                                                BuildPrebuiltSegmentResponse* resp) {
  return Run([&] {
    core::ShardTransfer* files = IncomingFiles();
    if (files == nullptr) return Status(GRPCCode::kUnavailable, kApplyDisabled);
    // Start of the receive phase, for the trace line below.
    const auto started = std::chrono::steady_clock::now();
    FileSystem* fs = FileSystem::Default();
    // Released last: the spool is discarded and the directory removed
    // while the segment is still held.
    SegmentLocks::Hold hold;
    std::string build_dir;
    // Declared before discard_spool, so the directory is removed after the spool is discarded, on
    // success too.
    absl::Cleanup remove_dir = [&build_dir, fs] {
      if (!build_dir.empty()) (void)fs->RemoveAll(build_dir);
    };
    std::unique_ptr<core::PrebuiltRecordSpool> spool;
    absl::Cleanup discard_spool = [&spool] {
      if (spool) spool->Discard();
    };
    int64_t nodes = 0;
    std::string segment_id, metric;
    ann::Options graph;
    BuildPrebuiltSegmentRequest msg;
    while (reader->Read(&msg)) {
      if (msg.body_case() == BuildPrebuiltSegmentRequest::kManifest) {
        const ::brindlow::SnapshotManifest& m = msg.manifest();
        if (spool || !SafeArtifactName(m.segment_id())) {
          return Status(GRPCCode::kInvalidArgument, kManifestFirst);
        }
        // Nodes must lie in 1..10000; dimension, m and ef_construction must be positive, and the
        // metric must not be blank.
        if (m.nodes() < 1 || m.nodes() > kMaxBuildNodes || m.dimension() < 1 || m.m() < 1 ||
            m.ef_construction() < 1 || IsAsciiBlank(m.metric())) {
          return Status(GRPCCode::kInvalidArgument, "invalid destination build manifest");
        }
        if (GRPCStatus st = CheckDimension(m.dimension()); !st.ok()) return st;
        // The spool needs a manifest; the real one comes from the build.
        ann::SegmentManifest placeholder = SnapshotManifestFromProto(m);
        // first_id 1 and last_id nodes match the numbers 1..nodes that the records get by arrival
        // below.
        placeholder.first_id = 1;
        placeholder.last_id = m.nodes();
        placeholder.payload_bytes = 1;
        placeholder.payload_sha256 = std::string(64, '0');
        // As for apply, the lock is taken only after the manifest passed its checks.
        hold = segment_locks_.Acquire(m.segment_id(), [ctx] { return ctx->IsCancelled(); });
        if (!hold.held()) return ctx->CancelledStatus();
        // Each build gets a fresh directory of its own, removed on every way out.
        auto made = files->NewBuildDirectory();
        if (!made.ok()) return Status(GRPCCode::kInternal, made.error().message());
        build_dir = std::move(*made);
        auto created = core::NewPrebuiltANNRecordSpool(build_dir, placeholder);
        if (!created.ok()) return Status(GRPCCode::kInvalidArgument, created.error().message());
        spool = std::move(*created);
        // Kept for the cardinality checks and the build below.
        nodes = m.nodes();
        segment_id = m.segment_id();
        metric = m.metric();
        graph.m = m.m();
        graph.ef_construction = m.ef_construction();
        continue;
      }
      if (!spool || msg.body_case() != BuildPrebuiltSegmentRequest::kRecord) {
        return Status(GRPCCode::kInvalidArgument, kManifestBeforeRecords);
      }
      // Refused before the append: with nodes 3, the fourth record ends the call.
      if (spool->count() == nodes) {
        return Status(GRPCCode::kInvalidArgument, "destination build received too many records");
      }
      // Numbered by arrival; the shard reserves its own IDs in the build.
      const ::brindlow::PrebuiltVectorRecord& r = msg.record();
      // count() + 1 numbers the records 1, 2, 3 in the order they arrive.
      if (Error err = spool->Append32(r.id(), spool->count() + 1, ValuesOf(r)); !err.ok()) {
        return Status(GRPCCode::kInvalidArgument, err.message());
      }
    }
    if (!reader->status().ok()) return reader->status();
    // Fewer records than the manifest's nodes, or no manifest at all, commits nothing.
    if (!spool || spool->count() != nodes) {
      return Status(GRPCCode::kInvalidArgument, "destination build record cardinality mismatch");
    }
    if (Error err = spool->Seal(); !err.ok()) return Status(GRPCCode::kInternal, err.message());
    const auto build_started = std::chrono::steady_clock::now();
    // The call's end (its client gone, the server's stop) stops the build
    // before its apply commits; one that committed answers OK.
    Result<ann::SegmentManifest> built =
        node::BuildPrebuiltPartition(build_dir, segment_id, metric, graph, core::PrebuiltSpoolReplay(*spool),
                                     *service_->Transfer(), ctx->stop_token());
    // A build that failed on a cancelled call answers the cancellation rather than the build's
    // error.
    if (!built.ok() && ctx->IsCancelled()) return ctx->CancelledStatus();
    if (!built.ok()) return Status(GRPCCode::kFailedPrecondition, built.error().message());
    // Only when the variable is exactly "1": prints one line to stdout with receive time,
    // build-and-commit time and total time in milliseconds.
    if (LookupEnv("BRINDLOW_RESHARD_TRACE") == "1") {
      const auto now = std::chrono::steady_clock::now();
      auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
      std::fputs(fmt::format("RESHARD_DESTINATION segment={} vectors={} receive_ms={:.3f} build_commit_ms={:.3f} "
                             "total_ms={:.3f}\n",
                             segment_id, spool->count(), ms(build_started - started), ms(now - build_started),
                             ms(now - started))
                     .c_str(),
                 stdout);
      std::fflush(stdout);
    }
    ::brindlow::SnapshotManifest* out = resp->mutable_manifest();
    out->set_segment_id(built->segment_id);
    // The built manifest's 64-bit fields are narrowed to the wire's 32 bits.
    out->set_first_id(static_cast<int32_t>(built->first_id));
    out->set_last_id(static_cast<int32_t>(built->last_id));
    out->set_nodes(static_cast<int32_t>(built->nodes));
    out->set_dimension(static_cast<int32_t>(built->dimension));
    out->set_metric(built->metric);
    out->set_m(static_cast<int32_t>(built->m));
    out->set_ef_construction(static_cast<int32_t>(built->ef_construction));
    out->set_payload_bytes(built->payload_bytes);
    out->set_payload_sha256(built->payload_sha256);
    return GRPCStatus();
  });
}

}  // namespace brindlow::api
