#include "bootstrap/server_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/internal.h"

namespace brindlow {
namespace {

using namespace std::chrono_literals;
using api::ServerOptions;
using Strings = std::vector<std::string>;

api::ServerOptions Complete(ServerOptions o, std::vector<std::string>* warnings = nullptr) {
  return api::applyDefaults(std::move(o), [warnings](std::string_view line) {
    if (warnings != nullptr) warnings->emplace_back(line);
  });
}

// A configuration in which every setting differs from its default and from
// every other setting of its kind, so a field copied from the wrong key shows.
config::Config DistinctConfig() {
  config::Config c;
  c.Server = {"grpc", "1001", "11s", "12s", "server-key", true, "/audit.log", true, 13};
  c.Database.SnapshotPath = "/snap";
  c.Database.WALPath = "/wal";
  c.Database.SnapshotEvery = 21;
  c.Database.VectorStore = "segment";
  c.Database.VectorPath = "/vectors";
  c.Database.LocationIndexCapacity = 22;
  c.Database.IDIndexCapacity = 23;
  c.Database.SyncEvery = 24;
  c.Database.ShardCount = 25;
  c.Database.ShardFanout = 26;
  c.Database.ShardRouting = "rendezvous-v1";
  c.Database.ShardIDs = {"s1", "s2"};
  c.Database.CacheEnabled = true;
  c.Database.CacheMaxBytes = 27;
  c.Database.CacheMaxItems = 28;
  c.Database.CacheTTL = "29s";
  c.Limits = {31, 32, 33};
  c.Search.Mode = "ann";
  c.Search.ANNBackend = "ivf";
  c.Search.IVFCentroids = 41;
  c.Search.IVFNProbe = 42;
  c.Search.ANNProfile = "quality";
  c.Search.ANNM = 43;
  c.Search.ANNEfConstruct = 44;
  c.Search.ANNEfSearch = 45;
  c.Search.ANNSegmentMaxNodes = 46;
  c.Search.ANNStagedIngestMinBatch = 47;
  c.Search.ANNQuantizeSegments = true;
  c.Search.ANNSegmentRouting = true;
  c.Search.ANNDiversifiedPruning = true;
  c.Search.ANNMetricWarmup = {"l2", "cosine"};
  c.Search.ANNEvalSampleRate = 48;
  c.Search.ANNAdaptive = true;
  c.Search.ANNMinCandidates = 49;
  c.Search.ANNMaxProbe = 50;
  c.GRPC = {true, "1002"};
  c.Cluster.TopologyPath = "/topology";
  c.Cluster.NodeID = "node-1";
  c.Cluster.Members = {"m1", "m2", "m3"};
  c.Cluster.StateDir = "/state";
  c.Cluster.ReplicationMode = "quorum";
  c.Cluster.QueueSize = 51;
  c.Cluster.WriteQuorum = 52;
  c.Cluster.ReplicationLogPath = "/replication";
  c.Cluster.FencePath = "/fence";
  c.Cluster.HeartbeatInterval = "2s";
  c.Cluster.ElectionTimeout = "9s";
  c.Security.Profile = "production";
  c.Security.Auth = {true, "auth-key", true};
  c.Security.Transport = {true, "/cert.pem", "/key.pem", "/ca.pem"};
  c.Security.Proxy = {true, {"10.0.0.0/8"}};
  c.Security.Storage = {true, "0710", "0610"};
  c.Admin.Enabled = true;
  return c;
}

TEST(BootstrapTest, CopiesEverySettingFromItsKey) {
  const ServerOptions o = bootstrap::ServerOptions(DistinctConfig());
  EXPECT_EQ(o.Protocol, "grpc");
  EXPECT_EQ(o.Port, "1001");
  EXPECT_EQ(o.ReadTimeout, 11s);
  EXPECT_EQ(o.WriteTimeout, 12s);
  EXPECT_EQ(o.MaxBodyBytes, 31);
  EXPECT_EQ(o.MaxVectorDim, 32);
  EXPECT_EQ(o.MaxK, 33);
  EXPECT_EQ(o.SnapshotPath, "/snap");
  EXPECT_EQ(o.WALPath, "/wal");
  EXPECT_EQ(o.SnapshotEvery, 21);
  EXPECT_EQ(o.VectorStore, "segment");
  EXPECT_EQ(o.VectorPath, "/vectors");
  EXPECT_EQ(o.SyncEvery, 24);
  EXPECT_EQ(o.ShardCount, 25);
  EXPECT_EQ(o.ShardFanout, 26);
  EXPECT_EQ(o.ShardRouting, "rendezvous-v1");
  EXPECT_EQ(o.ShardIDs, (Strings{"s1", "s2"}));
  EXPECT_EQ(o.ClusterTopologyPath, "/topology");
  EXPECT_EQ(o.ReplicationMode, "quorum");
  EXPECT_EQ(o.ReplicationQueueSize, 51);
  EXPECT_EQ(o.ReplicationWriteQuorum, 52);
  EXPECT_EQ(o.ReplicationLogPath, "/replication");
  EXPECT_EQ(o.ReplicationFencePath, "/fence");
  EXPECT_EQ(o.ReplicationHeartbeatInterval, 2s);
  EXPECT_EQ(o.ReplicationElectionTimeout, 9s);
  EXPECT_EQ(o.ClusterNodeID, "node-1");
  EXPECT_EQ(o.ClusterMembers, (Strings{"m1", "m2", "m3"}));
  EXPECT_EQ(o.ClusterStateDir, "/state");
  EXPECT_EQ(o.APIKey, "server-key");
  EXPECT_TRUE(o.MetricsEnabled);
  EXPECT_FALSE(o.DisableRateLimit);
  EXPECT_EQ(o.RateLimitRPS, 13);
  EXPECT_EQ(o.SearchMode, "ann");
  EXPECT_EQ(o.ANNBackend, "ivf");
  EXPECT_EQ(o.IVFCentroids, 41);
  EXPECT_EQ(o.IVFNProbe, 42);
  EXPECT_EQ(o.ANNProfile, "quality");
  EXPECT_EQ(o.ANNM, 43);
  EXPECT_EQ(o.ANNEfConstruct, 44);
  EXPECT_EQ(o.ANNEfSearch, 45);
  EXPECT_EQ(o.ANNSegmentMaxNodes, 46);
  EXPECT_EQ(o.ANNStagedIngestMinBatch, 47);
  EXPECT_TRUE(o.ANNQuantizeSegments);
  EXPECT_TRUE(o.ANNSegmentRouting);
  EXPECT_TRUE(o.ANNDiversifiedPruning);
  EXPECT_EQ(o.ANNMetricWarmup, (Strings{"l2", "cosine"}));
  EXPECT_EQ(o.ANNEvalSampleRate, 48);
  EXPECT_TRUE(o.ANNAdaptive);
  EXPECT_EQ(o.ANNMinCandidates, 49);
  EXPECT_EQ(o.ANNMaxProbe, 50);
  EXPECT_TRUE(o.CacheEnabled);
  EXPECT_EQ(o.CacheMaxBytes, 27);
  EXPECT_EQ(o.CacheMaxItems, 28);
  EXPECT_EQ(o.CacheTTL, 29s);
  EXPECT_EQ(o.LocationIndexCapacity, 22u);
  EXPECT_EQ(o.IDIndexCapacity, 23u);
  EXPECT_TRUE(o.GRPCEnabled);
  EXPECT_EQ(o.GRPCPort, "1002");
  EXPECT_EQ(o.SecurityProfile, "production");
  EXPECT_TRUE(o.AuthEnabled);
  EXPECT_EQ(o.AuthAPIKey, "auth-key");
  EXPECT_TRUE(o.GRPCAuthEnabled);
  EXPECT_TRUE(o.TLSEnabled);
  EXPECT_EQ(o.TLSCertFile, "/cert.pem");
  EXPECT_EQ(o.TLSKeyFile, "/key.pem");
  EXPECT_EQ(o.TLSClientCAFile, "/ca.pem");
  EXPECT_TRUE(o.AccessLogEnabled);
  EXPECT_EQ(o.AuditLogPath, "/audit.log");
  EXPECT_TRUE(o.TrustForwardedFor);
  EXPECT_EQ(o.TrustedProxies, (Strings{"10.0.0.0/8"}));
  EXPECT_TRUE(o.StrictFilePerms);
  EXPECT_EQ(o.StorageDirMode, "0710");
  EXPECT_EQ(o.StorageFileMode, "0610");
  EXPECT_TRUE(o.AdminEnabled);
  // Outside components are never configured from the file.
  EXPECT_EQ(o.AdminConfig, nullptr);
  EXPECT_EQ(o.AdminCluster, nullptr);
  EXPECT_EQ(o.DistributedRuntimeFactory, nullptr);
  EXPECT_EQ(o.UsageObserver, nullptr);
}

TEST(BootstrapTest, BoolsMapFromTheirOwnKeys) {
  // The mirror of the test above: all booleans false must stay false.
  config::Config c = DistinctConfig();
  c.Server.AccessLog = c.Server.Metrics = false;
  c.Database.CacheEnabled = false;
  c.Search.ANNQuantizeSegments = c.Search.ANNSegmentRouting = false;
  c.Search.ANNDiversifiedPruning = c.Search.ANNAdaptive = false;
  c.GRPC.Enabled = false;
  c.Security.Auth.Enabled = c.Security.Auth.GRPCEnabled = false;
  c.Security.Transport.TLSEnabled = false;
  c.Security.Proxy.TrustForwardedFor = false;
  c.Security.Storage.StrictFilePermissions = false;
  c.Admin.Enabled = false;
  const ServerOptions o = bootstrap::ServerOptions(c);
  EXPECT_FALSE(o.AccessLogEnabled || o.MetricsEnabled || o.CacheEnabled || o.ANNQuantizeSegments ||
               o.ANNSegmentRouting || o.ANNDiversifiedPruning || o.ANNAdaptive || o.GRPCEnabled ||
               o.AuthEnabled || o.GRPCAuthEnabled || o.TLSEnabled || o.TrustForwardedFor ||
               o.StrictFilePerms || o.AdminEnabled);
}

TEST(BootstrapTest, DurationFallbacks) {
  struct Case {
    const char* text;
    config::Duration read, heartbeat, election, ttl;
  };
  const Case cases[] = {
      {"", 10s, 1s, 5s, 15min},    {"  ", 10s, 1s, 5s, 15min},      {"soon", 10s, 1s, 5s, 15min},
      {"0", 0s, 0s, 0s, 0s},  // parsed, completed later by applyDefaults
      {"-2s", -2s, -2s, -2s, -2s}, {" 1m30s ", 90s, 90s, 90s, 90s},
  };
  for (const Case& c : cases) {
    config::Config cfg = config::defaultConfig();
    cfg.Server.ReadTimeout = cfg.Server.WriteTimeout = c.text;
    cfg.Cluster.HeartbeatInterval = cfg.Cluster.ElectionTimeout = c.text;
    cfg.Database.CacheTTL = c.text;
    const ServerOptions o = bootstrap::ServerOptions(cfg);
    EXPECT_EQ(o.ReadTimeout, c.read) << "'" << c.text << "'";
    EXPECT_EQ(o.WriteTimeout, c.read) << "'" << c.text << "'";
    EXPECT_EQ(o.ReplicationHeartbeatInterval, c.heartbeat) << "'" << c.text << "'";
    EXPECT_EQ(o.ReplicationElectionTimeout, c.election) << "'" << c.text << "'";
    EXPECT_EQ(o.CacheTTL, c.ttl) << "'" << c.text << "'";
  }
}

TEST(BootstrapTest, RateLimit) {
  struct Case {
    int64_t rps;
    bool disabled;
    int64_t want;
  };
  const Case cases[] = {{0, true, 0}, {-3, false, 100}, {250, false, 250}};
  for (const Case& c : cases) {
    config::Config cfg = config::defaultConfig();
    cfg.Server.RateLimitRPS = c.rps;
    const ServerOptions o = Complete(bootstrap::ServerOptions(cfg));
    EXPECT_EQ(o.DisableRateLimit, c.disabled) << c.rps;
    EXPECT_EQ(o.RateLimitRPS, c.want) << c.rps;
  }
  ServerOptions by_hand;  // options built by other code
  by_hand.DisableRateLimit = true;
  by_hand.RateLimitRPS = 40;
  EXPECT_EQ(Complete(by_hand).RateLimitRPS, 0);
}

// --- applyDefaults ---

TEST(ApplyDefaultsTest, EmptyOptionsGetEveryDefault) {
  std::vector<std::string> warnings;
  const ServerOptions o = Complete(ServerOptions{}, &warnings);
  const ServerOptions& d = api::defaultServerOptions;
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(o.Protocol, "http");
  EXPECT_EQ(o.Port, ":19190");
  EXPECT_EQ(o.GRPCPort, ":19191");
  EXPECT_EQ(o.ReadTimeout, 10s);
  EXPECT_EQ(o.WriteTimeout, 10s);
  EXPECT_EQ(o.MaxBodyBytes, 1048576);
  EXPECT_EQ(o.MaxVectorDim, 4096);
  EXPECT_EQ(o.MaxK, 100);
  EXPECT_EQ(o.SnapshotPath, "./data/snapshot.json");
  EXPECT_EQ(o.WALPath, "./data/wal.log");
  EXPECT_EQ(o.SnapshotEvery, 25);
  EXPECT_EQ(o.VectorStore, "memory");
  EXPECT_EQ(o.VectorPath, "./data/vectors");
  EXPECT_EQ(o.SyncEvery, 1);
  EXPECT_EQ(o.ShardCount, 1);
  EXPECT_EQ(o.ShardFanout, 1);
  EXPECT_EQ(o.ShardRouting, "modulo-v1");
  EXPECT_EQ(o.ReplicationMode, "async");
  EXPECT_EQ(o.ReplicationQueueSize, 1024);
  EXPECT_EQ(o.ReplicationWriteQuorum, 1);
  EXPECT_EQ(o.ReplicationLogPath, "./data/replication");
  EXPECT_EQ(o.ReplicationFencePath, "./data/fencing");
  EXPECT_EQ(o.ReplicationHeartbeatInterval, 1s);
  EXPECT_EQ(o.ReplicationElectionTimeout, 5s);
  EXPECT_FALSE(o.DisableRateLimit);
  EXPECT_EQ(o.RateLimitRPS, 100);
  EXPECT_EQ(o.SearchMode, "exact");
  EXPECT_EQ(o.ANNProfile, "balanced");
  EXPECT_EQ(o.ANNM, 16);
  EXPECT_EQ(o.ANNEfConstruct, 64);
  EXPECT_EQ(o.ANNEfSearch, 64);
  EXPECT_EQ(o.ANNSegmentMaxNodes, 10000);
  EXPECT_EQ(o.CacheMaxBytes, 8388608);
  EXPECT_EQ(o.CacheMaxItems, 1024);
  EXPECT_EQ(o.CacheTTL, 15min);
  EXPECT_FALSE(o.GRPCEnabled);
  // Settings without a default stay as given.
  EXPECT_EQ(o.ANNBackend, "");
  EXPECT_EQ(o.IVFCentroids, 0);
  EXPECT_EQ(o.SecurityProfile, "");
  EXPECT_EQ(o.StorageDirMode, "");
  // The package-level defaults agree with what was applied.
  EXPECT_EQ(d.Port, o.Port);
  EXPECT_EQ(d.CacheTTL, o.CacheTTL);
}

TEST(ApplyDefaultsTest, Ports) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"8080", ":8080"},
      {":8080", ":8080"},
      {"", ":19190"},
      {"   ", ":19190"},
      {"127.0.0.1:8080", ":127.0.0.1:8080"},  // the listener refuses it later
      {" 8080", ": 8080"},                    // not trimmed first
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.Port = c.in;
    o.GRPCPort = c.in;
    const ServerOptions got = Complete(o);
    EXPECT_EQ(got.Port, c.want) << "'" << c.in << "'";
    const std::string grpc_want = std::string(c.want) == ":19190" ? ":19191" : c.want;
    EXPECT_EQ(got.GRPCPort, grpc_want) << "'" << c.in << "'";
  }
}

