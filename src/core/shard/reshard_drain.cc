// The drain of the prebuilt reshard: each source's delta log replayed into
// the target layout from where the copy left it until two reads of its
// offset find nothing new, in rounds, each ended by counting both layouts.
#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "core/shard/internal/reshard_parts.h"
#include "core/shard/migration.h"
#include "core/shard/prebuilt_reshard.h"
#include "index/vector_index.h"

namespace brindlow::core::reshard_internal {
namespace {

using Clock = std::chrono::steady_clock;

double Millis(Clock::duration d) {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e6;
}

// The last change of each ID in one pass, for one target shard.
struct Change {
  bool deleted = false;
  std::vector<float> values;
};
using Changes = absl::flat_hash_map<std::string, Change>;

// Deletes id unless the shard lacks it.
Error DeleteTolerant(VectorService& shard, const std::string& id) {
  Error err = shard.DeleteVector(id);
  return err.Is(index::ErrVectorNotFound) ? Error() : err;
}

// Writes a batch of upserts so that each ID holds exactly its new values: a
// shard refuses to add an ID it holds, so a held copy goes first (a change
// replayed again, or a vector that arrived with a partition).
Error ReplaceBatch(VectorService& shard, const std::vector<VectorBatch32>& upserts,
                   const std::function<Error(const std::vector<VectorBatch32>&)>& add) {
  for (const VectorBatch32& v : upserts) {
    if (Error err = DeleteTolerant(shard, v.id); !err.ok()) return err;
  }
  return add(upserts);
}

class Drain {
 public:
  Drain(ShardedService& source, ShardedService& target, const DrainEnv& env)
      : source_(source), target_(target), env_(env), changes_(target.shards().size()) {
    // Which pairs stay on one data node: their changes are already there.
    const size_t targets = target.shards().size();
    same_node_.resize(source.shards().size() * targets);
    for (size_t i = 0; i < source.shards().size(); i++) {
      for (size_t t = 0; t < targets; t++) {
        same_node_[i * targets + t] = SameDataNode(*source.shards()[i].service, *target.shards()[t].service);
      }
    }
  }

  // Runs passes over source i from *position until two stable reads (at
  // most kDrainPasses); *position ends where the last pass left off.
  Error DrainSource(size_t i, uint64_t* position) {
    int stable = 0;
    for (int pass = 0; pass < kDrainPasses && stable < kStableReads; pass++) {
      const uint64_t from = *position;
      uint64_t last = from;
      if (Error err = Pass(i, pass, from, &last); !err.ok()) return err;
      Result<uint64_t> now = MigrationSourceOffset(*source_.shards()[i].service);
      if (!now.ok()) return now.error();
      if (*now == from) {
        Sleep(kStablePassSleep);
        stable++;
      } else {
        // Changes logged while this pass applied lie after the last record
        // it replayed: the next pass starts there.
        stable = 0;
        *position = last;
      }
    }
    if (stable < kStableReads) return ErrReshardNoStableCutover;
    return {};
  }

  void Sleep(std::chrono::milliseconds d) const {
    if (env_.sleep) {
      env_.sleep(d);
    } else {
      std::this_thread::sleep_for(d);
    }
  }

 private:
  bool SameNode(size_t i, size_t t) const { return same_node_[i * target_.shards().size() + t]; }

  Error Pass(size_t i, int pass, uint64_t from, uint64_t* last) {
    const Clock::time_point began = Clock::now();
    for (Changes& c : changes_) c.clear();
    VectorService& shard = *source_.shards()[i].service;
    Error replay = shard.ReplayDeltasSince(from, [&](const DeltaRecord& rec) -> Error {
      *last = std::max(*last, rec.offset);
      // A change of a stray (deleted once a new layout serves) is no
      // change of the source layout.
      if (!source_.Owns(i, rec.vector_id)) return {};
      const size_t t = static_cast<size_t>(target_.ShardForID(rec.vector_id));
      if (SameNode(i, t)) return {};
      Change& change = changes_[t][rec.vector_id];
      change.deleted = rec.deleted;
      change.values.assign(rec.values.begin(), rec.values.end());
      return {};
    });
    if (!replay.ok()) return WrapText(replay, fmt::format("delta replay source={}: {}", i, replay.message()));
    const Clock::time_point replayed = Clock::now();

    int64_t upserts = 0, deletes = 0;
    std::vector<StagedTask> staged;
    Error err = ApplyAll(i, &upserts, &deletes, &staged);
    // The staged tasks are joined whatever happened; the first error that
    // arrived wins.
    Error staged_err;
    for (StagedTask& task : staged) {
      if (task.thread.joinable()) task.thread.join();
      if (staged_err.ok() && !task.err->ok()) staged_err = *task.err;
    }
    if (!err.ok()) return err;
    if (!staged_err.ok()) return staged_err;

    if (env_.trace) {
      std::fputs(fmt::format("RESHARD_DELTA source={} pass={} upserts={} deletes={} replay_ms={:.3f} apply_ms={:.3f}\n",
                             i, pass, upserts, deletes, Millis(replayed - began), Millis(Clock::now() - replayed))
                     .c_str(),
                 stdout);
      std::fflush(stdout);
    }
    return {};
  }

