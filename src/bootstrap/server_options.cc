/*
 * Builds the server options from a loaded configuration through one constant table that pairs each
 * setting's path with a typed accessor for the options field it fills. Each accessor is a plain
 * function pointer made from a chain of member pointers and held in a variant by field type. A
 * compile-time check walks the table against config::kSettings, so a missing, repeated or
 * ill-typed row stops the build. At run time ServerOptions walks the table, finds each row's
 * setting and lets Fill visit the field accessor and the setting's reader together, parsing text
 * into durations, store kinds or file modes where the two types differ.
 */
#include "bootstrap/server_options.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/file_util.h"
#include "config/settings.h"

namespace brindlow::bootstrap {

namespace {

using front::ServerOptions;

// The server options' field a setting fills, reached from the options
// through one or more members (At<&ServerOptions::shard,
// &core::ServiceOptions::max_k> is the shard's max_k).
template <typename T>
using FieldOf = T& (*)(ServerOptions&);
using OptionField = std::variant<FieldOf<std::string>, FieldOf<front::Duration>, FieldOf<int64_t>,
                                 FieldOf<uint64_t>, FieldOf<int>, FieldOf<uint32_t>, FieldOf<bool>,
                                 FieldOf<std::optional<bool>>, FieldOf<std::vector<std::string>>,
                                 FieldOf<config::StoreKind>>;

template <auto... Members>
constexpr auto& At(ServerOptions& o) {
  // A fold over .* applies the member pointers left to right, so At<&A::b, &B::c>(o) returns o.b.c
  // by reference and the caller writes straight into o.
  return (o .* ... .* Members);
}

template <auto... Members>
constexpr OptionField Field() {
  using T = std::remove_reference_t<decltype(At<Members...>(std::declval<ServerOptions&>()))>;
  // Taking the address of an At instantiation gives a plain function pointer, and the field type
  // deduced from At's result picks which FieldOf alternative the variant holds; a field type
  // absent from OptionField does not convert and fails to compile here.
  return FieldOf<T>{&At<Members...>};
}

// The fields of the options each shard opens with, and of its ANN options.
template <auto Member>
constexpr OptionField Shard() {
  // These helpers only prefix the member chain: Shard<&core::ServiceOptions::max_k> is the same
  // accessor as Field<&ServerOptions::shard, &core::ServiceOptions::max_k>.
  return Field<&ServerOptions::shard, Member>();
}
template <auto Member>
constexpr OptionField ShardANN() {
  // Two hops below the options: the shard's ServiceOptions, then its ann_options.
  return Field<&ServerOptions::shard, &core::ServiceOptions::ann_options, Member>();
}
template <auto Member>
constexpr OptionField ShardCache() {
  return Field<&ServerOptions::shard, &core::ServiceOptions::cache, Member>();
}
template <auto Member>
constexpr OptionField ShardSecurity() {
  return Field<&ServerOptions::shard, &core::ServiceOptions::storage_security, Member>();
}

struct OptionRow {
  // Matched against Setting::path by plain string equality, both in the compile-time check and in
  // ServerOptions.
  std::string_view path;  // the setting's row in config::kSettings
  OptionField field;
};

// Where each setting the node and its front ends read lands: a text copied,
// a duration parsed (blank or unparsable: the row's default), the store
// kind resolved, a file mode parsed (blank or unparsable: 0, the store's
// own default), a beam width or degree narrowed to the index's int, the
// other kinds copied as they are.
constexpr OptionRow kOptionRows[] = {
    {"server.protocol", Field<&ServerOptions::protocol>()},
    {"server.port", Field<&ServerOptions::port>()},
    {"server.read_timeout", Field<&ServerOptions::read_timeout>()},
    {"server.write_timeout", Field<&ServerOptions::write_timeout>()},
    {"server.api_key", Field<&ServerOptions::api_key>()},
    {"server.access_log", Field<&ServerOptions::access_log_enabled>()},
    {"server.audit_log_path", Field<&ServerOptions::audit_log_path>()},
    {"server.metrics_enabled", Field<&ServerOptions::metrics_enabled>()},
    {"server.rate_limit_rps", Field<&ServerOptions::rate_limit_rps>()},
    {"server.max_connections", Field<&ServerOptions::max_connections>()},
    {"server.max_answer_bytes", Field<&ServerOptions::max_answer_bytes>()},
    {"database.snapshot_path", Shard<&core::ServiceOptions::snapshot_path>()},
    {"database.wal_path", Shard<&core::ServiceOptions::wal_path>()},
    {"database.snapshot_every", Shard<&core::ServiceOptions::snapshot_every>()},
    {"database.vector_store", Shard<&core::ServiceOptions::vector_store>()},
    {"database.vector_path", Shard<&core::ServiceOptions::vector_path>()},
    {"database.location_index_capacity", Shard<&core::ServiceOptions::location_index_capacity>()},
    {"database.id_index_capacity", Shard<&core::ServiceOptions::id_index_capacity>()},
    {"database.sync_every", Shard<&core::ServiceOptions::sync_every>()},
    {"database.shard_count", Field<&ServerOptions::shard_count>()},
    {"database.shard_fanout_concurrency", Field<&ServerOptions::shard_fanout>()},
    {"database.shard_routing", Field<&ServerOptions::shard_routing>()},
    {"database.shard_ids", Field<&ServerOptions::shard_ids>()},
    {"database.cache_enabled", ShardCache<&core::CacheOptions::enabled>()},
    {"database.cache_max_bytes", ShardCache<&core::CacheOptions::max_bytes>()},
    {"database.cache_max_items", ShardCache<&core::CacheOptions::max_items>()},
    {"database.cache_ttl", ShardCache<&core::CacheOptions::ttl>()},
    {"limits.max_body_bytes", Field<&ServerOptions::max_body_bytes>()},
    {"limits.max_vector_dim", Shard<&core::ServiceOptions::max_vector_dim>()},
    {"limits.max_k", Shard<&core::ServiceOptions::max_k>()},
    {"search.mode", Shard<&core::ServiceOptions::search_mode>()},
    {"search.ann_backend", Field<&ServerOptions::ann_backend>()},
    {"search.ivf_centroids", Field<&ServerOptions::ivf_centroids>()},
    {"search.ivf_nprobe", Field<&ServerOptions::ivf_nprobe>()},
    {"search.ann_profile", Shard<&core::ServiceOptions::ann_profile>()},
    {"search.ann_m", ShardANN<&ann::Options::m>()},
    {"search.ann_ef_construction", ShardANN<&ann::Options::ef_construction>()},
    {"search.ann_ef_search", ShardANN<&ann::Options::ef_search>()},
    {"search.ann_segment_max_nodes", Shard<&core::ServiceOptions::ann_segment_max_nodes>()},
    {"search.ann_staged_ingest_min_batch", Shard<&core::ServiceOptions::ann_staged_ingest_min_batch>()},
    {"search.ann_quantize_segments", ShardANN<&ann::Options::quantize_segments>()},
    {"search.ann_segment_routing", ShardANN<&ann::Options::segment_routing>()},
    {"search.ann_diversified_pruning", ShardANN<&ann::Options::diversified_pruning>()},
    {"search.ann_metric_warmup", Field<&ServerOptions::ann_metric_warmup>()},
    {"search.ann_eval_sample_rate", Shard<&core::ServiceOptions::ann_eval_sample_rate>()},
    {"search.ann_adaptive", Shard<&core::ServiceOptions::ann_adaptive>()},
    {"search.ann_min_candidates", Shard<&core::ServiceOptions::ann_min_candidates>()},
    {"search.ann_max_probe", Shard<&core::ServiceOptions::ann_max_probe>()},
    {"transfer.max_reserved_ids", Shard<&core::ServiceOptions::prebuilt_max_reserved_ids>()},
    {"transfer.max_staged_bytes", Field<&ServerOptions::transfer_max_staged_bytes>()},
    {"transfer.min_free_bytes", Field<&ServerOptions::transfer_min_free_bytes>()},
    {"transfer.expiry", Shard<&core::ServiceOptions::prebuilt_reservation_expiry>()},
    {"grpc.enabled", Field<&ServerOptions::grpc_enabled>()},
    {"grpc.port", Field<&ServerOptions::grpc_port>()},
    {"grpc.max_inflight_bytes", Field<&ServerOptions::grpc_max_inflight_bytes>()},
    {"cluster.topology_path", Field<&ServerOptions::cluster_topology_path>()},
    {"cluster.node_id", Field<&ServerOptions::cluster_node_id>()},
    {"cluster.members", Field<&ServerOptions::cluster_members>()},
    {"cluster.state_dir", Field<&ServerOptions::cluster_state_dir>()},
    {"cluster.replication_mode", Field<&ServerOptions::replication_mode>()},
    {"cluster.replication_queue_size", Field<&ServerOptions::replication_queue_size>()},
    {"cluster.write_quorum", Field<&ServerOptions::replication_write_quorum>()},
    {"cluster.replication_log_path", Field<&ServerOptions::replication_log_path>()},
    {"cluster.fence_path", Field<&ServerOptions::replication_fence_path>()},
    {"cluster.heartbeat_interval", Field<&ServerOptions::replication_heartbeat_interval>()},
    {"cluster.election_timeout", Field<&ServerOptions::replication_election_timeout>()},
    {"security.profile", Field<&ServerOptions::security_profile>()},
    {"security.allowed_hosts", Field<&ServerOptions::allowed_hosts>()},
    {"security.auth.enabled", Field<&ServerOptions::auth_enabled>()},
    {"security.auth.api_key", Field<&ServerOptions::auth_api_key>()},
    {"security.auth.grpc_enabled", Field<&ServerOptions::grpc_auth_enabled>()},
    {"security.transport.tls_enabled", Field<&ServerOptions::tls_enabled>()},
    {"security.transport.cert_file", Field<&ServerOptions::tls_cert_file>()},
    {"security.transport.key_file", Field<&ServerOptions::tls_key_file>()},
    {"security.transport.client_ca_file", Field<&ServerOptions::tls_client_ca_file>()},
    {"security.proxy.trust_forwarded_for", Field<&ServerOptions::trust_forwarded_for>()},
    {"security.proxy.trusted_proxies", Field<&ServerOptions::trusted_proxies>()},
    {"security.storage.strict_file_permissions", ShardSecurity<&core::StorageSecurityOptions::strict_file_permissions>()},
    {"security.storage.dir_mode", ShardSecurity<&core::StorageSecurityOptions::dir_mode>()},
    {"security.storage.file_mode", ShardSecurity<&core::StorageSecurityOptions::file_mode>()},
    {"admin.enabled", Field<&ServerOptions::admin_enabled>()},
};

// The settings no part of the node reads: those of the admin console's
// Kubernetes controller and of metering, which the code that plugs those
// in reads from the configuration itself.
constexpr std::string_view kOtherReaders[] = {"admin.kubernetes.", "metering."};

// Which options fields a setting of a kind may fill.
template <typename To>
constexpr bool Fits(config::SettingKind kind) {
  using K = config::SettingKind;
  // Every branch below returns, so at most one applies to a given field type.
  if constexpr (std::is_same_v<To, std::string>) return kind == K::kText;
  // The store kind and the uint32_t file modes are both filled from text settings, the first
  // through ParseStoreKind and the second parsed as an octal mode.
  if constexpr (std::is_same_v<To, config::StoreKind> || std::is_same_v<To, uint32_t>) return kind == K::kText;
  if constexpr (std::is_same_v<To, front::Duration>) return kind == K::kDuration;
  if constexpr (std::is_same_v<To, bool> || std::is_same_v<To, std::optional<bool>>) return kind == K::kBool;
  if constexpr (std::is_same_v<To, int64_t> || std::is_same_v<To, int>) return kind == K::kInt;
  if constexpr (std::is_same_v<To, uint64_t>) return kind == K::kUint;
  if constexpr (std::is_same_v<To, std::vector<std::string>>) return kind == K::kList;
  // A field type with no branch above fits no kind, so RowsCoverTheTable refuses any row that
  // targets it.
  return false;
}

// Declared and never defined: used only inside decltype to recover T from a FieldOf<T>.
template <typename T>
constexpr T FieldType(FieldOf<T>);

// Whether Fill can put a Config value of type From into a field of type To.
template <typename To, typename From>
constexpr bool Converts() {
  // Equal types always convert; an int field takes only an int64_t value (narrowed in Fill);
  // otherwise only a text converts, and only into a duration, a store kind or a file mode.
  if constexpr (std::is_same_v<To, From>) return true;
  if constexpr (std::is_same_v<To, int>) return std::is_same_v<From, int64_t>;
  return std::is_same_v<From, std::string> &&
         (std::is_same_v<To, front::Duration> || std::is_same_v<To, config::StoreKind> ||
          std::is_same_v<To, uint32_t>);
}

// Every row names a setting and a field its kind fits, no two rows the same
// setting, and every setting but the other readers' has a row: a setting
// added to the table does not compile until it reaches the options.
consteval bool RowsCoverTheTable() {
  // For each row, exactly one setting must share its path, and that setting's kind and reader type
  // must both fit the row's field type.
  for (const OptionRow& row : kOptionRows) {
    int found = 0;
    for (const config::Setting& s : config::kSettings) {
      if (s.path != row.path) continue;
      ++found;
      // std::visit over two variants instantiates the lambda for every pairing of field type and
      // reader type, so each pairing must compile; only the pairing actually held decides the
      // result.
      const bool fits = std::visit(
          [&](auto field, auto read) {
            using To = decltype(FieldType(field));
            using From = std::remove_cvref_t<std::invoke_result_t<decltype(read), config::Config&>>;
            return Fits<To>(s.kind) && Converts<To, From>();
          },
          row.field, s.field);
      if (!fits) return false;
    }
    // Zero matches means the row names a path kSettings does not have; more than one means
    // kSettings repeats the path.
    if (found != 1) return false;
    int same = 0;
    // The row counts itself, so any value above 1 means another row claims the same setting.
    for (const OptionRow& other : kOptionRows) same += other.path == row.path ? 1 : 0;
    if (same != 1) return false;
  }
  // The reverse direction: every setting must be claimed by a row or start with one of the
  // kOtherReaders prefixes, matched by starts_with, so "metering.x" is covered but "meteringx" is
  // not.
  for (const config::Setting& s : config::kSettings) {
    bool mapped = false;
    for (const OptionRow& row : kOptionRows) mapped = mapped || row.path == s.path;
    for (std::string_view prefix : kOtherReaders) mapped = mapped || s.path.starts_with(prefix);
    if (!mapped) return false;
  }
  return true;
}
// Evaluated during compilation, so adding a setting to config::kSettings without a fitting row
// breaks the build rather than being silently ignored.
static_assert(RowsCoverTheTable(), "every setting of the table fills one fitting field of the server options");

// The setting's value in cfg, converted to the field's type.
void Fill(const config::Setting& s, config::Config& cfg, ServerOptions& o, const OptionField& target) {
  // Visits the row's field accessor and the setting's reader together; the branch taken depends on
  // the pair of their types.
  std::visit(
      [&](auto field, auto read) {
        // field returns a reference into o, so assigning to to fills the options in place.
        auto& to = field(o);
        // read takes the mutable cfg because the setting readers need a non-const Config.
        const auto& from = read(cfg);
        using To = std::remove_cvref_t<decltype(to)>;
        using From = std::remove_cvref_t<decltype(from)>;
        if constexpr (std::is_same_v<To, front::Duration> && std::is_same_v<From, std::string>) {
          // The fallback is the setting's own default text, itself parsed with a zero fallback: a
          // blank or unparsable value gets the parsed default, and if the default does not parse
          // either the field becomes a zero duration.
          to = config::ParseDuration(from, config::ParseDuration(s.default_value, front::Duration{0}));
        } else if constexpr (std::is_same_v<To, config::StoreKind> && std::is_same_v<From, std::string>) {
          to = config::ParseStoreKind(from);
        } else if constexpr (std::is_same_v<To, uint32_t> && std::is_same_v<From, std::string>) {
          // A blank or unparsable mode gives 0, which the table's comment gives as the value that
          // leaves the store's own default in place.
          to = ParseOctalMode(from).value_or(0);
        } else if constexpr (std::is_same_v<To, int> && std::is_same_v<From, int64_t>) {
          // Beam widths and degrees are int fields while the configuration reads them as int64_t.
          to = static_cast<int>(from);
        } else if constexpr (std::is_same_v<To, From>) {
          // Pairs the check admits but none of the branches above handle would leave the field
          // untouched; RowsCoverTheTable keeps them out of the table.
          to = from;
        }
        // Any other pairing is refused by RowsCoverTheTable.
      },
      target, s.field);
}

}  // namespace

front::ServerOptions ServerOptions(const config::Config& given) {
  // The caller's Config is const, while the setting readers need a mutable one.
  config::Config cfg = given;  // the table's fields are read through a mutable Config
  front::ServerOptions o;
  for (const OptionRow& row : kOptionRows) {
    // The inner scan finds the row's setting by path; the compile-time check guarantees exactly
    // one match, so each row fills its field once.
    for (const config::Setting& s : config::kSettings) {
      if (s.path == row.path) Fill(s, cfg, o, row.field);
    }
  }
  // Negative limits are clamped to 0; e.g. a max_connections of -5 becomes 0, and values of 0 or
  // above stay as read.
  o.max_connections = std::max<int64_t>(o.max_connections, 0);
  o.max_answer_bytes = std::max<int64_t>(o.max_answer_bytes, 0);
  // Only a value equal to 0 sets the flag; any other value, a negative one included, leaves rate
  // limiting on.
  o.disable_rate_limit = o.rate_limit_rps == 0;
  return o;
}

}  // namespace brindlow::bootstrap
