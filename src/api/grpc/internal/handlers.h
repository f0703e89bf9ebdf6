// The handler objects of the gRPC front end, one per service, built by
// GRPCServer for one run. The server authenticates every call before it
// decodes the request and runs the handlers on its threads (grpc_server.cc);
// the handlers convert the messages and call the node.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "service.pb.h"

#include "api/grpc/internal/call.h"
#include "front/server_options.h"
#include "node/cluster_runtime.h"
#include "node/service_gate.h"

namespace brindlow::api {

// The method path of a service's method: "/brindlow.VectorService/Search".
std::string GRPCMethodPath(const char* service_full_name, std::string_view method);

// The page size of a gRPC listing: 0 asks for the default page (100), even
// when the cap is smaller; above the cap (10000 when 0 or less) gives the
// cap. False when negative.
bool ListVectorsGRPCLimitWithCap(int64_t limit, int64_t cap, int64_t* out);

// What the vector handlers read; fixed when the gRPC server is built.
struct GRPCVectorOptions {
  std::shared_ptr<node::ServiceGate> gate;
  int64_t list_vectors_limit = 0;  // 10000 when 0 or less
  // Bound the answers before they are built: a listed vector has at most
  // max_vector_dim values, a search at most max_k results (when above 0).
  int64_t max_vector_dim = 0;
  int64_t max_k = 0;
  std::shared_ptr<front::UsageObserver> usage_observer;
};

// brindlow.VectorService: each method converts the request, makes one call
// of the node's service inside its gate and converts the answer.
class GRPCVectorHandler {
 public:
  explicit GRPCVectorHandler(GRPCVectorOptions options);

  // No service call: answers even while every handler thread is busy.
  GRPCStatus Health(GRPCCall* ctx, const HealthRequest* req, HealthResponse* resp);
  GRPCStatus ListVectors(GRPCCall* ctx, const ListVectorsRequest* req, ListVectorsResponse* resp);
  GRPCStatus AddVector(GRPCCall* ctx, const AddVectorRequest* req, AddVectorResponse* resp);
  GRPCStatus AddVectorsBatch(GRPCCall* ctx, const AddVectorsBatchRequest* req, AddVectorsBatchResponse* resp);
  GRPCStatus GetVector(GRPCCall* ctx, const GetVectorRequest* req, GetVectorResponse* resp);
  GRPCStatus Search(GRPCCall* ctx, const SearchRequest* req, SearchResponse* resp);
  GRPCStatus SearchBatch(GRPCCall* ctx, const SearchBatchRequest* req, SearchBatchResponse* resp);
  GRPCStatus DeleteVector(GRPCCall* ctx, const DeleteVectorRequest* req, DeleteVectorResponse* resp);

  // The most bytes the answer to req encodes to, known before it is built,
  // so the server can hold room for it first: a page of the effective
  // limit at the largest dimension, a vector of the largest dimension, k
  // results a query (k at most its limit).
  int64_t ListVectorsAnswerBytes(const ListVectorsRequest& req) const;
  int64_t GetVectorAnswerBytes(const GetVectorRequest& req) const;
  int64_t SearchAnswerBytes(const SearchRequest& req) const;
  int64_t SearchBatchAnswerBytes(const SearchBatchRequest& req) const;

 private:
  // Runs work inside the service gate.
  template <typename Work>
  GRPCStatus InGate(Work work) const;

  GRPCStatus DoListVectors(core::VectorService& svc, const ListVectorsRequest& req, ListVectorsResponse* resp) const;
  GRPCStatus DoAddVector(core::VectorService& svc, const AddVectorRequest& req) const;
  GRPCStatus DoAddVectorsBatch(core::VectorService& svc, const AddVectorsBatchRequest& req,
                                 const GRPCCall& call) const;
  GRPCStatus DoGetVector(core::VectorService& svc, const GetVectorRequest& req, GetVectorResponse* resp) const;
  GRPCStatus DoSearch(core::VectorService& svc, const SearchRequest& req, SearchResponse* resp) const;
  GRPCStatus DoSearchBatch(core::VectorService& svc, const SearchBatchRequest& req,
                             SearchBatchResponse* resp) const;
  void ObserveIngest(int64_t count) const;
  void ObserveSearch(int64_t count) const;

  const GRPCVectorOptions options_;
};

// What the cluster control handler reads; fixed when the gRPC server is
// built. The handles are the node's (node::Node), each may be null.
struct GRPCClusterControlOptions {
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
class GRPCClusterControlHandler {
 public:
  explicit GRPCClusterControlHandler(GRPCClusterControlOptions options);

  GRPCStatus Campaign(GRPCCall* ctx, const CampaignRequest* req, CampaignResponse* resp);
  GRPCStatus EnsureLeader(GRPCCall* ctx, const EnsureLeaderRequest* req, EnsureLeaderResponse* resp);
  GRPCStatus AppendEntries(GRPCCall* ctx, const AppendEntriesRequest* req, AppendEntriesResponse* resp);

 private:
  const GRPCClusterControlOptions options_;
};

}  // namespace brindlow::api
