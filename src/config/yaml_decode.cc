// Decoding the YAML configuration file into a Config that already holds the
// defaults. yaml-cpp reports problems by throwing; every exception stops at
// DecodeYAML and comes out as the one ErrDecode.
//
// Rules: keys present replace the value they name, absent keys leave it,
// sections merge key by key, a sequence replaces the whole list, unknown keys
// are ignored, a null value leaves a setting as it was (and empties a list).
// A value of the wrong kind (a quoted or non-numeric text for a number, a
// mapping for a text, a scalar for a section) is an error, as is a key given
// twice in one mapping.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <set>
#include <variant>

#include "config/internal.h"

namespace brindlow::config {

namespace {

using Leaf = std::variant<std::monostate, std::string*, bool*, int64_t*, uint64_t*,
                          std::vector<std::string>*>;

// One key of a mapping: a setting (leaf) or a nested section (children).
struct Field {
  const char* key;
  Leaf leaf;
  std::vector<Field> children;
};

Field Section(const char* key, std::vector<Field> children) {
  return Field{key, std::monostate{}, std::move(children)};
}

template <typename T>
Field Key(const char* key, T* target) {
  return Field{key, Leaf(target), {}};
}

std::vector<Field> ConfigFields(Config& c) {
  ServerConfig& s = c.server;
  DatabaseConfig& d = c.database;
  SearchConfig& q = c.search;
  ClusterConfig& cl = c.cluster;
  SecurityConfig& sec = c.security;
  MeteringConfig& m = c.metering;
  return {
      Section("server", {Key("protocol", &s.protocol), Key("port", &s.port),
                         Key("read_timeout", &s.read_timeout), Key("write_timeout", &s.write_timeout),
                         Key("api_key", &s.api_key), Key("access_log", &s.access_log),
                         Key("audit_log_path", &s.audit_log_path), Key("metrics_enabled", &s.metrics),
                         Key("rate_limit_rps", &s.rate_limit_rps), Key("max_connections", &s.max_connections)}),
      Section("database",
              {Key("snapshot_path", &d.snapshot_path), Key("wal_path", &d.wal_path),
               Key("snapshot_every", &d.snapshot_every), Key("vector_store", &d.vector_store),
               Key("vector_path", &d.vector_path),
               Key("location_index_capacity", &d.location_index_capacity),
               Key("id_index_capacity", &d.id_index_capacity), Key("sync_every", &d.sync_every),
               Key("shard_count", &d.shard_count), Key("shard_fanout_concurrency", &d.shard_fanout),
               Key("shard_routing", &d.shard_routing), Key("shard_ids", &d.shard_ids),
               Key("cache_enabled", &d.cache_enabled), Key("cache_max_bytes", &d.cache_max_bytes),
               Key("cache_max_items", &d.cache_max_items), Key("cache_ttl", &d.cache_ttl)}),
      Section("limits",
              {Key("max_body_bytes", &c.limits.max_body_bytes),
               Key("max_vector_dim", &c.limits.max_vector_dim), Key("max_k", &c.limits.max_k)}),
      Section(
          "search",
          {Key("mode", &q.mode), Key("ann_backend", &q.ann_backend),
           Key("ivf_centroids", &q.ivf_centroids), Key("ivf_nprobe", &q.ivf_nprobe),
           Key("ann_profile", &q.ann_profile), Key("ann_m", &q.ann_m),
           Key("ann_ef_construction", &q.ann_ef_construct), Key("ann_ef_search", &q.ann_ef_search),
           Key("ann_segment_max_nodes", &q.ann_segment_max_nodes),
           Key("ann_staged_ingest_min_batch", &q.ann_staged_ingest_min_batch),
           Key("ann_quantize_segments", &q.ann_quantize_segments),
           Key("ann_segment_routing", &q.ann_segment_routing),
           Key("ann_diversified_pruning", &q.ann_diversified_pruning),
           Key("ann_metric_warmup", &q.ann_metric_warmup),
           Key("ann_eval_sample_rate", &q.ann_eval_sample_rate), Key("ann_adaptive", &q.ann_adaptive),
           Key("ann_min_candidates", &q.ann_min_candidates), Key("ann_max_probe", &q.ann_max_probe)}),
      Section("grpc", {Key("enabled", &c.grpc.enabled), Key("port", &c.grpc.port)}),
      Section("cluster",
              {Key("topology_path", &cl.topology_path), Key("node_id", &cl.node_id),
               Key("members", &cl.members), Key("state_dir", &cl.state_dir),
               Key("replication_mode", &cl.replication_mode),
               Key("replication_queue_size", &cl.queue_size), Key("write_quorum", &cl.write_quorum),
               Key("replication_log_path", &cl.replication_log_path),
               Key("fence_path", &cl.fence_path), Key("heartbeat_interval", &cl.heartbeat_interval),
               Key("election_timeout", &cl.election_timeout)}),
      Section(
          "security",
          {Key("profile", &sec.profile),
           Section("auth", {Key("enabled", &sec.auth.enabled), Key("api_key", &sec.auth.api_key),
                            Key("grpc_enabled", &sec.auth.grpc_enabled)}),
           Section("transport", {Key("tls_enabled", &sec.transport.tls_enabled),
                                 Key("cert_file", &sec.transport.cert_file),
                                 Key("key_file", &sec.transport.key_file),
                                 Key("client_ca_file", &sec.transport.client_ca_file)}),
           Section("proxy", {Key("trust_forwarded_for", &sec.proxy.trust_forwarded_for),
                             Key("trusted_proxies", &sec.proxy.trusted_proxies)}),
           Section("storage", {Key("strict_file_permissions", &sec.storage.strict_file_permissions),
                               Key("dir_mode", &sec.storage.dir_mode),
                               Key("file_mode", &sec.storage.file_mode)})}),
      Section("admin",
              {Key("enabled", &c.admin.enabled),
               Section("kubernetes", {Key("enabled", &c.admin.kubernetes.enabled),
                                      Key("namespace", &c.admin.kubernetes.namespace_name),
                                      Key("cluster_name", &c.admin.kubernetes.cluster_name)})}),
      Section("metering",
              {Key("enabled", &m.enabled), Key("endpoint", &m.endpoint),
               Key("outbox_path", &m.outbox_path), Key("client_cert_file", &m.client_cert_file),
               Key("client_key_file", &m.client_key_file), Key("server_ca_file", &m.server_ca_file),
               Key("window", &m.window), Key("retry_min", &m.retry_min),
               Key("retry_max", &m.retry_max), Key("max_pending_batches", &m.max_pending),
               Key("max_delivery_batch", &m.max_delivery_batch)}),
  };
}

// A plain (unquoted, untagged) scalar: only those can be booleans or numbers.
bool IsPlain(const YAML::Node& n) { return n.Tag() == "?"; }

// YAML booleans as the reference decoder accepts them for a boolean setting:
// the YAML 1.2 words plus the YAML 1.1 yes/no/on/off forms.
std::optional<bool> ParseYAMLBool(const std::string& s) {
  static const char* const kTrue[] = {"true", "True", "TRUE", "y",  "Y", "yes",
                                      "Yes",  "YES",  "on",   "On", "ON"};
  static const char* const kFalse[] = {"false", "False", "FALSE", "n",   "N",  "no",
                                       "No",    "NO",    "off",   "Off", "OFF"};
  for (const char* w : kTrue) {
    if (s == w) return true;
  }
  for (const char* w : kFalse) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// A YAML integer: optional sign, then decimal, or "0x", "0o", "0b" or a
// leading "0" (octal) as Go's base-0 integer syntax; "_" separators allowed.
// Returns the sign and magnitude; nullopt when it is not an integer or the
// magnitude does not fit 64 bits.
struct IntText {
  bool negative = false;
  uint64_t magnitude = 0;
};

std::optional<IntText> ParseYAMLInt(std::string s) {
  std::erase(s, '_');
  IntText out;
  std::string_view v = s;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    out.negative = v.front() == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'o' || v[1] == 'O')) {
    base = 8;
    v.remove_prefix(2);
  } else if (v.size() > 2 && v[0] == '0' && (v[1] == 'b' || v[1] == 'B')) {
    base = 2;
    v.remove_prefix(2);
  } else if (v.size() > 1 && v[0] == '0') {
    base = 8;
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(digit);
    const uint64_t b = static_cast<uint64_t>(base);
    if (out.magnitude > (UINT64_MAX - d) / b) return std::nullopt;
    out.magnitude = out.magnitude * b + d;
  }
  return out;
}

class Decoder {
 public:
  Error error() const { return err_; }

