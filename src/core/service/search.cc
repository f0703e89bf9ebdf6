// Search: request validation, the exact scan, ANN candidates with exact
// re-scoring and the fallback, recall sampling, and batch search.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <thread>

#include "absl/strings/ascii.h"
#include "fmt/format.h"
#include "core/service/service.h"
#include "index/ann/ivf_adapter.h"
#include "vector/distance.h"

namespace brindlow::core {

namespace {

// The query rounded to single precision once, into a pooled buffer.
void FillQuery32(std::span<const double> values, std::vector<float>& out) {
  out.resize(values.size());
  for (size_t i = 0; i < values.size(); i++) out[i] = static_cast<float>(values[i]);
}

int UsableProcessors() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : static_cast<int>(n);
}

}  // namespace

Error Service::validateSearchRequest(std::span<const double> values, int64_t k) const {
  if (values.empty()) return ErrInvalidValues;
  if (k <= 0) return ErrInvalidK;
  if (k > maxK_) return WithLimit(ErrKTooHigh, maxK_);
  if (static_cast<int64_t>(values.size()) > maxVectorDim_) return WithLimit(ErrVectorDimTooHigh, maxVectorDim_);
  if (!AllFiniteForFloat32(values)) return ErrValuesNotFinite;
  return {};
}

Result<std::vector<SearchResult>> Service::Search(const std::vector<double>& values, int64_t k) {
  if (Error err = validateSearchRequest(values, k); !err.ok()) return err;
  stats_.searchRequestsTotal.fetch_add(1, std::memory_order_relaxed);
  if (annMode_) {
    bool answered = false;
    auto results = searchANN(values, k, &answered);
    if (!results.ok()) return results.error();
    if (answered) {
      maybeEvaluateANN(values, k, *results);
      return results;
    }
    stats_.annSearchFallbacks.fetch_add(1, std::memory_order_relaxed);
  }
  stats_.exactSearchesTotal.fetch_add(1, std::memory_order_relaxed);
  return searchExact(values, k);
}

void Service::rangeExactVectors(Vector32Visitor visit) const {
  if (auto* store = dynamic_cast<RangeVector32Reader*>(vectorStore_.get())) {
    store->RangeVectors32(visit);
    return;
  }
  if (auto* ranger = dynamic_cast<index::Ranger32*>(index_.get())) {
    ranger->RangeVectors32(visit);
    return;
  }
  std::vector<float> values32;
  index_->RangeVectors([&](const index::Vector& v) {
    values32.assign(v.Values.begin(), v.Values.end());
    return visit(v.ID, values32);
  });
}

std::vector<SearchResult> Service::searchExact(std::span<const double> values, int64_t k) {
  PooledBuffer<float> query(query32Pool_);
  FillQuery32(values, *query);
  const std::span<const float> q(*query);
  topKAccumulator acc(k);
  rangeExactVectors([&](std::string_view id, std::span<const float> stored) {
    if (stored.size() != q.size()) return true;
    double d = vector::SquaredEuclideanDistance32SameLen(q, stored);
    // Bound() is infinite while there is room; NaN never passes.
    if (d < acc.Bound()) acc.Add(std::string(id), d);
    return true;
  });
  return acc.Results();
}

int Service::annCandidateCount(int64_t k, bool exactDistances) const {
  int64_t c = k;
  if (!exactDistances) {
    c = k > INT64_MAX / 4 ? k : 4 * k;
    int64_t bound = maxK_ > INT64_MAX / 4 ? INT64_MAX : 4 * maxK_;
    c = std::min(c, bound);
  }
  if (annAdaptive_ && c < annMinCandidates_) {
    int64_t wide = std::max(k, maxK_ > INT64_MAX / 4 ? INT64_MAX : 4 * maxK_);
    c = std::min(annMinCandidates_, wide);
  }
  return static_cast<int>(std::clamp<int64_t>(c, INT_MIN, INT_MAX));
}

