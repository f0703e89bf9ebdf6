// Filtered, structured and multi-vector search under a chosen metric, and
// the per-metric ANN search with its exact re-scoring.
//
// Every answer here carries raw distances (squared Euclidean for "l2",
// 1 - cos for "cosine", the negated dot for "inner_product") ordered by
// distance then ID, except an unfiltered "l2" search, which is Search's.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>

#include "core/service/search/internal/searcher.h"
#include "vector/batch_distance.h"
#include "vector/distance.h"

namespace brindlow::core {

namespace {

// One prepared query: the float64 values with the cosine norm, measured
// against float32 stored values widened (Distance32, the batch kernels with
// the query as their left operand) or against float64 values (Distance).
// Callers skip stored lists of another length.
class MetricQuery {
 public:
  MetricQuery(std::span<const double> values, const DistanceMetric& metric)
      : values_(values), metric_(vector::ParseMetric(metric)) {
    double squares = 0;
    if (metric_ == vector::Metric::kCosine) {
      for (double v : values) squares += v * v;
    }
    left_ = vector::WideLeft{values.data(), values.size(), squares};
  }

  size_t dim() const { return values_.size(); }

  double Distance32(std::span<const float> stored) const {
    const float* row = stored.data();
    double out = 0;
    vector::BatchDistances(metric_, left_, &row, 1, &out);
    return out;
  }

  void Distances32(const float* const* rows, size_t n, double* out) const {
    vector::BatchDistances(metric_, left_, rows, n, out);
  }

  double Distance(std::span<const double> stored) const {
    double sum = 0, dot = 0, squares = 0;
    for (size_t i = 0; i < values_.size(); i++) {
      const double q = values_[i], v = stored[i];
      switch (metric_) {
        case vector::Metric::kL2:
          sum += (q - v) * (q - v);
          break;
        case vector::Metric::kInnerProduct:
          dot += q * v;
          break;
        case vector::Metric::kCosine:
          dot += q * v;
          squares += v * v;
          break;
      }
    }
    switch (metric_) {
      case vector::Metric::kInnerProduct:
        return -dot;
      case vector::Metric::kCosine:
        if (left_.norm == 0 || squares == 0) return 1;
        return 1 - dot / (std::sqrt(squares) * std::sqrt(left_.norm));
      case vector::Metric::kL2:
      default:
        return sum;
    }
  }

 private:
  std::span<const double> values_;
  vector::Metric metric_;
  vector::WideLeft left_;
};

// Rows of one scan gathered for a kernel call that measures several at once
// in vector lanes. The walk's spans die with each visit, so rows are copied
// into storage made once per scan.
class RowBatch {
 public:
  static constexpr size_t kRows = 8;

  RowBatch(const MetricQuery& query, TopKAccumulator& acc)
      : query_(query), acc_(acc), data_(kRows * query.dim()) {}

  // values holds the query's length.
  void Push(std::string_view id, std::span<const float> values) {
    ids_[n_].assign(id.data(), id.size());
    if (!values.empty()) std::memcpy(data_.data() + n_ * query_.dim(), values.data(), values.size() * sizeof(float));
    if (++n_ == kRows) Flush();
  }

  void Flush() {
    if (n_ == 0) return;
    std::array<const float*, kRows> rows;
    for (size_t i = 0; i < n_; i++) rows[i] = data_.data() + i * query_.dim();
    std::array<double, kRows> out;
    query_.Distances32(rows.data(), n_, out.data());
    for (size_t i = 0; i < n_; i++) {
      if (acc_.Admits(out[i])) acc_.Add(ids_[i], out[i]);
    }
    n_ = 0;
  }

 private:
  const MetricQuery& query_;
  TopKAccumulator& acc_;
  std::vector<float> data_;
  std::array<std::string, kRows> ids_;
  size_t n_ = 0;
};

// The metadata lookups of one walk under the metadata read lock, held over
// runs of kRun lookups and then let go for a moment, so a waiting writer
// gets in between runs. The walks of the stores visit IDs in ascending
// order, as the map holds them, so the entry after the last one looked at
// is tried before a search of the map. The pointer handed out is valid
// until the next lookup or the cursor's end.
class MetadataCursor {
 public:
  static constexpr int kRun = 256;

  MetadataCursor(WriterPreferringMutex& mu, const std::optional<MetadataMap>& map)
      : lock_(mu, std::defer_lock), map_(map) {}

  const Metadata* Find(std::string_view id) {
    if (!lock_.owns_lock()) {
      lock_.lock();
      run_ = 0;
      positioned_ = false;
    } else if (++run_ == kRun) {
      lock_.unlock();
      lock_.lock();
      run_ = 0;
      positioned_ = false;  // the map may have changed meanwhile
    }
    if (!map_) return nullptr;
    const MetadataMap& m = *map_;
    MetadataMap::const_iterator it;
    if (positioned_ && next_ != m.end() && next_->first == id) {
      it = next_;
    } else {
      it = m.lower_bound(id);
    }
    positioned_ = true;
    if (it != m.end() && it->first == id) {
      next_ = std::next(it);
      return &it->second;
    }
    next_ = it;
    return nullptr;
  }

