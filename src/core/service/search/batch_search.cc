// Batch search: every query is validated and prepared before any search runs;
// ANN batches run whole searches on a few workers, exact batches share full
// scans of the stored vectors, four queries per kernel call.
#include "core/service/search/internal/batch_search.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

#include "absl/strings/ascii.h"
#include "base/finite.h"
#include "base/helper_lease.h"
#include "base/processors.h"
#include "core/service/search/internal/searcher.h"
#include "fmt/format.h"
#include "vector/distance.h"

namespace brindlow::core {

int ANNBatchWorkers(size_t n, int processors) {
  const size_t cap = std::min<size_t>(n, 8);
  return static_cast<int>(std::clamp<size_t>(static_cast<size_t>(std::max(processors, 1)), 1, std::max<size_t>(cap, 1)));
}

ExactBatchPlan PlanExactBatch(size_t n, int processors) {
  ExactBatchPlan plan{1, n};
  if (n < 8 || processors <= 1) return plan;
  const size_t w = std::min(static_cast<size_t>(processors), n / 4);
  if (w <= 1) return plan;
  size_t chunk = (n + w - 1) / w;
  chunk = (chunk + 3) / 4 * 4;
  plan.chunk = chunk;
  plan.workers = (n + chunk - 1) / chunk;
  return plan;
}

namespace {

// Hands every pooled double copy back before the prepared list itself goes
// back (and drops its entries).
class Return64Copies {
 public:
  Return64Copies(std::vector<PreparedBatchQuery>& prepared, BufferPool<double>& pool)
      : prepared_(prepared), pool_(pool) {}
  ~Return64Copies() {
    for (PreparedBatchQuery& p : prepared_) {
      if (p.pooled64) pool_.Put(std::move(p.vals64));
      p.pooled64 = false;
    }
  }
  Return64Copies(const Return64Copies&) = delete;
  Return64Copies& operator=(const Return64Copies&) = delete;

