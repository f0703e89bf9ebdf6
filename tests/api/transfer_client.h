// The client side of brindlow.DataPlaneTransfer for tests: client streams
// sent whole from a list of messages, and the wire manifests and records
// they carry.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>

#include "base/sha256.h"
#include "common/file_bytes.h"
#include "service.grpc.pb.h"

namespace brindlow::api::testing {

// A deadline for every call: a hang fails the test instead of holding it.
inline void Limit(grpc::ClientContext& ctx, std::chrono::seconds s = std::chrono::seconds(60)) {
  ctx.set_deadline(std::chrono::system_clock::now() + s);
}

// Writes msgs on a client stream (stopping at the first refused write),
// closes it and returns the answer's status. open: (ctx, resp) -> writer.
template <typename Request, typename Response, typename Open>
grpc::Status SendAll(Open open, const std::vector<Request>& msgs, Response* resp) {
  grpc::ClientContext ctx;
  Limit(ctx);
  std::unique_ptr<grpc::ClientWriter<Request>> writer = open(&ctx, resp);
  for (const Request& m : msgs) {
    if (!writer->Write(m)) break;
  }
  writer->WritesDone();
  return writer->Finish();
}

inline std::string HexSha256(const std::string& bytes) {
  Sha256 h;
  h.Update(bytes);
  return *h.HexDigest();
}

// A wire manifest for a payload of those bytes.
inline ::brindlow::SnapshotManifest WireManifest(const std::string& segment_id, int nodes, int dimension,
                                                 const std::string& payload) {
  ::brindlow::SnapshotManifest m;
  m.set_segment_id(segment_id);
  m.set_first_id(1);
  m.set_last_id(nodes);
  m.set_nodes(nodes);
  m.set_dimension(dimension);
  m.set_metric("l2");
  m.set_m(8);
  m.set_ef_construction(32);
  m.set_payload_bytes(static_cast<int64_t>(payload.size()));
  m.set_payload_sha256(HexSha256(payload));
  return m;
}

inline ::brindlow::PrebuiltVectorRecord WireRecord(const std::string& id, int32_t internal_id,
                                                   const std::vector<float>& values) {
  ::brindlow::PrebuiltVectorRecord r;
  r.set_id(id);
  r.set_internal_id(internal_id);
  r.mutable_values()->Assign(values.begin(), values.end());
  return r;
}

template <typename Request>
Request ManifestMessage(const ::brindlow::SnapshotManifest& m) {
  Request r;
  *r.mutable_manifest() = m;
  return r;
}

template <typename Request>
Request RecordMessage(const ::brindlow::PrebuiltVectorRecord& rec) {
  Request r;
  *r.mutable_record() = rec;
  return r;
}

inline ::brindlow::UploadPrebuiltSnapshotRequest ChunkMessage(const std::string& bytes) {
  ::brindlow::UploadPrebuiltSnapshotRequest r;
  r.set_chunk(bytes);
  return r;
}

// The manifest, then the payload in chunks of chunk bytes.
inline std::vector<::brindlow::UploadPrebuiltSnapshotRequest> UploadMessages(const ::brindlow::SnapshotManifest& m,
                                                                            const std::string& payload,
                                                                            size_t chunk = 7) {
  std::vector<::brindlow::UploadPrebuiltSnapshotRequest> out = {
      ManifestMessage<::brindlow::UploadPrebuiltSnapshotRequest>(m)};
  for (size_t at = 0; at < payload.size(); at += chunk) out.push_back(ChunkMessage(payload.substr(at, chunk)));
  return out;
}

struct TransferClient {
  explicit TransferClient(const std::shared_ptr<grpc::Channel>& channel)
      : stub(::brindlow::DataPlaneTransfer::NewStub(channel)) {}

  grpc::Status Upload(const std::vector<::brindlow::UploadPrebuiltSnapshotRequest>& msgs,
                      ::brindlow::UploadPrebuiltSnapshotResponse* resp) {
    return SendAll([&](grpc::ClientContext* c, auto* r) { return stub->UploadPrebuiltSnapshot(c, r); }, msgs, resp);
  }
  grpc::Status Apply(const std::vector<::brindlow::ApplyPrebuiltSegmentRequest>& msgs,
                     ::brindlow::ApplyPrebuiltSegmentResponse* resp) {
    return SendAll([&](grpc::ClientContext* c, auto* r) { return stub->ApplyPrebuiltSegment(c, r); }, msgs, resp);
  }
  grpc::Status Build(const std::vector<::brindlow::BuildPrebuiltSegmentRequest>& msgs,
                     ::brindlow::BuildPrebuiltSegmentResponse* resp) {
    return SendAll([&](grpc::ClientContext* c, auto* r) { return stub->BuildPrebuiltSegment(c, r); }, msgs, resp);
  }
  grpc::Status Reserve(const std::vector<std::string>& ids, ::brindlow::ReservePrebuiltIDsResponse* resp) {
    grpc::ClientContext ctx;
    Limit(ctx);
    ::brindlow::ReservePrebuiltIDsRequest req;
    for (const std::string& id : ids) req.add_ids(id);
    return stub->ReservePrebuiltIDs(&ctx, req, resp);
  }

  std::unique_ptr<::brindlow::DataPlaneTransfer::Stub> stub;
};

using brindlow::testing::Entries;
// Sends each of msgs as it is, bytes no generated stub would send among
// them, on a client stream of path; closes it and returns the status.
inline grpc::Status SendBytes(const std::shared_ptr<grpc::Channel>& channel, const std::string& path,
                              const std::vector<std::string>& msgs) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  Limit(ctx);
  grpc::CompletionQueue cq;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call = stub.PrepareCall(&ctx, path, &cq);
  // One operation at a time, each awaited: true when it succeeded.
  auto await = [&cq] {
    void* tag = nullptr;
    bool ok = false;
    return cq.Next(&tag, &ok) && ok;
  };
  call->StartCall(&cq);
  bool open = await();
  for (const std::string& m : msgs) {
    if (!open) break;
    grpc::Slice slice(m);
    grpc::ByteBuffer bytes(&slice, 1);
    call->Write(bytes, &cq);
    open = await();
  }
  if (open) {
    call->WritesDone(&cq);
    (void)await();
  }
  grpc::ByteBuffer answer;
  call->Read(&answer, &cq);
  (void)await();
  grpc::Status status;
  call->Finish(&status, &cq);
  (void)await();
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

}  // namespace brindlow::api::testing
