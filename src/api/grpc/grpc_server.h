// GRPCServer: the gRPC front end of a node, self-contained: it takes the
// node's handles and its limits, serves the three services on the
// library's asynchronous API and stops within a grace period.
//
// Threads: a few polling threads take the library's events and run short
// calls in place (all but one of them at a time, so events keep flowing);
// other unary calls run on a handler pool, and streams on a pool of their
// own, capped, a client address taking a share of it only. A call is
// authenticated, and room for its request taken against
// max_inflight_bytes, before the request is read, and room for its answer
// before the answer is built; a call that finds none waits for it briefly,
// holding no thread, then answers ResourceExhausted. Room is shared fairly
// between the connections, and an answer a client does not take costs
// that client's call only (see CallBudget).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/grpc/auth.h"
#include "base/result.h"
#include "front/server_options.h"
#include "node/cluster_runtime.h"
#include "node/prebuilt_staging.h"
#include "node/service_gate.h"

namespace grpc {
class Server;
class ServerBuilder;
class ServerCredentials;
}  // namespace grpc

namespace brindlow::api {

// Binds the port added to builder and starts serving.
using GRPCStartFunc =
    std::function<Result<std::unique_ptr<grpc::Server>>(grpc::ServerBuilder& builder, const std::string& address)>;

// Decides whether a call may go on, from its metadata and method path.
using GRPCAuthorizer = std::function<grpc::Status(const GRPCMetadata& metadata, std::string_view method)>;

struct GRPCServerOptions {
  std::string address;  // as the library takes it: "[::]:19191"
  std::shared_ptr<grpc::ServerCredentials> credentials;
  GRPCAuthorizer authorize;
  // The node's handles; the cluster runtime's may be null.
  std::shared_ptr<node::ServiceGate> gate;
  std::shared_ptr<node::ElectionCoordinator> election;
  std::shared_ptr<node::ConsensusLog> consensus_log;
  std::shared_ptr<node::ConsensusLogProvider> consensus_logs;
  std::shared_ptr<front::UsageObserver> usage_observer;
  int64_t max_vector_dim = 0;
  int64_t max_k = 0;  // the largest k of a search: bounds a search's answer
  // Where uploaded snapshots wait for their apply, within the node's bounds.
  std::shared_ptr<node::SnapshotStaging> staging;
  int64_t list_vectors_limit = 0;
  // Bytes that requests (and answers) of running and waiting calls hold at
  // once; a call past it waits briefly, then answers ResourceExhausted.
  int64_t max_inflight_bytes = 0;
  // How long a stream waits for the client's next message, and a call for
  // the client to take what was sent, before the call is cancelled.
  front::Duration read_timeout{0};
  front::Duration write_timeout{0};
  // Empty: the library binds and starts; a busy port is reported with its
  // cause.
  GRPCStartFunc start;
};

class GRPCServer {
 public:
  // Builds the handlers, binds and starts serving. Errors: the start's
  // (a busy port: "listen tcp [::]:P: bind: Address already in use").
  static Result<std::unique_ptr<GRPCServer>> Start(GRPCServerOptions options);
  // Stops when Stop was not called, and waits for every call to leave.
  ~GRPCServer();
  GRPCServer(const GRPCServer&) = delete;
  GRPCServer& operator=(const GRPCServer&) = delete;

  int port() const;

  // Refuses new calls, ends the streams (Unavailable "server is shutting
  // down"; a build that is committing finishes and answers), lets the
  // unary calls finish and cancels what still runs at deadline. Returns
  // once every call has left, or at deadline; the destructor waits for the
  // rest.
  void Stop(std::chrono::system_clock::time_point deadline);

  class Impl;

 private:
  explicit GRPCServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlow::api
