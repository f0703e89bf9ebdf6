// The server's configuration.
//
// One Config value holds every setting the server is started from. Load builds
// it once, in four layers, each overriding the one before: built-in defaults,
// the YAML file, the "VECTOR_DB_" environment variables, then the derived
// settings (protocol, gRPC flag, ANN profile defaults, security profile
// defaults). Nothing is read again afterwards.
//
// Kinds: "int" settings are 64-bit; duration settings stay texts here and are
// parsed with ParseDuration by whoever uses them.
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

// A span of time in nanoseconds, as Go's time.Duration.
using Duration = std::chrono::nanoseconds;

struct ServerConfig {
  std::string Protocol;
  std::string Port;
  std::string ReadTimeout;
  std::string WriteTimeout;
  std::string APIKey;
  bool AccessLog = false;
  std::string AuditLogPath;
  bool Metrics = false;
  int64_t RateLimitRPS = 0;

  bool operator==(const ServerConfig&) const = default;
};

struct DatabaseConfig {
  std::string SnapshotPath;
  std::string WALPath;
  int64_t SnapshotEvery = 0;
  std::string VectorStore;
  std::string VectorPath;
  uint64_t LocationIndexCapacity = 0;
  uint64_t IDIndexCapacity = 0;
  int64_t SyncEvery = 0;
  int64_t ShardCount = 0;
  int64_t ShardFanout = 0;
  std::string ShardRouting;
  std::vector<std::string> ShardIDs;
  bool CacheEnabled = false;
  int64_t CacheMaxBytes = 0;
  int64_t CacheMaxItems = 0;
  std::string CacheTTL;

  bool operator==(const DatabaseConfig&) const = default;
};

struct LimitsConfig {
  int64_t MaxBodyBytes = 0;
  int64_t MaxVectorDim = 0;
  int64_t MaxK = 0;

  bool operator==(const LimitsConfig&) const = default;
};

struct SearchConfig {
  std::string Mode;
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

  bool operator==(const SearchConfig&) const = default;
};

struct GRPCConfig {
  bool Enabled = false;  // derived: true exactly when the protocol is "grpc"
  std::string Port;

  bool operator==(const GRPCConfig&) const = default;
};

struct ClusterConfig {
  std::string TopologyPath;
  std::string NodeID;
  std::vector<std::string> Members;
  std::string StateDir;
  std::string ReplicationMode;
  int64_t QueueSize = 0;
  int64_t WriteQuorum = 0;
  std::string ReplicationLogPath;
  std::string FencePath;
  std::string HeartbeatInterval;
  std::string ElectionTimeout;

  bool operator==(const ClusterConfig&) const = default;
};

struct AuthConfig {
  bool Enabled = false;
  std::string APIKey;
  bool GRPCEnabled = false;

  bool operator==(const AuthConfig&) const = default;
};

struct TransportConfig {
  bool TLSEnabled = false;
  std::string CertFile;
  std::string KeyFile;
  std::string ClientCAFile;

  bool operator==(const TransportConfig&) const = default;
};

struct ProxyConfig {
  bool TrustForwardedFor = false;
  std::vector<std::string> TrustedProxies;

  bool operator==(const ProxyConfig&) const = default;
};

struct StorageSecurityConfig {
  bool StrictFilePermissions = false;
  std::string DirMode;   // octal text, parsed when the server is built
  std::string FileMode;  // octal text, parsed when the server is built

  bool operator==(const StorageSecurityConfig&) const = default;
};

struct SecurityConfig {
  std::string Profile;
  AuthConfig Auth;
  TransportConfig Transport;
  ProxyConfig Proxy;
  StorageSecurityConfig Storage;

  bool operator==(const SecurityConfig&) const = default;
};

// Read into the configuration and used by nothing else.
struct KubernetesConfig {
  bool Enabled = false;
  std::string Namespace;
  std::string ClusterName;

  bool operator==(const KubernetesConfig&) const = default;
};

struct AdminConfig {
  bool Enabled = false;
  KubernetesConfig Kubernetes;

  bool operator==(const AdminConfig&) const = default;
};

// Read into the configuration and used by nothing else.
struct MeteringConfig {
  bool Enabled = false;
  std::string Endpoint;
  std::string OutboxPath;
  std::string ClientCertFile;
  std::string ClientKeyFile;
  std::string ServerCAFile;
  std::string Window;
  std::string RetryMin;
  std::string RetryMax;
  int64_t MaxPending = 0;
  int64_t MaxDeliveryBatch = 0;

  bool operator==(const MeteringConfig&) const = default;
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  LimitsConfig Limits;
  SearchConfig Search;
  GRPCConfig GRPC;
  ClusterConfig Cluster;
  SecurityConfig Security;
  AdminConfig Admin;
  MeteringConfig Metering;

  bool operator==(const Config&) const = default;
};

// The configuration file could not be decoded (malformed YAML, or a value of
// the wrong kind). The message names the line and the key.
inline const Error ErrDecode = Error::New("decode config");

// Authentication would be on (or the production profile is chosen) but no API
// key is configured; the server refuses to start rather than serve openly.
inline const Error ErrAPIKeyRequired = Error::New("api key required");

// Looks up one environment variable; nullopt when it is not set.
using Env = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// The whole configuration from the file at path and the environment. A file
// that cannot be read (missing, a directory, no permission) leaves the
// defaults; a file that does not decode is ErrDecode. Authentication switched
// on, or the "production" profile, without any API key is ErrAPIKeyRequired.
Result<Config> Load(const std::string& path);
Result<Config> Load(const std::string& path, const Env& env);

// A duration text in Go's notation ("1h30m", "250ms", "-1.5s"), trimmed. A
// blank text or one that does not parse gives fallback; a parsed zero or
// negative duration is returned as it is.
Duration ParseDuration(std::string_view raw, Duration fallback);

}  // namespace brindlow::config
