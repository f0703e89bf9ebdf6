// The handler objects of the gRPC front end, one per service, built by
// Server::RunGRPC for one run. Every method authenticates first
// (Server::AuthorizeGRPC). The vector methods then run on a worker pool that
// finishes their reactors, so a slow service call never holds a library
// thread; the peer services stay on the synchronous API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "service.grpc.pb.h"

#include "api/http/worker_pool.h"
#include "api/server_options.h"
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
  // Authenticates, then runs work on the pool inside the service gate and
  // finishes the call with its status.
  template <typename Work>
  grpc::ServerUnaryReactor* Dispatch(grpc::CallbackServerContext* ctx, const std::string& method, Work work);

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
};

// Registered so peers find the service; every method answers, after the
// key check, Unimplemented "method <Name> not implemented".
// (brindlow.DataPlaneTransfer: internal/transfer_handler.h.)
class GRPCClusterControlHandler final : public ::brindlow::ClusterControl::Service {
 public:
  explicit GRPCClusterControlHandler(const Server* server) : server_(server) {}

  grpc::Status Campaign(grpc::ServerContext* ctx, const CampaignRequest* req, CampaignResponse* resp) override;
  grpc::Status EnsureLeader(grpc::ServerContext* ctx, const EnsureLeaderRequest* req,
                            EnsureLeaderResponse* resp) override;
  grpc::Status AppendEntries(grpc::ServerContext* ctx, const AppendEntriesRequest* req,
                             AppendEntriesResponse* resp) override;

 private:
  const Server* server_;
};

}  // namespace brindlow::api
