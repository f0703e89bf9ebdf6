// The node: what Open builds and the errors it returns instead of ending
// the process, the order in which Close closes what it owns, the gate
// between requests and the service, and the node's own service.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/fake_service.h"
#include "base/strings.h"
#include "common/fault_file_system.h"
#include "common/foreign_lock.h"
#include "common/temp_dir.h"
#include "core/shard/layout_record.h"
#include "index/vector_index.h"
#include "node/node.h"

namespace brindlow::node {
namespace {

using api::testing::FakeService;
using core::ServiceCapability;

// Everything the node closes writes its name here, in the order closed.
using CloseLog = std::vector<std::string>;

class LoggedService : public FakeService {
 public:
  LoggedService(CloseLog* log, core::ServiceCapabilities caps = {}) : FakeService(caps), log_(log) {}
  Error Close() override {
    (void)FakeService::Close();
    log_->push_back("service");
    return Error::New(ErrorCode::kIOError, "service failed");
  }

 private:
  CloseLog* log_;
};

// The handles' own operations, which the node never calls.
const Error kNotForTheNode = Error::New(ErrorCode::kInternal, "not called by the node");
template <typename Role>
class Idle : public Role {};
template <>
class Idle<ElectionCoordinator> : public ElectionCoordinator {
 public:
  Result<ElectionResult> Campaign(const std::string&, uint64_t) override { return kNotForTheNode; }
  Error EnsureLeader(const std::string&, uint64_t) override { return kNotForTheNode; }
};
template <>
class Idle<ConsensusLog> : public ConsensusLog {
 public:
  Result<uint64_t> AppendEntries(uint64_t, const std::string&, uint64_t, uint64_t, std::vector<ConsensusEntry>,
                                 uint64_t) override {
    return kNotForTheNode;
  }
};
template <>
class Idle<ConsensusLogProvider> : public ConsensusLogProvider {
 public:
  Result<std::shared_ptr<ConsensusLog>> Get(uint32_t) override { return kNotForTheNode; }
};

template <typename Role>
class LoggedHandle : public Idle<Role> {
 public:
  LoggedHandle(CloseLog* log, std::string name) : log_(log), name_(std::move(name)) {}
  Error Close() override {
    log_->push_back(name_);
    return Error::New(ErrorCode::kInternal, name_ + " failed");
  }