Result<std::vector<SearchResult>> Service::searchANN(std::span<const double> values, int64_t k, bool* answered) {
  *answered = false;
  stats_.annSearchesTotal.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<ann::ANNIndex> idx = currentANNIndex();
  auto* exactIface = dynamic_cast<ann::ExactDistancer*>(idx.get());
  const bool exact = exactIface != nullptr && exactIface->ExactDistances();
  const int c = annCandidateCount(k, exact);

  PooledBuffer<ann::Result> candidates(annResultPool_);
  Error err;
  auto* adaptive = annAdaptive_ ? dynamic_cast<ann::IVFANNIndex*>(idx.get()) : nullptr;
  if (adaptive != nullptr) {
    err = adaptive->SearchAdaptiveWithDistancesInto(
        values, c, static_cast<int>(std::clamp<int64_t>(annMinCandidates_, INT_MIN, INT_MAX)),
        static_cast<int>(std::clamp<int64_t>(annMaxProbe_, INT_MIN, INT_MAX)), *candidates);
  } else {
    err = idx->SearchWithDistancesInto(values, c, *candidates);
  }
  if (err) {
    // The exact scan answers instead; the caller never sees the index error.
    stats_.annSearchErrorsTotal.fetch_add(1, std::memory_order_relaxed);
    return std::vector<SearchResult>{};
  }
  stats_.annCandidatesReturned.fetch_add(candidates->size(), std::memory_order_relaxed);

  std::optional<PooledBuffer<float>> query;
  if (!exact) {
    query.emplace(query32Pool_);
    FillQuery32(values, **query);
  }
  auto* readOnly = dynamic_cast<ReadOnlyVector32Reader*>(vectorStore_.get());

  topKAccumulator acc(k);
  for (const ann::Result& cand : *candidates) {
    auto publicID = lookupID(cand.ID);
    if (!publicID.ok()) {
      stats_.annSearchErrorsTotal.fetch_add(1, std::memory_order_relaxed);
      return publicID.error();
    }
    if (!*publicID) continue;
    if (exact) {
      if (std::isnan(cand.Distance)) continue;
      acc.Add(std::move(**publicID), cand.Distance);
      continue;
    }
    // Inexact distances: re-score against the stored values.
    const std::vector<float>& q = **query;
    double d;
    if (readOnly != nullptr) {
      auto stored = readOnly->GetVectorReadOnly32(**publicID);
      if (!stored.ok() || (*stored)->size() != q.size()) continue;
      d = vector::SquaredEuclideanDistance32SameLen(q, **stored);
    } else {
      auto stored = vectorStore_->GetVector(**publicID);
      if (!stored.ok() || stored->Values.size() != q.size()) continue;
      std::vector<float> stored32 = vector::ToFloat32(stored->Values);
      d = vector::SquaredEuclideanDistance32SameLen(q, stored32);
    }
    if (std::isnan(d)) continue;
    acc.Add(std::move(**publicID), d);
  }
  std::vector<SearchResult> results = acc.Results();
  if (results.empty()) return results;
  stats_.annSearchHitsTotal.fetch_add(1, std::memory_order_relaxed);
  *answered = true;
  return results;
}

