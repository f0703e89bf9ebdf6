#include "api/server.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "api/answers.h"
#include "api/http/mux.h"

namespace brindlow::api {

namespace {

using options_internal::IsBlank;
using options_internal::ToLower;
using options_internal::TrimSpace;

// A node that cannot be built stops the process: the text on standard error
// and a status that is neither 0 nor the 1 of serving failures.
[[noreturn]] void FatalBuild(std::string_view text) {
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  std::_Exit(2);
}

// An IPv4 or IPv6 literal (an IPv6 zone is dropped).
bool ParseIP(std::string_view text, bool* v6, std::array<uint8_t, 16>* out) {
  std::string s(text);
  out->fill(0);
  if (s.find(':') == std::string::npos) {
    *v6 = false;
    return inet_pton(AF_INET, s.c_str(), out->data()) == 1;
  }
  size_t zone = s.find('%');
  if (zone != std::string::npos) s.resize(zone);
  *v6 = true;
  return inet_pton(AF_INET6, s.c_str(), out->data()) == 1;
}

// Go's net.SplitHostPort for "host:port" and "[host]:port".
bool SplitHostPort(std::string_view addr, std::string* host) {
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

}  // namespace

bool AddressPrefix::Contains(bool v6_addr, const std::array<uint8_t, 16>& a) const {
  if (v6_addr != v6) return false;
  int left = bits;
  for (size_t i = 0; left > 0; i++, left -= 8) {
    uint8_t mask = left >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - left));
    if ((a[i] & mask) != (addr[i] & mask)) return false;
  }
  return true;
}

std::vector<AddressPrefix> parseTrustedProxies(const std::vector<std::string>& values) {
  std::vector<AddressPrefix> out;
  for (const std::string& raw : values) {
    std::string_view v = TrimSpace(raw);
    if (v.empty()) continue;
    AddressPrefix p;
    size_t slash = v.find('/');
    if (slash != std::string_view::npos) {
      std::string_view addr = v.substr(0, slash);
      std::string_view len = v.substr(slash + 1);
      // A zone is not allowed in CIDR notation.
      if (addr.find('%') != std::string_view::npos || len.empty() || len.size() > 3) continue;
      int bits = 0;
      bool digits = true;
      for (char c : len) {
        if (c < '0' || c > '9') digits = false;
        bits = bits * 10 + (c - '0');
      }
      if (!digits || (len.size() > 1 && len[0] == '0')) continue;
      if (!ParseIP(addr, &p.v6, &p.addr)) continue;
      if (bits > (p.v6 ? 128 : 32)) continue;
      p.bits = bits;  // host bits are kept as written
      out.push_back(p);
      continue;
    }
    if (!ParseIP(v, &p.v6, &p.addr)) continue;
    p.bits = p.v6 ? 128 : 32;
    out.push_back(p);
  }
  return out;
}

bool Server::isTrustedProxy(std::string_view remote_addr) const {
  std::string host;
  if (!SplitHostPort(remote_addr, &host)) host = std::string(remote_addr);
  bool v6 = false;
  std::array<uint8_t, 16> a{};
  if (!ParseIP(TrimSpace(host), &v6, &a)) return false;
  for (const AddressPrefix& p : trustedCIDRs_) {
    if (p.Contains(v6, a)) return true;
  }
  return false;
}

int64_t listVectorsLimitForDim(int64_t d) {
  if (d < 1) d = 1;
  if (d > 393200) return 1;
  int64_t limit = 3145728 / (8 * d + 128);
  if (limit < 1) limit = 1;
  if (limit > 10000) limit = 10000;
  return limit;
}

ServiceGate::ServiceGate(std::shared_ptr<core::VectorService> service, std::function<void(std::string_view)> log)
    : service_(std::move(service)), log_(std::move(log)) {}

bool ServiceGate::Enter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (closing_) return false;
  running_++;
  return true;
}

void ServiceGate::Leave() {
  bool close_now;
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_--;
    close_now = closing_ && running_ == 0 && !closed_;
    if (close_now) closed_ = true;
  }
  if (close_now) {
    if (Error err = CloseService(); !err.ok()) {
      if (log_) log_(fmt::format("close vector service: {}", err.message()));
    }
  }
}

Error ServiceGate::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    if (running_ > 0 || closed_) return Error();
    closed_ = true;
  }
  return CloseService();
}

Error ServiceGate::CloseService() { return service_ ? service_->Close() : Error(); }

Server::~Server() = default;

Result<TLSConfig> Server::serverTLSConfig() const {
  return ServerTLSConfig(tlsCertFile_, tlsKeyFile_, tlsClientCAFile_);
}

Error Server::Close() {
  std::vector<Error> errs;
  if (gate_) errs.push_back(gate_->Close());
  if (election_) errs.push_back(election_->Close());
  if (electionTransport_) errs.push_back(electionTransport_->Close());
  if (consensusLogs_) {
    errs.push_back(consensusLogs_->Close());
  } else if (consensusLog_) {
    errs.push_back(consensusLog_->Close());
  }
  return Join(errs);
}

