/*
 * Builds and runs the HTTP front end of a node. NewServer copies the node's completed options into
 * the Server's fields and then calls InstallRoutes, which reads those fields to choose the routes
 * and middleware stages and stores a single root handler. Run drives Serve, which builds the
 * listener from the same fields, listens, records the bound port and serves until the stop token
 * fires; Run then flushes the access log and closes the node. A request passes the request-ID
 * stage, then the node's gate, then the middleware chain and finally the router.
 */
#include "api/server.h"

#include <thread>

#include <fmt/format.h>

#include "api/http/router.h"
#include "api/internal/answers.h"
#include "api/prometheus/handler.h"
#include "base/strings.h"
#include "front/list_pages.h"
#include "front/metrics.h"
#include "node/service_gate.h"

namespace brindlow::api {

bool SplitHostPort(std::string_view addr, std::string* host) {
  // "[::1]:8080" gives "::1"; "[::1]" with nothing after the bracket, or a second ']' as in
  // "[a]]:1", gives false.
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') return false;
    if (addr.find(']', close + 1) != std::string_view::npos) return false;
    *host = std::string(addr.substr(1, close - 1));
    return true;
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (addr.substr(0, colon).find(':') != std::string_view::npos) return false;  // too many colons
  *host = std::string(addr.substr(0, colon));
  return true;
}

std::vector<AddressPrefix> ParseTrustedProxies(const std::vector<std::string>& values) {
  std::vector<AddressPrefix> out;
  // Entries are trimmed first; a value ParseAddressPrefix rejects is dropped here without any
  // error.
  for (const std::string& raw : values) {
    std::string_view v = TrimAsciiSpace(raw);
    if (v.empty()) continue;
    if (std::optional<AddressPrefix> p = ParseAddressPrefix(v)) out.push_back(*p);
  }
  return out;
}

bool Server::IsTrustedProxy(std::string_view remote_addr) const {
  std::string host;
  if (!SplitHostPort(remote_addr, &host)) host = std::string(remote_addr);
  bool v6 = false;
  std::array<uint8_t, 16> a{};
  if (!ParseIP(TrimAsciiSpace(host), &v6, &a)) return false;
  // With no prefixes configured every address is untrusted; the first prefix that contains the
  // address decides.
  for (const AddressPrefix& p : trusted_cidrs_) {
    if (p.Contains(v6, a)) return true;
  }
  return false;
}

Server::~Server() = default;

Error Server::Close() { return node_->Close(); }

Error Server::Run(std::stop_token stop) {
  front::LogToStderr(fmt::format("Starting HTTP server on port {}", port_));
  Error result = Serve(stop);
  // The lines of the requests served are out before the caller goes on.
  if (access_log_writer_) access_log_writer_->Flush();
  (void)Close();
  return result;
}

Error Server::Serve(std::stop_token stop) {
  HTTPServerOptions o;
  o.addr = port_;
  o.handler = root_handler_;
  o.read_timeout = read_timeout_;
  o.write_timeout = write_timeout_;
  o.max_connections = max_connections_;
  // NewServer already clamps this to zero or more, so the cast cannot turn a negative setting into
  // a huge size.
  o.max_answer_bytes = static_cast<size_t>(max_answer_bytes_);
  if (tls_enabled_) {
    // With a client CA the settings are checked before anything listens;
    // without one the listener reports a bad key pair as a serving error.
    Result<TLSConfig> tls = HTTPTLSConfig(tls_cert_file_, tls_key_file_, tls_client_ca_file_);
    if (!tls.ok()) return tls_client_ca_file_.empty() ? Wrap(tls.error(), "serve HTTP") : tls.error();
    o.tls = std::move(*tls);
  }
  http_ = std::make_unique<HTTPServer>(std::move(o));
  if (Error err = http_->Listen(); !err.ok()) return Wrap(err, "serve HTTP");
  // Read from the listener after Listen, so BoundPort reports the port actually bound, not the
  // configured text.
  bound_port_ = http_->Port();
  // The ten seconds are the grace period given to requests still running once stop is requested.
  return http_->Run(stop, std::chrono::seconds(10));
}

Result<std::unique_ptr<Server>> NewServerWithOptions(front::ServerOptions opts) {
  return NewServerWithOptions(std::move(opts), node::ServiceFactory());
}

Result<std::unique_ptr<Server>> NewServerWithOptions(front::ServerOptions opts, const node::ServiceFactory& factory) {
  Result<std::unique_ptr<node::Node>> n = node::Node::Open(node::NodeOptions{std::move(opts), factory});
  if (!n.ok()) return n.error();
  return NewServer(std::move(*n));
}

std::unique_ptr<Server> NewServer(std::shared_ptr<node::Node> node) {
  std::unique_ptr<Server> s(new Server(std::move(node)));
  const front::ServerOptions& opts = s->node_->options();
  s->list_vectors_limit_ = front::ListVectorsLimitForDim(opts.shard.max_vector_dim);
  s->trusted_cidrs_ = ParseTrustedProxies(opts.trusted_proxies);
  s->rate_limiter_ = s->node_->rate_limiter();
  s->admin_started_at_ = Clock::now();

  s->port_ = opts.port;
  s->read_timeout_ = opts.read_timeout;
  s->write_timeout_ = opts.write_timeout;
  s->max_connections_ = opts.max_connections;
  // A negative setting becomes 0, which the listener takes as its default.
  s->max_answer_bytes_ = std::max<int64_t>(opts.max_answer_bytes, 0);
  s->max_body_bytes_ = opts.max_body_bytes;
  s->max_vector_dim_ = opts.shard.max_vector_dim;
  s->metrics_ = opts.metrics_enabled;
  s->auth_enabled_ = opts.auth_enabled;
  s->tls_enabled_ = opts.tls_enabled;
  s->tls_cert_file_ = opts.tls_cert_file;
  s->tls_key_file_ = opts.tls_key_file;
  s->tls_client_ca_file_ = opts.tls_client_ca_file;
  s->access_log_ = opts.access_log_enabled;
  // The background writer exists only with the access log on; Run flushes it after serving.
  if (s->access_log_) s->access_log_writer_ = std::make_unique<BackgroundLog>(WriteToStderr);
  s->audit_log_path_ = opts.audit_log_path;
  if (!opts.audit_log_path.empty()) s->audit_log_ = std::make_unique<AppendFile>(opts.audit_log_path);
  s->trust_xff_ = opts.trust_forwarded_for;
  s->admin_enabled_ = opts.admin_enabled;
  s->admin_config_ = opts.admin_config;
  s->admin_cluster_ = opts.admin_cluster;
  s->usage_observer_ = opts.usage_observer;
  // Without a metrics registry on the node the three handles stay empty, which keeps both the
  // /metrics route and the metrics stage out of InstallRoutes.
  if (const front::MetricsRegistry* m = s->node_->metrics()) {
    s->request_total_ = m->request_total;
    s->request_duration_ = m->request_duration;
    s->metrics_registry_ = m->registry;
  }

  // Must come last: it reads metrics_registry_, admin_enabled_, rate_limiter_, access_log_,
  // auth_enabled_ and the metric handles set above.
  s->InstallRoutes();
  return s;
}

void Server::InstallRoutes() {
  auto router = std::make_shared<Router>();
  // Turns a handler method into a callable holding this, so the routes call back into this Server,
  // and the Server must outlive its root handler.
  auto bind = [this](void (Server::*h)(ResponseWriter&, Request&)) {
    return [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); };
  };
  for (const char* probe : {"/health", "/v1/health"}) {
    router->Handle(probe, MethodHandler("GET", bind(&Server::HealthHandler)));
  }
  for (const char* probe : {"/livez", "/v1/livez"}) {
    router->Handle(probe, MethodHandler("GET", bind(&Server::LivenessHandler)));
  }
  for (const char* probe : {"/readyz", "/v1/readyz"}) {
    router->Handle(probe, MethodHandler("GET", bind(&Server::ReadinessHandler)));
  }
  if (metrics_registry_) {
    router->Handle("/metrics", MethodHandler("GET", [h = prometheus::ExpositionHandler(metrics_registry_)](
                                                        ResponseWriter& w, Request& r) { h->Serve(w, r); }));
  }
  // Each API route is registered twice, bare and under "/v1".
  for (std::string p : {"", "/v1"}) {
    router->Handle(p + "/admin/checkpoint", MethodHandler("POST", bind(&Server::CheckpointHandler)));
    // No method filter here, because VectorsHandler dispatches GET and POST itself.
    router->Handle(p + "/vectors", bind(&Server::VectorsHandler));
    router->Handle(p + "/vectors/batch", MethodHandler("POST", bind(&Server::AddVectorsBatchHandler)));
    router->Handle(p + "/vectors/stream", MethodHandler("POST", bind(&Server::AddVectorsStreamHandler)));
    // Searches come by POST to carry their query, and change nothing.
    router->Handle(p + "/vectors/search", MethodHandler("POST", bind(&Server::SearchVectorsHandler)),
                   RouteAccess::kReadsOnly);
    router->Handle(p + "/vectors/search/batch", MethodHandler("POST", bind(&Server::SearchVectorsBatchHandler)),
                   RouteAccess::kReadsOnly);
    router->Handle(p + "/vectors/", bind(&Server::VectorByIDHandler));
  }
  if (admin_enabled_) RegisterAdminRoutes(*router);

