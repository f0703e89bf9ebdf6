// ServerOptions: every setting a Server is built from, and the hooks where
// components outside this program plug in.
//
// The process fills it from the configuration (bootstrap::ServerOptions);
// code that embeds the server may fill it itself. Either way ApplyDefaults
// completes it as the first step of building the server, so both paths get
// the same defaults. "int" settings are 64-bit; durations are nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json_any.h"
#include "base/result.h"
#include "base/strings.h"
#include "config/settings.h"

namespace brindlow::node {
// Makes the cluster runtime from the node's DistributedRuntimeOptions (both
// in node/cluster_runtime.h, beside the handles the node owns).
class DistributedRuntimeFactory;
}  // namespace brindlow::node

namespace brindlow::api {

// Interfaces of outside components. Each hook is optional and empty by
// default; without it the server runs as a standalone node.

// Told about work the service accepted; must return promptly.
class UsageObserver {
 public:
  virtual ~UsageObserver() = default;
  virtual void ObserveIngestedVectors(int64_t count) = 0;
  virtual void ObserveSearchRequests(int64_t count) = 0;
};

// One setting as the configuration controller shows it.
struct AdminConfigField {
  std::string path;      // the configuration key
  std::string category;  // a group name
  JsonAny value;
  bool restart_required = false;
};

// The cluster as the cluster controller sees it. Empty texts are left out
// of the answer.
struct AdminClusterStatus {
  std::string provider;
  std::string name;
  std::string namespace_name;
  int32_t desired_nodes = 0;
  int32_t ready_nodes = 0;
  std::string phase;
  bool can_scale = false;
  std::string unavailable;  // why the cluster cannot be controlled
};

// The controllers behind the administration API's configuration and
// scaling calls. The server calls them from request threads without
// serialising the calls, so they must take concurrent calls; ctx is
// cancelled when the client goes away. Their errors are shown to the
// client with their text.
class AdminConfigController {
 public:
  virtual ~AdminConfigController() = default;
  // The current settings.
  virtual Result<std::vector<AdminConfigField>> Snapshot(Context ctx) = 0;
  // Applies changes (configuration path to new value; never empty) and
  // returns the settings after them.
  virtual Result<std::vector<AdminConfigField>> Update(Context ctx,
                                                       const std::vector<JsonAny::Member>& changes) = 0;
};
class AdminClusterController {
 public:
  virtual ~AdminClusterController() = default;
  virtual Result<AdminClusterStatus> Status(Context ctx) = 0;
  // Asks for one node more (+1) or fewer (-1); the status once the request
  // was accepted. A cancelled ctx is reported as ErrCanceled (wrapped or
  // not).
  virtual Result<AdminClusterStatus> Scale(Context ctx, int32_t delta) = 0;
};

using Duration = std::chrono::nanoseconds;

struct ServerOptions {
  std::string protocol;
  std::string port;
  Duration read_timeout{0};
  Duration write_timeout{0};
  // Open HTTP connections at most; 0: what the descriptor limit allows.
  int64_t max_connections = 0;
  // Bytes of HTTP answers held until their clients take them; 0: the
  // transport's default.
  int64_t max_answer_bytes = 0;
  int64_t max_body_bytes = 0;
  int64_t max_vector_dim = 0;
  int64_t max_k = 0;
  std::string snapshot_path;
  std::string wal_path;
  int64_t snapshot_every = 0;
  config::StoreKind vector_store = config::StoreKind::kMemory;
  std::string vector_path;
  int64_t sync_every = 0;
  int64_t shard_count = 0;
  int64_t shard_fanout = 0;
  std::string shard_routing;
  std::vector<std::string> shard_ids;
  std::string cluster_topology_path;
  std::string replication_mode;
  int64_t replication_queue_size = 0;
  int64_t replication_write_quorum = 0;
  std::string replication_log_path;
  std::string replication_fence_path;
  Duration replication_heartbeat_interval{0};
  Duration replication_election_timeout{0};
  std::string cluster_node_id;
  std::vector<std::string> cluster_members;
  std::string cluster_state_dir;
  std::string api_key;
  bool metrics_enabled = false;
  bool disable_rate_limit = false;
  int64_t rate_limit_rps = 0;
  std::string search_mode;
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
  bool ann_diversified_pruning = config::DefaultBool("search.ann_diversified_pruning");
  std::vector<std::string> ann_metric_warmup;
  int64_t ann_eval_sample_rate = 0;
  bool ann_adaptive = false;
  int64_t ann_min_candidates = 0;
  int64_t ann_max_probe = 0;
  // The receiving side of prebuilt segment transfers: reservations per
  // shard, staged upload bytes and the free space they must leave, and
  // when unclaimed reservations and uploads are released.
  int64_t transfer_max_reserved_ids = 0;
  int64_t transfer_max_staged_bytes = 0;
  int64_t transfer_min_free_bytes = 0;
  Duration transfer_expiry{0};
  bool cache_enabled = false;
  int64_t cache_max_bytes = 0;
  int64_t cache_max_items = 0;
  Duration cache_ttl{0};
  uint64_t location_index_capacity = 0;
  uint64_t id_index_capacity = 0;
  bool grpc_enabled = false;
  std::string grpc_port;
  // Bytes the gRPC calls in flight hold at most; past it a call answers
  // ResourceExhausted.
  int64_t grpc_max_inflight_bytes = 0;
  std::string security_profile;
  bool auth_enabled = false;
  std::string auth_api_key;
  // Unset: as auth_enabled, so the key guards gRPC as it guards HTTP.
  std::optional<bool> grpc_auth_enabled;
  bool tls_enabled = false;
  std::string tls_cert_file;
  std::string tls_key_file;
  std::string tls_client_ca_file;
  bool access_log_enabled = false;
  std::string audit_log_path;
  bool trust_forwarded_for = false;
  std::vector<std::string> trusted_proxies;
  // With authentication off, Host names besides the loopback ones that a
  // write may name (HostAllowList).
  std::vector<std::string> allowed_hosts;
  bool strict_file_perms = false;  // blank modes below are 0700 and 0600 rather than 0755 and 0644
  std::string storage_dir_mode;   // octal text, parsed when the server is built
  std::string storage_file_mode;  // octal text, parsed when the server is built
  bool admin_enabled = false;