 private:
  std::vector<PreparedBatchQuery>& prepared_;
  BufferPool<double>& pool_;
};

std::vector<BatchSearchResult> ResultsFromPrepared(std::span<PreparedBatchQuery> prepared) {
  std::vector<BatchSearchResult> out;
  out.reserve(prepared.size());
  for (PreparedBatchQuery& p : prepared) out.push_back(BatchSearchResult{p.id, p.acc.Results()});
  return out;
}

}  // namespace

Result<std::vector<BatchSearchResult>> Searcher::SearchBatch(const std::vector<BatchSearchQuery>& queries) {
  if (queries.empty()) return ErrInvalidValues;
  const bool exact_batch = !p_.settings.ann_mode;
  const size_t n = queries.size();

  PooledBuffer<PreparedBatchQuery> prepared_buf(batch_prepared_pool_);
  std::vector<PreparedBatchQuery>& prepared = *prepared_buf;
  prepared.resize(n);
  Return64Copies return_copies(prepared, batch_query64_pool_);

  auto dim_of = [](const BatchSearchQuery& q) { return !q.values.empty() ? q.values.size() : q.values32.size(); };
  PooledBuffer<float> flat(batch_query32_pool_);
  if (exact_batch) {
    size_t total = 0;
    for (const BatchSearchQuery& q : queries) total += dim_of(q);
    flat->resize(total);
  }

  size_t offset = 0;
  for (size_t i = 0; i < n; i++) {
    const BatchSearchQuery& q = queries[i];
    const size_t dim = dim_of(q);
    if (dim == 0) return ErrInvalidValues;
    if (static_cast<int64_t>(dim) > p_.settings.max_vector_dim) return WithLimit(ErrVectorDimTooHigh, p_.settings.max_vector_dim);
    if (q.k <= 0) return ErrInvalidK;
    if (q.k > p_.settings.max_k) return WithLimit(ErrKTooHigh, p_.settings.max_k);
    if (!q.values.empty() && !q.values32.empty() && q.values.size() != q.values32.size()) return ErrInvalidValues;
    // Last, so that every other fault of the query is reported first: a NaN
    // would match nothing and an overflow would give distances JSON cannot
    // carry.
    if (!AllFiniteAsFloat32(q.values)) return ErrValuesNotFinite;
    if (!AllFinite(q.values32)) return ErrValuesNotFinite;
    PreparedBatchQuery& p = prepared[i];
    std::string id(absl::StripAsciiWhitespace(q.id));
    p.id = id.empty() ? fmt::format("query-{}", i) : std::move(id);
    p.k = q.k;
    if (exact_batch) {
      float* dst = flat->data() + offset;
      if (!q.values32.empty()) {
        std::copy(q.values32.begin(), q.values32.end(), dst);
      } else {
        for (size_t j = 0; j < dim; j++) dst[j] = static_cast<float>(q.values[j]);
      }
      p.vals32 = std::span<const float>(dst, dim);
      offset += dim;
      // Ties by ID: the answer does not depend on the order of the walk.
      p.acc.Reset(q.k, TopKAccumulator::Ties::kByID);
    } else if (q.values.empty()) {
      p.vals64 = batch_query64_pool_.Get();
      p.pooled64 = true;
      p.vals64.assign(q.values32.begin(), q.values32.end());
      p.vals = &p.vals64;
    } else {
      p.vals = &q.values;
    }
  }

  if (!exact_batch) return SearchBatchANN(prepared);
  ExactBatchPlan plan = PlanExactBatch(n, UsableProcessors());
  if (plan.workers <= 1) {
    if (Error err = ScanExactBatch(prepared); !err.ok()) return err;
    return ResultsFromPrepared(prepared);
  }
  // The caller scans a part itself; with fewer helpers free than the plan
  // wants, the batch is split for the threads it has.
  const HelperLease lease(plan.workers - 1);
  if (lease.count() + 1 < plan.workers) plan = PlanExactBatch(n, static_cast<int>(lease.count()) + 1);
  std::vector<Error> errs(plan.workers);
  RunParts(lease, plan.workers, [&](size_t w) {
    const size_t start = w * plan.chunk;
    const size_t end = std::min(n, start + plan.chunk);
    errs[w] = ScanExactBatch(std::span<PreparedBatchQuery>(prepared.data() + start, end - start));
  });
  for (const Error& err : errs) {
    if (!err.ok()) return err;
  }
  return ResultsFromPrepared(prepared);
}

Result<std::vector<BatchSearchResult>> Searcher::SearchBatchANN(std::span<PreparedBatchQuery> prepared) {
  const size_t n = prepared.size();
  std::vector<BatchSearchResult> out(n);
  const int workers = ANNBatchWorkers(n, UsableProcessors());
  auto run = [&](size_t i) -> Error {
    // A full Search: validated, counted and sampled as a single query.
    auto results = Search(*prepared[i].vals, prepared[i].k);
    if (!results.ok()) return results.error();
    out[i] = BatchSearchResult{prepared[i].id, std::move(*results)};
    return {};
  };
  if (workers <= 1) {
    for (size_t i = 0; i < n; i++) {
      if (Error err = run(i); !err.ok()) return err;
    }
    return out;
  }
  // Every query runs even after a failure; the first error recorded wins.
  std::atomic<size_t> next{0};
  std::mutex err_mu;
  Error first_err;
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      Error err = run(i);
      if (err.ok()) continue;
      std::lock_guard lock(err_mu);
      if (first_err.ok()) first_err = std::move(err);
    }
  };
  // The caller works too; the helpers free now join it.
  const HelperLease lease(static_cast<size_t>(workers) - 1);
  RunParts(lease, lease.count() + 1, [&](size_t) { work(); });
  if (!first_err.ok()) return first_err;
  return out;
}

Error Searcher::ScanExactBatch(std::span<PreparedBatchQuery> part) const {
  const size_t groups = part.size() / 4;
  std::vector<vector::QueryBlock4> blocks(groups);
  std::vector<bool> block_usable(groups, false);
  for (size_t g = 0; g < groups; g++) {
    PreparedBatchQuery* q = &part[4 * g];
    const size_t dim = q[0].vals32.size();
    if (q[1].vals32.size() == dim && q[2].vals32.size() == dim && q[3].vals32.size() == dim) {
      blocks[g].Assign(q[0].vals32, q[1].vals32, q[2].vals32, q[3].vals32);
      block_usable[g] = true;
    }
  }
  return RangeExactVectors([&](std::string_view id, std::span<const float> stored) {
    // A NaN distance (another length) is not admitted and is skipped.
    auto add = [&](PreparedBatchQuery& q, double d) {
      if (q.acc.Admits(d)) q.acc.Add(std::string(id), d);
    };
    for (size_t g = 0; g < groups; g++) {
      PreparedBatchQuery* q = &part[4 * g];
      if (block_usable[g] && blocks[g].dim() == stored.size()) {
        std::array<double, 4> d = blocks[g].Distances(stored);
        for (int r = 0; r < 4; r++) add(q[r], d[r]);
      } else {
        for (int r = 0; r < 4; r++) add(q[r], vector::SquaredEuclideanDistance32(q[r].vals32, stored));
      }
    }
    for (size_t i = 4 * groups; i < part.size(); i++) {
      add(part[i], vector::SquaredEuclideanDistance32(part[i].vals32, stored));
    }
    return true;
  });
}

}  // namespace brindlow::core
