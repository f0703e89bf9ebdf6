// ServerOptions: every setting a node and its front ends are built from,
// and the hooks where components outside this program plug in.
//
// The process fills it from the configuration (bootstrap::ServerOptions);
// code that embeds the server may fill it itself. Either way ApplyDefaults
// completes it as the first step of opening the node, so both paths get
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
#include "core/service/shard.h"
#include "front/rate_limiter.h"

namespace brindlow::node {
// Makes the cluster runtime from the node's DistributedRuntimeOptions (both
// in node/cluster_runtime.h, beside the handles the node owns).
class DistributedRuntimeFactory;
}  // namespace brindlow::node

namespace brindlow::front {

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

// ":<port>", the listen address of a port. Built by appending: GCC 12
// reads `":" + std::string(...)` in a default member initializer as an
// overlapping copy and warns.
inline std::string ListenAddressOfPort(std::string_view port) {
  std::string address;
  address.reserve(port.size() + 1);
  address.push_back(':');
  address.append(port);
  return address;
}

// The options every shard of a node opens with, at the settings table's
// defaults: what ServiceOptions leaves unset there (0, blank) means "none"
// to a shard opened on its own, which a node configured by default is not.
// The graph parameters are those of the default profile.
inline core::ServiceOptions DefaultShardOptions() {
  core::ServiceOptions o;
  o.max_vector_dim = config::DefaultInt("limits.max_vector_dim");
  o.max_k = config::DefaultInt("limits.max_k");
  o.snapshot_path = config::DefaultText("database.snapshot_path");
  o.wal_path = config::DefaultText("database.wal_path");
  o.snapshot_every = config::DefaultInt("database.snapshot_every");
  o.vector_store = config::ParseStoreKind(config::DefaultText("database.vector_store"));
  o.vector_path = config::DefaultText("database.vector_path");
  o.sync_every = config::DefaultInt("database.sync_every");
  o.cache.max_bytes = config::DefaultInt("database.cache_max_bytes");
  o.cache.max_items = config::DefaultInt("database.cache_max_items");
  o.cache.ttl = config::DefaultDuration("database.cache_ttl");
  o.search_mode = config::DefaultText("search.mode");
  o.ann_profile = config::DefaultText("search.ann_profile");
  const config::ANNProfileParams& profile = config::ANNProfile(o.ann_profile);
  o.ann_options.m = static_cast<int>(profile.m);
  o.ann_options.ef_construction = static_cast<int>(profile.ef);
  o.ann_options.ef_search = static_cast<int>(profile.ef);
  o.ann_segment_max_nodes = config::DefaultInt("search.ann_segment_max_nodes");
  return o;
}

// A new ServerOptions holds every default, each read from its row of the
// settings table; the fields without one are empty. ApplyDefaults puts the
// same values in place of unset or unusable ones.
struct ServerOptions {
  std::string protocol;
  std::string port = ListenAddressOfPort(config::DefaultText("server.port"));
  Duration read_timeout = config::DefaultDuration("server.read_timeout");
  Duration write_timeout = config::DefaultDuration("server.write_timeout");
  // Open HTTP connections at most; 0: what the descriptor limit allows.
  int64_t max_connections = 0;
  // Bytes of HTTP answers held until their clients take them; 0: the
  // transport's default.
  int64_t max_answer_bytes = 0;
  int64_t max_body_bytes = config::DefaultInt("limits.max_body_bytes");
  int64_t shard_count = config::DefaultInt("database.shard_count");
  int64_t shard_fanout = 0;
  std::string shard_routing{config::DefaultText("database.shard_routing")};
  std::vector<std::string> shard_ids;
  std::string cluster_topology_path;
  std::string replication_mode{config::DefaultText("cluster.replication_mode")};
  int64_t replication_queue_size = config::DefaultInt("cluster.replication_queue_size");
  int64_t replication_write_quorum = config::DefaultInt("cluster.write_quorum");
  std::string replication_log_path{config::DefaultText("cluster.replication_log_path")};
  std::string replication_fence_path{config::DefaultText("cluster.fence_path")};
  Duration replication_heartbeat_interval = config::DefaultDuration("cluster.heartbeat_interval");
  Duration replication_election_timeout = config::DefaultDuration("cluster.election_timeout");
  std::string cluster_node_id;
  std::vector<std::string> cluster_members;
  std::string cluster_state_dir;
  std::string api_key;
  bool metrics_enabled = false;
  bool disable_rate_limit = false;
  int64_t rate_limit_rps = config::DefaultInt("server.rate_limit_rps");
  std::string ann_backend;
  int64_t ivf_centroids = 0;
  int64_t ivf_nprobe = 0;
  std::vector<std::string> ann_metric_warmup;
  // What each shard opens with: the limits, files, store, cache, search and
  // ANN settings, and the reservations of prebuilt segment transfers. The
  // settings fill these fields themselves; the node only adds the IVF
  // builder (ann_backend and the two fields above it) when it opens one.
  core::ServiceOptions shard = DefaultShardOptions();
  // The receiving side of prebuilt segment transfers: staged upload bytes
  // and the free space they must leave (their expiry is the shard's
  // reservation expiry, shard.prebuilt_reservation_expiry).
  int64_t transfer_max_staged_bytes = config::DefaultInt("transfer.max_staged_bytes");
  int64_t transfer_min_free_bytes = config::DefaultInt("transfer.min_free_bytes");
  bool grpc_enabled = false;
  std::string grpc_port = ListenAddressOfPort(config::DefaultText("grpc.port"));
  // Bytes the gRPC calls in flight hold at most; past it a call answers
  // ResourceExhausted.
  int64_t grpc_max_inflight_bytes = config::DefaultInt("grpc.max_inflight_bytes");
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
  bool admin_enabled = false;