void Service::maybeEvaluateANN(std::span<const double> values, int64_t k, const std::vector<SearchResult>& approx) {
  if (annEvalSampleRate_ <= 0) return;
  uint64_t total = stats_.annSearchesTotal.load(std::memory_order_relaxed);
  if (!(static_cast<uint64_t>(annEvalSampleRate_) > total % 100)) return;
  std::vector<SearchResult> exact = searchExact(values, k);
  stats_.annEvalSamplesTotal.fetch_add(1, std::memory_order_relaxed);
  if (!approx.empty() && !exact.empty() && approx.front().ID == exact.front().ID) {
    stats_.annEvalTop1Matches.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t overlap = 0;
  for (const SearchResult& a : approx) {
    for (const SearchResult& e : exact) {
      if (a.ID == e.ID) {
        overlap++;
        break;
      }
    }
  }
  stats_.annEvalOverlapResults.fetch_add(overlap, std::memory_order_relaxed);
  stats_.annEvalComparedResults.fetch_add(std::min(approx.size(), exact.size()), std::memory_order_relaxed);
}

// ---- batch search -----------------------------------------------------------------

namespace {

struct PreparedQuery {
  std::string id;
  std::vector<double> vals;    // ANN batch: the query as doubles
  std::span<const float> vals32;  // exact batch: a stretch of the flat buffer
  topKAccumulator acc;
};

}  // namespace

Result<std::vector<BatchSearchResult>> Service::SearchBatch(const std::vector<BatchSearchQuery>& queries) {
  if (queries.empty()) return ErrInvalidValues;
  const bool exactBatch = !annMode_;
  const size_t n = queries.size();

  auto dimOf = [](const BatchSearchQuery& q) { return !q.Values.empty() ? q.Values.size() : q.Values32.size(); };
  PooledBuffer<float> flat(batchQuery32Pool_);
  if (exactBatch) {
    size_t total = 0;
    for (const BatchSearchQuery& q : queries) total += dimOf(q);
    flat->resize(total);
  }

  std::vector<PreparedQuery> prepared(n);
  size_t offset = 0;
  for (size_t i = 0; i < n; i++) {
    const BatchSearchQuery& q = queries[i];
    const size_t dim = dimOf(q);
    if (dim == 0) return ErrInvalidValues;
    if (static_cast<int64_t>(dim) > maxVectorDim_) return WithLimit(ErrVectorDimTooHigh, maxVectorDim_);
    if (q.K <= 0) return ErrInvalidK;
    if (q.K > maxK_) return WithLimit(ErrKTooHigh, maxK_);
    if (!q.Values.empty() && !q.Values32.empty() && q.Values.size() != q.Values32.size()) return ErrInvalidValues;
    if (!AllFiniteForFloat32(q.Values)) return ErrValuesNotFinite;
    for (float v : q.Values32) {
      if (!std::isfinite(v)) return ErrValuesNotFinite;
    }
    PreparedQuery& p = prepared[i];
    std::string id(absl::StripAsciiWhitespace(q.ID));
    p.id = id.empty() ? fmt::format("query-{}", i) : std::move(id);
    if (exactBatch) {
      float* dst = flat->data() + offset;
      if (!q.Values32.empty()) {
        std::copy(q.Values32.begin(), q.Values32.end(), dst);
      } else {
        for (size_t j = 0; j < dim; j++) dst[j] = static_cast<float>(q.Values[j]);
      }
      p.vals32 = std::span<const float>(dst, dim);
      offset += dim;
    } else if (q.Values.empty()) {
      p.vals = vector::ToFloat64(q.Values32);
    }
    p.acc.Reset(q.K);
  }

  std::vector<BatchSearchResult> out(n);
  if (!exactBatch) {
    // Every query is a full Search: validated, counted and sampled as one.
    const int workers = std::clamp(std::min(UsableProcessors(), 8), 1, static_cast<int>(std::min<size_t>(n, 8)));
    std::atomic<size_t> next{0};
    std::mutex errMu;
    Error firstErr;
    auto work = [&] {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        const std::vector<double>& vals = queries[i].Values.empty() ? prepared[i].vals : queries[i].Values;
        auto results = Search(vals, queries[i].K);
        if (!results.ok()) {
          std::lock_guard lock(errMu);
          if (!firstErr) firstErr = results.error();
          continue;
        }
        out[i] = BatchSearchResult{prepared[i].id, std::move(*results)};
      }
    };
    if (workers <= 1) {
      for (size_t i = 0; i < n; i++) {
        const std::vector<double>& vals = queries[i].Values.empty() ? prepared[i].vals : queries[i].Values;
        auto results = Search(vals, queries[i].K);
        if (!results.ok()) return results.error();
        out[i] = BatchSearchResult{prepared[i].id, std::move(*results)};
      }
      return out;
    }
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; w++) threads.emplace_back(work);
    for (std::thread& t : threads) t.join();
    if (firstErr) return firstErr;
    return out;
  }

  // Exact: one pass over the stored vectors per worker, four queries of one
  // length per kernel call.
  auto scan = [this, &prepared](size_t from, size_t to) {
    const size_t groups = (to - from) / 4;
    std::vector<vector::QueryBlock4> blocks(groups);
    std::vector<bool> blockUsable(groups, false);
    for (size_t g = 0; g < groups; g++) {
      PreparedQuery* q = &prepared[from + 4 * g];
      size_t dim = q[0].vals32.size();
      if (q[1].vals32.size() == dim && q[2].vals32.size() == dim && q[3].vals32.size() == dim) {
        blocks[g].Assign(q[0].vals32, q[1].vals32, q[2].vals32, q[3].vals32);
        blockUsable[g] = true;
      }
    }
    rangeExactVectors([&](std::string_view id, std::span<const float> stored) {
      auto add = [&](PreparedQuery& q, double d) {
        if (d < q.acc.Bound()) q.acc.Add(std::string(id), d);
      };
      for (size_t g = 0; g < groups; g++) {
        PreparedQuery* q = &prepared[from + 4 * g];
        if (blockUsable[g] && blocks[g].dim() == stored.size()) {
          std::array<double, 4> d = blocks[g].Distances(stored);
          for (int r = 0; r < 4; r++) add(q[r], d[r]);
        } else {
          for (int r = 0; r < 4; r++) add(q[r], vector::SquaredEuclideanDistance32(q[r].vals32, stored));
        }
      }
      for (size_t i = from + 4 * groups; i < to; i++) {
        add(prepared[i], vector::SquaredEuclideanDistance32(prepared[i].vals32, stored));
      }
      return true;
    });
  };

  int workers = n >= 8 ? std::min<int>(UsableProcessors(), static_cast<int>(n / 4)) : 1;
  if (workers <= 1) {
    scan(0, n);
  } else {
    size_t chunk = (n + workers - 1) / workers;
    chunk = (chunk + 3) / 4 * 4;
    std::vector<std::thread> threads;
    for (size_t start = 0; start < n; start += chunk) {
      threads.emplace_back(scan, start, std::min(n, start + chunk));
    }
    for (std::thread& t : threads) t.join();
  }
  for (size_t i = 0; i < n; i++) out[i] = BatchSearchResult{prepared[i].id, prepared[i].acc.Results()};
  return out;
}

}  // namespace brindlow::core
