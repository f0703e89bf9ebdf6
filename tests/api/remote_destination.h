// A destination shard reached over brindlow.DataPlaneTransfer, for tests:
// the three steps of the partition protocol (reserve, upload, apply) as the
// three calls of the test client, so the sending side of a partition
// transfer can move a partition into a running server.
#pragma once

#include <cstdint>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "api/transfer_client.h"
#include "base/error.h"
#include "base/result.h"
#include "core/service/shard_transfer.h"
#include "index/ann/transfer/segment_manifest.h"

namespace brindlow::api::testing {

inline ::brindlow::SnapshotManifest ToWire(const ann::SegmentManifest& m) {
  ::brindlow::SnapshotManifest w;
  w.set_segment_id(m.segment_id);
  w.set_first_id(static_cast<int32_t>(m.first_id));
  w.set_last_id(static_cast<int32_t>(m.last_id));
  w.set_nodes(static_cast<int32_t>(m.nodes));
  w.set_dimension(static_cast<int32_t>(m.dimension));
  w.set_metric(m.metric);
  w.set_m(static_cast<int32_t>(m.m));
  w.set_ef_construction(static_cast<int32_t>(m.ef_construction));
  w.set_payload_bytes(m.payload_bytes);
  w.set_payload_sha256(m.payload_sha256);
  return w;
}

// A failed call as the error the sender sees; the status text is kept.
inline Error FromStatus(const grpc::Status& st) {
  if (st.ok()) return Error();
  return Error::New(ErrorCode::kFailedPrecondition, st.error_message());
}

// apply_streams > 1 sends the apply that many times at once, as a sender's
// retry would.
class RemoteDestination : public core::ShardTransferBase {
 public:
  explicit RemoteDestination(TransferClient& client) : client_(client) {}
  core::ShardTransferCapabilities Capabilities() const override {
    return {core::ShardTransferCapability::kPrebuiltDestination};
  }

  Result<std::vector<core::IDMappingEntry>> ReservePrebuiltIDs(const std::vector<std::string>& ids) override {
    ::brindlow::ReservePrebuiltIDsResponse resp;
    if (Error err = FromStatus(client_.Reserve(ids, &resp)); !err.ok()) return err;
    std::vector<core::IDMappingEntry> out;
    for (const auto& m : resp.mappings()) out.push_back({m.id(), m.internal_id()});
    return out;
  }

  Result<std::string> UploadPrebuiltSnapshot(const ann::SegmentManifest& manifest,
                                             const std::string& source_path) override {
    std::ifstream in(source_path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ::brindlow::UploadPrebuiltSnapshotResponse resp;
    if (Error err = FromStatus(client_.Upload(UploadMessages(ToWire(manifest), bytes, 1 << 16), &resp)); !err.ok()) {
      return err;
    }
    return resp.artifact_path();
  }

  Error ApplyPrebuiltSegment(const ann::SegmentManifest& manifest, const core::PrebuiltANNReplay& replay) override {
    using ApplyMsg = ::brindlow::ApplyPrebuiltSegmentRequest;
    std::vector<ApplyMsg> msgs = {ManifestMessage<ApplyMsg>(ToWire(manifest))};
    Error err = replay([&](const core::PrebuiltANNRecord& r) {
      msgs.push_back(RecordMessage<ApplyMsg>(
          WireRecord(r.id, static_cast<int32_t>(r.internal_id), std::vector<float>(r.values.begin(), r.values.end()))));
      return Error();
    });
    if (!err.ok()) return err;
    std::vector<std::future<grpc::Status>> streams;
    for (int i = 0; i < apply_streams; i++) {
      streams.push_back(std::async(std::launch::async, [&] {
        ::brindlow::ApplyPrebuiltSegmentResponse resp;
        grpc::Status st = client_.Apply(msgs, &resp);
        if (st.ok() && resp.vectors_committed() != static_cast<int32_t>(msgs.size() - 1)) {
          return grpc::Status(grpc::StatusCode::INTERNAL, "wrong count committed");
        }
        return st;
      }));
    }
    Error first;
    for (auto& s : streams) {
      grpc::Status st = s.get();
      statuses.push_back(st);
      if (first.ok() && !st.ok()) first = FromStatus(st);
    }
    // One success is the segment applied; a retry may find it there.
    for (const grpc::Status& st : statuses) {
      if (st.ok()) return Error();
    }
    return first;
  }

  int apply_streams = 1;
  std::vector<grpc::Status> statuses;

 private:
  TransferClient& client_;
};

}  // namespace brindlow::api::testing
