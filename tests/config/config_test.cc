#include "config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "config/internal.h"

namespace brindlow::config {
namespace {

namespace fs = std::filesystem;

Env MapEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const Env kNoEnv = MapEnv({});

// A scratch directory per test, removed afterwards.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("brindlow-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& text, const std::string& name = "config.yaml") {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }

  Config MustLoad(const std::string& yaml, const Env& env = kNoEnv) {
    Result<Config> r = Load(Write(yaml), env);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : Config{};
  }

  fs::path dir_;
};

// The configuration a server gets with no file and no environment.
Config LoadedDefaults() {
  Config c = defaultConfig();
  applyDerivedSettings(c);
  return c;
}

TEST(DefaultConfigTest, EveryDefault) {
  const Config c = LoadedDefaults();
  EXPECT_EQ(c.Server.Protocol, "http");
  EXPECT_EQ(c.Server.Port, "19190");
  EXPECT_EQ(c.Server.ReadTimeout, "10s");
  EXPECT_EQ(c.Server.WriteTimeout, "10s");
  EXPECT_EQ(c.Server.APIKey, "");
  EXPECT_FALSE(c.Server.AccessLog);
  EXPECT_EQ(c.Server.AuditLogPath, "");
  EXPECT_TRUE(c.Server.Metrics);
  EXPECT_EQ(c.Server.RateLimitRPS, 100);

  EXPECT_EQ(c.Database.SnapshotPath, "./data/snapshot.json");
  EXPECT_EQ(c.Database.WALPath, "./data/wal.log");
  EXPECT_EQ(c.Database.SnapshotEvery, 25);
  EXPECT_EQ(c.Database.VectorStore, "memory");
  EXPECT_EQ(c.Database.VectorPath, "./data/vectors");
  EXPECT_EQ(c.Database.LocationIndexCapacity, 0u);
  EXPECT_EQ(c.Database.IDIndexCapacity, 0u);
  EXPECT_EQ(c.Database.SyncEvery, 1);
  EXPECT_EQ(c.Database.ShardCount, 1);
  EXPECT_EQ(c.Database.ShardFanout, 1);
  EXPECT_EQ(c.Database.ShardRouting, "modulo-v1");
  EXPECT_TRUE(c.Database.ShardIDs.empty());
  EXPECT_FALSE(c.Database.CacheEnabled);
  EXPECT_EQ(c.Database.CacheMaxBytes, 8388608);
  EXPECT_EQ(c.Database.CacheMaxItems, 1024);
  EXPECT_EQ(c.Database.CacheTTL, "15m");

  EXPECT_EQ(c.Limits.MaxBodyBytes, 1048576);
  EXPECT_EQ(c.Limits.MaxVectorDim, 4096);
  EXPECT_EQ(c.Limits.MaxK, 100);

  EXPECT_EQ(c.Search.Mode, "exact");
  EXPECT_EQ(c.Search.ANNBackend, "hnsw");
  EXPECT_EQ(c.Search.IVFCentroids, 64);
  EXPECT_EQ(c.Search.IVFNProbe, 4);
  EXPECT_EQ(c.Search.ANNProfile, "balanced");
  EXPECT_EQ(c.Search.ANNM, 16);
  EXPECT_EQ(c.Search.ANNEfConstruct, 64);
  EXPECT_EQ(c.Search.ANNEfSearch, 64);
  EXPECT_EQ(c.Search.ANNSegmentMaxNodes, 10000);
  EXPECT_EQ(c.Search.ANNStagedIngestMinBatch, 0);
  EXPECT_FALSE(c.Search.ANNQuantizeSegments);
  EXPECT_FALSE(c.Search.ANNSegmentRouting);
  EXPECT_FALSE(c.Search.ANNDiversifiedPruning);
  EXPECT_TRUE(c.Search.ANNMetricWarmup.empty());
  EXPECT_EQ(c.Search.ANNEvalSampleRate, 0);
  EXPECT_FALSE(c.Search.ANNAdaptive);
  EXPECT_EQ(c.Search.ANNMinCandidates, 0);
  EXPECT_EQ(c.Search.ANNMaxProbe, 0);

  EXPECT_FALSE(c.GRPC.Enabled);
  EXPECT_EQ(c.GRPC.Port, "19191");

  EXPECT_EQ(c.Cluster.TopologyPath, "");
  EXPECT_EQ(c.Cluster.NodeID, "");
  EXPECT_TRUE(c.Cluster.Members.empty());
  EXPECT_EQ(c.Cluster.StateDir, "");
  EXPECT_EQ(c.Cluster.ReplicationMode, "async");
  EXPECT_EQ(c.Cluster.QueueSize, 1024);
  EXPECT_EQ(c.Cluster.WriteQuorum, 1);
  EXPECT_EQ(c.Cluster.ReplicationLogPath, "./data/replication");
  EXPECT_EQ(c.Cluster.FencePath, "./data/fencing");
  EXPECT_EQ(c.Cluster.HeartbeatInterval, "1s");
  EXPECT_EQ(c.Cluster.ElectionTimeout, "5s");

  EXPECT_EQ(c.Security.Profile, "development");
  EXPECT_FALSE(c.Security.Auth.Enabled);
  EXPECT_EQ(c.Security.Auth.APIKey, "");
  EXPECT_FALSE(c.Security.Auth.GRPCEnabled);
  EXPECT_EQ(c.Security.Transport, TransportConfig{});
  EXPECT_FALSE(c.Security.Proxy.TrustForwardedFor);
  EXPECT_TRUE(c.Security.Proxy.TrustedProxies.empty());
  EXPECT_FALSE(c.Security.Storage.StrictFilePermissions);
  EXPECT_EQ(c.Security.Storage.DirMode, "0755");
  EXPECT_EQ(c.Security.Storage.FileMode, "0644");

  EXPECT_FALSE(c.Admin.Enabled);
  EXPECT_FALSE(c.Admin.Kubernetes.Enabled);
  EXPECT_EQ(c.Admin.Kubernetes.Namespace, "default");
  EXPECT_EQ(c.Admin.Kubernetes.ClusterName, "");

  EXPECT_FALSE(c.Metering.Enabled);
  EXPECT_EQ(c.Metering.Endpoint, "");
  EXPECT_EQ(c.Metering.OutboxPath, "");
  EXPECT_EQ(c.Metering.ClientCertFile, "");
  EXPECT_EQ(c.Metering.ClientKeyFile, "");
  EXPECT_EQ(c.Metering.ServerCAFile, "");
  EXPECT_EQ(c.Metering.Window, "1m");
  EXPECT_EQ(c.Metering.RetryMin, "1s");
  EXPECT_EQ(c.Metering.RetryMax, "30s");
  EXPECT_EQ(c.Metering.MaxPending, 4096);
  EXPECT_EQ(c.Metering.MaxDeliveryBatch, 100);
}

TEST(DefaultConfigTest, DerivedFieldsStartUnset) {
  const Config c = defaultConfig();
  EXPECT_EQ(c.Search.ANNBackend, "");
  EXPECT_EQ(c.Search.IVFCentroids, 0);
  EXPECT_EQ(c.Search.IVFNProbe, 0);
  EXPECT_EQ(c.Search.ANNM, 0);
  EXPECT_EQ(c.Search.ANNEfConstruct, 0);
  EXPECT_EQ(c.Search.ANNEfSearch, 0);
  EXPECT_EQ(c.Search.ANNSegmentMaxNodes, 10000);
}

// --- Loading: file presence and layer order ---

TEST_F(ConfigFileTest, MissingUnreadableOrEmptyFileMeansDefaults) {
  const Config want = LoadedDefaults();

  Result<Config> missing = Load((dir_ / "absent.yaml").string(), kNoEnv);
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(*missing, want);

  Result<Config> directory = Load(dir_.string(), kNoEnv);
  ASSERT_TRUE(directory.ok()) << directory.error().message();
  EXPECT_EQ(*directory, want);

  EXPECT_EQ(MustLoad(""), want);
  EXPECT_EQ(MustLoad("# only a comment\n\n"), want);
  EXPECT_EQ(MustLoad("---\n"), want);

  // No permission: only meaningful when not running as root.
  if (::geteuid() != 0) {
    const std::string locked = Write("server:\n  port: \"1\"\n", "locked.yaml");
    ::chmod(locked.c_str(), 0);
    Result<Config> r = Load(locked, kNoEnv);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, want);
  }
}

