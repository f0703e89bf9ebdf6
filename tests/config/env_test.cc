// The environment overrides, one row per variable. Each row names the field
// the variable must write and its parse class; every class runs the same
// sequence of values against every variable of that class, and a separate
// check makes sure each variable writes its own field and no other.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "config/config.h"
#include "config/internal.h"

namespace brindlow::config {
namespace {

enum class Class { kText, kBool, kPositive, kNonNegative, kUnsigned, kList, kAdaptive, kMode };

std::string Render(const std::string& v) { return v; }
std::string Render(bool v) { return v ? "true" : "false"; }
std::string Render(int64_t v) { return std::to_string(v); }
std::string Render(uint64_t v) { return std::to_string(v); }
std::string Render(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "|" : "") + v[i];
  return out + "]";
}

using Getter = std::function<std::string(const Config&)>;

#define FIELD(expr) [](const Config& c) { return Render(c.expr); }

struct Row {
  const char* name;
  Class cls;
  Getter get;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"VECTOR_DB_METERING_ENABLED", Class::kBool, FIELD(Metering.Enabled)},
      {"VECTOR_DB_METERING_ENDPOINT", Class::kText, FIELD(Metering.Endpoint)},
      {"VECTOR_DB_METERING_OUTBOX_PATH", Class::kText, FIELD(Metering.OutboxPath)},
      {"VECTOR_DB_METERING_CLIENT_CERT_FILE", Class::kText, FIELD(Metering.ClientCertFile)},
      {"VECTOR_DB_METERING_CLIENT_KEY_FILE", Class::kText, FIELD(Metering.ClientKeyFile)},
      {"VECTOR_DB_METERING_SERVER_CA_FILE", Class::kText, FIELD(Metering.ServerCAFile)},
      {"VECTOR_DB_METERING_WINDOW", Class::kText, FIELD(Metering.Window)},
      {"VECTOR_DB_METERING_RETRY_MIN", Class::kText, FIELD(Metering.RetryMin)},
      {"VECTOR_DB_METERING_RETRY_MAX", Class::kText, FIELD(Metering.RetryMax)},
      {"VECTOR_DB_METERING_MAX_PENDING_BATCHES", Class::kPositive, FIELD(Metering.MaxPending)},
      {"VECTOR_DB_METERING_MAX_DELIVERY_BATCH", Class::kPositive, FIELD(Metering.MaxDeliveryBatch)},

      {"VECTOR_DB_ADMIN_ENABLED", Class::kBool, FIELD(Admin.Enabled)},
      {"VECTOR_DB_ADMIN_KUBERNETES_ENABLED", Class::kBool, FIELD(Admin.Kubernetes.Enabled)},
      {"VECTOR_DB_ADMIN_KUBERNETES_NAMESPACE", Class::kText, FIELD(Admin.Kubernetes.Namespace)},
      {"VECTOR_DB_ADMIN_KUBERNETES_CLUSTER_NAME", Class::kText,
       FIELD(Admin.Kubernetes.ClusterName)},

      {"VECTOR_DB_PROTOCOL", Class::kText, FIELD(Server.Protocol)},
      {"VECTOR_DB_PORT", Class::kText, FIELD(Server.Port)},
      {"VECTOR_DB_READ_TIMEOUT", Class::kText, FIELD(Server.ReadTimeout)},
      {"VECTOR_DB_WRITE_TIMEOUT", Class::kText, FIELD(Server.WriteTimeout)},
      {"VECTOR_DB_API_KEY", Class::kText, FIELD(Server.APIKey)},
      {"VECTOR_DB_ACCESS_LOG", Class::kBool, FIELD(Server.AccessLog)},
      {"VECTOR_DB_METRICS_ENABLED", Class::kBool, FIELD(Server.Metrics)},
      {"VECTOR_DB_RATE_LIMIT_RPS", Class::kNonNegative, FIELD(Server.RateLimitRPS)},