TEST(ApplyDefaultsTest, NonPositiveValuesTakeDefaults) {
  ServerOptions o;
  o.ReadTimeout = -1s;
  o.WriteTimeout = 0s;
  o.MaxBodyBytes = -1;
  o.MaxVectorDim = -1;
  o.MaxK = -1;
  o.SnapshotEvery = -1;
  o.SyncEvery = -1;
  o.ShardCount = -1;
  o.ReplicationQueueSize = -1;
  o.ReplicationWriteQuorum = -1;
  o.ReplicationHeartbeatInterval = -1s;
  o.ANNM = -1;
  o.ANNEfConstruct = -1;
  o.ANNEfSearch = -1;
  o.ANNSegmentMaxNodes = -1;
  o.CacheMaxBytes = -1;
  o.CacheMaxItems = -1;
  o.CacheTTL = -1s;
  o.ANNEvalSampleRate = -1;
  o.ANNMinCandidates = -1;
  o.ANNMaxProbe = -1;
  o.SnapshotPath = " ";
  const ServerOptions got = Complete(o);
  EXPECT_EQ(got.ReadTimeout, 10s);
  EXPECT_EQ(got.WriteTimeout, 10s);
  EXPECT_EQ(got.MaxBodyBytes, 1048576);
  EXPECT_EQ(got.MaxVectorDim, 4096);
  EXPECT_EQ(got.MaxK, 100);
  EXPECT_EQ(got.SnapshotEvery, 25);
  EXPECT_EQ(got.SyncEvery, 1);
  EXPECT_EQ(got.ShardCount, 1);
  EXPECT_EQ(got.ReplicationQueueSize, 1024);
  EXPECT_EQ(got.ReplicationWriteQuorum, 1);
  EXPECT_EQ(got.ReplicationHeartbeatInterval, 1s);
  EXPECT_EQ(got.ANNM, 16);
  EXPECT_EQ(got.ANNEfConstruct, 64);
  EXPECT_EQ(got.ANNEfSearch, 64);
  EXPECT_EQ(got.ANNSegmentMaxNodes, 10000);
  EXPECT_EQ(got.CacheMaxBytes, 8388608);
  EXPECT_EQ(got.CacheMaxItems, 1024);
  EXPECT_EQ(got.CacheTTL, 15min);
  EXPECT_EQ(got.ANNEvalSampleRate, 0);
  EXPECT_EQ(got.ANNMinCandidates, 0);
  EXPECT_EQ(got.ANNMaxProbe, 0);
  EXPECT_EQ(got.SnapshotPath, "./data/snapshot.json");

  // Zero is kept where only negatives are unusable.
  ServerOptions zero;
  zero.ANNEvalSampleRate = 5;
  EXPECT_EQ(Complete(zero).ANNEvalSampleRate, 5);
}