  // Decodes a mapping node into the fields; a null node leaves them all.
  void Mapping(const YAML::Node& node, const std::vector<Field>& fields, const std::string& path) {
    if (!err_.ok() || node.IsNull()) return;
    if (!node.IsMap()) {
      Fail(node, path.empty() ? "the document" : path, "a mapping");
      return;
    }
    std::set<std::string> seen;
    for (const auto& entry : node) {
      if (!err_.ok()) return;
      if (!entry.first.IsScalar()) continue;  // no setting has such a key
      const std::string key = entry.first.Scalar();
      const std::string key_path = path.empty() ? key : path + "." + key;
      if (!seen.insert(key).second) {
        FailText(entry.first, fmt::format("{}: key given more than once", key_path));
        return;
      }
      for (const Field& field : fields) {
        if (key != field.key) continue;
        if (std::holds_alternative<std::monostate>(field.leaf)) {
          Mapping(entry.second, field.children, key_path);
        } else {
          Value(entry.second, field.leaf, key_path);
        }
        break;
      }
    }
  }

 private:
  void Value(const YAML::Node& n, const Leaf& leaf, const std::string& path) {
    if (auto* list = std::get_if<std::vector<std::string>*>(&leaf)) {
      DecodeList(n, **list, path);
      return;
    }
    if (n.IsNull()) return;  // a null value keeps the setting
    if (!n.IsScalar()) {
      Fail(n, path, KindName(leaf));
      return;
    }
    const std::string& text = n.Scalar();
    if (auto* s = std::get_if<std::string*>(&leaf)) {
      **s = text;
    } else if (auto* b = std::get_if<bool*>(&leaf)) {
      std::optional<bool> v = IsPlain(n) ? ParseYAMLBool(text) : std::nullopt;
      if (!v) return Fail(n, path, "a boolean");
      **b = *v;
    } else if (auto* i = std::get_if<int64_t*>(&leaf)) {
      std::optional<IntText> v = IsPlain(n) ? ParseYAMLInt(text) : std::nullopt;
      if (!v) return Fail(n, path, "an integer");
      const uint64_t limit = v->negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
      if (v->magnitude > limit) return Fail(n, path, "a 64-bit integer");
      **i =
          v->negative ? static_cast<int64_t>(0 - v->magnitude) : static_cast<int64_t>(v->magnitude);
    } else if (auto* u = std::get_if<uint64_t*>(&leaf)) {
      std::optional<IntText> v = IsPlain(n) ? ParseYAMLInt(text) : std::nullopt;
      if (!v || (v->negative && v->magnitude != 0)) {
        return Fail(n, path, "an unsigned integer");
      }
      **u = v->magnitude;
    }
  }

