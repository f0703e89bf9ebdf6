// The "VECTOR_DB_" environment overrides. Each variable writes one key; a
// variable that is unset or blank, or whose value does not parse for its
// class, leaves the key as the file or the defaults set it.
#include "config/internal.h"

namespace brindlow::config {

namespace {

class EnvReader {
 public:
  explicit EnvReader(const Env& env) : env_(env) {}

  // The trimmed value, or nullopt when unset or blank.
  std::optional<std::string> Get(const char* name) const {
    std::optional<std::string> raw = env_(name);
    if (!raw) return std::nullopt;
    const std::string_view trimmed = TrimSpace(*raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }

  void Text(const char* name, std::string& field) const {
    if (auto v = Get(name)) field = *v;
  }

  void Bool(const char* name, bool& field) const {
    if (auto v = Get(name)) {
      if (auto b = ParseGoBool(*v)) field = *b;
    }
  }

  // "int > 0" and "int64 > 0".
  void Positive(const char* name, int64_t& field) const {
    if (auto v = Get(name)) {
      if (auto n = ParseGoInt(*v); n && *n > 0) field = *n;
    }
  }

  // "int >= 0".
  void NonNegative(const char* name, int64_t& field) const {
    if (auto v = Get(name)) {
      if (auto n = ParseGoInt(*v); n && *n >= 0) field = *n;
    }
  }

  void Unsigned(const char* name, uint64_t& field) const {
    if (auto v = Get(name)) {
      if (auto n = ParseGoUint(*v)) field = *n;
    }
  }

  // The whole list is replaced, possibly by an empty one.
  void List(const char* name, std::vector<std::string>& field) const {
    if (auto v = Get(name)) field = splitCSV(*v);
  }

  // Any non-blank value decides: "1", "true" or "yes" in any case turn the
  // setting on, everything else turns it off.
  void Adaptive(const char* name, bool& field) const {
    if (auto v = Get(name)) {
      const std::string lower = ToLower(*v);
      field = lower == "1" || lower == "true" || lower == "yes";
    }
  }

  // Replication mode: stored lower-cased, only when it is a known mode.
  void Mode(const char* name, std::string& field) const {
    if (auto v = Get(name)) {
      const std::string lower = ToLower(*v);
      if (lower == "async" || lower == "eventual" || lower == "quorum" || lower == "strong") {
        field = lower;
      }
    }
  }

 private:
  const Env& env_;
};

}  // namespace

void applyEnvOverrides(Config& cfg, const Env& env) {
  const EnvReader e(env);

  MeteringConfig& m = cfg.Metering;
  e.Bool("VECTOR_DB_METERING_ENABLED", m.Enabled);
  e.Text("VECTOR_DB_METERING_ENDPOINT", m.Endpoint);
  e.Text("VECTOR_DB_METERING_OUTBOX_PATH", m.OutboxPath);
  e.Text("VECTOR_DB_METERING_CLIENT_CERT_FILE", m.ClientCertFile);
  e.Text("VECTOR_DB_METERING_CLIENT_KEY_FILE", m.ClientKeyFile);
  e.Text("VECTOR_DB_METERING_SERVER_CA_FILE", m.ServerCAFile);
  e.Text("VECTOR_DB_METERING_WINDOW", m.Window);
  e.Text("VECTOR_DB_METERING_RETRY_MIN", m.RetryMin);
  e.Text("VECTOR_DB_METERING_RETRY_MAX", m.RetryMax);
  e.Positive("VECTOR_DB_METERING_MAX_PENDING_BATCHES", m.MaxPending);
  e.Positive("VECTOR_DB_METERING_MAX_DELIVERY_BATCH", m.MaxDeliveryBatch);

  AdminConfig& a = cfg.Admin;
  e.Bool("VECTOR_DB_ADMIN_ENABLED", a.Enabled);
  e.Bool("VECTOR_DB_ADMIN_KUBERNETES_ENABLED", a.Kubernetes.Enabled);
  e.Text("VECTOR_DB_ADMIN_KUBERNETES_NAMESPACE", a.Kubernetes.Namespace);
  e.Text("VECTOR_DB_ADMIN_KUBERNETES_CLUSTER_NAME", a.Kubernetes.ClusterName);

  ServerConfig& s = cfg.Server;
  e.Text("VECTOR_DB_PROTOCOL", s.Protocol);
  e.Text("VECTOR_DB_PORT", s.Port);
  e.Text("VECTOR_DB_READ_TIMEOUT", s.ReadTimeout);
  e.Text("VECTOR_DB_WRITE_TIMEOUT", s.WriteTimeout);
  e.Text("VECTOR_DB_API_KEY", s.APIKey);
  e.Bool("VECTOR_DB_ACCESS_LOG", s.AccessLog);
  e.Bool("VECTOR_DB_METRICS_ENABLED", s.Metrics);
  e.NonNegative("VECTOR_DB_RATE_LIMIT_RPS", s.RateLimitRPS);

  DatabaseConfig& d = cfg.Database;
  e.Text("VECTOR_DB_SNAPSHOT_PATH", d.SnapshotPath);
  e.Text("VECTOR_DB_WAL_PATH", d.WALPath);
  e.Positive("VECTOR_DB_SNAPSHOT_EVERY", d.SnapshotEvery);
  e.Text("VECTOR_DB_VECTOR_STORE", d.VectorStore);
  e.Text("VECTOR_DB_VECTOR_PATH", d.VectorPath);
  e.Unsigned("VECTOR_DB_LOCATION_INDEX_CAPACITY", d.LocationIndexCapacity);
  e.Unsigned("VECTOR_DB_ID_INDEX_CAPACITY", d.IDIndexCapacity);
  e.Positive("VECTOR_DB_SYNC_EVERY", d.SyncEvery);
  e.Positive("VECTOR_DB_SHARD_COUNT", d.ShardCount);
  e.Positive("VECTOR_DB_SHARD_FANOUT_CONCURRENCY", d.ShardFanout);
  e.Text("VECTOR_DB_SHARD_ROUTING", d.ShardRouting);
  e.List("VECTOR_DB_SHARD_IDS", d.ShardIDs);
  e.Bool("VECTOR_DB_CACHE_ENABLED", d.CacheEnabled);
  e.Positive("VECTOR_DB_CACHE_MAX_BYTES", d.CacheMaxBytes);
  e.Positive("VECTOR_DB_CACHE_MAX_ITEMS", d.CacheMaxItems);
  e.Text("VECTOR_DB_CACHE_TTL", d.CacheTTL);

  LimitsConfig& l = cfg.Limits;
  e.Positive("VECTOR_DB_MAX_BODY_BYTES", l.MaxBodyBytes);
  e.Positive("VECTOR_DB_MAX_VECTOR_DIM", l.MaxVectorDim);
  e.Positive("VECTOR_DB_MAX_K", l.MaxK);

  SearchConfig& q = cfg.Search;
  e.Text("VECTOR_DB_SEARCH_MODE", q.Mode);
  e.Text("VECTOR_DB_ANN_PROFILE", q.ANNProfile);
  e.Text("VECTOR_DB_ANN_BACKEND", q.ANNBackend);
  e.Bool("VECTOR_DB_ANN_QUANTIZE_SEGMENTS", q.ANNQuantizeSegments);
  e.Bool("VECTOR_DB_ANN_SEGMENT_ROUTING", q.ANNSegmentRouting);
  e.Bool("VECTOR_DB_ANN_DIVERSIFIED_PRUNING", q.ANNDiversifiedPruning);
  e.List("VECTOR_DB_ANN_METRIC_WARMUP", q.ANNMetricWarmup);
  e.Positive("VECTOR_DB_IVF_CENTROIDS", q.IVFCentroids);
  e.Positive("VECTOR_DB_IVF_NPROBE", q.IVFNProbe);
  e.Positive("VECTOR_DB_ANN_M", q.ANNM);
  e.Positive("VECTOR_DB_ANN_EF_CONSTRUCTION", q.ANNEfConstruct);
  e.Positive("VECTOR_DB_ANN_EF_SEARCH", q.ANNEfSearch);
  e.Positive("VECTOR_DB_ANN_SEGMENT_MAX_NODES", q.ANNSegmentMaxNodes);
  e.NonNegative("VECTOR_DB_ANN_STAGED_INGEST_MIN_BATCH", q.ANNStagedIngestMinBatch);
  e.NonNegative("VECTOR_DB_ANN_EVAL_SAMPLE_RATE", q.ANNEvalSampleRate);
  e.Adaptive("VECTOR_DB_ANN_ADAPTIVE", q.ANNAdaptive);
  e.NonNegative("VECTOR_DB_ANN_MIN_CANDIDATES", q.ANNMinCandidates);
  e.NonNegative("VECTOR_DB_ANN_MAX_PROBE", q.ANNMaxProbe);

  ClusterConfig& c = cfg.Cluster;
  e.Bool("VECTOR_DB_GRPC_ENABLED", cfg.GRPC.Enabled);  // replaced by the derived flag
  e.Text("VECTOR_DB_CLUSTER_TOPOLOGY_PATH", c.TopologyPath);
  e.Text("VECTOR_DB_CLUSTER_NODE_ID", c.NodeID);
  e.List("VECTOR_DB_CLUSTER_MEMBERS", c.Members);
  e.Text("VECTOR_DB_CLUSTER_STATE_DIR", c.StateDir);
  e.Text("VECTOR_DB_CLUSTER_HEARTBEAT_INTERVAL", c.HeartbeatInterval);
  e.Text("VECTOR_DB_CLUSTER_ELECTION_TIMEOUT", c.ElectionTimeout);
  e.Mode("VECTOR_DB_REPLICATION_MODE", c.ReplicationMode);
  e.Positive("VECTOR_DB_REPLICATION_QUEUE_SIZE", c.QueueSize);
  e.Positive("VECTOR_DB_WRITE_QUORUM", c.WriteQuorum);
  e.Text("VECTOR_DB_GRPC_PORT", cfg.GRPC.Port);

  SecurityConfig& sec = cfg.Security;
  e.Text("VECTOR_DB_SECURITY_PROFILE", sec.Profile);
  e.Bool("VECTOR_DB_SECURITY_AUTH_ENABLED", sec.Auth.Enabled);
  e.Text("VECTOR_DB_SECURITY_API_KEY", sec.Auth.APIKey);
  e.Bool("VECTOR_DB_SECURITY_GRPC_AUTH_ENABLED", sec.Auth.GRPCEnabled);
  e.Bool("VECTOR_DB_TLS_ENABLED", sec.Transport.TLSEnabled);
  e.Text("VECTOR_DB_TLS_CERT_FILE", sec.Transport.CertFile);
  e.Text("VECTOR_DB_TLS_KEY_FILE", sec.Transport.KeyFile);
  e.Text("VECTOR_DB_TLS_CLIENT_CA_FILE", sec.Transport.ClientCAFile);
  e.Bool("VECTOR_DB_TRUST_FORWARDED_FOR", sec.Proxy.TrustForwardedFor);
  e.List("VECTOR_DB_TRUSTED_PROXIES", sec.Proxy.TrustedProxies);
  e.Bool("VECTOR_DB_STRICT_FILE_PERMISSIONS", sec.Storage.StrictFilePermissions);
  e.Text("VECTOR_DB_STORAGE_DIR_MODE", sec.Storage.DirMode);
  e.Text("VECTOR_DB_STORAGE_FILE_MODE", sec.Storage.FileMode);
}

}  // namespace brindlow::config
