// brindlow.DataPlaneTransfer. The handlers build their own statuses: the
// fixed refusals below, and for an error that the tables pass on unchanged
// the code Unknown with the error's text, as a peer expects from a status
// that was never mapped. Streams send one frame per record as the service
// produces it, reusing one message, and stop at the first send the client
// no longer takes.
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include <absl/cleanup/cleanup.h>

#include "api/grpc/internal/handlers.h"
#include "api/grpc/internal/transfer_handler.h"
#include "api/server.h"

namespace brindlow::api {

namespace {

using core::ShardTransferCapability;

const char* const kService = ::brindlow::DataPlaneTransfer::service_full_name();
const std::string kReservePath = GRPCMethodPath(kService, "ReservePrebuiltIDs");
const std::string kUploadPath = GRPCMethodPath(kService, "UploadPrebuiltSnapshot");
const std::string kApplyPath = GRPCMethodPath(kService, "ApplyPrebuiltSegment");
const std::string kBuildPath = GRPCMethodPath(kService, "BuildPrebuiltSegment");
const std::string kExportSealedPath = GRPCMethodPath(kService, "ExportSealedANNRecords");
const std::string kExportStatePath = GRPCMethodPath(kService, "ExportANNState");
const std::string kMutablePath = GRPCMethodPath(kService, "SnapshotMutableANNRecords");
const std::string kDeltaOffsetPath = GRPCMethodPath(kService, "GetDeltaOffset");
const std::string kVectorCountPath = GRPCMethodPath(kService, "GetVectorCount");
const std::string kReplayPath = GRPCMethodPath(kService, "ReplayDeltas");
const std::string kProfilePath = GRPCMethodPath(kService, "GetANNProfile");

constexpr const char* kExportDisabled = "prebuilt ANN export is disabled";

grpc::Status Status(grpc::StatusCode code, std::string message) { return grpc::Status(code, std::move(message)); }

// An error the tables pass on as it is: it carries no status of its own.
grpc::Status Unchanged(const Error& err) { return Status(grpc::StatusCode::UNKNOWN, err.message()); }

// The service's record as a wire record, its buffers reused. False when
// the internal ID does not fit the wire's 32 bits (it would wrap).
bool ToWireRecord(const core::PrebuiltANNRecord& in, ::brindlow::PrebuiltVectorRecord* out) {
  if (in.internal_id > std::numeric_limits<int32_t>::max() || in.internal_id < std::numeric_limits<int32_t>::min()) {
    return false;
  }
  out->set_id(in.id);
  out->set_internal_id(static_cast<int32_t>(in.internal_id));
  google::protobuf::RepeatedField<float>* values = out->mutable_values();
  values->Clear();
  values->Reserve(static_cast<int>(in.values.size()));
  for (double v : in.values) values->AddAlreadyReserved(static_cast<float>(v));
  return true;
}

grpc::Status WireRangeExceeded() { return Status(grpc::StatusCode::INTERNAL, "internal ID exceeds the wire range"); }

// What ends a server stream on the handler's side while the service still
// produces: a cancelled call, a frame the client no longer takes, or a
// record the wire cannot carry. The visitor returns kStop to the service,
// which ends its work with it; the call then answers the status kept here
// rather than the service's error.
class StreamStop {
 public:
  explicit StreamStop(grpc::ServerContext* ctx) : ctx_(ctx) {}

  // Sends msg; kStop when the call is over or the send fails.
  template <typename Writer, typename Message>
  Error Send(Writer* writer, const Message& msg) {
    if (ctx_->IsCancelled()) return Stop(Status(grpc::StatusCode::CANCELLED, "call cancelled"));
    if (!writer->Write(msg)) return Stop(Status(grpc::StatusCode::UNKNOWN, "send: the stream is closed"));
    return Error();
  }
  Error Stop(grpc::Status status) {
    status_ = std::move(status);
    return kStop;
  }
  // The call's status once the service returned err.
  grpc::Status Result(const Error& err) const {
    if (!status_.ok()) return status_;
    if (!err.ok()) return Unchanged(err);
    return grpc::Status::OK;
  }

 private:
  static inline const Error kStop = Error::New(ErrorCode::kCanceled, "stream stopped by the handler");
  grpc::ServerContext* ctx_;
  grpc::Status status_;
};

}  // namespace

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
  if (locks_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(locks_->mu_);
    locks_->held_.erase(key_);
  }
  locks_->cv_.notify_all();
  locks_ = nullptr;
}

SegmentLocks::Hold& SegmentLocks::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    locks_ = other.locks_;
    key_ = std::move(other.key_);
    other.locks_ = nullptr;
  }
  return *this;
}

GRPCDataPlaneTransferHandler::GRPCDataPlaneTransferHandler(GRPCTransferOptions options)
    : options_(std::move(options)) {
  core::VectorService* svc = options_.gate ? options_.gate->service() : nullptr;
  core::ShardTransfer* transfer = svc != nullptr ? svc->Transfer() : nullptr;
  if (transfer != nullptr && transfer->Capabilities().Has(ShardTransferCapability::kStateExport)) service_ = svc;
}

