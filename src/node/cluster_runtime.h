// The outside cluster runtime as the node sees it: what the node hands to
// it, what it returns, the handles the node closes when it stops, and the
// calls the peer services forward to those handles.
//
// The runtime implements these roles outside the program. Every operation
// is required, so the roles carry no capability set. Calls arrive
// concurrently from the gRPC library's threads; the node adds no lock and
// no ordering between them.
//
// Names given by a caller (a candidate ID, a leader ID) reach the runtime
// as sent: only the runtime knows how it names its peers, so checking
// membership is its job.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "front/server_options.h"

namespace brindlow::core {
class VectorService;
}  // namespace brindlow::core

namespace brindlow::node {

// Refusals of the runtime, returned bare or wrapped under context prefixes;
// the peer services recognise them by identity (Error::Is), not by code.
inline const Error ErrElectionQuorumUnavailable =
    Error::New(ErrorCode::kUnavailable, "leader election quorum unavailable");
inline const Error ErrElectionUnknownMember = Error::New(ErrorCode::kInvalidArgument, "unknown election member");
inline const Error ErrLeadershipLost =
    Error::New(ErrorCode::kFailedPrecondition, "leadership lease is not held by this node");
inline const Error ErrStaleLeaderTerm = Error::New(ErrorCode::kFailedPrecondition, "leader term is stale");
inline const Error ErrConsensusLogConflict = Error::New(ErrorCode::kFailedPrecondition, "consensus log conflict");
inline const Error ErrConsensusCommit = Error::New(ErrorCode::kFailedPrecondition, "consensus commit index is invalid");
inline const Error ErrConsensusStaleTerm = Error::New(ErrorCode::kFailedPrecondition, "consensus term is stale");

// Handles of the cluster runtime: objects the node closes (Node::Close),
// never the peer services.
class ClusterHandle {
 public:
  virtual ~ClusterHandle() = default;
  virtual Error Close() = 0;
};

// The outcome of a campaign. What votes and quorum count is the runtime's
// affair; they are signed so a runtime's odd value is bounded by the
// answer, not by a cast.
struct ElectionResult {
  uint64_t term = 0;
  std::string leader_id;
  int64_t votes = 0;
  int64_t quorum = 0;
};

class ElectionCoordinator : public ClusterHandle {
 public:
  // Runs an election for candidate_id, whose log ends at last_offset.
  virtual Result<ElectionResult> Campaign(const std::string& candidate_id, uint64_t last_offset) = 0;
  // Success when candidate_id leads in term; an error refuses.
  virtual Error EnsureLeader(const std::string& candidate_id, uint64_t term) = 0;
};

// One log entry; payload holds bytes, possibly none.
struct ConsensusEntry {
  uint64_t index = 0;
  uint64_t term = 0;
  std::string operation_id;
  std::string payload;
};

class ConsensusLog : public ClusterHandle {
 public:
  // Appends entries (in order) after prev_index of prev_term for the
  // leader of term; returns the match index. The entries are the
  // runtime's to keep.
  virtual Result<uint64_t> AppendEntries(uint64_t term, const std::string& leader_id, uint64_t prev_index,
                                         uint64_t prev_term, std::vector<ConsensusEntry> entries,
                                         uint64_t leader_commit) = 0;
};

class ConsensusLogProvider : public ClusterHandle {
 public:
  // The log of one shard. A null log with success means the shard has no
  // log (disabled), which callers report as such.
  virtual Result<std::shared_ptr<ConsensusLog>> Get(uint32_t shard_id) = 0;
};

// What the node hands to the cluster runtime.
struct DistributedRuntimeOptions {
  std::string topology_path;
  int64_t fanout_concurrency = 0;
  std::string replication_mode;
  int64_t replication_queue_size = 0;
  int64_t replication_write_quorum = 0;
  std::string replication_log_path;
  std::string replication_fence_path;
  front::Duration replication_heartbeat_interval{0};
  front::Duration replication_election_timeout{0};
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

// Called once when a node with cluster settings is built.
class DistributedRuntimeFactory {
 public:
  virtual ~DistributedRuntimeFactory() = default;
  virtual Result<DistributedRuntime> Build(const DistributedRuntimeOptions& options) = 0;
};

}  // namespace brindlow::node
