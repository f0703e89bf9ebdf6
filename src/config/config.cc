/*
 * Builds the Config that Load returns. DefaultConfig fills every non-derived field from the
 * settings table, DecodeYAML overlays the file when it can be read, and ApplyEnvOverrides overlays
 * the variables. ApplyDerivedSettings then normalizes the protocol, ANN and security fields. Last,
 * CheckAPIKey refuses a start that needs a key it lacks. Each step reads what the earlier ones
 * left, so the derived settings see the final file and variable values. The normalizers map
 * unknown text to the table's default rather than failing.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "config/internal/load_steps.h"
#include "config/settings.h"

namespace brindlow::config {

namespace {

// The whole file, or nullopt when it cannot be read for any reason.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  // ec absorbs errors from the check, so a path that cannot be examined falls through to the open
  // below.
  std::error_code ec;
  // A directory reads as absent, leaving the defaults in place.
  if (std::filesystem::is_directory(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

}  // namespace

namespace {

// There is one overload per field kind, picked by std::visit in DefaultConfig; each turns the
// table's default text into the field's value.
void SetDefault(std::string_view text, std::string& field) { field = std::string(text); }
// Only the exact text "true" gives true; "True" or "1" give false.
void SetDefault(std::string_view text, bool& field) { field = text == "true"; }
void SetDefault(std::string_view text, std::optional<bool>& field) {
  // An empty default leaves the optional unset, so a later step can tell "not chosen" from false.
  field = text.empty() ? std::nullopt : std::optional<bool>(text == "true");
}
// A default that does not parse becomes 0.
void SetDefault(std::string_view text, int64_t& field) { field = ParseGoInt(text).value_or(0); }
void SetDefault(std::string_view text, uint64_t& field) { field = ParseGoUint(text).value_or(0); }
void SetDefault(std::string_view text, std::vector<std::string>& field) { field = SplitCSV(text); }

}  // namespace

Config DefaultConfig() {
  Config c;
  for (const Setting& s : kSettings) {
    // Derived rows are filled by ApplyDerivedSettings after the file and variables, not here.
    if (s.derived) continue;
    // field(c) yields the member of c that the row names, and its type selects the SetDefault
    // overload.
    std::visit([&](auto field) { SetDefault(s.default_value, field(c)); }, s.field);
  }
  return c;
}

std::string NormalizeProtocol(std::string_view protocol) {
  // Only "grpc" survives, in any case and with any surrounding spaces, so " GRPC " gives "grpc";
  // anything else gives the table's default.
  return TrimAsciiLower(protocol) == "grpc" ? "grpc" : std::string(DefaultText("server.protocol"));
}

std::string NormalizeANNProfile(std::string_view profile) {
  const std::string p = TrimAsciiLower(profile);
  // Only fast and quality are kept as written; anything else, e.g. "Turbo", becomes the default.
  return (p == "fast" || p == "quality") ? p : std::string(DefaultText("search.ann_profile"));
}

std::string NormalizeSecurityProfile(std::string_view profile) {
  return TrimAsciiLower(profile) == "production" ? "production" : std::string(DefaultText("security.profile"));
}

void ApplyANNProfileDefaults(Config& cfg) {
  SearchConfig& s = cfg.search;
  const std::string backend = TrimAsciiLower(s.ann_backend);
  // Any backend but ivf, in any case, falls back to the default backend.
  s.ann_backend = (backend == "ivf") ? "ivf" : std::string(DefaultText("search.ann_backend"));
  if (s.ivf_centroids <= 0) s.ivf_centroids = DefaultInt("search.ivf_centroids");
  if (s.ivf_nprobe <= 0) s.ivf_nprobe = DefaultInt("search.ivf_nprobe");
  s.ann_profile = NormalizeANNProfile(s.ann_profile);

  // Adaptive probing is only switched on here, never off; an explicit true stays, and a
  // minimum-candidates value already set is kept.
  if (s.ann_backend == "ivf" && !s.ann_adaptive) {
    if (s.ann_profile == "quality") {
      s.ann_adaptive = true;
      if (s.ann_min_candidates <= 0) s.ann_min_candidates = 2000;
    } else if (s.ann_profile == "balanced") {
      s.ann_adaptive = true;
      if (s.ann_min_candidates <= 0) s.ann_min_candidates = 500;
    }
  }

  // Fields at zero or below take the profile's values, and ef fills both the construction width
  // and the search width.
  const ANNProfileParams& params = ANNProfile(s.ann_profile);
  if (s.ann_m <= 0) s.ann_m = params.m;
  if (s.ann_ef_construct <= 0) s.ann_ef_construct = params.ef;
  if (s.ann_ef_search <= 0) s.ann_ef_search = params.ef;
  if (s.ann_segment_max_nodes <= 0) s.ann_segment_max_nodes = DefaultInt("search.ann_segment_max_nodes");
}

void ApplySecurityDefaults(Config& cfg) {
  SecurityConfig& sec = cfg.security;
  sec.profile = NormalizeSecurityProfile(sec.profile);
  // server.api_key is the fallback when security.auth.api_key is blank.
  if (IsAsciiBlank(sec.auth.api_key) && !IsAsciiBlank(cfg.server.api_key)) {
    sec.auth.api_key = cfg.server.api_key;
  }

  // The production profile overrides file and variable values for gRPC authentication, proxy trust
  // and strict permissions.
  if (sec.profile == "production") {
    // Production turns authentication on only when a key exists; without one, CheckAPIKey stops
    // the start.
    if (!IsAsciiBlank(sec.auth.api_key)) sec.auth.enabled = true;
    sec.auth.grpc_enabled = sec.auth.enabled;
    if (sec.proxy.trusted_proxies.empty()) sec.proxy.trust_forwarded_for = false;
    sec.storage.strict_file_permissions = true;
  }

  // Off without authentication; unset, gRPC is guarded as HTTP is.
  if (!sec.auth.enabled) {
    sec.auth.grpc_enabled = false;
  } else if (!sec.auth.grpc_enabled.has_value()) {
    sec.auth.grpc_enabled = true;
  }

  // Strict modes, asked for or implied by the production profile: the
  // development modes, left as they were, become the private ones; a mode
  // the operator chose stays.
  const bool strict = sec.storage.strict_file_permissions;
  std::string& dir_mode = sec.storage.dir_mode;
  std::string& file_mode = sec.storage.file_mode;
  // For example, strict with dir_mode left at the default becomes 0700, while an operator's 0750
  // stays; a blank mode becomes 0700 when strict and the default otherwise.
  if (IsAsciiBlank(dir_mode) || (strict && dir_mode == DefaultText("security.storage.dir_mode"))) {
    dir_mode = strict ? "0700" : DefaultText("security.storage.dir_mode");
  }
  if (IsAsciiBlank(file_mode) || (strict && file_mode == DefaultText("security.storage.file_mode"))) {
    file_mode = strict ? "0600" : DefaultText("security.storage.file_mode");
  }
}

void ApplyDerivedSettings(Config& cfg) {
  cfg.server.protocol = NormalizeProtocol(cfg.server.protocol);
  // This is set after the protocol is normalized, so it is true exactly for "grpc".
  cfg.grpc.enabled = cfg.server.protocol == "grpc";
  ApplyANNProfileDefaults(cfg);
  ApplySecurityDefaults(cfg);
}

Error OverrideFromEnv(Config& cfg, const Env& env) {
  // A refused variable returns before the derived settings run.
  if (Error err = ApplyEnvOverrides(cfg, env); !err.ok()) return err;
  ApplyDerivedSettings(cfg);
  return Error();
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
  // enabled is checked first, so when both conditions hold the message names
  // security.auth.enabled.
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
  // A variable set to an empty value yields "" rather than nullopt.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<Config> Load(const std::string& path) { return Load(path, ProcessEnv); }

Result<Config> Load(const std::string& path, const Env& env) {
  Config cfg = DefaultConfig();
  // An unreadable file is skipped silently; only a file that reads but does not decode fails the
  // load.
  if (std::optional<std::string> text = ReadWholeFile(path)) {
    if (Error err = DecodeYAML(*text, cfg, path); !err.ok()) return err;
  }
  if (Error err = OverrideFromEnv(cfg, env); !err.ok()) return err;
  // The key check runs last, after the server.api_key fallback and the production profile have
  // taken effect.
  if (Error err = CheckAPIKey(cfg); !err.ok()) return err;
  return cfg;
}

}  // namespace brindlow::config