 private:
  CloseLog* log_;
  std::string name_;
};

// A cluster runtime that hands out the handles it is told to, or an error.
class FakeRuntime : public DistributedRuntimeFactory {
 public:
  Result<DistributedRuntime> Build(const DistributedRuntimeOptions& o) override {
    calls++;
    seen = o;
    if (!error.ok()) return error;
    return runtime;
  }
  DistributedRuntime runtime;
  Error error;
  DistributedRuntimeOptions seen;
  int calls = 0;
};

// Every handle a runtime can return, each writing to log.
DistributedRuntime AllHandles(CloseLog* log, bool provider) {
  DistributedRuntime rt;
  rt.election = std::make_shared<LoggedHandle<ElectionCoordinator>>(log, "election");
  rt.election_transport = std::make_shared<LoggedHandle<ClusterHandle>>(log, "transport");
  rt.consensus_log = std::make_shared<LoggedHandle<ConsensusLog>>(log, "log");
  if (provider) rt.consensus_logs = std::make_shared<LoggedHandle<ConsensusLogProvider>>(log, "logs");
  return rt;
}

ServiceFactory FactoryOf(std::shared_ptr<core::VectorService> svc) {
  return [svc](const front::ServerOptions&) { return Result<std::shared_ptr<core::VectorService>>(svc); };
}

// Each build failure is an error with its fixed text; whatever the node
// had built by then (the runtime's handles, the service) is closed in the
// usual order, and nothing else is built.
TEST(NodeOpenTest, BuildFailuresAreErrorsAndCloseWhatWasBuilt) {
  struct Case {
    std::string name;
    void (*setup)(front::ServerOptions& o, FakeRuntime& rt, LoggedService& svc, CloseLog* log, Error* factory_error);
    std::string message;
    CloseLog closed;
  } cases[] = {
      {"cluster settings without a runtime factory",
       [](front::ServerOptions& o, FakeRuntime&, LoggedService&, CloseLog*, Error*) {
         o.cluster_node_id = "n1";
         o.distributed_runtime_factory = nullptr;
       },
       "distributed runtime requested but no runtime factory is configured: cluster.node_id "
       "(VECTOR_DB_CLUSTER_NODE_ID) is set; this program runs a standalone node, so leave cluster.topology_path "
       "(VECTOR_DB_CLUSTER_TOPOLOGY_PATH), cluster.node_id (VECTOR_DB_CLUSTER_NODE_ID) and cluster.members "
       "(VECTOR_DB_CLUSTER_MEMBERS) unset",
       {}},
      {"runtime factory error",
       [](front::ServerOptions& o, FakeRuntime& rt, LoggedService&, CloseLog*, Error*) {
         o.cluster_topology_path = "topology.json";
         rt.error = Error::New(ErrorCode::kUnavailable, "no quorum");
       },
       "build distributed runtime: no quorum", {}},
      {"rendezvous shard ids mismatch",
       [](front::ServerOptions& o, FakeRuntime&, LoggedService&, CloseLog*, Error*) {
         o.shard_count = 3;
         o.shard_routing = "rendezvous-v1";
         o.shard_ids = {"a", "b"};
       },
       "build rendezvous shard router: shard_count=3 does not match shard_ids=2: list one ID per shard in "
       "database.shard_ids (VECTOR_DB_SHARD_IDS), or set database.shard_count (VECTOR_DB_SHARD_COUNT) to the number "
       "of IDs",
       {}},
      {"rendezvous shard ids refused",
       [](front::ServerOptions& o, FakeRuntime&, LoggedService&, CloseLog*, Error*) {
         o.shard_count = 3;
         o.shard_routing = "rendezvous-v1";
         o.shard_ids = {"a", " ", "b"};
       },
       "build rendezvous shard router: durable shard ID is required", {}},
      {"runtime without a service and a sharded layout that fails: its handles close",
       [](front::ServerOptions& o, FakeRuntime& rt, LoggedService&, CloseLog* log, Error*) {
         o.cluster_members = {"a:1"};
         o.shard_count = 3;
         o.shard_routing = "rendezvous-v1";
         o.shard_ids = {"a", "b", "a"};
         rt.runtime = AllHandles(log, false);
       },
       "build rendezvous shard router: durable shard IDs must be unique", {"election", "transport", "log"}},
      {"warm-up not supported: the service closes",
       [](front::ServerOptions& o, FakeRuntime&, LoggedService&, CloseLog*, Error*) {
         o.ann_metric_warmup = {"cosine"};
       },
       "configured ANN metric warmup is not supported by this service: leave search.ann_metric_warmup "
       "(VECTOR_DB_ANN_METRIC_WARMUP) empty",
       {"service"}},
      {"warm-up failure: the runtime's service and handles close",
       [](front::ServerOptions& o, FakeRuntime& rt, LoggedService& svc, CloseLog* log, Error*) {
         o.cluster_node_id = "n1";
         o.ann_metric_warmup = {"cosine"};
         svc.caps = core::ServiceCapabilities{ServiceCapability::kMetricWarmup};
         svc.warmup_error = Error::New(ErrorCode::kInternal, "no memory");
         rt.runtime = AllHandles(log, true);
         rt.runtime.service = std::shared_ptr<core::VectorService>(&svc, [](core::VectorService*) {});
       },
       "warm metric ANN: search.ann_metric_warmup (VECTOR_DB_ANN_METRIC_WARMUP) lists cosine: no memory",
       {"service", "election", "transport", "logs"}},
      {"service factory error",
       [](front::ServerOptions&, FakeRuntime&, LoggedService&, CloseLog*, Error* factory_error) {
         *factory_error = Error::New(ErrorCode::kIOError, "open /data/wal.log: permission denied");
       },
       "open /data/wal.log: permission denied", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseLog log;
    auto runtime = std::make_shared<FakeRuntime>();
    auto svc = std::make_shared<LoggedService>(&log);
    Error factory_error;
    NodeOptions opts;
    opts.server.distributed_runtime_factory = runtime;
    c.setup(opts.server, *runtime, *svc, &log, &factory_error);
    opts.service_factory = [svc, &factory_error](const front::ServerOptions&) {
      if (!factory_error.ok()) return Result<std::shared_ptr<core::VectorService>>(factory_error);
      return Result<std::shared_ptr<core::VectorService>>(svc);
    };
    Result<std::unique_ptr<Node>> n = Node::Open(std::move(opts));
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), c.message);
    EXPECT_EQ(log, c.closed);
  }
}

// More than one shard: the node builds the sharded service itself (the
// factory makes the single service only), each shard in its own directory,
// routed by durable IDs only under "rendezvous-v1" spelled exactly.
TEST(NodeOpenTest, SeveralShardsMakeAShardedService) {
  struct Case {
    std::string routing;
    std::vector<std::string> shard_ids;
    std::vector<int> want;  // the shards of a, b, vec-1 and vec-2
  } cases[] = {
      {"rendezvous-v1", {"node-a", "node-b", "node-c"}, {2, 0, 1, 2}},
      {"Rendezvous-v1", {"node-a", "node-b"}, {1, 1, 2, 0}},  // modulo; the IDs are not used
      {"modulo-v1", {}, {1, 1, 2, 0}},
  };
  const std::vector<std::string> ids = {"a", "b", "vec-1", "vec-2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.routing);
    brindlow::testing::TempDir tmp;
    NodeOptions opts;
    opts.server.shard_count = 3;
    opts.server.shard_routing = c.routing;
    opts.server.shard_ids = c.shard_ids;
    opts.server.shard.vector_store = config::StoreKind::kSegment;
    opts.server.shard.vector_path = tmp.path() + "/vectors";
    opts.server.shard.snapshot_path = tmp.path() + "/data/snapshot.json";
    opts.server.shard.wal_path = tmp.path() + "/data/wal.log";
    opts.server.ann_metric_warmup = {"cosine"};  // the layout warms every shard
    opts.service_factory = [](const front::ServerOptions&) -> Result<std::shared_ptr<core::VectorService>> {
      ADD_FAILURE() << "the factory builds the single service only";
      return Error::New(ErrorCode::kInternal, "unused");
    };
    Result<std::unique_ptr<Node>> n = Node::Open(std::move(opts));
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ((*n)->service()->Stats().shard_count, 3);
    for (const std::string& id : ids) ASSERT_TRUE((*n)->service()->AddVector(id, {1, 2}).ok()) << id;
    ASSERT_TRUE((*n)->Close().ok());

    // Each ID is found in the directory of the shard it routes to.
    for (size_t i = 0; i < ids.size(); i++) {
      core::ServiceOptions so;
      so.max_vector_dim = 4;
      so.vector_store = config::StoreKind::kSegment;
      so.vector_path = tmp.path() + "/vectors/shard-000" + std::to_string(c.want[i]);
      auto shard = core::OpenShard(so);
      ASSERT_TRUE(shard.ok()) << shard.error().message();
      EXPECT_TRUE((*shard)->GetVector(ids[i]).ok()) << ids[i] << " in " << so.vector_path;
    }
  }
}

// A node's data directory keeps the shard layout it was first written
// with: a restart with another count, routing or none at all is refused,
// naming both layouts, and leaves the data as it was; a node that ran
// unsharded refuses a layout over its data too.
TEST(NodeOpenTest, ADataDirectoryKeepsItsShardLayout) {
  auto options = [](const std::string& dir, config::StoreKind kind, int64_t shards) {
    NodeOptions opts;
    opts.server.shard_count = shards;
    opts.server.shard.vector_store = kind;
    opts.server.shard.vector_path = dir + "/vectors";
    opts.server.shard.snapshot_path = dir + "/data/snapshot.json";
    opts.server.shard.wal_path = dir + "/data/wal.log";
    return opts;
  };
  std::vector<index::Vector> stored;
  for (int i = 0; i < 50; i++) stored.push_back({"id-" + std::to_string(i), {double(i), 1}, {}});
  for (config::StoreKind kind : {config::StoreKind::kSegment, config::StoreKind::kMemory}) {
    SCOPED_TRACE(kind == config::StoreKind::kSegment ? "segment" : "memory");
    brindlow::testing::TempDir tmp;
    {
      auto n = Node::Open(options(tmp.path(), kind, 3));
      ASSERT_TRUE(n.ok()) << n.error().message();
      ASSERT_TRUE((*n)->service()->AddVectors(stored).ok());
      ASSERT_TRUE((*n)->Close().ok());
    }
    struct Restart {
      const char* name;
      NodeOptions opts;
      std::string asks;
      std::string set;  // the settings that would serve the directory
    };
    NodeOptions rendezvous = options(tmp.path(), kind, 3);
    rendezvous.server.shard_routing = "rendezvous-v1";
    rendezvous.server.shard_ids = {"a", "b", "c"};
    const std::string count_to_3 = "set database.shard_count (VECTOR_DB_SHARD_COUNT) to 3 to serve it";
    Restart restarts[] = {
        {"two shards", options(tmp.path(), kind, 2), "asks for 2 shards routed by modulo-v1", count_to_3},
        {"four shards", options(tmp.path(), kind, 4), "asks for 4 shards routed by modulo-v1", count_to_3},
        {"unsharded", options(tmp.path(), kind, 1), "asks for an unsharded service", count_to_3},
        {"rendezvous", rendezvous, "asks for 3 shards routed by rendezvous-v1 over [a, b, c]",
         "set database.shard_routing (VECTOR_DB_SHARD_ROUTING) to modulo-v1 to serve it"},
    };
    // The record that tells the layout: the first data directory's.
    const std::string record =
        (kind == config::StoreKind::kSegment ? tmp.path() + "/vectors" : tmp.path() + "/data") + "/shard-layout.json";
    for (Restart& r : restarts) {
      SCOPED_TRACE(r.name);
      auto n = Node::Open(std::move(r.opts));
      ASSERT_FALSE(n.ok());
      EXPECT_TRUE(n.error().Is(core::ErrShardLayoutMismatch)) << n.error().message();
      EXPECT_NE(n.error().message().find("holds 3 shards routed by modulo-v1 (recorded in " + record + ")"),
                std::string::npos)
          << n.error().message();
      EXPECT_NE(n.error().message().find(r.asks), std::string::npos) << n.error().message();
      EXPECT_NE(n.error().message().find(r.set), std::string::npos) << n.error().message();
    }
    auto n = Node::Open(options(tmp.path(), kind, 3));
    ASSERT_TRUE(n.ok()) << n.error().message();
    for (const index::Vector& v : stored) EXPECT_TRUE((*n)->service()->GetVector(v.id).ok()) << v.id;
    // A stored ID added again is replaced or refused, by store, never kept
    // twice.
    (void)(*n)->service()->AddVector("id-7", {7, 1});
    EXPECT_EQ((*n)->service()->ListVectors().size(), stored.size());
    ASSERT_TRUE((*n)->Close().ok());

    // Unsharded data under a layout.
    brindlow::testing::TempDir single;
    {
      auto one = Node::Open(options(single.path(), kind, 1));
      ASSERT_TRUE(one.ok()) << one.error().message();
      ASSERT_TRUE((*one)->service()->AddVectors(stored).ok());
      ASSERT_TRUE((*one)->Close().ok());
    }
    auto refused = Node::Open(options(single.path(), kind, 3));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("holds an unsharded service's data"), std::string::npos)
        << refused.error().message();
    EXPECT_NE(refused.error().message().find("set database.shard_count (VECTOR_DB_SHARD_COUNT) to 1 to serve it"),
              std::string::npos)
        << refused.error().message();
  }
}