  // Hooks of outside components; never filled from the configuration.
  std::shared_ptr<api::AdminConfigController> admin_config;
  std::shared_ptr<api::AdminClusterController> admin_cluster;
  std::shared_ptr<node::DistributedRuntimeFactory> distributed_runtime_factory;
  std::shared_ptr<api::UsageObserver> usage_observer;
};

// The values ApplyDefaults puts in place of unset or unusable settings,
// taken from the settings table; the fields without a default stay empty.
inline const ServerOptions kDefaultServerOptions = [] {
  using config::DefaultDuration;
  using config::DefaultInt;
  using config::DefaultText;
  ServerOptions d;
  d.port = ":" + std::string(DefaultText("server.port"));
  d.grpc_port = ":" + std::string(DefaultText("grpc.port"));
  d.grpc_max_inflight_bytes = DefaultInt("grpc.max_inflight_bytes");
  d.read_timeout = DefaultDuration("server.read_timeout");
  d.write_timeout = DefaultDuration("server.write_timeout");
  d.max_body_bytes = DefaultInt("limits.max_body_bytes");
  d.max_vector_dim = DefaultInt("limits.max_vector_dim");
  d.max_k = DefaultInt("limits.max_k");
  d.snapshot_path = DefaultText("database.snapshot_path");
  d.wal_path = DefaultText("database.wal_path");
  d.snapshot_every = DefaultInt("database.snapshot_every");
  d.vector_store = config::ParseStoreKind(DefaultText("database.vector_store"));
  d.vector_path = DefaultText("database.vector_path");
  d.sync_every = DefaultInt("database.sync_every");
  d.shard_count = DefaultInt("database.shard_count");
  d.shard_routing = DefaultText("database.shard_routing");
  d.replication_mode = DefaultText("cluster.replication_mode");
  d.replication_queue_size = DefaultInt("cluster.replication_queue_size");
  d.replication_write_quorum = DefaultInt("cluster.write_quorum");
  d.replication_log_path = DefaultText("cluster.replication_log_path");
  d.replication_fence_path = DefaultText("cluster.fence_path");
  d.replication_heartbeat_interval = DefaultDuration("cluster.heartbeat_interval");
  d.replication_election_timeout = DefaultDuration("cluster.election_timeout");
  d.rate_limit_rps = DefaultInt("server.rate_limit_rps");
  d.search_mode = DefaultText("search.mode");
  d.ann_profile = DefaultText("search.ann_profile");
  // The graph parameters of the default profile.
  const config::ANNProfileParams& profile = config::ANNProfile(DefaultText("search.ann_profile"));
  d.ann_m = profile.m;
  d.ann_ef_construct = profile.ef;
  d.ann_ef_search = profile.ef;
  d.ann_segment_max_nodes = DefaultInt("search.ann_segment_max_nodes");
  d.transfer_max_reserved_ids = DefaultInt("transfer.max_reserved_ids");
  d.transfer_max_staged_bytes = DefaultInt("transfer.max_staged_bytes");
  d.transfer_min_free_bytes = DefaultInt("transfer.min_free_bytes");
  d.transfer_expiry = DefaultDuration("transfer.expiry");
  d.cache_max_bytes = DefaultInt("database.cache_max_bytes");
  d.cache_max_items = DefaultInt("database.cache_max_items");
  d.cache_ttl = DefaultDuration("database.cache_ttl");
  return d;
}();

// Receives one warning line (without a line feed).
using WarningSink = std::function<void(std::string_view line)>;

// The local time a process log line begins with, and the space after it.
inline void AppendLogStamp(std::string* out, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  *out += stamp;
  *out += ' ';
}

// The standard log: local date and time in front of the line, on stderr.
inline void LogToStderr(std::string_view line) {
  std::string out;
  AppendLogStamp(&out, std::time(nullptr));
  out += line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

namespace options_internal {

inline void DefaultPort(std::string& port, const std::string& fallback) {
  if (IsAsciiBlank(port)) port = fallback;
  if (port.empty() || port.front() != ':') port.insert(port.begin(), ':');
}

template <typename T>
void PositiveOr(T& value, const T& fallback) {
  if (value <= T{}) value = fallback;
}

inline void TextOr(std::string& value, const std::string& fallback) {
  if (IsAsciiBlank(value)) value = fallback;
}

}  // namespace options_internal

// Trimmed and lower-cased: "grpc" gives "grpc", anything else "http".
inline std::string NormalizeServerProtocol(std::string_view p) {
  return TrimAsciiLower(p) == "grpc" ? "grpc" : std::string(config::DefaultText("server.protocol"));
}

// The completed copy of opts; never fails. A replication mode or shard
// routing that is not one of the known spellings still falls back as it
// always has, but says so on warn, since a typo there silently changes how
// data is replicated or placed.
inline ServerOptions ApplyDefaults(ServerOptions opts, const WarningSink& warn = LogToStderr) {
  using namespace options_internal;
  const ServerOptions& d = kDefaultServerOptions;

  opts.protocol = NormalizeServerProtocol(opts.protocol);
  DefaultPort(opts.port, d.port);
  DefaultPort(opts.grpc_port, d.grpc_port);

  PositiveOr(opts.read_timeout, d.read_timeout);
  PositiveOr(opts.write_timeout, d.write_timeout);
  PositiveOr(opts.max_body_bytes, d.max_body_bytes);
  PositiveOr(opts.grpc_max_inflight_bytes, d.grpc_max_inflight_bytes);
  PositiveOr(opts.max_vector_dim, d.max_vector_dim);
  PositiveOr(opts.max_k, d.max_k);

  TextOr(opts.snapshot_path, d.snapshot_path);
  TextOr(opts.wal_path, d.wal_path);
  TextOr(opts.vector_path, d.vector_path);

  PositiveOr(opts.snapshot_every, d.snapshot_every);
  PositiveOr(opts.sync_every, d.sync_every);
  PositiveOr(opts.shard_count, d.shard_count);

  if (opts.shard_fanout <= 0) opts.shard_fanout = opts.shard_count;
  if (opts.shard_count < opts.shard_fanout && IsAsciiBlank(opts.cluster_topology_path)) {
    opts.shard_fanout = opts.shard_count;
  }

  TextOr(opts.shard_routing, d.shard_routing);
  if (opts.shard_routing != "modulo-v1" && opts.shard_routing != "rendezvous-v1" && warn) {
    warn("database.shard_routing \"" + opts.shard_routing +
         "\" is not a known routing (modulo-v1, rendezvous-v1); using \"modulo-v1\"");
  }

  PositiveOr(opts.replication_queue_size, d.replication_queue_size);
  PositiveOr(opts.replication_write_quorum, d.replication_write_quorum);
  PositiveOr(opts.replication_heartbeat_interval, d.replication_heartbeat_interval);
  if (opts.replication_heartbeat_interval >= opts.replication_election_timeout) {
    opts.replication_election_timeout = d.replication_election_timeout;
  }

  TextOr(opts.replication_log_path, d.replication_log_path);
  TextOr(opts.replication_fence_path, d.replication_fence_path);

  // Exact and case-sensitive: only the environment lower-cases the mode.
  const std::string& mode = opts.replication_mode;
  const bool known_mode =
      mode == "async" || mode == "eventual" || mode == "quorum" || mode == "strong";
  if (!known_mode && !mode.empty() && warn) {
    warn("cluster.replication_mode \"" + mode +
         "\" is not a known mode (async, eventual, quorum, strong); using \"async\"");
  }
  if (mode != "quorum" && mode != "strong") opts.replication_mode = d.replication_mode;

  if (opts.disable_rate_limit) {
    opts.rate_limit_rps = 0;
  } else {
    PositiveOr(opts.rate_limit_rps, d.rate_limit_rps);
  }

  TextOr(opts.search_mode, d.search_mode);
  TextOr(opts.ann_profile, d.ann_profile);

  PositiveOr(opts.ann_m, d.ann_m);
  PositiveOr(opts.ann_ef_construct, d.ann_ef_construct);
  PositiveOr(opts.ann_ef_search, d.ann_ef_search);
  PositiveOr(opts.ann_segment_max_nodes, d.ann_segment_max_nodes);

  if (opts.ann_eval_sample_rate < 0) opts.ann_eval_sample_rate = 0;
  if (opts.ann_min_candidates < 0) opts.ann_min_candidates = 0;
  if (opts.ann_max_probe < 0) opts.ann_max_probe = 0;

  PositiveOr(opts.transfer_max_reserved_ids, d.transfer_max_reserved_ids);
  PositiveOr(opts.transfer_max_staged_bytes, d.transfer_max_staged_bytes);
  PositiveOr(opts.transfer_min_free_bytes, d.transfer_min_free_bytes);
  PositiveOr(opts.transfer_expiry, d.transfer_expiry);

  PositiveOr(opts.cache_max_items, d.cache_max_items);
  PositiveOr(opts.cache_max_bytes, d.cache_max_bytes);
  PositiveOr(opts.cache_ttl, d.cache_ttl);

  opts.grpc_enabled = opts.protocol == "grpc";
  opts.search_mode = TrimAsciiLower(opts.search_mode) == "ann" ? "ann" : "exact";
  return opts;
}

}  // namespace brindlow::api
