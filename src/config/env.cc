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
    const std::string_view trimmed = TrimAsciiSpace(*raw);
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
    if (auto v = Get(name)) field = SplitCSV(*v);
  }

  // Any non-blank value decides: "1", "true" or "yes" in any case turn the
  // setting on, everything else turns it off.
  void Adaptive(const char* name, bool& field) const {
    if (auto v = Get(name)) {
      const std::string lower = AsciiLower(*v);
      field = lower == "1" || lower == "true" || lower == "yes";
    }
  }

  // Replication mode: stored lower-cased, only when it is a known mode.
  void Mode(const char* name, std::string& field) const {
    if (auto v = Get(name)) {
      const std::string lower = AsciiLower(*v);
      if (lower == "async" || lower == "eventual" || lower == "quorum" || lower == "strong") {
        field = lower;
      }
    }
  }

 private:
  const Env& env_;
};

}  // namespace

void ApplyEnvOverrides(Config& cfg, const Env& env) {
  const EnvReader e(env);

  MeteringConfig& m = cfg.metering;
  e.Bool("VECTOR_DB_METERING_ENABLED", m.enabled);
  e.Text("VECTOR_DB_METERING_ENDPOINT", m.endpoint);
  e.Text("VECTOR_DB_METERING_OUTBOX_PATH", m.outbox_path);
  e.Text("VECTOR_DB_METERING_CLIENT_CERT_FILE", m.client_cert_file);
  e.Text("VECTOR_DB_METERING_CLIENT_KEY_FILE", m.client_key_file);
  e.Text("VECTOR_DB_METERING_SERVER_CA_FILE", m.server_ca_file);
  e.Text("VECTOR_DB_METERING_WINDOW", m.window);
  e.Text("VECTOR_DB_METERING_RETRY_MIN", m.retry_min);
  e.Text("VECTOR_DB_METERING_RETRY_MAX", m.retry_max);
  e.Positive("VECTOR_DB_METERING_MAX_PENDING_BATCHES", m.max_pending);
  e.Positive("VECTOR_DB_METERING_MAX_DELIVERY_BATCH", m.max_delivery_batch);

  AdminConfig& a = cfg.admin;
  e.Bool("VECTOR_DB_ADMIN_ENABLED", a.enabled);
  e.Bool("VECTOR_DB_ADMIN_KUBERNETES_ENABLED", a.kubernetes.enabled);
  e.Text("VECTOR_DB_ADMIN_KUBERNETES_NAMESPACE", a.kubernetes.namespace_name);
  e.Text("VECTOR_DB_ADMIN_KUBERNETES_CLUSTER_NAME", a.kubernetes.cluster_name);

  ServerConfig& s = cfg.server;
  e.Text("VECTOR_DB_PROTOCOL", s.protocol);
  e.Text("VECTOR_DB_PORT", s.port);
  e.Text("VECTOR_DB_READ_TIMEOUT", s.read_timeout);
  e.Text("VECTOR_DB_WRITE_TIMEOUT", s.write_timeout);
  e.Text("VECTOR_DB_API_KEY", s.api_key);
  e.Bool("VECTOR_DB_ACCESS_LOG", s.access_log);
  e.Bool("VECTOR_DB_METRICS_ENABLED", s.metrics);
  e.NonNegative("VECTOR_DB_RATE_LIMIT_RPS", s.rate_limit_rps);
  e.NonNegative("VECTOR_DB_MAX_CONNECTIONS", s.max_connections);

  DatabaseConfig& d = cfg.database;
  e.Text("VECTOR_DB_SNAPSHOT_PATH", d.snapshot_path);
  e.Text("VECTOR_DB_WAL_PATH", d.wal_path);
  e.Positive("VECTOR_DB_SNAPSHOT_EVERY", d.snapshot_every);
  e.Text("VECTOR_DB_VECTOR_STORE", d.vector_store);
  e.Text("VECTOR_DB_VECTOR_PATH", d.vector_path);
  e.Unsigned("VECTOR_DB_LOCATION_INDEX_CAPACITY", d.location_index_capacity);
  e.Unsigned("VECTOR_DB_ID_INDEX_CAPACITY", d.id_index_capacity);
  e.Positive("VECTOR_DB_SYNC_EVERY", d.sync_every);
  e.Positive("VECTOR_DB_SHARD_COUNT", d.shard_count);
  e.Positive("VECTOR_DB_SHARD_FANOUT_CONCURRENCY", d.shard_fanout);
  e.Text("VECTOR_DB_SHARD_ROUTING", d.shard_routing);
  e.List("VECTOR_DB_SHARD_IDS", d.shard_ids);
  e.Bool("VECTOR_DB_CACHE_ENABLED", d.cache_enabled);
  e.Positive("VECTOR_DB_CACHE_MAX_BYTES", d.cache_max_bytes);
  e.Positive("VECTOR_DB_CACHE_MAX_ITEMS", d.cache_max_items);
  e.Text("VECTOR_DB_CACHE_TTL", d.cache_ttl);

  LimitsConfig& l = cfg.limits;
  e.Positive("VECTOR_DB_MAX_BODY_BYTES", l.max_body_bytes);
  e.Positive("VECTOR_DB_MAX_VECTOR_DIM", l.max_vector_dim);
  e.Positive("VECTOR_DB_MAX_K", l.max_k);

  SearchConfig& q = cfg.search;
  e.Text("VECTOR_DB_SEARCH_MODE", q.mode);
  e.Text("VECTOR_DB_ANN_PROFILE", q.ann_profile);
  e.Text("VECTOR_DB_ANN_BACKEND", q.ann_backend);
  e.Bool("VECTOR_DB_ANN_QUANTIZE_SEGMENTS", q.ann_quantize_segments);
  e.Bool("VECTOR_DB_ANN_SEGMENT_ROUTING", q.ann_segment_routing);
  e.Bool("VECTOR_DB_ANN_DIVERSIFIED_PRUNING", q.ann_diversified_pruning);
  e.List("VECTOR_DB_ANN_METRIC_WARMUP", q.ann_metric_warmup);
  e.Positive("VECTOR_DB_IVF_CENTROIDS", q.ivf_centroids);
  e.Positive("VECTOR_DB_IVF_NPROBE", q.ivf_nprobe);
  e.Positive("VECTOR_DB_ANN_M", q.ann_m);
  e.Positive("VECTOR_DB_ANN_EF_CONSTRUCTION", q.ann_ef_construct);
  e.Positive("VECTOR_DB_ANN_EF_SEARCH", q.ann_ef_search);
  e.Positive("VECTOR_DB_ANN_SEGMENT_MAX_NODES", q.ann_segment_max_nodes);
  e.NonNegative("VECTOR_DB_ANN_STAGED_INGEST_MIN_BATCH", q.ann_staged_ingest_min_batch);
  e.NonNegative("VECTOR_DB_ANN_EVAL_SAMPLE_RATE", q.ann_eval_sample_rate);
  e.Adaptive("VECTOR_DB_ANN_ADAPTIVE", q.ann_adaptive);
  e.NonNegative("VECTOR_DB_ANN_MIN_CANDIDATES", q.ann_min_candidates);
  e.NonNegative("VECTOR_DB_ANN_MAX_PROBE", q.ann_max_probe);

  ClusterConfig& c = cfg.cluster;
  e.Bool("VECTOR_DB_GRPC_ENABLED", cfg.grpc.enabled);  // replaced by the derived flag
  e.Text("VECTOR_DB_CLUSTER_TOPOLOGY_PATH", c.topology_path);
  e.Text("VECTOR_DB_CLUSTER_NODE_ID", c.node_id);
  e.List("VECTOR_DB_CLUSTER_MEMBERS", c.members);
  e.Text("VECTOR_DB_CLUSTER_STATE_DIR", c.state_dir);
  e.Text("VECTOR_DB_CLUSTER_HEARTBEAT_INTERVAL", c.heartbeat_interval);
  e.Text("VECTOR_DB_CLUSTER_ELECTION_TIMEOUT", c.election_timeout);
  e.Mode("VECTOR_DB_REPLICATION_MODE", c.replication_mode);
  e.Positive("VECTOR_DB_REPLICATION_QUEUE_SIZE", c.queue_size);
  e.Positive("VECTOR_DB_WRITE_QUORUM", c.write_quorum);
  e.Text("VECTOR_DB_GRPC_PORT", cfg.grpc.port);

  SecurityConfig& sec = cfg.security;
  e.Text("VECTOR_DB_SECURITY_PROFILE", sec.profile);
  e.Bool("VECTOR_DB_SECURITY_AUTH_ENABLED", sec.auth.enabled);
  e.Text("VECTOR_DB_SECURITY_API_KEY", sec.auth.api_key);
  e.Bool("VECTOR_DB_SECURITY_GRPC_AUTH_ENABLED", sec.auth.grpc_enabled);
  e.Bool("VECTOR_DB_TLS_ENABLED", sec.transport.tls_enabled);
  e.Text("VECTOR_DB_TLS_CERT_FILE", sec.transport.cert_file);
  e.Text("VECTOR_DB_TLS_KEY_FILE", sec.transport.key_file);
  e.Text("VECTOR_DB_TLS_CLIENT_CA_FILE", sec.transport.client_ca_file);
  e.Bool("VECTOR_DB_TRUST_FORWARDED_FOR", sec.proxy.trust_forwarded_for);
  e.List("VECTOR_DB_TRUSTED_PROXIES", sec.proxy.trusted_proxies);
  e.Bool("VECTOR_DB_STRICT_FILE_PERMISSIONS", sec.storage.strict_file_permissions);
  e.Text("VECTOR_DB_STORAGE_DIR_MODE", sec.storage.dir_mode);
  e.Text("VECTOR_DB_STORAGE_FILE_MODE", sec.storage.file_mode);
}

}  // namespace brindlow::config
