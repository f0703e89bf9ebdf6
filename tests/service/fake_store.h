// A store whose optional operations are switched on one by one, with a
// change log of its own, for the tests of what the service asks of a store.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/storage/delta_log.h"
#include "core/storage/memory_vector_store.h"
#include "core/storage/vector_store.h"

namespace brindlow::core::testing {

// A change log in memory. Appends are visible one record at a time, so a
// reader that does not wait for the end of a write call sees half of it.
class FakeDeltaLog : public DeltaLog {
 public:
  Error ReplaySince(uint64_t offset, DeltaVisitor fn) const override {
    std::lock_guard lock(mu_);
    for (const DeltaRecord& r : records_) {
      if (r.offset <= offset) continue;
      if (Error err = fn(r); !err.ok()) return err;
    }
    return {};
  }
  uint64_t CurrentOffset() const override {
    std::lock_guard lock(mu_);
    return records_.empty() ? 0 : records_.back().offset;
  }
  void Append(std::string id, bool deleted, std::vector<float> values) {
    std::lock_guard lock(mu_);
    records_.push_back(DeltaRecord{records_.size() + 1, std::move(id), deleted, std::move(values)});
  }

 private:
  mutable std::mutex mu_;
  std::vector<DeltaRecord> records_;
};

class FakeStore : public VectorStoreBase {
 public:
  explicit FakeStore(StoreCapabilities caps) : caps_(caps) {}

  StoreCapabilities Capabilities() const override { return caps_; }

  Error UpsertVector(const index::Vector& v) override { return UpsertVectors({&v, 1}); }
  Error UpsertVectors(std::span<const index::Vector> vs) override {
    for (const index::Vector& v : vs) {
      if (Error err = inner.UpsertVector(v); !err.ok()) return err;
      if (log) {
        log->Append(v.id, false, std::vector<float>(v.values.begin(), v.values.end()));
        // Widens the window in which half of the call is in the log.
        if (&v != &vs.back()) std::this_thread::sleep_for(append_pause);
      }
    }
    return {};
  }
  Error UpsertVectors32(std::span<const VectorBatch32> vs) override {
    float32_upserts++;
    for (const VectorBatch32& v : vs) {
      if (Error err = inner.UpsertVector({v.id, std::vector<double>(v.values.begin(), v.values.end()), {}});
          !err.ok()) {
        return err;
      }
    }
    return {};
  }
  Error DeleteVector(std::string_view id) override {
    if (Error err = inner.DeleteVector(id); !err.ok()) return err;
    if (log) log->Append(std::string(id), true, {});
    return {};
  }
  Result<index::Vector> GetVector(std::string_view id) const override { return inner.GetVector(id); }
  std::vector<index::Vector> ListVectors() const override {
    list_calls++;
    return inner.ListVectors();
  }
  // Its own count only when it offers one, else the base's fallback.
  Result<int64_t> VectorCount() const override {
    if (!caps_.Has(StoreCapability::kVectorCount)) return VectorStoreBase::VectorCount();
    if (count_answer) return *count_answer;
    return inner.VectorCount();
  }
  Error RangeVectors32(Vector32Visitor fn) const override {
    if (!walk_err.ok()) return walk_err;
    return inner.RangeVectors32(fn);
  }
  // The memory store's walk is in ascending ID order already.
  Error RangeVectorsByID32(Vector32Visitor fn) const override {
    by_id_walks++;
    if (!walk_err.ok()) return walk_err;
    return inner.RangeVectors32(fn);
  }
  Error RangeVectorIDs(VectorIDVisitor fn) const override {
    if (!walk_err.ok()) return walk_err;
    return inner.RangeVectorIDs(fn);
  }
  Result<SharedValues32> GetVectorReadOnly32(std::string_view id) const override {
    read_only_gets++;
    return inner.GetVectorReadOnly32(id);
  }
  // Selected walks in the order given (the set's own order for a set).
  Error RangeSelectedVectors32(const absl::flat_hash_set<std::string>& ids, Vector32Visitor fn) const override {
    selected_walks++;
    for (const std::string& id : ids) {
      auto v = inner.GetVectorReadOnly32(id);
      if (v.ok() && !fn(id, **v)) break;
    }
    return {};
  }
  Error RangeSelectedVectorIDs32(std::span<const std::string> ids, Vector32Visitor fn) const override {
    selected_id_walks++;
    for (const std::string& id : ids) {
      auto v = inner.GetVectorReadOnly32(id);
      if (v.ok() && !fn(id, **v)) break;
    }
    return {};
  }
  DiskStoreStats DiskStats() const override { return disk; }
  StoreCacheStats CacheStats() const override { return cache; }
  DeltaLog* ChangeLog() const override { return log.get(); }

  MemoryVectorStore inner;
  std::shared_ptr<FakeDeltaLog> log;
  std::chrono::microseconds append_pause{0};
  std::optional<Result<int64_t>> count_answer;
  Error walk_err;
  DiskStoreStats disk;
  StoreCacheStats cache;
  mutable std::atomic<int> list_calls{0};
  mutable std::atomic<int> by_id_walks{0};
  std::atomic<int> float32_upserts{0};
  mutable std::atomic<int> read_only_gets{0};
  mutable std::atomic<int> selected_walks{0};
  mutable std::atomic<int> selected_id_walks{0};

 private:
  StoreCapabilities caps_;
};

}  // namespace brindlow::core::testing
