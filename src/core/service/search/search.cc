// Search: request validation, the exact scan, ANN candidates with exact
// re-scoring and the fallback, and recall sampling.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>

#include "base/finite.h"
#include "fmt/format.h"
#include "core/service/search/internal/searcher.h"
#include "vector/distance.h"

namespace brindlow::core {

namespace {

// The query rounded to single precision once, into a pooled buffer.
void FillQuery32(std::span<const double> values, std::vector<float>& out) {
  out.resize(values.size());
  for (size_t i = 0; i < values.size(); i++) out[i] = static_cast<float>(values[i]);
}

// Buffer capacities of new pooled lists.
size_t ANNResultCapacity(int64_t max_k) { return max_k >= 1 && max_k <= 63 ? static_cast<size_t>(max_k) : 64; }
// A non-positive maximum dimension still gives new query lists room for one value; for example,
// max_vector_dim 0 gives capacity 1, and a list grows past its capacity when a longer query needs
// it.
size_t QueryCapacity(int64_t max_dim) { return max_dim > 0 ? static_cast<size_t>(max_dim) : 1; }
constexpr size_t kPreparedBatchCapacity = 64;

}  // namespace

// p_ is declared before the pools, so it is built first and the pools can read its settings. The
// candidate pool takes max_k when it lies in 1..63 and 64 otherwise; for example, max_k 10 gives
// 10 and max_k 500 gives 64, and lists that grow keep that growth when they go back to the pool.
Searcher::Searcher(SearchParts parts)
    : p_(parts),
      ann_result_pool_(ANNResultCapacity(p_.settings.max_k)),
      query32_pool_(QueryCapacity(p_.settings.max_vector_dim)),
      batch_query32_pool_(QueryCapacity(p_.settings.max_vector_dim)),
      batch_query64_pool_(QueryCapacity(p_.settings.max_vector_dim)),
      batch_prepared_pool_(kPreparedBatchCapacity) {}

// Each counter is loaded on its own, so while searches run the copied values may come from
// slightly different moments.
void Searcher::Stats(ServiceStats& st) const {
  st.search_requests_total = stats_.search_requests_total.load();
  st.exact_searches_total = stats_.exact_searches_total.load();
  st.ann_searches_total = stats_.ann_searches_total.load();
  st.ann_search_hits_total = stats_.ann_search_hits_total.load();
  st.ann_search_fallbacks = stats_.ann_search_fallbacks.load();
  st.ann_search_errors_total = stats_.ann_search_errors_total.load();
  st.ann_candidates_returned = stats_.ann_candidates_returned.load();
  st.ann_eval_samples_total = stats_.ann_eval_samples_total.load();
  st.ann_eval_top1_matches = stats_.ann_eval_top1_matches.load();
  st.ann_eval_overlap_results = stats_.ann_eval_overlap_results.load();
  st.ann_eval_compared_results = stats_.ann_eval_compared_results.load();
}

// The first failing check decides the error; for example, empty values with k 0 give
// ErrInvalidValues. The finite check judges the values as float32, because every search path
// scores in single precision.
Error Searcher::ValidateSearchRequest(std::span<const double> values, int64_t k) const {
  if (values.empty()) return ErrInvalidValues;
  if (k <= 0) return ErrInvalidK;
  if (k > p_.settings.max_k) return WithLimit(ErrKTooHigh, p_.settings.max_k);
  if (static_cast<int64_t>(values.size()) > p_.settings.max_vector_dim) return WithLimit(ErrVectorDimTooHigh, p_.settings.max_vector_dim);
  if (!AllFiniteAsFloat32(values)) return ErrValuesNotFinite;
  return {};
}

// Only a valid request is counted. If the index fails or leaves nothing usable, the exact scan
// answers and the case is counted as a fallback. A resolver or store error during re-scoring is
// returned to the caller instead.
Result<std::vector<SearchResult>> Searcher::Search(std::span<const double> values, int64_t k) {
  if (Error err = ValidateSearchRequest(values, k); !err.ok()) return err;
  stats_.search_requests_total.fetch_add(1, std::memory_order_relaxed);
  if (p_.settings.ann_mode) {
    bool answered = false;
    auto results = SearchANN(values, k, &answered);
    if (!results.ok()) return results.error();
    if (answered) {
      MaybeEvaluateANN(values, k, *results);
      return results;
    }
    stats_.ann_search_fallbacks.fetch_add(1, std::memory_order_relaxed);
  }
  stats_.exact_searches_total.fetch_add(1, std::memory_order_relaxed);
  return SearchExact(values, k);
}

// A view set to be scanned is walked first. Otherwise the store is walked when it has its own
// float32 walk, and the view is walked when it does not.
Error Searcher::RangeExactVectors(Vector32Visitor visit) const {
  if (p_.view.scan_in_view()) return p_.view.view().RangeVectors32(visit);
  if (p_.store.store().Capabilities().Has(StoreCapability::kRange32)) return p_.store.store().RangeVectors32(visit);
  // A view without a float32 walk of its own narrows its lists itself.
  return p_.view.view().RangeVectors32(visit);
}

Result<std::vector<SearchResult>> Searcher::SearchExact(std::span<const double> values, int64_t k) {
  PooledBuffer<float> query(query32_pool_);
  FillQuery32(values, *query);
  const std::span<const float> q(*query);
  // Ties by ID: the answer does not depend on the order of the walk.
  TopKAccumulator acc(k, TopKAccumulator::Ties::kByID);
  // This packed walk applies only when the view is not the scan source and the store offers a
  // packed walk; otherwise the float32 walk below is used.
  if (!p_.view.scan_in_view() && p_.store.store().Capabilities().Has(StoreCapability::kRangePacked32)) {
    // The store's files are read in place: no list is copied out of them
    // first, whatever its alignment.
    Error err = p_.store.store().RangePackedVectors32([&](std::string_view id, vector::PackedFloats stored) {
      // Stored vectors whose dimension differs from the query's are skipped and never compared.
      if (stored.size != q.size()) return true;
      // Distances stay squared while ranking; Results takes the square roots at the end. This
      // keeps the same order, because sqrt only grows with its input.
      double d = vector::SquaredEuclideanDistance32Packed(q, stored);
      // Admits is checked first, so no ID string is built for a vector that could not enter.
      if (acc.Admits(d)) acc.Add(std::string(id), d);
      return true;
    });
    if (!err.ok()) return err;
    return acc.Results();
  }
  Error err = RangeExactVectors([&](std::string_view id, std::span<const float> stored) {
    if (stored.size() != q.size()) return true;
    double d = vector::SquaredEuclideanDistance32SameLen(q, stored);
    // NaN is never admitted.
    if (acc.Admits(d)) acc.Add(std::string(id), d);
    return true;
  });
  if (!err.ok()) return err;
  return acc.Results();
}

// Inexact indexes are asked for 4k candidates, capped at 4*max_k, so that re-scoring has spares.
// With adaptive search, a smaller count is raised to ann_min_candidates, capped at max(k,
// 4*max_k). For example, with k 10, max_k 100 and min_candidates 64, the count is 40 raised to 64.
// The checks against INT64_MAX/4 keep the multiplications from overflowing.
int Searcher::ANNCandidateCount(int64_t k, bool exact_distances) const {
  int64_t c = k;
  if (!exact_distances) {
    c = k > INT64_MAX / 4 ? k : 4 * k;
    int64_t bound = p_.settings.max_k > INT64_MAX / 4 ? INT64_MAX : 4 * p_.settings.max_k;
    c = std::min(c, bound);
  }
  if (p_.settings.ann_adaptive && c < p_.settings.ann_min_candidates) {
    int64_t wide = std::max(k, p_.settings.max_k > INT64_MAX / 4 ? INT64_MAX : 4 * p_.settings.max_k);
    c = std::min(p_.settings.ann_min_candidates, wide);
  }
  return static_cast<int>(std::clamp<int64_t>(c, INT_MIN, INT_MAX));
}

Result<std::vector<SearchResult>> Searcher::SearchANN(std::span<const double> values, int64_t k, bool* answered) {
  *answered = false;
  stats_.ann_searches_total.fetch_add(1, std::memory_order_relaxed);
  // The shared_ptr keeps this index alive for the whole search, even if the part switches to
  // another index meanwhile.
  std::shared_ptr<ann::ApproximateIndex> idx = p_.ann.Current();
  const bool exact = idx->ExactDistances();
  ann::SearchParams params;
  params.k = ANNCandidateCount(k, exact);
  // An index without adaptive probing ignores these.
  params.adaptive_probing = p_.settings.ann_adaptive;
  params.min_candidates = static_cast<int>(std::clamp<int64_t>(p_.settings.ann_min_candidates, INT_MIN, INT_MAX));
  params.max_probe = static_cast<int>(std::clamp<int64_t>(p_.settings.ann_max_probe, INT_MIN, INT_MAX));

  PooledBuffer<ann::Neighbor> candidates(ann_result_pool_);
  Error err = idx->Search(values, params, *candidates);
  if (!err.ok()) {
    // The exact scan answers instead; the caller never sees the index error.
    stats_.ann_search_errors_total.fetch_add(1, std::memory_order_relaxed);
    // Returning an empty list leaves answered false, so Search falls back to the exact scan.
    return std::vector<SearchResult>{};
  }
  stats_.ann_candidates_returned.fetch_add(candidates->size(), std::memory_order_relaxed);

  // A single-precision copy of the query is only needed to re-score inexact candidates.
  std::optional<PooledBuffer<float>> query;
  if (!exact) {
    query.emplace(query32_pool_);
    FillQuery32(values, **query);
  }
  const bool read_only32 = p_.store.store().Capabilities().Has(StoreCapability::kReadOnlyGet32);

  // Ties are not broken by ID here, so at the boundary the candidate order given by the index
  // decides which equal distance stays.
  TopKAccumulator acc(k);
  for (const ann::Neighbor& cand : *candidates) {
    // A lookup error stops the search. An empty ID means the vector is no longer mapped, and that
    // candidate is skipped.
    auto public_id = p_.resolver.Lookup(cand.id);
    if (!public_id.ok()) {
      stats_.ann_search_errors_total.fetch_add(1, std::memory_order_relaxed);
      return public_id.error();
    }
    if (!*public_id) continue;
    if (exact) {
      if (std::isnan(cand.distance)) continue;
      acc.Add(std::move(**public_id), cand.distance);
      continue;
    }
    // Inexact distances: re-score against the stored values.
    const std::vector<float>& q = **query;
    double d;
    if (read_only32) {
      auto stored = p_.store.store().GetVectorReadOnly32(**public_id);
      // A vector deleted after the index chose it is skipped, like one whose dimension no longer
      // matches; any other read error ends the search.
      if (!stored.ok() && !DeletedMeanwhile(stored.error())) return stored.error();
      if (!stored.ok() || (*stored)->size() != q.size()) continue;
      d = vector::SquaredEuclideanDistance32SameLen(q, **stored);
    } else {
      auto stored = p_.store.store().GetVector(**public_id);
      if (!stored.ok() && !DeletedMeanwhile(stored.error())) return stored.error();
      if (!stored.ok() || stored->values.size() != q.size()) continue;
      // The stored doubles are narrowed to float so this score matches the precision of the exact
      // scan.
      std::vector<float> stored32 = vector::ToFloat32(stored->values);
      d = vector::SquaredEuclideanDistance32SameLen(q, stored32);
    }
    if (std::isnan(d)) continue;
    acc.Add(std::move(**public_id), d);
  }
  std::vector<SearchResult> results = acc.Results();
  // An empty result counts as no hit and leaves answered false, so the caller falls back to the
  // exact scan.
  if (results.empty()) return results;
  stats_.ann_search_hits_total.fetch_add(1, std::memory_order_relaxed);
  *answered = true;
  return results;
}

void Searcher::MaybeEvaluateANN(std::span<const double> values, int64_t k, const std::vector<SearchResult>& approx) {
  if (p_.settings.ann_eval_sample_rate <= 0) return;
  uint64_t total = stats_.ann_searches_total.load(std::memory_order_relaxed);
  // ann_eval_sample_rate acts as a percentage of ANN searches. With rate 5, a search is sampled
  // when the running total mod 100 is 0 to 4, so 5 of every 100 are sampled. Concurrent searches
  // may read the same total.
  if (!(static_cast<uint64_t>(p_.settings.ann_eval_sample_rate) > total % 100)) return;
  // A sampled request pays for a full exact scan as well. That scan is not counted in
  // exact_searches_total.
  Result<std::vector<SearchResult>> scanned = SearchExact(values, k);
  if (!scanned.ok()) return;  // no sample without the exact answer
  const std::vector<SearchResult>& exact = *scanned;
  stats_.ann_eval_samples_total.fetch_add(1, std::memory_order_relaxed);
  if (!approx.empty() && !exact.empty() && approx.front().id == exact.front().id) {
    stats_.ann_eval_top1_matches.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t overlap = 0;
  for (const SearchResult& a : approx) {
    for (const SearchResult& e : exact) {
      if (a.id == e.id) {
        overlap++;
        break;
      }
    }
  }
  stats_.ann_eval_overlap_results.fetch_add(overlap, std::memory_order_relaxed);
  // The compared count is the shorter list's length, so overlap divided by compared gives a recall
  // fraction. For example, 10 approximate results, 8 exact and 7 shared add 7 and 8.
  stats_.ann_eval_compared_results.fetch_add(std::min(approx.size(), exact.size()), std::memory_order_relaxed);
}

}  // namespace brindlow::core