      {"VECTOR_DB_SNAPSHOT_PATH", Class::kText, FIELD(Database.SnapshotPath)},
      {"VECTOR_DB_WAL_PATH", Class::kText, FIELD(Database.WALPath)},
      {"VECTOR_DB_SNAPSHOT_EVERY", Class::kPositive, FIELD(Database.SnapshotEvery)},
      {"VECTOR_DB_VECTOR_STORE", Class::kText, FIELD(Database.VectorStore)},
      {"VECTOR_DB_VECTOR_PATH", Class::kText, FIELD(Database.VectorPath)},
      {"VECTOR_DB_LOCATION_INDEX_CAPACITY", Class::kUnsigned,
       FIELD(Database.LocationIndexCapacity)},
      {"VECTOR_DB_ID_INDEX_CAPACITY", Class::kUnsigned, FIELD(Database.IDIndexCapacity)},
      {"VECTOR_DB_SYNC_EVERY", Class::kPositive, FIELD(Database.SyncEvery)},
      {"VECTOR_DB_SHARD_COUNT", Class::kPositive, FIELD(Database.ShardCount)},
      {"VECTOR_DB_SHARD_FANOUT_CONCURRENCY", Class::kPositive, FIELD(Database.ShardFanout)},
      {"VECTOR_DB_SHARD_ROUTING", Class::kText, FIELD(Database.ShardRouting)},
      {"VECTOR_DB_SHARD_IDS", Class::kList, FIELD(Database.ShardIDs)},
      {"VECTOR_DB_CACHE_ENABLED", Class::kBool, FIELD(Database.CacheEnabled)},
      {"VECTOR_DB_CACHE_MAX_BYTES", Class::kPositive, FIELD(Database.CacheMaxBytes)},
      {"VECTOR_DB_CACHE_MAX_ITEMS", Class::kPositive, FIELD(Database.CacheMaxItems)},
      {"VECTOR_DB_CACHE_TTL", Class::kText, FIELD(Database.CacheTTL)},

      {"VECTOR_DB_MAX_BODY_BYTES", Class::kPositive, FIELD(Limits.MaxBodyBytes)},
      {"VECTOR_DB_MAX_VECTOR_DIM", Class::kPositive, FIELD(Limits.MaxVectorDim)},
      {"VECTOR_DB_MAX_K", Class::kPositive, FIELD(Limits.MaxK)},

      {"VECTOR_DB_SEARCH_MODE", Class::kText, FIELD(Search.Mode)},
      {"VECTOR_DB_ANN_PROFILE", Class::kText, FIELD(Search.ANNProfile)},
      {"VECTOR_DB_ANN_BACKEND", Class::kText, FIELD(Search.ANNBackend)},
      {"VECTOR_DB_ANN_QUANTIZE_SEGMENTS", Class::kBool, FIELD(Search.ANNQuantizeSegments)},
      {"VECTOR_DB_ANN_SEGMENT_ROUTING", Class::kBool, FIELD(Search.ANNSegmentRouting)},
      {"VECTOR_DB_ANN_DIVERSIFIED_PRUNING", Class::kBool, FIELD(Search.ANNDiversifiedPruning)},
      {"VECTOR_DB_ANN_METRIC_WARMUP", Class::kList, FIELD(Search.ANNMetricWarmup)},
      {"VECTOR_DB_IVF_CENTROIDS", Class::kPositive, FIELD(Search.IVFCentroids)},
      {"VECTOR_DB_IVF_NPROBE", Class::kPositive, FIELD(Search.IVFNProbe)},
      {"VECTOR_DB_ANN_M", Class::kPositive, FIELD(Search.ANNM)},
      {"VECTOR_DB_ANN_EF_CONSTRUCTION", Class::kPositive, FIELD(Search.ANNEfConstruct)},
      {"VECTOR_DB_ANN_EF_SEARCH", Class::kPositive, FIELD(Search.ANNEfSearch)},
      {"VECTOR_DB_ANN_SEGMENT_MAX_NODES", Class::kPositive, FIELD(Search.ANNSegmentMaxNodes)},
      {"VECTOR_DB_ANN_STAGED_INGEST_MIN_BATCH", Class::kNonNegative,
       FIELD(Search.ANNStagedIngestMinBatch)},
      {"VECTOR_DB_ANN_EVAL_SAMPLE_RATE", Class::kNonNegative, FIELD(Search.ANNEvalSampleRate)},
      {"VECTOR_DB_ANN_ADAPTIVE", Class::kAdaptive, FIELD(Search.ANNAdaptive)},
      {"VECTOR_DB_ANN_MIN_CANDIDATES", Class::kNonNegative, FIELD(Search.ANNMinCandidates)},
      {"VECTOR_DB_ANN_MAX_PROBE", Class::kNonNegative, FIELD(Search.ANNMaxProbe)},

