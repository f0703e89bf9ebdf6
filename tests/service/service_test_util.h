// Test doubles and helpers for the vector service tests.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "core/service/internal/service.h"
#include "core/storage/file_vector_store.h"
#include "core/storage/memory_id_resolver.h"
#include "core/storage/memory_vector_store.h"
#include "core/storage/segment_vector_store.h"
#include "core/storage/snapshot_reader.h"
#include "gtest/gtest.h"

namespace brindlow::core::testing {

using brindlow::testing::TempDir;

// Options of a small memory-store service whose files live in dir.
inline ServiceOptions SmallOptions(const TempDir& dir) {
  // Caps vectors at 8 dimensions and searches at 10 results, and puts the snapshot and WAL files
  // inside dir so each test's TempDir holds all of them.
  ServiceOptions o;
  o.max_vector_dim = 8;
  o.max_k = 10;
  o.snapshot_path = dir.File("snapshot.json");
  o.wal_path = dir.File("wal.log");
  o.snapshot_every = 1000;
  return o;
}

// A failed open records a nonfatal failure carrying the error message and returns nullptr, so
// callers must ASSERT_TRUE the pointer before using it.
inline std::unique_ptr<Service> MustOpen(ServiceOptions opts, ServiceDeps deps = {}) {
  auto s = NewServiceWithDeps(std::move(opts), std::move(deps));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? std::move(*s) : nullptr;
}

// A service of o's store kind whose every file goes through fs, as one
// disk: the store at o.vector_path (the file store syncing every record),
// the snapshot-and-WAL backend, the sidecar and the probes.
inline std::unique_ptr<Service> MustOpenOnDisk(ServiceOptions o, FileSystem* fs) {
  // The file system is set on the options as well as on each dependency built below, so the
  // service's own files and the injected ones share one disk.
  o.file_system = fs;
  ServiceDeps deps;
  // The backend gets the same snapshot and WAL paths as o, so the service and the backend agree on
  // where those files live.
  deps.persistence = std::make_shared<SnapshotWALBackend>(
      SnapshotWALOptions{.snapshot_path = o.snapshot_path, .wal_path = o.wal_path, .file_system = fs});
  // Only the file and segment kinds get a store built here; for any other kind deps.vector_store
  // stays unset.
  if (o.vector_store == config::StoreKind::kFile) {
    auto store = NewFileVectorStoreWithOptions(o.vector_path, {.sync_every = 1, .file_system = fs});
    EXPECT_TRUE(store.ok()) << store.error().message();
    // The EXPECT above has already recorded the failure, so returning nullptr leaves the caller's
    // ASSERT to stop the test.
    if (!store.ok()) return nullptr;
    deps.vector_store = *store;
  } else if (o.vector_store == config::StoreKind::kSegment) {
    auto store = NewSegmentVectorStore(o.vector_path, {.file_system = fs});
    EXPECT_TRUE(store.ok()) << store.error().message();
    if (!store.ok()) return nullptr;
    deps.vector_store = *store;
  }
  return MustOpen(std::move(o), std::move(deps));
}

// An ANN index that records what it is asked. Searches scan its vectors
// exactly unless an answer or an error is set.
class SpyANN : public ann::ApproximateIndexBase {
 public:
  // adds counts every call, failed ones included, and is compared after the increment: with
  // fail_add_at set to adds + 2, the next call succeeds and the one after fails. A failed add
  // leaves live unchanged. At -1, no call ever matches.
  Error AddVector(int64_t id, std::span<const double> values) override {
    std::lock_guard lock(mu);
    adds++;
    if (adds == fail_add_at) return Error::New(ErrorCode::kInternal, "spy ann add failed");
    live[id] = std::vector<double>(values.begin(), values.end());
    return {};
  }
  // deleted grows only for an ID that was live, so deleting an unknown or already deleted ID
  // changes nothing.
  void DeleteVector(int64_t id) override {
    std::lock_guard lock(mu);
    if (live.erase(id) > 0) deleted++;
  }
  // The params are recorded before search_err is checked, so a failing search still shows up in
  // asked. On that error dst is returned untouched. A set answer is copied as is, with no cut to
  // k. Otherwise the search is a brute-force squared Euclidean scan that skips lists of another
  // length: for live {1,2,3} and query {1,2,4}, the distance is 1. The sort is ascending and not
  // stable, so equal distances have no fixed order.
  Error Search(std::span<const double> query, const ann::SearchParams& params,
               std::vector<ann::Neighbor>& dst) override {
    const int k = params.k;
    std::lock_guard lock(mu);
    asked.push_back(params);
    if (!search_err.ok()) return search_err;
    dst.clear();
    if (answer) {
      dst = *answer;
      return {};
    }
    for (const auto& [id, v] : live) {
      if (v.size() != query.size()) continue;
      double d = 0;
      for (size_t i = 0; i < v.size(); i++) d += (v[i] - query[i]) * (v[i] - query[i]);
      dst.push_back({id, d});
    }
    std::sort(dst.begin(), dst.end(), [](auto& a, auto& b) { return a.distance < b.distance; });
    if (dst.size() > static_cast<size_t>(k)) dst.resize(k);
    return {};
  }
  // Deleted IDs stay counted as nodes: with 3 live and 1 deleted, this reports {4, 1}. A set
  // stats_override replaces both figures.
  ann::Stats Stats() const override {
    std::lock_guard lock(mu);
    if (stats_override) return *stats_override;
    return {static_cast<int64_t>(live.size()) + deleted, deleted};
  }
  bool ExactDistances() const override { return exact; }
  // Close neither takes the lock nor touches live. It only counts the call and hands back
  // close_err.
  Error Close() override {
    closes++;
    return close_err;
  }

