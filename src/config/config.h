// The server's configuration.
//
// One Config value holds every setting the server is started from. Load builds
// it once, in four layers, each overriding the one before: built-in defaults,
// the YAML file, the "VECTOR_DB_" environment variables, then the derived
// settings (protocol, gRPC flag, ANN profile defaults, security profile
// defaults). Nothing is read again afterwards.
//
// Kinds: "int" settings are 64-bit; duration settings stay texts here and are
// parsed with ParseDuration by whoever uses them. Every setting, with its
// key, variable and default, is a row of the table in config/settings.h;
// the structures below are zero until DefaultConfig fills them from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace brindlow::config {

// A span of time in nanoseconds, signed.
using Duration = std::chrono::nanoseconds;

struct ServerConfig {
  std::string protocol;
  std::string port;
  std::string read_timeout;
  std::string write_timeout;
  std::string api_key;
  bool access_log = false;
  std::string audit_log_path;
  bool metrics = false;
  int64_t rate_limit_rps = 0;
  // Open HTTP connections at most; 0: what the descriptor limit allows.
  int64_t max_connections = 0;
  // Bytes of HTTP answers held until their clients take them.
  int64_t max_answer_bytes = 0;

  bool operator==(const ServerConfig&) const = default;
};

struct DatabaseConfig {
  std::string snapshot_path;
  std::string wal_path;
  int64_t snapshot_every = 0;
  std::string vector_store;
  std::string vector_path;
  uint64_t location_index_capacity = 0;
  uint64_t id_index_capacity = 0;
  int64_t sync_every = 0;
  int64_t shard_count = 0;
  int64_t shard_fanout = 0;
  std::string shard_routing;
  std::vector<std::string> shard_ids;
  bool cache_enabled = false;
  int64_t cache_max_bytes = 0;
  int64_t cache_max_items = 0;
  std::string cache_ttl;

  bool operator==(const DatabaseConfig&) const = default;
};

struct LimitsConfig {
  int64_t max_body_bytes = 0;
  int64_t max_vector_dim = 0;
  int64_t max_k = 0;

  bool operator==(const LimitsConfig&) const = default;
};

struct SearchConfig {
  std::string mode;
  std::string ann_backend;
  int64_t ivf_centroids = 0;
  int64_t ivf_nprobe = 0;
  std::string ann_profile;
  int64_t ann_m = 0;
  int64_t ann_ef_construct = 0;
  int64_t ann_ef_search = 0;
  int64_t ann_segment_max_nodes = 0;
  int64_t ann_staged_ingest_min_batch = 0;
  bool ann_quantize_segments = false;
  bool ann_segment_routing = false;
  bool ann_diversified_pruning = false;
  std::vector<std::string> ann_metric_warmup;
  int64_t ann_eval_sample_rate = 0;
  bool ann_adaptive = false;
  int64_t ann_min_candidates = 0;
  int64_t ann_max_probe = 0;

  bool operator==(const SearchConfig&) const = default;
};

struct GRPCConfig {
  bool enabled = false;  // derived: true exactly when the protocol is "grpc"
  std::string port;
  int64_t max_inflight_bytes = 0;

  bool operator==(const GRPCConfig&) const = default;
};

struct ClusterConfig {
  std::string topology_path;
  std::string node_id;
  std::vector<std::string> members;
  std::string state_dir;
  std::string replication_mode;
  int64_t queue_size = 0;
  int64_t write_quorum = 0;
  std::string replication_log_path;
  std::string fence_path;
  std::string heartbeat_interval;
  std::string election_timeout;

  bool operator==(const ClusterConfig&) const = default;
};

struct AuthConfig {
  bool enabled = false;
  std::string api_key;
  // Unset until the derived settings resolve it (to `enabled` unless the
  // file or a variable set it).
  std::optional<bool> grpc_enabled;

  bool operator==(const AuthConfig&) const = default;
};

struct TransportConfig {
  bool tls_enabled = false;
  std::string cert_file;
  std::string key_file;
  std::string client_ca_file;

