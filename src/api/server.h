// Server: the one object of a running node. It owns the vector service and
// the handles of an outside cluster runtime, holds every setting the HTTP
// front end reads, and serves until its stop token fires.
//
// NewServerWithOptions builds it (and stops the process when the node cannot
// be built); Run serves, stops gracefully (10 s) and always closes the server
// on the way out. The handlers are methods of Server; their routes are built
// once by InstallRoutes() and never change afterwards.
//
// The service outlives every running request: requests enter through a gate
// that Close shuts, and the service itself is closed by whoever leaves the
// gate last, so a request that overruns the grace period never runs against
// a closed service.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_keys.h"
#include "api/http/message.h"
#include "api/http/router.h"
#include "api/http/server.h"
#include "api/http/tls.h"
#include "api/middleware.h"
#include "api/server_options.h"
#include "base/error.h"
#include "base/result.h"
#include "core/service/vector_service.h"

namespace brindlow::api {

namespace prometheus {
class CounterVec;
class HistogramVec;
class Registry;
}  // namespace prometheus
class LabelBudget;

// Handles of the cluster runtime: objects the server closes.
class ClusterHandle {
 public:
  virtual ~ClusterHandle() = default;
  virtual Error Close() = 0;
};
class ElectionCoordinator : public ClusterHandle {};
class ConsensusLog : public ClusterHandle {};
class ConsensusLogProvider : public ClusterHandle {};

// What the server hands to the cluster runtime.
struct DistributedRuntimeOptions {
  std::string topology_path;
  int64_t fanout_concurrency = 0;
  std::string replication_mode;
  int64_t replication_queue_size = 0;
  int64_t replication_write_quorum = 0;
  std::string replication_log_path;
  std::string replication_fence_path;
  Duration replication_heartbeat_interval{0};
  Duration replication_election_timeout{0};
  std::string node_id;
  std::vector<std::string> members;
  std::string state_dir;
  std::string wal_path;
  bool tls_enabled = false;
  std::string tls_cert_file;
};

// What the cluster runtime returns; every member may be empty.
struct DistributedRuntime {
  std::shared_ptr<core::VectorService> service;
  std::shared_ptr<api::ElectionCoordinator> election;
  std::shared_ptr<ClusterHandle> election_transport;
  std::shared_ptr<api::ConsensusLog> consensus_log;
  std::shared_ptr<api::ConsensusLogProvider> consensus_logs;
};

class DistributedRuntimeFactory {
 public:
  virtual ~DistributedRuntimeFactory() = default;
  virtual Result<DistributedRuntime> Build(const DistributedRuntimeOptions& options) = 0;
};

// Builds the node's own vector service from the completed options.
using ServiceFactory = std::function<Result<std::shared_ptr<core::VectorService>>(const ServerOptions& opts)>;

// An address prefix (CIDR): 4 or 16 address bytes and a length.
struct AddressPrefix {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};
  int bits = 0;
  bool Contains(bool v6_addr, const std::array<uint8_t, 16>& a) const;
};

// An IPv4 or IPv6 literal (an IPv6 zone is dropped).
bool ParseIP(std::string_view text, bool* v6, std::array<uint8_t, 16>* out);
// The host part of "host:port" or "[host]:port" (the port may be empty).
// False without a port separator, with a bracket out of place, or when an
// unbracketed host holds a colon.
bool SplitHostPort(std::string_view addr, std::string* host);

// Trusted proxies: CIDR prefixes or single addresses, input order kept;
// blank and unparsable entries are skipped.
std::vector<AddressPrefix> ParseTrustedProxies(const std::vector<std::string>& values);

// The largest listing page for a dimension: about 3 MiB of full vectors,
// between 1 and 10000.
int64_t ListVectorsLimitForDim(int64_t max_vector_dim);

// The gate between requests and the service. Enter admits a request until
// Close; the service is closed once, by Close when nothing runs, else by
// the last request to leave.
class ServiceGate {
 public:
  explicit ServiceGate(std::shared_ptr<core::VectorService> service,
                       std::function<void(std::string_view)> log = LogToStderr);
  bool Enter();
  void Leave();
  // Shuts the gate. The result of the service's Close when it ran now;
  // otherwise success, and the late close logs its own failure.
  Error Close();
  core::VectorService* service() const { return service_.get(); }

 private:
  Error CloseService();
  std::shared_ptr<core::VectorService> service_;
  std::function<void(std::string_view)> log_;
  std::mutex mu_;
  int64_t running_ = 0;
  bool closing_ = false;
  bool closed_ = false;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until stop is requested; always closes the server before it
  // returns. Errors: "serve HTTP: %w", "shutdown HTTP server: %w" and the TLS
  // settings errors.
  Error Run(std::stop_token stop);
  // Run without a stop; an error is logged "Could not start server: %s" and
  // ends the process with status 1.
  void Start();
  // Stops and joins the key reload workers, then closes the service
  // (through the gate) and the cluster handles, in that order, joining
  // their errors.
  Error Close();