Error Server::Run(std::stop_token stop) {
  Error result;
  if (grpcEnabled_) {
    // The gRPC front end is not part of this program yet.
    LogToStderr(fmt::format("Starting gRPC server on port {}", grpcPort_));
    result = Error::New("serve gRPC: the gRPC front end is not available in this build");
  } else {
    LogToStderr(fmt::format("Starting HTTP server on port {}", port_));
    result = runHTTP(stop);
  }
  (void)Close();
  return result;
}

void Server::Start() {
  if (Error err = Run(std::stop_token()); !err.ok()) {
    LogToStderr(fmt::format("Could not start server: {}", err.message()));
    std::exit(1);
  }
}

Error Server::runHTTP(std::stop_token stop) {
  HTTPServerOptions o;
  o.Addr = port_;
  o.Handler = router_;
  o.ReadTimeout = readTimeout_;
  o.WriteTimeout = writeTimeout_;
  if (tlsEnabled_) {
    // With a client CA the settings are checked before anything listens;
    // without one the listener reports a bad key pair as a serving error.
    Result<TLSConfig> tls = HTTPTLSConfig(tlsCertFile_, tlsKeyFile_, tlsClientCAFile_);
    if (!tls.ok()) return tlsClientCAFile_.empty() ? Wrap(tls.error(), "serve HTTP") : tls.error();
    o.TLS = std::move(*tls);
  }
  http_ = std::make_unique<HTTPServer>(std::move(o));
  if (Error err = http_->Listen(); !err.ok()) return Wrap(err, "serve HTTP");
  boundPort_ = http_->Port();
  return http_->Run(stop, std::chrono::seconds(10));
}

std::unique_ptr<Server> NewServerWithOptions(ServerOptions opts) {
  return NewServerWithOptions(std::move(opts), newNodeService);
}

std::unique_ptr<Server> NewServerWithOptions(ServerOptions opts, const ServiceFactory& factory) {
  opts = applyDefaults(std::move(opts));

  std::unique_ptr<Server> s(new Server());

  // Cluster operation.
  std::shared_ptr<core::VectorService> service;
  const bool cluster = !IsBlank(opts.ClusterTopologyPath) || !IsBlank(opts.ClusterNodeID) ||
                       !opts.ClusterMembers.empty();
  if (cluster) {
    if (!opts.DistributedRuntimeFactory) {
      FatalBuild("distributed runtime requested but no runtime factory is configured");
    }
    DistributedRuntimeOptions d;
    d.TopologyPath = opts.ClusterTopologyPath;
    d.FanoutConcurrency = opts.ShardFanout;
    d.ReplicationMode = opts.ReplicationMode;
    d.ReplicationQueueSize = opts.ReplicationQueueSize;
    d.ReplicationWriteQuorum = opts.ReplicationWriteQuorum;
    d.ReplicationLogPath = opts.ReplicationLogPath;
    d.ReplicationFencePath = opts.ReplicationFencePath;
    d.ReplicationHeartbeatInterval = opts.ReplicationHeartbeatInterval;
    d.ReplicationElectionTimeout = opts.ReplicationElectionTimeout;
    d.NodeID = opts.ClusterNodeID;
    d.Members = opts.ClusterMembers;
    d.StateDir = opts.ClusterStateDir;
    d.WALPath = opts.WALPath;
    d.TLSEnabled = opts.TLSEnabled;
    d.TLSCertFile = opts.TLSCertFile;
    Result<DistributedRuntime> rt = opts.DistributedRuntimeFactory->Build(d);
    if (!rt.ok()) FatalBuild("build distributed runtime: " + rt.error().message());
    s->election_ = rt->Election;
    s->electionTransport_ = rt->ElectionTransport;
    s->consensusLog_ = rt->ConsensusLog;
    s->consensusLogs_ = rt->ConsensusLogs;
    service = rt->Service;
  }

  // The node's own service.
  if (!service) {
    if (opts.ShardCount > 1) {
      if (opts.ShardRouting == "rendezvous-v1" &&
          static_cast<int64_t>(opts.ShardIDs.size()) != opts.ShardCount) {
        FatalBuild(fmt::format("build rendezvous shard router: shard_count={} does not match shard_ids={}",
                               opts.ShardCount, opts.ShardIDs.size()));
      }
      FatalBuild(fmt::format("sharded service (shard_count={}) is not available in this build", opts.ShardCount));
    }
    Result<std::shared_ptr<core::VectorService>> built = factory(opts);
    if (!built.ok()) FatalBuild(built.error().message());
    service = std::move(*built);
  }

  // Metric warm-up.
  if (!opts.ANNMetricWarmup.empty()) {
    auto* warm = dynamic_cast<core::MetricWarmupService*>(service.get());
    if (warm == nullptr) FatalBuild("configured ANN metric warmup is not supported by this service");
    std::vector<core::DistanceMetric> metrics;
    for (const std::string& m : opts.ANNMetricWarmup) metrics.push_back(ToLower(TrimSpace(m)));
    if (Error err = warm->WarmMetricANN(metrics); !err.ok()) FatalBuild("warm metric ANN: " + err.message());
  }

  s->listVectorsLimit_ = listVectorsLimitForDim(opts.MaxVectorDim);
  if (!IsBlank(opts.AuthAPIKey)) {
    s->apiKey_ = opts.AuthAPIKey;
  } else if (!IsBlank(opts.APIKey)) {
    s->apiKey_ = opts.APIKey;
  }
  s->trustedCIDRs_ = parseTrustedProxies(opts.TrustedProxies);
  s->rateLimitRPS_ = opts.RateLimitRPS;  // the limiter itself comes with the middleware
  s->adminStartedAt_ = std::chrono::system_clock::now();

  s->protocol_ = opts.Protocol;
  s->port_ = opts.Port;
  s->grpcPort_ = opts.GRPCPort;
  s->grpcEnabled_ = opts.GRPCEnabled;
  s->readTimeout_ = opts.ReadTimeout;
  s->writeTimeout_ = opts.WriteTimeout;
  s->gate_ = std::make_shared<ServiceGate>(std::move(service));
  s->maxBodyBytes_ = opts.MaxBodyBytes;
  s->metrics_ = opts.MetricsEnabled;
  s->authEnabled_ = opts.AuthEnabled;
  s->grpcAuth_ = opts.GRPCAuthEnabled;
  s->tlsEnabled_ = opts.TLSEnabled;
  s->tlsCertFile_ = opts.TLSCertFile;
  s->tlsKeyFile_ = opts.TLSKeyFile;
  s->tlsClientCAFile_ = opts.TLSClientCAFile;
  s->accessLog_ = opts.AccessLogEnabled;
  s->auditLogPath_ = opts.AuditLogPath;
  s->trustXFF_ = opts.TrustForwardedFor;
  s->snapshotPath_ = opts.SnapshotPath;
  s->walPath_ = opts.WALPath;
  s->vectorStore_ = opts.VectorStore;
  s->vectorPath_ = opts.VectorPath;
  s->adminEnabled_ = opts.AdminEnabled;
  s->adminConfig_ = opts.AdminConfig;
  s->adminCluster_ = opts.AdminCluster;
  s->usageObserver_ = opts.UsageObserver;
  // The secret cache (keys) and the metrics registry join here.

  s->routes();
  return s;
}