      {"VECTOR_DB_GRPC_ENABLED", Class::kBool, FIELD(GRPC.Enabled)},
      {"VECTOR_DB_CLUSTER_TOPOLOGY_PATH", Class::kText, FIELD(Cluster.TopologyPath)},
      {"VECTOR_DB_CLUSTER_NODE_ID", Class::kText, FIELD(Cluster.NodeID)},
      {"VECTOR_DB_CLUSTER_MEMBERS", Class::kList, FIELD(Cluster.Members)},
      {"VECTOR_DB_CLUSTER_STATE_DIR", Class::kText, FIELD(Cluster.StateDir)},
      {"VECTOR_DB_CLUSTER_HEARTBEAT_INTERVAL", Class::kText, FIELD(Cluster.HeartbeatInterval)},
      {"VECTOR_DB_CLUSTER_ELECTION_TIMEOUT", Class::kText, FIELD(Cluster.ElectionTimeout)},
      {"VECTOR_DB_REPLICATION_MODE", Class::kMode, FIELD(Cluster.ReplicationMode)},
      {"VECTOR_DB_REPLICATION_QUEUE_SIZE", Class::kPositive, FIELD(Cluster.QueueSize)},
      {"VECTOR_DB_WRITE_QUORUM", Class::kPositive, FIELD(Cluster.WriteQuorum)},
      {"VECTOR_DB_GRPC_PORT", Class::kText, FIELD(GRPC.Port)},

      {"VECTOR_DB_SECURITY_PROFILE", Class::kText, FIELD(Security.Profile)},
      {"VECTOR_DB_SECURITY_AUTH_ENABLED", Class::kBool, FIELD(Security.Auth.Enabled)},
      {"VECTOR_DB_SECURITY_API_KEY", Class::kText, FIELD(Security.Auth.APIKey)},
      {"VECTOR_DB_SECURITY_GRPC_AUTH_ENABLED", Class::kBool, FIELD(Security.Auth.GRPCEnabled)},
      {"VECTOR_DB_TLS_ENABLED", Class::kBool, FIELD(Security.Transport.TLSEnabled)},
      {"VECTOR_DB_TLS_CERT_FILE", Class::kText, FIELD(Security.Transport.CertFile)},
      {"VECTOR_DB_TLS_KEY_FILE", Class::kText, FIELD(Security.Transport.KeyFile)},
      {"VECTOR_DB_TLS_CLIENT_CA_FILE", Class::kText, FIELD(Security.Transport.ClientCAFile)},
      {"VECTOR_DB_TRUST_FORWARDED_FOR", Class::kBool, FIELD(Security.Proxy.TrustForwardedFor)},
      {"VECTOR_DB_TRUSTED_PROXIES", Class::kList, FIELD(Security.Proxy.TrustedProxies)},
      {"VECTOR_DB_STRICT_FILE_PERMISSIONS", Class::kBool,
       FIELD(Security.Storage.StrictFilePermissions)},
      {"VECTOR_DB_STORAGE_DIR_MODE", Class::kText, FIELD(Security.Storage.DirMode)},
      {"VECTOR_DB_STORAGE_FILE_MODE", Class::kText, FIELD(Security.Storage.FileMode)},
  };
  return rows;
}

