// Node: one running node, whatever front end serves it. It owns the vector
// service (behind the gate that requests pass), the handles of an outside
// cluster runtime, the API key with its secret cache and reload workers,
// the rate limiter and the metrics registry. Front ends hold a node and
// read it; they never build one.
//
// Open builds it from the server options and returns the first failure as
// an error, having closed what it had built by then. Building its own
// service, it first locks the data root (core::ShardDataDirs, or
// core::ShardLayoutDirs with shards) so that no second process serves it.
// Close closes what the node owns in a fixed order: the service, the
// election coordinator, the election transport, then the consensus log
// provider or, without one, the single consensus log. The locks go with
// the node, after the service (a request may still be closing it when
// Close returns).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/service/shard.h"
#include "core/service/vector_service.h"
#include "front/api_keys.h"
#include "front/metrics.h"
#include "front/rate_limiter.h"
#include "front/server_options.h"
#include "node/cluster_runtime.h"
#include "node/prebuilt_staging.h"
#include "node/service_gate.h"

namespace brindlow::node {

// Builds the node's own vector service from the completed options.
using ServiceFactory =
    std::function<Result<std::shared_ptr<core::VectorService>>(const front::ServerOptions& opts)>;

// The options of the node's Service, and of each shard before its own
// directories are set, for completed server options.
core::ServiceOptions ServiceOptionsFor(const front::ServerOptions& opts);

// The node's own Service for completed options; refused
// (core::ErrShardLayoutMismatch) over data directories a sharded layout
// wrote.
Result<std::shared_ptr<core::VectorService>> NewNodeService(const front::ServerOptions& opts);

// The node's sharded service for completed options with a shard count
// above 1: "rendezvous-v1" exactly over the configured durable IDs (its
// errors as "build rendezvous shard router: %w"), any other routing
// "modulo-v1" over shard_count shards. A shard that fails to open is the
// error, the others closed; so is a data directory that holds another
// layout or an unsharded service's data (core::ErrShardLayoutMismatch).
Result<std::shared_ptr<core::VectorService>> NewShardedNodeService(const front::ServerOptions& opts);

// Under strict file modes, the files and directories an earlier start left
// looser than the configured modes (core::OwnedStoragePaths) are tightened
// to them, and one line says how many were; a path that cannot be is the
// error, naming it. Without strict modes nothing is looked at.
Error MakeStorageModesStrict(const core::ServiceOptions& opts);

struct NodeOptions {
  // Completed by Open before anything is built.
  front::ServerOptions server;
  // The node's own service when no cluster runtime supplies one and the
  // shard count is 1 (more shards: NewShardedNodeService); empty:
  // NewNodeService.
  ServiceFactory service_factory;
};

class Node {
 public:
  // Errors, each with nothing left open: a data directory that another
  // process holds or that cannot be made (core::LockDataDirs), first;
  // MakeStorageModesStrict's,
  // "distributed runtime requested but no runtime factory is configured",
  // "build distributed runtime: %w",
  // "build rendezvous shard router: shard_count=%d does not match
  // shard_ids=%d", "build rendezvous shard router: %w", a shard that failed
  // to open, the service factory's own (the single service only),
  // "configured ANN metric warmup is not supported by this service", "warm
  // metric ANN: %w" and a refused metrics registration.
  static Result<std::unique_ptr<Node>> Open(NodeOptions options);

  // Joins the key reload workers; closes nothing else (Close does).
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Stops and joins the key reload workers, then closes the service
  // (through the gate) and the cluster handles in the order above. Every
  // step runs whatever the earlier ones returned; their errors are joined.
  // Later calls close nothing again and return the first call's result.
  Error Close();

