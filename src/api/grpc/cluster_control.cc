// brindlow.ClusterControl: the election and consensus-log calls of peers,
// forwarded to the cluster runtime's handles.
//
// The runtime's refusals map to statuses by identity, through Error::Is, and
// not by the error's code as the vector methods do (api/grpc/status.h):
// the closed code set has no Aborted for a log conflict, and the same value
// maps by where it came from (a provider's Get failure is Internal even when
// it is a consensus refusal). The status message is the error's whole text.
#include <limits>
#include <utility>
#include <vector>

#include "api/grpc/internal/handlers.h"

namespace brindlow::api {

namespace {

GRPCStatus ControlPlaneDisabled() {
  return GRPCStatus(GRPCCode::kUnavailable, "cluster control plane is disabled");
}

// The election mapping, first match wins.
GRPCStatus ClusterControlStatus(const Error& err) {
  GRPCCode code = GRPCCode::kInternal;
  if (err.Is(node::ErrElectionQuorumUnavailable)) {
    code = GRPCCode::kUnavailable;
  } else if (err.Is(node::ErrLeadershipLost) || err.Is(node::ErrStaleLeaderTerm)) {
    code = GRPCCode::kFailedPrecondition;
  } else if (err.Is(node::ErrElectionUnknownMember)) {
    code = GRPCCode::kInvalidArgument;
  }
  return GRPCStatus(code, err.message());
}

// The consensus mapping, first match wins.
GRPCStatus ConsensusLogStatus(const Error& err) {
  GRPCCode code = GRPCCode::kInternal;
  if (err.Is(node::ErrConsensusStaleTerm)) {
    code = GRPCCode::kFailedPrecondition;
  } else if (err.Is(node::ErrConsensusLogConflict) || err.Is(node::ErrConsensusCommit)) {
    code = GRPCCode::kAborted;
  }
  return GRPCStatus(code, err.message());
}

// Votes and quorum are signed in the runtime and unsigned 32-bit on the
// wire: clamped, never wrapped.
uint32_t BoundedCount(int64_t n) {
  constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
  if (n <= 0) return 0;
  if (n > kMax) return static_cast<uint32_t>(kMax);
  return static_cast<uint32_t>(n);
}

}  // namespace

GRPCClusterControlHandler::GRPCClusterControlHandler(GRPCClusterControlOptions options)
    : options_(std::move(options)) {}

GRPCStatus GRPCClusterControlHandler::Campaign(GRPCCall*, const CampaignRequest* req, CampaignResponse* resp) {
  if (!options_.coordinator) return ControlPlaneDisabled();
  Result<node::ElectionResult> r = options_.coordinator->Campaign(req->candidate_id(), req->last_offset());
  if (!r.ok()) return ClusterControlStatus(r.error());
  resp->set_term(r->term);
  resp->set_leader_id(std::move(r->leader_id));
  resp->set_votes(BoundedCount(r->votes));
  resp->set_quorum(BoundedCount(r->quorum));
  return GRPCStatus();
}

GRPCStatus GRPCClusterControlHandler::EnsureLeader(GRPCCall*, const EnsureLeaderRequest* req,
                                                     EnsureLeaderResponse* resp) {
  if (!options_.coordinator) return ControlPlaneDisabled();
  if (Error err = options_.coordinator->EnsureLeader(req->candidate_id(), req->term()); !err.ok()) {
    return ClusterControlStatus(err);
  }
  resp->set_accepted(true);
  return GRPCStatus();
}

GRPCStatus GRPCClusterControlHandler::AppendEntries(GRPCCall*, const AppendEntriesRequest* req,
                                                      AppendEntriesResponse* resp) {
  if (!options_.coordinator || (!options_.log && !options_.logs)) return ControlPlaneDisabled();

  // Only the leader of the term may append: checked before any log is
  // touched, so a refused sender costs the runtime no log lookup.
  if (Error err = options_.coordinator->EnsureLeader(req->leader_id(), req->term()); !err.ok()) {
    return ClusterControlStatus(err);
  }

  // A provider, when there is one, owns every shard's log, shard 0's too.
  std::shared_ptr<node::ConsensusLog> log = options_.log;
  if (options_.logs) {
    Result<std::shared_ptr<node::ConsensusLog>> got = options_.logs->Get(req->shard_id());
    if (!got.ok()) return GRPCStatus(GRPCCode::kInternal, got.error().message());
    log = std::move(*got);
  }
  if (!log) return GRPCStatus(GRPCCode::kUnavailable, "consensus log is disabled");

  // The request is the library's and stays const: each payload is copied
  // once, here, and the entries are then the runtime's.
  std::vector<node::ConsensusEntry> entries;
  entries.reserve(static_cast<size_t>(req->entries_size()));
  for (const ::brindlow::ConsensusEntry& e : req->entries()) {
    entries.push_back(node::ConsensusEntry{e.index(), e.term(), e.operation_id(), e.payload()});
  }
  Result<uint64_t> match = log->AppendEntries(req->term(), req->leader_id(), req->prev_index(), req->prev_term(),
                                              std::move(entries), req->leader_commit());
  if (!match.ok()) return ConsensusLogStatus(match.error());

  // Every refusal is a status, so an answer is always an acceptance; the
  // term is the sender's, echoed.
  resp->set_accepted(true);
  resp->set_term(req->term());
  resp->set_match_index(*match);
  return GRPCStatus();
}

}  // namespace brindlow::api