  bool operator==(const TransportConfig&) const = default;
};

struct ProxyConfig {
  bool trust_forwarded_for = false;
  std::vector<std::string> trusted_proxies;

  bool operator==(const ProxyConfig&) const = default;
};

struct StorageSecurityConfig {
  bool strict_file_permissions = false;
  std::string dir_mode;   // octal text, parsed when the server is built
  std::string file_mode;  // octal text, parsed when the server is built

  bool operator==(const StorageSecurityConfig&) const = default;
};

struct SecurityConfig {
  std::string profile;
  // Host names and addresses besides the loopback ones that a write may
  // name in its Host header while authentication is off.
  std::vector<std::string> allowed_hosts;
  AuthConfig auth;
  TransportConfig transport;
  ProxyConfig proxy;
  StorageSecurityConfig storage;

  bool operator==(const SecurityConfig&) const = default;
};

// Read into the configuration and used by nothing else.
struct KubernetesConfig {
  bool enabled = false;
  std::string namespace_name;
  std::string cluster_name;

  bool operator==(const KubernetesConfig&) const = default;
};

struct AdminConfig {
  bool enabled = false;
  KubernetesConfig kubernetes;

  bool operator==(const AdminConfig&) const = default;
};

// Read into the configuration and used by nothing else.
struct MeteringConfig {
  bool enabled = false;
  std::string endpoint;
  std::string outbox_path;
  std::string client_cert_file;
  std::string client_key_file;
  std::string server_ca_file;
  std::string window;
  std::string retry_min;
  std::string retry_max;
  int64_t max_pending = 0;
  int64_t max_delivery_batch = 0;

  bool operator==(const MeteringConfig&) const = default;
};

// The bounds of the receiving side of prebuilt segment transfers.
struct TransferConfig {
  int64_t max_reserved_ids = 0;
  int64_t max_staged_bytes = 0;
  int64_t min_free_bytes = 0;
  std::string expiry;

  bool operator==(const TransferConfig&) const = default;
};

struct Config {
  ServerConfig server;
  DatabaseConfig database;
  LimitsConfig limits;
  SearchConfig search;
  TransferConfig transfer;
  GRPCConfig grpc;
  ClusterConfig cluster;
  SecurityConfig security;
  AdminConfig admin;
  MeteringConfig metering;

  bool operator==(const Config&) const = default;
};

// The configuration file could not be decoded (malformed YAML, or a value of
// the wrong kind). The message names the file, the line, the key and its
// variable.
inline const Error ErrDecode = Error::New(ErrorCode::kInvalidArgument, "decode config");

// Authentication would be on (or the production profile is chosen) but no API
// key is configured; the server refuses to start rather than serve openly.
inline const Error ErrAPIKeyRequired = Error::New(ErrorCode::kInvalidArgument, "api key required");

// A security setting whose value cannot be read (a variable's boolean that
// is not one, a profile or mode the server does not know): the server
// refuses to start rather than guess. The message names where the value
// was read (the variable, or the file, line and key), the setting's other
// name and the values it takes.
inline const Error ErrInvalidSetting = Error::New(ErrorCode::kInvalidArgument, "invalid setting");

// Looks up one environment variable; nullopt when it is not set.
using Env = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// The whole configuration from the file at path and the environment. A file
// that cannot be read (missing, a directory, no permission) leaves the
// defaults; a file that does not decode is ErrDecode. A security setting
// that cannot be read is ErrInvalidSetting. Authentication switched on, or
// the "production" profile, without any API key is ErrAPIKeyRequired.
Result<Config> Load(const std::string& path);
Result<Config> Load(const std::string& path, const Env& env);

// A duration text ("1h30m", "250ms", "-1.5s": an optional sign, then one or
// more decimal numbers, each with an optional fraction and one of the units
// "ns", "us", "ms", "s", "m", "h"), trimmed. A blank text or one that does
// not parse gives fallback; a parsed zero or negative duration is returned
// as it is.
Duration ParseDuration(std::string_view raw, Duration fallback);

}  // namespace brindlow::config