TEST(NodeOpenTest, MetricWarmupRunsWhenOffered) {
  auto svc = std::make_shared<FakeService>(core::ServiceCapabilities{ServiceCapability::kMetricWarmup});
  NodeOptions opts;
  opts.server.ann_metric_warmup = {" Cosine ", "inner_product"};
  opts.service_factory = FactoryOf(svc);
  Result<std::unique_ptr<Node>> n = Node::Open(std::move(opts));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(svc->warmed, (std::vector<std::string>{"cosine", "inner_product"}));
  EXPECT_EQ(svc->close_calls, 0);
}

// The settings the node derives: the options completed, the configured key
// kept as written (the auth key first), the limiter only with a limit, the
// registry only with metrics on.
TEST(NodeOpenTest, KeyLimiterAndMetricsFollowTheOptions) {
  struct Case {
    std::string auth_api_key, api_key;
    bool disable_rate_limit, metrics_enabled;
    std::string want_key;
  } cases[] = {
      {"", " server key ", false, true, " server key "},
      {"auth", "server", true, false, "auth"},
      {"  ", "", false, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_key);
    NodeOptions opts;
    opts.server.auth_api_key = c.auth_api_key;
    opts.server.api_key = c.api_key;
    opts.server.disable_rate_limit = c.disable_rate_limit;
    opts.server.metrics_enabled = c.metrics_enabled;
    opts.service_factory = FactoryOf(std::make_shared<FakeService>());
    Result<std::unique_ptr<Node>> n = Node::Open(std::move(opts));
    ASSERT_TRUE(n.ok()) << n.error().message();
    Node& node = **n;
    EXPECT_EQ(node.options().port, ":19190");  // defaults applied
    EXPECT_EQ(node.CurrentAPIKey(), c.want_key);
    // The check the key stage makes, against the same key without a copy.
    EXPECT_EQ(node.ValidateAPIKey(c.want_key), !IsBlank(c.want_key));
    EXPECT_FALSE(node.ValidateAPIKey("other"));
    EXPECT_EQ(node.secret_cache().Current().version, c.want_key.empty() ? "" : "config");
    EXPECT_EQ(node.rate_limiter() != nullptr, !c.disable_rate_limit);
    ASSERT_EQ(node.metrics() != nullptr, c.metrics_enabled);
    if (c.metrics_enabled) {
      EXPECT_NE(node.metrics()->registry, nullptr);
    }
  }
}

