/*
 * Exposes the request counter, the latency histogram and the core service's statistics through one
 * private Prometheus registry, and maps request methods and routes to bounded label values. The
 * service statistics come from a fixed table of figures, each a name, type, help text and a
 * function reading one number out of a ServiceStats snapshot. The collector builds its
 * descriptions from that table once; at every scrape it takes one snapshot and emits one sample
 * per figure plus an info gauge for the ANN settings. Registration errors are passed straight back
 * to the caller.
 */
#include "front/metrics.h"

#include "front/prometheus/exposition.h"

namespace brindlow::front {

namespace {

using core::ServiceStats;
using prometheus::Desc;
using prometheus::MetricType;
using prometheus::Sample;

// One exported number, held as a function pointer rather than a stored value, so each scrape reads
// it from the snapshot it is handed.
struct Figure {
  const char* name;
  MetricType type;
  const char* help;
  double (*value)(const ServiceStats&);
};

// The lambda captures nothing, so it converts to Figure's function pointer; the cast turns
// whatever numeric type the expression has into a double.
#define BRINDLOW_FIGURE(name, type, help, expr) \
  Figure { name, MetricType::type, help, [](const ServiceStats& s) { return static_cast<double>(expr); } }

// The service's figures in the order they are described and sent.
const Figure kFigures[] = {
    BRINDLOW_FIGURE("brindlow_core_search_requests_total", kCounter,
                    "Total search requests handled by the core service.", s.search_requests_total),
    BRINDLOW_FIGURE("brindlow_core_exact_searches_total", kCounter,
                    "Total exact searches executed by the core service.", s.exact_searches_total),
    BRINDLOW_FIGURE("brindlow_core_ann_searches_total", kCounter, "Total ANN searches attempted by the core service.",
                    s.ann_searches_total),
    BRINDLOW_FIGURE("brindlow_core_ann_search_hits_total", kCounter,
                    "Total ANN searches that returned candidates successfully.", s.ann_search_hits_total),
    BRINDLOW_FIGURE("brindlow_core_ann_fallbacks_total", kCounter,
                    "Total times the core service fell back from ANN to exact search.", s.ann_search_fallbacks),
    BRINDLOW_FIGURE("brindlow_core_ann_errors_total", kCounter, "Total ANN search errors observed by the core service.",
                    s.ann_search_errors_total),
    BRINDLOW_FIGURE("brindlow_core_ann_candidates_returned_total", kCounter,
                    "Total ANN candidates returned before final re-scoring.", s.ann_candidates_returned),
    BRINDLOW_FIGURE("brindlow_core_ann_segments", kGauge,
                    "Current number of ANN segments including the active delta.", s.ann_segments),
    BRINDLOW_FIGURE("brindlow_core_ann_checkpoint_loaded", kGauge,
                    "Whether the ANN index was restored from a validated checkpoint.", s.ann_checkpoint_loaded ? 1 : 0),
    BRINDLOW_FIGURE("brindlow_core_shards", kGauge, "Number of logical shards served by this process.",
                    s.shard_count <= 0 ? 1 : s.shard_count),
    BRINDLOW_FIGURE("brindlow_core_replication_committed_offset", kGauge,
                    "Latest replication offset committed by shard leaders.", s.replication_committed),
    BRINDLOW_FIGURE("brindlow_core_replication_applied_offset", kGauge,
                    "Latest replication offset applied by replicas.", s.replication_applied),
    BRINDLOW_FIGURE("brindlow_core_replication_pending", kGauge,
                    "Number of committed replication operations not yet applied.", s.replication_pending),
    BRINDLOW_FIGURE("brindlow_core_replication_failures_total", kCounter, "Total replica apply failures.",
                    s.replication_failures),
    BRINDLOW_FIGURE("brindlow_core_replication_term", kGauge, "Current leader fencing term.", s.replication_term),
    BRINDLOW_FIGURE("brindlow_core_replication_failovers_total", kCounter, "Total automatic leader promotions.",
                    s.replication_failovers),
    BRINDLOW_FIGURE("brindlow_core_ann_eval_samples_total", kCounter,
                    "Total sampled ANN queries evaluated against exact search.", s.ann_eval_samples_total),
    BRINDLOW_FIGURE("brindlow_core_ann_eval_top1_matches_total", kCounter,
                    "Total sampled ANN queries whose top-1 result matched exact search.", s.ann_eval_top1_matches),
    BRINDLOW_FIGURE("brindlow_core_ann_eval_overlap_results_total", kCounter,
                    "Total overlapping result IDs between sampled ANN and exact results.", s.ann_eval_overlap_results),
    BRINDLOW_FIGURE("brindlow_core_ann_eval_compared_results_total", kCounter,
                    "Total result slots compared between sampled ANN and exact results.", s.ann_eval_compared_results),
    BRINDLOW_FIGURE("brindlow_core_cache_hits_total", kCounter, "Total vector store cache hits.", s.cache_hits_total),
    BRINDLOW_FIGURE("brindlow_core_cache_misses_total", kCounter, "Total vector store cache misses.",
                    s.cache_misses_total),
    BRINDLOW_FIGURE("brindlow_core_cache_evictions_total", kCounter, "Total vector store cache evictions.",
                    s.cache_evictions_total),
    BRINDLOW_FIGURE("brindlow_core_cache_items", kGauge, "Current number of items stored in the vector cache.",
                    s.cache_items),
    BRINDLOW_FIGURE("brindlow_core_cache_bytes", kGauge,
                    "Current approximate number of bytes stored in the vector cache.", s.cache_bytes),
    BRINDLOW_FIGURE("brindlow_core_disk_file_bytes", kGauge,
                    "Current size in bytes of the disk-backed vector store file.", s.disk_file_bytes),
    BRINDLOW_FIGURE("brindlow_core_disk_records", kGauge,
                    "Current number of live records in the disk-backed vector store.", s.disk_records),
    BRINDLOW_FIGURE("brindlow_core_disk_stale_records", kGauge,
                    "Current number of stale records waiting for or surviving compaction in the disk-backed vector "
                    "store.",
                    s.disk_stale_records),
    BRINDLOW_FIGURE("brindlow_core_disk_compactions_total", kCounter, "Total disk-backed vector store compactions.",
                    s.disk_compactions_total),
    BRINDLOW_FIGURE("brindlow_core_disk_compaction_active", kGauge,
                    "Whether a disk-store compaction is currently running.", s.disk_compaction_active ? 1 : 0),
    BRINDLOW_FIGURE("brindlow_core_disk_segments", kGauge, "Current number of active immutable storage segments.",
                    s.disk_segments),
};

#undef BRINDLOW_FIGURE

// Keeps the descriptions in kFigures order followed by the ANN info gauge; Collect depends on that
// alignment, pairing descs_[i] with kFigures[i] and the info gauge with descs_.back().
class CoreMetricsCollector : public prometheus::Collector {
 public:
  explicit CoreMetricsCollector(core::VectorService* service) : service_(service) {
    // Here 31 figures, none with labels, come first, and the info gauge's four labels come last; a
    // figure added to kFigures needs no change here, since both loops run over the table.
    for (const Figure& f : kFigures) descs_.push_back(Desc{f.name, f.help, f.type, {}, {}});
    descs_.push_back(Desc{"brindlow_core_ann_config_info",
                          "Effective ANN configuration exposed as labels.",
                          MetricType::kGauge,
                          {"profile", "m", "ef_construction", "ef_search"},
                          {}});
  }

