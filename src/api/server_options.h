// ServerOptions: every setting a Server is built from, and the hooks where
// components outside this program plug in.
//
// The process fills it from the configuration (bootstrap::ServerOptions);
// code that embeds the server may fill it itself. Either way applyDefaults
// completes it as the first step of building the server, so both paths get
// the same defaults. "int" settings are 64-bit; durations are nanoseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// The configuration and cluster controllers of the administration API; the
// server only stores them until that API exists.
class AdminConfigController {
 public:
  virtual ~AdminConfigController() = default;
};
class AdminClusterController {
 public:
  virtual ~AdminClusterController() = default;
};

// DistributedRuntimeFactory makes the cluster runtime from the server's
// DistributedRuntimeOptions (defined with the Server).
class DistributedRuntimeFactory;

using Duration = std::chrono::nanoseconds;

struct ServerOptions {
  std::string Protocol;
  std::string Port;
  Duration ReadTimeout{0};
  Duration WriteTimeout{0};
  int64_t MaxBodyBytes = 0;
  int64_t MaxVectorDim = 0;
  int64_t MaxK = 0;
  std::string SnapshotPath;
  std::string WALPath;
  int64_t SnapshotEvery = 0;
  std::string VectorStore;
  std::string VectorPath;
  int64_t SyncEvery = 0;
  int64_t ShardCount = 0;
  int64_t ShardFanout = 0;
  std::string ShardRouting;
  std::vector<std::string> ShardIDs;
  std::string ClusterTopologyPath;
  std::string ReplicationMode;
  int64_t ReplicationQueueSize = 0;
  int64_t ReplicationWriteQuorum = 0;
  std::string ReplicationLogPath;
  std::string ReplicationFencePath;
  Duration ReplicationHeartbeatInterval{0};
  Duration ReplicationElectionTimeout{0};
  std::string ClusterNodeID;
  std::vector<std::string> ClusterMembers;
  std::string ClusterStateDir;
  std::string APIKey;
  bool MetricsEnabled = false;
  bool DisableRateLimit = false;
  int64_t RateLimitRPS = 0;
  std::string SearchMode;
  std::string ANNBackend;
  int64_t IVFCentroids = 0;
  int64_t IVFNProbe = 0;
  std::string ANNProfile;
  int64_t ANNM = 0;
  int64_t ANNEfConstruct = 0;
  int64_t ANNEfSearch = 0;
  int64_t ANNSegmentMaxNodes = 0;
  int64_t ANNStagedIngestMinBatch = 0;
  bool ANNQuantizeSegments = false;
  bool ANNSegmentRouting = false;
  bool ANNDiversifiedPruning = false;
  std::vector<std::string> ANNMetricWarmup;
  int64_t ANNEvalSampleRate = 0;
  bool ANNAdaptive = false;
  int64_t ANNMinCandidates = 0;
  int64_t ANNMaxProbe = 0;
  bool CacheEnabled = false;
  int64_t CacheMaxBytes = 0;
  int64_t CacheMaxItems = 0;
  Duration CacheTTL{0};
  uint64_t LocationIndexCapacity = 0;
  uint64_t IDIndexCapacity = 0;
  bool GRPCEnabled = false;
  std::string GRPCPort;
  std::string SecurityProfile;
  bool AuthEnabled = false;
  std::string AuthAPIKey;
  bool GRPCAuthEnabled = false;
  bool TLSEnabled = false;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  std::string TLSClientCAFile;
  bool AccessLogEnabled = false;
  std::string AuditLogPath;
  bool TrustForwardedFor = false;
  std::vector<std::string> TrustedProxies;
  bool StrictFilePerms = false;
  std::string StorageDirMode;   // octal text, parsed when the server is built
  std::string StorageFileMode;  // octal text, parsed when the server is built
  bool AdminEnabled = false;

  // Hooks of outside components; never filled from the configuration.
  std::shared_ptr<api::AdminConfigController> AdminConfig;
  std::shared_ptr<api::AdminClusterController> AdminCluster;
  std::shared_ptr<api::DistributedRuntimeFactory> DistributedRuntimeFactory;
  std::shared_ptr<api::UsageObserver> UsageObserver;
};

// The values applyDefaults puts in place of unset or unusable settings; the
// fields without a default stay empty.
inline const ServerOptions defaultServerOptions = [] {
  using std::chrono::minutes;
  using std::chrono::seconds;
  ServerOptions d;
  d.Port = ":19190";
  d.GRPCPort = ":19191";
  d.ReadTimeout = seconds(10);
  d.WriteTimeout = seconds(10);
  d.MaxBodyBytes = 1048576;
  d.MaxVectorDim = 4096;
  d.MaxK = 100;
  d.SnapshotPath = "./data/snapshot.json";
  d.WALPath = "./data/wal.log";
  d.SnapshotEvery = 25;
  d.VectorStore = "memory";
  d.VectorPath = "./data/vectors";
  d.SyncEvery = 1;
  d.ShardCount = 1;
  d.ShardRouting = "modulo-v1";
  d.ReplicationMode = "async";
  d.ReplicationQueueSize = 1024;
  d.ReplicationWriteQuorum = 1;
  d.ReplicationLogPath = "./data/replication";
  d.ReplicationFencePath = "./data/fencing";
  d.ReplicationHeartbeatInterval = seconds(1);
  d.ReplicationElectionTimeout = seconds(5);
  d.RateLimitRPS = 100;
  d.SearchMode = "exact";
  d.ANNProfile = "balanced";
  d.ANNM = 16;
  d.ANNEfConstruct = 64;
  d.ANNEfSearch = 64;
  d.ANNSegmentMaxNodes = 10000;
  d.CacheMaxBytes = 8388608;
  d.CacheMaxItems = 1024;
  d.CacheTTL = minutes(15);
  return d;
}();