  // The options after defaults were applied.
  const front::ServerOptions& options() const { return options_; }
  core::VectorService* service() const { return gate_ ? gate_->service() : nullptr; }
  // The gate every request enters; present once Open has succeeded.
  const std::shared_ptr<ServiceGate>& gate() const { return gate_; }
  // Where peers' snapshot uploads wait for their apply, within the
  // transfer bounds; present on a node that serves gRPC.
  const std::shared_ptr<SnapshotStaging>& staging() const { return staging_; }
  // Null when the rate limit is 0.
  front::RateLimiter* rate_limiter() const { return rate_limiter_.get(); }
  // Null when metrics are off.
  const front::MetricsRegistry* metrics() const { return metrics_ ? &*metrics_ : nullptr; }
  // The cluster runtime's handles, for the peer services to call; each may
  // be null, and all are on a standalone node. The node closes them.
  const std::shared_ptr<ElectionCoordinator>& election() const { return election_; }
  const std::shared_ptr<ConsensusLog>& consensus_log() const { return consensus_log_; }
  const std::shared_ptr<ConsensusLogProvider>& consensus_logs() const { return consensus_logs_; }

  // API keys. The effective key: the secret cache's when it holds one, else
  // the configured key (the first non-blank of the auth and server keys, as
  // written).
  std::string CurrentAPIKey() const;
  // front::ValidateAPIKey(provided, CurrentAPIKey()) without copying the key.
  bool ValidateAPIKey(std::string_view provided) const;
  const front::SecretCache& secret_cache() const { return secret_cache_; }
  // Sets the key, trimmed; a blank key empties both sources, which refuses
  // every key.
  void RotateAPIKey(std::string_view key);
  // Reads the key once. Errors: ErrSecretProviderRequired, the provider's
  // own, ErrSecretValueRequired; the key is unchanged on any of them.
  Error LoadAPIKeyFromProvider(std::stop_token stop, front::SecretProvider* provider, std::string_view name);
  // Reads the key now and then every interval (60 s when not positive)
  // until stop or Close, applying each new version once. Read and load
  // errors are offered to the returned queue, which is closed when the
  // worker ends. Without a provider the queue holds
  // ErrSecretProviderRequired and is closed already.
  std::shared_ptr<front::ReloadErrors> StartAPIKeyReload(std::stop_token stop,
                                                       std::shared_ptr<front::SecretProvider> provider,
                                                       std::string name, front::Duration interval);

 private:
  Node() = default;
  // Everything Open builds after the options are completed; own_service:
  // the factory is NewNodeService.
  Error Build(const ServiceFactory& factory, bool own_service);
  void StopKeyReloads();

  front::ServerOptions options_;
  // The data root's locks when the node builds its own service; before the
  // gate, so that they go after the service.
  std::vector<DirLock> dir_locks_;
  std::shared_ptr<ServiceGate> gate_;
  std::shared_ptr<SnapshotStaging> staging_;
  std::shared_ptr<ElectionCoordinator> election_;
  std::shared_ptr<ClusterHandle> election_transport_;
  std::shared_ptr<ConsensusLog> consensus_log_;
  std::shared_ptr<ConsensusLogProvider> consensus_logs_;
  std::unique_ptr<front::RateLimiter> rate_limiter_;
  std::optional<front::MetricsRegistry> metrics_;

  std::mutex close_mu_;
  bool closed_ = false;
  Error close_result_;

  // A number never given before in this process (never 0); KeyChanged
  // stores a new one after every change of either key source.
  static uint64_t NewKeyVersion();
  void KeyChanged();

  // The configured key; the secret cache is the other source.
  mutable std::shared_mutex api_key_mu_;
  std::string api_key_;
  front::SecretCache secret_cache_;
  // Each request thread keeps the effective key of the number it last saw
  // here, so a check reads one shared word instead of taking two locks.
  std::atomic<uint64_t> key_version_{NewKeyVersion()};

  // Last, so the workers are joined before anything they write goes.
  std::mutex key_reloaders_mu_;
  std::vector<std::unique_ptr<front::PeriodicWorker>> key_reloaders_;
};

}  // namespace brindlow::node
