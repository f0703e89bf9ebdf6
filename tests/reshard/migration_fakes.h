// Shards in memory for the migration tests: a FakeShard offers the
// operations a migration uses, counts what it is asked, and can be slowed
// or told to fail, so the copies' chunking, write widths and resumption
// show.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdlib.h>

#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/service/vector_service.h"
#include "core/shard/vector_checksum.h"
#include "core/shard/sharded_service.h"
#include "index/vector_index.h"

namespace brindlow::core::testing {

using Metadata = std::map<std::string, std::string>;

class FakeTransfer final : public ShardTransferBase {
 public:
  ShardTransferCapabilities Capabilities() const override { return caps; }
  int64_t MigrationPageLimit() override { return page_limit; }

  ShardTransferCapabilities caps;
  int64_t page_limit = 0;
};

class FakeShard : public VectorServiceBase {
 public:
  static constexpr ServiceCapabilities kDefaultCaps{ServiceCapability::kFloat32Batch, ServiceCapability::kMetadataIngest,
                                                    ServiceCapability::kMetadataRead, ServiceCapability::kCheckedPage,
                                                    ServiceCapability::kVectorCount};

  explicit FakeShard(ServiceCapabilities offered = kDefaultCaps) : caps(offered) {}

  ServiceCapabilities Capabilities() const override { return caps; }
  ShardTransfer* Transfer() override { return &transfer; }

  Error AddVector(const std::string& id, const std::vector<double>& values) override {
    return AddVectors({index::Vector{id, values, {}}});
  }
  Error AddVectors(const std::vector<index::Vector>& vectors) override {
    Enter();
    Error err = Store(vectors, "AddVectors");
    Leave();
    return err;
  }
  Error AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                              const Metadata& metadata) override {
    if (!caps.Has(ServiceCapability::kMetadataIngest)) {
      return VectorServiceBase::AddVectorWithMetadata(id, values, metadata);
    }
    return Store({index::Vector{id, values, metadata}}, "AddVectorWithMetadata");
  }
  Error AddVectors32(const std::vector<VectorBatch32>& vectors) override {
    if (!caps.Has(ServiceCapability::kFloat32Batch)) return VectorServiceBase::AddVectors32(vectors);
    if (on_write32) on_write32(write32_calls.fetch_add(1));
    std::vector<index::Vector> wide;
    for (const VectorBatch32& v : vectors) {
      wide.push_back({v.id, std::vector<double>(v.values.begin(), v.values.end()), {}});
    }
    Enter();
    Error err = Store(wide, "AddVectors32");
    Leave();
    return err;
  }
  Error DeleteVector(const std::string& id) override {
    std::lock_guard lock(mu);
    deletes++;
    if (store.erase(id) == 0) return index::ErrVectorNotFound;
    return {};
  }
  Result<index::Vector> GetVector(const std::string& id) override {
    std::lock_guard lock(mu);
    auto it = store.find(id);
    if (it == store.end()) return index::ErrVectorNotFound;
    return index::Vector{id, it->second.values, {}};
  }
  Result<Metadata> VectorMetadata(const std::string& id) override {
    if (!caps.Has(ServiceCapability::kMetadataRead)) return VectorServiceBase::VectorMetadata(id);
    std::lock_guard lock(mu);
    auto it = store.find(id);
    if (it == store.end()) return index::ErrVectorNotFound;
    return it->second.metadata;
  }
  Result<int64_t> VectorCount() override {
    if (!caps.Has(ServiceCapability::kVectorCount)) return VectorServiceBase::VectorCount();
    std::lock_guard lock(mu);
    count_calls++;
    return static_cast<int64_t>(store.size());
  }
  std::vector<index::Vector> ListVectors() override {
    std::lock_guard lock(mu);
    std::vector<index::Vector> out;
    for (const auto& [id, v] : store) out.push_back(v);
    return out;
  }
  core::ListVectorsPage ListVectorsPage(const ListVectorsOptions& opts) override {
    Result<core::ListVectorsPage> page = ListVectorsPageChecked(opts);
    return page.ok() ? std::move(*page) : core::ListVectorsPage{};
  }
  Result<core::ListVectorsPage> ListVectorsPageChecked(const ListVectorsOptions& opts) override {
    std::lock_guard lock(mu);
    page_calls++;
    if (fail_page_call == page_calls) return Error::New(ErrorCode::kIOError, "fake page read failed");
    core::ListVectorsPage page;
    auto it = opts.after_id.empty() ? store.begin() : store.upper_bound(opts.after_id);
    for (; it != store.end() && static_cast<int64_t>(page.vectors.size()) < opts.limit; ++it) {
      index::Vector v = it->second;
      if (opts.ids_only) v.values.clear();
      v.metadata.clear();  // as a Service lists: metadata comes through the metadata reads
      page.vectors.push_back(std::move(v));
    }
    if (it != store.end() && !page.vectors.empty()) page.next_cursor = page.vectors.back().id;
    return page;
  }
  Result<std::vector<SearchResult>> Search(const std::vector<double>&, int64_t) override {
    return std::vector<SearchResult>{};
  }
  Result<std::vector<BatchSearchResult>> SearchBatch(const std::vector<BatchSearchQuery>&) override {
    return std::vector<BatchSearchResult>{};
  }
  ServiceStats Stats() override { return {}; }
  Error Close() override { return {}; }

