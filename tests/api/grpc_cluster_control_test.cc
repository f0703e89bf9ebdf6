// brindlow.ClusterControl over real gRPC, on a node built with the fake
// cluster runtime: what reaches the runtime, in which order, and how its
// refusals come back.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "api/fake_cluster_runtime.h"
#include "api/fake_service.h"
#include "api/grpc_test_server.h"
#include "common/temp_dir.h"
#include "service.grpc.pb.h"

namespace brindlow::api {
namespace {

using testing::FakeClusterRuntime;
using testing::FakeHandles;
using testing::FakeService;
using testing::GRPCTestServer;
using testing::Metadata;
using Calls = std::vector<std::string>;

constexpr char kKey[] = "cluster-secret";
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr char kDisabled[] = "cluster control plane is disabled";

class GRPCClusterControlTest : public ::testing::Test {
 protected:
  // A node with cluster settings whose runtime is rt, serving gRPC; with
  // auth, gRPC calls need kKey.
  void Start(std::shared_ptr<FakeClusterRuntime> rt, bool auth = false) {
    // The client goes first: a server stops at once only without one.
    stub_.reset();
    server_.reset();
    rt_ = std::move(rt);
    front::ServerOptions o = testing::GRPCOptions(tmp_.path());
    o.cluster_node_id = "node-a";
    o.distributed_runtime_factory = rt_;
    if (auth) {
      o.auth_enabled = true;
      o.grpc_auth_enabled = true;
      o.auth_api_key = kKey;
    }
    server_ = std::make_unique<GRPCTestServer>(testing::GRPCOver(std::make_shared<FakeService>(), o));
    ASSERT_TRUE(server_->serving());
    stub_ = ::brindlow::ClusterControl::NewStub(server_->Channel());
  }
  void Start(FakeHandles handles, bool auth = false) { Start(std::make_shared<FakeClusterRuntime>(handles), auth); }

  testing::FakeClusterScript& script() { return *rt_->script; }

  template <typename Req, typename Resp, typename Method>
  grpc::Status Call(Method method, const Req& req, Resp* resp, const Metadata& md) {
    grpc::ClientContext ctx;
    for (const auto& [k, v] : md) ctx.AddMetadata(k, v);
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    return ((*stub_).*method)(&ctx, req, resp);
  }
  grpc::Status Campaign(const CampaignRequest& req, CampaignResponse* resp, const Metadata& md = {}) {
    return Call(&::brindlow::ClusterControl::Stub::Campaign, req, resp, md);
  }
  grpc::Status EnsureLeader(const EnsureLeaderRequest& req, EnsureLeaderResponse* resp, const Metadata& md = {}) {
    return Call(&::brindlow::ClusterControl::Stub::EnsureLeader, req, resp, md);
  }
  grpc::Status AppendEntries(const AppendEntriesRequest& req, AppendEntriesResponse* resp,
                             const Metadata& md = {}) {
    return Call(&::brindlow::ClusterControl::Stub::AppendEntries, req, resp, md);
  }