// Key checks keep a copy of the key per thread: the copy must follow every
// change made on another thread, and never pass for another node's key,
// whether that node lives alongside or replaces one that is gone.
TEST(NodeKeyTest, ChecksFollowChangesAndKeepNodesApart) {
  auto open = [](const std::string& key) {
    NodeOptions opts;
    opts.server.auth_api_key = key;
    opts.service_factory = FactoryOf(std::make_shared<FakeService>());
    Result<std::unique_ptr<Node>> n = Node::Open(std::move(opts));
    EXPECT_TRUE(n.ok()) << n.error().message();
    return n.ok() ? std::move(*n) : nullptr;
  };
  std::unique_ptr<Node> a = open("key-a");
  std::unique_ptr<Node> b = open("key-b");
  ASSERT_TRUE(a && b);
  for (int round = 0; round < 3; round++) {
    EXPECT_TRUE(a->ValidateAPIKey("key-a"));
    EXPECT_FALSE(a->ValidateAPIKey("key-b"));
    EXPECT_TRUE(b->ValidateAPIKey("key-b"));
    EXPECT_FALSE(b->ValidateAPIKey("key-a"));
  }
  // Changed on another thread, seen here at the next check.
  std::thread([&] { a->RotateAPIKey("key-a2"); }).join();
  EXPECT_TRUE(a->ValidateAPIKey("key-a2"));
  EXPECT_FALSE(a->ValidateAPIKey("key-a"));
  std::thread([&] { a->RotateAPIKey(" "); }).join();
  EXPECT_FALSE(a->ValidateAPIKey("key-a2"));
  EXPECT_FALSE(a->ValidateAPIKey(""));
  // A node in the place of one that is gone has its own key.
  a.reset();
  std::unique_ptr<Node> c = open("key-c");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->ValidateAPIKey("key-a2"));
  EXPECT_TRUE(c->ValidateAPIKey("key-c"));
  EXPECT_TRUE(b->ValidateAPIKey("key-b"));
}

