// The vector service as the front ends and the sharded service see it:
// core::VectorService, the types it exchanges, and the optional capabilities
// that callers discover at run time with dynamic_cast.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/vector_batch.h"
#include "index/vector.h"

namespace brindlow::core {

// Input errors shared by every layer and mapped to answers by identity.
inline const Error ErrInvalidID = Error::New(ErrorCode::kInvalidArgument, "id is required");
inline const Error ErrInvalidValues = Error::New(ErrorCode::kInvalidArgument, "values are required");
inline const Error ErrVectorDimTooHigh = Error::New(ErrorCode::kInvalidArgument, "vector dimension exceeds configured max");
inline const Error ErrInvalidK = Error::New(ErrorCode::kInvalidArgument, "k must be greater than 0");
inline const Error ErrKTooHigh = Error::New(ErrorCode::kInvalidArgument, "k exceeds configured max");
inline const Error ErrInvalidMetric = Error::New(ErrorCode::kInvalidArgument, "unsupported search metric");
inline const Error ErrFilteredUnsupported = Error::New(ErrorCode::kUnimplemented, "filtered search is not supported by a shard");
// A value that is NaN or infinite, or that overflows single precision.
inline const Error ErrValuesNotFinite = Error::New(ErrorCode::kInvalidArgument, "values must be finite");

// One search hit: a public ID and its distance (smaller is closer).
struct SearchResult {
  std::string id;
  double distance = 0;
};

// "l2", "cosine" or "inner_product".
using DistanceMetric = std::string;
inline constexpr const char* kMetricL2 = "l2";
inline constexpr const char* kMetricCosine = "cosine";
inline constexpr const char* kMetricInnerProduct = "inner_product";

struct BatchSearchQuery {
  std::string id;
  std::vector<double> values;
  std::vector<float> values32;  // used instead of Values when not empty
  int64_t k = 0;
};

struct BatchSearchResult {
  std::string id;
  std::vector<SearchResult> results;
};

struct ListVectorsOptions {
  std::string after_id;
  int64_t limit = 0;
  bool ids_only = false;
};

struct ListVectorsPage {
  std::vector<index::Vector> vectors;
  std::string next_cursor;  // the page's last ID when more exist, else empty
};

// A predicate over a vector with its metadata: true when it may be returned.
using VectorFilter = std::function<bool(const index::Vector&)>;

struct StructuredFilter {
  std::set<std::string> ids;                    // empty: no restriction
  std::string text_query;                        // blank: none
  std::map<std::string, std::string> metadata;  // required key/value pairs
};

// The figures of one shard, in their fixed order.
struct ServiceStats {
  int64_t shard_count = 0;
  uint64_t replication_committed = 0, replication_applied = 0, replication_pending = 0, replication_failures = 0,
           replication_term = 0, replication_failovers = 0;
  uint64_t search_requests_total = 0, exact_searches_total = 0, ann_searches_total = 0, ann_search_hits_total = 0,
           ann_search_fallbacks = 0, ann_search_errors_total = 0, ann_candidates_returned = 0, ann_eval_samples_total = 0,
           ann_eval_top1_matches = 0, ann_eval_overlap_results = 0, ann_eval_compared_results = 0;
  int64_t ann_nodes = 0;
  int64_t ann_deleted = 0;
  uint64_t ann_vector_bytes = 0, ann_adjacency_bytes = 0, ann_map_bytes = 0, ann_route_bytes = 0, ann_structural_bytes = 0;
  int64_t ann_metric_indexes = 0;
  int64_t ann_metric_nodes = 0;
  uint64_t ann_metric_structural_bytes = 0;
  int64_t ann_segments = 0;
  bool ann_checkpoint_loaded = false;
  uint64_t cache_hits_total = 0, cache_misses_total = 0, cache_evictions_total = 0, cache_items = 0, cache_bytes = 0;
  uint64_t disk_file_bytes = 0, disk_records = 0, disk_stale_records = 0, disk_compactions_total = 0;
  bool disk_compaction_active = false;
  uint64_t disk_segments = 0;
  std::string ann_profile;
  int64_t ann_m = 0, ann_ef_construction = 0, ann_ef_search = 0;
  bool ann_segment_routing = false, ann_diversified_pruning = false;
};

class VectorService {
 public:
  virtual ~VectorService() = default;