TEST(ApplyDefaultsTest, ShardFanout) {
  struct Case {
    int64_t count, fanout;
    const char* topology;
    int64_t want;
  };
  const Case cases[] = {
      {4, 0, "", 4}, {4, 8, "", 4},  {4, 8, "/topology.json", 8}, {4, 2, "", 2}, {4, 8, "  ", 4},
      {0, 0, "", 1}, {4, -1, "", 4},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.ShardCount = c.count;
    o.ShardFanout = c.fanout;
    o.ClusterTopologyPath = c.topology;
    EXPECT_EQ(Complete(o).ShardFanout, c.want)
        << c.count << " shards, fan-out " << c.fanout << ", topology '" << c.topology << "'";
  }
}

TEST(ApplyDefaultsTest, ElectionTimeoutMustExceedHeartbeat) {
  struct Case {
    config::Duration heartbeat, election, want;
  };
  const Case cases[] = {
      {2s, 1s, 5s}, {2s, 2s, 5s}, {1s, 3s, 3s}, {0s, 500ms, 5s}, {0s, 0s, 5s}, {7s, 5s, 5s},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.ReplicationHeartbeatInterval = c.heartbeat;
    o.ReplicationElectionTimeout = c.election;
    EXPECT_EQ(Complete(o).ReplicationElectionTimeout, c.want)
        << c.heartbeat.count() << " " << c.election.count();
  }
}