  // API keys. The effective key: the secret cache's when it holds one, else
  // the configured key.
  std::string CurrentAPIKey() const;
  const SecretCache& secret_cache() const { return secret_cache_; }
  // Sets the key, trimmed; a blank key empties both sources, which refuses
  // every key.
  void RotateAPIKey(std::string_view key);
  // Reads the key once. Errors: ErrSecretProviderRequired, the provider's
  // own, ErrSecretValueRequired; the key is unchanged on any of them.
  Error LoadAPIKeyFromProvider(std::stop_token stop, SecretProvider* provider, std::string_view name);
  // Reads the key now and then every interval (60 s when not positive)
  // until stop or Close, applying each new version once. Read and load
  // errors are offered to the returned queue, which is closed when the
  // worker ends. Without a provider the queue holds
  // ErrSecretProviderRequired and is closed already.
  std::shared_ptr<ReloadErrors> StartAPIKeyReload(std::stop_token stop, std::shared_ptr<SecretProvider> provider,
                                                  std::string name, Duration interval);

  // The complete HTTP handler chain.
  HandlerPtr RootHandler() const { return root_handler_; }
  // The TLS settings of both front ends.
  Result<TLSConfig> ListenerTLSConfig() const;
  bool IsTrustedProxy(std::string_view remote_addr) const;
  int64_t list_vectors_limit() const { return list_vectors_limit_; }
  core::VectorService* service() const { return gate_ ? gate_->service() : nullptr; }
  // The HTTP listener's port once Run has bound it (0 before).
  int BoundPort() const { return bound_port_.load(); }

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
  friend std::unique_ptr<Server> NewServerWithOptions(ServerOptions opts, const ServiceFactory& factory);
  Server() = default;

  void InstallRoutes();
  // The "/v1/admin" routes and the console's files, when the administration
  // API is on.
  void RegisterAdminRoutes(Router& router);
  // True when authentication is on with a non-blank key; otherwise answers
  // 503 "admin_security_required".
  bool RequireAdminSecurity(ResponseWriter& w, Request& r) const;
  void StopKeyReloads();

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
  void VectorByIDHandler(ResponseWriter& w, Request& r);
  void VectorsHandler(ResponseWriter& w, Request& r);
  // Decodes the body into a value through decode; on failure answers 400
  // "invalid_json" and returns false.
  bool ReadJSON(ResponseWriter& w, Request& r, std::string* body) const;
  void ObserveIngest(int64_t count) const;
  void ObserveSearch(int64_t count) const;
  Error RunHTTP(std::stop_token stop);

  HandlerPtr root_handler_;
  std::string protocol_;
  std::string port_;
  std::string grpc_port_;
  bool grpc_enabled_ = false;
  Duration read_timeout_{0};
  Duration write_timeout_{0};
  int64_t max_connections_ = 0;
  std::shared_ptr<ServiceGate> gate_;
  std::shared_ptr<ElectionCoordinator> election_;
  std::shared_ptr<ClusterHandle> election_transport_;
  std::shared_ptr<ConsensusLog> consensus_log_;
  std::shared_ptr<ConsensusLogProvider> consensus_logs_;
  int64_t max_body_bytes_ = 0;
  int64_t max_vector_dim_ = 0;  // bounds the values a stream holds while it batches
  int64_t list_vectors_limit_ = 0;
  // The configured key; the secret cache is the other source.
  mutable std::shared_mutex api_key_mu_;
  std::string api_key_;
  SecretCache secret_cache_;
  bool auth_enabled_ = false;
  bool grpc_auth_ = false;
  bool tls_enabled_ = false;
  std::string tls_cert_file_, tls_key_file_, tls_client_ca_file_;
  bool access_log_ = false;
  std::string audit_log_path_;
  std::mutex audit_log_mu_;
  bool metrics_ = false;
  // All empty when metrics are off.
  std::shared_ptr<prometheus::CounterVec> request_total_;
  std::shared_ptr<prometheus::HistogramVec> request_duration_;
  std::shared_ptr<prometheus::Registry> metrics_registry_;
  std::shared_ptr<LabelBudget> route_labels_, method_labels_;
  std::string snapshot_path_, wal_path_, vector_store_, vector_path_;
  bool trust_xff_ = false;
  std::vector<AddressPrefix> trusted_cidrs_;
  std::unique_ptr<RateLimiter> rate_limiter_;
  bool admin_enabled_ = false;
  Clock::time_point admin_started_at_;  // the assembly, for the uptime
  std::shared_ptr<AdminConfigController> admin_config_;
  std::shared_ptr<AdminClusterController> admin_cluster_;
  std::shared_ptr<UsageObserver> usage_observer_;

  // The listener lives as long as the server: its destructor waits for
  // requests that outlived the grace period.
  std::unique_ptr<HTTPServer> http_;
  std::atomic<int> bound_port_{0};

  // Last, so the workers are joined before anything they write goes.
  std::mutex key_reloaders_mu_;
  std::vector<std::unique_ptr<PeriodicWorker>> key_reloaders_;
};

// Builds the node, or stops the process (the failure's text on standard
// error, exit status 2) when it cannot be built. The service comes from
// factory; without one, the node's own Service.
std::unique_ptr<Server> NewServerWithOptions(ServerOptions opts, const ServiceFactory& factory);
std::unique_ptr<Server> NewServerWithOptions(ServerOptions opts);

// The page size of a listing: "limit" trimmed; 100 when blank; else a
// positive integer lowered to cap (10000 when cap is 0 or less). False for
// anything else.
bool ParseListVectorsLimitWithCap(const QueryValues& query, int64_t cap, int64_t* limit);

// The node's own vector service for completed options.
Result<std::shared_ptr<core::VectorService>> NewNodeService(const ServerOptions& opts);

}  // namespace brindlow::api