// The three settings no variable may touch.
const std::vector<Getter>& Untouchable() {
  static const std::vector<Getter> fields = {
      FIELD(Server.AuditLogPath), FIELD(Cluster.ReplicationLogPath), FIELD(Cluster.FencePath)};
  return fields;
}

#undef FIELD

// One value given to the variable and the field's rendering afterwards;
// nullptr means "unchanged from the step before".
struct Step {
  const char* value;
  const char* want;
};

std::vector<Step> StepsFor(Class cls) {
  switch (cls) {
    case Class::kText:
      return {{" value one ", "value one"}, {"\t", nullptr}, {"", nullptr},
              {"\n two\t", "two"},          {"  ", nullptr}, {"0", "0"}};
    case Class::kBool:
      return {{"true", "true"}, {"0", "false"},     {"T", "true"},        {"f", "false"},
              {"TRUE", "true"}, {"False", "false"}, {"True", "true"},     {"F", "false"},
              {"1", "true"},    {"FALSE", "false"}, {"t", "true"},        {"false", "false"},
              {" 1 ", "true"},  {"yes", nullptr},   {"off", nullptr},     {"tRuE", nullptr},
              {"2", nullptr},   {"   ", nullptr},   {" false ", "false"}, {"on", nullptr}};
    case Class::kPositive:
      return {{"42", "42"},
              {" +7 ", "7"},
              {"0", nullptr},
              {"-5", nullptr},
              {"12abc", nullptr},
              {"1_000", nullptr},
              {"0x10", nullptr},
              {"1.5", nullptr},
              {"9223372036854775808", nullptr},
              {"9223372036854775807", "9223372036854775807"},
              {"  ", nullptr},
              {"007", "7"}};
    case Class::kNonNegative:
      return {{"42", "42"},   {"0", "0"},       {"-1", nullptr},
              {"+5", "5"},    {"abc", nullptr}, {"-9223372036854775809", nullptr},
              {" ", nullptr}, {"-0", "0"}};
    case Class::kUnsigned:
      return {{"42", "42"},
              {"0", "0"},
              {"-1", nullptr},
              {"+3", nullptr},
              {"18446744073709551615", "18446744073709551615"},
              {"18446744073709551616", nullptr},
              {"x", nullptr},
              {" 9 ", "9"}};
    case Class::kList:
      return {{" a, b ,,c ", "[a|b|c]"},
              {"x", "[x]"},
              {"  ", nullptr},
              {",, ,", "[]"},
              {"one two", "[one two]"}};
    case Class::kAdaptive:
      return {{"Yes", "true"},  {"no", "false"}, {"TRUE", "true"}, {"off", "false"},
              {"1", "true"},    {"0", "false"},  {"yEs", "true"},  {"maybe", "false"},
              {"true", "true"}, {"  ", nullptr}, {" t ", "false"}};
    case Class::kMode:
      return {{"QUORUM", "quorum"},     {"bogus", nullptr}, {" Strong ", "strong"},
              {"Eventual", "eventual"}, {"sync", nullptr},  {"ASYNC", "async"},
              {"  ", nullptr}};
  }
  return {};
}

std::vector<std::string> Snapshot(const Config& c) {
  std::vector<std::string> out;
  for (const Row& r : Rows()) out.push_back(r.get(c));
  for (const Getter& g : Untouchable()) out.push_back(g(c));
  return out;
}

TEST(EnvOverridesTest, EightyFourDistinctVariables) {
  std::set<std::string> names;
  for (const Row& r : Rows()) names.insert(r.name);
  EXPECT_EQ(Rows().size(), 84u);
  EXPECT_EQ(names.size(), Rows().size());
}

