// The handler objects of the gRPC front end, one per service, built by
// Server::RunGRPC for one run. Every method authenticates first
// (Server::AuthorizeGRPC). The vector methods then run on the library's
// thread that delivered them while fewer than a small budget of calls do so,
// and otherwise on a worker pool that finishes their reactors: the budget
// leaves the library threads of its own, so slow service calls never hold
// them all. The peer services stay on the synchronous API.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "service.grpc.pb.h"

#include "api/http/worker_pool.h"
#include "api/server_options.h"
#include "node/cluster_runtime.h"
#include "node/service_gate.h"

namespace brindlow::api {

class Server;

// The method path of a service's method: "/brindlow.VectorService/Search".
std::string GRPCMethodPath(const char* service_full_name, std::string_view method);

// The page size of a gRPC listing: 0 asks for the default page (100), even
// when the cap is smaller; above the cap (10000 when 0 or less) gives the
// cap. False when negative.
bool ListVectorsGRPCLimitWithCap(int64_t limit, int64_t cap, int64_t* out);

// What the vector handlers read; fixed when the gRPC server is built.
struct GRPCVectorOptions {
  const Server* server = nullptr;  // for AuthorizeGRPC
  std::shared_ptr<node::ServiceGate> gate;
  WorkerPool* pool = nullptr;
  // Calls that may run at once on the library's own threads; 0 sends every
  // call to the pool.
  int inline_budget = 0;
  int64_t list_vectors_limit = 0;  // 10000 when 0 or less
  std::shared_ptr<UsageObserver> usage_observer;
};

class GRPCVectorHandler final : public ::brindlow::VectorService::CallbackService {
 public:
  explicit GRPCVectorHandler(GRPCVectorOptions options);

  grpc::ServerUnaryReactor* Health(grpc::CallbackServerContext* ctx, const HealthRequest* req,
                                   HealthResponse* resp) override;
  grpc::ServerUnaryReactor* ListVectors(grpc::CallbackServerContext* ctx, const ListVectorsRequest* req,
                                        ListVectorsResponse* resp) override;
  grpc::ServerUnaryReactor* AddVector(grpc::CallbackServerContext* ctx, const AddVectorRequest* req,
                                      AddVectorResponse* resp) override;
  grpc::ServerUnaryReactor* AddVectorsBatch(grpc::CallbackServerContext* ctx, const AddVectorsBatchRequest* req,
                                            AddVectorsBatchResponse* resp) override;
  grpc::ServerUnaryReactor* GetVector(grpc::CallbackServerContext* ctx, const GetVectorRequest* req,
                                      GetVectorResponse* resp) override;
  grpc::ServerUnaryReactor* Search(grpc::CallbackServerContext* ctx, const SearchRequest* req,
                                   SearchResponse* resp) override;
  grpc::ServerUnaryReactor* SearchBatch(grpc::CallbackServerContext* ctx, const SearchBatchRequest* req,
                                        SearchBatchResponse* resp) override;
  grpc::ServerUnaryReactor* DeleteVector(grpc::CallbackServerContext* ctx, const DeleteVectorRequest* req,
                                         DeleteVectorResponse* resp) override;

 private:
  // Authenticates, then runs work inside the service gate, in place or on
  // the pool, and finishes the call with its status.
  template <typename Work>
  grpc::ServerUnaryReactor* Dispatch(grpc::CallbackServerContext* ctx, const std::string& method, Work work);
  // Takes one of the inline budget's places; false when none is free.
  bool TryRunInline();

  grpc::Status DoListVectors(core::VectorService& svc, const ListVectorsRequest& req, ListVectorsResponse* resp) const;
  grpc::Status DoAddVector(core::VectorService& svc, const AddVectorRequest& req) const;
  grpc::Status DoAddVectorsBatch(core::VectorService& svc, const AddVectorsBatchRequest& req,
                                 grpc::CallbackServerContext* ctx) const;
  grpc::Status DoGetVector(core::VectorService& svc, const GetVectorRequest& req, GetVectorResponse* resp) const;
  grpc::Status DoSearch(core::VectorService& svc, const SearchRequest& req, SearchResponse* resp) const;
  grpc::Status DoSearchBatch(core::VectorService& svc, const SearchBatchRequest& req,
                             SearchBatchResponse* resp) const;
  void ObserveIngest(int64_t count) const;
  void ObserveSearch(int64_t count) const;

  const GRPCVectorOptions options_;
  std::atomic<int> running_inline_{0};
};

// What the cluster control handler reads; fixed when the gRPC server is
// built. The handles are the node's (node::Node), each may be null.
struct GRPCClusterControlOptions {
  const Server* server = nullptr;  // for AuthorizeGRPC
  std::shared_ptr<node::ElectionCoordinator> coordinator;
  std::shared_ptr<node::ConsensusLog> log;
  std::shared_ptr<node::ConsensusLogProvider> logs;
};

// Forwards brindlow.ClusterControl to the cluster runtime (cluster_control.cc):
// translates the messages, checks that the handles exist, orders the calls
// and maps the runtime's refusals to statuses. It keeps nothing between
// calls and takes no lock; the runtime sees calls as concurrently as they
// come. Without a coordinator (a standalone node) every method answers
// Unavailable "cluster control plane is disabled".
class GRPCClusterControlHandler final : public ::brindlow::ClusterControl::Service {
 public:
  explicit GRPCClusterControlHandler(GRPCClusterControlOptions options);

  grpc::Status Campaign(grpc::ServerContext* ctx, const CampaignRequest* req, CampaignResponse* resp) override;
  grpc::Status EnsureLeader(grpc::ServerContext* ctx, const EnsureLeaderRequest* req,
                            EnsureLeaderResponse* resp) override;
  grpc::Status AppendEntries(grpc::ServerContext* ctx, const AppendEntriesRequest* req,
                             AppendEntriesResponse* resp) override;

 private:
  const GRPCClusterControlOptions options_;
  const std::string campaign_path_, ensure_leader_path_, append_entries_path_;
};

}  // namespace brindlow::api