// Close closes the service, the coordinator, the transport, then the log
// provider or, without one, the single log; every step runs and the
// errors are joined. A second Close closes nothing again.
TEST(NodeCloseTest, ClosesInOrderJoinsErrorsAndRunsOnce) {
  struct Case {
    bool provider;
    CloseLog want;
    std::string message;
  } cases[] = {
      {true, {"service", "election", "transport", "logs"},
       "service failed\nelection failed\ntransport failed\nlogs failed"},
      {false, {"service", "election", "transport", "log"},
       "service failed\nelection failed\ntransport failed\nlog failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    CloseLog log;
    auto runtime = std::make_shared<FakeRuntime>();
    auto svc = std::make_shared<LoggedService>(&log);
    runtime->runtime = AllHandles(&log, c.provider);
    runtime->runtime.service = svc;
    NodeOptions opts;
    opts.server.cluster_members = {"a:1", "b:2"};
    opts.server.shard.wal_path = "/data/wal.log";
    opts.server.distributed_runtime_factory = runtime;
    opts.service_factory = [](const front::ServerOptions&) -> Result<std::shared_ptr<core::VectorService>> {
      ADD_FAILURE() << "the runtime's service must be used";
      return Error::New(ErrorCode::kInternal, "unused");
    };
    Result<std::unique_ptr<Node>> n = Node::Open(std::move(opts));
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(runtime->calls, 1);
    EXPECT_EQ(runtime->seen.members, (std::vector<std::string>{"a:1", "b:2"}));
    EXPECT_EQ(runtime->seen.wal_path, "/data/wal.log");
    EXPECT_EQ(runtime->seen.fanout_concurrency, 1);  // the completed shard fan-out
    EXPECT_EQ((*n)->service(), svc.get());
    EXPECT_TRUE(log.empty());

    Error err = (*n)->Close();
    EXPECT_EQ(log, c.want);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(err.code(), ErrorCode::kIOError);  // the first member's

    Error again = (*n)->Close();
    EXPECT_EQ(log, c.want);
    EXPECT_EQ(again.message(), c.message);
    EXPECT_EQ(svc->close_calls, 1);
  }
}

TEST(ServiceGateTest, LastRequestOutClosesTheService) {
  auto svc = std::make_shared<FakeService>();
  ServiceGate gate(svc, nullptr);
  ASSERT_TRUE(gate.Enter());
  EXPECT_TRUE(gate.Close().ok());
  EXPECT_EQ(svc->close_calls, 0);  // a request still runs
  EXPECT_FALSE(gate.Enter());     // no new ones
  gate.Leave();
  EXPECT_EQ(svc->close_calls, 1);  // the last one out closes
  EXPECT_TRUE(gate.Close().ok());
  EXPECT_EQ(svc->close_calls, 1);
}

// The cache settings reach the node's service: its figures count the
// cache's hits, misses and evictions under the configured item budget.
TEST(NodeServiceTest, ReadCacheSettingsReachTheService) {
  brindlow::testing::TempDir tmp;
  front::ServerOptions o = front::ApplyDefaults(front::ServerOptions{}, nullptr);
  o.shard.snapshot_path = tmp.path() + "/snapshot.json";
  o.shard.wal_path = tmp.path() + "/wal.log";
  o.shard.cache.enabled = true;
  o.shard.cache.max_items = 2;
  auto svc = NewNodeService(o);
  ASSERT_TRUE(svc.ok()) << svc.error().message();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*svc)->AddVector("v" + std::to_string(i), {double(i), 1}).ok());
  const core::ServiceStats before = (*svc)->Stats();
  EXPECT_EQ(before.cache_items, 2u);
  EXPECT_GT(before.cache_evictions_total, 0u);
  for (int read = 0; read < 2; ++read) {
    auto v = (*svc)->GetVector("v0");
    ASSERT_TRUE(v.ok()) << v.error().message();
    EXPECT_EQ(v->values, (std::vector<double>{0, 1}));
  }
  const core::ServiceStats after = (*svc)->Stats();
  EXPECT_EQ(after.cache_misses_total - before.cache_misses_total, 1u);  // the first read
  EXPECT_EQ(after.cache_hits_total - before.cache_hits_total, 1u);      // the second
  EXPECT_EQ(after.cache_items, 2u);
  EXPECT_TRUE((*svc)->Close().ok());
}

