#include "node/node.h"

#include <utility>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/settings.h"
#include "core/shard/layout_record.h"

namespace brindlow::node {
namespace {

// The first cluster setting that asks for cluster operation.
std::string ClusterSettingSet(const front::ServerOptions& opts) {
  if (!IsAsciiBlank(opts.cluster_topology_path)) return config::SettingName("cluster.topology_path");
  if (!IsAsciiBlank(opts.cluster_node_id)) return config::SettingName("cluster.node_id");
  return config::SettingName("cluster.members");
}

}  // namespace

Result<std::unique_ptr<Node>> Node::Open(NodeOptions options) {
  std::unique_ptr<Node> n(new Node());
  n->options_ = front::ApplyDefaults(std::move(options.server));
  const bool own_service = !options.service_factory;
  const ServiceFactory factory = own_service ? NewNodeService : std::move(options.service_factory);
  if (Error err = n->Build(factory, own_service); !err.ok()) {
    // What was built closes in the usual order; the build's failure is the
    // one reported.
    (void)n->Close();
    return err;
  }
  return n;
}

Error Node::Build(const ServiceFactory& factory, bool own_service) {
  const front::ServerOptions& opts = options_;
  const bool cluster = !IsAsciiBlank(opts.cluster_topology_path) || !IsAsciiBlank(opts.cluster_node_id) ||
                       !opts.cluster_members.empty();

  // The data root, before anything reads or changes it: a second server
  // over it stops here. The service's opens share these locks, and its
  // shards lock their own directories once the layout is checked.
  if (!cluster && (own_service || opts.shard_count > 1)) {
    const std::vector<std::string> roots =
        opts.shard_count > 1 ? core::ShardLayoutDirs(opts.shard) : core::ShardDataDirs(opts.shard);
    Result<std::vector<DirLock>> locks = core::LockDataDirs(roots, opts.shard);
    if (!locks.ok()) return locks.error();
    dir_locks_ = std::move(*locks);
  }

  // Before any store opens: nothing is served from files others can read.
  if (Error err = MakeStorageModesStrict(opts.shard); !err.ok()) return err;

  // Cluster operation.
  std::shared_ptr<core::VectorService> service;
  if (cluster) {
    if (!opts.distributed_runtime_factory) {
      return Error::New(ErrorCode::kFailedPrecondition,
                        fmt::format("distributed runtime requested but no runtime factory is configured: {} is "
                                    "set; this program runs a standalone node, so leave {}, {} and {} unset",
                                    ClusterSettingSet(opts), config::SettingName("cluster.topology_path"),
                                    config::SettingName("cluster.node_id"), config::SettingName("cluster.members")));
    }
    DistributedRuntimeOptions d;
    d.topology_path = opts.cluster_topology_path;
    d.fanout_concurrency = opts.shard_fanout;
    d.replication_mode = opts.replication_mode;
    d.replication_queue_size = opts.replication_queue_size;
    d.replication_write_quorum = opts.replication_write_quorum;
    d.replication_log_path = opts.replication_log_path;
    d.replication_fence_path = opts.replication_fence_path;
    d.replication_heartbeat_interval = opts.replication_heartbeat_interval;
    d.replication_election_timeout = opts.replication_election_timeout;
    d.node_id = opts.cluster_node_id;
    d.members = opts.cluster_members;
    d.state_dir = opts.cluster_state_dir;
    d.wal_path = opts.shard.wal_path;
    d.tls_enabled = opts.tls_enabled;
    d.tls_cert_file = opts.tls_cert_file;
    Result<DistributedRuntime> rt = opts.distributed_runtime_factory->Build(d);
    if (!rt.ok()) return Wrap(rt.error(), "build distributed runtime");
    // The handles stay with the node whatever happens next.
    election_ = rt->election;
    election_transport_ = rt->election_transport;
    consensus_log_ = rt->consensus_log;
    consensus_logs_ = rt->consensus_logs;
    service = rt->service;
  }

  // The node's own service.
  if (!service) {
    if (opts.shard_count > 1) {
      if (opts.shard_routing == "rendezvous-v1" &&
          static_cast<int64_t>(opts.shard_ids.size()) != opts.shard_count) {
        return Error::New(ErrorCode::kInvalidArgument,
                          fmt::format("build rendezvous shard router: shard_count={} does not match shard_ids={}: "
                                      "list one ID per shard in {}, or set {} to the number of IDs",
                                      opts.shard_count, opts.shard_ids.size(), config::SettingName("database.shard_ids"),
                                      config::SettingName("database.shard_count")));
      }
      Result<std::shared_ptr<core::VectorService>> sharded = NewShardedNodeService(opts);
      if (!sharded.ok()) return sharded.error();
      service = std::move(*sharded);
    } else {
      Result<std::shared_ptr<core::VectorService>> built = factory(opts);
      if (!built.ok()) return built.error();
      service = std::move(*built);
    }
  }
  // From here on Close closes the service too.
  gate_ = std::make_shared<ServiceGate>(std::move(service));

  // Only the gRPC peer services take uploads; the service has finished its
  // journal by now, so what the staging finds unnamed is left over.
  if (opts.grpc_enabled) {
    staging_ = SnapshotStaging::Open(SnapshotStagingOptions{.vector_path = opts.shard.vector_path,
                                                            .max_bytes = opts.transfer_max_staged_bytes,
                                                            .min_free_bytes = opts.transfer_min_free_bytes,
                                                            .expiry = opts.shard.prebuilt_reservation_expiry});
  }

  // Metric warm-up.
  if (!opts.ann_metric_warmup.empty()) {
    core::VectorService* svc = gate_->service();
    if (!svc->Capabilities().Has(core::ServiceCapability::kMetricWarmup)) {
      return Error::New(ErrorCode::kUnimplemented,
                        fmt::format("configured ANN metric warmup is not supported by this service: leave {} empty",
                                    config::SettingName("search.ann_metric_warmup")));
    }
    std::vector<core::DistanceMetric> metrics;
    for (const std::string& m : opts.ann_metric_warmup) metrics.push_back(TrimAsciiLower(m));
    if (Error err = svc->WarmMetricANN(metrics); !err.ok()) {
      return Wrap(err, fmt::format("warm metric ANN: {} lists {}", config::SettingName("search.ann_metric_warmup"),
                                   fmt::join(opts.ann_metric_warmup, ", ")));
    }
  }

  if (!IsAsciiBlank(opts.auth_api_key)) {
    api_key_ = opts.auth_api_key;
  } else if (!IsAsciiBlank(opts.api_key)) {
    api_key_ = opts.api_key;
  }
  if (!api_key_.empty()) (void)secret_cache_.Load(front::SecretVersion{api_key_, "config"});  // not blank
  KeyChanged();
  rate_limiter_ =
      front::RateLimiter::New({.limit = static_cast<double>(opts.rate_limit_rps), .now = opts.rate_limit_clock});
  if (opts.metrics_enabled) {
    Result<front::MetricsRegistry> m = front::NewMetricsRegistry(gate_->service());
    if (!m.ok()) return m.error();
    metrics_ = std::move(*m);
  }
  return Error();
}

Node::~Node() = default;

Error Node::Close() {
  std::lock_guard<std::mutex> lock(close_mu_);
  if (closed_) return close_result_;
  closed_ = true;
  StopKeyReloads();
  std::vector<Error> errs;
  if (gate_) errs.push_back(gate_->Close());
  if (election_) errs.push_back(election_->Close());
  if (election_transport_) errs.push_back(election_transport_->Close());
  if (consensus_logs_) {
    errs.push_back(consensus_logs_->Close());
  } else if (consensus_log_) {
    errs.push_back(consensus_log_->Close());
  }
  close_result_ = Join(errs);
  return close_result_;
}

std::string Node::CurrentAPIKey() const {
  front::SecretVersion cached = secret_cache_.Current();
  if (!cached.value.empty()) return std::move(cached.value);
  std::shared_lock lock(api_key_mu_);
  return api_key_;
}

uint64_t Node::NewKeyVersion() {
  static std::atomic<uint64_t> versions{0};
  return versions.fetch_add(1, std::memory_order_relaxed) + 1;
}

void Node::KeyChanged() { key_version_.store(NewKeyVersion(), std::memory_order_release); }

bool Node::ValidateAPIKey(std::string_view provided) const {
  // The two locks cost more than the rest of the check when every request
  // thread takes them: each thread keeps a copy of the key under the number
  // it was read at. Numbers are unique in the process, so a copy never
  // passes for another node's key or an older one. A key changed while it
  // is read is read again at the next check, which sees the new number.
  struct Seen {
    uint64_t version = 0;
    std::string key;
  };
  thread_local Seen seen;
  const uint64_t version = key_version_.load(std::memory_order_acquire);
  if (seen.version != version) {
    seen.key = CurrentAPIKey();
    seen.version = version;
  }
  return front::ValidateAPIKey(provided, seen.key);
}

void Node::RotateAPIKey(std::string_view key) {
  std::string trimmed(TrimSpace(key));
  if (trimmed.empty()) {
    secret_cache_.Clear();
  } else {
    (void)secret_cache_.Load(front::SecretVersion{trimmed, "runtime"});  // not blank: cannot fail
  }
  {
    std::unique_lock lock(api_key_mu_);
    api_key_ = std::move(trimmed);
  }
  KeyChanged();
}

Error Node::LoadAPIKeyFromProvider(std::stop_token stop, front::SecretProvider* provider, std::string_view name) {
  if (provider == nullptr) return front::ErrSecretProviderRequired;
  Result<front::SecretVersion> v = provider->Read(std::move(stop), name);
  if (!v.ok()) return v.error();
  if (Error err = secret_cache_.Load(*v); !err.ok()) return err;
  {
    std::unique_lock lock(api_key_mu_);
    api_key_ = std::string(TrimSpace(v->value));
  }
  KeyChanged();
  return Error();
}

std::shared_ptr<front::ReloadErrors> Node::StartAPIKeyReload(std::stop_token stop,
                                                           std::shared_ptr<front::SecretProvider> provider,
                                                           std::string name, front::Duration interval) {
  auto errors = std::make_shared<front::ReloadErrors>();
  if (!provider) {
    (void)errors->Offer(front::ErrSecretProviderRequired);
    errors->Close();
    return errors;
  }
  if (interval <= front::Duration::zero()) interval = std::chrono::seconds(60);
  auto step = [this, errors, provider = std::move(provider), name = std::move(name),
               applied = std::string()](std::stop_token stop) mutable {
    Result<front::SecretVersion> v = provider->Read(std::move(stop), name);
    if (!v.ok()) {
      (void)errors->Offer(v.error());
      return;
    }
    // A source that reports no version is never applied: "" is the start.
    if (v->version == applied) return;
    if (Error err = secret_cache_.Load(*v); !err.ok()) {
      (void)errors->Offer(err);
      return;
    }
    {
      std::unique_lock lock(api_key_mu_);
      api_key_ = std::string(TrimSpace(v->value));
    }
    KeyChanged();
    applied = v->version;
  };
  auto worker = std::make_unique<front::PeriodicWorker>(std::move(stop), interval, std::move(step),
                                                      [errors] { errors->Close(); });
  std::lock_guard lock(key_reloaders_mu_);
  key_reloaders_.push_back(std::move(worker));
  return errors;
}

void Node::StopKeyReloads() {
  std::vector<std::unique_ptr<front::PeriodicWorker>> workers;
  {
    std::lock_guard lock(key_reloaders_mu_);
    workers.swap(key_reloaders_);
  }
  workers.clear();  // each stops and joins
}

}  // namespace brindlow::node