  brindlow::testing::TempDir tmp_;
  std::shared_ptr<FakeClusterRuntime> rt_;
  std::unique_ptr<GRPCTestServer> server_;
  std::unique_ptr<::brindlow::ClusterControl::Stub> stub_;
};

// An append from leader "node-b" of term 9 for shard.
AppendEntriesRequest Append(uint32_t shard) {
  AppendEntriesRequest req;
  req.set_shard_id(shard);
  req.set_leader_id("node-b");
  req.set_term(9);
  req.set_prev_index(41);
  req.set_prev_term(8);
  req.set_leader_commit(40);
  ConsensusEntry* e = req.add_entries();
  e->set_index(42);
  e->set_term(9);
  return req;
}

TEST_F(GRPCClusterControlTest, ArgumentsReachTheRuntimeUnchangedAndCountsAreBounded) {
  Start(FakeHandles{});

  // Campaign: the votes and quorum a runtime reports are clamped to the
  // wire's unsigned 32 bits at both ends, never wrapped.
  struct Counts {
    int64_t votes, quorum;
    uint32_t want_votes, want_quorum;
  } counts[] = {
      {-1, 5000000000, 0, 4294967295u},
      {3, 2, 3, 2},
      {0, 4294967295, 0, 4294967295u},
      {4294967296, std::numeric_limits<int64_t>::min(), 4294967295u, 0},
      {std::numeric_limits<int64_t>::max(), 1, 4294967295u, 1},
  };
  for (const Counts& c : counts) {
    SCOPED_TRACE(c.votes);
    script().calls.clear();
    script().campaign = node::ElectionResult{12, "node-b", c.votes, c.quorum};
    CampaignRequest req;
    req.set_candidate_id(" Node-B\xc3\xbc ");  // as sent: untrimmed, any case
    req.set_last_offset(kMaxU64);
    CampaignResponse resp;
    ASSERT_TRUE(Campaign(req, &resp).ok());
    EXPECT_EQ(script().Calls(), Calls{"Campaign( Node-B\xc3\xbc , 18446744073709551615)"});
    EXPECT_EQ(resp.term(), 12u);
    EXPECT_EQ(resp.leader_id(), "node-b");
    EXPECT_EQ(resp.votes(), c.want_votes);
    EXPECT_EQ(resp.quorum(), c.want_quorum);
  }

  script().calls.clear();
  EnsureLeaderRequest ensure;
  ensure.set_candidate_id("node-c");
  ensure.set_term(kMaxU64 - 1);
  EnsureLeaderResponse ensured;
  ASSERT_TRUE(EnsureLeader(ensure, &ensured).ok());
  EXPECT_TRUE(ensured.accepted());
  EXPECT_EQ(script().Calls(), Calls{"EnsureLeader(node-c, 18446744073709551614)"});

  // The single log takes every shard's append; each field in its place.
  script().calls.clear();
  script().append = uint64_t{42};
  AppendEntriesRequest append = Append(3);
  append.set_prev_index(kMaxU64);
  append.add_entries();
  AppendEntriesResponse appended;
  ASSERT_TRUE(AppendEntries(append, &appended).ok());
  EXPECT_EQ(script().Calls(),
            (Calls{"EnsureLeader(node-b, 9)", "AppendEntries@single(9, node-b, 18446744073709551615, 8, 2, 40)"}));
  EXPECT_TRUE(appended.accepted());
  EXPECT_EQ(appended.term(), 9u);
  EXPECT_EQ(appended.match_index(), 42u);
}

// Each error value, bare and under prefixes, maps by identity and keeps its
// whole text; the same value maps by place: an election value from the log,
// or a consensus value from the leadership check, is Internal. An error of
// another identity is Internal whatever its code or text.
TEST_F(GRPCClusterControlTest, RefusalsMapByIdentityWithTheirWholeText) {
  using node::ErrConsensusCommit, node::ErrConsensusLogConflict, node::ErrConsensusStaleTerm,
      node::ErrElectionQuorumUnavailable, node::ErrElectionUnknownMember, node::ErrLeadershipLost,
      node::ErrStaleLeaderTerm;
  using enum grpc::StatusCode;
  struct Value {
    Error err;
    std::string text;
    ErrorCode code;
    grpc::StatusCode election, consensus;
  } values[] = {
      {ErrElectionQuorumUnavailable, "leader election quorum unavailable", ErrorCode::kUnavailable, UNAVAILABLE,
       INTERNAL},
      {ErrElectionUnknownMember, "unknown election member", ErrorCode::kInvalidArgument, INVALID_ARGUMENT, INTERNAL},
      {ErrLeadershipLost, "leadership lease is not held by this node", ErrorCode::kFailedPrecondition,
       FAILED_PRECONDITION, INTERNAL},
      {ErrStaleLeaderTerm, "leader term is stale", ErrorCode::kFailedPrecondition, FAILED_PRECONDITION, INTERNAL},
      {ErrConsensusLogConflict, "consensus log conflict", ErrorCode::kFailedPrecondition, INTERNAL, ABORTED},
      {ErrConsensusCommit, "consensus commit index is invalid", ErrorCode::kFailedPrecondition, INTERNAL, ABORTED},
      {ErrConsensusStaleTerm, "consensus term is stale", ErrorCode::kFailedPrecondition, INTERNAL,
       FAILED_PRECONDITION},
      // Not one of the values: the text or code of one does not make it so.
      {Error::New(ErrorCode::kFailedPrecondition, "leader term is stale"), "leader term is stale",
       ErrorCode::kFailedPrecondition, INTERNAL, INTERNAL},
      {Error::New(ErrorCode::kUnavailable, "peer unreachable"), "peer unreachable", ErrorCode::kUnavailable, INTERNAL,
       INTERNAL},
  };
  Start(FakeHandles{});
  for (const Value& v : values) {
    EXPECT_EQ(v.err.message(), v.text);
    EXPECT_EQ(v.err.code(), v.code) << v.text;
    for (const auto& [err, message] : {std::pair{v.err, v.text},
                                       std::pair{Wrap(Wrap(v.err, "raft"), "peer node-b"), "peer node-b: raft: " + v.text}}) {
      SCOPED_TRACE(message);
      script().campaign = err;
      script().ensure_leader = err;
      CampaignResponse campaigned;
      grpc::Status st = Campaign(CampaignRequest(), &campaigned);
      EXPECT_EQ(st.error_code(), v.election);
      EXPECT_EQ(st.error_message(), message);
      EnsureLeaderResponse ensured;
      st = EnsureLeader(EnsureLeaderRequest(), &ensured);
      EXPECT_EQ(st.error_code(), v.election);
      EXPECT_EQ(st.error_message(), message);
      AppendEntriesResponse appended;
      st = AppendEntries(Append(0), &appended);  // refused by the leadership check
      EXPECT_EQ(st.error_code(), v.election);
      EXPECT_EQ(st.error_message(), message);

      script().ensure_leader = Error();
      script().append = err;
      st = AppendEntries(Append(0), &appended);
      EXPECT_EQ(st.error_code(), v.consensus);
      EXPECT_EQ(st.error_message(), message);
    }
  }
}

// AppendEntries checks leadership first, then picks the log (the
// provider's whenever there is one), then appends.
TEST_F(GRPCClusterControlTest, AppendEntriesOrderAndLogChoice) {
  using enum grpc::StatusCode;
  struct Case {
    std::string name;
    FakeHandles handles;
    uint32_t shard;
    void (*script)(testing::FakeClusterScript& s);
    grpc::StatusCode code;
    std::string message;
    Calls calls;
  } cases[] = {
      {"a refused leadership check touches no log", {.provider = true}, 7,
       [](testing::FakeClusterScript& s) { s.ensure_leader = Wrap(node::ErrLeadershipLost, "lease"); },
       FAILED_PRECONDITION, "lease: leadership lease is not held by this node", {"EnsureLeader(node-b, 9)"}},
      {"the provider's log, not the single one, even for shard 0", {.provider = true}, 0,
       [](testing::FakeClusterScript&) {}, OK, "",
       {"EnsureLeader(node-b, 9)", "Get(0)", "AppendEntries@shard-0(9, node-b, 41, 8, 1, 40)"}},
      {"shard 7 through a provider alone", {.log = false, .provider = true}, 7, [](testing::FakeClusterScript&) {},
       OK, "", {"EnsureLeader(node-b, 9)", "Get(7)", "AppendEntries@shard-7(9, node-b, 41, 8, 1, 40)"}},
      {"a provider with no log for the shard", {.provider = true}, 7,
       [](testing::FakeClusterScript& s) { s.get_no_log = true; }, UNAVAILABLE, "consensus log is disabled",
       {"EnsureLeader(node-b, 9)", "Get(7)"}},
      {"a provider's failure is Internal, even a consensus value", {.provider = true}, 7,
       [](testing::FakeClusterScript& s) { s.get = Wrap(node::ErrConsensusStaleTerm, "open shard 7"); }, INTERNAL,
       "open shard 7: consensus term is stale", {"EnsureLeader(node-b, 9)", "Get(7)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.handles);
    c.script(script());
    AppendEntriesResponse resp;
    grpc::Status st = AppendEntries(Append(c.shard), &resp);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    EXPECT_EQ(script().Calls(), c.calls);
    EXPECT_EQ(resp.accepted(), c.code == OK);
  }
}

// The entries reach the log in the request's order with every field, empty
// payloads kept empty and bytes kept as bytes; the answer's term is the
// request's, whatever term the log works with.
TEST_F(GRPCClusterControlTest, EntriesArriveInOrderAndTheTermIsEchoed) {
  Start(FakeHandles{});
  struct Entry {
    uint64_t index, term;
    std::string operation_id, payload;
  } entries[] = {
      {10, 4, "op-a", "first"},
      {11, 4, "", ""},
      {12, 5, "op-c", std::string("\0\xff\x00z", 4)},
      {13, 5, "op-d", ""},
      {14, 5, "op-e", std::string(70000, 'x')},
  };
  AppendEntriesRequest req;
  req.set_leader_id("node-b");
  req.set_term(5);
  for (const Entry& e : entries) {
    ConsensusEntry* w = req.add_entries();
    w->set_index(e.index);
    w->set_term(e.term);
    w->set_operation_id(e.operation_id);
    w->set_payload(e.payload);
  }
  script().append = uint64_t{1234};  // a log already in term 6 answers its own match
  AppendEntriesResponse resp;
  ASSERT_TRUE(AppendEntries(req, &resp).ok());
  EXPECT_TRUE(resp.accepted());
  EXPECT_EQ(resp.term(), 5u);
  EXPECT_EQ(resp.match_index(), 1234u);
  const std::vector<node::ConsensusEntry>& got = script().appended;
  ASSERT_EQ(got.size(), std::size(entries));
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].index, entries[i].index);
    EXPECT_EQ(got[i].term, entries[i].term);
    EXPECT_EQ(got[i].operation_id, entries[i].operation_id);
    EXPECT_EQ(got[i].payload, entries[i].payload);
  }