// The "ivf" backend end to end through the node's service: public IDs come
// back right after deletes and re-adds, and again after a restart.
TEST(NodeServiceTest, IVFBackendKeepsPublicIDsAcrossRestart) {
  brindlow::testing::TempDir tmp;
  const std::string dir = tmp.path();
  front::ServerOptions o = front::ApplyDefaults(front::ServerOptions{}, nullptr);
  o.ann_backend = " IVF ";
  o.shard.search_mode = "ann";
  o.ivf_centroids = 4;
  o.ivf_nprobe = 4;
  o.shard.snapshot_path = dir + "/snapshot.json";
  o.shard.wal_path = dir + "/wal.log";

  auto near = [](int i) { return std::vector<double>{double(i), double(i % 7), 1.0}; };
  {
    auto svc = NewNodeService(o);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    for (int i = 0; i < 40; ++i) ASSERT_TRUE((*svc)->AddVector("v" + std::to_string(i), near(i)).ok());
    ASSERT_TRUE((*svc)->DeleteVector("v10").ok());
    ASSERT_TRUE((*svc)->AddVector("again", near(10)).ok());
    auto hits = (*svc)->Search(near(10), 3);
    ASSERT_TRUE(hits.ok()) << hits.error().message();
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ((*hits)[0].id, "again");
    EXPECT_EQ((*hits)[0].distance, 0.0);
    for (const auto& h : *hits) EXPECT_NE(h.id, "v10");
    auto other = (*svc)->Search(near(23), 1);
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(other->size(), 1u);
    EXPECT_EQ((*other)[0].id, "v23");
    EXPECT_TRUE((*svc)->Close().ok());
  }
  {
    auto svc = NewNodeService(o);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    auto hits = (*svc)->Search(near(10), 2);
    ASSERT_TRUE(hits.ok());
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ((*hits)[0].id, "again");
    auto other = (*svc)->Search(near(31), 1);
    ASSERT_TRUE(other.ok());
    ASSERT_EQ(other->size(), 1u);
    EXPECT_EQ((*other)[0].id, "v31");
    EXPECT_TRUE((*svc)->Close().ok());
  }
}

// A store and shard count the strict-mode tests run over.
struct StoreCase {
  const char* name;
  config::StoreKind store;
  int64_t shards;
};