  // A sequence replaces the whole list; null empties it.
  void DecodeList(const YAML::Node& n, std::vector<std::string>& list, const std::string& path) {
    if (n.IsNull()) {
      list.clear();
      return;
    }
    if (!n.IsSequence()) return Fail(n, path, "a list");
    std::vector<std::string> items;
    for (const auto& item : n) {
      if (item.IsNull()) {
        items.emplace_back();
      } else if (item.IsScalar()) {
        items.push_back(item.Scalar());
      } else {
        return Fail(item, path, "a list of texts");
      }
    }
    list = std::move(items);
  }

  static const char* KindName(const Leaf& leaf) {
    if (std::holds_alternative<bool*>(leaf)) return "a boolean";
    if (std::holds_alternative<int64_t*>(leaf)) return "an integer";
    if (std::holds_alternative<uint64_t*>(leaf)) return "an unsigned integer";
    return "a text";
  }

  static const char* Shape(const YAML::Node& n) {
    if (n.IsMap()) return "a mapping";
    if (n.IsSequence()) return "a list";
    return "a scalar";
  }

  void Fail(const YAML::Node& n, const std::string& path, const char* want) {
    std::string got = Shape(n);
    if (n.IsScalar()) got = fmt::format("\"{}\"", n.Scalar());
    FailText(n, fmt::format("{}: cannot use {} as {}", path, got, want));
  }

  void FailText(const YAML::Node& n, const std::string& what) {
    if (!err_.ok()) return;
    const YAML::Mark mark = n.Mark();
    std::string where;
    if (!mark.is_null())
      where = fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
    err_ = WrapText(ErrDecode, fmt::format("decode config: {}{}", where, what));
  }

  Error err_;
};

}  // namespace

Error DecodeYAML(std::string_view text, Config& cfg) {
  try {
    const YAML::Node root = YAML::Load(std::string(text));
    Decoder decoder;
    decoder.Mapping(root, ConfigFields(cfg), "");
    return decoder.error();
  } catch (const YAML::Exception& e) {
    std::string where;
    if (!e.mark.is_null()) {
      where = fmt::format("line {}, column {}: ", e.mark.line + 1, e.mark.column + 1);
    }
    return WrapText(ErrDecode, fmt::format("decode config: yaml: {}{}", where, e.msg));
  } catch (const std::exception& e) {
    return WrapText(ErrDecode, fmt::format("decode config: yaml: {}", e.what()));
  }
}

}  // namespace brindlow::config
