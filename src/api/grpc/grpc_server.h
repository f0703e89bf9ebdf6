// GRPCServer: the gRPC front end of a node, self-contained: it takes the
// node's handles and its limits, serves the three services over the HTTP
// transport's HTTP/2 (api/http/server.h: h2 by ALPN over TLS, h2c by prior
// knowledge without) and stops within a grace period.
//
// Every call is one HTTP/2 stream handed to the transport's handler
// workers: authenticated before its request is read, read as its bytes
// come (the request holds its own stream's window until then), decoded,
// run, and answered with its status in the trailers. The transport's
// bounds serve it as they serve HTTP: the connections, the streams a
// connection runs, the answer budget, the read and write timeouts. Streams
// of the peer transfer run in places shared among client addresses
// (StreamSlots), and read and write at a minimum rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/grpc/auth.h"
#include "api/http/tls.h"
#include "base/result.h"
#include "front/server_options.h"
#include "node/cluster_runtime.h"
#include "node/prebuilt_staging.h"
#include "node/service_gate.h"

namespace brindlow::api {

// Decides whether a call may go on, from its metadata and method path.
using GRPCAuthorizer = std::function<GRPCStatus(const GRPCMetadata& metadata, std::string_view method)>;

struct GRPCServerOptions {
  std::string address;  // "[::]:19191" for every address, or "host:port"
  std::optional<TLSConfig> tls;
  GRPCAuthorizer authorize;
  // The node's handles; the cluster runtime's may be null.
  std::shared_ptr<node::ServiceGate> gate;
  std::shared_ptr<node::ElectionCoordinator> election;
  std::shared_ptr<node::ConsensusLog> consensus_log;
  std::shared_ptr<node::ConsensusLogProvider> consensus_logs;
  std::shared_ptr<front::UsageObserver> usage_observer;
  int64_t max_vector_dim = 0;
  int64_t max_k = 0;
  // Where uploaded snapshots wait for their apply, within the node's bounds.
  std::shared_ptr<node::SnapshotStaging> staging;
  int64_t list_vectors_limit = 0;
  // The largest request message taken (larger ones answer
  // ResourceExhausted), the bytes the requests of running calls hold
  // (a connection holding none always takes room; past it, the calls of a
  // connection that holds some wait), and the answer budget of the
  // transport.
  int64_t max_message_bytes = 0;
  int64_t max_request_bytes = 0;
  int64_t max_answer_bytes = 0;
  int64_t max_connections = 0;
  // How long a call waits for the client's next bytes, and for the client
  // to take what was sent; a stream moves at least the minimum rate over
  // each.
  front::Duration read_timeout{0};
  front::Duration write_timeout{0};
};

class GRPCServer {
 public:
  // Builds the handlers, binds and starts serving. Errors: the listener's
  // (a busy port: "listen tcp [::]:P: bind: Address already in use") and
  // the TLS context's.
  static Result<std::unique_ptr<GRPCServer>> Start(GRPCServerOptions options);
  // Stops when Stop was not called, and waits for every call to leave.
  ~GRPCServer();
  GRPCServer(const GRPCServer&) = delete;
  GRPCServer& operator=(const GRPCServer&) = delete;

  int port() const;

  // Refuses new calls (GOAWAY), ends the streams (Unavailable "server is
  // shutting down"; a build that is committing finishes and answers), lets
  // the unary calls finish and cancels what still runs at deadline.
  // Returns once every call has left, or at deadline; the destructor waits
  // for the rest.
  void Stop(std::chrono::system_clock::time_point deadline);

  class Impl;

 private:
  explicit GRPCServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brindlow::api
