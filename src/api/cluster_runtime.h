// The outside cluster runtime as the node sees it: what the node hands to
// it, what it returns and the handles the node closes when it stops.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/server_options.h"
#include "base/error.h"
#include "base/result.h"

namespace brindlow::core {
class VectorService;
}  // namespace brindlow::core

namespace brindlow::api {

// Handles of the cluster runtime: objects the node closes.
class ClusterHandle {
 public:
  virtual ~ClusterHandle() = default;
  virtual Error Close() = 0;
};
class ElectionCoordinator : public ClusterHandle {};
class ConsensusLog : public ClusterHandle {};
class ConsensusLogProvider : public ClusterHandle {};

// What the node hands to the cluster runtime.
struct DistributedRuntimeOptions {
  std::string topology_path;
  int64_t fanout_concurrency = 0;
  std::string replication_mode;
  int64_t replication_queue_size = 0;
  int64_t replication_write_quorum = 0;
  std::string replication_log_path;
  std::string replication_fence_path;
  Duration replication_heartbeat_interval{0};
  Duration replication_election_timeout{0};
  std::string node_id;
  std::vector<std::string> members;
  std::string state_dir;
  std::string wal_path;
  bool tls_enabled = false;
  std::string tls_cert_file;
};

// What the cluster runtime returns; every member may be empty.
struct DistributedRuntime {
  std::shared_ptr<core::VectorService> service;
  std::shared_ptr<ElectionCoordinator> election;
  std::shared_ptr<ClusterHandle> election_transport;
  std::shared_ptr<ConsensusLog> consensus_log;
  std::shared_ptr<ConsensusLogProvider> consensus_logs;
};

class DistributedRuntimeFactory {
 public:
  virtual ~DistributedRuntimeFactory() = default;
  virtual Result<DistributedRuntime> Build(const DistributedRuntimeOptions& options) = 0;
};

}  // namespace brindlow::api
