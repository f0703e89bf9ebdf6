// The server's metrics: the private registry with the two request metrics
// and the collector of the service's own figures, and the bound on label
// values that clients choose.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "api/prometheus/registry.h"
#include "api/prometheus/vectors.h"
#include "base/result.h"
#include "core/service/vector_service.h"

namespace brindlow::api {

struct MetricsRegistry {
  std::shared_ptr<prometheus::CounterVec> request_total;
  std::shared_ptr<prometheus::HistogramVec> request_duration;
  std::shared_ptr<prometheus::Registry> registry;
};

// The request counter ("method", "route", "status"), the latency histogram
// ("method", "route") with the default buckets, and, when service is
// present, the core collector, in a new private registry. The service must
// outlive the registry. Errors: a metric or registration refused, which the
// fixed names make unreachable.
Result<MetricsRegistry> NewMetricsRegistry(core::VectorService* service);

// The 32 figures of the service as constant metrics, from one Stats call
// per scrape; nothing is kept between scrapes.
std::shared_ptr<prometheus::Collector> NewCoreMetricsCollector(core::VectorService* service);

// Keeps the values of a label that clients choose in bounds, in number and
// in bytes. Known values always keep their label; others keep theirs when
// they are at most max_bytes long and fewer than limit distinct ones have
// been seen, and are labelled "other" otherwise. Values are expected to be
// valid UTF-8 already.
class LabelBudget {
 public:
  static constexpr std::string_view kOther = "other";
  static constexpr size_t kDefaultMaxBytes = 128;

  LabelBudget(const std::vector<std::string>& known, size_t limit, size_t max_bytes = kDefaultMaxBytes);
  // The label for value: value itself, or kOther. With admit false only a
  // known value keeps its own. A view of value or of a constant.
  std::string_view Label(std::string_view value, bool admit = true);
  size_t Admitted() const;

 private:
  const absl::flat_hash_set<std::string> known_;
  const size_t limit_;
  const size_t max_bytes_;
  mutable std::shared_mutex mu_;
  absl::flat_hash_set<std::string> admitted_;
};

// Paths that a route took, other than the route table's own patterns, keep
// their own "route" label until this many distinct ones exist. A path that
// no route took, or that was answered 404, is counted under "other": a
// client probing paths makes no new series.
inline constexpr size_t kMaxOtherRouteLabels = 1000;
// Methods other than the nine of HTTP keep their own "method" label until
// this many distinct ones exist.
inline constexpr size_t kMaxOtherMethodLabels = 20;
// The nine methods of HTTP.
std::vector<std::string> StandardMethods();

}  // namespace brindlow::api