TEST(ApplyDefaultsTest, ReplicationModeAndRoutingWarnOnUnknownSpellings) {
  struct Case {
    const char* mode;
    const char* want;
    bool warns;
  };
  const Case cases[] = {
      {"strong", "strong", false}, {"quorum", "quorum", false}, {"eventual", "async", false},
      {"async", "async", false},   {"", "async", false},        {"STRONG", "async", true},
      {" quorum", "async", true},  {"raft", "async", true},
  };
  for (const Case& c : cases) {
    std::vector<std::string> warnings;
    ServerOptions o;
    o.ReplicationMode = c.mode;
    EXPECT_EQ(Complete(o, &warnings).ReplicationMode, c.want) << c.mode;
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.mode;
    if (c.warns) {
      EXPECT_NE(warnings[0].find("cluster.replication_mode"), std::string::npos);
      EXPECT_NE(warnings[0].find(std::string("\"") + c.mode + "\""), std::string::npos);
      EXPECT_NE(warnings[0].find("\"async\""), std::string::npos);
    }
  }

  struct RoutingCase {
    const char* routing;
    const char* want;
    bool warns;
  };
  const RoutingCase routings[] = {
      {"", "modulo-v1", false},
      {"modulo-v1", "modulo-v1", false},
      {"rendezvous-v1", "rendezvous-v1", false},
      {"Rendezvous-v1", "Rendezvous-v1", true},  // kept; the server treats it as modulo
      {"hash", "hash", true},
  };
  for (const RoutingCase& c : routings) {
    std::vector<std::string> warnings;
    ServerOptions o;
    o.ShardRouting = c.routing;
    EXPECT_EQ(Complete(o, &warnings).ShardRouting, c.want) << c.routing;
    ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u) << c.routing;
    if (c.warns) {
      EXPECT_NE(warnings[0].find("database.shard_routing"), std::string::npos);
      EXPECT_NE(warnings[0].find("\"modulo-v1\""), std::string::npos);
    }
  }
}