TEST_F(ConfigFileTest, LayersOverrideInOrder) {
  const std::string yaml = R"(
server:
  port: "8000"
  protocol: grpc
  read_timeout: 3s
search:
  ann_profile: fast
  ann_ef_search: 50
database:
  shard_ids: [a, b]
)";
  // File over defaults.
  Config file_only = MustLoad(yaml);
  EXPECT_EQ(file_only.Server.Port, "8000");
  EXPECT_EQ(file_only.Server.ReadTimeout, "3s");
  EXPECT_EQ(file_only.Server.WriteTimeout, "10s");  // untouched default
  EXPECT_EQ(file_only.Database.ShardIDs, (std::vector<std::string>{"a", "b"}));

  // Environment over the file, derived settings over both.
  Config c = MustLoad(yaml, MapEnv({{"VECTOR_DB_PORT", "9000"},
                                    {"VECTOR_DB_GRPC_ENABLED", "false"},
                                    {"VECTOR_DB_SHARD_IDS", "x"},
                                    {"VECTOR_DB_WRITE_TIMEOUT", " 4s "}}));
  EXPECT_EQ(c.Server.Port, "9000");
  EXPECT_EQ(c.Server.ReadTimeout, "3s");
  EXPECT_EQ(c.Server.WriteTimeout, "4s");
  EXPECT_EQ(c.Database.ShardIDs, (std::vector<std::string>{"x"}));
  EXPECT_EQ(c.Server.Protocol, "grpc");
  EXPECT_TRUE(c.GRPC.Enabled);  // follows the protocol, not the variable
  // The profile's ef fills only what neither file nor environment set.
  EXPECT_EQ(c.Search.ANNM, 8);
  EXPECT_EQ(c.Search.ANNEfConstruct, 32);
  EXPECT_EQ(c.Search.ANNEfSearch, 50);
}

