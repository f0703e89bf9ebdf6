// Searches: every shard asked for the same k, the hits of copies a shard no
// longer owns dropped, the rest merged.
#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/shard/sharded_service.h"

namespace brindlow::core {
namespace {

// What every shard refuses alike whatever its limits, refused once before
// the fan-out (in the order a shard checks); the limits are the shards'
// own, and a refusal they share comes back once (JoinShardErrors).
Error CheckQuery(const std::vector<double>& values, int64_t k) {
  // An empty query with k of 0 reports ErrInvalidValues, not ErrInvalidK, because values are
  // tested first.
  if (values.empty()) return ErrInvalidValues;
  if (k <= 0) return ErrInvalidK;
  return {};
}

}  // namespace

// Flattens every group into one vector, sorts it, then walks it once to keep the first hit of each
// ID. Example with k = 2: groups {a 0.2, b 0.5} and {a 0.1, c 0.3} sort to a 0.1, a 0.2, c 0.3, b
// 0.5, and the result is a 0.1, c 0.3.
std::vector<SearchResult> MergeSearchResults(const std::vector<std::vector<SearchResult>>& groups, int64_t k) {
  std::vector<SearchResult> all;
  // Counting first lets all hits go into a single reserved allocation.
  size_t total = 0;
  for (const auto& g : groups) total += g.size();
  all.reserve(total);
  for (const auto& g : groups) all.insert(all.end(), g.begin(), g.end());
  // Ascending distance puts each ID's smallest distance first, which is what the de-duplication
  // below relies on; the ID tie-break makes equal distances come out in a fixed order.
  std::sort(all.begin(), all.end(), [](const SearchResult& a, const SearchResult& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return a.id < b.id;
  });
  std::vector<SearchResult> out;
  // The views point into the strings of all, which is not changed again before the function
  // returns.
  std::unordered_set<std::string_view> taken;
  for (const SearchResult& r : all) {
    // A k of 0 or less never stops the walk, so every distinct ID is kept.
    if (k > 0 && static_cast<int64_t>(out.size()) >= k) break;
    if (!taken.insert(r.id).second) continue;
    out.push_back(r);
  }
  return out;
}

size_t ShardedService::DropStrays(size_t i, std::vector<SearchResult>& hits) const {
  const size_t before = hits.size();
  // The remaining hits keep their order; ShardForID is computed afresh for each hit.
  std::erase_if(hits, [&](const SearchResult& r) { return static_cast<size_t>(ShardForID(r.id)) != i; });
  return before - hits.size();
}

Result<std::vector<SearchResult>> ShardedService::FanOutSearch(int64_t k, const ShardSearch& ask) const {
  // One slot per shard; each task writes only its own index, so the tasks need no lock between
  // them.
  std::vector<std::vector<SearchResult>> groups(shards_.size());
  Error err = ParallelShards([&](size_t i, VectorService& shard) -> Error {
    int64_t asked = k;
    for (;;) {
      // A failing first ask fails this shard; only a refill may end on ErrKTooHigh.
      Result<std::vector<SearchResult>> hits = ask(shard, asked);
      if (!hits.ok()) {
        // A larger k than the shard allows ends the refill with what the
        // last answer gave.
        if (asked != k && hits.error().Is(ErrKTooHigh)) return {};
        return hits.error();
      }
      // Taken before strays are dropped: an answer shorter than asked means the shard has nothing
      // more to give.
      const size_t answered = hits->size();
      const size_t dropped = DropStrays(i, *hits);
      groups[i] = std::move(*hits);
      // A stale copy of another shard's vector took a place that one of
      // the shard's own may fill: ask again for as many more.
      if (dropped == 0 || static_cast<int64_t>(answered) < asked || static_cast<int64_t>(groups[i].size()) >= k) {
        return {};
      }
      // Set from the latest answer's strays, not a running total. Example with k = 10: 10 hits
      // with 3 strays leave 7, so the next ask is 13; 13 hits with 4 strays leave 9, so the next
      // is 14.
      asked = k + static_cast<int64_t>(dropped);
    }
  });
  // Any shard's error fails the whole search; the hits of shards that succeeded are discarded.
  if (!err.ok()) return err;
  // Each shard may hold up to k hits, so the merge trims the union back to k.
  return MergeSearchResults(groups, k);
}

Result<std::vector<SearchResult>> ShardedService::Search(const std::vector<double>& values, int64_t k) {
  if (Error err = CheckQuery(values, k); !err.ok()) return err;
  // Capturing values by reference holds because FanOutSearch joins every task before it returns.
  return FanOutSearch(k, [&values](VectorService& shard, int64_t n) { return shard.Search(values, n); });
}

Result<std::vector<SearchResult>> ShardedService::SearchFiltered(const std::vector<double>& values, int64_t k,
                                                                 const VectorFilter& filter) {
  if (Error err = CheckQuery(values, k); !err.ok()) return err;
  return FanOutSearch(k, [&](VectorService& shard, int64_t n) -> Result<std::vector<SearchResult>> {
    if (shard.Capabilities().Has(ServiceCapability::kFiltered)) return shard.SearchFiltered(values, n, filter);
    // A shard without filtered search answers a plain Search only when there is no filter to
    // apply.
    if (!filter) return shard.Search(values, n);
    return ErrFilteredUnsupported;
  });
}

Result<std::vector<SearchResult>> ShardedService::SearchFilteredMetric(const std::vector<double>& values, int64_t k,
                                                                       const VectorFilter& filter,
                                                                       const DistanceMetric& metric) {
  if (Error err = CheckQuery(values, k); !err.ok()) return err;
  return FanOutSearch(k, [&](VectorService& shard, int64_t n) -> Result<std::vector<SearchResult>> {
    if (shard.Capabilities().Has(ServiceCapability::kFilteredMetric)) {
      return shard.SearchFilteredMetric(values, n, filter, metric);
    }
    // The fallback to a plain Search is taken only for kMetricL2 with no filter.
    if (metric == kMetricL2 && !filter) return shard.Search(values, n);
    return ErrFilteredUnsupported;
  });
}

Result<std::vector<SearchResult>> ShardedService::SearchStructured(const std::vector<double>& values, int64_t k,
                                                                   const StructuredFilter& filter,
                                                                   const DistanceMetric& metric) {
  if (Error err = CheckQuery(values, k); !err.ok()) return err;
  // Normalised once, outside the per-shard tasks; matcher captures it and filter by reference, and
  // both outlive the joined fan-out.
  const std::string query = NormalizeTextQuery(filter.text_query);
  const VectorFilter matcher = [&filter, &query](const VectorView& v) { return filter.MatchNormalized(v, query); };
  return FanOutSearch(k, [&](VectorService& shard, int64_t n) -> Result<std::vector<SearchResult>> {
    const ServiceCapabilities caps = shard.Capabilities();
    // A native structured search is preferred; otherwise the filter runs as a predicate through
    // the metric search.
    if (caps.Has(ServiceCapability::kStructured)) return shard.SearchStructured(values, n, filter, metric);
    if (caps.Has(ServiceCapability::kFilteredMetric)) return shard.SearchFilteredMetric(values, n, matcher, metric);
    return ErrFilteredUnsupported;
  });
}

Result<std::vector<BatchSearchResult>> ShardedService::SearchBatch(const std::vector<BatchSearchQuery>& queries) {
  if (queries.empty()) return ErrInvalidValues;
  for (const BatchSearchQuery& q : queries) {
    // A query needs either values or values32 to be non-empty.
    if (q.values.empty() && q.values32.empty()) return ErrInvalidValues;
    if (q.k <= 0) return ErrInvalidK;
  }
  std::vector<std::vector<BatchSearchResult>> answers(shards_.size());
  Error err = ParallelShards([&](size_t i, VectorService& shard) -> Error {
    // Every shard receives the whole batch of queries.
    Result<std::vector<BatchSearchResult>> got = shard.SearchBatch(queries);
    if (!got.ok()) return got.error();
    std::vector<BatchSearchResult>& mine = answers[i];
    mine = std::move(*got);
    // Per query, as a single search: strays dropped, and the queries they
    // left short asked again, together, for as many more.
    std::vector<int64_t> asked(mine.size());
    std::vector<size_t> dropped(mine.size());
    // Both bounds are checked because a shard may answer a different number of queries than were
    // sent.
    for (size_t q = 0; q < mine.size() && q < queries.size(); q++) {
      asked[q] = queries[q].k;
      const size_t answered = mine[q].results.size();
      dropped[q] = DropStrays(i, mine[q].results);
      // A dropped count of 0 marks the query as finished: it had no strays, or the shard ran out.
      if (static_cast<int64_t>(answered) < asked[q]) dropped[q] = 0;
    }
    for (;;) {
      std::vector<size_t> again;
      std::vector<BatchSearchQuery> refill;
      for (size_t q = 0; q < mine.size() && q < queries.size(); q++) {
        if (dropped[q] == 0 || static_cast<int64_t>(mine[q].results.size()) >= queries[q].k) continue;
        again.push_back(q);
        refill.push_back(queries[q]);
        refill.back().k = queries[q].k + static_cast<int64_t>(dropped[q]);
      }
      if (again.empty()) return {};
      // Only the short queries go out, together in one batch, each with k raised by its latest
      // strays.
      Result<std::vector<BatchSearchResult>> more = shard.SearchBatch(refill);
      // ErrKTooHigh ends refilling for every pending query of this shard, each keeping its last
      // answer; any other error fails the search.
      if (!more.ok()) return more.error().Is(ErrKTooHigh) ? Error() : more.error();
      for (size_t j = 0; j < again.size(); j++) {
        const size_t q = again[j];
        // A query left unanswered by the refill stops refilling with its earlier hits.
        if (j >= more->size()) {
          dropped[q] = 0;
          continue;
        }
        std::vector<SearchResult>& hits = (*more)[j].results;
        const size_t answered = hits.size();
        dropped[q] = DropStrays(i, hits);
        if (static_cast<int64_t>(answered) < refill[j].k) dropped[q] = 0;
        // The refill's answer replaces the query's earlier hits, since it covers them with a
        // larger k.
        mine[q].results = std::move(hits);
      }
    }
  });
  if (!err.ok()) return err;
  std::vector<BatchSearchResult> out;
  out.reserve(queries.size());
  for (size_t q = 0; q < queries.size(); q++) {
    BatchSearchResult r;
    std::vector<std::vector<SearchResult>> groups;
    for (auto& a : answers) {
      // Shards that answered fewer queries contribute nothing to this one.
      if (a.size() <= q) continue;
      if (r.id.empty()) r.id = a[q].id;  // the first shard's name for it
      groups.push_back(std::move(a[q].results));
    }
    // A caller-given ID takes precedence over the one a shard returned.
    if (!queries[q].id.empty()) r.id = queries[q].id;
    r.results = MergeSearchResults(groups, queries[q].k);
    out.push_back(std::move(r));
  }
  return out;
}

Error ShardedService::WarmMetricANN(const std::vector<DistanceMetric>& metrics) {
  return ParallelShards([&metrics](size_t, VectorService& shard) -> Error {
    // Every shard still runs its task, so capable shards warm up even when another one refuses.
    if (!shard.Capabilities().Has(ServiceCapability::kMetricWarmup)) return ErrFilteredUnsupported;
    return shard.WarmMetricANN(metrics);
  });
}

}  // namespace brindlow::core
