// The search paths of one shard over its parts: request validation, the
// exact scan, ANN candidates with exact re-scoring and the fallback, recall
// sampling (search.cc); batches (batch_search.cc); filtered, structured,
// per-metric and multi-vector searches (filtered_search.cc). Searches take
// no shard-wide lock: each part guards itself, so a search may meet a
// vector in one structure before it reaches another.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/service/internal/ann_part.h"
#include "core/service/internal/metadata_part.h"
#include "core/service/internal/metric_ann_part.h"
#include "core/service/internal/shard_core.h"
#include "core/service/internal/store_part.h"
#include "core/service/internal/text_part.h"
#include "core/service/search/internal/batch_search.h"
#include "core/service/search/internal/buffer_pool.h"
#include "core/service/vector_service.h"
#include "index/ann/ann_types.h"
#include "index/vector_index.h"

namespace brindlow::core {

// Whether a candidate's values could not be read because the vector was
// deleted after the search chose it: such a candidate is passed over. Any
// other failure (a damaged record, a read the disk refused) is the
// search's error, never a result left out unseen.
inline bool DeletedMeanwhile(const Error& err) { return err.Is(index::ErrVectorNotFound); }

// The parts a search reads.
struct SearchParts {
  const ShardSettings& settings;
  ViewPart& view;
  StorePart& store;
  ResolverPart& resolver;
  ANNPart& ann;
  MetricANNPart& metric_ann;
  MetadataPart& metadata;
  TextPart& text;
};

class Searcher {
 public:
  explicit Searcher(SearchParts parts);
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  Result<std::vector<SearchResult>> Search(std::span<const double> values, int64_t k);
  Result<std::vector<BatchSearchResult>> SearchBatch(const std::vector<BatchSearchQuery>& queries);
  // Raw distances (squared Euclidean for "l2", 1 - cos, the negated dot)
  // ordered by distance then ID; only an unfiltered "l2" search answers
  // Search's Euclidean distances.
  Result<std::vector<SearchResult>> SearchFilteredMetric(std::span<const double> values, int64_t k,
                                                         const VectorFilter& filter, const DistanceMetric& metric);
  Result<std::vector<SearchResult>> SearchStructured(std::span<const double> values, int64_t k,
                                                     const StructuredFilter& filter, const DistanceMetric& metric);
  // Each vector at the smallest distance to any of the queries.
  Result<std::vector<SearchResult>> SearchMultiVector(const std::vector<std::vector<double>>& queries, int64_t k,
                                                      const VectorFilter& filter, const DistanceMetric& metric);
  // The filtered search for max(k, candidate_k) results, re-scored by
  // reranker (when given) and cut to k.
  Result<std::vector<SearchResult>> SearchFilteredReranked(std::span<const double> values, int64_t k,
                                                           int64_t candidate_k, const VectorFilter& filter,
                                                           const DistanceMetric& metric, const Reranker& reranker);

  // The counters into st.
  void Stats(ServiceStats& st) const;
  // The capacity of a new pooled candidate list, which follows max_k.
  size_t ann_result_buffer_capacity() const { return ann_result_pool_.initial_capacity(); }

 private:
  Error ValidateSearchRequest(std::span<const double> values, int64_t k) const;
  Result<std::vector<SearchResult>> SearchExact(std::span<const double> values, int64_t k);
  Error RangeExactVectors(Vector32Visitor visit) const;
  // answered is false when the index gave nothing usable.
  Result<std::vector<SearchResult>> SearchANN(std::span<const double> values, int64_t k, bool* answered);
  void MaybeEvaluateANN(std::span<const double> values, int64_t k, const std::vector<SearchResult>& approx);
  int ANNCandidateCount(int64_t k, bool exact_distances) const;
  Result<std::vector<BatchSearchResult>> SearchBatchANN(std::span<PreparedBatchQuery> prepared);
  // One pass over the stored vectors for a contiguous part of a batch.
  Error ScanExactBatch(std::span<PreparedBatchQuery> part) const;

  Result<std::vector<SearchResult>> SearchFilteredMetricImpl(std::span<const double> values, int64_t k,
                                                             const VectorFilter& filter, const DistanceMetric& metric,
                                                             const IDSet* candidates);
  Result<std::vector<SearchResult>> SearchMetricANN(std::span<const double> values, int64_t k,
                                                    const DistanceMetric& metric);
  Result<std::vector<SearchResult>> SearchStructuredDirect(std::span<const double> values, int64_t k,
                                                           const VectorFilter* matcher, const DistanceMetric& metric,
                                                           const IDSet& candidates);
  Result<std::vector<SearchResult>> SearchStructuredDirectIDs(std::span<const double> values, int64_t k,
                                                              const DistanceMetric& metric,
                                                              std::span<const std::string> ids);
  int MetricANNCandidateCount(int64_t k) const;

  const SearchParts p_;

  // Search buffers; capacities follow the limits.
  mutable BufferPool<ann::Neighbor> ann_result_pool_;
  mutable BufferPool<float> query32_pool_;
  mutable BufferPool<float> batch_query32_pool_;
  mutable BufferPool<double> batch_query64_pool_;
  mutable BufferPool<PreparedBatchQuery> batch_prepared_pool_;

  struct Counters {
    std::atomic<uint64_t> search_requests_total{0}, exact_searches_total{0}, ann_searches_total{0},
        ann_search_hits_total{0}, ann_search_fallbacks{0}, ann_search_errors_total{0}, ann_candidates_returned{0},
        ann_eval_samples_total{0}, ann_eval_top1_matches{0}, ann_eval_overlap_results{0}, ann_eval_compared_results{0};
  };
  Counters stats_;
};

}  // namespace brindlow::core