// Receives one warning line (without a line feed).
using WarningSink = std::function<void(std::string_view line)>;

// The standard log: local date and time in front of the line, on stderr.
inline void LogToStderr(std::string_view line) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  std::string out = stamp;
  out += ' ';
  out += line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stderr);
}

namespace options_internal {

inline std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

inline void DefaultPort(std::string& port, const std::string& fallback) {
  if (IsBlank(port)) port = fallback;
  if (port.empty() || port.front() != ':') port.insert(port.begin(), ':');
}

template <typename T>
void PositiveOr(T& value, const T& fallback) {
  if (value <= T{}) value = fallback;
}

inline void TextOr(std::string& value, const std::string& fallback) {
  if (IsBlank(value)) value = fallback;
}

}  // namespace options_internal

// Trimmed and lower-cased: "grpc" gives "grpc", anything else "http".
inline std::string normalizeServerProtocol(std::string_view p) {
  return options_internal::ToLower(options_internal::TrimSpace(p)) == "grpc" ? "grpc" : "http";
}

// The completed copy of opts; never fails. A replication mode or shard
// routing that is not one of the known spellings still falls back as it
// always has, but says so on warn, since a typo there silently changes how
// data is replicated or placed.
inline ServerOptions applyDefaults(ServerOptions opts, const WarningSink& warn = LogToStderr) {
  using namespace options_internal;
  const ServerOptions& d = defaultServerOptions;

  opts.Protocol = normalizeServerProtocol(opts.Protocol);
  DefaultPort(opts.Port, d.Port);
  DefaultPort(opts.GRPCPort, d.GRPCPort);

  PositiveOr(opts.ReadTimeout, d.ReadTimeout);
  PositiveOr(opts.WriteTimeout, d.WriteTimeout);
  PositiveOr(opts.MaxBodyBytes, d.MaxBodyBytes);
  PositiveOr(opts.MaxVectorDim, d.MaxVectorDim);
  PositiveOr(opts.MaxK, d.MaxK);

  TextOr(opts.SnapshotPath, d.SnapshotPath);
  TextOr(opts.WALPath, d.WALPath);
  TextOr(opts.VectorStore, d.VectorStore);
  TextOr(opts.VectorPath, d.VectorPath);

  PositiveOr(opts.SnapshotEvery, d.SnapshotEvery);
  PositiveOr(opts.SyncEvery, d.SyncEvery);
  PositiveOr(opts.ShardCount, d.ShardCount);

  if (opts.ShardFanout <= 0) opts.ShardFanout = opts.ShardCount;
  if (opts.ShardCount < opts.ShardFanout && IsBlank(opts.ClusterTopologyPath)) {
    opts.ShardFanout = opts.ShardCount;
  }

  TextOr(opts.ShardRouting, d.ShardRouting);
  if (opts.ShardRouting != "modulo-v1" && opts.ShardRouting != "rendezvous-v1" && warn) {
    warn("database.shard_routing \"" + opts.ShardRouting +
         "\" is not a known routing (modulo-v1, rendezvous-v1); using \"modulo-v1\"");
  }

  PositiveOr(opts.ReplicationQueueSize, d.ReplicationQueueSize);
  PositiveOr(opts.ReplicationWriteQuorum, d.ReplicationWriteQuorum);
  PositiveOr(opts.ReplicationHeartbeatInterval, d.ReplicationHeartbeatInterval);
  if (opts.ReplicationHeartbeatInterval >= opts.ReplicationElectionTimeout) {
    opts.ReplicationElectionTimeout = d.ReplicationElectionTimeout;
  }

  TextOr(opts.ReplicationLogPath, d.ReplicationLogPath);
  TextOr(opts.ReplicationFencePath, d.ReplicationFencePath);

  // Exact and case-sensitive: only the environment lower-cases the mode.
  const std::string& mode = opts.ReplicationMode;
  const bool known_mode =
      mode == "async" || mode == "eventual" || mode == "quorum" || mode == "strong";
  if (!known_mode && !mode.empty() && warn) {
    warn("cluster.replication_mode \"" + mode +
         "\" is not a known mode (async, eventual, quorum, strong); using \"async\"");
  }
  if (mode != "quorum" && mode != "strong") opts.ReplicationMode = d.ReplicationMode;

  if (opts.DisableRateLimit) {
    opts.RateLimitRPS = 0;
  } else {
    PositiveOr(opts.RateLimitRPS, d.RateLimitRPS);
  }

  TextOr(opts.SearchMode, d.SearchMode);
  TextOr(opts.ANNProfile, d.ANNProfile);

  PositiveOr(opts.ANNM, d.ANNM);
  PositiveOr(opts.ANNEfConstruct, d.ANNEfConstruct);
  PositiveOr(opts.ANNEfSearch, d.ANNEfSearch);
  PositiveOr(opts.ANNSegmentMaxNodes, d.ANNSegmentMaxNodes);

  if (opts.ANNEvalSampleRate < 0) opts.ANNEvalSampleRate = 0;
  if (opts.ANNMinCandidates < 0) opts.ANNMinCandidates = 0;
  if (opts.ANNMaxProbe < 0) opts.ANNMaxProbe = 0;

  PositiveOr(opts.CacheMaxItems, d.CacheMaxItems);
  PositiveOr(opts.CacheMaxBytes, d.CacheMaxBytes);
  PositiveOr(opts.CacheTTL, d.CacheTTL);

  opts.GRPCEnabled = opts.Protocol == "grpc";
  opts.SearchMode = ToLower(TrimSpace(opts.SearchMode)) == "ann" ? "ann" : "exact";
  return opts;
}

}  // namespace brindlow::api
