// An in-memory vector service for handler tests. FakeService offers the
// optional operations named in caps and answers "not offered" for the rest,
// as a real implementation does; FullFakeService offers metadata ingest
// (single and batch), filtered metric search and checkpoints. Both record
// the calls the handlers make.
#pragma once

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/service/vector_service.h"
#include "index/vector_index.h"

namespace brindlow::api::testing {

// Keeps vectors in a map ordered by ID, guarded by mu, and answers the service interface from it,
// recording counts and arguments that tests read back afterwards. Single, batch, float32 and
// prepared adds all end in AddVectors or StoreWithMetadata, which validate each entry and refuse
// IDs already stored. Every search kind ends in Scan, which reads store without locking, so its
// callers hold mu. Each optional operation first checks caps and, when the capability is absent,
// returns VectorServiceBase's answer. Health results and several errors are plain fields a test
// sets before calling; FullFakeService only preselects four capabilities.
class FakeService : public core::VectorServiceBase {
 public:
  FakeService() = default;
  explicit FakeService(core::ServiceCapabilities offered) : caps(offered) {}

  core::ServiceCapabilities Capabilities() const override { return caps; }
  Error AddVector(const std::string& id, const std::vector<double>& values) override {
    // Goes through the batch path, so a single add is validated the same way and shows up in
    // batch_sizes as 1.
    return AddVectors({index::Vector{id, values, {}}});
  }

  Error AddVectors(const std::vector<index::Vector>& vectors) override {
    std::lock_guard<std::mutex> lock(mu);
    // The size is recorded before validation, so a batch refused partway still appears here.
    batch_sizes.push_back(vectors.size());
    for (const index::Vector& v : vectors) {
      if (Error err = Validate(v.id, v.values); !err.ok()) return err;
      // Entries before a failing one stay stored: for IDs a, "", b, a is kept, ErrInvalidID is
      // returned and b is never reached. A repeated ID inside one batch fails on its second copy,
      // because the first was just stored.
      if (store.count(v.id)) return index::ErrVectorExists;
      store[v.id] = v;
    }
    return Error();
  }

  Error Close() override {
    std::lock_guard<std::mutex> lock(mu);
    close_calls++;
    return Error();
  }

  Error DeleteVector(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu);
    // erase returns how many entries it removed, so 0 means the ID was absent.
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
    last_list = opts;
    list_reads++;
    core::ListVectorsPage page;
    // The map is sorted, so paging resumes at the first ID strictly after the cursor. With IDs a,
    // b, c and limit 2, the first page is a, b with cursor b; the next call from b gives c and no
    // cursor.
    auto it = opts.after_id.empty() ? store.begin() : store.upper_bound(opts.after_id);
    // A limit of 0 or below yields an empty page, and then no cursor either.
    for (; it != store.end() && static_cast<int64_t>(page.vectors.size()) < opts.limit; ++it) {
      index::Vector v = it->second;
      // Only the copy loses its values; the stored vector keeps them.
      if (opts.ids_only) v.values.clear();
      page.vectors.push_back(v);
    }
    // A cursor is set only when entries remain after the last one returned, so the final page
    // carries none.
    if (it != store.end() && !page.vectors.empty()) page.next_cursor = page.vectors.back().id;
    return page;
  }

  Result<std::vector<core::SearchResult>> Search(const std::vector<double>& values, int64_t k) override {
    std::lock_guard<std::mutex> lock(mu);
    search_calls++;
    // An empty filter, which Scan skips, and L2 distance.
    return Scan(values, k, nullptr, core::kMetricL2);
  }

  Result<std::vector<core::BatchSearchResult>> SearchBatch(
      const std::vector<core::BatchSearchQuery>& queries) override {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<core::BatchSearchResult> out;
    for (const core::BatchSearchQuery& q : queries) {
      Result<std::vector<core::SearchResult>> r = Scan(q.values, q.k, nullptr, core::kMetricL2);
      // The first failing query fails the whole batch, and results gathered for earlier queries
      // are dropped.
      if (!r.ok()) return r.error();
      out.push_back({q.id, *r});
    }
    return out;
  }

  Error PersistenceHealth() override {
    std::lock_guard<std::mutex> lock(mu);
    return persistence_health;
  }

  // The base's answer (the persistence part), then store_health.
  Error Health() override {
    // mu is taken only after the base answer returns, so it is not held while the base runs.
    if (Error err = VectorServiceBase::Health(); !err.ok()) return err;
    std::lock_guard<std::mutex> lock(mu);
    return store_health;
  }

  core::ServiceStats Stats() override {
    std::lock_guard<std::mutex> lock(mu);
    core::ServiceStats s;
    // Only replication_pending is filled in; every other stat keeps its default.
    s.replication_pending = replication_pending;
    return s;
  }

