// The server's metrics in process: the service's 32 figures from a fake
// service, the request-metrics stage with the route behind the key and the
// limit, labels that clients cannot choose, promtool on a real scrape when
// it is installed, and scrapes racing requests.
#include "front/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "api/fake_service.h"
#include "api/open_server.h"
#include "api/server.h"
#include "common/http_recorder.h"
#include "common/temp_dir.h"

namespace brindlow::api {
namespace {

using testing::NewRequest;
using testing::ResponseRecorder;

// A fake whose figures are set by the test; counts the Stats calls.
class StatsService : public testing::FakeService {
 public:
  // Increments the call count before returning a copy of stats, so the count equals the number of
  // gathers that consulted the fake; tests compare it to the number of scrapes.
  core::ServiceStats Stats() override {
    stats_calls++;
    return stats;
  }
  // Set by the test between scrapes; each Stats call returns its current value, which lets the
  // shard-count loop below change one figure and rescrape the same registry.
  core::ServiceStats stats;
  // Atomic because ScrapesRaceRequests scrapes from two threads at once.
  std::atomic<int> stats_calls{0};
};

// The samples of an exposition: series (name and labels) to value.
std::map<std::string, std::string> Samples(const std::string& text) {
  // Keys are whole series text, labels included, so a labelled sample such as the ANN config info
  // must be looked up with its labels written out exactly.
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Blank lines and the "# HELP" and "# TYPE" lines carry no sample.
    if (line.empty() || line[0] == '#') continue;
    // The split is at the last space, so label values holding spaces stay in the key:
    // "brindlow_core_shards 10" gives key "brindlow_core_shards" and value "10".
    size_t sp = line.rfind(' ');
    out[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return out;
}

std::string Text(front::prometheus::Registry& reg) {
  // A failed gather fails the test and yields empty text, which Samples turns into an empty map.
  Result<std::vector<front::prometheus::MetricFamily>> got = reg.Gather();
  EXPECT_TRUE(got.ok());
  return got.ok() ? front::prometheus::WriteText(*got) : "";
}

TEST(CoreMetricsTest, TheServiceFigures) {
  auto svc = std::make_shared<StatsService>();
  core::ServiceStats& s = svc->stats;
  s.search_requests_total = 1;
  s.exact_searches_total = 2;
  s.ann_searches_total = 3;
  s.ann_search_hits_total = 4;
  s.ann_search_fallbacks = 5;
  s.ann_search_errors_total = 6;
  s.ann_candidates_returned = 7;
  s.ann_segments = 8;
  // Booleans are exposed as 1, so this figure shows as "1" in the table below although its row is
  // the ninth.
  s.ann_checkpoint_loaded = true;
  s.shard_count = 10;
  s.replication_committed = 11;
  s.replication_applied = 12;
  s.replication_pending = 13;
  s.replication_failures = 14;
  s.replication_term = 15;
  s.replication_failovers = 16;
  s.ann_eval_samples_total = 17;
  s.ann_eval_top1_matches = 18;
  s.ann_eval_overlap_results = 19;
  s.ann_eval_compared_results = 20;
  s.cache_hits_total = 21;
  s.cache_misses_total = 22;
  s.cache_evictions_total = 23;
  s.cache_items = 24;
  s.cache_bytes = 25;
  // The one large figure: the table expects it written in exponent form, "1.234567e+06", rather
  // than as the integer.
  s.disk_file_bytes = 1234567;
  s.disk_records = 27;
  s.disk_stale_records = 28;
  s.disk_compactions_total = 29;
  s.disk_compaction_active = true;
  s.disk_segments = 31;
  // Profile, m and the two ef values are not samples of their own; they become the labels of the
  // config-info gauge.
  s.ann_profile = "balanced";
  s.ann_m = 16;
  s.ann_ef_construction = 64;
  s.ann_ef_search = 128;

  const struct {
    const char* name;
    const char* type;
    const char* help;
    const char* value;
  } want[] = {
      {"brindlow_core_search_requests_total", "counter", "Total search requests handled by the core service.", "1"},
      {"brindlow_core_exact_searches_total", "counter", "Total exact searches executed by the core service.", "2"},
      {"brindlow_core_ann_searches_total", "counter", "Total ANN searches attempted by the core service.", "3"},
      {"brindlow_core_ann_search_hits_total", "counter", "Total ANN searches that returned candidates successfully.",
       "4"},
      {"brindlow_core_ann_fallbacks_total", "counter",
       "Total times the core service fell back from ANN to exact search.", "5"},
      {"brindlow_core_ann_errors_total", "counter", "Total ANN search errors observed by the core service.", "6"},
      {"brindlow_core_ann_candidates_returned_total", "counter",
       "Total ANN candidates returned before final re-scoring.", "7"},
      {"brindlow_core_ann_segments", "gauge", "Current number of ANN segments including the active delta.", "8"},
      {"brindlow_core_ann_checkpoint_loaded", "gauge",
       "Whether the ANN index was restored from a validated checkpoint.", "1"},
      {"brindlow_core_shards", "gauge", "Number of logical shards served by this process.", "10"},
      {"brindlow_core_replication_committed_offset", "gauge", "Latest replication offset committed by shard leaders.",
       "11"},
      {"brindlow_core_replication_applied_offset", "gauge", "Latest replication offset applied by replicas.", "12"},
      {"brindlow_core_replication_pending", "gauge", "Number of committed replication operations not yet applied.",
       "13"},
      {"brindlow_core_replication_failures_total", "counter", "Total replica apply failures.", "14"},
      {"brindlow_core_replication_term", "gauge", "Current leader fencing term.", "15"},
      {"brindlow_core_replication_failovers_total", "counter", "Total automatic leader promotions.", "16"},
      {"brindlow_core_ann_eval_samples_total", "counter", "Total sampled ANN queries evaluated against exact search.",
       "17"},
      {"brindlow_core_ann_eval_top1_matches_total", "counter",
       "Total sampled ANN queries whose top-1 result matched exact search.", "18"},
      {"brindlow_core_ann_eval_overlap_results_total", "counter",
       "Total overlapping result IDs between sampled ANN and exact results.", "19"},
      {"brindlow_core_ann_eval_compared_results_total", "counter",
       "Total result slots compared between sampled ANN and exact results.", "20"},
      {"brindlow_core_cache_hits_total", "counter", "Total vector store cache hits.", "21"},
      {"brindlow_core_cache_misses_total", "counter", "Total vector store cache misses.", "22"},
      {"brindlow_core_cache_evictions_total", "counter", "Total vector store cache evictions.", "23"},
      {"brindlow_core_cache_items", "gauge", "Current number of items stored in the vector cache.", "24"},
      {"brindlow_core_cache_bytes", "gauge", "Current approximate number of bytes stored in the vector cache.", "25"},
      {"brindlow_core_disk_file_bytes", "gauge", "Current size in bytes of the disk-backed vector store file.",
       "1.234567e+06"},
      {"brindlow_core_disk_records", "gauge", "Current number of live records in the disk-backed vector store.", "27"},
      {"brindlow_core_disk_stale_records", "gauge",
       "Current number of stale records waiting for or surviving compaction in the disk-backed vector store.", "28"},
      {"brindlow_core_disk_compactions_total", "counter", "Total disk-backed vector store compactions.", "29"},
      {"brindlow_core_disk_compaction_active", "gauge", "Whether a disk-store compaction is currently running.", "1"},
      {"brindlow_core_disk_segments", "gauge", "Current number of active immutable storage segments.", "31"},
      {"brindlow_core_ann_config_info", "gauge", "Effective ANN configuration exposed as labels.", "1"},
  };
  // Guards the table against a row added or lost, since later loops pair rows with descriptors by
  // index.
  ASSERT_EQ(std::size(want), 32u);

  // Described in the table's order.
  std::vector<front::prometheus::Desc> descs = front::NewCoreMetricsCollector(svc.get())->Describe();
  ASSERT_EQ(descs.size(), 32u);
  for (size_t i = 0; i < descs.size(); i++) {
    EXPECT_EQ(descs[i].name, want[i].name);
    // Only the last descriptor, the config-info gauge, has label names; for every earlier index i
    // + 1 < size holds and its label list must be empty.
    EXPECT_EQ(descs[i].label_names.empty(), i + 1 < descs.size()) << want[i].name;
  }

  Result<front::MetricsRegistry> built = front::NewMetricsRegistry(svc.get());
  ASSERT_TRUE(built.ok()) << built.error().message();
  front::MetricsRegistry& m = *built;
  const std::string text = Text(*m.registry);
  // One gather reads all 32 figures from a single Stats call rather than one call per figure.
  EXPECT_EQ(svc->stats_calls.load(), 1);  // one Stats call per scrape
  for (const auto& w : want) {
    const std::string name = w.name;
    // The HELP line must be followed at once by the TYPE line of the same name.
    EXPECT_NE(text.find("# HELP " + name + " " + w.help + "\n# TYPE " + name + " " + w.type + "\n"),
              std::string::npos)
        << name;
  }
  std::map<std::string, std::string> samples = Samples(text);
  // Exactly the 32 core samples: the request counter and histogram families have no series until a
  // request is served.
  EXPECT_EQ(samples.size(), 32u);  // no request has been counted yet
  // Stops before the last row because the config-info key carries labels; it is checked on its own
  // below, labels in alphabetical order.
  for (size_t i = 0; i + 1 < std::size(want); i++) EXPECT_EQ(samples[want[i].name], want[i].value) << want[i].name;
  EXPECT_EQ(samples["brindlow_core_ann_config_info{ef_construction=\"64\",ef_search=\"128\",m=\"16\",profile="
                    "\"balanced\"}"],
            "1");

  // The shard count is at least 1.
  for (auto [shards, shown] : {std::pair<int64_t, const char*>{0, "1"}, {-3, "1"}, {1, "1"}, {4, "4"}}) {
    // Each Text call gathers afresh and so calls Stats again: 0 and -3 are shown as 1, while 1 and
    // 4 pass through unchanged.
    svc->stats.shard_count = shards;
    EXPECT_EQ(Samples(Text(*m.registry))["brindlow_core_shards"], shown) << shards;
  }
  // Without a service, the request metrics alone.
  Result<front::MetricsRegistry> bare = front::NewMetricsRegistry(nullptr);
  ASSERT_TRUE(bare.ok()) << bare.error().message();
  // With no service and no request served yet, no family has a sample, so the exposition is empty.
  EXPECT_EQ(Text(*bare->registry), "");
}

// The chain as the server builds it, called in process.
class MetricsServerTest : public ::testing::Test {
 protected:
  // Points the shard's files into the per-test directory and turns metrics on; rate limiting is
  // off unless a test turns it back on.
  front::ServerOptions Options() {
    front::ServerOptions o;
    o.shard.snapshot_path = (dir_ / "snapshot.json").string();
    o.shard.wal_path = (dir_ / "wal.log").string();
    o.shard.vector_path = (dir_ / "vectors").string();
    o.disable_rate_limit = true;
    // A stopped clock: a test's requests all come in the same instant,
    // however slowly a loaded machine runs them.
    o.rate_limit_clock = [] { return front::RateLimiter::TimePoint{std::chrono::hours(1)}; };
    o.metrics_enabled = true;
    return o;
  }
  std::unique_ptr<Server> Build(front::ServerOptions o) {
    return testing::ServerOver(svc_, std::move(o));
  }
  // Runs the server's root handler directly on a recorder, with no socket; the default peer
  // address is shared by every call that does not pass one.
  static ResponseRecorder Do(Server& s, const std::string& method, const std::string& target, Headers h = {},
                             const std::string& peer = "192.0.2.1:1234", const std::string& body = "") {
    ResponseRecorder w;
    Request r = NewRequest(method, target, body, std::move(h), peer);
    s.RootHandler()->Serve(w, r);
    return w;
  }
  static std::map<std::string, std::string> Scrape(Server& s) {
    ResponseRecorder w = Do(s, "GET", "/metrics");
    EXPECT_EQ(w.code, 200);
    // The 0.0.4 text exposition format is the content type a Prometheus scraper expects.
    EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return Samples(w.body);
  }
  static std::string Counter(const std::string& method, const std::string& route, const std::string& status) {
    // Builds the key exactly as Samples stores it: labels in the order method, route, status, and
    // the status as its reason phrase, such as "Not Found".
    return "brindlow_http_requests_total{method=\"" + method + "\",route=\"" + route + "\",status=\"" + status + "\"}";
  }
  static size_t CountSeries(const std::map<std::string, std::string>& samples, const std::string& prefix) {
    size_t n = 0;
    // rfind(prefix, 0) == 0 is a starts-with test; the bool adds 0 or 1.
    for (const auto& [k, v] : samples) n += k.rfind(prefix, 0) == 0;
    return n;
  }

  brindlow::testing::TempDir tmp_;
  // Declared after tmp_, so by member order tmp_ already exists when its path is read here.
  const std::filesystem::path dir_{tmp_.path()};
  std::shared_ptr<StatsService> svc_ = std::make_shared<StatsService>();
};

TEST_F(MetricsServerTest, RequestsAreCountedWithTheirLabels) {
  front::ServerOptions o = Options();
  o.auth_enabled = true;
  o.auth_api_key = "k";
  // Turns the limiter back on at 1 request per second, so with the stopped clock a row's second
  // request is refused.
  o.disable_rate_limit = false;
  o.rate_limit_rps = 1;
  auto s = Build(o);
  ASSERT_TRUE(svc_->AddVector("a", {1}).ok());
  Headers key;
  key.Set("X-API-Key", "k");
  // Each row from its own client, so the limit of 1 per second refuses
  // only where a row sends twice.
  const struct {
    std::string method, target;
    bool with_key;
    std::vector<int> statuses;
  } rows[] = {
      {"GET", "/v1/vectors?limit=5", true, {200, 429}},
      {"GET", "/vectors/a", true, {200}},
      {"GET", "/vectors/b", true, {404}},
      {"DELETE", "/vectors/b", true, {404}},
      {"GET", "/v1/vectors", false, {401, 429}},  // the limit stands outside the key
      {"POST", "/metrics", false, {405}},
      {"GET", "/health", false, {200, 200}},  // public: no key, no limit
      {"POST", "/vectors", true, {400}},
  };
  // A distinct peer address per row keeps one row's use of the limit from touching another's.
  int peer = 1;
  for (const auto& row : rows) {
    const std::string from = "192.0.2." + std::to_string(peer++) + ":1000";
    for (int want : row.statuses) {
      ResponseRecorder w = Do(*s, row.method, row.target, row.with_key ? key : Headers{}, from,
                              row.method == "POST" ? "{" : "");
      EXPECT_EQ(w.code, want) << row.method << " " << row.target;
      if (want == 405) {
        EXPECT_EQ(w.body, "method not allowed\n");
        EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
      }
    }
  }
  std::map<std::string, std::string> got = Scrape(*s);
  // The exact set expected: neither the 401 nor either 429 appears, the query string is dropped
  // from the route, and both IDs fall under the "/vectors/" pattern.
  const std::map<std::string, std::string> want = {
      {Counter("GET", "/v1/vectors", "OK"), "1"},  // the 429 is not counted, the query is not in the route
      // Every ID under the route's pattern.
      {Counter("GET", "/vectors/", "OK"), "1"},
      {Counter("GET", "/vectors/", "Not Found"), "1"},
      {Counter("DELETE", "/vectors/", "Not Found"), "1"},
      {Counter("POST", "/metrics", "Method Not Allowed"), "1"},
      {Counter("GET", "/health", "OK"), "2"},
      {Counter("POST", "/vectors", "Bad Request"), "1"},
  };
  // Keeps only the counter series, so histograms and core figures cannot spoil the exact
  // comparison.
  std::map<std::string, std::string> counters;
  for (const auto& [k, v] : got) {
    if (k.rfind("brindlow_http_requests_total", 0) == 0) counters[k] = v;
  }
  EXPECT_EQ(counters, want);
  // The histogram: the default buckets, by method and route.
  const std::string series = "brindlow_http_request_duration_seconds_bucket{method=\"GET\",route=\"/health\",le=\"";
  // Twelve bucket bounds, from 0.005 up to +Inf.
  for (const char* le : {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "5", "10", "+Inf"}) {
    EXPECT_TRUE(got.count(series + le + "\"}")) << le;
  }
  // The +Inf bucket holds every observation, so it equals the two health requests, as does the
  // count.
  EXPECT_EQ(got["brindlow_http_request_duration_seconds_bucket{method=\"GET\",route=\"/health\",le=\"+Inf\"}"], "2");
  EXPECT_EQ(got["brindlow_http_request_duration_seconds_count{method=\"GET\",route=\"/health\"}"], "2");
  // Six: GET /v1/vectors, GET /vectors/, DELETE /vectors/, POST /metrics, GET /health and POST
  // /vectors; status is no histogram label, so GET /vectors/ with 200 and 404 makes one series
  // here but two counters.
  EXPECT_EQ(CountSeries(got, "brindlow_http_request_duration_seconds_count"), 6u);
  EXPECT_EQ(got["brindlow_core_shards"], "1");
  // The scrape is counted once it is done.
  EXPECT_EQ(Scrape(*s)[Counter("GET", "/metrics", "OK")], "1");
}

// Whatever IDs, paths and methods clients send, the labels come from the
// route table: a flood of IDs under every method, known or invented, adds
// one series per route and status, and the scrape stays small.
TEST_F(MetricsServerTest, LabelsComeFromTheRouteTable) {
  auto s = Build(Options());
  // The ID holds a quote, a backslash, a newline and a non-UTF-8 byte; the next request names it
  // percent-encoded, so those bytes reach the handler, yet no label carries them.
  ASSERT_TRUE(svc_->AddVector("\xFF\"\\\n", {1}).ok());
  Do(*s, "GET", "/vectors/%FF%22%5C%0A");
  // Taken after one vector request; a scrape is counted only once done, so this body holds just
  // the GET /vectors/ OK counter.
  const std::string before = Do(*s, "GET", "/metrics").body;
  std::vector<std::string> methods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "CONNECT", "OPTIONS", "TRACE"};
  // Nine standard methods plus twenty invented ones, 29 in all.
  for (int i = 0; i < 20; i++) methods.push_back("M" + std::to_string(i));
  for (int i = 0; i < 300; i++) {
    const std::string id = "id-" + std::to_string(i);
    ASSERT_TRUE(svc_->AddVector(id, {1}).ok());
    for (const std::string& method : methods) {
      // Leaves 27 methods per ID: GET answers 200, six known methods and all twenty invented ones
      // answer 405.
      if (method == "DELETE" || method == "POST") continue;  // the vector stays; a body is another test's
      ResponseRecorder w = Do(*s, method, "/v1/vectors/" + id);
      ASSERT_EQ(w.code, method == "GET" ? 200 : 405) << method;
    }
    Do(*s, "GET", "/v1/vectors/missing-" + std::to_string(i));
    // An unrouted path: its route label becomes "other" however many distinct paths arrive.
    Do(*s, "PUT", "/no/such/path/" + std::to_string(i));
  }
  const std::string after = Do(*s, "GET", "/metrics").body;
  std::map<std::string, std::string> counters;
  for (const auto& [k, v] : Samples(after)) {
    if (k.rfind("brindlow_http_requests_total", 0) == 0) counters[k] = v;
  }
  // Per ID: 1 GET OK, 1 missing GET, 1 unknown PUT and 20 invented methods, so 20 × 300 = 6000
  // under the method "other"; the GET /metrics counter is the earlier scrape.
  std::map<std::string, std::string> want = {
      {Counter("GET", "/vectors/", "OK"), "1"},
      {Counter("GET", "/metrics", "OK"), "1"},
      {Counter("GET", "/v1/vectors/", "OK"), "300"},
      {Counter("GET", "/v1/vectors/", "Not Found"), "300"},
      {Counter("PUT", "other", "Not Found"), "300"},
      {Counter("other", "/v1/vectors/", "Method Not Allowed"), "6000"},  // 20 invented methods
  };
  // Known methods keep their own label, 300 refusals each.
  for (const char* m : {"HEAD", "PUT", "PATCH", "CONNECT", "OPTIONS", "TRACE"}) {
    want[Counter(m, "/v1/vectors/", "Method Not Allowed")] = "300";
  }
  EXPECT_EQ(counters, want);
  // 8,700 requests added ten counters and nine histograms of short labels
  // (one series per ID would have added megabytes).
  EXPECT_LT(after.size(), before.size() + 65536) << after.size() - before.size();
}

// Paths of any length that name nothing, under a route or not, public or
// not, and long paths that a route answers, leave the scrape as small as
// one such request does.
TEST_F(MetricsServerTest, LongAndUnknownPathsMakeNoSeries) {
  front::ServerOptions o = Options();
  o.auth_enabled = true;
  o.auth_api_key = "k";
  auto s = Build(o);
  Headers key;
  key.Set("X-API-Key", "k");
  const std::string long_id(200, 'i');
  ASSERT_TRUE(svc_->AddVector(long_id, {1}).ok());
  // The 9-character prefix plus 119 characters makes a 128-character path; the 200-character
  // long_id goes past it.
  const std::string at_limit_id(128 - std::string("/vectors/").size(), 'j');
  ASSERT_TRUE(svc_->AddVector(at_limit_id, {1}).ok());
  // Served before the first scrape, so "before" holds this one counter series.
  EXPECT_EQ(Do(*s, "GET", "/vectors/" + at_limit_id, key).code, 200);
  const std::string before = Do(*s, "GET", "/metrics").body;

  // 64 << 10 is 65536 characters, appended to every even-numbered path so half of each case's 50
  // paths are long.
  const std::string filler(64 << 10, 'x');
  struct Case {
    std::string name, method, prefix;
    bool with_key;
    int status;
  } cases[] = {
      {"unknown path", "GET", "/nothing/", true, 404},
      {"public prefix", "GET", "/admin/", false, 404},
      {"unknown path, a write", "POST", "/v1/nothing/", true, 404},
      {"missing vector", "GET", "/vectors/", true, 404},
      {"non-canonical path", "GET", "/vectors//", true, 301},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 50; i++) {
      // Short paths and long ones alike.
      const std::string path = c.prefix + std::to_string(i) + (i % 2 == 0 ? filler : "");
      ResponseRecorder w = Do(*s, c.method, path, c.with_key ? key : Headers{});
      ASSERT_EQ(w.code, c.status) << c.name;
    }
  }
  for (int i = 0; i < 50; i++) EXPECT_EQ(Do(*s, "GET", "/vectors/" + long_id, key).code, 200);

