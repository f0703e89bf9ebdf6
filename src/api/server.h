// Server: the HTTP front end of a node, a front::FrontEnd beside the gRPC
// one (api/grpc/front_end.h). It shares ownership of an open node::Node (the
// service, the cluster runtime's handles, the API key, the rate limiter and
// the metrics registry), holds every setting the HTTP front end reads, and
// serves until its stop token fires.
//
// NewServer wraps a node; it builds nothing and cannot fail. Run serves,
// stops gracefully (10 s) and always closes the node on the way out. The
// handlers are methods of Server; their routes are built once by
// InstallRoutes() and never change afterwards.
//
// The service outlives every running request: requests enter through the
// node's gate, which Close shuts, and the service itself is closed by
// whoever leaves the gate last, so a request that overruns the grace period
// never runs against a closed service.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/http/message.h"
#include "api/http/router.h"
#include "api/http/server.h"
#include "api/http/tls.h"
#include "api/internal/middleware.h"
#include "base/error.h"
#include "base/net_address.h"
#include "base/result.h"
#include "core/service/vector_service.h"
#include "front/api_keys.h"
#include "front/front_end.h"
#include "front/server_options.h"
#include "node/node.h"

namespace brindlow::front::prometheus {
class CounterVec;
class HistogramVec;
class Registry;
}  // namespace brindlow::front::prometheus

namespace brindlow::api {

// The host part of "host:port" or "[host]:port" (the port may be empty).
// False without a port separator, with a bracket out of place, or when an
// unbracketed host holds a colon.
bool SplitHostPort(std::string_view addr, std::string* host);

// Trusted proxies: CIDR prefixes or single addresses (ParseAddressPrefix),
// input order kept; blank and unparsable entries are skipped (the start
// refuses the latter when they come from the configuration).
std::vector<AddressPrefix> ParseTrustedProxies(const std::vector<std::string>& values);

class Server : public front::FrontEnd {
 public:
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves HTTP until stop is requested; always closes the node before it
  // returns. Errors: "serve HTTP: %w", "shutdown HTTP server: %w" and the
  // TLS settings errors.
  Error Run(std::stop_token stop) override;
  // Closes the node (node::Node::Close).
  Error Close();

  // The node's API key operations (node::Node), which both front ends share.
  std::string CurrentAPIKey() const { return node_->CurrentAPIKey(); }
  const front::SecretCache& secret_cache() const { return node_->secret_cache(); }
  void RotateAPIKey(std::string_view key) { node_->RotateAPIKey(key); }
  Error LoadAPIKeyFromProvider(std::stop_token stop, front::SecretProvider* provider, std::string_view name) {
    return node_->LoadAPIKeyFromProvider(std::move(stop), provider, name);
  }
  std::shared_ptr<front::ReloadErrors> StartAPIKeyReload(std::stop_token stop,
                                                         std::shared_ptr<front::SecretProvider> provider,
                                                         std::string name, front::Duration interval) {
    return node_->StartAPIKeyReload(std::move(stop), std::move(provider), std::move(name), interval);
  }

  // The complete HTTP handler chain.
  HandlerPtr RootHandler() const { return root_handler_; }
  bool IsTrustedProxy(std::string_view remote_addr) const;
  int64_t list_vectors_limit() const { return list_vectors_limit_; }
  core::VectorService* service() const { return node_->service(); }
  node::Node& node() const { return *node_; }
  // The HTTP listener's port once Run has bound it (0 before).
  int BoundPort() const override { return bound_port_.load(); }

  // Handlers.
  void HealthHandler(ResponseWriter& w, Request& r);
  void LivenessHandler(ResponseWriter& w, Request& r);
  void ReadinessHandler(ResponseWriter& w, Request& r);
  void CheckpointHandler(ResponseWriter& w, Request& r);
  void AddVectorHandler(ResponseWriter& w, Request& r);
  void AddVectorsBatchHandler(ResponseWriter& w, Request& r);
  void AddVectorsStreamHandler(ResponseWriter& w, Request& r);
  void GetVectorHandler(ResponseWriter& w, Request& r);
  void DeleteVectorHandler(ResponseWriter& w, Request& r);
  void ListVectorsHandler(ResponseWriter& w, Request& r);
  void SearchVectorsHandler(ResponseWriter& w, Request& r);
  void SearchVectorsBatchHandler(ResponseWriter& w, Request& r);

  // The administration API (admin.cc), each behind RequireAdminSecurity.
  void AdminOverviewHandler(ResponseWriter& w, Request& r);
  void AdminVectorMapHandler(ResponseWriter& w, Request& r);
  void AdminConfigHandler(ResponseWriter& w, Request& r);
  void AdminClusterHandler(ResponseWriter& w, Request& r);
  void AdminClusterScaleHandler(ResponseWriter& w, Request& r);
  // The admin console's files (admin_files.cc), public and of any method:
  // "/admin" redirects to "/admin/", whose names are served from memory.
  void AdminIndexHandler(ResponseWriter& w, Request& r);
  void AdminAssetHandler(ResponseWriter& w, Request& r);

