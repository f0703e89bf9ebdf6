// The settings table: every setting of the configuration, declared once.
//
// Each row names the setting's key path in the YAML file, its environment
// variable, its kind, its default, the rule an environment value must meet,
// the Config field it fills and one line for users. The YAML reader, the
// environment overrides, the built-in defaults and the defaults of the
// server's and the service's options all read their values here, so adding
// a setting means adding a row and the code that uses it.
//
// Header only and without a link dependency: the server's options and the
// vector service take their defaults from it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/strings.h"
#include "config/config.h"

namespace brindlow::config {

// The kind of a setting's value. Duration settings are texts in Config and
// parsed by whoever uses them.
enum class SettingKind : uint8_t { kText, kDuration, kBool, kInt, kUint, kList };

// What an environment value must be to replace the setting; one that does
// not qualify leaves it as it was, except under the refusing rules: a
// security setting read wrongly must not quietly leave the server open,
// and a port or an address that cannot serve must not start a server that
// listens elsewhere or trusts no one, so a value those rules cannot read
// stops the start. The file's values are taken as decoded (the later
// defaults deal with zero or negative numbers), except that the file's
// texts and lists under a refusing rule are checked too. A blank text or
// list entry meets every rule: it means the default, or nothing.
enum class SettingRule : uint8_t {
  kAny,              // any value of the kind
  kPositive,         // an integer above 0
  kNonNegative,      // an integer of 0 or more
  kReplicationMode,  // "async", "eventual", "quorum" or "strong" in any case, stored lower-cased
  kTrueWords,        // "1", "true" or "yes" in any case is true, every other value false
  kRefuse,           // any value of the kind; another refuses the start
  kSecurityProfile,  // "production" or "development" in any case; another refuses the start
  kFileMode,         // an octal mode (digits 0-7); another refuses the start
  kPort,             // a port from 1 to 65535, ":" in front or not; another refuses the start
  kAddressPrefixes,  // entries that are IP addresses or prefixes (10.0.0.0/8); another refuses the start
  kHostNames,        // entries that are host names or IP addresses, a port or not; another refuses the start
};

// The Config field a row fills.
using SettingField = std::variant<std::string& (*)(Config&), bool& (*)(Config&), std::optional<bool>& (*)(Config&),
                                  int64_t& (*)(Config&), uint64_t& (*)(Config&), std::vector<std::string>& (*)(Config&)>;

struct Setting {
  std::string_view path;  // YAML keys joined with "."
  std::string_view env;   // empty: no environment variable
  SettingKind kind;
  // In the notation of the file: "true", "25", "10s", a text; lists are
  // written as comma-separated items. An empty default of a bool whose
  // field is optional means "not set": a derived setting decides.
  std::string_view default_value;
  SettingRule rule;
  SettingField field;
  std::string_view description;
  // The built-in defaults leave the field empty (or zero) and the derived
  // settings fill it after the file and the environment were read.
  bool derived = false;
};

#define BRINDLOW_SETTING_FIELD(member) [](Config& c) -> auto& { return c.member; }

// clang-format off
inline constexpr Setting kSettings[] = {
    // ---- server ----
    {"server.protocol", "VECTOR_DB_PROTOCOL", SettingKind::kText, "http", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(server.protocol), "The one protocol served: \"http\" or \"grpc\"; anything else is \"http\"."},
    {"server.port", "VECTOR_DB_PORT", SettingKind::kText, "19190", SettingRule::kPort,
     BRINDLOW_SETTING_FIELD(server.port), "HTTP port, on every interface; \":\" in front is optional."},
    {"server.read_timeout", "VECTOR_DB_READ_TIMEOUT", SettingKind::kDuration, "10s", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(server.read_timeout), "HTTP read timeout, and how long a gRPC call waits for its client's next message; zero, negative or unparsable means the default."},
    {"server.write_timeout", "VECTOR_DB_WRITE_TIMEOUT", SettingKind::kDuration, "10s", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(server.write_timeout), "HTTP write timeout, and how long a gRPC call waits for its client to take what was sent (its answer, a stream's messages); zero, negative or unparsable means the default."},
    {"server.api_key", "VECTOR_DB_API_KEY", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(server.api_key), "API key used when security.auth.api_key is not set."},
    {"server.access_log", "VECTOR_DB_ACCESS_LOG", SettingKind::kBool, "false", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(server.access_log), "Writes one JSON line per HTTP request."},
    {"server.audit_log_path", "", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(server.audit_log_path), "File that also receives the access lines; empty: none."},
    {"server.metrics_enabled", "VECTOR_DB_METRICS_ENABLED", SettingKind::kBool, "true", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(server.metrics), "Keeps metrics and serves them at \"/metrics\"."},
    {"server.rate_limit_rps", "VECTOR_DB_RATE_LIMIT_RPS", SettingKind::kInt, "100", SettingRule::kNonNegative,
     BRINDLOW_SETTING_FIELD(server.rate_limit_rps), "Requests per second per client; 0 turns the limiter off, a negative value means the default."},
    {"server.max_connections", "VECTOR_DB_MAX_CONNECTIONS", SettingKind::kInt, "0", SettingRule::kNonNegative,
     BRINDLOW_SETTING_FIELD(server.max_connections), "Open HTTP connections at most; 0: what the descriptor limit allows."},
    {"server.max_answer_bytes", "VECTOR_DB_MAX_ANSWER_BYTES", SettingKind::kInt, "67108864", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(server.max_answer_bytes), "Bytes of HTTP answers held in memory until their clients take them, all connections together; one HTTP/2 connection starts no further stream past its share, the whole split among the connections that hold answers: at most a thirty-second of it (2 MiB), at least 512 KiB. Nothing waits for room or is refused for want of it."},

    // ---- database ----
    {"database.snapshot_path", "VECTOR_DB_SNAPSHOT_PATH", SettingKind::kText, "./data/snapshot.json", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(database.snapshot_path), "Memory store: the snapshot file; every store keeps its metadata beside it."},
    {"database.wal_path", "VECTOR_DB_WAL_PATH", SettingKind::kText, "./data/wal.log", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(database.wal_path), "Memory store: the write-ahead log."},
    {"database.snapshot_every", "VECTOR_DB_SNAPSHOT_EVERY", SettingKind::kInt, "25", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(database.snapshot_every), "Memory store: write calls after which a fresh snapshot replaces the log."},
    {"database.vector_store", "VECTOR_DB_VECTOR_STORE", SettingKind::kText, "memory", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(database.vector_store), "Store kind: \"memory\", \"file\" (or \"disk\"), \"segment\" (or \"segmented\"); anything else is memory."},
    {"database.vector_path", "VECTOR_DB_VECTOR_PATH", SettingKind::kText, "./data/vectors", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(database.vector_path), "Directory of the file and segment stores, the ID index and the ANN checkpoint."},
    {"database.location_index_capacity", "VECTOR_DB_LOCATION_INDEX_CAPACITY", SettingKind::kUint, "0", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(database.location_index_capacity), "Segment store: slots of the memory-mapped location table; 0 keeps locations in memory."},
    {"database.id_index_capacity", "VECTOR_DB_ID_INDEX_CAPACITY", SettingKind::kUint, "0", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(database.id_index_capacity), "Slots of the on-disk ID index; 0 keeps the IDs in memory."},
    {"database.sync_every", "VECTOR_DB_SYNC_EVERY", SettingKind::kInt, "1", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(database.sync_every), "Records between syncs of the log and of the file store."},
    {"database.shard_count", "VECTOR_DB_SHARD_COUNT", SettingKind::kInt, "1", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(database.shard_count), "Local shards."},
    {"database.shard_fanout_concurrency", "VECTOR_DB_SHARD_FANOUT_CONCURRENCY", SettingKind::kInt, "1", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(database.shard_fanout), "Shard calls at once; at most the shard count without a cluster topology."},
    {"database.shard_routing", "VECTOR_DB_SHARD_ROUTING", SettingKind::kText, "modulo-v1", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(database.shard_routing), "\"modulo-v1\" or \"rendezvous-v1\"."},
    {"database.shard_ids", "VECTOR_DB_SHARD_IDS", SettingKind::kList, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(database.shard_ids), "Shard IDs for rendezvous routing."},
    {"database.cache_enabled", "VECTOR_DB_CACHE_ENABLED", SettingKind::kBool, "false", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(database.cache_enabled), "Read cache in front of the store."},
    {"database.cache_max_bytes", "VECTOR_DB_CACHE_MAX_BYTES", SettingKind::kInt, "8388608", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(database.cache_max_bytes), "Read cache size in bytes."},
    {"database.cache_max_items", "VECTOR_DB_CACHE_MAX_ITEMS", SettingKind::kInt, "1024", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(database.cache_max_items), "Read cache entries."},
    {"database.cache_ttl", "VECTOR_DB_CACHE_TTL", SettingKind::kDuration, "15m", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(database.cache_ttl), "Read cache entry lifetime."},

    // ---- limits ----
    {"limits.max_body_bytes", "VECTOR_DB_MAX_BODY_BYTES", SettingKind::kInt, "1048576", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(limits.max_body_bytes), "Largest HTTP request body in bytes."},
    {"limits.max_vector_dim", "VECTOR_DB_MAX_VECTOR_DIM", SettingKind::kInt, "4096", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(limits.max_vector_dim), "Most values per vector."},
    {"limits.max_k", "VECTOR_DB_MAX_K", SettingKind::kInt, "100", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(limits.max_k), "Largest k of a search."},

    // ---- search ----
    {"search.mode", "VECTOR_DB_SEARCH_MODE", SettingKind::kText, "exact", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(search.mode), "\"ann\" (approximate) or \"exact\"."},
    {"search.ann_backend", "VECTOR_DB_ANN_BACKEND", SettingKind::kText, "hnsw", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(search.ann_backend), "\"hnsw\" (graph index) or \"ivf\"; anything else is \"hnsw\".", true},
    {"search.ivf_centroids", "VECTOR_DB_IVF_CENTROIDS", SettingKind::kInt, "64", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(search.ivf_centroids), "IVF centroids; 0 or less means the default.", true},
    {"search.ivf_nprobe", "VECTOR_DB_IVF_NPROBE", SettingKind::kInt, "4", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(search.ivf_nprobe), "IVF lists probed per query; 0 or less means the default.", true},
    {"search.ann_profile", "VECTOR_DB_ANN_PROFILE", SettingKind::kText, "balanced", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(search.ann_profile), "\"fast\", \"balanced\" or \"quality\"; anything else is \"balanced\"."},
    {"search.ann_m", "VECTOR_DB_ANN_M", SettingKind::kInt, "", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(search.ann_m), "Graph degree; 0 or less: the profile's (fast 8, balanced 16, quality 24).", true},
    {"search.ann_ef_construction", "VECTOR_DB_ANN_EF_CONSTRUCTION", SettingKind::kInt, "", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(search.ann_ef_construct), "Build beam width; 0 or less: the profile's (fast 32, balanced 64, quality 96).", true},
    {"search.ann_ef_search", "VECTOR_DB_ANN_EF_SEARCH", SettingKind::kInt, "", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(search.ann_ef_search), "Search beam width; 0 or less: the profile's (fast 32, balanced 64, quality 96).", true},
    {"search.ann_segment_max_nodes", "VECTOR_DB_ANN_SEGMENT_MAX_NODES", SettingKind::kInt, "10000", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(search.ann_segment_max_nodes), "Nodes per sealed segment of the ANN index."},
    {"search.ann_staged_ingest_min_batch", "VECTOR_DB_ANN_STAGED_INGEST_MIN_BATCH", SettingKind::kInt, "0", SettingRule::kNonNegative,
     BRINDLOW_SETTING_FIELD(search.ann_staged_ingest_min_batch), "Batches of at least this many vectors are published as prebuilt segments; 0: never."},
    {"search.ann_quantize_segments", "VECTOR_DB_ANN_QUANTIZE_SEGMENTS", SettingKind::kBool, "false", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(search.ann_quantize_segments), "8-bit quantisation of sealed segments."},
    {"search.ann_segment_routing", "VECTOR_DB_ANN_SEGMENT_ROUTING", SettingKind::kBool, "false", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(search.ann_segment_routing), "Routing signatures of segments."},
    {"search.ann_diversified_pruning", "VECTOR_DB_ANN_DIVERSIFIED_PRUNING", SettingKind::kBool, "true", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(search.ann_diversified_pruning), "Diversified neighbour pruning; nearest-M links reach far lower recall on clustered data."},
    {"search.ann_metric_warmup", "VECTOR_DB_ANN_METRIC_WARMUP", SettingKind::kList, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(search.ann_metric_warmup), "Metrics whose ANN indexes are built at start."},
    {"search.ann_eval_sample_rate", "VECTOR_DB_ANN_EVAL_SAMPLE_RATE", SettingKind::kInt, "0", SettingRule::kNonNegative,
     BRINDLOW_SETTING_FIELD(search.ann_eval_sample_rate), "Percent of ANN searches also run exactly for recall figures."},
    {"search.ann_adaptive", "VECTOR_DB_ANN_ADAPTIVE", SettingKind::kBool, "false", SettingRule::kTrueWords,
     BRINDLOW_SETTING_FIELD(search.ann_adaptive), "Adaptive candidate count; the IVF backend turns it on for the balanced and quality profiles."},
    {"search.ann_min_candidates", "VECTOR_DB_ANN_MIN_CANDIDATES", SettingKind::kInt, "0", SettingRule::kNonNegative,
     BRINDLOW_SETTING_FIELD(search.ann_min_candidates), "Minimum candidate count of adaptive search."},
    {"search.ann_max_probe", "VECTOR_DB_ANN_MAX_PROBE", SettingKind::kInt, "0", SettingRule::kNonNegative,
     BRINDLOW_SETTING_FIELD(search.ann_max_probe), "Probe limit of adaptive IVF search."},

    // ---- transfer (the receiving side of prebuilt segments) ----
    {"transfer.max_reserved_ids", "VECTOR_DB_TRANSFER_MAX_RESERVED_IDS", SettingKind::kInt, "100000", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(transfer.max_reserved_ids), "Internal IDs a shard holds reserved for prebuilt segments not yet applied; a reservation past it is refused (RESOURCE_EXHAUSTED). 0 or less: the default."},
    {"transfer.max_staged_bytes", "VECTOR_DB_TRANSFER_MAX_STAGED_BYTES", SettingKind::kInt, "2147483648", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(transfer.max_staged_bytes), "Bytes of uploaded prebuilt snapshots staged at once, uploads in progress included; an upload past it is refused. 0 or less: the default."},
    {"transfer.min_free_bytes", "VECTOR_DB_TRANSFER_MIN_FREE_BYTES", SettingKind::kInt, "1073741824", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(transfer.min_free_bytes), "Free space on the vector path's volume that an upload must leave for the data itself. 0 or less: the default."},
    {"transfer.expiry", "VECTOR_DB_TRANSFER_EXPIRY", SettingKind::kDuration, "1h", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(transfer.expiry), "Reservations and staged uploads that no apply claims within this time are released; zero, negative or unparsable means the default."},

    // ---- grpc ----
    {"grpc.enabled", "VECTOR_DB_GRPC_ENABLED", SettingKind::kBool, "false", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(grpc.enabled), "Replaced at start: true exactly when server.protocol is \"grpc\"."},
    {"grpc.port", "VECTOR_DB_GRPC_PORT", SettingKind::kText, "19191", SettingRule::kPort,
     BRINDLOW_SETTING_FIELD(grpc.port), "gRPC port, on every interface; \":\" in front is optional."},
    {"grpc.max_inflight_bytes", "VECTOR_DB_GRPC_MAX_INFLIGHT_BYTES", SettingKind::kInt, "67108864", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(grpc.max_inflight_bytes), "Bytes that the requests of running gRPC calls hold at once (a connection holding none always takes room; a call of one that holds some waits up to the read timeout, then answers RESOURCE_EXHAUSTED); a message may be a quarter of it, 4 MiB at most. Answers count in server.max_answer_bytes, as HTTP's do."},

    // ---- cluster ----
    {"cluster.topology_path", "VECTOR_DB_CLUSTER_TOPOLOGY_PATH", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(cluster.topology_path), "Cluster topology file; set means cluster operation."},
    {"cluster.node_id", "VECTOR_DB_CLUSTER_NODE_ID", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(cluster.node_id), "This node's ID; set means cluster operation."},
    {"cluster.members", "VECTOR_DB_CLUSTER_MEMBERS", SettingKind::kList, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(cluster.members), "Member nodes; any means cluster operation."},
    {"cluster.state_dir", "VECTOR_DB_CLUSTER_STATE_DIR", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(cluster.state_dir), "Directory of the cluster runtime's state."},
    {"cluster.replication_mode", "VECTOR_DB_REPLICATION_MODE", SettingKind::kText, "async", SettingRule::kReplicationMode,
     BRINDLOW_SETTING_FIELD(cluster.replication_mode), "\"async\", \"eventual\", \"quorum\" or \"strong\"; only \"quorum\" and \"strong\" differ from \"async\"."},
    {"cluster.replication_queue_size", "VECTOR_DB_REPLICATION_QUEUE_SIZE", SettingKind::kInt, "1024", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(cluster.queue_size), "Replication queue length."},
    {"cluster.write_quorum", "VECTOR_DB_WRITE_QUORUM", SettingKind::kInt, "1", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(cluster.write_quorum), "Acknowledgements per write."},
    {"cluster.replication_log_path", "", SettingKind::kText, "./data/replication", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(cluster.replication_log_path), "Directory of the replication log."},
    {"cluster.fence_path", "", SettingKind::kText, "./data/fencing", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(cluster.fence_path), "Directory of the fencing state."},
    {"cluster.heartbeat_interval", "VECTOR_DB_CLUSTER_HEARTBEAT_INTERVAL", SettingKind::kDuration, "1s", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(cluster.heartbeat_interval), "Time between heartbeats."},
    {"cluster.election_timeout", "VECTOR_DB_CLUSTER_ELECTION_TIMEOUT", SettingKind::kDuration, "5s", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(cluster.election_timeout), "Election timeout; one not above the heartbeat interval means the default."},

    // ---- security ----
    {"security.profile", "VECTOR_DB_SECURITY_PROFILE", SettingKind::kText, "development", SettingRule::kSecurityProfile,
     BRINDLOW_SETTING_FIELD(security.profile), "\"production\" or \"development\"; production requires an API key and strict file modes."},
    {"security.allowed_hosts", "VECTOR_DB_ALLOWED_HOSTS", SettingKind::kList, "", SettingRule::kHostNames,
     BRINDLOW_SETTING_FIELD(security.allowed_hosts), "With authentication off, the Host names or addresses a write (a POST, PUT, PATCH or DELETE other than a search) may name besides localhost, names under .localhost, 127.0.0.0/8 and ::1; others are refused (403), as a page rebinding its own name to this server would send them. List the names clients and proxies use to reach the server from elsewhere: host names (db.internal) or IP addresses (10.0.0.5, fd00::5 or [fd00::5]), a port or not (ignored)."},
    {"security.auth.enabled", "VECTOR_DB_SECURITY_AUTH_ENABLED", SettingKind::kBool, "false", SettingRule::kRefuse,
     BRINDLOW_SETTING_FIELD(security.auth.enabled), "API-key authentication."},
    {"security.auth.api_key", "VECTOR_DB_SECURITY_API_KEY", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(security.auth.api_key), "The API key; server.api_key when empty."},
    {"security.auth.grpc_enabled", "VECTOR_DB_SECURITY_GRPC_AUTH_ENABLED", SettingKind::kBool, "", SettingRule::kRefuse,
     BRINDLOW_SETTING_FIELD(security.auth.grpc_enabled), "Authentication of gRPC calls; unset: as security.auth.enabled, so the key guards gRPC too. Set false, gRPC answers without a key (a start-up warning says so)."},
    {"security.transport.tls_enabled", "VECTOR_DB_TLS_ENABLED", SettingKind::kBool, "false", SettingRule::kRefuse,
     BRINDLOW_SETTING_FIELD(security.transport.tls_enabled), "Serve over TLS."},
    {"security.transport.cert_file", "VECTOR_DB_TLS_CERT_FILE", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(security.transport.cert_file), "Server certificate (PEM)."},
    {"security.transport.key_file", "VECTOR_DB_TLS_KEY_FILE", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(security.transport.key_file), "Server private key (PEM)."},
    {"security.transport.client_ca_file", "VECTOR_DB_TLS_CLIENT_CA_FILE", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(security.transport.client_ca_file), "CA bundle that client certificates must chain to."},
    {"security.proxy.trust_forwarded_for", "VECTOR_DB_TRUST_FORWARDED_FOR", SettingKind::kBool, "false", SettingRule::kRefuse,
     BRINDLOW_SETTING_FIELD(security.proxy.trust_forwarded_for), "Take the client address from \"X-Forwarded-For\" of trusted proxies."},
    {"security.proxy.trusted_proxies", "VECTOR_DB_TRUSTED_PROXIES", SettingKind::kList, "", SettingRule::kAddressPrefixes,
     BRINDLOW_SETTING_FIELD(security.proxy.trusted_proxies), "Proxy IP addresses or prefixes (10.0.0.5, 10.0.0.0/8, fd00::/8)."},
    {"security.storage.strict_file_permissions", "VECTOR_DB_STRICT_FILE_PERMISSIONS", SettingKind::kBool, "false", SettingRule::kRefuse,
     BRINDLOW_SETTING_FIELD(security.storage.strict_file_permissions), "Private modes for every file and directory the stores create: a blank, \"0755\" or \"0644\" mode below becomes 0700 or 0600, and at start what the data paths already hold (the stores' files, the shard layout record, the batch intents; no symbolic link followed) is made as private, the count logged; an entry that cannot be changed stops the start, naming its path (the production profile turns it on)."},
    {"security.storage.dir_mode", "VECTOR_DB_STORAGE_DIR_MODE", SettingKind::kText, "0755", SettingRule::kFileMode,
     BRINDLOW_SETTING_FIELD(security.storage.dir_mode), "Octal mode of created storage directories (strict modes: 0700 instead of 0755)."},
    {"security.storage.file_mode", "VECTOR_DB_STORAGE_FILE_MODE", SettingKind::kText, "0644", SettingRule::kFileMode,
     BRINDLOW_SETTING_FIELD(security.storage.file_mode), "Octal mode of created storage files (strict modes: 0600 instead of 0644)."},

    // ---- admin ----
    {"admin.enabled", "VECTOR_DB_ADMIN_ENABLED", SettingKind::kBool, "false", SettingRule::kRefuse,
     BRINDLOW_SETTING_FIELD(admin.enabled), "Administration API and console."},
    {"admin.kubernetes.enabled", "VECTOR_DB_ADMIN_KUBERNETES_ENABLED", SettingKind::kBool, "false", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(admin.kubernetes.enabled), "Kept for cluster controllers; unused by the server."},
    {"admin.kubernetes.namespace", "VECTOR_DB_ADMIN_KUBERNETES_NAMESPACE", SettingKind::kText, "default", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(admin.kubernetes.namespace_name), "Kept for cluster controllers; unused by the server."},
    {"admin.kubernetes.cluster_name", "VECTOR_DB_ADMIN_KUBERNETES_CLUSTER_NAME", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(admin.kubernetes.cluster_name), "Kept for cluster controllers; unused by the server."},

    // ---- metering ----
    {"metering.enabled", "VECTOR_DB_METERING_ENABLED", SettingKind::kBool, "false", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(metering.enabled), "Kept for a usage meter; unused by the server."},
    {"metering.endpoint", "VECTOR_DB_METERING_ENDPOINT", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(metering.endpoint), "Kept for a usage meter; unused by the server."},
    {"metering.outbox_path", "VECTOR_DB_METERING_OUTBOX_PATH", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(metering.outbox_path), "Kept for a usage meter; unused by the server."},
    {"metering.client_cert_file", "VECTOR_DB_METERING_CLIENT_CERT_FILE", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(metering.client_cert_file), "Kept for a usage meter; unused by the server."},
    {"metering.client_key_file", "VECTOR_DB_METERING_CLIENT_KEY_FILE", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(metering.client_key_file), "Kept for a usage meter; unused by the server."},
    {"metering.server_ca_file", "VECTOR_DB_METERING_SERVER_CA_FILE", SettingKind::kText, "", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(metering.server_ca_file), "Kept for a usage meter; unused by the server."},
    {"metering.window", "VECTOR_DB_METERING_WINDOW", SettingKind::kDuration, "1m", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(metering.window), "Kept for a usage meter; unused by the server."},
    {"metering.retry_min", "VECTOR_DB_METERING_RETRY_MIN", SettingKind::kDuration, "1s", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(metering.retry_min), "Kept for a usage meter; unused by the server."},
    {"metering.retry_max", "VECTOR_DB_METERING_RETRY_MAX", SettingKind::kDuration, "30s", SettingRule::kAny,
     BRINDLOW_SETTING_FIELD(metering.retry_max), "Kept for a usage meter; unused by the server."},
    {"metering.max_pending_batches", "VECTOR_DB_METERING_MAX_PENDING_BATCHES", SettingKind::kInt, "4096", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(metering.max_pending), "Kept for a usage meter; unused by the server."},
    {"metering.max_delivery_batch", "VECTOR_DB_METERING_MAX_DELIVERY_BATCH", SettingKind::kInt, "100", SettingRule::kPositive,
     BRINDLOW_SETTING_FIELD(metering.max_delivery_batch), "Kept for a usage meter; unused by the server."},
};
// clang-format on

#undef BRINDLOW_SETTING_FIELD

// Graph parameters of each ANN profile, for the server: they fill
// search.ann_m and the two beam widths left at 0 before a shard is opened,
// so they are the ones that take effect there. The shard's own table
// (core::ApplyANNProfile, quality 32/128) serves only callers that open a
// shard without a configuration.
struct ANNProfileParams {
  std::string_view name;
  int64_t m;
  int64_t ef;  // construction and search
};
inline constexpr ANNProfileParams kANNProfiles[] = {{"fast", 8, 32}, {"balanced", 16, 64}, {"quality", 24, 96}};

// The parameters of a normalised profile name; "balanced" for any other.
constexpr const ANNProfileParams& ANNProfile(std::string_view name) {
  for (const ANNProfileParams& p : kANNProfiles) {
    if (p.name == name) return p;
  }
  return kANNProfiles[1];
}

// The store kind named by database.vector_store.
enum class StoreKind : uint8_t {
  kMemory,   // "memory" and any other text
  kFile,     // "file" or "disk": the single-file store
  kSegment,  // "segment" or "segmented": the segment store
};

// Blanks around the text ignored, any case.
inline StoreKind ParseStoreKind(std::string_view text) {
  const std::string kind = TrimAsciiLower(text);
  if (kind == "file" || kind == "disk") return StoreKind::kFile;
  if (kind == "segment" || kind == "segmented") return StoreKind::kSegment;
  return StoreKind::kMemory;
}

namespace settings_internal {

// Not constexpr: reaching it while evaluating a default at compile time
// makes the build fail, which is what an unknown key or kind should do.
inline void UnknownSetting() {}

consteval const Setting& Find(std::string_view path) {
  for (const Setting& s : kSettings) {
    if (s.path == path) return s;
  }
  UnknownSetting();
  return kSettings[0];
}

consteval const Setting& FindOfKind(std::string_view path, SettingKind kind) {
  const Setting& s = Find(path);
  if (s.kind != kind) UnknownSetting();
  return s;
}

// Decimal digits with an optional "-"; enough for the table's defaults.
consteval int64_t Integer(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (text.empty()) UnknownSetting();
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') UnknownSetting();
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

}  // namespace settings_internal

// A row named by its key where the key is known when compiling: an unknown
// key does not compile.
struct SettingKey {
  consteval SettingKey(const char* path) : setting(&settings_internal::Find(path)) {}  // NOLINT: implicit
  const Setting* setting;
};

// The setting as a refusal names it, so that a user finds it in the file
// and in docs/configuration.md and knows which variable overrides it:
// "database.shard_count (VECTOR_DB_SHARD_COUNT)"; the key alone for a
// setting without a variable.
inline std::string SettingName(const Setting& s) {
  std::string name(s.path);
  if (!s.env.empty()) name += " (" + std::string(s.env) + ")";
  return name;
}
inline std::string SettingName(SettingKey key) { return SettingName(*key.setting); }

// A row's default, typed; an unknown key, a kind that does not match or a
// default that is not of the kind does not compile.
consteval std::string_view DefaultText(std::string_view path) {
  return settings_internal::FindOfKind(path, SettingKind::kText).default_value;
}
consteval int64_t DefaultInt(std::string_view path) {
  return settings_internal::Integer(settings_internal::FindOfKind(path, SettingKind::kInt).default_value);
}
consteval bool DefaultBool(std::string_view path) {
  const std::string_view v = settings_internal::FindOfKind(path, SettingKind::kBool).default_value;
  if (v != "true" && v != "false") settings_internal::UnknownSetting();
  return v == "true";
}
// A whole number of one unit ("10s", "15m"): all the table's durations are.
consteval std::chrono::nanoseconds DefaultDuration(std::string_view path) {
  std::string_view v = settings_internal::FindOfKind(path, SettingKind::kDuration).default_value;
  size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  const int64_t n = settings_internal::Integer(v.substr(0, digits));
  const std::string_view unit = v.substr(digits);
  int64_t scale = 0;
  if (unit == "ns") scale = 1;
  if (unit == "us") scale = 1000;
  if (unit == "ms") scale = 1000 * 1000;
  if (unit == "s") scale = 1000 * 1000 * 1000;
  if (unit == "m") scale = int64_t{60} * 1000 * 1000 * 1000;
  if (unit == "h") scale = int64_t{3600} * 1000 * 1000 * 1000;
  if (scale == 0) settings_internal::UnknownSetting();
  return std::chrono::nanoseconds(n * scale);
}

}  // namespace brindlow::config