TEST(ApplyDefaultsTest, ProtocolAndSearchMode) {
  struct Case {
    const char* protocol;
    bool grpc_in;
    const char* want;
  };
  const Case cases[] = {
      {"grpc", false, "grpc"}, {" GRPC ", false, "grpc"}, {"http", true, "http"},
      {"", true, "http"},      {"h2", false, "http"},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.Protocol = c.protocol;
    o.GRPCEnabled = c.grpc_in;
    const ServerOptions got = Complete(o);
    EXPECT_EQ(got.Protocol, c.want) << c.protocol;
    EXPECT_EQ(got.GRPCEnabled, std::string(c.want) == "grpc") << c.protocol;
  }
  struct ModeCase {
    const char* in;
    const char* want;
  };
  const ModeCase modes[] = {
      {" ANN ", "ann"}, {"ann", "ann"}, {"hnsw", "exact"}, {"", "exact"}, {"Exact", "exact"},
  };
  for (const ModeCase& m : modes) {
    ServerOptions o;
    o.SearchMode = m.in;
    EXPECT_EQ(Complete(o).SearchMode, m.want) << "'" << m.in << "'";
  }
}

TEST(ApplyDefaultsTest, FromLoadedDefaultsToServerSettings) {
  // No file, no environment: the configuration's defaults survive the
  // options defaults unchanged where both define one.
  Result<config::Config> cfg = config::Load("/nonexistent/brindlow/config.yaml",
                                            [](const std::string&) { return std::nullopt; });
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  std::vector<std::string> warnings;
  const ServerOptions o = Complete(bootstrap::ServerOptions(*cfg), &warnings);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(o.Protocol, "http");
  EXPECT_EQ(o.Port, ":19190");
  EXPECT_EQ(o.GRPCPort, ":19191");
  EXPECT_FALSE(o.GRPCEnabled);
  EXPECT_EQ(o.ReadTimeout, 10s);
  EXPECT_EQ(o.ReplicationHeartbeatInterval, 1s);
  EXPECT_EQ(o.ReplicationElectionTimeout, 5s);
  EXPECT_EQ(o.CacheTTL, 15min);
  EXPECT_EQ(o.ANNBackend, "hnsw");
  EXPECT_EQ(o.IVFCentroids, 64);
  EXPECT_EQ(o.IVFNProbe, 4);
  EXPECT_EQ(o.ANNM, 16);
  EXPECT_EQ(o.RateLimitRPS, 100);
  EXPECT_TRUE(o.MetricsEnabled);
  EXPECT_EQ(o.SecurityProfile, "development");
  EXPECT_EQ(o.StorageDirMode, "0755");
  EXPECT_EQ(o.StorageFileMode, "0644");
  EXPECT_EQ(o.SearchMode, "exact");
}

}  // namespace
}  // namespace brindlow
