/*
 * Picks the service call for one search from the metric, whether a filter is present, and the
 * service's capabilities, or records a refusal instead. The metric is lower-cased and defaults to
 * l2 when empty.
 */
#include "front/search_route.h"

#include <string>

#include "base/unicode.h"

namespace brindlow::front {

using core::ServiceCapability;

RoutedSearch RouteSearch(core::VectorService& svc, const std::vector<double>& values, int64_t k,
                         std::string_view raw_metric, const core::StructuredFilter& filter) {
  RoutedSearch out;
  std::string metric = UnicodeLower(raw_metric);
  if (metric.empty()) metric = core::kMetricL2;
  if (!core::IsValidMetric(metric)) {
    out.refusal = SearchRefusal::kUnsupportedMetric;
    return out;
  }
  const core::ServiceCapabilities caps = svc.Capabilities();
  const bool metric_search = caps.Has(ServiceCapability::kFilteredMetric);
  // With no filter, l2 uses plain Search, and any other metric needs filtered metric search.
  if (filter.ids.empty() && filter.text_query.empty() && filter.metadata.empty()) {
    if (metric == core::kMetricL2) {
      out.results = svc.Search(values, k);
    } else if (metric_search) {
      // A null predicate lets every vector through.
      out.results = svc.SearchFilteredMetric(values, k, nullptr, metric);
    } else {
      out.refusal = SearchRefusal::kNoMetricSearch;
    }
    return out;
  }
  // Structured search is preferred when available. Otherwise the filter becomes a predicate over
  // each vector.
  if (caps.Has(ServiceCapability::kStructured)) {
    out.results = svc.SearchStructured(values, k, filter, metric);
  } else if (metric_search) {
    // The query is normalised once, not per scanned vector.
    const std::string query = core::NormalizeTextQuery(filter.text_query);
    out.results = svc.SearchFilteredMetric(
        values, k, [&](const core::VectorView& v) { return filter.MatchNormalized(v, query); }, metric);
  } else {
    out.refusal = SearchRefusal::kNoFilteredSearch;
  }
  return out;
}

}  // namespace brindlow::front