  // A heartbeat with no entries is still an append.
  script().calls.clear();
  req.clear_entries();
  ASSERT_TRUE(AppendEntries(req, &resp).ok());
  EXPECT_EQ(script().Calls(), (Calls{"EnsureLeader(node-b, 5)", "AppendEntries@single(5, node-b, 0, 0, 0, 0)"}));
  EXPECT_TRUE(script().appended.empty());
}

// Which handles the runtime handed out decides what is served: without a
// coordinator nothing is, and without any log the election still is.
TEST_F(GRPCClusterControlTest, MissingHandlesAnswerUnavailable) {
  using enum grpc::StatusCode;
  struct Case {
    std::string name;
    FakeHandles handles;
    grpc::StatusCode campaign, ensure, append;
    Calls calls;
  } cases[] = {
      {"a coordinator without log or provider", {.log = false}, OK, OK, UNAVAILABLE,
       {"Campaign(node-b, 0)", "EnsureLeader(node-b, 0)"}},
      {"logs without a coordinator", {.coordinator = false, .provider = true}, UNAVAILABLE, UNAVAILABLE, UNAVAILABLE,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.handles);
    CampaignRequest campaign;
    campaign.set_candidate_id("node-b");
    EnsureLeaderRequest ensure;
    ensure.set_candidate_id("node-b");
    CampaignResponse campaigned;
    EnsureLeaderResponse ensured;
    AppendEntriesResponse appended;
    const grpc::Status got[] = {Campaign(campaign, &campaigned), EnsureLeader(ensure, &ensured),
                                AppendEntries(Append(0), &appended)};
    const grpc::StatusCode want[] = {c.campaign, c.ensure, c.append};
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(got[i].error_code(), want[i]) << i;
      if (want[i] == UNAVAILABLE) {
        EXPECT_EQ(got[i].error_message(), kDisabled) << i;
      }
    }
    EXPECT_EQ(script().Calls(), c.calls);
  }
}