 private:
  std::shared_lock<WriterPreferringMutex> lock_;
  const std::optional<MetadataMap>& map_;
  MetadataMap::const_iterator next_;
  bool positioned_ = false;
  int run_ = 0;
};

void ToFloat32Into(std::span<const double> values, std::vector<float>& out) {
  out.resize(values.size());
  for (size_t i = 0; i < values.size(); i++) out[i] = static_cast<float>(values[i]);
}

}  // namespace

// ---- filtered search ------------------------------------------------------------

Result<std::vector<SearchResult>> Searcher::SearchFilteredMetric(std::span<const double> values, int64_t k,
                                                                 const VectorFilter& filter,
                                                                 const DistanceMetric& metric) {
  return SearchFilteredMetricImpl(values, k, filter, metric, nullptr);
}

Result<std::vector<SearchResult>> Searcher::SearchFilteredMetricImpl(std::span<const double> values, int64_t k,
                                                                     const VectorFilter& filter,
                                                                     const DistanceMetric& metric,
                                                                     const IDSet* candidates) {
  if (Error err = ValidateSearchRequest(values, k); !err.ok()) return err;
  if (!IsValidMetric(metric)) return ErrInvalidMetric;
  if (!filter && candidates == nullptr) {
    if (metric == kMetricL2) return Search(values, k);
    if (p_.settings.ann_mode) {
      // A failed ANN answer is never reported: the scan answers instead.
      auto results = SearchMetricANN(values, k, metric);
      if (results.ok()) return results;
    }
  }

  const MetricQuery query(values, metric);
  TopKAccumulator acc(k, TopKAccumulator::Ties::kByID);

  if (p_.store.store().Capabilities().Has(StoreCapability::kRange32)) {
    RowBatch batch(query, acc);
    std::vector<double> wide;  // the filter's view of the values, reused
    MetadataCursor metadata(p_.metadata.mu(), p_.metadata.map_locked());
    Error err = p_.store.store().RangeVectors32([&](std::string_view id, std::span<const float> stored) {
      if (candidates != nullptr && !candidates->contains(absl::string_view(id.data(), id.size()))) return true;
      if (stored.size() != query.dim()) return true;
      if (filter) {
        wide.assign(stored.begin(), stored.end());
        if (!filter(VectorView{id, wide, metadata.Find(id)})) return true;
      }
      batch.Push(id, stored);
      return true;
    });
    if (!err.ok()) return err;
    batch.Flush();
    return acc.ResultsRaw();
  }

  // Listing path: the query rounded to single precision once.
  std::vector<float> query32, stored32;
  ToFloat32Into(values, query32);
  const vector::Metric m = vector::ParseMetric(metric);
  Result<std::vector<index::Vector>> listed = p_.store.ListSorted();
  if (!listed.ok()) return listed.error();
  for (const index::Vector& v : *listed) {
    if (candidates != nullptr && !candidates->contains(v.id)) continue;
    if (filter) {
      std::optional<Metadata> md = p_.metadata.For(v.id);
      if (!filter(VectorView{v.id, v.values, md ? &*md : nullptr})) continue;
    }
    if (v.values.size() != query32.size()) continue;
    ToFloat32Into(v.values, stored32);
    const double d = m == vector::Metric::kL2 ? vector::SquaredEuclideanDistance32SameLen(query32, stored32)
                                              : vector::MetricDistance32(m, query32, stored32);
    if (acc.Admits(d)) acc.Add(v.id, d);
  }
  return acc.ResultsRaw();
}

// ---- per-metric ANN search --------------------------------------------------------

int Searcher::MetricANNCandidateCount(int64_t k) const {
  int64_t c = k > INT64_MAX / 20 ? INT64_MAX : 20 * k;
  c = std::max<int64_t>(c, 100);
  if (p_.settings.ann_adaptive) c = std::max(c, p_.settings.ann_min_candidates);
  const int64_t cap = p_.settings.max_k > INT64_MAX / 4 ? INT64_MAX : 4 * p_.settings.max_k;
  if (cap > 0) c = std::min(c, cap);
  return static_cast<int>(std::clamp<int64_t>(c, 0, INT_MAX));
}

Result<std::vector<SearchResult>> Searcher::SearchMetricANN(std::span<const double> values, int64_t k,
                                                            const DistanceMetric& metric) {
  ann::SearchParams params;
  params.k = MetricANNCandidateCount(k);
  PooledBuffer<ann::Neighbor> candidates(ann_result_pool_);
  if (Error err = p_.metric_ann.Search(metric, values, params, *candidates); !err.ok()) return err;

  std::vector<std::string> ids;
  ids.reserve(candidates->size());
  for (const ann::Neighbor& cand : *candidates) {
    auto public_id = p_.resolver.Lookup(cand.id);
    if (!public_id.ok() || !*public_id) continue;
    ids.push_back(std::move(**public_id));
  }

  // The index's own distances may come from quantised codes: re-scored.
  const MetricQuery query(values, metric);
  TopKAccumulator acc(k, TopKAccumulator::Ties::kByID);
  if (p_.store.store().Capabilities().Has(StoreCapability::kRangeSelectedIDs32)) {
    RowBatch batch(query, acc);
    Error range_err = p_.store.store().RangeSelectedVectorIDs32(ids, [&](std::string_view id, std::span<const float> v) {
      if (v.size() == query.dim()) batch.Push(id, v);
      return true;
    });
    if (!range_err.ok()) return range_err;
    batch.Flush();
  } else {
    for (std::string& id : ids) {
      auto stored = p_.store.store().GetVector(id);
      if (!stored.ok() && !DeletedMeanwhile(stored.error())) return stored.error();
      if (!stored.ok() || stored->values.size() != query.dim()) continue;
      const double d = query.Distance(stored->values);
      if (acc.Admits(d)) acc.Add(std::move(id), d);
    }
  }
  return acc.ResultsRaw();
}

// ---- structured search ---------------------------------------------------------------

Result<std::vector<SearchResult>> Searcher::SearchStructured(std::span<const double> values, int64_t k,
                                                             const StructuredFilter& filter,
                                                             const DistanceMetric& metric) {
  if (!IsValidMetric(metric)) return ErrInvalidMetric;
  const std::string q = NormalizeTextQuery(filter.text_query);
  if (!q.empty()) p_.text.Ensure();
  const VectorFilter matcher = [&filter, &q](const VectorView& v) { return filter.MatchNormalized(v, q); };
  const StoreCapabilities caps = p_.store.store().Capabilities();

  // One pair alone: the exact pair index guarantees it, so its IDs go
  // straight to the store's selected walk.
  if (q.empty() && filter.ids.empty() && filter.metadata.size() == 1 &&
      caps.Has(StoreCapability::kRangeSelectedIDs32)) {
    const auto& [key, value] = *filter.metadata.begin();
    return SearchStructuredDirectIDs(values, k, metric, p_.text.index().SearchMetadataIDs(key, value));
  }

  // Candidates: the text's IDs, the allowed IDs, then each pair's IDs,
  // smallest first. A text without words restricts without giving a set:
  // the matcher alone decides then.
  std::optional<IDSet> c;
  bool restricted = false;
  auto narrow = [&](IDSet&& set) {
    if (!restricted) {
      c = std::move(set);
      restricted = true;
    } else if (c) {
      absl::erase_if(*c, [&set](const std::string& id) { return !set.contains(id); });
    }
  };
  if (!q.empty()) {
    c = p_.text.index().Search(filter.text_query);
    restricted = true;
  }
  if (!filter.ids.empty()) narrow(IDSet(filter.ids.begin(), filter.ids.end()));
  if (!filter.metadata.empty()) {
    std::vector<IDSet> sets;
    sets.reserve(filter.metadata.size());
    for (const auto& [key, value] : filter.metadata) sets.push_back(p_.text.index().SearchMetadata(key, value));
    std::sort(sets.begin(), sets.end(), [](const IDSet& a, const IDSet& b) { return a.size() < b.size(); });
    for (IDSet& set : sets) narrow(std::move(set));
  }

  if (c && caps.Has(StoreCapability::kReadOnlyGet32)) {
    return SearchStructuredDirect(values, k, q.empty() ? nullptr : &matcher, metric, *c);
  }
  return SearchFilteredMetricImpl(values, k, matcher, metric, c ? &*c : nullptr);
}

Result<std::vector<SearchResult>> Searcher::SearchStructuredDirect(std::span<const double> values, int64_t k,
                                                                   const VectorFilter* matcher,
                                                                   const DistanceMetric& metric,
                                                                   const IDSet& candidates) {
  if (Error err = ValidateSearchRequest(values, k); !err.ok()) return err;
  const MetricQuery query(values, metric);
  TopKAccumulator acc(k, TopKAccumulator::Ties::kByID);
  RowBatch batch(query, acc);
  auto visit = [&](std::string_view id, std::span<const float> stored) {
    if (stored.size() != query.dim()) return true;
    if (matcher != nullptr) {
      std::shared_lock lock(p_.metadata.mu());
      if (!(*matcher)(VectorView{id, {}, p_.metadata.FindLocked(id)})) return true;
    }
    batch.Push(id, stored);
    return true;
  };
  if (p_.store.store().Capabilities().Has(StoreCapability::kRangeSelected32)) {
    if (Error err = p_.store.store().RangeSelectedVectors32(candidates, visit); !err.ok()) return err;
  } else {
    for (const std::string& id : candidates) {
      auto stored = p_.store.store().GetVectorReadOnly32(id);
      if (!stored.ok() && !DeletedMeanwhile(stored.error())) return stored.error();
      if (!stored.ok()) continue;
      visit(id, **stored);
    }
  }
  batch.Flush();
  return acc.ResultsRaw();
}

Result<std::vector<SearchResult>> Searcher::SearchStructuredDirectIDs(std::span<const double> values, int64_t k,
                                                                      const DistanceMetric& metric,
                                                                      std::span<const std::string> ids) {
  if (Error err = ValidateSearchRequest(values, k); !err.ok()) return err;
  const MetricQuery query(values, metric);
  TopKAccumulator acc(k, TopKAccumulator::Ties::kByID);
  RowBatch batch(query, acc);
  Error err = p_.store.store().RangeSelectedVectorIDs32(ids, [&](std::string_view id, std::span<const float> stored) {
    if (stored.size() == query.dim()) batch.Push(id, stored);
    return true;
  });
  if (!err.ok()) return err;
  batch.Flush();
  return acc.ResultsRaw();
}

// ---- multi-vector and re-ranked search ------------------------------------------------

Result<std::vector<SearchResult>> Searcher::SearchMultiVector(const std::vector<std::vector<double>>& queries,
                                                              int64_t k, const VectorFilter& filter,
                                                              const DistanceMetric& metric) {
  if (queries.empty()) return ErrInvalidValues;
  if (k <= 0) return ErrInvalidK;
  if (!IsValidMetric(metric)) return ErrInvalidMetric;
  for (const std::vector<double>& q : queries) {
    if (Error err = ValidateSearchRequest(q, k); !err.ok()) return err;
  }
  std::vector<MetricQuery> prepared;
  prepared.reserve(queries.size());
  for (const std::vector<double>& q : queries) prepared.emplace_back(q, metric);

  TopKAccumulator acc(k, TopKAccumulator::Ties::kByID);
  // The smallest distance over the queries of the vector's length; false
  // when no query has that length.
  auto best_of = [&](size_t dim, auto&& distance, double* best) {
    bool found = false;
    for (const MetricQuery& q : prepared) {
      if (q.dim() != dim) continue;
      const double d = distance(q);
      if (!found || d < *best) {
        *best = d;
        found = true;
      }
    }
    return found;
  };

  if (!filter && p_.store.store().Capabilities().Has(StoreCapability::kRange32)) {
    Error err = p_.store.store().RangeVectors32([&](std::string_view id, std::span<const float> stored) {
      double best = 0;
      if (best_of(stored.size(), [&](const MetricQuery& q) { return q.Distance32(stored); }, &best) &&
          acc.Admits(best)) {
        acc.Add(std::string(id), best);
      }
      return true;
    });
    if (!err.ok()) return err;
    return acc.ResultsRaw();
  }

  Result<std::vector<index::Vector>> listed = p_.store.ListSorted();
  if (!listed.ok()) return listed.error();
  for (const index::Vector& v : *listed) {
    if (filter) {
      std::optional<Metadata> md = p_.metadata.For(v.id);
      if (!filter(VectorView{v.id, v.values, md ? &*md : nullptr})) continue;
    }
    double best = 0;
    if (best_of(v.values.size(), [&](const MetricQuery& q) { return q.Distance(v.values); }, &best) &&
        acc.Admits(best)) {
      acc.Add(v.id, best);
    }
  }
  return acc.ResultsRaw();
}

Result<std::vector<SearchResult>> Searcher::SearchFilteredReranked(std::span<const double> values, int64_t k,
                                                                   int64_t candidate_k, const VectorFilter& filter,
                                                                   const DistanceMetric& metric,
                                                                   const Reranker& reranker) {
  // Checked before the wider candidate count could hide it.
  if (k <= 0) return ErrInvalidK;
  auto results = SearchFilteredMetricImpl(values, std::max(k, candidate_k), filter, metric, nullptr);
  if (!results.ok()) return results;
  std::vector<SearchResult>& r = *results;
  if (reranker) {
    for (SearchResult& one : r) one.distance = reranker(one);
    std::sort(r.begin(), r.end(), [](const SearchResult& a, const SearchResult& b) {
      if (a.distance != b.distance) return a.distance < b.distance;
      return a.id < b.id;
    });
  }
  if (static_cast<int64_t>(r.size()) > k) r.resize(static_cast<size_t>(k));
  return results;
}

}  // namespace brindlow::core
