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
  int64_t m;
  int64_t ef;  // construction and search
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

Config DefaultConfig() {
  Config c;
  c.server.protocol = "http";
  c.server.port = "19190";
  c.server.read_timeout = "10s";
  c.server.write_timeout = "10s";
  c.server.metrics = true;
  c.server.rate_limit_rps = 100;

  c.database.snapshot_path = "./data/snapshot.json";
  c.database.wal_path = "./data/wal.log";
  c.database.snapshot_every = 25;
  c.database.vector_store = "memory";
  c.database.vector_path = "./data/vectors";
  c.database.sync_every = 1;
  c.database.shard_count = 1;
  c.database.shard_fanout = 1;
  c.database.shard_routing = "modulo-v1";
  c.database.cache_max_bytes = 8388608;
  c.database.cache_max_items = 1024;
  c.database.cache_ttl = "15m";

  c.limits.max_body_bytes = 1048576;
  c.limits.max_vector_dim = 4096;
  c.limits.max_k = 100;

  c.search.mode = "exact";
  c.search.ann_profile = "balanced";
  c.search.ann_segment_max_nodes = 10000;

  c.grpc.port = "19191";

  c.cluster.replication_mode = "async";
  c.cluster.queue_size = 1024;
  c.cluster.write_quorum = 1;
  c.cluster.replication_log_path = "./data/replication";
  c.cluster.fence_path = "./data/fencing";
  c.cluster.heartbeat_interval = "1s";
  c.cluster.election_timeout = "5s";

  c.security.profile = "development";
  c.security.storage.dir_mode = "0755";
  c.security.storage.file_mode = "0644";

  c.admin.kubernetes.namespace_name = "default";

  c.metering.window = "1m";
  c.metering.retry_min = "1s";
  c.metering.retry_max = "30s";
  c.metering.max_pending = 4096;
  c.metering.max_delivery_batch = 100;
  return c;
}

std::string NormalizeProtocol(std::string_view protocol) {
  return TrimAsciiLower(protocol) == "grpc" ? "grpc" : "http";
}

std::string NormalizeANNProfile(std::string_view profile) {
  const std::string p = TrimAsciiLower(profile);
  return (p == "fast" || p == "quality") ? p : "balanced";
}

std::string NormalizeSecurityProfile(std::string_view profile) {
  return TrimAsciiLower(profile) == "production" ? "production" : "development";
}

void ApplyANNProfileDefaults(Config& cfg) {
  SearchConfig& s = cfg.search;
  const std::string backend = TrimAsciiLower(s.ann_backend);
  s.ann_backend = (backend == "ivf") ? "ivf" : "hnsw";
  if (s.ivf_centroids <= 0) s.ivf_centroids = 64;
  if (s.ivf_nprobe <= 0) s.ivf_nprobe = 4;
  s.ann_profile = NormalizeANNProfile(s.ann_profile);

  if (s.ann_backend == "ivf" && !s.ann_adaptive) {
    if (s.ann_profile == "quality") {
      s.ann_adaptive = true;
      if (s.ann_min_candidates <= 0) s.ann_min_candidates = 2000;
    } else if (s.ann_profile == "balanced") {
      s.ann_adaptive = true;
      if (s.ann_min_candidates <= 0) s.ann_min_candidates = 500;
    }
  }

  const ANNProfileParams params = ProfileParams(s.ann_profile);
  if (s.ann_m <= 0) s.ann_m = params.m;
  if (s.ann_ef_construct <= 0) s.ann_ef_construct = params.ef;
  if (s.ann_ef_search <= 0) s.ann_ef_search = params.ef;
  if (s.ann_segment_max_nodes <= 0) s.ann_segment_max_nodes = 10000;
}

void ApplySecurityDefaults(Config& cfg) {
  SecurityConfig& sec = cfg.security;
  sec.profile = NormalizeSecurityProfile(sec.profile);
  if (IsAsciiBlank(sec.auth.api_key) && !IsAsciiBlank(cfg.server.api_key)) {
    sec.auth.api_key = cfg.server.api_key;
  }

  if (sec.profile == "production") {
    if (!IsAsciiBlank(sec.auth.api_key)) sec.auth.enabled = true;
    sec.auth.grpc_enabled = sec.auth.enabled;
    if (sec.proxy.trusted_proxies.empty()) sec.proxy.trust_forwarded_for = false;
    sec.storage.strict_file_permissions = true;
    if (IsAsciiBlank(sec.storage.dir_mode) || sec.storage.dir_mode == "0755") sec.storage.dir_mode = "0700";
    if (IsAsciiBlank(sec.storage.file_mode) || sec.storage.file_mode == "0644") {
      sec.storage.file_mode = "0600";
    }
    return;
  }

  if (!sec.auth.enabled) sec.auth.grpc_enabled = false;
  if (IsAsciiBlank(sec.storage.dir_mode)) sec.storage.dir_mode = "0755";
  if (IsAsciiBlank(sec.storage.file_mode)) sec.storage.file_mode = "0644";
}

void ApplyDerivedSettings(Config& cfg) {
  cfg.server.protocol = NormalizeProtocol(cfg.server.protocol);
  cfg.grpc.enabled = cfg.server.protocol == "grpc";
  ApplyANNProfileDefaults(cfg);
  ApplySecurityDefaults(cfg);
}

void OverrideFromEnv(Config& cfg, const Env& env) {
  ApplyEnvOverrides(cfg, env);
  ApplyDerivedSettings(cfg);
}

// Serving everything unauthenticated because a key was forgotten is the
// wrong way to fail: with authentication asked for (or implied by the
// production profile) and no key, the server does not start.
Error CheckAPIKey(const Config& cfg) {
  const SecurityConfig& sec = cfg.security;
  if (!IsAsciiBlank(sec.auth.api_key)) return Error();
  constexpr const char* kHowToSet =
      "set security.auth.api_key or server.api_key "
      "(VECTOR_DB_SECURITY_API_KEY or VECTOR_DB_API_KEY)";
  if (sec.auth.enabled) {
    return WrapText(
        ErrAPIKeyRequired,
        fmt::format("security.auth.enabled is true but no api key is configured: {}", kHowToSet));
  }
  if (sec.profile == "production") {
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
  Config cfg = DefaultConfig();
  if (std::optional<std::string> text = ReadWholeFile(path)) {
    if (Error err = DecodeYAML(*text, cfg); !err.ok()) return err;
  }
  OverrideFromEnv(cfg, env);
  if (Error err = CheckAPIKey(cfg); !err.ok()) return err;
  return cfg;
}

}  // namespace brindlow::config