// A node of the given store and shard count over tmp, with every file the
// stores can make (the ID index, the location table), in ANN mode.
NodeOptions StoreNodeOptions(const brindlow::testing::TempDir& tmp, config::StoreKind store, int64_t shards,
                             bool strict) {
  NodeOptions opts;
  opts.server = front::ApplyDefaults(front::ServerOptions{}, nullptr);
  opts.server.shard.storage_security.strict_file_permissions = strict;
  opts.server.shard.vector_store = store;
  opts.server.shard_count = shards;
  opts.server.shard.search_mode = "ann";
  opts.server.shard.vector_path = tmp.path() + "/vectors";
  opts.server.shard.snapshot_path = tmp.path() + "/data/snapshot.json";
  opts.server.shard.wal_path = tmp.path() + "/data/wal.log";
  opts.server.shard.id_index_capacity = 64;
  opts.server.shard.location_index_capacity = 64;
  return opts;
}

// Strict file permissions, with no mode of the operator's own, give every
// file and directory the stores create the private modes, whichever store
// and however many shards: the snapshot, the WAL and the metadata sidecar,
// the store's files, the ID index, the location table, the ANN checkpoint.
TEST(NodeServiceTest, StrictFilePermissionsMakeEveryStoreFilePrivate) {
  const StoreCase cases[] = {
      {"memory", config::StoreKind::kMemory, 1},
      {"file, two shards", config::StoreKind::kFile, 2},
      {"segment", config::StoreKind::kSegment, 1},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    brindlow::testing::TempDir tmp;
    Result<std::unique_ptr<Node>> n = Node::Open(StoreNodeOptions(tmp, c.store, c.shards, true));
    ASSERT_TRUE(n.ok()) << n.error().message();
    core::VectorService& svc = *(*n)->service();
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(svc.AddVectorWithMetadata(id, {1, 2}, {{"k", id}}).ok()) << id;
    ASSERT_TRUE(svc.DeleteVector("b").ok());
    ASSERT_TRUE(svc.Checkpoint().ok());
    ASSERT_TRUE((*n)->Close().ok());

    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
      const auto perms = static_cast<unsigned>(e.status().permissions()) & 0777u;
      if (e.is_directory()) {
        EXPECT_EQ(perms, 0700u) << e.path();
      } else {
        EXPECT_EQ(perms, 0600u) << e.path();
        files++;
      }
    }
    EXPECT_GE(files, 3);
  }
}

// Strict modes turned on over a data directory written without them: the
// start makes every file and directory the stores, the layout record and
// the batch intents left private, says how many in one line, and serves
// what was stored; the next start finds nothing to change. A path that
// cannot be changed refuses the start, naming it.
TEST(NodeServiceTest, StrictFilePermissionsTightenWhatAnEarlierStartLeft) {
  const StoreCase cases[] = {
      {"memory", config::StoreKind::kMemory, 1},   {"memory, three shards", config::StoreKind::kMemory, 3},
      {"file", config::StoreKind::kFile, 1},       {"file, three shards", config::StoreKind::kFile, 3},
      {"segment", config::StoreKind::kSegment, 1}, {"segment, three shards", config::StoreKind::kSegment, 3},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    brindlow::testing::TempDir tmp;
    brindlow::testing::FaultFileSystem fs;
    auto options = [&](bool strict) {
      NodeOptions opts = StoreNodeOptions(tmp, c.store, c.shards, strict);
      opts.server.shard.file_system = &fs;
      return opts;
    };
    {
      Result<std::unique_ptr<Node>> n = Node::Open(options(false));
      ASSERT_TRUE(n.ok()) << n.error().message();
      core::VectorService& svc = *(*n)->service();
      ASSERT_TRUE(svc.AddVectorsWithMetadata({{"a", {1, 2}, {}}, {"b", {2, 1}, {}}, {"c", {1, 1}, {}}},
                                             {{{"k", "a"}}, {{"k", "b"}}, {{"k", "c"}}})
                      .ok());
      ASSERT_TRUE(svc.DeleteVector("b").ok());
      ASSERT_TRUE(svc.Checkpoint().ok());
      ASSERT_TRUE((*n)->Close().ok());
    }
    // The entries other users may read or enter.
    int before = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
      before += (static_cast<unsigned>(e.symlink_status().permissions()) & 077u) != 0;
    }
    ASSERT_GT(before, 0);
    ::testing::internal::CaptureStderr();
    Result<std::unique_ptr<Node>> n = Node::Open(options(true));
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_NE(log.find("strict file permissions: " + std::to_string(before) +
                       " files and directories left from before made private (0700, 0600)\n"),
              std::string::npos)
        << log;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path())) {
      const auto perms = static_cast<unsigned>(e.status().permissions()) & 0777u;
      EXPECT_EQ(perms, e.is_directory() ? 0700u : 0600u) << e.path();
    }
    EXPECT_EQ((*n)->service()->GetVector("a")->values, (std::vector<double>{1, 2}));
    EXPECT_TRUE((*n)->service()->GetVector("b").error().Is(index::ErrVectorNotFound));
    ASSERT_TRUE((*n)->Close().ok());

    ::testing::internal::CaptureStderr();
    n = Node::Open(options(true));
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find("strict file permissions"), std::string::npos);
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_TRUE((*n)->Close().ok());

    // A mode that cannot be changed (a file owned by another user) refuses
    // the start, naming the path.
    const std::string wal = c.shards == 1 ? tmp.path() + "/data/wal.log" : tmp.path() + "/data/shard-0001/wal.log";
    std::filesystem::permissions(wal, std::filesystem::perms::group_read | std::filesystem::perms::others_read,
                                 std::filesystem::perm_options::add);
    fs.Inject({.op = brindlow::testing::FileOp::kChmod, .path = wal, .errnum = EPERM});
    n = Node::Open(options(true));
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message(), "strict file permissions: chmod " + wal + ": operation not permitted");
  }
}

