// brindlow.DataPlaneTransfer: other nodes move prebuilt segments into this
// node's shard (reserve IDs, upload a snapshot, apply; or send records and
// have this node build the segment) and read the shard's approximate index
// and delta log back out. The handlers block: a stream holds one of the
// server's stream threads while it runs, and its reads and writes wait at
// most the read and write timeouts (GRPCServer). Every method runs inside
// the service gate; the server has authenticated the call before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "service.pb.h"

#include "api/grpc/internal/call.h"
#include "core/service/vector_service.h"
#include "node/prebuilt_staging.h"
#include "node/service_gate.h"

namespace brindlow::api {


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
  std::shared_ptr<node::ServiceGate> gate;
  int64_t max_vector_dim = 0;  // bounds a caller's dimension for apply and build
  std::shared_ptr<node::SnapshotStaging> staging;  // where uploads wait for their apply, bounded
};

class GRPCDataPlaneTransferHandler {
 public:
  explicit GRPCDataPlaneTransferHandler(GRPCTransferOptions options);

  GRPCStatus ReservePrebuiltIDs(GRPCCall* ctx, const ReservePrebuiltIDsRequest* req,
                                  ReservePrebuiltIDsResponse* resp);
  GRPCStatus UploadPrebuiltSnapshot(GRPCCall* ctx, GRPCReader<UploadPrebuiltSnapshotRequest>* reader,
                                      UploadPrebuiltSnapshotResponse* resp);
  GRPCStatus ApplyPrebuiltSegment(GRPCCall* ctx, GRPCReader<ApplyPrebuiltSegmentRequest>* reader,
                                    ApplyPrebuiltSegmentResponse* resp);
  // Watches the call's stop token while it builds: a call that ends
  // before the segment's apply commits publishes nothing.
  GRPCStatus BuildPrebuiltSegment(GRPCCall* ctx, GRPCReader<BuildPrebuiltSegmentRequest>* reader,
                                    BuildPrebuiltSegmentResponse* resp);
  GRPCStatus ExportSealedANNRecords(GRPCCall* ctx, const ExportSealedANNRecordsRequest* req,
                                      GRPCWriter<ExportSealedANNRecordsResponse>* writer);
  GRPCStatus ExportANNState(GRPCCall* ctx, const ExportANNStateRequest* req,
                              GRPCWriter<ExportANNStateResponse>* writer);
  GRPCStatus SnapshotMutableANNRecords(GRPCCall* ctx, const SnapshotMutableANNRecordsRequest* req,
                                         SnapshotMutableANNRecordsResponse* resp);
  GRPCStatus GetDeltaOffset(GRPCCall* ctx, const GetDeltaOffsetRequest* req, GetDeltaOffsetResponse* resp);
  GRPCStatus GetVectorCount(GRPCCall* ctx, const GetVectorCountRequest* req, GetVectorCountResponse* resp);
  GRPCStatus ReplayDeltas(GRPCCall* ctx, const ReplayDeltasRequest* req, GRPCWriter<DeltaMutation>* writer);
  GRPCStatus GetANNProfile(GRPCCall* ctx, const GetANNProfileRequest* req, GetANNProfileResponse* resp);

 private:
  // Enters the gate and runs work; Unavailable "server is shutting down"
  // once the gate is closing.
  template <typename Work>
  GRPCStatus Run(Work work);
  // The export side of the kept service when it offers it now; null
  // otherwise.
  core::ShardTransfer* ExportTransfer() const;
  // The kept service's transfer role when it also keeps the files of a
  // segment streamed in (where they go is the shard's business); null
  // otherwise.
  core::ShardTransfer* IncomingFiles() const;
  // InvalidArgument "vector dimension exceeds configured max (N)" above the
  // limit: a build holds a graph of that width.
  GRPCStatus CheckDimension(int64_t dimension) const;

  const GRPCTransferOptions options_;
  // The node's service when it takes prebuilt segments; null otherwise
  // (a sharded node, or a service from an outside runtime).
  core::VectorService* service_ = nullptr;
  SegmentLocks segment_locks_;
};

}  // namespace brindlow::api