TEST(EnvOverridesTest, EachVariableParsesByItsClass) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.name);
    Config cfg = defaultConfig();
    std::string want = row.get(cfg);
    for (const Step& step : StepsFor(row.cls)) {
      std::map<std::string, std::string> vars = {{row.name, step.value}};
      applyEnvOverrides(cfg, [&](const std::string& n) -> std::optional<std::string> {
        auto it = vars.find(n);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      });
      if (step.want != nullptr) want = step.want;
      EXPECT_EQ(row.get(cfg), want) << "value '" << step.value << "'";
    }
  }
}

TEST(EnvOverridesTest, EachVariableWritesOnlyItsOwnField) {
  const Config base = defaultConfig();
  const std::vector<std::string> before = Snapshot(base);
  for (size_t i = 0; i < Rows().size(); ++i) {
    const Row& row = Rows()[i];
    SCOPED_TRACE(row.name);
    const Step first = StepsFor(row.cls).front();
    Config cfg = base;
    applyEnvOverrides(cfg, [&](const std::string& n) -> std::optional<std::string> {
      if (n == row.name) return std::string(first.value);
      return std::nullopt;
    });
    const std::vector<std::string> after = Snapshot(cfg);
    for (size_t j = 0; j < after.size(); ++j) {
      if (j == i) continue;
      EXPECT_EQ(after[j], before[j]) << "field #" << j << " changed";
    }
  }
}

TEST(EnvOverridesTest, UnsetVariablesChangeNothing) {
  Config cfg = defaultConfig();
  cfg.Database.ShardIDs = {"from-file"};
  const Config before = cfg;
  applyEnvOverrides(cfg, [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(cfg, before);
}

TEST(EnvOverridesTest, ListReplacesTheFileList) {
  Config cfg = defaultConfig();
  cfg.Database.ShardIDs = {"a", "b"};
  applyEnvOverrides(cfg, [](const std::string& n) -> std::optional<std::string> {
    if (n == "VECTOR_DB_SHARD_IDS") return ",,";
    return std::nullopt;
  });
  EXPECT_TRUE(cfg.Database.ShardIDs.empty());
}

TEST(EnvOverridesTest, OverrideFromEnvEndsWithDerivedSettings) {
  Config cfg = defaultConfig();
  overrideFromEnv(cfg, [](const std::string& n) -> std::optional<std::string> {
    if (n == "VECTOR_DB_PROTOCOL") return " GRPC ";
    if (n == "VECTOR_DB_GRPC_ENABLED") return "false";
    if (n == "VECTOR_DB_ANN_PROFILE") return "Quality";
    if (n == "VECTOR_DB_SECURITY_PROFILE") return "production";
    if (n == "VECTOR_DB_API_KEY") return "k";
    return std::nullopt;
  });
  EXPECT_EQ(cfg.Server.Protocol, "grpc");
  EXPECT_TRUE(cfg.GRPC.Enabled);
  EXPECT_EQ(cfg.Search.ANNProfile, "quality");
  EXPECT_EQ(cfg.Search.ANNM, 24);
  EXPECT_TRUE(cfg.Security.Auth.Enabled);
  EXPECT_EQ(cfg.Security.Auth.APIKey, "k");
}

TEST(SplitCSVTest, TrimsAndDropsEmptyPieces) {
  EXPECT_EQ(splitCSV(""), std::vector<std::string>{});
  EXPECT_EQ(splitCSV(" , ,"), std::vector<std::string>{});
  EXPECT_EQ(splitCSV("a"), std::vector<std::string>{"a"});
  EXPECT_EQ(splitCSV(" l2 ,cosine,, inner_product "),
            (std::vector<std::string>{"l2", "cosine", "inner_product"}));
}

}  // namespace
}  // namespace brindlow::config
