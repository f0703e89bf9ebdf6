#include "api/grpc/front_end.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "api/grpc/auth.h"
#include "api/http/tls.h"
#include "front/list_pages.h"

namespace brindlow::api {

namespace {

constexpr auto kGRPCGracePeriod = std::chrono::seconds(10);

// ":19191" listens on every address; anything else is used as written.
std::string GRPCListenAddress(const std::string& port) {
  if (!port.empty() && port.front() == ':') return "[::]" + port;
  return port;
}

}  // namespace

GRPCFrontEnd::~GRPCFrontEnd() = default;

Error GRPCFrontEnd::Close() { return node_->Close(); }

Error GRPCFrontEnd::Run(std::stop_token stop) {
  front::LogToStderr(fmt::format("Starting gRPC server on port {}", node_->options().grpc_port));
  Error result = Serve(stop);
  (void)Close();
  return result;
}

Error GRPCFrontEnd::Serve(std::stop_token stop) {
  const front::ServerOptions& opts = node_->options();
  std::optional<TLSConfig> tls;
  if (opts.tls_enabled) {
    // TLS 1.3 at least, with verified client certificates when a client
    // CA is configured.
    Result<TLSConfig> loaded = ServerTLSConfig(opts.tls_cert_file, opts.tls_key_file, opts.tls_client_ca_file);
    if (!loaded.ok()) return loaded.error();
    tls = std::move(*loaded);
  }
  // One line names what is exposed; never the key.
  const bool required = opts.auth_enabled && opts.grpc_auth_enabled.value_or(opts.auth_enabled);
  std::string exposed;
  if (!required) {
    exposed = "authentication is off, so every gRPC service, the peer services included, answers any client";
  }
  if (!opts.tls_enabled) {
    if (!exposed.empty()) exposed += "; ";
    exposed += "TLS is off, so API keys and vectors cross the network in clear text";
  }
  if (!exposed.empty()) front::LogToStderr("warning: " + exposed);

  GRPCServerOptions o;
  o.address = GRPCListenAddress(opts.grpc_port);
  o.tls = std::move(tls);
  // The key is read on every call, so a rotated key applies to the next.
  o.authorize = [node = node_.get(), required](const GRPCMetadata& metadata, std::string_view method) {
    if (!required || method == kGRPCHealthMethod) return GRPCStatus();
    return AuthorizeGRPCCall(required, node->CurrentAPIKey(), &metadata, method);
  };
  o.gate = node_->gate();
  o.election = node_->election();
  o.consensus_log = node_->consensus_log();
  o.consensus_logs = node_->consensus_logs();
  o.usage_observer = opts.usage_observer;
  o.max_vector_dim = opts.shard.max_vector_dim;
  o.max_k = opts.shard.max_k;
  o.staging = node_->staging();
  o.list_vectors_limit = front::ListVectorsLimitForDim(opts.shard.max_vector_dim);
  // The requests of running calls hold the gRPC limit; a message may be a
  // quarter of it, 4 MiB at most.
  o.max_request_bytes = opts.grpc_max_inflight_bytes;
  o.max_message_bytes = opts.grpc_max_inflight_bytes / 4;
  o.max_answer_bytes = opts.max_answer_bytes;
  o.max_connections = opts.max_connections;
  o.read_timeout = opts.read_timeout;
  o.write_timeout = opts.write_timeout;
  Result<std::unique_ptr<GRPCServer>> started = GRPCServer::Start(std::move(o));
  if (!started.ok()) return Wrap(started.error(), "bind gRPC server");
  grpc_ = std::move(*started);
  bound_port_ = grpc_->port();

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
  // keeps the server (in grpc_) until the front end's destructor.
  grpc_->Stop(std::chrono::system_clock::now() + kGRPCGracePeriod);
  return Error();
}

std::unique_ptr<GRPCFrontEnd> NewGRPCFrontEnd(std::shared_ptr<node::Node> node) {
  return std::unique_ptr<GRPCFrontEnd>(new GRPCFrontEnd(std::move(node)));
}

Result<std::unique_ptr<GRPCFrontEnd>> NewGRPCFrontEndWithOptions(front::ServerOptions opts,
                                                                 const node::ServiceFactory& factory) {
  Result<std::unique_ptr<node::Node>> n = node::Node::Open(node::NodeOptions{std::move(opts), factory});
  if (!n.ok()) return n.error();
  return NewGRPCFrontEnd(std::move(*n));
}

}  // namespace brindlow::api
