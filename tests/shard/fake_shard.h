// A shard in memory for the sharded service's tests. It offers the optional
// operations named in caps and answers "not offered" for the rest, records
// the name of every call it takes, and can be told to fail (every add, or
// those with metadata alone). An add of a
// stored ID replaces its values and keeps its metadata when replace is set
// (as the segment store does), else it is refused.
#pragma once

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/service/vector_service.h"
#include "core/shard/sharded_service.h"
#include "index/vector_index.h"

namespace brindlow::core::testing {

using Metadata = std::map<std::string, std::string>;

// An in-memory shard that keeps vectors in an ID-ordered map, answers only the optional calls
// named in caps, and logs the name of each call it handles. Public fields let a test fill the
// store and set failures. Nearly every method locks mu, and std::mutex is not recursive, so no
// locked section may call Note.
class FakeShard : public VectorServiceBase {
 public:
  // With the default empty caps, every capability-gated method goes to the VectorServiceBase
  // fallback.
  explicit FakeShard(ServiceCapabilities offered = {}) : caps(offered) {}

  ServiceCapabilities Capabilities() const override { return caps; }

  Error AddVector(const std::string& id, const std::vector<double>& values) override {
    Note("AddVector");
    // Passing no metadata to Store keeps a stored ID's metadata when replace is set.
    return Store({index::Vector{id, values, {}}}, nullptr);
  }
  Error AddVectors(const std::vector<index::Vector>& vectors) override {
    Note("AddVectors");
    return Store(vectors, nullptr);
  }
  Error AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                              const Metadata& metadata) override {
    // When the capability is missing, the call goes to the base before Note runs, so Count reports
    // 0 for that name.
    if (!caps.Has(ServiceCapability::kMetadataIngest)) {
      return VectorServiceBase::AddVectorWithMetadata(id, values, metadata);
    }
    Note("AddVectorWithMetadata");
    // This check runs after Note, so a refused call still appears in calls. add_error is checked
    // later, inside Store.
    if (!metadata_add_error.ok()) return metadata_add_error;
    // One metadata entry is wrapped in a vector so that Store's index 0 matches the single vector.
    std::vector<Metadata> md{metadata};
    return Store({index::Vector{id, values, {}}}, &md);
  }
  Error AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                               const std::vector<Metadata>& metadata) override {
    if (!caps.Has(ServiceCapability::kBatchMetadataIngest)) {
      return VectorServiceBase::AddVectorsWithMetadata(vectors, metadata);
    }
    Note("AddVectorsWithMetadata");
    if (!metadata_add_error.ok()) return metadata_add_error;
    // Store reads metadata[i] for each vector i, so metadata needs at least as many entries as
    // vectors.
    return Store(vectors, &metadata);
  }
  Error AddVectors32(const std::vector<VectorBatch32>& vectors) override {
    if (!caps.Has(ServiceCapability::kFloat32Batch)) return VectorServiceBase::AddVectors32(vectors);
    Note("AddVectors32");
    std::vector<index::Vector> wide;
    // Each float value is widened to double before storing.
    for (const VectorBatch32& v : vectors) wide.push_back({v.id, std::vector<double>(v.values.begin(), v.values.end()), {}});
    return Store(wide, nullptr);
  }

  // This method logs the call directly instead of through Note, because it already holds mu.
  Error DeleteVector(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("DeleteVector");
    if (store.erase(id) == 0) return index::ErrVectorNotFound;
    return {};
  }
  Result<index::Vector> GetVector(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("GetVector");
    auto it = store.find(id);
    if (it == store.end()) return index::ErrVectorNotFound;
    // Stored metadata is left out of the returned vector.
    return index::Vector{id, it->second.values, {}};  // as a Service: values only
  }

  // Without metadata, as a Service lists.
  std::vector<index::Vector> ListVectors() override {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("ListVectors");
    std::vector<index::Vector> out;
    for (const auto& [id, v] : store) out.push_back({id, v.values, {}});
    return out;
  }
  core::ListVectorsPage ListVectorsPage(const ListVectorsOptions& opts) override {
    Note("ListVectorsPage");
    // The unchecked page hides list_error and returns an empty page instead. The checked form
    // below returns the error.
    if (!list_error.ok()) return {};
    return Page(opts);
  }
  Result<core::ListVectorsPage> ListVectorsPageChecked(const ListVectorsOptions& opts) override {
    if (!caps.Has(ServiceCapability::kCheckedPage)) return VectorServiceBase::ListVectorsPageChecked(opts);
    Note("ListVectorsPageChecked");
    if (!list_error.ok()) return list_error;
    return Page(opts);
  }

  // Search has no capability gate, so it always reaches Scan.
  Result<std::vector<SearchResult>> Search(const std::vector<double>& values, int64_t k) override {
    Note("Search");
    return Scan(values, k, nullptr);
  }
  Result<std::vector<SearchResult>> SearchFiltered(const std::vector<double>& values, int64_t k,
                                                   const VectorFilter& filter) override {
    if (!caps.Has(ServiceCapability::kFiltered)) return VectorServiceBase::SearchFiltered(values, k, filter);
    Note("SearchFiltered");
    return Scan(values, k, filter);
  }
  Result<std::vector<SearchResult>> SearchFilteredMetric(const std::vector<double>& values, int64_t k,
                                                         const VectorFilter& filter,
                                                         const DistanceMetric& metric) override {
    if (!caps.Has(ServiceCapability::kFilteredMetric)) {
      return VectorServiceBase::SearchFilteredMetric(values, k, filter, metric);
    }
    Note("SearchFilteredMetric");
    // The metric is ignored: Scan always ranks by Euclidean distance.
    return Scan(values, k, filter);
  }
  Result<std::vector<SearchResult>> SearchStructured(const std::vector<double>& values, int64_t k,
                                                     const StructuredFilter& filter,
                                                     const DistanceMetric& metric) override {
    if (!caps.Has(ServiceCapability::kStructured)) {
      return VectorServiceBase::SearchStructured(values, k, filter, metric);
    }
    Note("SearchStructured");
    // The structured filter is wrapped in a VectorFilter lambda so Scan can apply it like any
    // other filter.
    return Scan(values, k, [&filter](const VectorView& v) { return filter.Match(v); });
  }
  Result<std::vector<BatchSearchResult>> SearchBatch(const std::vector<BatchSearchQuery>& queries) override {
    Note("SearchBatch");
    std::vector<BatchSearchResult> out;
    for (size_t i = 0; i < queries.size(); i++) {
      // The first failing query ends the batch and returns its error. Results already built are
      // discarded.
      Result<std::vector<SearchResult>> r = Scan(queries[i].values, queries[i].k, nullptr);
      if (!r.ok()) return r.error();
      // A query with an empty ID is named by its position, so an unnamed third query becomes
      // "query-2".
      out.push_back({queries[i].id.empty() ? "query-" + std::to_string(i) : queries[i].id, std::move(*r)});
    }
    return out;
  }

  Error WarmMetricANN(const std::vector<DistanceMetric>& metrics) override {
    if (!caps.Has(ServiceCapability::kMetricWarmup)) return VectorServiceBase::WarmMetricANN(metrics);
    Note("WarmMetricANN");
    return {};
  }
  Error Checkpoint() override {
    if (!caps.Has(ServiceCapability::kCheckpoint)) return VectorServiceBase::Checkpoint();
    Note("Checkpoint");
    return {};
  }
  Result<Metadata> VectorMetadata(const std::string& id) override {
    if (!caps.Has(ServiceCapability::kMetadataRead)) return VectorServiceBase::VectorMetadata(id);
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("VectorMetadata");
    auto it = store.find(id);
    if (it == store.end()) return index::ErrVectorNotFound;
    // A stored ID with no metadata returns an empty map, not an error.
    return it->second.metadata;
  }
  Result<std::map<std::string, Metadata>> VectorMetadataBatch(const std::vector<std::string>& ids) override {
    if (!caps.Has(ServiceCapability::kMetadataBatchRead)) return VectorServiceBase::VectorMetadataBatch(ids);
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back("VectorMetadataBatch");
    std::map<std::string, Metadata> out;
    for (const std::string& id : ids) {
      auto it = store.find(id);
      // IDs that are not stored, or whose metadata is empty, are left out, so the result can hold
      // fewer entries than ids.
      if (it != store.end() && !it->second.metadata.empty()) out[id] = it->second.metadata;
    }
    return out;
  }

  Error Close() override {
    // Note is called before the lock is taken because Note locks mu itself. Every call counts,
    // including repeats.
    Note("Close");
    std::lock_guard<std::mutex> lock(mu);
    close_calls++;
    return close_error;
  }
  // Stats is not logged in calls.
  ServiceStats Stats() override {
    std::lock_guard<std::mutex> lock(mu);
    return stats;
  }
  Error PersistenceHealth() override { return persistence_health; }
  Error Health() override {
    // The base health check comes first. store_health is returned only if the base check passes.
    if (Error err = VectorServiceBase::Health(); !err.ok()) return err;
    return store_health;
  }
  ShardTransfer* Transfer() override { return transfer; }

  // ---- test access ----
  void Put(const std::string& id, std::vector<double> values, Metadata metadata = {}) {
    std::lock_guard<std::mutex> lock(mu);
    store[id] = index::Vector{id, std::move(values), std::move(metadata)};
  }
  bool Has(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    return store.count(id) > 0;
  }
  index::Vector At(const std::string& id) {
    std::lock_guard<std::mutex> lock(mu);
    // store.at throws std::out_of_range for an ID that is not stored.
    return store.at(id);
  }
  int Count(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu);
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  // Guards store, calls, close_calls and stats for the locked methods.
  std::mutex mu;
  ServiceCapabilities caps;
  std::map<std::string, index::Vector> store;
  std::vector<std::string> calls;
  // When false, any add of a stored ID fails with ErrVectorExists.
  bool replace = false;
  int64_t max_k = 0;  // above 0: a larger k is refused with ErrKTooHigh
  // add_error fails every path that reaches Store, both with and without metadata.
  Error add_error, search_error, list_error, close_error, persistence_health, store_health;
  Error metadata_add_error;  // the adds with metadata only
  int close_calls = 0;
  ServiceStats stats;
  ShardTransfer* transfer = nullptr;

 private:
  void Note(const char* call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(call);
  }

  // The whole batch is validated before any write, so a refused batch leaves the store unchanged.
  // For example, [a new, b with empty values] returns ErrInvalidValues and stores nothing. The
  // duplicate check looks only at the store, so an ID repeated inside one batch passes, and its
  // last copy wins.
  Error Store(const std::vector<index::Vector>& vectors, const std::vector<Metadata>* metadata) {
    std::lock_guard<std::mutex> lock(mu);
    if (!add_error.ok()) return add_error;
    for (const index::Vector& v : vectors) {
      if (v.values.empty()) return ErrInvalidValues;
      if (store.count(v.id) && !replace) return index::ErrVectorExists;
    }
    for (size_t i = 0; i < vectors.size(); i++) {
      index::Vector& slot = store[vectors[i].id];
      slot.id = vectors[i].id;
      slot.values = vectors[i].values;
      // Metadata is overwritten only when it is supplied. Values are always overwritten.
      if (metadata != nullptr) slot.metadata = (*metadata)[i];
    }
    return {};
  }

  core::ListVectorsPage Page(const ListVectorsOptions& opts) {
    std::lock_guard<std::mutex> lock(mu);
    core::ListVectorsPage page;
    // upper_bound starts strictly after after_id, even when after_id itself is not stored.
    auto it = opts.after_id.empty() ? store.begin() : store.upper_bound(opts.after_id);
    // A limit of 0 or less gives an empty page with no cursor.
    for (; it != store.end() && static_cast<int64_t>(page.vectors.size()) < opts.limit; ++it) {
      // With ids_only set, each entry carries only its ID and empty values.
      page.vectors.push_back({it->first, opts.ids_only ? std::vector<double>{} : it->second.values, {}});
    }
    // A cursor is set only when entries remain. With a, b, c stored and limit 2, the page is a, b
    // with cursor b. With only a, b stored, the same call gives no cursor.
    if (it != store.end() && !page.vectors.empty()) page.next_cursor = page.vectors.back().id;
    return page;
  }

  // Euclidean distances, ties by ID.
  Result<std::vector<SearchResult>> Scan(const std::vector<double>& q, int64_t k, const VectorFilter& filter) {
    std::lock_guard<std::mutex> lock(mu);
    if (!search_error.ok()) return search_error;
    if (k <= 0) return ErrInvalidK;
    if (max_k > 0 && k > max_k) return ErrKTooHigh;
    std::vector<SearchResult> out;
    for (const auto& [id, v] : store) {
      // Vectors whose length differs from the query are skipped without an error.
      if (v.values.size() != q.size()) continue;
      // The filter sees null metadata for a vector whose metadata is empty.
      if (filter && !filter(VectorView{id, v.values, v.metadata.empty() ? nullptr : &v.metadata})) continue;
      double d = 0;
      // For example, query (0,0) and vector (3,4) give 9 + 16 = 25, so the distance is 5.
      for (size_t i = 0; i < q.size(); i++) d += (q[i] - v.values[i]) * (q[i] - v.values[i]);
      out.push_back({id, std::sqrt(d)});
    }
    std::sort(out.begin(), out.end(), [](const SearchResult& a, const SearchResult& b) {
      return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
    });
    // The list is cut to k only after the full sort, so the k nearest are kept.
    if (static_cast<int64_t>(out.size()) > k) out.resize(static_cast<size_t>(k));
    return out;
  }
};

