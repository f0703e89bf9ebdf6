// The server's metrics: the private registry with the two request metrics
// and the collector of the service's own figures, and the labels of the
// request metrics.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "core/service/vector_service.h"
#include "front/prometheus/registry.h"
#include "front/prometheus/vectors.h"

namespace brindlow::front {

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

// The request metrics' labels never hold what a client writes: "route" is
// the pattern the router matched ("/v1/vectors/" for every ID beneath it)
// and "method" one of HTTP's nine methods, each else kOtherLabel. The
// series are then bounded by the route table, whatever clients send.
inline constexpr std::string_view kOtherLabel = "other";
// The route label of a request the router matched under pattern; an empty
// pattern (no route took the request) is kOtherLabel.
std::string_view RouteLabel(std::string_view pattern);
// The method as sent when it is one of HTTP's nine, else kOtherLabel.
std::string_view MethodLabel(std::string_view method);

}  // namespace brindlow::front