void Server::routes() {
  auto mux = std::make_shared<ServeMux>();
  auto bind = [this](void (Server::*h)(ResponseWriter&, Request&)) {
    return [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); };
  };
  for (const char* probe : {"/health", "/v1/health"}) mux->Handle(probe, methodHandler("GET", bind(&Server::HealthHandler)));
  for (const char* probe : {"/livez", "/v1/livez"}) mux->Handle(probe, methodHandler("GET", bind(&Server::LivenessHandler)));
  for (const char* probe : {"/readyz", "/v1/readyz"}) mux->Handle(probe, methodHandler("GET", bind(&Server::ReadinessHandler)));
  // "/metrics" joins here with the metrics registry.
  for (std::string p : {"", "/v1"}) {
    mux->Handle(p + "/admin/checkpoint", methodHandler("POST", bind(&Server::CheckpointHandler)));
    mux->HandleFunc(p + "/vectors", bind(&Server::vectorsHandler));
    mux->Handle(p + "/vectors/batch", methodHandler("POST", bind(&Server::AddVectorsBatchHandler)));
    mux->Handle(p + "/vectors/stream", methodHandler("POST", bind(&Server::AddVectorsStreamHandler)));
    mux->Handle(p + "/vectors/search", methodHandler("POST", bind(&Server::SearchVectorsHandler)));
    mux->Handle(p + "/vectors/search/batch", methodHandler("POST", bind(&Server::SearchVectorsBatchHandler)));
    mux->HandleFunc(p + "/vectors/", bind(&Server::vectorByIDHandler));
  }
  // The administration routes join here.

  // Middleware, outermost first: request ID, rate limit, API key, request
  // metrics, access log; each joins here with its own stage.
  std::vector<Middleware> stages;
  HandlerPtr chain = Chain(mux, stages);

  // Outside every stage: the gate that keeps the service open while a
  // request runs and refuses requests once the server is closing.
  std::shared_ptr<ServiceGate> gate = gate_;
  router_ = HandlerFunc([gate, chain](ResponseWriter& w, Request& r) {
    if (!gate->Enter()) {
      writeError(w, &r, 503, "not_ready", "server is shutting down");
      return;
    }
    struct Leave {
      ServiceGate* g;
      ~Leave() { g->Leave(); }
    } leave{gate.get()};
    chain->ServeHTTP(w, r);
  });
}

void Server::vectorsHandler(ResponseWriter& w, Request& r) {
  if (r.Method() == "GET") {
    ListVectorsHandler(w, r);
  } else if (r.Method() == "POST") {
    AddVectorHandler(w, r);
  } else {
    methodNotAllowed(w, r);
  }
}

}  // namespace brindlow::api