  virtual Error AddVector(const std::string& id, const std::vector<double>& values) = 0;
  virtual Error AddVectors(const std::vector<index::Vector>& vectors) = 0;
  // Closes once; a second call returns the first result.
  virtual Error Close() = 0;
  virtual Error DeleteVector(const std::string& id) = 0;
  virtual Result<index::Vector> GetVector(const std::string& id) = 0;
  virtual std::vector<index::Vector> ListVectors() = 0;
  virtual core::ListVectorsPage ListVectorsPage(const ListVectorsOptions& opts) = 0;
  // Ascending Euclidean distances; an empty answer is an empty list.
  virtual Result<std::vector<SearchResult>> Search(const std::vector<double>& values, int64_t k) = 0;
  // One entry per query, in query order.
  virtual Result<std::vector<BatchSearchResult>> SearchBatch(const std::vector<BatchSearchQuery>& queries) = 0;
  virtual ServiceStats Stats() = 0;
};

// Optional capabilities, probed with dynamic_cast.

class MetadataVectorService {
 public:
  virtual ~MetadataVectorService() = default;
  virtual Error AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                                      const std::map<std::string, std::string>& metadata) = 0;
};

class MetadataVectorBatchService {
 public:
  virtual ~MetadataVectorBatchService() = default;
  // metadata[i] belongs to vectors[i].
  virtual Error AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                                       const std::vector<std::map<std::string, std::string>>& metadata) = 0;
};

// Pulls batches until next returns an empty batch (the source is exhausted)
// or an error.
class StreamVectorService {
 public:
  virtual ~StreamVectorService() = default;
  virtual Error AddVectorsStream(const std::function<Result<std::vector<index::Vector>>()>& next) = 0;
};

class Stream32VectorService {
 public:
  virtual ~Stream32VectorService() = default;
  virtual Error AddVectorsStream32(const std::function<Result<std::vector<VectorBatch32>>()>& next) = 0;
};

class Float32BatchVectorService {
 public:
  virtual ~Float32BatchVectorService() = default;
  virtual Error AddVectors32(const std::vector<VectorBatch32>& vectors) = 0;
};

class FilteredVectorService {
 public:
  virtual ~FilteredVectorService() = default;
  virtual Result<std::vector<SearchResult>> SearchFiltered(const std::vector<double>& values, int64_t k,
                                                           const VectorFilter& filter) = 0;
};

class FilteredMetricVectorService {
 public:
  virtual ~FilteredMetricVectorService() = default;
  virtual Result<std::vector<SearchResult>> SearchFilteredMetric(const std::vector<double>& values, int64_t k,
                                                                 const VectorFilter& filter,
                                                                 const DistanceMetric& metric) = 0;
};

class StructuredSearchService {
 public:
  virtual ~StructuredSearchService() = default;
  virtual Result<std::vector<SearchResult>> SearchStructured(const std::vector<double>& values, int64_t k,
                                                             const StructuredFilter& filter,
                                                             const DistanceMetric& metric) = 0;
};

class MetricWarmupService {
 public:
  virtual ~MetricWarmupService() = default;
  virtual Error WarmMetricANN(const std::vector<DistanceMetric>& metrics) = 0;
};

class CheckpointService {
 public:
  virtual ~CheckpointService() = default;
  virtual Error Checkpoint() = 0;
};

class VectorCountService {
 public:
  virtual ~VectorCountService() = default;
  virtual Result<int64_t> VectorCount() = 0;
};

class VectorMetadataReader {
 public:
  virtual ~VectorMetadataReader() = default;
  virtual std::map<std::string, std::string> VectorMetadata(const std::string& id) = 0;
};

}  // namespace brindlow::core