template <typename Work>
grpc::Status GRPCDataPlaneTransferHandler::Run(grpc::ServerContext* ctx, std::string_view method, Work work) {
  if (grpc::Status auth = options_.server->AuthorizeGRPC(*ctx, method); !auth.ok()) return auth;
  node::ServiceGate* gate = options_.gate.get();
  // The gate keeps the service open while a stream runs, however long.
  if (!gate->Enter()) return Status(grpc::StatusCode::UNAVAILABLE, "server is shutting down");
  absl::Cleanup leave = [gate] { gate->Leave(); };
  return work();
}

core::ShardTransfer* GRPCDataPlaneTransferHandler::ExportTransfer() const {
  if (service_ == nullptr) return nullptr;
  core::ShardTransfer* t = service_->Transfer();
  if (t == nullptr) return nullptr;
  const core::ShardTransferCapabilities caps = t->Capabilities();
  if (!caps.Has(ShardTransferCapability::kPrebuiltSource) || !caps.Has(ShardTransferCapability::kStateExport) ||
      !caps.Has(ShardTransferCapability::kMigrationConfig)) {
    return nullptr;
  }
  return t;
}

// ---- the export calls -----------------------------------------------------------

grpc::Status GRPCDataPlaneTransferHandler::GetANNProfile(grpc::ServerContext* ctx, const GetANNProfileRequest*,
                                                         GetANNProfileResponse* resp) {
  return Run(ctx, kProfilePath, [&] {
    core::ShardTransfer* t = ExportTransfer();
    if (t == nullptr) return Status(grpc::StatusCode::UNAVAILABLE, kExportDisabled);
    Result<ann::Options> profile = t->ANNProfile();
    if (!profile.ok()) return Unchanged(profile.error());
    resp->set_m(profile->m);
    resp->set_ef_construction(profile->ef_construction);
    resp->set_ef_search(profile->ef_search);
    resp->set_segment_routing(profile->segment_routing);
    return grpc::Status::OK;
  });
}

grpc::Status GRPCDataPlaneTransferHandler::ExportSealedANNRecords(
    grpc::ServerContext* ctx, const ExportSealedANNRecordsRequest*,
    grpc::ServerWriter<ExportSealedANNRecordsResponse>* writer) {
  return Run(ctx, kExportSealedPath, [&] {
    core::ShardTransfer* t = ExportTransfer();
    if (t == nullptr) return Status(grpc::StatusCode::UNAVAILABLE, kExportDisabled);
    StreamStop stop(ctx);
    ExportSealedANNRecordsResponse frame;
    Error err = t->VisitSealedANNRecords([&](int64_t segment_index, const core::PrebuiltANNReplay& replay) {
      const int32_t position = static_cast<int32_t>(segment_index);
      frame.set_segment_index(position);
      frame.set_end_segment(false);
      Error replayed = replay([&](const core::PrebuiltANNRecord& record) {
        if (!ToWireRecord(record, frame.mutable_record())) return stop.Stop(WireRangeExceeded());
        return stop.Send(writer, frame);
      });
      if (!replayed.ok()) return replayed;
      frame.Clear();
      frame.set_segment_index(position);
      frame.set_end_segment(true);
      return stop.Send(writer, frame);
    });
    return stop.Result(err);
  });
}

grpc::Status GRPCDataPlaneTransferHandler::ExportANNState(grpc::ServerContext* ctx, const ExportANNStateRequest*,
                                                          grpc::ServerWriter<ExportANNStateResponse>* writer) {
  return Run(ctx, kExportStatePath, [&] {
    core::ShardTransfer* t = ExportTransfer();
    if (t == nullptr) return Status(grpc::StatusCode::UNAVAILABLE, kExportDisabled);
    StreamStop stop(ctx);
    ExportANNStateResponse frame;
    Error err = t->ExportANNState([&](const core::PrebuiltANNStateEvent& event) {
      frame.set_kind(static_cast<ExportANNStateResponse::Kind>(event.kind));
      frame.set_epoch(event.epoch);
      frame.set_delta_offset(event.delta_offset);
      frame.set_segment_index(static_cast<int32_t>(event.segment_index));
      frame.set_cardinality(event.cardinality);
      if (event.kind == core::PrebuiltANNStateEventKind::kSealedRecord ||
          event.kind == core::PrebuiltANNStateEventKind::kTailRecord) {
        if (!ToWireRecord(event.record, frame.mutable_record())) return stop.Stop(WireRangeExceeded());
      } else {
        frame.clear_record();
      }
      return stop.Send(writer, frame);
    });
    return stop.Result(err);
  });
}

