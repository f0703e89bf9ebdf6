// In-memory vector services for handler tests: FakeService offers only
// core::VectorService; FullFakeService adds the metadata, filtered-metric
// and checkpoint capabilities. Both record the calls the handlers make.
#pragma once

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/service/vector_service.h"
#include "index/vector_index.h"

namespace brindlow::api::testing {

class FakeService : public core::VectorService {
 public:
  Error AddVector(const std::string& id, const std::vector<double>& values) override {
    return AddVectors({index::Vector{id, values, {}}});
  }

  Error AddVectors(const std::vector<index::Vector>& vectors) override {
    std::lock_guard<std::mutex> lock(mu);
    batchSizes.push_back(vectors.size());
    for (const index::Vector& v : vectors) {
      if (Error err = Validate(v.ID, v.Values); !err.ok()) return err;
      if (store.count(v.ID)) return index::ErrVectorExists;
      store[v.ID] = v;
    }
    return Error();
  }

  Error Close() override {
    std::lock_guard<std::mutex> lock(mu);
    closeCalls++;
    return Error();
  }

  Error DeleteVector(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu);
    if (store.erase(id) == 0) return index::ErrVectorNotFound;
    return Error();
  }

  Result<index::Vector> GetVector(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu);
    auto it = store.find(id);
    if (it == store.end()) return index::ErrVectorNotFound;
    return it->second;
  }

  std::vector<index::Vector> ListVectors() override {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<index::Vector> out;
    for (const auto& [id, v] : store) out.push_back(v);
    return out;
  }

  core::ListVectorsPage ListVectorsPage(const core::ListVectorsOptions& opts) override {
    std::lock_guard<std::mutex> lock(mu);
    lastList = opts;
    core::ListVectorsPage page;
    auto it = opts.AfterID.empty() ? store.begin() : store.upper_bound(opts.AfterID);
    for (; it != store.end() && static_cast<int64_t>(page.Vectors.size()) < opts.Limit; ++it) {
      index::Vector v = it->second;
      if (opts.IDsOnly) v.Values.clear();
      page.Vectors.push_back(v);
    }
    if (it != store.end() && !page.Vectors.empty()) page.NextCursor = page.Vectors.back().ID;
    return page;
  }

  Result<std::vector<core::SearchResult>> Search(const std::vector<double>& values, int64_t k) override {
    std::lock_guard<std::mutex> lock(mu);
    searchCalls++;
    return Scan(values, k, nullptr, core::kMetricL2);
  }

  Result<std::vector<core::BatchSearchResult>> SearchBatch(
      const std::vector<core::BatchSearchQuery>& queries) override {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<core::BatchSearchResult> out;
    for (const core::BatchSearchQuery& q : queries) {
      Result<std::vector<core::SearchResult>> r = Scan(q.Values, q.K, nullptr, core::kMetricL2);
      if (!r.ok()) return r.error();
      out.push_back({q.ID, *r});
    }
    return out;
  }

  core::ServiceStats Stats() override {
    std::lock_guard<std::mutex> lock(mu);
    core::ServiceStats s;
    s.ReplicationPending = replicationPending;
    return s;
  }

  // Refuses blank IDs and empty values as the real service does.
  static Error Validate(const std::string& id, const std::vector<double>& values) {
    if (id.find_first_not_of(" \t\r\n") == std::string::npos) return core::ErrInvalidID;
    if (values.empty()) return core::ErrInvalidValues;
    return Error();
  }

  // Exact distances under the metric (Euclidean for "l2"), ascending.
  Result<std::vector<core::SearchResult>> Scan(const std::vector<double>& q, int64_t k,
                                               const core::VectorFilter& filter, const std::string& metric) {
    if (k <= 0) return core::ErrInvalidK;
    if (q.empty()) return core::ErrInvalidValues;
    std::vector<core::SearchResult> out;
    for (const auto& [id, v] : store) {
      if (v.Values.size() != q.size()) continue;
      if (filter && !filter(v)) continue;
      double d = 0;
      if (metric == core::kMetricL2) {
        for (size_t i = 0; i < q.size(); i++) d += (q[i] - v.Values[i]) * (q[i] - v.Values[i]);
        d = std::sqrt(d);
      } else {
        double dot = 0;
        for (size_t i = 0; i < q.size(); i++) dot += q[i] * v.Values[i];
        d = -dot;  // enough to tell the metric was used
      }
      out.push_back({id, d + distanceOffset});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.Distance != b.Distance ? a.Distance < b.Distance : a.ID < b.ID;
    });
    if (static_cast<int64_t>(out.size()) > k) out.resize(k);
    return out;
  }

  std::mutex mu;
  std::map<std::string, index::Vector> store;
  std::vector<size_t> batchSizes;
  core::ListVectorsOptions lastList;
  int searchCalls = 0;
  int closeCalls = 0;
  uint64_t replicationPending = 0;
  double distanceOffset = 0;  // NaN makes answers unencodable
};

class FullFakeService : public FakeService,
                        public core::MetadataVectorService,
                        public core::MetadataVectorBatchService,
                        public core::FilteredMetricVectorService,
                        public core::CheckpointService {
 public:
  Error AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                              const std::map<std::string, std::string>& metadata) override {
    return AddVectorsWithMetadata({index::Vector{id, values, {}}}, {metadata});
  }

  Error AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                               const std::vector<std::map<std::string, std::string>>& metadata) override {
    std::lock_guard<std::mutex> lock(mu);
    batchSizes.push_back(vectors.size());
    for (size_t i = 0; i < vectors.size(); i++) {
      if (Error err = Validate(vectors[i].ID, vectors[i].Values); !err.ok()) return err;
      if (store.count(vectors[i].ID)) return index::ErrVectorExists;
      store[vectors[i].ID] = index::Vector{vectors[i].ID, vectors[i].Values, metadata[i]};
    }
    return Error();
  }

  Result<std::vector<core::SearchResult>> SearchFilteredMetric(const std::vector<double>& values, int64_t k,
                                                               const core::VectorFilter& filter,
                                                               const core::DistanceMetric& metric) override {
    std::lock_guard<std::mutex> lock(mu);
    lastMetric = metric;
    filteredCalls++;
    return Scan(values, k, filter, metric);
  }

  Error Checkpoint() override {
    std::lock_guard<std::mutex> lock(mu);
    checkpoints++;
    return checkpointError;
  }

  std::string lastMetric;
  int filteredCalls = 0;
  int checkpoints = 0;
  Error checkpointError;
};

}  // namespace brindlow::api::testing
