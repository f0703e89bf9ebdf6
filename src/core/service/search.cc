// Search: request validation, the exact scan, ANN candidates with exact
// re-scoring and the fallback, recall sampling, and batch search.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <system_error>
#include <thread>

#include "absl/strings/ascii.h"
#include "fmt/format.h"
#include "core/service/service.h"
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

// Starts fn on a thread of its own; false when the system refuses one (out
// of threads or memory), and the caller does the work itself.
template <typename F>
bool TryStartThread(std::vector<std::thread>& threads, F&& fn) {
  try {
    // work and part are passed as lvalues, so std::thread copies them; after a refused start the
    // caller's own copy can still run.
    threads.emplace_back(std::forward<F>(fn));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

// Checks run in a fixed order and the first failure is returned, so empty values with k = 0 report
// ErrInvalidValues; the finiteness check runs last and only on requests that are otherwise well
// formed.
Error Service::ValidateSearchRequest(std::span<const double> values, int64_t k) const {
  if (values.empty()) return ErrInvalidValues;
  if (k <= 0) return ErrInvalidK;
  if (k > max_k_) return WithLimit(ErrKTooHigh, max_k_);
  if (static_cast<int64_t>(values.size()) > max_vector_dim_) return WithLimit(ErrVectorDimTooHigh, max_vector_dim_);
  if (!AllFiniteForFloat32(values)) return ErrValuesNotFinite;
  return {};
}

// Validation comes before the request counter, so rejected requests are never counted. An ANN
// index error or an empty candidate list leaves answered false and an ok result, which is counted
// as a fallback and answered by the exact scan; only a failed ID lookup inside SearchANN reaches
// the caller as an error.
Result<std::vector<SearchResult>> Service::Search(const std::vector<double>& values, int64_t k) {
  if (Error err = ValidateSearchRequest(values, k); !err.ok()) return err;
  stats_.search_requests_total.fetch_add(1, std::memory_order_relaxed);
  if (ann_mode_) {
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

// A store that declares kRange32 walks its own float32 values; any other store is walked through
// index_.
Error Service::RangeExactVectors(Vector32Visitor visit) const {
  if (vector_store_->Capabilities().Has(StoreCapability::kRange32)) return vector_store_->RangeVectors32(visit);
  // A view without a float32 walk of its own narrows its lists itself.
  return index_->RangeVectors32(visit);
}

// The query is narrowed to float32 once. Stored lists of another length are skipped, and the
// visitor always returns true so the walk covers every stored vector.
Result<std::vector<SearchResult>> Service::SearchExact(std::span<const double> values, int64_t k) {
  PooledBuffer<float> query(query32_pool_);
  FillQuery32(values, *query);
  const std::span<const float> q(*query);
  TopKAccumulator acc(k);
  Error err = RangeExactVectors([&](std::string_view id, std::span<const float> stored) {
    if (stored.size() != q.size()) return true;
    double d = vector::SquaredEuclideanDistance32SameLen(q, stored);
    // Bound() is infinite while there is room; NaN never passes.
    if (d < acc.Bound()) acc.Add(std::string(id), d);
    return true;
  });
  if (!err.ok()) return err;
  return acc.Results();
}

// Example: k = 10, inexact distances, max_k_ = 100 gives c = 40, under the bound of 400. With
// adaptive probing and ann_min_candidates_ = 200, c becomes min(200, max(10, 400)) = 200. With
// exact distances c starts at k. The INT64_MAX / 4 tests stop the multiplications from
// overflowing, and the final clamp fits the count into an int.
int Service::ANNCandidateCount(int64_t k, bool exact_distances) const {
  int64_t c = k;
  if (!exact_distances) {
    c = k > INT64_MAX / 4 ? k : 4 * k;
    int64_t bound = max_k_ > INT64_MAX / 4 ? INT64_MAX : 4 * max_k_;
    c = std::min(c, bound);
  }
  if (ann_adaptive_ && c < ann_min_candidates_) {
    int64_t wide = std::max(k, max_k_ > INT64_MAX / 4 ? INT64_MAX : 4 * max_k_);
    c = std::min(ann_min_candidates_, wide);
  }
  return static_cast<int>(std::clamp<int64_t>(c, INT_MIN, INT_MAX));
}

// answered is set only when at least one candidate survives. Without it, the caller falls back to
// the exact scan. Candidates whose internal ID resolves to no public ID are skipped.
Result<std::vector<SearchResult>> Service::SearchANN(std::span<const double> values, int64_t k, bool* answered) {
  *answered = false;
  stats_.ann_searches_total.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<ann::ApproximateIndex> idx = CurrentANNIndex();
  const bool exact = idx->ExactDistances();
  ann::SearchParams params;
  params.k = ANNCandidateCount(k, exact);
  // An index without adaptive probing ignores these.
  params.adaptive_probing = ann_adaptive_;
  params.min_candidates = static_cast<int>(std::clamp<int64_t>(ann_min_candidates_, INT_MIN, INT_MAX));
  params.max_probe = static_cast<int>(std::clamp<int64_t>(ann_max_probe_, INT_MIN, INT_MAX));

  PooledBuffer<ann::Neighbor> candidates(ann_result_pool_);
  Error err = idx->Search(values, params, *candidates);
  if (!err.ok()) {
    // The exact scan answers instead; the caller never sees the index error.
    stats_.ann_search_errors_total.fetch_add(1, std::memory_order_relaxed);
    return std::vector<SearchResult>{};
  }
  stats_.ann_candidates_returned.fetch_add(candidates->size(), std::memory_order_relaxed);

  // A float32 query is built only for inexact indexes, since exact index distances are taken as
  // they are.
  std::optional<PooledBuffer<float>> query;
  if (!exact) {
    query.emplace(query32_pool_);
    FillQuery32(values, **query);
  }
  // A store with kReadOnlyGet32 is read in float32 directly. Otherwise each vector is read as
  // doubles and narrowed. Either way, a vector that cannot be read or whose length differs from
  // the query is dropped.
  const bool read_only32 = vector_store_->Capabilities().Has(StoreCapability::kReadOnlyGet32);

  TopKAccumulator acc(k);
  for (const ann::Neighbor& cand : *candidates) {
    auto public_id = LookupID(cand.id);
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
      auto stored = vector_store_->GetVectorReadOnly32(**public_id);
      if (!stored.ok() || (*stored)->size() != q.size()) continue;
      d = vector::SquaredEuclideanDistance32SameLen(q, **stored);
    } else {
      auto stored = vector_store_->GetVector(**public_id);
      if (!stored.ok() || stored->values.size() != q.size()) continue;
      std::vector<float> stored32 = vector::ToFloat32(stored->values);
      d = vector::SquaredEuclideanDistance32SameLen(q, stored32);
    }
    if (std::isnan(d)) continue;
    acc.Add(std::move(**public_id), d);
  }
  std::vector<SearchResult> results = acc.Results();
  if (results.empty()) return results;
  stats_.ann_search_hits_total.fetch_add(1, std::memory_order_relaxed);
  *answered = true;
  return results;
}

// Sampling takes a search when its counter value mod 100 is below the rate. With rate 5, counters
// ending in 00 through 04 are sampled, about 5 in 100. Any rate of 100 or more samples every
// search.
void Service::MaybeEvaluateANN(std::span<const double> values, int64_t k, const std::vector<SearchResult>& approx) {
  if (ann_eval_sample_rate_ <= 0) return;
  uint64_t total = stats_.ann_searches_total.load(std::memory_order_relaxed);
  if (!(static_cast<uint64_t>(ann_eval_sample_rate_) > total % 100)) return;
  Result<std::vector<SearchResult>> scanned = SearchExact(values, k);
  if (!scanned.ok()) return;  // no sample without the exact answer
  const std::vector<SearchResult>& exact = *scanned;
  stats_.ann_eval_samples_total.fetch_add(1, std::memory_order_relaxed);
  if (!approx.empty() && !exact.empty() && approx.front().id == exact.front().id) {
    stats_.ann_eval_top1_matches.fetch_add(1, std::memory_order_relaxed);
  }
  // Each approximate ID counts at most once, when it appears anywhere in the exact answer. The
  // cost is quadratic in k.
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
  // Adding the smaller size lets overlap divided by compared read as recall across all samples.
  stats_.ann_eval_compared_results.fetch_add(std::min(approx.size(), exact.size()), std::memory_order_relaxed);
}

// ---- batch search -----------------------------------------------------------------

namespace {

struct PreparedQuery {
  std::string id;
  std::vector<double> vals;    // ANN batch: the query as doubles
  std::span<const float> vals32;  // exact batch: a stretch of the flat buffer
  TopKAccumulator acc;
};

}  // namespace

// Every query is validated before any search runs, so one bad query rejects the whole batch with
// nothing searched.
Result<std::vector<BatchSearchResult>> Service::SearchBatch(const std::vector<BatchSearchQuery>& queries) {
  if (queries.empty()) return ErrInvalidValues;
  const bool exact_batch = !ann_mode_;
  const size_t n = queries.size();

  auto dim_of = [](const BatchSearchQuery& q) { return !q.values.empty() ? q.values.size() : q.values32.size(); };
  PooledBuffer<float> flat(batch_query32_pool_);
  // The flat buffer is sized once to the sum of all lengths. It never reallocates afterwards,
  // which keeps the vals32 spans into it valid.
  if (exact_batch) {
    size_t total = 0;
    for (const BatchSearchQuery& q : queries) total += dim_of(q);
    flat->resize(total);
  }

  std::vector<PreparedQuery> prepared(n);
  size_t offset = 0;
  for (size_t i = 0; i < n; i++) {
    const BatchSearchQuery& q = queries[i];
    const size_t dim = dim_of(q);
    if (dim == 0) return ErrInvalidValues;
    if (static_cast<int64_t>(dim) > max_vector_dim_) return WithLimit(ErrVectorDimTooHigh, max_vector_dim_);
    if (q.k <= 0) return ErrInvalidK;
    if (q.k > max_k_) return WithLimit(ErrKTooHigh, max_k_);
    if (!q.values.empty() && !q.values32.empty() && q.values.size() != q.values32.size()) return ErrInvalidValues;
    if (!AllFiniteForFloat32(q.values)) return ErrValuesNotFinite;
    for (float v : q.values32) {
      if (!std::isfinite(v)) return ErrValuesNotFinite;
    }
    PreparedQuery& p = prepared[i];
    // IDs are trimmed of whitespace. A blank ID at index 2 becomes "query-2".
    std::string id(absl::StripAsciiWhitespace(q.id));
    p.id = id.empty() ? fmt::format("query-{}", i) : std::move(id);
    if (exact_batch) {
      float* dst = flat->data() + offset;
      if (!q.values32.empty()) {
        std::copy(q.values32.begin(), q.values32.end(), dst);
      } else {
        for (size_t j = 0; j < dim; j++) dst[j] = static_cast<float>(q.values[j]);
      }
      p.vals32 = std::span<const float>(dst, dim);
      offset += dim;
    } else if (q.values.empty()) {
      p.vals = vector::ToFloat64(q.values32);
    }
    p.acc.Reset(q.k);
  }

  std::vector<BatchSearchResult> out(n);
  if (!exact_batch) {
    // Every query is a full Search: validated, counted and sampled as one.
    const int workers = std::clamp(std::min(UsableProcessors(), 8), 1, static_cast<int>(std::min<size_t>(n, 8)));
    std::atomic<size_t> next{0};
    std::mutex err_mu;
    Error first_err;
    auto work = [&] {
      // The atomic counter gives each index to exactly one worker. Each out[i] is therefore
      // written by one thread only, and only first_err needs the mutex.
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
        const std::vector<double>& vals = queries[i].values.empty() ? prepared[i].vals : queries[i].values;
        auto results = Search(vals, queries[i].k);
        if (!results.ok()) {
          std::lock_guard lock(err_mu);
          if (first_err.ok()) first_err = results.error();
          continue;
        }
        out[i] = BatchSearchResult{prepared[i].id, std::move(*results)};
      }
    };
    // The single-worker path stops at the first error. The threaded path runs every query and
    // keeps the first error recorded.
    if (workers <= 1) {
      for (size_t i = 0; i < n; i++) {
        const std::vector<double>& vals = queries[i].values.empty() ? prepared[i].vals : queries[i].values;
        auto results = Search(vals, queries[i].k);
        if (!results.ok()) return results.error();
        out[i] = BatchSearchResult{prepared[i].id, std::move(*results)};
      }
      return out;
    }
    std::vector<std::thread> threads;
    bool refused = false;
    // Thread starts stop at the first refusal. work() on this thread then drains whatever indices
    // the started workers have not taken.
    for (int w = 0; w < workers && !refused; w++) refused = !TryStartThread(threads, work);
    // Without all its workers the request still completes: the queries no
    // worker took run here.
    if (refused) work();
    for (std::thread& t : threads) t.join();
    if (!first_err.ok()) return first_err;
    return out;
  }

  // Exact: one pass over the stored vectors per worker, four queries of one
  // length per kernel call.
  auto scan = [this, &prepared](size_t from, size_t to) {
    // Queries are grouped in fours from the start of the range, and the remainder is handled one
    // by one. For the range 0 to 10 there are 2 groups, and queries 8 and 9 are measured singly.
    const size_t groups = (to - from) / 4;
    std::vector<vector::QueryBlock4> blocks(groups);
    std::vector<bool> block_usable(groups, false);
    for (size_t g = 0; g < groups; g++) {
      PreparedQuery* q = &prepared[from + 4 * g];
      size_t dim = q[0].vals32.size();
      // A block is built only when all four queries share one length. A stored vector of another
      // length goes through the per-query distance instead.
      if (q[1].vals32.size() == dim && q[2].vals32.size() == dim && q[3].vals32.size() == dim) {
        blocks[g].Assign(q[0].vals32, q[1].vals32, q[2].vals32, q[3].vals32);
        block_usable[g] = true;
      }
    }
    return RangeExactVectors([&](std::string_view id, std::span<const float> stored) {
      auto add = [&](PreparedQuery& q, double d) {
        if (d < q.acc.Bound()) q.acc.Add(std::string(id), d);
      };
      for (size_t g = 0; g < groups; g++) {
        PreparedQuery* q = &prepared[from + 4 * g];
        if (block_usable[g] && blocks[g].dim() == stored.size()) {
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

  // With n = 10 and 4 processors, workers = min(4, 2) = 2, and chunk = 5 rounded up to 8. That
  // gives parts [0, 8) and [8, 10) and two errs slots. Below 8 queries, one scan serves all.
  int workers = n >= 8 ? std::min<int>(UsableProcessors(), static_cast<int>(n / 4)) : 1;
  if (workers <= 1) {
    if (Error err = scan(0, n); !err.ok()) return err;
  } else {
    size_t chunk = (n + workers - 1) / workers;
    // Rounding the chunk up to a multiple of four keeps every part except the last made of whole
    // groups of four.
    chunk = (chunk + 3) / 4 * 4;
    std::vector<std::thread> threads;
    std::vector<Error> errs((n + chunk - 1) / chunk);
    for (size_t start = 0; start < n; start += chunk) {
      // Each part writes only its own errs slot and its own range of prepared, so no lock is
      // needed. start is captured by value because the loop changes it.
      auto part = [&, start] { errs[start / chunk] = scan(start, std::min(n, start + chunk)); };
      // A part no thread can be started for is scanned here.
      if (!TryStartThread(threads, part)) part();
    }
    for (std::thread& t : threads) t.join();
    for (const Error& err : errs) {
      if (!err.ok()) return err;
    }
  }
  // Results are read only after every scan has been joined, so no accumulator is still being
  // filled.
  for (size_t i = 0; i < n; i++) out[i] = BatchSearchResult{prepared[i].id, prepared[i].acc.Results()};
  return out;
}

}  // namespace brindlow::core