grpc::Status GRPCDataPlaneTransferHandler::SnapshotMutableANNRecords(grpc::ServerContext* ctx,
                                                                     const SnapshotMutableANNRecordsRequest*,
                                                                     SnapshotMutableANNRecordsResponse* resp) {
  return Run(ctx, kMutablePath, [&] {
    core::ShardTransfer* t = ExportTransfer();
    if (t == nullptr) return Status(grpc::StatusCode::UNAVAILABLE, kExportDisabled);
    Result<std::vector<core::PrebuiltANNRecord>> records = t->SnapshotMutableANNRecords();
    if (!records.ok()) return Status(grpc::StatusCode::FAILED_PRECONDITION, records.error().message());
    resp->mutable_records()->Reserve(static_cast<int>(records->size()));
    for (const core::PrebuiltANNRecord& r : *records) {
      if (!ToWireRecord(r, resp->add_records())) {
        resp->Clear();
        return WireRangeExceeded();
      }
    }
    return grpc::Status::OK;
  });
}

grpc::Status GRPCDataPlaneTransferHandler::GetDeltaOffset(grpc::ServerContext* ctx, const GetDeltaOffsetRequest*,
                                                          GetDeltaOffsetResponse* resp) {
  return Run(ctx, kDeltaOffsetPath, [&] {
    if (ExportTransfer() == nullptr) return Status(grpc::StatusCode::UNAVAILABLE, kExportDisabled);
    // 0 for a shard without a reachable log, as the service answers.
    resp->set_offset(service_->CurrentDeltaOffset());
    return grpc::Status::OK;
  });
}

grpc::Status GRPCDataPlaneTransferHandler::GetVectorCount(grpc::ServerContext* ctx, const GetVectorCountRequest*,
                                                          GetVectorCountResponse* resp) {
  return Run(ctx, kVectorCountPath, [&] {
    if (service_ == nullptr) return Status(grpc::StatusCode::UNAVAILABLE, "vector count is unavailable");
    if (!service_->Capabilities().Has(core::ServiceCapability::kVectorCount)) {
      return Status(grpc::StatusCode::UNIMPLEMENTED, "vector count is unsupported");
    }
    Result<int64_t> count = service_->VectorCount();
    if (!count.ok()) return Status(grpc::StatusCode::INTERNAL, count.error().message());
    resp->set_count(static_cast<uint64_t>(*count));
    return grpc::Status::OK;
  });
}

grpc::Status GRPCDataPlaneTransferHandler::ReplayDeltas(grpc::ServerContext* ctx, const ReplayDeltasRequest* req,
                                                        grpc::ServerWriter<DeltaMutation>* writer) {
  return Run(ctx, kReplayPath, [&] {
    if (ExportTransfer() == nullptr) return Status(grpc::StatusCode::UNAVAILABLE, kExportDisabled);
    StreamStop stop(ctx);
    DeltaMutation frame;
    // The log runs this without its lock, so a client that stops reading
    // holds up only its own replay, never the shard's writes.
    Error err = service_->ReplayDeltasSince(req->after_offset(), [&](const core::DeltaRecord& r) {
      frame.set_offset(r.offset);
      frame.set_vector_id(r.vector_id);
      frame.set_deleted(r.deleted);
      frame.mutable_values()->Assign(r.values.begin(), r.values.end());
      return stop.Send(writer, frame);
    });
    return stop.Result(err);
  });
}

// ---- the import calls -----------------------------------------------------------

grpc::Status GRPCDataPlaneTransferHandler::ReservePrebuiltIDs(grpc::ServerContext* ctx,
                                                              const ReservePrebuiltIDsRequest*,
                                                              ReservePrebuiltIDsResponse*) {
  return Run(ctx, kReservePath,
             [] { return Status(grpc::StatusCode::UNIMPLEMENTED, "method ReservePrebuiltIDs not implemented"); });
}

grpc::Status GRPCDataPlaneTransferHandler::UploadPrebuiltSnapshot(
    grpc::ServerContext* ctx, grpc::ServerReader<UploadPrebuiltSnapshotRequest>*, UploadPrebuiltSnapshotResponse*) {
  return Run(ctx, kUploadPath,
             [] { return Status(grpc::StatusCode::UNIMPLEMENTED, "method UploadPrebuiltSnapshot not implemented"); });
}

grpc::Status GRPCDataPlaneTransferHandler::ApplyPrebuiltSegment(grpc::ServerContext* ctx,
                                                                grpc::ServerReader<ApplyPrebuiltSegmentRequest>*,
                                                                ApplyPrebuiltSegmentResponse*) {
  return Run(ctx, kApplyPath,
             [] { return Status(grpc::StatusCode::UNIMPLEMENTED, "method ApplyPrebuiltSegment not implemented"); });
}

grpc::Status GRPCDataPlaneTransferHandler::BuildPrebuiltSegment(grpc::ServerContext* ctx,
                                                                grpc::ServerReader<BuildPrebuiltSegmentRequest>*,
                                                                BuildPrebuiltSegmentResponse*) {
  return Run(ctx, kBuildPath,
             [] { return Status(grpc::StatusCode::UNIMPLEMENTED, "method BuildPrebuiltSegment not implemented"); });
}

}  // namespace brindlow::api