  // Middleware inside the gate, outermost first: the cross-site refusal,
  // rate limit, API key, request metrics, access log. The key stage exists
  // when authentication is on with a key at build time.
  std::vector<Middleware> stages;
  auto stage = [this](HandlerPtr (Server::*m)(HandlerPtr)) {
    return [this, m](HandlerPtr next) { return (this->*m)(std::move(next)); };
  };
  // Without the key stage, writes are served only for hosts known to mean
  // this server; the routes say which requests only read.
  const bool key_required = auth_enabled_ && !CurrentAPIKey().empty();
  std::shared_ptr<const HostAllowList> hosts;
  // hosts stays null when the key stage is present; the router is passed along so the stage can
  // look up which routes only read.
  if (!key_required) hosts = std::make_shared<HostAllowList>(node_->options().allowed_hosts);
  stages.push_back([hosts, router](HandlerPtr next) { return CrossSiteMiddleware(std::move(next), hosts, router); });
  if (rate_limiter_) stages.push_back(stage(&Server::RateLimitMiddleware));
  if (key_required) stages.push_back(stage(&Server::AuthMiddleware));
  if (request_total_ || request_duration_) stages.push_back(stage(&Server::MetricsMiddleware));
  if (access_log_) stages.push_back(stage(&Server::AccessLogMiddleware));
  HandlerPtr chain = Chain(router, stages);

  // The gate keeps the service open while a request runs and refuses
  // requests once the server is closing; the request ID is given outside
  // it, so that refusal carries one too.
  std::shared_ptr<node::ServiceGate> gate = node_->gate();
  root_handler_ = RequestIDMiddleware(MakeHandler([gate, chain](ResponseWriter& w, Request& r) {
    // Enter fails once the gate is closing; the request then gets 503 and never reaches the chain.
    if (!gate->Enter()) {
      WriteError(w, &r, 503, "not_ready", "server is shutting down");
      return;
    }
    // Leaving happens in the destructor, so the gate is left on every exit from this block, an
    // exception from the chain included.
    struct Leave {
      node::ServiceGate* g;
      ~Leave() { g->Leave(); }
    } leave{gate.get()};
    chain->Serve(w, r);
  }));
}

// GET lists vectors, POST adds one, and any other method goes to MethodNotAllowed.
void Server::VectorsHandler(ResponseWriter& w, Request& r) {
  if (r.Method() == "GET") {
    ListVectorsHandler(w, r);
  } else if (r.Method() == "POST") {
    AddVectorHandler(w, r);
  } else {
    MethodNotAllowed(w, r);
  }
}

}  // namespace brindlow::api
