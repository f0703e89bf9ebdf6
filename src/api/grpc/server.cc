// The gRPC front end of Server: one run builds the three handler objects,
// binds the port, serves until stop and then stops gracefully, cancelling
// what still runs after 10 seconds.
//
// Where the C++ library differs from what the other front end does:
//  - ":port" does not parse in gRPC C++: the server listens on "[::]:port",
//    IPv4 and IPv6.
//  - The library turns SO_REUSEPORT on, so a second process would silently
//    share the port; it is turned off, and a busy port ends the run.
//  - The library offers no minimum TLS version: the floor is TLS 1.2 with
//    its default ECDHE AEAD suites.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>

#include "api/grpc/auth.h"
#include "api/grpc/internal/handlers.h"
#include "api/grpc/internal/transfer_handler.h"
#include "api/server.h"
#include "base/strings.h"

namespace brindlow::api {

namespace {

constexpr auto kGRPCGracePeriod = std::chrono::seconds(10);
// Workers past one per processor end after this long without work.
constexpr auto kWorkerIdleTimeout = std::chrono::seconds(10);

// Vector calls run at once on the library's own threads at most. The
// library runs callback methods on half the processors' threads, 2 to 16;
// calls in place take all but one of them, so Health and the finishes of
// the pool's calls always find one free.
int GRPCInlineBudget() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return std::clamp(cores / 2, 2, 16) - 1;
}

// ":19191" listens on every address; anything else is used as written.
std::string GRPCListenAddress(const std::string& port) {
  if (!port.empty() && port.front() == ':') return "[::]" + port;
  return port;
}

// The library reports a port it cannot bind only in its own log: binding
// it once here first gives the run the cause.
Error ProbeListen(const std::string& address) {
  constexpr std::string_view kAny = "[::]:";
  if (address.rfind(kAny, 0) != 0) return Error();
  int64_t port = 0;
  if (!ParseInt64(std::string_view(address).substr(kAny.size()), &port) || port <= 0 || port > 65535) {
    return Error();  // the library judges the address itself
  }
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = 0;
  if (fd >= 0) {
    int on = 1, off = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) err = errno;
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error();
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) err = errno;
  }
  close(fd);
  if (err == 0) return Error();
  return Error::New(ErrorCode::kIOError, fmt::format("listen tcp {}: bind: {}", address, std::strerror(err)));
}

Result<std::unique_ptr<grpc::Server>> StartGRPCServer(grpc::ServerBuilder& builder, const std::string& address) {
  if (Error err = ProbeListen(address); !err.ok()) return err;
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    return Error::New(ErrorCode::kIOError, fmt::format("listen tcp {}: the gRPC library could not listen", address));
  }
  return server;
}

}  // namespace

// The handler objects, the pool the vector calls run on and the library's
// server, which must go first: its stop waits for the calls that use the
// others.
struct Server::GRPCFrontEnd {
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<GRPCVectorHandler> vectors;
  std::unique_ptr<GRPCClusterControlHandler> cluster;
  std::unique_ptr<GRPCDataPlaneTransferHandler> transfer;
  std::unique_ptr<grpc::Server> server;
  std::thread stopper;

  ~GRPCFrontEnd() {
    if (stopper.joinable()) stopper.join();
    server.reset();
  }
};

void Server::GRPCFrontEndDeleter::operator()(GRPCFrontEnd* front_end) const { delete front_end; }

grpc::Status Server::AuthorizeGRPC(const grpc::ServerContextBase& ctx, std::string_view method) const {
  const bool required = auth_enabled_ && grpc_auth_;
  if (!required || method == kGRPCHealthMethod) return grpc::Status::OK;
  return AuthorizeGRPCCall(required, CurrentAPIKey(), &ctx.client_metadata(), method);
}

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
  std::string exposed;
  if (!(auth_enabled_ && grpc_auth_)) {
    exposed = "authentication is off, so every gRPC service, the peer services included, answers any client";
  }
  if (!tls_enabled_) {
    if (!exposed.empty()) exposed += "; ";
    exposed += "TLS is off, so API keys and vectors cross the network in clear text";
  }
  if (!exposed.empty()) LogToStderr("warning: " + exposed);

  std::unique_ptr<GRPCFrontEnd, GRPCFrontEndDeleter> fe(new GRPCFrontEnd);
  // The calls in place count against the handlers' cap.
  const int inline_budget = GRPCInlineBudget();
  WorkerPoolOptions w;
  w.max_threads = kMaxHandlerThreads - static_cast<size_t>(inline_budget);
  w.keep_idle = std::min<size_t>(w.max_threads, std::max(1u, std::thread::hardware_concurrency()));
  w.idle_timeout = kWorkerIdleTimeout;
  w.thread_name = "grpc-handler";
  w.on_thread_error = [](std::string_view what) {
    LogToStderr(fmt::format("grpc: cannot start a handler thread: {}; calls wait for a free one", what));
  };
  fe->pool = std::make_unique<WorkerPool>(std::move(w));
  fe->vectors = std::make_unique<GRPCVectorHandler>(
      GRPCVectorOptions{this, node_->gate(), fe->pool.get(), inline_budget, list_vectors_limit_, usage_observer_});
  fe->cluster = std::make_unique<GRPCClusterControlHandler>(GRPCClusterControlOptions{
      this, node_->election(), node_->consensus_log(), node_->consensus_logs()});
  fe->transfer = std::make_unique<GRPCDataPlaneTransferHandler>(GRPCTransferOptions{
      this, node_->gate(), node_->options().vector_path, max_vector_dim_, node_->staging()});

  grpc::ServerBuilder builder;
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // The synchronous peer services run on the library's threads: as many
  // as the vector calls' pool at most (past it the library answers
  // ResourceExhausted).
  grpc::ResourceQuota quota("brindlow-grpc");
  quota.SetMaxThreads(static_cast<int>(kMaxHandlerThreads));
  builder.SetResourceQuota(quota);
  const std::string address = GRPCListenAddress(grpc_port_);
  int port = 0;
  builder.AddListeningPort(address, credentials, &port);
  builder.RegisterService(fe->vectors.get());
  builder.RegisterService(fe->cluster.get());
  builder.RegisterService(fe->transfer.get());
  Result<std::unique_ptr<grpc::Server>> started = (grpc_start_ ? grpc_start_ : StartGRPCServer)(builder, address);
  if (!started.ok()) return Wrap(started.error(), "bind gRPC server");
  fe->server = std::move(*started);
  grpc_ = std::move(fe);
  grpc_bound_port_ = port;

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

  // The stop returns only once every call has left, however long a service
  // call takes after its cancellation; the run ends at the deadline and the
  // library's server lives on in grpc_ until then.
  const auto deadline = std::chrono::system_clock::now() + kGRPCGracePeriod;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  grpc::Server* server = grpc_->server.get();
  grpc_->stopper = std::thread([server, deadline, done] {
    server->Shutdown(deadline);
    done->set_value();
  });
  (void)stopped.wait_until(deadline);
  return Error();
}

}  // namespace brindlow::api