  // Returns a copy, which the registry stores at registration and builds every scrape's families
  // from.
  std::vector<Desc> Describe() const override { return descs_; }

  Error Collect(prometheus::MetricSink& sink) override {
    // One snapshot per scrape, so all figures of a scrape come from the same Stats call.
    const ServiceStats s = service_->Stats();
    for (size_t i = 0; i < std::size(kFigures); i++) {
      // The first refused sample ends the scrape with its error; the remaining figures and the
      // info gauge are not added.
      if (Error err = sink.Add(descs_[i], Sample{{}, kFigures[i].value(s), {}, 0}); !err.ok()) return err;
    }
    // The info gauge always reads 1; its four label values, in the order of its label names, carry
    // the profile and the numeric parameters as decimal text.
    return sink.Add(descs_.back(), Sample{{s.ann_profile, std::to_string(s.ann_m), std::to_string(s.ann_ef_construction),
                                           std::to_string(s.ann_ef_search)},
                                          1,
                                          {},
                                          0});
  }

 private:
  // Not owned; it must stay valid for as long as the collector can be scraped.
  core::VectorService* service_;
  std::vector<Desc> descs_;
};

}  // namespace

std::shared_ptr<prometheus::Collector> NewCoreMetricsCollector(core::VectorService* service) {
  return std::make_shared<CoreMetricsCollector>(service);
}

Result<MetricsRegistry> NewMetricsRegistry(core::VectorService* service) {
  MetricsRegistry m;
  Result<std::shared_ptr<prometheus::CounterVec>> total = prometheus::CounterVec::New(
      "brindlow_http_requests_total", "Total HTTP requests by method, route, and status.", {"method", "route", "status"});
  // Any failure returns only the error; the half-built MetricsRegistry is dropped.
  if (!total.ok()) return total.error();
  m.request_total = std::move(*total);
  Result<std::shared_ptr<prometheus::HistogramVec>> duration = prometheus::HistogramVec::New(
      "brindlow_http_request_duration_seconds", "HTTP request latency in seconds.", {"method", "route"});
  if (!duration.ok()) return duration.error();
  m.request_duration = std::move(*duration);
  m.registry = std::make_shared<prometheus::Registry>();
  if (Error err = m.registry->Register(m.request_total); !err.ok()) return err;
  if (Error err = m.registry->Register(m.request_duration); !err.ok()) return err;
  // Without a service only the two request metrics are registered, so scrapes show no core
  // figures.
  if (service != nullptr) {
    if (Error err = m.registry->Register(NewCoreMetricsCollector(service)); !err.ok()) return err;
  }
  return m;
}

std::string_view RouteLabel(std::string_view pattern) { return pattern.empty() ? kOtherLabel : pattern; }

std::string_view MethodLabel(std::string_view method) {
  // Matching is exact and case-sensitive, so "get" becomes kOtherLabel; a match returns the
  // caller's own view, which must outlive its use.
  for (std::string_view m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"}) {
    if (method == m) return method;
  }
  return kOtherLabel;
}

}  // namespace brindlow::front