  // Guards live, deleted, adds, asked, search_err, answer and stats_override. It is mutable so the
  // const Stats can lock it; closes and close_err are not guarded.
  mutable std::mutex mu;
  std::map<int64_t, std::vector<double>> live;
  int64_t deleted = 0;
  int adds = 0;
  int fail_add_at = -1;
  bool exact = true;
  std::vector<ann::SearchParams> asked;
  Error search_err;
  std::optional<std::vector<ann::Neighbor>> answer;
  std::optional<ann::Stats> stats_override;
  Error close_err;
  int closes = 0;
};

// The memory store with switchable failures.
class SpyStore : public VectorStoreBase {
 public:
  // Every declared capability is served by inner, so the spy offers exactly what the memory store
  // does through these calls.
  StoreCapabilities Capabilities() const override {
    return {StoreCapability::kBatchUpsert, StoreCapability::kRange32, StoreCapability::kReadOnlyGet32,
            StoreCapability::kPageIDs};
  }
  Error UpsertVector(const index::Vector& v) override {
    if (fail_upsert) return Error::New(ErrorCode::kIOError, "spy store upsert failed");
    return inner.UpsertVector(v);
  }
  // When failing, only the batch's first entry reaches inner, and nothing is written for an empty
  // batch.
  Error UpsertVectors(std::span<const index::Vector> vs) override {
    if (fail_upsert) {
      // A failing batch write may leave part of the batch behind.
      if (!vs.empty()) (void)inner.UpsertVector(vs.front());
      return Error::New(ErrorCode::kIOError, "spy store upsert failed");
    }
    return inner.UpsertVectors(vs);
  }
  // An unreadable ID fails only here, as not found. ListVectors, RangeVectors32 and
  // GetVectorReadOnly32 still return it.
  Result<index::Vector> GetVector(std::string_view id) const override {
    if (unreadable.count(std::string(id))) return index::ErrVectorNotFound;
    return inner.GetVector(id);
  }
  Error DeleteVector(std::string_view id) override {
    if (fail_delete) return Error::New(ErrorCode::kIOError, "spy store delete failed");
    return inner.DeleteVector(id);
  }
  std::vector<index::Vector> ListVectors() const override { return inner.ListVectors(); }
  Error RangeVectors32(Vector32Visitor fn) const override { return inner.RangeVectors32(fn); }
  Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const override {
    return inner.GetVectorReadOnly32(id);
  }
  Result<std::vector<std::string>> PageVectorIDs(std::string_view after_id, int limit) const override {
    return inner.PageVectorIDs(after_id, limit);
  }
  // inner is never closed, so its contents stay readable after the service closes.
  Error Close() override {
    closes++;
    return close_err;
  }

