// The gRPC front end of Server: one run builds a GRPCServer over the node
// (grpc_server.h), serves until stop and then stops it within the grace
// period.
#include <grpcpp/security/server_credentials.h>

#include <fmt/format.h>

#include "api/grpc/auth.h"
#include "api/grpc/grpc_server.h"
#include "api/server.h"

namespace brindlow::api {

namespace {

constexpr auto kGRPCGracePeriod = std::chrono::seconds(10);

// ":19191" listens on every address; anything else is used as written.
std::string GRPCListenAddress(const std::string& port) {
  if (!port.empty() && port.front() == ':') return "[::]" + port;
  return port;
}

}  // namespace

Error Server::RunGRPC(std::stop_token stop) {
  std::shared_ptr<grpc::ServerCredentials> credentials;
  if (tls_enabled_) {
    Result<TLSConfig> tls = ListenerTLSConfig();
    if (!tls.ok()) return tls.error();
    grpc::SslServerCredentialsOptions o(tls->require_client_cert
                                            ? GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY
                                            : GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
    o.pem_root_certs = tls->client_ca_pem;
    o.pem_key_cert_pairs.push_back({tls->key_pem, tls->cert_pem});
    credentials = grpc::SslServerCredentials(o);
  } else {
    credentials = grpc::InsecureServerCredentials();
  }
  // One line names what is exposed; never the key.
  const bool required = auth_enabled_ && grpc_auth_;
  std::string exposed;
  if (!required) {
    exposed = "authentication is off, so every gRPC service, the peer services included, answers any client";
  }
  if (!tls_enabled_) {
    if (!exposed.empty()) exposed += "; ";
    exposed += "TLS is off, so API keys and vectors cross the network in clear text";
  }
  if (!exposed.empty()) LogToStderr("warning: " + exposed);

  GRPCServerOptions o;
  o.address = GRPCListenAddress(grpc_port_);
  o.credentials = std::move(credentials);
  // The key is read on every call, so a rotated key applies to the next.
  o.authorize = [this, required](const GRPCMetadata& metadata, std::string_view method) {
    if (!required || method == kGRPCHealthMethod) return grpc::Status::OK;
    return AuthorizeGRPCCall(required, CurrentAPIKey(), &metadata, method);
  };
  o.gate = node_->gate();
  o.election = node_->election();
  o.consensus_log = node_->consensus_log();
  o.consensus_logs = node_->consensus_logs();
  o.usage_observer = usage_observer_;
  o.max_vector_dim = max_vector_dim_;
  o.staging = node_->staging();
  o.list_vectors_limit = list_vectors_limit_;
  o.max_inflight_bytes = grpc_max_inflight_bytes_;
  o.read_timeout = read_timeout_;
  o.write_timeout = write_timeout_;
  o.start = grpc_start_;
  Result<std::unique_ptr<GRPCServer>> started = GRPCServer::Start(std::move(o));
  if (!started.ok()) return Wrap(started.error(), "bind gRPC server");
  grpc_ = std::move(*started);
  grpc_bound_port_ = grpc_->port();

  {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::stop_callback on_stop(stop, [&] {
      std::lock_guard<std::mutex> lock(mu);
      stopped = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return stopped; });
  }

  // The run ends at the deadline at the latest; a call that outlives it
  // keeps the server (in grpc_) until Server's destructor.
  grpc_->Stop(std::chrono::system_clock::now() + kGRPCGracePeriod);
  return Error();
}

}  // namespace brindlow::api