  Error ReadinessCheck() const;

 private:
  friend std::unique_ptr<Server> NewServer(std::shared_ptr<node::Node> node);
  explicit Server(std::shared_ptr<node::Node> node) : node_(std::move(node)) {}

  void InstallRoutes();
  // The "/v1/admin" routes and the console's files, when the administration
  // API is on.
  void RegisterAdminRoutes(Router& router);
  // True when authentication is on with a non-blank key; otherwise answers
  // 503 "admin_security_required".
  bool RequireAdminSecurity(ResponseWriter& w, Request& r) const;

  // Middleware stages, each wrapping the next one.
  static HandlerPtr RequestIDMiddleware(HandlerPtr next);
  HandlerPtr RateLimitMiddleware(HandlerPtr next);
  HandlerPtr AuthMiddleware(HandlerPtr next);
  HandlerPtr AccessLogMiddleware(HandlerPtr next);
  // Counts the request and observes its time, the inner stages included.
  HandlerPtr MetricsMiddleware(HandlerPtr next);
  // The limiter's key: the client address, and the namespace header after
  // a zero byte when it is 1 to 128 bytes.
  std::string RateLimitKey(const Request& r) const;
  void WriteAccessLog(const Request& r, int status, Clock::duration elapsed);
  // Listens and serves until stop; Run around it.
  Error Serve(std::stop_token stop);
  void VectorByIDHandler(ResponseWriter& w, Request& r);
  void VectorsHandler(ResponseWriter& w, Request& r);
  // Decodes the body into a value through decode; on failure answers 400
  // "invalid_json" and returns false.
  bool ReadJSON(ResponseWriter& w, Request& r, std::string* body) const;
  void ObserveIngest(int64_t count) const;
  void ObserveSearch(int64_t count) const;

  // First, so the node outlives everything below that reads it.
  std::shared_ptr<node::Node> node_;
  HandlerPtr root_handler_;
  std::string port_;
  front::Duration read_timeout_{0};
  front::Duration write_timeout_{0};
  int64_t max_connections_ = 0;
  int64_t max_answer_bytes_ = 0;
  int64_t max_body_bytes_ = 0;
  int64_t max_vector_dim_ = 0;  // bounds the values a stream holds while it batches
  int64_t list_vectors_limit_ = 0;
  bool auth_enabled_ = false;
  bool tls_enabled_ = false;
  std::string tls_cert_file_, tls_key_file_, tls_client_ca_file_;
  bool access_log_ = false;
  // With the access log on; before http_, so requests that outlive Run
  // still have it.
  std::unique_ptr<BackgroundLog> access_log_writer_;
  std::string audit_log_path_;
  std::unique_ptr<AppendFile> audit_log_;  // with a path set
  bool metrics_ = false;
  // All empty when metrics are off; the node's.
  std::shared_ptr<front::prometheus::CounterVec> request_total_;
  std::shared_ptr<front::prometheus::HistogramVec> request_duration_;
  std::shared_ptr<front::prometheus::Registry> metrics_registry_;
  bool trust_xff_ = false;
  std::vector<AddressPrefix> trusted_cidrs_;
  front::RateLimiter* rate_limiter_ = nullptr;  // the node's; null without a limit
  bool admin_enabled_ = false;
  Clock::time_point admin_started_at_;  // the assembly, for the uptime
  std::shared_ptr<front::AdminConfigController> admin_config_;
  std::shared_ptr<front::AdminClusterController> admin_cluster_;
  std::shared_ptr<front::UsageObserver> usage_observer_;

  // The listener lives as long as the server: its destructor waits for
  // requests that outlived the grace period.
  std::unique_ptr<HTTPServer> http_;
  std::atomic<int> bound_port_{0};
};

// The HTTP front end of an open node; takes its settings from the node's
// completed options.
std::unique_ptr<Server> NewServer(std::shared_ptr<node::Node> node);
// Opens a node (node::Node::Open, with factory as its service factory when
// given) and wraps it; the node's errors.
Result<std::unique_ptr<Server>> NewServerWithOptions(front::ServerOptions opts, const node::ServiceFactory& factory);
Result<std::unique_ptr<Server>> NewServerWithOptions(front::ServerOptions opts);

// The page size of a listing: "limit" trimmed; 100 when blank; else a
// positive integer lowered to cap (10000 when cap is 0 or less). False for
// anything else.
bool ParseListVectorsLimitWithCap(const QueryValues& query, int64_t cap, int64_t* limit);

}  // namespace brindlow::api