  MemoryVectorStore inner;
  bool fail_upsert = false;
  bool fail_delete = false;
  std::set<std::string> unreadable;
  Error close_err;
  int closes = 0;
};

// An in-memory snapshot-and-WAL backend with switchable failures.
class SpyPersistence : public PersistenceBackendBase {
 public:
  Error SaveSnapshot(const SnapshotSource& source) override {
    // Keeps the vectors as the file would: widened to double precision.
    struct Collect final : SnapshotSink {
      // Points at the spy's snapshot map and is set before the source runs.
      std::map<std::string, std::vector<double>>* out;
      Error Add(std::string_view id, std::span<const double> values) override {
        (*out)[std::string(id)].assign(values.begin(), values.end());
        return {};
      }
      Error Add32(std::string_view id, std::span<const float> values) override {
        (*out)[std::string(id)].assign(values.begin(), values.end());
        return {};
      }
    };
    std::lock_guard lock(mu);
    snapshots++;
    // Each save starts from an empty map, so it replaces the last snapshot. If source fails, the
    // map keeps only what was added before the error.
    snapshot.clear();
    Collect sink;
    sink.out = &snapshot;
    return source(sink);
  }
  // Never fails. An empty map loads as an empty snapshot.
  Result<SnapshotVectors> LoadSnapshot() override {
    std::lock_guard lock(mu);
    SnapshotVectors out;
    for (const auto& [id, v] : snapshot) out[id] = v;
    return out;
  }
  // A single op goes through the batch path, so fail_append covers both calls.
  Error AppendWAL(const WALOp& op) override { return AppendWALBatch({op}); }
  // A failing append adds none of the ops, so the WAL gains a whole batch or nothing.
  Error AppendWALBatch(const std::vector<WALOp>& ops) override {
    std::lock_guard lock(mu);
    if (fail_append) return Error::New(ErrorCode::kIOError, "spy wal append failed");
    wal.insert(wal.end(), ops.begin(), ops.end());
    return {};
  }
  // The WAL is copied under the lock and applied without it, so apply may call back into this
  // backend without deadlocking. Replay stops at the first failing op, and the returned action is
  // not used.
  Error ReplayWAL(const WALApplyFunc& apply) override {
    std::vector<WALOp> copy;
    {
      std::lock_guard lock(mu);
      copy = wal;
    }
    for (WALOp& op : copy) {
      Result<WALReplayAction> done = apply(op);
      if (!done.ok()) return done.error();
    }
    return {};
  }
  // Truncation ignores fail_append and always succeeds.
  Error TruncateWAL() override {
    std::lock_guard lock(mu);
    wal.clear();
    return {};
  }
  // Sync only counts the call and returns sync_err; it is not under mu.
  Error Sync() override {
    syncs++;
    return sync_err;
  }

  std::mutex mu;
  std::map<std::string, std::vector<double>> snapshot;
  std::vector<WALOp> wal;
  int snapshots = 0;
  bool fail_append = false;
  Error sync_err;
  int syncs = 0;
};

// The values of v in a store, or nothing.
inline std::optional<std::vector<double>> StoredValues(VectorStore& store, const std::string& id) {
  // Any read error, not only not found, gives nullopt.
  auto v = store.GetVector(id);
  if (!v.ok()) return std::nullopt;
  return v->values;
}

}  // namespace brindlow::core::testing