  // Refuses blank IDs and empty values as the real service does.
  static Error Validate(const std::string& id, const std::vector<double>& values) {
    // An empty ID or one made only of spaces, tabs, CR and LF counts as blank. The ID is checked
    // first, so a blank ID with empty values gives ErrInvalidID.
    if (id.find_first_not_of(" \t\r\n") == std::string::npos) return core::ErrInvalidID;
    if (values.empty()) return core::ErrInvalidValues;
    return Error();
  }

  // Exact distances under the metric (Euclidean for "l2"), ascending.
  Result<std::vector<core::SearchResult>> Scan(const std::vector<double>& q, int64_t k,
                                               const core::VectorFilter& filter, const std::string& metric) {
    // k is checked before the query, so k 0 with an empty query gives ErrInvalidK.
    if (k <= 0) return core::ErrInvalidK;
    if (q.empty()) return core::ErrInvalidValues;
    std::vector<core::SearchResult> out;
    for (const auto& [id, v] : store) {
      // Vectors of another dimension are skipped, not reported as errors.
      if (v.values.size() != q.size()) continue;
      // Empty metadata reaches the filter as a null pointer.
      const core::VectorView view{v.id, v.values, v.metadata.empty() ? nullptr : &v.metadata};
      if (filter && !filter(view)) continue;
      double d = 0;
      if (metric == core::kMetricL2) {
        // With query (0, 0) and vector (3, 4), the sum is 25 and the distance 5.
        for (size_t i = 0; i < q.size(); i++) d += (q[i] - v.values[i]) * (q[i] - v.values[i]);
        d = std::sqrt(d);
      } else {
        double dot = 0;
        for (size_t i = 0; i < q.size(); i++) dot += q[i] * v.values[i];
        // A larger dot product ranks first: query (1, 0) and vector (2, 5) give -2.
        d = -dot;  // enough to tell the metric was used
      }
      // The offset is added after either metric, so it shifts every distance alike.
      out.push_back({id, d + distance_offset});
    }
    // Equal distances are ordered by ID, which keeps the answer stable across runs.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.distance != b.distance ? a.distance < b.distance : a.id < b.id;
    });
    // Truncation happens after sorting, so the k nearest are kept.
    if (static_cast<int64_t>(out.size()) > k) out.resize(k);
    return out;
  }

  std::mutex mu;
  std::map<std::string, index::Vector> store;
  std::vector<size_t> batch_sizes;
  core::ListVectorsOptions last_list;
  int list_reads = 0;  // pages asked for
  int search_calls = 0;
  int close_calls = 0;
  uint64_t replication_pending = 0;
  Error persistence_health;  // what PersistenceHealth answers
  Error store_health;        // what Health answers after the persistence part
  double distance_offset = 0;  // NaN makes answers unencodable

  // ---- optional operations, each offered only when named in caps ----

  Error AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                              const std::map<std::string, std::string>& metadata) override {
    if (!caps.Has(core::ServiceCapability::kMetadataIngest)) {
      return VectorServiceBase::AddVectorWithMetadata(id, values, metadata);
    }
    // A one-element batch, paired with its metadata by position.
    return StoreWithMetadata({index::Vector{id, values, {}}}, {metadata});
  }

  Error AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                               const std::vector<std::map<std::string, std::string>>& metadata) override {
    if (!caps.Has(core::ServiceCapability::kBatchMetadataIngest)) {
      return VectorServiceBase::AddVectorsWithMetadata(vectors, metadata);
    }
    // Expects one metadata map per vector, matched by position.
    return StoreWithMetadata(vectors, metadata);
  }

  Result<std::vector<core::SearchResult>> SearchFilteredMetric(const std::vector<double>& values, int64_t k,
                                                               const core::VectorFilter& filter,
                                                               const core::DistanceMetric& metric) override {
    if (!caps.Has(core::ServiceCapability::kFilteredMetric)) {
      return VectorServiceBase::SearchFilteredMetric(values, k, filter, metric);
    }
    std::lock_guard<std::mutex> lock(mu);
    // The metric is recorded before scanning, so a search that then fails on k still records it.
    last_metric = metric;
    filtered_calls++;
    return Scan(values, k, filter, metric);
  }

  Result<std::vector<core::SearchResult>> SearchStructured(const std::vector<double>& values, int64_t k,
                                                           const core::StructuredFilter& filter,
                                                           const core::DistanceMetric& metric) override {
    if (!caps.Has(core::ServiceCapability::kStructured)) {
      return VectorServiceBase::SearchStructured(values, k, filter, metric);
    }
    std::lock_guard<std::mutex> lock(mu);
    last_metric = metric;
    // Kept whole for tests to inspect, though the scan below uses only its ID list.
    last_structured = filter;
    // Only the ID list is applied: enough to tell the filter arrived.
    return Scan(values, k, [&filter](const core::VectorView& v) { return filter.ids.count(v.id) > 0; }, metric);
  }

  Error WarmMetricANN(const std::vector<core::DistanceMetric>& metrics) override {
    if (!caps.Has(core::ServiceCapability::kMetricWarmup)) return VectorServiceBase::WarmMetricANN(metrics);
    std::lock_guard<std::mutex> lock(mu);
    // The metrics are recorded even when warmup_error is set.
    warmed = metrics;
    return warmup_error;
  }

  Error Checkpoint() override {
    if (!caps.Has(core::ServiceCapability::kCheckpoint)) return VectorServiceBase::Checkpoint();
    std::lock_guard<std::mutex> lock(mu);
    // Counted before checkpoint_error is returned, so failed checkpoints count too.
    checkpoints++;
    return checkpoint_error;
  }

  Error AddVectors32(const std::vector<core::VectorBatch32>& vectors) override {
    if (!caps.Has(core::ServiceCapability::kFloat32Batch)) return VectorServiceBase::AddVectors32(vectors);
    // Each float is widened to double before the ordinary batch path.
    std::vector<index::Vector> wide;
    for (const core::VectorBatch32& v : vectors) {
      wide.push_back(index::Vector{v.id, std::vector<double>(v.values.begin(), v.values.end()), {}});
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      float32_batches++;
    }
    // mu was released above because AddVectors locks it itself, and std::mutex is not recursive.
    return AddVectors(wide);
  }

  // The page, or list_error when set, from the read numbered
  // list_error_from on (the first is 1).
  Result<core::ListVectorsPage> ListVectorsPageChecked(const core::ListVectorsOptions& opts) override {
    if (!caps.Has(core::ServiceCapability::kCheckedPage)) return VectorServiceBase::ListVectorsPageChecked(opts);
    int read;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Numbering starts at 1. With list_error_from 3, reads 1 and 2 get pages and read 3 onward
      // gets list_error.
      read = list_reads + 1;
    }
    if (!list_error.ok() && read >= list_error_from) {
      std::lock_guard<std::mutex> lock(mu);
      // The error path counts the read itself, since ListVectorsPage, which would count it, is not
      // reached.
      list_reads++;
      return list_error;
    }
    // Called without mu held, because ListVectorsPage locks it.
    return ListVectorsPage(opts);
  }

  // A prepared batch is checked as AddVectors checks it, then written by
  // AddVectors or, with metadata, as batch metadata ingest.
  Result<core::PreparedVectors> PrepareVectors(std::vector<index::Vector> vectors,
                                               std::vector<std::map<std::string, std::string>> metadata) override {
    if (!caps.Has(core::ServiceCapability::kPreparedIngest)) {
      return VectorServiceBase::PrepareVectors(std::move(vectors), std::move(metadata));
    }
    for (const index::Vector& v : vectors) {
      // Only blank IDs and empty values are checked here; an ID already stored is refused later,
      // when the batch is added.
      if (Error err = Validate(v.id, v.values); !err.ok()) return err;
    }
    core::PreparedVectors out;
    out.vectors = std::move(vectors);
    out.metadata = std::move(metadata);
    return out;
  }

  Error AddPreparedVectors(core::PreparedVectors& batch) override {
    if (!caps.Has(core::ServiceCapability::kPreparedIngest)) return VectorServiceBase::AddPreparedVectors(batch);
    // An empty metadata list means a plain add with no metadata.
    return batch.metadata.empty() ? AddVectors(batch.vectors) : StoreWithMetadata(batch.vectors, batch.metadata);
  }

  Error StoreWithMetadata(const std::vector<index::Vector>& vectors,
                          const std::vector<std::map<std::string, std::string>>& metadata) {
    std::lock_guard<std::mutex> lock(mu);
    // Shares batch_sizes with AddVectors, so both ingest paths are counted together.
    batch_sizes.push_back(vectors.size());
    for (size_t i = 0; i < vectors.size(); i++) {
      if (Error err = Validate(vectors[i].id, vectors[i].values); !err.ok()) return err;
      if (store.count(vectors[i].id)) return index::ErrVectorExists;
      store[vectors[i].id] = index::Vector{vectors[i].id, vectors[i].values, metadata[i]};
    }
    return Error();
  }

  // Empty by default, so a default FakeService offers no optional operation.
  core::ServiceCapabilities caps;
  // Set by both filtered and structured searches.
  std::string last_metric;
  core::StructuredFilter last_structured;
  std::vector<core::DistanceMetric> warmed;
  int filtered_calls = 0;
  int float32_batches = 0;
  int checkpoints = 0;
  Error list_error;  // what a checked page read answers when set
  // The first checked page read that answers list_error.
  int list_error_from = 1;
  Error checkpoint_error;
  Error warmup_error;
};

// The capabilities the handler tests expect of a full service.
class FullFakeService : public FakeService {
 public:
  // The other capabilities (structured search, warmup, float32 batches, checked pages, prepared
  // ingest) stay not offered.
  FullFakeService()
      : FakeService({core::ServiceCapability::kMetadataIngest, core::ServiceCapability::kBatchMetadataIngest,
                     core::ServiceCapability::kFilteredMetric, core::ServiceCapability::kCheckpoint}) {}
};

}  // namespace brindlow::api::testing