TEST_F(ConfigFileTest, UnusableEnvironmentValuesKeepTheFileValue) {
  const std::string yaml =
      "limits:\n  max_k: 5\ngrpc:\n  enabled: true\ndatabase:\n  vector_path: /v\n";
  Config c = MustLoad(yaml, MapEnv({{"VECTOR_DB_MAX_K", "0"},
                                    {"VECTOR_DB_VECTOR_PATH", "   "},
                                    {"VECTOR_DB_ACCESS_LOG", "yes"}}));
  EXPECT_EQ(c.Limits.MaxK, 5);
  EXPECT_EQ(c.Database.VectorPath, "/v");
  EXPECT_FALSE(c.Server.AccessLog);
  EXPECT_FALSE(c.GRPC.Enabled);  // the file's flag gives way to the protocol "http"
}

TEST_F(ConfigFileTest, EnvironmentAppliesWhenFileIsMissing) {
  Result<Config> r = Load((dir_ / "absent.yaml").string(), MapEnv({{"VECTOR_DB_MAX_K", "7"}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Limits.MaxK, 7);
}

// --- YAML decoding ---

TEST_F(ConfigFileTest, DecodesEveryKindAndSection) {
  const Config c = MustLoad(R"(
server:
  port: 8080            # a number is fine for a text key
  access_log: yes
  metrics_enabled: off
  rate_limit_rps: -5
database:
  location_index_capacity: 18446744073709551615
  cache_max_bytes: 0x10
  snapshot_every: 1_000
search:
  ann_metric_warmup: [cosine, l2]
  ann_quantize_segments: True
grpc:
  port: "7000"
cluster:
  members:
    - node-a
    - node-b
  replication_mode: STRONG
security:
  auth:
    grpc_enabled: true
  storage:
    dir_mode: "0750"
admin:
  kubernetes:
    namespace: vectors
metering:
  max_delivery_batch: 9
)");
  EXPECT_EQ(c.Server.Port, "8080");
  EXPECT_TRUE(c.Server.AccessLog);
  EXPECT_FALSE(c.Server.Metrics);
  EXPECT_EQ(c.Server.RateLimitRPS, -5);
  EXPECT_EQ(c.Database.LocationIndexCapacity, UINT64_MAX);
  EXPECT_EQ(c.Database.CacheMaxBytes, 16);
  EXPECT_EQ(c.Database.SnapshotEvery, 1000);
  EXPECT_EQ(c.Search.ANNMetricWarmup, (std::vector<std::string>{"cosine", "l2"}));
  EXPECT_TRUE(c.Search.ANNQuantizeSegments);
  EXPECT_EQ(c.GRPC.Port, "7000");
  EXPECT_EQ(c.Cluster.Members, (std::vector<std::string>{"node-a", "node-b"}));
  EXPECT_EQ(c.Cluster.ReplicationMode, "STRONG");  // normalised later, by the options
  EXPECT_EQ(c.Security.Storage.DirMode, "0750");
  EXPECT_EQ(c.Security.Storage.FileMode, "0644");
  EXPECT_EQ(c.Admin.Kubernetes.Namespace, "vectors");
  EXPECT_EQ(c.Metering.MaxDeliveryBatch, 9);
}

TEST_F(ConfigFileTest, SectionsMergeKeyByKeyAndUnknownKeysAreIgnored) {
  const Config c = MustLoad(R"(
server:
  port: "1"
  no_such_key: {deep: [1, 2]}
security:
  transport:
    tls_enabled: true
  unknown_block:
    anything: 1
unknown_section: 42
database:
)");
  Config want = LoadedDefaults();
  want.Server.Port = "1";
  want.Security.Transport.TLSEnabled = true;
  EXPECT_EQ(c, want);
}

TEST_F(ConfigFileTest, ListsReplaceAndNullValuesKeep) {
  Config base = defaultConfig();
  base.Database.ShardIDs = {"default-1", "default-2"};
  base.Security.Proxy.TrustedProxies = {"10.0.0.0/8"};
  base.Cluster.Members = {"m"};

  Config c = base;
  ASSERT_FALSE(decodeYAML(R"(
database:
  shard_ids: [only]
  vector_path: ~
security:
  proxy:
    trusted_proxies: []
cluster:
  members:
)",
                          c));
  EXPECT_EQ(c.Database.ShardIDs, (std::vector<std::string>{"only"}));
  EXPECT_EQ(c.Database.VectorPath, "./data/vectors");  // null keeps the value
  EXPECT_TRUE(c.Security.Proxy.TrustedProxies.empty());
  EXPECT_TRUE(c.Cluster.Members.empty());  // null empties a list
}

TEST_F(ConfigFileTest, DecodeErrors) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* in_message;
  };
  const Case cases[] = {
      {"malformed", "server: [unclosed\n", "yaml:"},
      {"bad indentation", "server:\n  port: 1\n bad: 2\n", "yaml:"},
      {"int from word", "server:\n  rate_limit_rps: many\n", "server.rate_limit_rps"},
      {"int from quoted", "limits:\n  max_k: \"10\"\n", "limits.max_k"},
      {"int from float", "limits:\n  max_k: 1.5\n", "limits.max_k"},
      {"int overflow", "limits:\n  max_body_bytes: 9223372036854775808\n", "limits.max_body_bytes"},
      {"uint negative", "database:\n  id_index_capacity: -1\n", "database.id_index_capacity"},
      {"bool from word", "server:\n  access_log: sometimes\n", "server.access_log"},
      {"bool from quoted", "server:\n  access_log: \"true\"\n", "server.access_log"},
      {"bool from number", "admin:\n  enabled: 1\n", "admin.enabled"},
      {"text from mapping", "server:\n  port: {a: 1}\n", "server.port"},
      {"text from list", "database:\n  wal_path: [a]\n", "database.wal_path"},
      {"list from scalar", "database:\n  shard_ids: a,b\n", "database.shard_ids"},
      {"list of mappings", "cluster:\n  members:\n    - {a: 1}\n", "cluster.members"},
      {"section from scalar", "server: fast\n", "server"},
      {"nested section from list", "security:\n  auth: [1]\n", "security.auth"},
      {"document is a list", "- a\n- b\n", "document"},
      {"document is a scalar", "just words\n", "document"},
      {"duplicate key", "server:\n  port: \"1\"\n  port: \"2\"\n", "more than once"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> r = Load(Write(c.yaml), kNoEnv);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(ErrDecode)) << r.error().message();
    EXPECT_NE(r.error().message().find(c.in_message), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().rfind("decode config: ", 0), 0u) << r.error().message();
  }
}

