// Shards for the prebuilt reshard tests: a LoggedShard keeps a delta log of
// its writes and offers the transfer role a remote shard would (sealed
// segments, a tail, a state export, a checked offset, a data-node
// identity), each on request and each able to fail; a PartitionRecorder
// stands in for the partition transfer, records what it was sent and
// writes it into the destination's store.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/shard/internal/reshard_parts.h"
#include "core/shard/prebuilt_transfer.h"
#include "reshard/migration_fakes.h"

namespace brindlow::core::testing {

class LoggedShard;

class LoggedTransfer final : public ShardTransferBase {
 public:
  explicit LoggedTransfer(LoggedShard* owner) : owner_(owner) {}
  ShardTransferCapabilities Capabilities() const override { return caps; }
  Error ExportANNState(const PrebuiltANNStateVisitor& visit) override;
  Error VisitSealedANNRecords(const SealedANNVisitor& visit) override;
  Result<std::vector<PrebuiltANNRecord>> SnapshotMutableANNRecords() override {
    if (!tail_error.ok()) return tail_error;
    return tail;
  }
  std::string DataNodeIdentity() override { return identity; }
  Result<uint64_t> CurrentDeltaOffsetChecked() override;

  ShardTransferCapabilities caps{ShardTransferCapability::kPrebuiltSource,
                                 ShardTransferCapability::kPrebuiltDestination};
  std::vector<std::vector<PrebuiltANNRecord>> sealed;
  std::vector<PrebuiltANNRecord> tail;
  Error tail_error;
  Error offset_error;
  std::string identity;
  bool export_begin = true;    // the export opens with BEGIN
  bool export_events = true;   // false: the export ends at once, successfully
  int export_records_sent = 0;  // records the export handed on before it ended

 private:
  LoggedShard* owner_;
};

class LoggedShard : public FakeShard {
 public:
  LoggedShard() : FakeShard(Caps()) {}
  static ServiceCapabilities Caps() {
    return FakeShard::kDefaultCaps.With(ServiceCapability::kDeltaReplay);
  }

  ShardTransfer* Transfer() override { return &role; }

  Error AddVectors(const std::vector<index::Vector>& vectors) override {
    Error err = FakeShard::AddVectors(vectors);
    if (err.ok()) {
      for (const index::Vector& v : vectors) Log(v.id, false, v.values);
    }
    return err;
  }
  Error AddVectors32(const std::vector<VectorBatch32>& vectors) override {
    Error err = FakeShard::AddVectors32(vectors);
    if (err.ok()) {
      std::lock_guard lock(log_mu);
      for (const VectorBatch32& v : vectors) written32.push_back({v.id, v.values});
    }
    if (err.ok()) {
      for (const VectorBatch32& v : vectors) Log(v.id, false, std::vector<double>(v.values.begin(), v.values.end()));
    }
    return err;
  }
  Error DeleteVector(const std::string& id) override {
    Error err = FakeShard::DeleteVector(id);
    if (err.ok()) Log(id, true, {});
    return err;
  }
  Error ReplayDeltasSince(uint64_t offset, DeltaVisitor fn) override {
    replays++;
    if (on_replay) on_replay(replays);
    if (!replay_error.ok()) return replay_error;
    std::vector<DeltaRecord> copy;
    {
      std::lock_guard lock(log_mu);
      for (const DeltaRecord& r : log) {
        if (r.offset > offset) copy.push_back(r);
      }
    }
    for (const DeltaRecord& r : copy) {
      if (Error err = fn(r); !err.ok()) return err;
    }
    return {};
  }
  uint64_t CurrentDeltaOffset() override {
    std::lock_guard lock(log_mu);
    return log.size();
  }

  // A vector stored without a log record: part of the state a copy moves.
  void Hold(const std::string& id, std::vector<double> values) {
    std::lock_guard lock(mu);
    store[id] = index::Vector{id, std::move(values), {}};
  }
  // A sealed segment of these vectors, held by the shard too.
  void Seal(const std::vector<std::pair<std::string, std::vector<double>>>& vectors) {
    std::vector<PrebuiltANNRecord> segment;
    for (const auto& [id, values] : vectors) {
      Hold(id, values);
      segment.push_back(PrebuiltANNRecord{id, static_cast<int64_t>(++next_internal), values});
    }
    role.sealed.push_back(std::move(segment));
  }
  void Tail(const std::string& id, std::vector<double> values) {
    Hold(id, values);
    role.tail.push_back(PrebuiltANNRecord{id, static_cast<int64_t>(++next_internal), std::move(values)});
  }

  LoggedTransfer role{this};
  std::mutex log_mu;
  std::vector<DeltaRecord> log;
  std::vector<std::pair<std::string, std::vector<float>>> written32;  // every float32 write, in order
  Error replay_error;
  std::function<void(int)> on_replay;  // before each replay, with its number from 1
  int replays = 0;
  int64_t next_internal = 0;