  struct StagedTask {
    std::thread thread;
    std::unique_ptr<Error> err = std::make_unique<Error>();
    std::vector<VectorBatch32> upserts;
  };

  Error ApplyAll(size_t i, int64_t* upserts, int64_t* deletes, std::vector<StagedTask>* staged) {
    const size_t targets = target_.shards().size();
    staged->reserve(targets);
    for (size_t t = 0; t < targets; t++) {
      Changes& changes = changes_[t];
      if (changes.empty()) continue;
      VectorService& shard = *target_.shards()[t].service;
      std::vector<VectorBatch32> batch;
      std::vector<const std::string*> gone;
      for (auto& [id, change] : changes) {
        if (change.deleted) {
          gone.push_back(&id);
        } else {
          batch.push_back(VectorBatch32{id, std::move(change.values)});
        }
      }
      *upserts += static_cast<int64_t>(batch.size());
      *deletes += static_cast<int64_t>(gone.size());
      if (!batch.empty()) {
        if (Error err = Upsert(i, t, shard, std::move(batch), staged); !err.ok()) return err;
      }
      for (const std::string* id : gone) {
        if (Error err = DeleteTolerant(shard, *id); !err.ok()) {
          return WrapText(err, fmt::format("delta delete source={} target={} vector={}: {}", i, t, QuoteGo(*id),
                                           err.message()));
        }
      }
    }
    return {};
  }

  Error Upsert(size_t i, size_t t, VectorService& shard, std::vector<VectorBatch32> batch,
               std::vector<StagedTask>* staged) {
    if (env_.staged) {
      const std::shared_ptr<VectorService>& held = target_.shards()[t].service;
      ShardTransfer* publish = TransferOffering(*held, ShardTransferCapability::kStagedIngest);
      if (publish == nullptr) {
        return WrapText(ErrStagedDeltaNotLocal,
                        fmt::format("staged delta publication target={} is not a local service", t));
      }
      staged->push_back(StagedTask{});
      StagedTask& task = staged->back();
      task.upserts = std::move(batch);
      auto run = [i, t, held, publish, upserts = &task.upserts, err = task.err.get()] {
        Error e = ReplaceBatch(*held, *upserts,
                               [&](const std::vector<VectorBatch32>& v) { return publish->AddVectors32Staged(v); });
        if (!e.ok()) {
          *err = WrapText(e, fmt::format("staged delta publication source={} target={}: {}", i, t, e.message()));
        }
      };
      try {
        task.thread = std::thread(run);
      } catch (const std::system_error&) {
        run();  // no thread to be had: this pass applies it itself
      }
      return {};
    }
    if (shard.Capabilities().Has(ServiceCapability::kFloat32Batch)) {
      Error err = ReplaceBatch(shard, batch, [&](const std::vector<VectorBatch32>& v) { return shard.AddVectors32(v); });
      if (!err.ok()) {
        return WrapText(err, fmt::format("delta batch upsert source={} target={}: {}", i, t, err.message()));
      }
      return {};
    }
    std::vector<double> wide;
    for (const VectorBatch32& v : batch) {
      wide.assign(v.values.begin(), v.values.end());
      if (Error err = ApplyReshardVector(shard, v.id, wide); !err.ok()) return err;
    }
    return {};
  }

  ShardedService& source_;
  ShardedService& target_;
  const DrainEnv& env_;
  std::vector<Changes> changes_;  // per target shard, reused from pass to pass
  std::vector<bool> same_node_;   // source-major
};

}  // namespace

Error DrainAndCount(ShardedService& source, ShardedService& target, std::vector<uint64_t>& offsets,
                    const DrainEnv& env) {
  Drain drain(source, target, env);
  const bool paged = LayoutsShareDataNodes(source, target);
  int64_t have = 0, moved = 0;
  for (int round = 0; round < kDrainRounds; round++) {
    for (size_t i = 0; i < source.shards().size(); i++) {
      if (Error err = drain.DrainSource(i, &offsets[i]); !err.ok()) return err;
    }
    // Delta records carry no metadata: metadata written meanwhile would be
    // missing from the target although the counts agree.
    for (size_t i = 0; i < source.shards().size(); i++) {
      ShardTransfer* facts = TransferOffering(*source.shards()[i].service, ShardTransferCapability::kShardFacts);
      if (facts != nullptr && facts->HoldsMetadata()) {
        return WrapText(ErrReshardMetadataWritten,
                        fmt::format("prebuilt reshard source={} holds metadata written during the reshard", i));
      }
    }
    Result<int64_t> s = paged ? CountVectorsCheckedPaged(source) : CountVectorsChecked(source);
    if (!s.ok()) return s.error();
    Result<int64_t> t = paged ? CountVectorsCheckedPaged(target) : CountVectorsChecked(target);
    if (!t.ok()) return t.error();
    have = *s;
    moved = *t;
    if (have == moved) return {};
    drain.Sleep(kRoundSleep);
  }
  return WrapText(ErrReshardCardinality,
                  fmt::format("prebuilt reshard cardinality did not converge: source={} target={}", have, moved));
}

}  // namespace brindlow::core::reshard_internal