// Handles over fakes, in order.
inline std::vector<ShardHandle> HandlesOf(const std::vector<std::shared_ptr<FakeShard>>& fakes) {
  std::vector<ShardHandle> out;
  // Handles follow the order of fakes, so shard index i refers to fakes[i].
  for (const auto& f : fakes) out.push_back(ShardHandle{f, nullptr});
  return out;
}

// n fakes offering caps.
inline std::vector<std::shared_ptr<FakeShard>> Fakes(size_t n, ServiceCapabilities caps = {}) {
  std::vector<std::shared_ptr<FakeShard>> out;
  // Each fake is a separate object with its own copy of caps.
  for (size_t i = 0; i < n; i++) out.push_back(std::make_shared<FakeShard>(caps));
  return out;
}

// A modulo layout over the fakes; the test fails when it cannot be built.
inline std::unique_ptr<ShardedService> ModuloOver(const std::vector<std::shared_ptr<FakeShard>>& fakes,
                                                  int64_t width = 0) {
  // The layout uses no shard names and the given width. EXPECT_TRUE records a failure but lets the
  // test go on, and nullptr is returned.
  auto built = NewShardedServiceFromShards(HandlesOf(fakes), {}, ShardRouting::kModulo, width);
  EXPECT_TRUE(built.ok()) << built.error().message();
  return built.ok() ? std::move(*built) : nullptr;
}

// The skip-th ID "<prefix><n>" that layout routes to shard.
inline std::string IDOn(const ShardedService& layout, int shard, const std::string& prefix, int skip = 0) {
  for (int n = 0;; n++) {
    std::string id = prefix + std::to_string(n);
    // Because && short-circuits, skip counts down only on IDs routed to shard, so skip 1 returns
    // the second such ID. shard must be one the layout can route to, or the loop does not end.
    if (layout.ShardForID(id) == shard && skip-- == 0) return id;
  }
}

}  // namespace brindlow::core::testing