  const std::string after = Do(*s, "GET", "/metrics").body;
  std::map<std::string, std::string> got = Samples(after);
  // 100 is the 50 unknown paths plus the 50 keyless paths under /admin/; both map to route
  // "other".
  EXPECT_EQ(got[Counter("GET", "other", "Not Found")], "100");
  EXPECT_EQ(got[Counter("GET", "/vectors/", "Not Found")], "50");
  EXPECT_EQ(got[Counter("POST", "other", "Not Found")], "50");
  // The double slash is answered with a redirect, counted under "other", not under the vector
  // route.
  EXPECT_EQ(got[Counter("GET", "other", "Moved Permanently")], "50");
  // 50 requests for the 200-character ID plus the one for the 128-character ID.
  EXPECT_EQ(got[Counter("GET", "/vectors/", "OK")], "51");  // both IDs, whatever their length
  // Before: the vector route and the first scrape. After: four more series
  // and the scrapes.
  EXPECT_EQ(CountSeries(Samples(before), "brindlow_http_requests_total"), 1u);
  // The before series, four new ones (GET other 404, POST other 404, GET /vectors/ 404, GET other
  // 301) and the first scrape's counter.
  EXPECT_EQ(CountSeries(got, "brindlow_http_requests_total"), 1u + 4 + 1);
  // GET /vectors/ before; GET other and POST other added; GET /metrics from the first scrape.
  EXPECT_EQ(CountSeries(got, "brindlow_http_request_duration_seconds_count"), 1u + 2 + 1);
  // 250 requests, half of them with 64 KiB paths, added a few series of
  // short labels.
  EXPECT_LT(after.size(), before.size() + 8192) << after.size() - before.size();
  size_t longest = 0;
  for (const auto& [series, value] : got) longest = std::max(longest, series.size());
  // No key stays near the 64 KiB paths: the path never enters a label.
  EXPECT_LT(longest, 400u);
}

TEST_F(MetricsServerTest, MetricsOffLeaveNoRoute) {
  front::ServerOptions o = Options();
  o.metrics_enabled = false;
  auto s = Build(o);
  ResponseRecorder w = Do(*s, "GET", "/metrics");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  // With metrics off, the default not-found handler answers and Stats is never reached.
  EXPECT_EQ(svc_->stats_calls.load(), 0);
}

// promtool, when installed, accepts a scrape with every kind of series and
// hostile labels.
TEST_F(MetricsServerTest, PromtoolAcceptsAScrape) {
  // A nonzero status from the shell means the command was not found, and the test is skipped
  // rather than failed.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  auto s = Build(Options());
  // Adds braces to the hostile ID so label escaping is exercised if the path ever reached a label.
  Do(*s, "GET", "/vectors/%FF%22%5C%0A%7B%7D");
  Do(*s, "POST", "/metrics");
  Do(*s, "GET", "/health");
  // This scrape is counted, so the one saved below includes GET /metrics series and their
  // histograms.
  Do(*s, "GET", "/metrics");
  ResponseRecorder w = Do(*s, "GET", "/metrics");
  ASSERT_EQ(w.code, 200);
  const std::string file = (dir_ / "scrape.txt").string();
  // The temporary stream is flushed and closed at the end of this statement, before promtool reads
  // the file.
  std::ofstream(file) << w.body;
  const std::string out = (dir_ / "promtool.txt").string();
  // promtool's output goes to a file so that it can be printed with the scrape when the check
  // fails.
  const int rc = std::system(("promtool check metrics < " + file + " > " + out + " 2>&1").c_str());
  std::ifstream in(out);
  std::string report((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rc, 0) << report << "\n" << w.body;
}

// Requests and scrapes at once; every request is counted.
TEST_F(MetricsServerTest, ScrapesRaceRequests) {
  auto s = Build(Options());
  constexpr int kWorkers = 4, kPerWorker = 300;
  // Forty vectors, so every ID index (i × 4 + t) % 40 exists and each vector GET answers 200.
  for (int i = 0; i < 40; i++) ASSERT_TRUE(svc_->AddVector("v" + std::to_string(i), {1}).ok());
  std::atomic<bool> done{false};
  std::vector<std::thread> scrapers;
  for (int i = 0; i < 2; i++) {
    scrapers.emplace_back([&] {
      // Keeps scraping until the workers finish; a failed ASSERT ends only this thread's lambda.
      while (!done.load()) {
        ResponseRecorder w = Do(*s, "GET", "/metrics");
        ASSERT_EQ(w.code, 200);
      }
    });
  }
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerWorker; i++) {
        Do(*s, "GET", "/vectors/v" + std::to_string((i * kWorkers + t) % 40));
        // Odd i sends GET and even i POST, 150 of each per worker; POST is refused with 405.
        Do(*s, i % 2 ? "GET" : "POST", "/health");
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after every worker has joined, so scrapes run through all of the requests.
  done = true;
  for (auto& sc : scrapers) sc.join();
  std::map<std::string, std::string> got = Scrape(*s);
  // 4 × 300 = 1200 vector reads, and 600 each for the GET and the POST on /health below: none lost
  // to the concurrent scrapes.
  EXPECT_EQ(got[Counter("GET", "/vectors/", "OK")], std::to_string(kWorkers * kPerWorker));
  EXPECT_EQ(got[Counter("GET", "/health", "OK")], std::to_string(kWorkers * kPerWorker / 2));
  EXPECT_EQ(got[Counter("POST", "/health", "Method Not Allowed")], std::to_string(kWorkers * kPerWorker / 2));
}

}  // namespace
}  // namespace brindlow::api