 private:
  void Log(const std::string& id, bool deleted, const std::vector<double>& values) {
    std::lock_guard lock(log_mu);
    DeltaRecord r;
    r.offset = log.size() + 1;
    r.vector_id = id;
    r.deleted = deleted;
    r.values.assign(values.begin(), values.end());
    log.push_back(std::move(r));
  }
};

inline Result<uint64_t> LoggedTransfer::CurrentDeltaOffsetChecked() {
  if (!offset_error.ok()) return offset_error;
  return owner_->CurrentDeltaOffset();
}

inline Error LoggedTransfer::VisitSealedANNRecords(const SealedANNVisitor& visit) {
  for (size_t g = 0; g < sealed.size(); g++) {
    const std::vector<PrebuiltANNRecord>* segment = &sealed[g];
    PrebuiltANNReplay replay = [segment](const PrebuiltANNRecordVisitor& v) -> Error {
      for (const PrebuiltANNRecord& r : *segment) {
        if (Error err = v(r); !err.ok()) return err;
      }
      return {};
    };
    if (Error err = visit(static_cast<int64_t>(g), replay); !err.ok()) return err;
  }
  return {};
}

inline Error LoggedTransfer::ExportANNState(const PrebuiltANNStateVisitor& visit) {
  export_records_sent = 0;
  if (!export_events) return {};
  PrebuiltANNStateEvent e;
  e.delta_offset = owner_->CurrentDeltaOffset();
  if (export_begin) {
    e.kind = PrebuiltANNStateEventKind::kBegin;
    if (Error err = visit(e); !err.ok()) return err;
  }
  for (size_t g = 0; g < sealed.size(); g++) {
    e.segment_index = static_cast<int64_t>(g);
    for (const PrebuiltANNRecord& r : sealed[g]) {
      e.kind = PrebuiltANNStateEventKind::kSealedRecord;
      e.record = r;
      if (Error err = visit(e); !err.ok()) return err;
      export_records_sent++;
    }
    e.kind = PrebuiltANNStateEventKind::kEndSegment;
    if (Error err = visit(e); !err.ok()) return err;
  }
  for (const PrebuiltANNRecord& r : tail) {
    e.kind = PrebuiltANNStateEventKind::kTailRecord;
    e.record = r;
    if (Error err = visit(e); !err.ok()) return err;
    export_records_sent++;
  }
  e.kind = PrebuiltANNStateEventKind::kEnd;
  e.record = {};
  return visit(e);
}

// One partition as the transfer was asked to move it.
struct SentPartition {
  std::string dir;
  std::string segment_id;
  ann::Options options;
  size_t destination = 0;  // the index of the destination among those registered
  std::vector<PrebuiltANNRecord> records;
};

// Stands in for the partition transfer: reads the replay once, refuses an
// empty one as the real transfer does, records the partition and stores
// its vectors in the destination shard.
class PartitionRecorder {
 public:
  // Destinations by their transfer role, in the order of the target
  // layout's shards.
  void Register(const std::vector<std::shared_ptr<LoggedShard>>& shards) {
    for (const auto& s : shards) destinations_.push_back(s.get());
  }

  reshard_internal::PartitionTransfer Transfer() {
    return [this](const std::string& dir, const std::string& segment_id, const ann::Options& options,
                  const PrebuiltANNReplay& replay, ShardTransfer& destination) -> Error {
      SentPartition sent{dir, segment_id, options, 0, {}};
      if (Error err = replay([&](const PrebuiltANNRecord& r) {
            sent.records.push_back(r);
            return Error();
          });
          !err.ok()) {
        return err;
      }
      if (sent.records.empty()) return ErrEmptyPrebuiltANNPartition;
      LoggedShard* shard = nullptr;
      for (size_t d = 0; d < destinations_.size(); d++) {
        if (destinations_[d]->Transfer() == &destination) {
          shard = destinations_[d];
          sent.destination = d;
        }
      }
      EXPECT_NE(shard, nullptr) << "a partition for an unknown destination";
      if (shard == nullptr) return Error::New(ErrorCode::kInternal, "unknown destination");
      {
        std::lock_guard lock(mu_);
        if (fail_segment && *fail_segment == segment_id) return fail_error;
        sent_.push_back(sent);
      }
      for (const PrebuiltANNRecord& r : sent.records) shard->Hold(r.id, r.values);
      return {};
    };
  }

  std::vector<SentPartition> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

  std::optional<std::string> fail_segment;  // this segment ID fails with fail_error
  Error fail_error = Error::New(ErrorCode::kIOError, "partition upload failed");

 private:
  std::vector<LoggedShard*> destinations_;
  mutable std::mutex mu_;
  std::vector<SentPartition> sent_;
};

// A rendezvous layout over logged shards; reuse puts given shards in front.
struct LoggedLayout {
  std::vector<std::shared_ptr<LoggedShard>> shards;
  std::unique_ptr<ShardedService> layout;
};

inline LoggedLayout MakeLoggedLayout(const std::vector<std::string>& ids,
                                     const std::vector<std::shared_ptr<LoggedShard>>& reuse = {},
                                     ShardRouting routing = ShardRouting::kRendezvous) {
  LoggedLayout out;
  std::vector<ShardHandle> handles;
  for (size_t i = 0; i < ids.size(); i++) {
    auto shard = i < reuse.size() ? reuse[i] : std::make_shared<LoggedShard>();
    out.shards.push_back(shard);
    handles.push_back(ShardHandle{shard, nullptr});
  }
  auto layout = NewShardedServiceFromShards(std::move(handles), routing == ShardRouting::kRendezvous ? ids
                                                                                                     : std::vector<std::string>{},
                                            routing, 0);
  EXPECT_TRUE(layout.ok()) << layout.error().message();
  if (layout.ok()) out.layout = std::move(*layout);
  return out;
}

// Records the waits of a migration instead of sleeping.
struct SleepRecorder {
  std::mutex mu;
  std::vector<int64_t> waits_ms;
  std::function<void(std::chrono::milliseconds)> Fn() {
    return [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      waits_ms.push_back(d.count());
    };
  }
  int64_t Count(int64_t ms) {
    std::lock_guard lock(mu);
    return std::count(waits_ms.begin(), waits_ms.end(), ms);
  }
};

inline std::vector<double> Values(int i) { return {static_cast<double>(i), i * 0.5, 1.0}; }

}  // namespace brindlow::core::testing
