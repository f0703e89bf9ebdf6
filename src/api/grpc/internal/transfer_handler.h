// brindlow.DataPlaneTransfer: other nodes move prebuilt segments into this
// node's shard (reserve IDs, upload a snapshot, apply; or send records and
// have this node build the segment) and read the shard's approximate index
// and delta log back out. Synchronous handlers: a stream blocks its library
// thread, under the server's thread cap. Every method authenticates first,
// before it reads a message, and runs inside the service gate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service.grpc.pb.h"

#include "core/service/vector_service.h"
#include "node/prebuilt_staging.h"
#include "node/service_gate.h"

namespace brindlow::api {

class Server;

// Whether value may name a file in "incoming-ann": not blank, no path
// separator or colon, and only ASCII letters, digits, '-', '_' and '.'.
// Dots pass (".." too: it is joined as "...snapshot", never as a
// directory).
bool SafeArtifactName(std::string_view value);

// The wire manifest as a sealed version-1 manifest; the 32-bit fields are
// widened with their sign, so a negative count stays negative and fails
// validation instead of turning into a huge one.
ann::SegmentManifest SnapshotManifestFromProto(const ::brindlow::SnapshotManifest& m);

// Serialises the streams that write one segment ID's shared files (the
// ".records" spool and the journal entry in "incoming-ann"): a sender's
// retry must not remove what a stream still running has written.
class SegmentLocks {
 public:
  class Hold {
   public:
    Hold() = default;
    Hold(Hold&& other) noexcept : locks_(other.locks_), key_(std::move(other.key_)) { other.locks_ = nullptr; }
    Hold& operator=(Hold&& other) noexcept;
    ~Hold() { Release(); }
    bool held() const { return locks_ != nullptr; }
    void Release();

   private:
    friend class SegmentLocks;
    Hold(SegmentLocks* locks, std::string key) : locks_(locks), key_(std::move(key)) {}
    SegmentLocks* locks_ = nullptr;
    std::string key_;
  };

  // Waits for key; gives up (an empty hold) once cancelled() is true, which
  // is asked at least every 100 ms, so a waiting call whose client left
  // does not stay behind a stalled stream.
  template <typename Cancelled>
  Hold Acquire(const std::string& key, Cancelled cancelled) {
    std::unique_lock<std::mutex> lock(mu_);
    while (held_.count(key) != 0) {
      if (cancelled()) return Hold();
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    }
    held_.insert(key);
    return Hold(this, key);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
};

struct GRPCTransferOptions {
  const Server* server = nullptr;  // for AuthorizeGRPC
  std::shared_ptr<node::ServiceGate> gate;
  std::string dir;             // the configured vector path
  int64_t max_vector_dim = 0;  // bounds a caller's dimension for apply and build
  std::shared_ptr<node::SnapshotStaging> staging;  // where uploads wait for their apply, bounded
};

class GRPCDataPlaneTransferHandler final : public ::brindlow::DataPlaneTransfer::Service {
 public:
  explicit GRPCDataPlaneTransferHandler(GRPCTransferOptions options);

  grpc::Status ReservePrebuiltIDs(grpc::ServerContext* ctx, const ReservePrebuiltIDsRequest* req,
                                  ReservePrebuiltIDsResponse* resp) override;
  grpc::Status UploadPrebuiltSnapshot(grpc::ServerContext* ctx,
                                      grpc::ServerReader<UploadPrebuiltSnapshotRequest>* reader,
                                      UploadPrebuiltSnapshotResponse* resp) override;
  grpc::Status ApplyPrebuiltSegment(grpc::ServerContext* ctx, grpc::ServerReader<ApplyPrebuiltSegmentRequest>* reader,
                                    ApplyPrebuiltSegmentResponse* resp) override;
  grpc::Status BuildPrebuiltSegment(grpc::ServerContext* ctx, grpc::ServerReader<BuildPrebuiltSegmentRequest>* reader,
                                    BuildPrebuiltSegmentResponse* resp) override;
  grpc::Status ExportSealedANNRecords(grpc::ServerContext* ctx, const ExportSealedANNRecordsRequest* req,
                                      grpc::ServerWriter<ExportSealedANNRecordsResponse>* writer) override;
  grpc::Status ExportANNState(grpc::ServerContext* ctx, const ExportANNStateRequest* req,
                              grpc::ServerWriter<ExportANNStateResponse>* writer) override;
  grpc::Status SnapshotMutableANNRecords(grpc::ServerContext* ctx, const SnapshotMutableANNRecordsRequest* req,
                                         SnapshotMutableANNRecordsResponse* resp) override;
  grpc::Status GetDeltaOffset(grpc::ServerContext* ctx, const GetDeltaOffsetRequest* req,
                              GetDeltaOffsetResponse* resp) override;
  grpc::Status GetVectorCount(grpc::ServerContext* ctx, const GetVectorCountRequest* req,
                              GetVectorCountResponse* resp) override;
  grpc::Status ReplayDeltas(grpc::ServerContext* ctx, const ReplayDeltasRequest* req,
                            grpc::ServerWriter<DeltaMutation>* writer) override;
  grpc::Status GetANNProfile(grpc::ServerContext* ctx, const GetANNProfileRequest* req,
                             GetANNProfileResponse* resp) override;

 private:
  // Authenticates, enters the gate and runs work; Unavailable "server is
  // shutting down" once the gate is closing.
  template <typename Work>
  grpc::Status Run(grpc::ServerContext* ctx, std::string_view method, Work work);
  // The export side of the kept service when it offers it now; null
  // otherwise.
  core::ShardTransfer* ExportTransfer() const;
  // "<dir>/incoming-ann/<segment ID><suffix>".
  std::string IncomingPath(const std::string& segment_id, const char* suffix) const;
  // InvalidArgument "vector dimension exceeds configured max (N)" above the
  // limit: a build holds a graph of that width.
  grpc::Status CheckDimension(int64_t dimension) const;

  const GRPCTransferOptions options_;
  // The node's service when it takes prebuilt segments; null otherwise
  // (a sharded node, or a service from an outside runtime).
  core::VectorService* service_ = nullptr;
  SegmentLocks segment_locks_;
};

}  // namespace brindlow::api
