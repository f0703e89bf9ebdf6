#include "bootstrap/server_options.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/settings.h"

namespace brindlow::bootstrap {

namespace {

using front::ServerOptions;

// The server options' field a setting fills.
using OptionField =
    std::variant<std::string ServerOptions::*, front::Duration ServerOptions::*, int64_t ServerOptions::*,
                 uint64_t ServerOptions::*, bool ServerOptions::*, std::optional<bool> ServerOptions::*,
                 std::vector<std::string> ServerOptions::*, config::StoreKind ServerOptions::*>;

struct OptionRow {
  std::string_view path;  // the setting's row in config::kSettings
  OptionField field;
};

// Where each setting the node and its front ends read lands: a text copied,
// a duration parsed (blank or unparsable: the row's default), the store
// kind resolved, the other kinds copied as they are.
constexpr OptionRow kOptionRows[] = {
    {"server.protocol", &ServerOptions::protocol},
    {"server.port", &ServerOptions::port},
    {"server.read_timeout", &ServerOptions::read_timeout},
    {"server.write_timeout", &ServerOptions::write_timeout},
    {"server.api_key", &ServerOptions::api_key},
    {"server.access_log", &ServerOptions::access_log_enabled},
    {"server.audit_log_path", &ServerOptions::audit_log_path},
    {"server.metrics_enabled", &ServerOptions::metrics_enabled},
    {"server.rate_limit_rps", &ServerOptions::rate_limit_rps},
    {"server.max_connections", &ServerOptions::max_connections},
    {"server.max_answer_bytes", &ServerOptions::max_answer_bytes},
    {"database.snapshot_path", &ServerOptions::snapshot_path},
    {"database.wal_path", &ServerOptions::wal_path},
    {"database.snapshot_every", &ServerOptions::snapshot_every},
    {"database.vector_store", &ServerOptions::vector_store},
    {"database.vector_path", &ServerOptions::vector_path},
    {"database.location_index_capacity", &ServerOptions::location_index_capacity},
    {"database.id_index_capacity", &ServerOptions::id_index_capacity},
    {"database.sync_every", &ServerOptions::sync_every},
    {"database.shard_count", &ServerOptions::shard_count},
    {"database.shard_fanout_concurrency", &ServerOptions::shard_fanout},
    {"database.shard_routing", &ServerOptions::shard_routing},
    {"database.shard_ids", &ServerOptions::shard_ids},
    {"database.cache_enabled", &ServerOptions::cache_enabled},
    {"database.cache_max_bytes", &ServerOptions::cache_max_bytes},
    {"database.cache_max_items", &ServerOptions::cache_max_items},
    {"database.cache_ttl", &ServerOptions::cache_ttl},
    {"limits.max_body_bytes", &ServerOptions::max_body_bytes},
    {"limits.max_vector_dim", &ServerOptions::max_vector_dim},
    {"limits.max_k", &ServerOptions::max_k},
    {"search.mode", &ServerOptions::search_mode},
    {"search.ann_backend", &ServerOptions::ann_backend},
    {"search.ivf_centroids", &ServerOptions::ivf_centroids},
    {"search.ivf_nprobe", &ServerOptions::ivf_nprobe},
    {"search.ann_profile", &ServerOptions::ann_profile},
    {"search.ann_m", &ServerOptions::ann_m},
    {"search.ann_ef_construction", &ServerOptions::ann_ef_construct},
    {"search.ann_ef_search", &ServerOptions::ann_ef_search},
    {"search.ann_segment_max_nodes", &ServerOptions::ann_segment_max_nodes},
    {"search.ann_staged_ingest_min_batch", &ServerOptions::ann_staged_ingest_min_batch},
    {"search.ann_quantize_segments", &ServerOptions::ann_quantize_segments},
    {"search.ann_segment_routing", &ServerOptions::ann_segment_routing},
    {"search.ann_diversified_pruning", &ServerOptions::ann_diversified_pruning},
    {"search.ann_metric_warmup", &ServerOptions::ann_metric_warmup},
    {"search.ann_eval_sample_rate", &ServerOptions::ann_eval_sample_rate},
    {"search.ann_adaptive", &ServerOptions::ann_adaptive},
    {"search.ann_min_candidates", &ServerOptions::ann_min_candidates},
    {"search.ann_max_probe", &ServerOptions::ann_max_probe},
    {"transfer.max_reserved_ids", &ServerOptions::transfer_max_reserved_ids},
    {"transfer.max_staged_bytes", &ServerOptions::transfer_max_staged_bytes},
    {"transfer.min_free_bytes", &ServerOptions::transfer_min_free_bytes},
    {"transfer.expiry", &ServerOptions::transfer_expiry},
    {"grpc.enabled", &ServerOptions::grpc_enabled},
    {"grpc.port", &ServerOptions::grpc_port},
    {"grpc.max_inflight_bytes", &ServerOptions::grpc_max_inflight_bytes},
    {"cluster.topology_path", &ServerOptions::cluster_topology_path},
    {"cluster.node_id", &ServerOptions::cluster_node_id},
    {"cluster.members", &ServerOptions::cluster_members},
    {"cluster.state_dir", &ServerOptions::cluster_state_dir},
    {"cluster.replication_mode", &ServerOptions::replication_mode},
    {"cluster.replication_queue_size", &ServerOptions::replication_queue_size},
    {"cluster.write_quorum", &ServerOptions::replication_write_quorum},
    {"cluster.replication_log_path", &ServerOptions::replication_log_path},
    {"cluster.fence_path", &ServerOptions::replication_fence_path},
    {"cluster.heartbeat_interval", &ServerOptions::replication_heartbeat_interval},
    {"cluster.election_timeout", &ServerOptions::replication_election_timeout},
    {"security.profile", &ServerOptions::security_profile},
    {"security.allowed_hosts", &ServerOptions::allowed_hosts},
    {"security.auth.enabled", &ServerOptions::auth_enabled},
    {"security.auth.api_key", &ServerOptions::auth_api_key},
    {"security.auth.grpc_enabled", &ServerOptions::grpc_auth_enabled},
    {"security.transport.tls_enabled", &ServerOptions::tls_enabled},
    {"security.transport.cert_file", &ServerOptions::tls_cert_file},
    {"security.transport.key_file", &ServerOptions::tls_key_file},
    {"security.transport.client_ca_file", &ServerOptions::tls_client_ca_file},
    {"security.proxy.trust_forwarded_for", &ServerOptions::trust_forwarded_for},
    {"security.proxy.trusted_proxies", &ServerOptions::trusted_proxies},
    {"security.storage.strict_file_permissions", &ServerOptions::strict_file_perms},
    {"security.storage.dir_mode", &ServerOptions::storage_dir_mode},
    {"security.storage.file_mode", &ServerOptions::storage_file_mode},
    {"admin.enabled", &ServerOptions::admin_enabled},
};

// The settings no part of the node reads: those of the admin console's
// Kubernetes controller and of metering, which the code that plugs those
// in reads from the configuration itself.
constexpr std::string_view kOtherReaders[] = {"admin.kubernetes.", "metering."};

// Which options fields a setting of a kind may fill.
template <typename Field>
constexpr bool Fits(config::SettingKind kind) {
  using K = config::SettingKind;
  if constexpr (std::is_same_v<Field, std::string>) return kind == K::kText;
  if constexpr (std::is_same_v<Field, config::StoreKind>) return kind == K::kText;
  if constexpr (std::is_same_v<Field, front::Duration>) return kind == K::kDuration;
  if constexpr (std::is_same_v<Field, bool> || std::is_same_v<Field, std::optional<bool>>) return kind == K::kBool;
  if constexpr (std::is_same_v<Field, int64_t>) return kind == K::kInt;
  if constexpr (std::is_same_v<Field, uint64_t>) return kind == K::kUint;
  if constexpr (std::is_same_v<Field, std::vector<std::string>>) return kind == K::kList;
  return false;
}

template <typename Field>
constexpr Field FieldType(Field ServerOptions::*);

// Whether Fill can put a Config value of type From into a field of type To.
template <typename To, typename From>
constexpr bool Converts() {
  if constexpr (std::is_same_v<To, From>) return true;
  return std::is_same_v<From, std::string> &&
         (std::is_same_v<To, front::Duration> || std::is_same_v<To, config::StoreKind>);
}

// Every row names a setting and a field its kind fits, no two rows the same
// setting, and every setting but the other readers' has a row: a setting
// added to the table does not compile until it reaches the options.
consteval bool RowsCoverTheTable() {
  for (const OptionRow& row : kOptionRows) {
    int found = 0;
    for (const config::Setting& s : config::kSettings) {
      if (s.path != row.path) continue;
      ++found;
      const bool fits = std::visit(
          [&](auto field, auto read) {
            using To = decltype(FieldType(field));
            using From = std::remove_cvref_t<std::invoke_result_t<decltype(read), config::Config&>>;
            return Fits<To>(s.kind) && Converts<To, From>();
          },
          row.field, s.field);
      if (!fits) return false;
    }
    if (found != 1) return false;
    int same = 0;
    for (const OptionRow& other : kOptionRows) same += other.path == row.path ? 1 : 0;
    if (same != 1) return false;
  }
  for (const config::Setting& s : config::kSettings) {
    bool mapped = false;
    for (const OptionRow& row : kOptionRows) mapped = mapped || row.path == s.path;
    for (std::string_view prefix : kOtherReaders) mapped = mapped || s.path.starts_with(prefix);
    if (!mapped) return false;
  }
  return true;
}
static_assert(RowsCoverTheTable(), "every setting of the table fills one fitting field of the server options");

// The setting's value in cfg, converted to the field's type.
void Fill(const config::Setting& s, config::Config& cfg, ServerOptions& o, const OptionField& target) {
  std::visit(
      [&](auto field, auto read) {
        auto& to = o.*field;
        const auto& from = read(cfg);
        using To = std::remove_cvref_t<decltype(to)>;
        using From = std::remove_cvref_t<decltype(from)>;
        if constexpr (std::is_same_v<To, front::Duration> && std::is_same_v<From, std::string>) {
          to = config::ParseDuration(from, config::ParseDuration(s.default_value, front::Duration{0}));
        } else if constexpr (std::is_same_v<To, config::StoreKind> && std::is_same_v<From, std::string>) {
          to = config::ParseStoreKind(from);
        } else if constexpr (std::is_same_v<To, From>) {
          to = from;
        }
        // Any other pairing is refused by RowsCoverTheTable.
      },
      target, s.field);
}

}  // namespace

front::ServerOptions ServerOptions(const config::Config& given) {
  config::Config cfg = given;  // the table's fields are read through a mutable Config
  front::ServerOptions o;
  for (const OptionRow& row : kOptionRows) {
    for (const config::Setting& s : config::kSettings) {
      if (s.path == row.path) Fill(s, cfg, o, row.field);
    }
  }
  o.max_connections = std::max<int64_t>(o.max_connections, 0);
  o.max_answer_bytes = std::max<int64_t>(o.max_answer_bytes, 0);
  o.disable_rate_limit = o.rate_limit_rps == 0;
  return o;
}

}  // namespace brindlow::bootstrap
