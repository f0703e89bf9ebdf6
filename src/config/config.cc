#include "config/config.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "config/internal.h"

namespace brindlow::config {

namespace {

// Graph parameters of each ANN profile; these fill the configuration before
// the service sees it, so they are the ones that take effect.
struct ANNProfileParams {
  int64_t M;
  int64_t Ef;  // construction and search
};

ANNProfileParams ProfileParams(const std::string& profile) {
  if (profile == "fast") return {8, 32};
  if (profile == "quality") return {24, 96};
  return {16, 64};
}

// The whole file, or nullopt when it cannot be read for any reason.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

Config defaultConfig() {
  Config c;
  c.Server.Protocol = "http";
  c.Server.Port = "19190";
  c.Server.ReadTimeout = "10s";
  c.Server.WriteTimeout = "10s";
  c.Server.Metrics = true;
  c.Server.RateLimitRPS = 100;

  c.Database.SnapshotPath = "./data/snapshot.json";
  c.Database.WALPath = "./data/wal.log";
  c.Database.SnapshotEvery = 25;
  c.Database.VectorStore = "memory";
  c.Database.VectorPath = "./data/vectors";
  c.Database.SyncEvery = 1;
  c.Database.ShardCount = 1;
  c.Database.ShardFanout = 1;
  c.Database.ShardRouting = "modulo-v1";
  c.Database.CacheMaxBytes = 8388608;
  c.Database.CacheMaxItems = 1024;
  c.Database.CacheTTL = "15m";

  c.Limits.MaxBodyBytes = 1048576;
  c.Limits.MaxVectorDim = 4096;
  c.Limits.MaxK = 100;

  c.Search.Mode = "exact";
  c.Search.ANNProfile = "balanced";
  c.Search.ANNSegmentMaxNodes = 10000;

  c.GRPC.Port = "19191";

  c.Cluster.ReplicationMode = "async";
  c.Cluster.QueueSize = 1024;
  c.Cluster.WriteQuorum = 1;
  c.Cluster.ReplicationLogPath = "./data/replication";
  c.Cluster.FencePath = "./data/fencing";
  c.Cluster.HeartbeatInterval = "1s";
  c.Cluster.ElectionTimeout = "5s";

  c.Security.Profile = "development";
  c.Security.Storage.DirMode = "0755";
  c.Security.Storage.FileMode = "0644";

  c.Admin.Kubernetes.Namespace = "default";

  c.Metering.Window = "1m";
  c.Metering.RetryMin = "1s";
  c.Metering.RetryMax = "30s";
  c.Metering.MaxPending = 4096;
  c.Metering.MaxDeliveryBatch = 100;
  return c;
}

std::string normalizeProtocol(std::string_view protocol) {
  return ToLower(TrimSpace(protocol)) == "grpc" ? "grpc" : "http";
}

std::string normalizeANNProfile(std::string_view profile) {
  const std::string p = ToLower(TrimSpace(profile));
  return (p == "fast" || p == "quality") ? p : "balanced";
}

std::string normalizeSecurityProfile(std::string_view profile) {
  return ToLower(TrimSpace(profile)) == "production" ? "production" : "development";
}

void applyANNProfileDefaults(Config& cfg) {
  SearchConfig& s = cfg.Search;
  const std::string backend = ToLower(TrimSpace(s.ANNBackend));
  s.ANNBackend = (backend == "ivf") ? "ivf" : "hnsw";
  if (s.IVFCentroids <= 0) s.IVFCentroids = 64;
  if (s.IVFNProbe <= 0) s.IVFNProbe = 4;
  s.ANNProfile = normalizeANNProfile(s.ANNProfile);

  if (s.ANNBackend == "ivf" && !s.ANNAdaptive) {
    if (s.ANNProfile == "quality") {
      s.ANNAdaptive = true;
      if (s.ANNMinCandidates <= 0) s.ANNMinCandidates = 2000;
    } else if (s.ANNProfile == "balanced") {
      s.ANNAdaptive = true;
      if (s.ANNMinCandidates <= 0) s.ANNMinCandidates = 500;
    }
  }

  const ANNProfileParams params = ProfileParams(s.ANNProfile);
  if (s.ANNM <= 0) s.ANNM = params.M;
  if (s.ANNEfConstruct <= 0) s.ANNEfConstruct = params.Ef;
  if (s.ANNEfSearch <= 0) s.ANNEfSearch = params.Ef;
  if (s.ANNSegmentMaxNodes <= 0) s.ANNSegmentMaxNodes = 10000;
}

void applySecurityDefaults(Config& cfg) {
  SecurityConfig& sec = cfg.Security;
  sec.Profile = normalizeSecurityProfile(sec.Profile);
  if (IsBlank(sec.Auth.APIKey) && !IsBlank(cfg.Server.APIKey)) {
    sec.Auth.APIKey = cfg.Server.APIKey;
  }

  if (sec.Profile == "production") {
    if (!IsBlank(sec.Auth.APIKey)) sec.Auth.Enabled = true;
    sec.Auth.GRPCEnabled = sec.Auth.Enabled;
    if (sec.Proxy.TrustedProxies.empty()) sec.Proxy.TrustForwardedFor = false;
    sec.Storage.StrictFilePermissions = true;
    if (IsBlank(sec.Storage.DirMode) || sec.Storage.DirMode == "0755") sec.Storage.DirMode = "0700";
    if (IsBlank(sec.Storage.FileMode) || sec.Storage.FileMode == "0644") {
      sec.Storage.FileMode = "0600";
    }
    return;
  }

  if (!sec.Auth.Enabled) sec.Auth.GRPCEnabled = false;
  if (IsBlank(sec.Storage.DirMode)) sec.Storage.DirMode = "0755";
  if (IsBlank(sec.Storage.FileMode)) sec.Storage.FileMode = "0644";
}

void applyDerivedSettings(Config& cfg) {
  cfg.Server.Protocol = normalizeProtocol(cfg.Server.Protocol);
  cfg.GRPC.Enabled = cfg.Server.Protocol == "grpc";
  applyANNProfileDefaults(cfg);
  applySecurityDefaults(cfg);
}

void overrideFromEnv(Config& cfg, const Env& env) {
  applyEnvOverrides(cfg, env);
  applyDerivedSettings(cfg);
}

// Serving everything unauthenticated because a key was forgotten is the
// wrong way to fail: with authentication asked for (or implied by the
// production profile) and no key, the server does not start.
Error checkAPIKey(const Config& cfg) {
  const SecurityConfig& sec = cfg.Security;
  if (!IsBlank(sec.Auth.APIKey)) return Error();
  constexpr const char* kHowToSet =
      "set security.auth.api_key or server.api_key "
      "(VECTOR_DB_SECURITY_API_KEY or VECTOR_DB_API_KEY)";
  if (sec.Auth.Enabled) {
    return WrapText(
        ErrAPIKeyRequired,
        fmt::format("security.auth.enabled is true but no api key is configured: {}", kHowToSet));
  }
  if (sec.Profile == "production") {
    return WrapText(
        ErrAPIKeyRequired,
        fmt::format("security profile \"production\" requires an api key: {}", kHowToSet));
  }
  return Error();
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<Config> Load(const std::string& path) { return Load(path, ProcessEnv); }

Result<Config> Load(const std::string& path, const Env& env) {
  Config cfg = defaultConfig();
  if (std::optional<std::string> text = ReadWholeFile(path)) {
    if (Error err = decodeYAML(*text, cfg); !err.ok()) return err;
  }
  overrideFromEnv(cfg, env);
  if (Error err = checkAPIKey(cfg); !err.ok()) return err;
  return cfg;
}

}  // namespace brindlow::config