  // Hooks of outside components; never filled from the configuration.
  std::shared_ptr<AdminConfigController> admin_config;
  std::shared_ptr<AdminClusterController> admin_cluster;
  std::shared_ptr<node::DistributedRuntimeFactory> distributed_runtime_factory;
  std::shared_ptr<UsageObserver> usage_observer;
  // The rate limiter's clock; the monotonic clock when empty.
  RateLimiter::Now rate_limit_clock;
};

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
  const ServerOptions d;  // the defaults

  opts.protocol = NormalizeServerProtocol(opts.protocol);
  DefaultPort(opts.port, d.port);
  DefaultPort(opts.grpc_port, d.grpc_port);

  PositiveOr(opts.read_timeout, d.read_timeout);
  PositiveOr(opts.write_timeout, d.write_timeout);
  PositiveOr(opts.max_body_bytes, d.max_body_bytes);
  PositiveOr(opts.grpc_max_inflight_bytes, d.grpc_max_inflight_bytes);
  core::ServiceOptions& shard = opts.shard;
  const core::ServiceOptions& ds = d.shard;
  PositiveOr(shard.max_vector_dim, ds.max_vector_dim);
  PositiveOr(shard.max_k, ds.max_k);

  TextOr(shard.snapshot_path, ds.snapshot_path);
  TextOr(shard.wal_path, ds.wal_path);
  TextOr(shard.vector_path, ds.vector_path);

  PositiveOr(shard.snapshot_every, ds.snapshot_every);
  PositiveOr(shard.sync_every, ds.sync_every);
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

  TextOr(shard.search_mode, ds.search_mode);
  TextOr(shard.ann_profile, ds.ann_profile);

  PositiveOr(shard.ann_options.m, ds.ann_options.m);
  PositiveOr(shard.ann_options.ef_construction, ds.ann_options.ef_construction);
  PositiveOr(shard.ann_options.ef_search, ds.ann_options.ef_search);
  PositiveOr(shard.ann_segment_max_nodes, ds.ann_segment_max_nodes);

  if (shard.ann_eval_sample_rate < 0) shard.ann_eval_sample_rate = 0;
  if (shard.ann_min_candidates < 0) shard.ann_min_candidates = 0;
  if (shard.ann_max_probe < 0) shard.ann_max_probe = 0;

  PositiveOr(shard.prebuilt_max_reserved_ids, ds.prebuilt_max_reserved_ids);
  PositiveOr(opts.transfer_max_staged_bytes, d.transfer_max_staged_bytes);
  PositiveOr(opts.transfer_min_free_bytes, d.transfer_min_free_bytes);
  PositiveOr(shard.prebuilt_reservation_expiry, ds.prebuilt_reservation_expiry);

  PositiveOr(shard.cache.max_items, ds.cache.max_items);
  PositiveOr(shard.cache.max_bytes, ds.cache.max_bytes);
  PositiveOr(shard.cache.ttl, ds.cache.ttl);

  opts.grpc_enabled = opts.protocol == "grpc";
  shard.search_mode = TrimAsciiLower(shard.search_mode) == "ann" ? "ann" : "exact";
  return opts;
}

}  // namespace brindlow::front
