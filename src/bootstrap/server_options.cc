#include "bootstrap/server_options.h"

#include "config/settings.h"

namespace brindlow::bootstrap {

api::ServerOptions ServerOptions(const config::Config& cfg) {
  using config::DefaultDuration;
  const config::ServerConfig& server = cfg.server;
  const config::DatabaseConfig& db = cfg.database;
  const config::SearchConfig& search = cfg.search;
  const config::ClusterConfig& cluster = cfg.cluster;
  const config::SecurityConfig& sec = cfg.security;

  api::ServerOptions o;
  o.protocol = server.protocol;
  o.port = server.port;
  o.read_timeout = config::ParseDuration(server.read_timeout, DefaultDuration("server.read_timeout"));
  o.write_timeout = config::ParseDuration(server.write_timeout, DefaultDuration("server.write_timeout"));
  o.max_connections = std::max<int64_t>(server.max_connections, 0);
  o.max_answer_bytes = std::max<int64_t>(server.max_answer_bytes, 0);
  o.max_body_bytes = cfg.limits.max_body_bytes;
  o.max_vector_dim = cfg.limits.max_vector_dim;
  o.max_k = cfg.limits.max_k;
  o.snapshot_path = db.snapshot_path;
  o.wal_path = db.wal_path;
  o.snapshot_every = db.snapshot_every;
  o.vector_store = config::ParseStoreKind(db.vector_store);
  o.vector_path = db.vector_path;
  o.sync_every = db.sync_every;
  o.shard_count = db.shard_count;
  o.shard_fanout = db.shard_fanout;
  o.shard_routing = db.shard_routing;
  o.shard_ids = db.shard_ids;
  o.cluster_topology_path = cluster.topology_path;
  o.replication_mode = cluster.replication_mode;
  o.replication_queue_size = cluster.queue_size;
  o.replication_write_quorum = cluster.write_quorum;
  o.replication_log_path = cluster.replication_log_path;
  o.replication_fence_path = cluster.fence_path;
  o.replication_heartbeat_interval = config::ParseDuration(cluster.heartbeat_interval, DefaultDuration("cluster.heartbeat_interval"));
  o.replication_election_timeout = config::ParseDuration(cluster.election_timeout, DefaultDuration("cluster.election_timeout"));
  o.cluster_node_id = cluster.node_id;
  o.cluster_members = cluster.members;
  o.cluster_state_dir = cluster.state_dir;
  o.api_key = server.api_key;
  o.metrics_enabled = server.metrics;
  o.disable_rate_limit = server.rate_limit_rps == 0;
  o.rate_limit_rps = server.rate_limit_rps;
  o.search_mode = search.mode;
  o.ann_backend = search.ann_backend;
  o.ivf_centroids = search.ivf_centroids;
  o.ivf_nprobe = search.ivf_nprobe;
  o.ann_profile = search.ann_profile;
  o.ann_m = search.ann_m;
  o.ann_ef_construct = search.ann_ef_construct;
  o.ann_ef_search = search.ann_ef_search;
  o.ann_segment_max_nodes = search.ann_segment_max_nodes;
  o.ann_staged_ingest_min_batch = search.ann_staged_ingest_min_batch;
  o.ann_quantize_segments = search.ann_quantize_segments;
  o.ann_segment_routing = search.ann_segment_routing;
  o.ann_diversified_pruning = search.ann_diversified_pruning;
  o.ann_metric_warmup = search.ann_metric_warmup;
  o.ann_eval_sample_rate = search.ann_eval_sample_rate;
  o.ann_adaptive = search.ann_adaptive;
  o.ann_min_candidates = search.ann_min_candidates;
  o.ann_max_probe = search.ann_max_probe;
  o.transfer_max_reserved_ids = cfg.transfer.max_reserved_ids;
  o.transfer_max_staged_bytes = cfg.transfer.max_staged_bytes;
  o.transfer_min_free_bytes = cfg.transfer.min_free_bytes;
  o.transfer_expiry = config::ParseDuration(cfg.transfer.expiry, DefaultDuration("transfer.expiry"));
  o.cache_enabled = db.cache_enabled;
  o.cache_max_bytes = db.cache_max_bytes;
  o.cache_max_items = db.cache_max_items;
  o.cache_ttl = config::ParseDuration(db.cache_ttl, DefaultDuration("database.cache_ttl"));
  o.location_index_capacity = db.location_index_capacity;
  o.id_index_capacity = db.id_index_capacity;
  o.grpc_enabled = cfg.grpc.enabled;
  o.grpc_port = cfg.grpc.port;
  o.grpc_max_inflight_bytes = cfg.grpc.max_inflight_bytes;
  o.security_profile = sec.profile;
  o.auth_enabled = sec.auth.enabled;
  o.auth_api_key = sec.auth.api_key;
  o.grpc_auth_enabled = sec.auth.grpc_enabled;
  o.tls_enabled = sec.transport.tls_enabled;
  o.tls_cert_file = sec.transport.cert_file;
  o.tls_key_file = sec.transport.key_file;
  o.tls_client_ca_file = sec.transport.client_ca_file;
  o.access_log_enabled = server.access_log;
  o.audit_log_path = server.audit_log_path;
  o.trust_forwarded_for = sec.proxy.trust_forwarded_for;
  o.trusted_proxies = sec.proxy.trusted_proxies;
  o.allowed_hosts = sec.allowed_hosts;
  o.strict_file_perms = sec.storage.strict_file_permissions;
  o.storage_dir_mode = sec.storage.dir_mode;
  o.storage_file_mode = sec.storage.file_mode;
  o.admin_enabled = cfg.admin.enabled;
  return o;
}

}  // namespace brindlow::bootstrap