// The node locks the data root before it reads or changes anything in it,
// and each shard its own directories as it opens: a directory another
// server holds stops the open, naming the directory and the process, with
// no mode tightened under strict modes when the root is the one held. A
// memory store folder that cannot be made (under a link to nowhere) stops
// it too. The node holds
// every directory while it lives, and none once it has gone.
TEST(NodeServiceTest, ADataDirectoryAnotherServerHoldsStopsTheOpen) {
  struct Case {
    const char* name;
    config::StoreKind store;
    int64_t shards;
    std::string held;  // under the temporary directory
    std::string want;  // before the refusal
  } cases[] = {
      {"memory, the root", config::StoreKind::kMemory, 1, "data", ""},
      {"memory, three shards, the root", config::StoreKind::kMemory, 3, "data", ""},
      {"memory, three shards, a shard", config::StoreKind::kMemory, 3, "data/shard-0002", "open shard 2: "},
      {"file, the vector path", config::StoreKind::kFile, 1, "vectors", ""},
      {"segment, three shards, a shard", config::StoreKind::kSegment, 3, "data/shard-0002", "open shard 2: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brindlow::testing::TempDir tmp;
    const std::string held = tmp.path() + "/" + c.held;
    // What an earlier start left open to others.
    const std::string loose = tmp.path() + "/data";
    std::filesystem::create_directories(loose);
    std::filesystem::permissions(loose, std::filesystem::perms(0755));
    std::unique_ptr<File> other = brindlow::testing::HoldElsewhere(held, "4242\n");

    Result<std::unique_ptr<Node>> refused = Node::Open(StoreNodeOptions(tmp, c.store, c.shards, true));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              c.want + "data directory " + held + " is in use by another server (process 4242)");
    if (c.want.empty()) {
      EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(loose).permissions()) & 0777u, 0755u);
    }
    other.reset();

    Result<std::unique_ptr<Node>> n = Node::Open(StoreNodeOptions(tmp, c.store, c.shards, true));
    ASSERT_TRUE(n.ok()) << n.error().message();
    ASSERT_TRUE((*n)->service()->AddVector("a", {1, 2}).ok());
    EXPECT_FALSE(brindlow::testing::FreeForOthers(held));
    EXPECT_FALSE(brindlow::testing::FreeForOthers(tmp.path() + "/data"));
    ASSERT_TRUE((*n)->Close().ok());
    n->reset();
    EXPECT_TRUE(brindlow::testing::FreeForOthers(held));
    EXPECT_TRUE(brindlow::testing::FreeForOthers(tmp.path() + "/data"));
  }

  brindlow::testing::TempDir tmp;
  std::filesystem::create_symlink(tmp.path() + "/nowhere", tmp.path() + "/link");
  NodeOptions opts = StoreNodeOptions(tmp, config::StoreKind::kMemory, 1, false);
  opts.server.shard.wal_path = tmp.path() + "/link/wal.log";
  Result<std::unique_ptr<Node>> n = Node::Open(std::move(opts));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error().message(), "data directory " + tmp.path() + "/link: mkdir " + tmp.path() + "/link: file exists");
}

}  // namespace
}  // namespace brindlow::node
