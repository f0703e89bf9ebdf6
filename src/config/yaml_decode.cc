// Decoding the YAML configuration file into a Config that already holds the
// defaults. yaml-cpp reports problems by throwing; every exception stops at
// decodeYAML and comes out as the one ErrDecode.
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
  ServerConfig& s = c.Server;
  DatabaseConfig& d = c.Database;
  SearchConfig& q = c.Search;
  ClusterConfig& cl = c.Cluster;
  SecurityConfig& sec = c.Security;
  MeteringConfig& m = c.Metering;
  return {
      Section("server", {Key("protocol", &s.Protocol), Key("port", &s.Port),
                         Key("read_timeout", &s.ReadTimeout), Key("write_timeout", &s.WriteTimeout),
                         Key("api_key", &s.APIKey), Key("access_log", &s.AccessLog),
                         Key("audit_log_path", &s.AuditLogPath), Key("metrics_enabled", &s.Metrics),
                         Key("rate_limit_rps", &s.RateLimitRPS)}),
      Section("database",
              {Key("snapshot_path", &d.SnapshotPath), Key("wal_path", &d.WALPath),
               Key("snapshot_every", &d.SnapshotEvery), Key("vector_store", &d.VectorStore),
               Key("vector_path", &d.VectorPath),
               Key("location_index_capacity", &d.LocationIndexCapacity),
               Key("id_index_capacity", &d.IDIndexCapacity), Key("sync_every", &d.SyncEvery),
               Key("shard_count", &d.ShardCount), Key("shard_fanout_concurrency", &d.ShardFanout),
               Key("shard_routing", &d.ShardRouting), Key("shard_ids", &d.ShardIDs),
               Key("cache_enabled", &d.CacheEnabled), Key("cache_max_bytes", &d.CacheMaxBytes),
               Key("cache_max_items", &d.CacheMaxItems), Key("cache_ttl", &d.CacheTTL)}),
      Section("limits",
              {Key("max_body_bytes", &c.Limits.MaxBodyBytes),
               Key("max_vector_dim", &c.Limits.MaxVectorDim), Key("max_k", &c.Limits.MaxK)}),
      Section(
          "search",
          {Key("mode", &q.Mode), Key("ann_backend", &q.ANNBackend),
           Key("ivf_centroids", &q.IVFCentroids), Key("ivf_nprobe", &q.IVFNProbe),
           Key("ann_profile", &q.ANNProfile), Key("ann_m", &q.ANNM),
           Key("ann_ef_construction", &q.ANNEfConstruct), Key("ann_ef_search", &q.ANNEfSearch),
           Key("ann_segment_max_nodes", &q.ANNSegmentMaxNodes),
           Key("ann_staged_ingest_min_batch", &q.ANNStagedIngestMinBatch),
           Key("ann_quantize_segments", &q.ANNQuantizeSegments),
           Key("ann_segment_routing", &q.ANNSegmentRouting),
           Key("ann_diversified_pruning", &q.ANNDiversifiedPruning),
           Key("ann_metric_warmup", &q.ANNMetricWarmup),
           Key("ann_eval_sample_rate", &q.ANNEvalSampleRate), Key("ann_adaptive", &q.ANNAdaptive),
           Key("ann_min_candidates", &q.ANNMinCandidates), Key("ann_max_probe", &q.ANNMaxProbe)}),
      Section("grpc", {Key("enabled", &c.GRPC.Enabled), Key("port", &c.GRPC.Port)}),
      Section("cluster",
              {Key("topology_path", &cl.TopologyPath), Key("node_id", &cl.NodeID),
               Key("members", &cl.Members), Key("state_dir", &cl.StateDir),
               Key("replication_mode", &cl.ReplicationMode),
               Key("replication_queue_size", &cl.QueueSize), Key("write_quorum", &cl.WriteQuorum),
               Key("replication_log_path", &cl.ReplicationLogPath),
               Key("fence_path", &cl.FencePath), Key("heartbeat_interval", &cl.HeartbeatInterval),
               Key("election_timeout", &cl.ElectionTimeout)}),
      Section(
          "security",
          {Key("profile", &sec.Profile),
           Section("auth", {Key("enabled", &sec.Auth.Enabled), Key("api_key", &sec.Auth.APIKey),
                            Key("grpc_enabled", &sec.Auth.GRPCEnabled)}),
           Section("transport", {Key("tls_enabled", &sec.Transport.TLSEnabled),
                                 Key("cert_file", &sec.Transport.CertFile),
                                 Key("key_file", &sec.Transport.KeyFile),
                                 Key("client_ca_file", &sec.Transport.ClientCAFile)}),
           Section("proxy", {Key("trust_forwarded_for", &sec.Proxy.TrustForwardedFor),
                             Key("trusted_proxies", &sec.Proxy.TrustedProxies)}),
           Section("storage", {Key("strict_file_permissions", &sec.Storage.StrictFilePermissions),
                               Key("dir_mode", &sec.Storage.DirMode),
                               Key("file_mode", &sec.Storage.FileMode)})}),
      Section("admin",
              {Key("enabled", &c.Admin.Enabled),
               Section("kubernetes", {Key("enabled", &c.Admin.Kubernetes.Enabled),
                                      Key("namespace", &c.Admin.Kubernetes.Namespace),
                                      Key("cluster_name", &c.Admin.Kubernetes.ClusterName)})}),
      Section("metering",
              {Key("enabled", &m.Enabled), Key("endpoint", &m.Endpoint),
               Key("outbox_path", &m.OutboxPath), Key("client_cert_file", &m.ClientCertFile),
               Key("client_key_file", &m.ClientKeyFile), Key("server_ca_file", &m.ServerCAFile),
               Key("window", &m.Window), Key("retry_min", &m.RetryMin),
               Key("retry_max", &m.RetryMax), Key("max_pending_batches", &m.MaxPending),
               Key("max_delivery_batch", &m.MaxDeliveryBatch)}),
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
    if (err_ || node.IsNull()) return;
    if (!node.IsMap()) {
      Fail(node, path.empty() ? "the document" : path, "a mapping");
      return;
    }
    std::set<std::string> seen;
    for (const auto& entry : node) {
      if (err_) return;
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
    if (err_) return;
    const YAML::Mark mark = n.Mark();
    std::string where;
    if (!mark.is_null())
      where = fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
    err_ = WrapText(ErrDecode, fmt::format("decode config: {}{}", where, what));
  }

  Error err_;
};

}  // namespace

Error decodeYAML(std::string_view text, Config& cfg) {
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
