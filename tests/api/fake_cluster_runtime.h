// A cluster runtime for the peer-service tests: handles that answer what
// the test scripts and write every call, with its arguments, to one log
// shared by all of them; and the factory that hands them to a node built
// with cluster settings.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "node/cluster_runtime.h"

namespace brindlow::api::testing {

// The script and the log, shared by every handle of one runtime.
struct FakeClusterScript {
  std::mutex mu;
  // One line per call, in the order received: "Campaign(<candidate>,
  // <offset>)", "EnsureLeader(<candidate>, <term>)", "Get(<shard>)",
  // "AppendEntries@<log>(<term>, <leader>, <prev index>, <prev term>,
  // <entry count>, <leader commit>)", where <log> is "single" or
  // "shard-<n>".
  std::vector<std::string> calls;
  // The entries of the last append, as the log received them.
  std::vector<node::ConsensusEntry> appended;

  // Answers.
  Result<node::ElectionResult> campaign = node::ElectionResult{};
  Error ensure_leader;
  Error get;                   // the provider's Get fails with this
  bool get_no_log = false;     // Get returns no log and no error
  Result<uint64_t> append = uint64_t{0};

  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void Record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(call));
  }
};

class FakeElection : public node::ElectionCoordinator {
 public:
  explicit FakeElection(std::shared_ptr<FakeClusterScript> s) : s_(std::move(s)) {}
  Result<node::ElectionResult> Campaign(const std::string& candidate_id, uint64_t last_offset) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back(fmt::format("Campaign({}, {})", candidate_id, last_offset));
    return s_->campaign;
  }
  Error EnsureLeader(const std::string& candidate_id, uint64_t term) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back(fmt::format("EnsureLeader({}, {})", candidate_id, term));
    return s_->ensure_leader;
  }
  Error Close() override { return Error(); }

 private:
  std::shared_ptr<FakeClusterScript> s_;
};

class FakeLog : public node::ConsensusLog {
 public:
  FakeLog(std::shared_ptr<FakeClusterScript> s, std::string name) : s_(std::move(s)), name_(std::move(name)) {}
  Result<uint64_t> AppendEntries(uint64_t term, const std::string& leader_id, uint64_t prev_index, uint64_t prev_term,
                                 std::vector<node::ConsensusEntry> entries, uint64_t leader_commit) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back(fmt::format("AppendEntries@{}({}, {}, {}, {}, {}, {})", name_, term, leader_id, prev_index,
                                    prev_term, entries.size(), leader_commit));
    s_->appended = std::move(entries);
    return s_->append;
  }
  Error Close() override { return Error(); }

 private:
  std::shared_ptr<FakeClusterScript> s_;
  std::string name_;
};

class FakeLogProvider : public node::ConsensusLogProvider {
 public:
  explicit FakeLogProvider(std::shared_ptr<FakeClusterScript> s) : s_(std::move(s)) {}
  Result<std::shared_ptr<node::ConsensusLog>> Get(uint32_t shard_id) override {
    std::lock_guard lock(s_->mu);
    s_->calls.push_back(fmt::format("Get({})", shard_id));
    if (!s_->get.ok()) return s_->get;
    if (s_->get_no_log) return std::shared_ptr<node::ConsensusLog>();
    return std::shared_ptr<node::ConsensusLog>(std::make_shared<FakeLog>(s_, fmt::format("shard-{}", shard_id)));
  }
  Error Close() override { return Error(); }

 private:
  std::shared_ptr<FakeClusterScript> s_;
};

// Which handles the runtime hands out.
struct FakeHandles {
  bool coordinator = true;
  bool log = true;
  bool provider = false;
};

// The factory: every Build hands out the chosen handles over one script,
// and no service, so the node builds its own.
class FakeClusterRuntime : public node::DistributedRuntimeFactory {
 public:
  explicit FakeClusterRuntime(FakeHandles handles = {}) : handles_(handles) {}
  Result<node::DistributedRuntime> Build(const node::DistributedRuntimeOptions&) override {
    node::DistributedRuntime rt;
    if (handles_.coordinator) rt.election = std::make_shared<FakeElection>(script);
    if (handles_.log) rt.consensus_log = std::make_shared<FakeLog>(script, "single");
    if (handles_.provider) rt.consensus_logs = std::make_shared<FakeLogProvider>(script);
    return rt;
  }

  const std::shared_ptr<FakeClusterScript> script = std::make_shared<FakeClusterScript>();

 private:
  FakeHandles handles_;
};

}  // namespace brindlow::api::testing
