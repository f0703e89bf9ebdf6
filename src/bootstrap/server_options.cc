#include "bootstrap/server_options.h"

namespace brindlow::bootstrap {

api::ServerOptions ServerOptions(const config::Config& cfg) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  const config::ServerConfig& server = cfg.Server;
  const config::DatabaseConfig& db = cfg.Database;
  const config::SearchConfig& search = cfg.Search;
  const config::ClusterConfig& cluster = cfg.Cluster;
  const config::SecurityConfig& sec = cfg.Security;

  api::ServerOptions o;
  o.Protocol = server.Protocol;
  o.Port = server.Port;
  o.ReadTimeout = config::ParseDuration(server.ReadTimeout, seconds(10));
  o.WriteTimeout = config::ParseDuration(server.WriteTimeout, seconds(10));
  o.MaxBodyBytes = cfg.Limits.MaxBodyBytes;
  o.MaxVectorDim = cfg.Limits.MaxVectorDim;
  o.MaxK = cfg.Limits.MaxK;
  o.SnapshotPath = db.SnapshotPath;
  o.WALPath = db.WALPath;
  o.SnapshotEvery = db.SnapshotEvery;
  o.VectorStore = db.VectorStore;
  o.VectorPath = db.VectorPath;
  o.SyncEvery = db.SyncEvery;
  o.ShardCount = db.ShardCount;
  o.ShardFanout = db.ShardFanout;
  o.ShardRouting = db.ShardRouting;
  o.ShardIDs = db.ShardIDs;
  o.ClusterTopologyPath = cluster.TopologyPath;
  o.ReplicationMode = cluster.ReplicationMode;
  o.ReplicationQueueSize = cluster.QueueSize;
  o.ReplicationWriteQuorum = cluster.WriteQuorum;
  o.ReplicationLogPath = cluster.ReplicationLogPath;
  o.ReplicationFencePath = cluster.FencePath;
  o.ReplicationHeartbeatInterval = config::ParseDuration(cluster.HeartbeatInterval, seconds(1));
  o.ReplicationElectionTimeout = config::ParseDuration(cluster.ElectionTimeout, seconds(5));
  o.ClusterNodeID = cluster.NodeID;
  o.ClusterMembers = cluster.Members;
  o.ClusterStateDir = cluster.StateDir;
  o.APIKey = server.APIKey;
  o.MetricsEnabled = server.Metrics;
  o.DisableRateLimit = server.RateLimitRPS == 0;
  o.RateLimitRPS = server.RateLimitRPS;
  o.SearchMode = search.Mode;
  o.ANNBackend = search.ANNBackend;
  o.IVFCentroids = search.IVFCentroids;
  o.IVFNProbe = search.IVFNProbe;
  o.ANNProfile = search.ANNProfile;
  o.ANNM = search.ANNM;
  o.ANNEfConstruct = search.ANNEfConstruct;
  o.ANNEfSearch = search.ANNEfSearch;
  o.ANNSegmentMaxNodes = search.ANNSegmentMaxNodes;
  o.ANNStagedIngestMinBatch = search.ANNStagedIngestMinBatch;
  o.ANNQuantizeSegments = search.ANNQuantizeSegments;
  o.ANNSegmentRouting = search.ANNSegmentRouting;
  o.ANNDiversifiedPruning = search.ANNDiversifiedPruning;
  o.ANNMetricWarmup = search.ANNMetricWarmup;
  o.ANNEvalSampleRate = search.ANNEvalSampleRate;
  o.ANNAdaptive = search.ANNAdaptive;
  o.ANNMinCandidates = search.ANNMinCandidates;
  o.ANNMaxProbe = search.ANNMaxProbe;
  o.CacheEnabled = db.CacheEnabled;
  o.CacheMaxBytes = db.CacheMaxBytes;
  o.CacheMaxItems = db.CacheMaxItems;
  o.CacheTTL = config::ParseDuration(db.CacheTTL, minutes(15));
  o.LocationIndexCapacity = db.LocationIndexCapacity;
  o.IDIndexCapacity = db.IDIndexCapacity;
  o.GRPCEnabled = cfg.GRPC.Enabled;
  o.GRPCPort = cfg.GRPC.Port;
  o.SecurityProfile = sec.Profile;
  o.AuthEnabled = sec.Auth.Enabled;
  o.AuthAPIKey = sec.Auth.APIKey;
  o.GRPCAuthEnabled = sec.Auth.GRPCEnabled;
  o.TLSEnabled = sec.Transport.TLSEnabled;
  o.TLSCertFile = sec.Transport.CertFile;
  o.TLSKeyFile = sec.Transport.KeyFile;
  o.TLSClientCAFile = sec.Transport.ClientCAFile;
  o.AccessLogEnabled = server.AccessLog;
  o.AuditLogPath = server.AuditLogPath;
  o.TrustForwardedFor = sec.Proxy.TrustForwardedFor;
  o.TrustedProxies = sec.Proxy.TrustedProxies;
  o.StrictFilePerms = sec.Storage.StrictFilePermissions;
  o.StorageDirMode = sec.Storage.DirMode;
  o.StorageFileMode = sec.Storage.FileMode;
  o.AdminEnabled = cfg.Admin.Enabled;
  return o;
}

}  // namespace brindlow::bootstrap