TEST_F(ConfigFileTest, DecodeErrorNamesTheLine) {
  Result<Config> r = Load(Write("server:\n  port: \"1\"\n  metrics_enabled: maybe\n"), kNoEnv);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("line 3"), std::string::npos) << r.error().message();
}

// --- Derived settings ---

TEST(DerivedSettingsTest, Protocol) {
  struct Case {
    const char* protocol;
    bool grpc_flag_in;
    const char* want;
  };
  const Case cases[] = {
      {"  GRPC ", false, "grpc"}, {"grpc", false, "grpc"},     {"http", true, "http"},
      {"", false, "http"},        {"websocket", true, "http"}, {"g rpc", false, "http"},
  };
  for (const Case& c : cases) {
    Config cfg = defaultConfig();
    cfg.Server.Protocol = c.protocol;
    cfg.GRPC.Enabled = c.grpc_flag_in;
    applyDerivedSettings(cfg);
    EXPECT_EQ(cfg.Server.Protocol, c.want) << c.protocol;
    EXPECT_EQ(cfg.GRPC.Enabled, std::string(c.want) == "grpc") << c.protocol;
  }
}

TEST(DerivedSettingsTest, ANNProfiles) {
  struct Case {
    const char* name;
    const char* backend;
    const char* profile;
    int64_t m, ef_construct, ef_search, min_candidates;
    bool adaptive;
    const char* want_backend;
    const char* want_profile;
    int64_t want_m, want_efc, want_efs, want_min_candidates;
    bool want_adaptive;
  };
  const Case cases[] = {
      {"custom is balanced", "", "custom", 0, 0, 0, 0, false,  //
       "hnsw", "balanced", 16, 64, 64, 0, false},
      {"upper-case quality", "", " QUALITY ", 0, 0, 0, 0, false,  //
       "hnsw", "quality", 24, 96, 96, 0, false},
      {"explicit M kept", "", "fast", 40, 0, 0, 0, false,  //
       "hnsw", "fast", 40, 32, 32, 0, false},
      {"each parameter by itself", "", "fast", 0, 0, 77, 0, false,  //
       "hnsw", "fast", 8, 32, 77, 0, false},
      {"IVF upper case", " IVF ", "fast", 0, 0, 0, 0, false,  //
       "ivf", "fast", 8, 32, 32, 0, false},
      {"unknown backend", "faiss", "balanced", 0, 0, 0, 0, false,  //
       "hnsw", "balanced", 16, 64, 64, 0, false},
      {"ivf balanced adapts", "ivf", "balanced", 0, 0, 0, 0, false,  //
       "ivf", "balanced", 16, 64, 64, 500, true},
      {"ivf quality adapts", "ivf", "quality", 0, 0, 0, -3, false,  //
       "ivf", "quality", 24, 96, 96, 2000, true},
      {"ivf keeps set candidates", "ivf", "balanced", 0, 0, 0, 50, false,  //
       "ivf", "balanced", 16, 64, 64, 50, true},
      {"ivf already adaptive", "ivf", "quality", 0, 0, 0, 0, true,  //
       "ivf", "quality", 24, 96, 96, 0, true},
      {"hnsw never adapts", "hnsw", "quality", 0, 0, 0, 0, false,  //
       "hnsw", "quality", 24, 96, 96, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = defaultConfig();
    cfg.Search.ANNBackend = c.backend;
    cfg.Search.ANNProfile = c.profile;
    cfg.Search.ANNM = c.m;
    cfg.Search.ANNEfConstruct = c.ef_construct;
    cfg.Search.ANNEfSearch = c.ef_search;
    cfg.Search.ANNMinCandidates = c.min_candidates;
    cfg.Search.ANNAdaptive = c.adaptive;
    applyANNProfileDefaults(cfg);
    EXPECT_EQ(cfg.Search.ANNBackend, c.want_backend);
    EXPECT_EQ(cfg.Search.ANNProfile, c.want_profile);
    EXPECT_EQ(cfg.Search.ANNM, c.want_m);
    EXPECT_EQ(cfg.Search.ANNEfConstruct, c.want_efc);
    EXPECT_EQ(cfg.Search.ANNEfSearch, c.want_efs);
    EXPECT_EQ(cfg.Search.ANNMinCandidates, c.want_min_candidates);
    EXPECT_EQ(cfg.Search.ANNAdaptive, c.want_adaptive);
  }
}

TEST(DerivedSettingsTest, ANNCountsBelowOneTakeDefaults) {
  Config cfg = defaultConfig();
  cfg.Search.IVFCentroids = -1;
  cfg.Search.IVFNProbe = 0;
  cfg.Search.ANNSegmentMaxNodes = -10;
  applyANNProfileDefaults(cfg);
  EXPECT_EQ(cfg.Search.IVFCentroids, 64);
  EXPECT_EQ(cfg.Search.IVFNProbe, 4);
  EXPECT_EQ(cfg.Search.ANNSegmentMaxNodes, 10000);
}

TEST(DerivedSettingsTest, SecurityProduction) {
  {
    SCOPED_TRACE("server key fills the auth key and turns auth on");
    Config cfg = defaultConfig();
    cfg.Security.Profile = "  Production ";
    cfg.Server.APIKey = " secret ";
    applySecurityDefaults(cfg);
    EXPECT_EQ(cfg.Security.Profile, "production");
    EXPECT_EQ(cfg.Security.Auth.APIKey, " secret ");  // copied unchanged
    EXPECT_TRUE(cfg.Security.Auth.Enabled);
    EXPECT_TRUE(cfg.Security.Auth.GRPCEnabled);
    EXPECT_TRUE(cfg.Security.Storage.StrictFilePermissions);
    EXPECT_EQ(cfg.Security.Storage.DirMode, "0700");
    EXPECT_EQ(cfg.Security.Storage.FileMode, "0600");
  }
  {
    SCOPED_TRACE("no key: auth stays as it was, gRPC auth follows it");
    Config cfg = defaultConfig();
    cfg.Security.Profile = "production";
    cfg.Security.Auth.GRPCEnabled = true;
    applySecurityDefaults(cfg);
    EXPECT_FALSE(cfg.Security.Auth.Enabled);
    EXPECT_FALSE(cfg.Security.Auth.GRPCEnabled);
  }
  {
    SCOPED_TRACE("own key wins over the server key");
    Config cfg = defaultConfig();
    cfg.Security.Profile = "production";
    cfg.Security.Auth.APIKey = "own";
    cfg.Server.APIKey = "server";
    applySecurityDefaults(cfg);
    EXPECT_EQ(cfg.Security.Auth.APIKey, "own");
  }
  {
    SCOPED_TRACE("forwarded-for needs trusted proxies");
    Config cfg = defaultConfig();
    cfg.Security.Profile = "production";
    cfg.Security.Proxy.TrustForwardedFor = true;
    applySecurityDefaults(cfg);
    EXPECT_FALSE(cfg.Security.Proxy.TrustForwardedFor);
    cfg.Security.Proxy.TrustForwardedFor = true;
    cfg.Security.Proxy.TrustedProxies = {"10.0.0.1"};
    applySecurityDefaults(cfg);
    EXPECT_TRUE(cfg.Security.Proxy.TrustForwardedFor);
  }
  struct ModeCase {
    const char* dir_in;
    const char* file_in;
    const char* dir_want;
    const char* file_want;
  };
  const ModeCase modes[] = {
      {"0755", "0644", "0700", "0600"},
      {"  ", "", "0700", "0600"},
      {"0750", "0640", "0750", "0640"},
      {" 0755", "0644 ", " 0755", "0644 "},  // only the exact defaults are tightened
  };
  for (const ModeCase& m : modes) {
    Config cfg = defaultConfig();
    cfg.Security.Profile = "production";
    cfg.Security.Storage.DirMode = m.dir_in;
    cfg.Security.Storage.FileMode = m.file_in;
    applySecurityDefaults(cfg);
    EXPECT_EQ(cfg.Security.Storage.DirMode, m.dir_want) << "'" << m.dir_in << "'";
    EXPECT_EQ(cfg.Security.Storage.FileMode, m.file_want) << "'" << m.file_in << "'";
  }
}

TEST(DerivedSettingsTest, SecurityDevelopment) {
  Config cfg = defaultConfig();
  cfg.Security.Profile = "staging";  // any other word is development
  cfg.Security.Auth.GRPCEnabled = true;
  cfg.Security.Proxy.TrustForwardedFor = true;
  cfg.Security.Storage.DirMode = " ";
  cfg.Security.Storage.FileMode = "0600";
  cfg.Server.APIKey = "k";
  applySecurityDefaults(cfg);
  EXPECT_EQ(cfg.Security.Profile, "development");
  EXPECT_FALSE(cfg.Security.Auth.Enabled);
  EXPECT_FALSE(cfg.Security.Auth.GRPCEnabled);
  EXPECT_EQ(cfg.Security.Auth.APIKey, "k");  // the fallback applies in both profiles
  EXPECT_TRUE(cfg.Security.Proxy.TrustForwardedFor);
  EXPECT_FALSE(cfg.Security.Storage.StrictFilePermissions);
  EXPECT_EQ(cfg.Security.Storage.DirMode, "0755");
  EXPECT_EQ(cfg.Security.Storage.FileMode, "0600");

  Config on = defaultConfig();
  on.Security.Auth.Enabled = true;
  on.Security.Auth.GRPCEnabled = true;
  applySecurityDefaults(on);
  EXPECT_TRUE(on.Security.Auth.GRPCEnabled);
}

// --- Refusing to start without a key ---

TEST_F(ConfigFileTest, AuthWithoutKeyRefusesToStart) {
  struct Case {
    const char* name;
    const char* yaml;
    std::map<std::string, std::string> env;
    bool ok;
  };
  const Case cases[] = {
      {"auth on, no key", "security:\n  auth:\n    enabled: true\n", {}, false},
      {"auth on, blank key",
       "security:\n  auth:\n    enabled: true\n    api_key: '  '\n",
       {},
       false},
      {"production, no key", "security:\n  profile: production\n", {}, false},
      {"production from env, no key", "", {{"VECTOR_DB_SECURITY_PROFILE", "PRODUCTION"}}, false},
      {"auth on from env, no key", "", {{"VECTOR_DB_SECURITY_AUTH_ENABLED", "true"}}, false},
      {"auth on, key from server",
       "server:\n  api_key: k\nsecurity:\n  auth:\n    enabled: true\n",
       {},
       true},
      {"production, key from env",
       "security:\n  profile: production\n",
       {{"VECTOR_DB_API_KEY", "k"}},
       true},
      {"development, auth off", "security:\n  auth:\n    grpc_enabled: true\n", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Config> r = Load(Write(c.yaml), MapEnv(c.env));
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().Is(ErrAPIKeyRequired));
      EXPECT_NE(r.error().message().find("security.auth.api_key"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace brindlow::config