// With gRPC authentication on, a call without the right key is refused
// before the runtime hears of it.
TEST_F(GRPCClusterControlTest, TheKeyGuardsEveryMethod) {
  Start(FakeHandles{}, /*auth=*/true);
  for (const Metadata& md : {Metadata{}, Metadata{{"x-api-key", "other"}}, Metadata{{"authorization", kKey}}}) {
    CampaignResponse campaigned;
    EnsureLeaderResponse ensured;
    AppendEntriesResponse appended;
    for (const grpc::Status& st : {Campaign(CampaignRequest(), &campaigned, md),
                                   EnsureLeader(EnsureLeaderRequest(), &ensured, md),
                                   AppendEntries(Append(0), &appended, md)}) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(st.error_message(), "unauthorized");
    }
  }
  EXPECT_TRUE(script().Calls().empty());

  const Metadata key = {{"x-api-key", kKey}};
  CampaignResponse campaigned;
  EnsureLeaderResponse ensured;
  AppendEntriesResponse appended;
  EXPECT_TRUE(Campaign(CampaignRequest(), &campaigned, key).ok());
  EXPECT_TRUE(EnsureLeader(EnsureLeaderRequest(), &ensured, key).ok());
  EXPECT_TRUE(AppendEntries(Append(0), &appended, key).ok());
  EXPECT_EQ(script().Calls().size(), 4u);  // the append checks leadership first
}

}  // namespace
}  // namespace brindlow::api