  // The sizes of the write calls of one kind, in order.
  std::vector<size_t> Writes(const std::string& kind) const {
    std::lock_guard lock(mu);
    std::vector<size_t> out;
    for (const auto& [k, n] : writes) {
      if (k == kind) out.push_back(n);
    }
    return out;
  }
  size_t Size() const {
    std::lock_guard lock(mu);
    return store.size();
  }

  // Settings, set before use.
  ServiceCapabilities caps;
  FakeTransfer transfer;
  bool refuse_existing = true;  // as a Service: an add of a stored ID fails
  Error write_error;            // every add fails with it when set
  int fail_page_call = 0;       // the page read (from 1) that fails; 0: none
  std::chrono::milliseconds write_delay{0};
  // When positive, a bulk write first waits (up to 10 s) until this many
  // have been in flight at once, so a check of the write width does not
  // depend on how quickly a loaded machine starts the writers.
  int await_in_flight = 0;
  // Runs before each AddVectors32 call takes effect, with the call's number
  // from 0, outside the shard's lock.
  std::function<void(int)> on_write32;
  std::atomic<int> write32_calls{0};
  // Shared by the shards of one layout: bulk writes running at once.
  std::shared_ptr<std::atomic<int>> in_flight = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> most_in_flight = std::make_shared<std::atomic<int>>(0);

  mutable std::mutex mu;
  std::map<std::string, index::Vector> store;
  std::vector<std::pair<std::string, size_t>> writes;
  int page_calls = 0;
  int count_calls = 0;
  int deletes = 0;

 private:
  void Enter() {
    const int now = in_flight->fetch_add(1) + 1;
    int seen = most_in_flight->load();
    while (now > seen && !most_in_flight->compare_exchange_weak(seen, now)) {
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (most_in_flight->load() < await_in_flight && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (write_delay.count() > 0) std::this_thread::sleep_for(write_delay);
  }
  void Leave() { in_flight->fetch_sub(1); }

  Error Store(const std::vector<index::Vector>& vectors, const char* kind) {
    std::lock_guard lock(mu);
    if (!write_error.ok()) return write_error;
    if (refuse_existing) {
      for (const index::Vector& v : vectors) {
        if (store.contains(v.id)) return index::ErrVectorExists;
      }
    }
    for (const index::Vector& v : vectors) store[v.id] = v;
    writes.emplace_back(kind, vectors.size());
    return {};
  }
};

// Sets an environment variable for a scope (null: unsets it) and puts the
// earlier value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string_view name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name_.c_str());
    } else {
      ::setenv(name_.c_str(), value, 1);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A layout over fresh fake shards (modulo routing).
struct FakeLayout {
  std::vector<std::shared_ptr<FakeShard>> shards;
  std::unique_ptr<ShardedService> layout;
};

inline FakeLayout MakeFakeLayout(size_t n, int64_t fanout, ServiceCapabilities caps = FakeShard::kDefaultCaps) {
  FakeLayout out;
  std::vector<ShardHandle> handles;
  auto in_flight = std::make_shared<std::atomic<int>>(0);
  auto most = std::make_shared<std::atomic<int>>(0);
  for (size_t i = 0; i < n; i++) {
    auto shard = std::make_shared<FakeShard>(caps);
    shard->in_flight = in_flight;
    shard->most_in_flight = most;
    out.shards.push_back(shard);
    handles.push_back(ShardHandle{shard, nullptr});
  }
  auto layout = NewShardedServiceFromShards(std::move(handles), {}, ShardRouting::kModulo, fanout);
  EXPECT_TRUE(layout.ok()) << layout.error().message();
  if (layout.ok()) out.layout = std::move(*layout);
  return out;
}

// Every vector of a layout in ID order, metadata included, through checked
// pages.
inline std::vector<index::Vector> Listed(ShardedService& layout) {
  std::vector<index::Vector> out;
  std::string after;
  for (;;) {
    Result<ListVectorsPage> page = layout.ListVectorsPageChecked({after, 1000, false});
    EXPECT_TRUE(page.ok()) << page.error().message();
    if (!page.ok()) return out;
    for (index::Vector& v : page->vectors) out.push_back(std::move(v));
    if (page->next_cursor.empty()) return out;
    after = page->next_cursor;
  }
}

// The same vectors, values and metadata, in both layouts.
inline void ExpectSameLayouts(ShardedService& a, ShardedService& b) {
  const std::vector<index::Vector> va = Listed(a), vb = Listed(b);
  EXPECT_EQ(va.size(), vb.size());
  EXPECT_EQ(*VectorChecksum(va), *VectorChecksum(vb));
}

// A small persistent shard under dir: eight dimensions, no snapshot by
// count, so a test's files hold what its writes left.
inline ServiceOptions SmallDiskOptions(const std::string& dir, config::StoreKind kind) {
  ServiceOptions o;
  o.max_vector_dim = 8;
  o.max_k = 10;
  o.vector_store = kind;
  o.vector_path = dir + "/vectors";
  o.snapshot_path = dir + "/snapshot.json";
  o.wal_path = dir + "/wal.log";
  o.snapshot_every = 1000000;
  return o;
}

// A segment-store shard in dir whose sealed segments hold 200 vectors, so
// that a few hundred make several for a reshard to cut; no snapshot by
// count.
inline ServiceOptions SegmentStoreOptions(const std::string& dir, int64_t dims) {
  ServiceOptions o;
  o.max_vector_dim = dims;
  o.max_k = 10;
  o.vector_store = config::StoreKind::kSegment;
  o.vector_path = dir;
  o.snapshot_every = 1000000;
  o.ann_segment_max_nodes = 200;
  return o;
}

}  // namespace brindlow::core::testing
