// The routing of one search, shared by the HTTP and gRPC front ends: the
// metric check, filtered or not, the service operation its capabilities
// allow, and the filter predicate for a service without structured search.
// Each front end words the refusals in its own answers.
#pragma once

#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/service/vector_service.h"

namespace brindlow::front {

enum class SearchRefusal {
  kNone,
  kUnsupportedMetric,  // not "l2", "cosine" or "inner_product" once lower-cased
  kNoMetricSearch,     // unfiltered, not "l2", and no filtered metric search
  kNoFilteredSearch,   // filtered, and neither structured nor filtered metric search
};

struct RoutedSearch {
  SearchRefusal refusal = SearchRefusal::kNone;
  // The service's answer; meaningful only without a refusal.
  Result<std::vector<core::SearchResult>> results = std::vector<core::SearchResult>{};
};

// A search is filtered when the filter names IDs, a text query or metadata.
// An empty metric is "l2"; the metric is lower-cased, not trimmed.
RoutedSearch RouteSearch(core::VectorService& svc, const std::vector<double>& values, int64_t k,
                         std::string_view metric, const core::StructuredFilter& filter);

}  // namespace brindlow::front
