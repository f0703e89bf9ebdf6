// Our Prometheus client on its own: number forms, escaping, sorting and the
// whole text exposition against golden text; registration and gathering
// errors; the HTTP handler with gzip; concurrent updates and scrapes.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "api/prometheus/handler.h"
#include "common/http_recorder.h"
#include "front/prometheus/exposition.h"
#include "front/prometheus/registry.h"
#include "front/prometheus/vectors.h"

namespace brindlow::front::prometheus {
namespace {

using api::testing::NewRequest;
using api::testing::ResponseRecorder;

// Each row pairs a double with the exact text FormatFloat must give: the shortest digits that read
// back as the same value, plain form from 1e-4 up to 999999 and exponent form outside that range
// (999999 stays plain, 1e6 becomes "1e+06", 1e-5 becomes "1e-05"), an exponent of at least two
// digits, negative zero as "0", and the infinities and NaN spelled "+Inf", "-Inf" and "NaN".
TEST(PrometheusFormatTest, NumbersAsGoWritesThem) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {0, "0"},          {-0.0, "0"},           {1, "1"},
      {-1, "-1"},        {0.005, "0.005"},      {0.1, "0.1"},
      {1.5, "1.5"},      {2.5, "2.5"},          {10, "10"},
      {123.456, "123.456"}, {100000, "100000"}, {999999, "999999"},
      {1e6, "1e+06"},    {1234567, "1.234567e+06"}, {1e21, "1e+21"},
      {9007199254740992.0, "9.007199254740992e+15"}, {0.0001, "0.0001"},
      {1e-5, "1e-05"},   {-2.5e-7, "-2.5e-07"}, {1e-300, "1e-300"},
      {inf, "+Inf"},     {-inf, "-Inf"},        {std::nan(""), "NaN"},
  };
  // The expected text is streamed as the failure message, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
}

// HELP text escapes only backslash and newline, while a label value also escapes the double quote
// and turns each invalid UTF-8 byte into the replacement character EF BF BD. Here that is the lone
// 0xff and the 0xc3 lead byte with nothing after it.
TEST(PrometheusFormatTest, Escaping) {
  std::string help;
  AppendEscapedHelp("a\\b\nc\"d", &help);
  EXPECT_EQ(help, "a\\\\b\\nc\"d");  // quotes stay in HELP
  std::string label;
  AppendEscapedLabelValue("a\\b\nc\"d\xff\xc3", &label);
  EXPECT_EQ(label, "a\\\\b\\nc\\\"d\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Constant families, as a collector over outside figures sends them.
class ConstantCollector : public Collector {
 public:
  // Describe reports descs as set, so a test can describe a family it never sends, or leave out
  // one that Collect does send.
  std::vector<Desc> Describe() const override { return descs; }
  // Samples go to the sink in list order and the first sink error stops the walk. Only after every
  // sample is added is fail returned, so a failing collector has already sent its figures.
  Error Collect(MetricSink& sink) override {
    for (auto& [d, s] : samples) {
      if (Error err = sink.Add(d, s); !err.ok()) return err;
    }
    return fail;
  }
  // What Describe reports; registration checks these.
  std::vector<Desc> descs;
  // What Collect sends, in this order.
  std::vector<std::pair<Desc, Sample>> samples;
  // Returned after all samples; an Error left at its default is ok.
  Error fail;
};

// The samples are sent in the order up, first, inf, nan, which differs from name order, so the
// golden text checks that families are sorted by name. demo_empty is described but never sent, and
// kGolden has no lines for it.
std::shared_ptr<ConstantCollector> Constants() {
  auto c = std::make_shared<ConstantCollector>();
  Desc first{"aaa_first_total", "First by name.", MetricType::kCounter, {}, {}};
  Desc inf{"demo_inf", "Infinite.", MetricType::kGauge, {}, {}};
  Desc nan{"demo_nan", "Not a number.", MetricType::kGauge, {}, {}};
  Desc up{"demo_up", "Up.", MetricType::kGauge, {}, {}};
  Desc empty{"demo_empty", "Never sent.", MetricType::kGauge, {}, {}};
  c->descs = {first, inf, nan, up, empty};
  // No label values, no bucket counts, just the value.
  c->samples = {{up, Sample{{}, 1, {}, 0}},
                {first, Sample{{}, 7, {}, 0}},
                {inf, Sample{{}, std::numeric_limits<double>::infinity(), {}, 0}},
                {nan, Sample{{}, std::nan(""), {}, 0}}};
  return c;
}

// Families sorted by name, each with HELP, TYPE and its series. Label names are printed in sorted
// order (code before path), and series are sorted by label values as strings, so code "1000000"
// comes before "200". Histogram lines are cumulative buckets, +Inf, sum and count. For GET,
// 0.00390625 falls at le 0.005, 50 at le 100000, and 2e6 only in +Inf, so the counts are 0, 1, 2,
// 2, 3 and the sum is 2000050.00390625. The two invalid-byte paths share one "/x" series counted
// 2.
constexpr char kGolden[] =
    "# HELP aaa_first_total First by name.\n"
    "# TYPE aaa_first_total counter\n"
    "aaa_first_total 7\n"
    "# HELP demo_inf Infinite.\n"
    "# TYPE demo_inf gauge\n"
    "demo_inf +Inf\n"
    "# HELP demo_latency_seconds Latency.\n"
    "# TYPE demo_latency_seconds histogram\n"
    "demo_latency_seconds_bucket{method=\"DELETE\",le=\"1e-05\"} 1\n"
    "demo_latency_seconds_bucket{method=\"DELETE\",le=\"0.005\"} 1\n"
    "demo_latency_seconds_bucket{method=\"DELETE\",le=\"100000\"} 1\n"
    "demo_latency_seconds_bucket{method=\"DELETE\",le=\"1e+06\"} 1\n"
    "demo_latency_seconds_bucket{method=\"DELETE\",le=\"+Inf\"} 1\n"
    "demo_latency_seconds_sum{method=\"DELETE\"} 1e-06\n"
    "demo_latency_seconds_count{method=\"DELETE\"} 1\n"
    "demo_latency_seconds_bucket{method=\"GET\",le=\"1e-05\"} 0\n"
    "demo_latency_seconds_bucket{method=\"GET\",le=\"0.005\"} 1\n"
    "demo_latency_seconds_bucket{method=\"GET\",le=\"100000\"} 2\n"
    "demo_latency_seconds_bucket{method=\"GET\",le=\"1e+06\"} 2\n"
    "demo_latency_seconds_bucket{method=\"GET\",le=\"+Inf\"} 3\n"
    "demo_latency_seconds_sum{method=\"GET\"} 2.00005000390625e+06\n"
    "demo_latency_seconds_count{method=\"GET\"} 3\n"
    "# HELP demo_nan Not a number.\n"
    "# TYPE demo_nan gauge\n"
    "demo_nan NaN\n"
    "# HELP demo_requests_total Requests.\\nSecond line with \\\\ backslash.\n"
    "# TYPE demo_requests_total counter\n"
    "demo_requests_total{code=\"1000000\",path=\"/z\"} 1e+06\n"
    "demo_requests_total{code=\"200\",path=\"/a\"} 1.5\n"
    "demo_requests_total{code=\"200\",path=\"/a\\\"b\\\\c\\nd\"} 3\n"
    "demo_requests_total{code=\"404\",path=\"/x\xEF\xBF\xBD\"} 2\n"
    "# HELP demo_up Up.\n"
    "# TYPE demo_up gauge\n"
    "demo_up 1\n";

// A fresh registry together with the two vectors, kept so tests can also ask the vectors for their
// series counts.
struct Demo {
  std::shared_ptr<Registry> registry = std::make_shared<Registry>();
  std::shared_ptr<CounterVec> requests;
  std::shared_ptr<HistogramVec> latency;
};

// Each call builds a new registry with the same contents, so kGolden holds for every Demo.
Demo MakeDemo() {
  Demo d;
  // Label names out of order: the text sorts them, and the series by them.
  d.requests = *CounterVec::New("demo_requests_total", "Requests.\nSecond line with \\ backslash.", {"path", "code"});
  // The bounds give le values in both exponent and plain form.
  d.latency = *HistogramVec::New("demo_latency_seconds", "Latency.", {"method"}, {1e-5, 0.005, 100000, 1e6});
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_TRUE(d.registry->Register(d.requests).ok());
  EXPECT_TRUE(d.registry->Register(d.latency).ok());
  EXPECT_TRUE(d.registry->Register(Constants()).ok());
  // Label values follow the declared order, path then code.
  d.requests->WithLabelValues({"/a", "200"})->Add(1.5);
  // The quote, backslash and newline in this path all come out escaped.
  for (int i = 0; i < 3; i++) d.requests->WithLabelValues({"/a\"b\\c\nd", "200"})->Inc();
  d.requests->WithLabelValues({"/z", "1000000"})->Add(1e6);
  // Two invalid byte sequences that read alike are one series.
  d.requests->WithLabelValues({"/x\xff", "404"})->Inc();
  // Both bytes become the replacement character, so this Inc lands on the same series as the line
  // above.
  d.requests->WithLabelValues({"/x\xfe", "404"})->Inc();
  // Three GET observations on three different buckets, one of them above the largest bound.
  for (double v : {0.00390625, 50.0, 2e6}) d.latency->WithLabelValues({"GET"})->Observe(v);
  d.latency->WithLabelValues({"DELETE"})->Observe(1e-6);
  return d;
}

TEST(PrometheusExpositionTest, GoldenText) {
  Demo d = MakeDemo();
  // Four series: "/a", the escaped path, "/z", and the merged "/x" pair.
  EXPECT_EQ(d.requests->SeriesCount(), 4u);
  Result<std::vector<MetricFamily>> families = d.registry->Gather();
  ASSERT_TRUE(families.ok()) << families.error().message();
  EXPECT_EQ(WriteText(*families), kGolden);
}

// 2, then -1 and NaN are ignored, then 0.25, giving 2.25. All of these are exact in binary, so
// EXPECT_EQ can compare the doubles.
TEST(PrometheusExpositionTest, CountersIgnoreNegativeAndNaNDeltas) {
  auto c = *CounterVec::New("c_total", "c", {});
  CounterVec::Series* s = c->WithLabelValues({});
  s->Add(2);
  s->Add(-1);
  s->Add(std::nan(""));
  s->Add(0.25);
  EXPECT_EQ(s->Value(), 2.25);
}

// le 1 holds 1.0. le 2 holds 1.0 and 2.0, so its count is 2. 2.5 and NaN reach +Inf only, making 4
// in all. The count includes the NaN.
TEST(PrometheusExpositionTest, HistogramEdges) {
  auto h = *HistogramVec::New("h", "h", {}, {1, 2});
  auto reg = std::make_shared<Registry>();
  ASSERT_TRUE(reg->Register(h).ok());
  // A value on a bound falls in that bucket; NaN falls in +Inf only, and makes the sum NaN.
  for (double v : {1.0, 2.0, 2.5, std::nan("")}) h->WithLabelValues({})->Observe(v);
  Result<std::vector<MetricFamily>> got = reg->Gather();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(WriteText(*got),
            "# HELP h h\n# TYPE h histogram\n"
            "h_bucket{le=\"1\"} 1\nh_bucket{le=\"2\"} 2\nh_bucket{le=\"+Inf\"} 4\nh_sum NaN\nh_count 4\n");
}

// Each row breaks exactly one naming, label or bucket rule.
TEST(PrometheusRegistryTest, RefusesBadDescriptions) {
  const struct {
    const char* what;
    Desc d;
  } cases[] = {
      {"empty name", {"", "h", MetricType::kCounter, {}, {}}},
      {"name with a dash", {"a-b", "h", MetricType::kCounter, {}, {}}},
      {"name starting with a digit", {"1a", "h", MetricType::kGauge, {}, {}}},
      {"label with a colon", {"a", "h", MetricType::kCounter, {"x:y"}, {}}},
      {"reserved label", {"a", "h", MetricType::kCounter, {"__x"}, {}}},
      {"label twice", {"a", "h", MetricType::kCounter, {"x", "x"}, {}}},
      {"le on a histogram", {"a", "h", MetricType::kHistogram, {"le"}, {1}}},
      {"buckets descending", {"a", "h", MetricType::kHistogram, {}, {1, 0.5}}},
      {"bucket twice", {"a", "h", MetricType::kHistogram, {}, {1, 1}}},
      {"infinite bucket", {"a", "h", MetricType::kHistogram, {}, {1, std::numeric_limits<double>::infinity()}}},
      {"buckets on a gauge", {"a", "h", MetricType::kGauge, {}, {1}}},
  };
  // A fresh registry for each row, so one refusal cannot affect the next row.
  for (const auto& c : cases) {
    Registry reg;
    auto col = std::make_shared<ConstantCollector>();
    col->descs = {c.d};
    EXPECT_EQ(reg.Register(col).code(), ErrorCode::kInvalidArgument) << c.what;
  }
  // A name may contain a colon, a label may start with a single underscore, digits may follow the
  // first character, and a bucket bound may be 0.
  EXPECT_TRUE(ValidateDesc({"ns:a_b1", "h", MetricType::kHistogram, {"_x", "y2"}, {0, 1}}).ok());
  // The vector factories apply the same checks before anything is registered.
  EXPECT_FALSE(CounterVec::New("bad name", "h", {}).ok());
  EXPECT_FALSE(HistogramVec::New("h", "h", {"le"}).ok());
}

// A name is refused a second time even when the help text and labels differ; the message is
// checked word for word.
TEST(PrometheusRegistryTest, RefusesANameRegisteredTwice) {
  Registry reg;
  ASSERT_TRUE(reg.Register(*CounterVec::New("x_total", "one", {})).ok());
  Error err = reg.Register(*CounterVec::New("x_total", "two", {"l"}));
  EXPECT_EQ(err.code(), ErrorCode::kAlreadyExists);
  EXPECT_EQ(err.message(), "prometheus: metric \"x_total\" is already registered");
}

// Each row sends samples that pass registration but break a rule at gathering time. Gather must
// fail with the given message.
TEST(PrometheusRegistryTest, GatheringFailures) {
  Desc labelled{"a", "h", MetricType::kGauge, {"l"}, {}};
  Desc hist{"h", "h", MetricType::kHistogram, {}, {1, 2}};
  Desc stranger{"b", "h", MetricType::kGauge, {}, {}};
  const struct {
    const char* what;
    std::vector<std::pair<Desc, Sample>> samples;
    const char* want;
  } cases[] = {
      {"label count", {{labelled, Sample{{}, 1, {}, 0}}}, "prometheus: collected metric \"a\" has 0 label values, want 1"},
      {"same labels twice",
       {{labelled, Sample{{"x"}, 1, {}, 0}}, {labelled, Sample{{"x"}, 2, {}, 0}}},
       "prometheus: collected metric \"a\" was collected before with the same label values"},
      {"alike once valid",
       {{labelled, Sample{{"\xff"}, 1, {}, 0}}, {labelled, Sample{{"\xfe"}, 2, {}, 0}}},
       "prometheus: collected metric \"a\" was collected before with the same label values"},
      {"not described", {{stranger, Sample{{}, 1, {}, 0}}}, "prometheus: collected metric \"b\" was not described"},
      {"bucket count", {{hist, Sample{{}, 0, {1, 2}, 0}}},
       "prometheus: collected histogram \"h\" has bucket counts that do not fit"},
      {"buckets not cumulative", {{hist, Sample{{}, 0, {2, 1, 3}, 0}}},
       "prometheus: collected histogram \"h\" has bucket counts that do not fit"},
  };
  for (const auto& c : cases) {
    Registry reg;
    auto col = std::make_shared<ConstantCollector>();
    // stranger is deliberately missing from descs, which gives the "not described" case. hist has
    // two bounds, so a sample needs three non-decreasing cumulative counts; {1, 2} is too short
    // and {2, 1, 3} goes down.
    col->descs = {labelled, hist};
    col->samples = c.samples;
    ASSERT_TRUE(reg.Register(col).ok());
    Result<std::vector<MetricFamily>> got = reg.Gather();
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
  }
  // The wrong number of label values yields nullptr and creates no series.
  auto c = *CounterVec::New("c_total", "c", {"a", "b"});
  EXPECT_EQ(c->WithLabelValues({"only one"}), nullptr);
  EXPECT_EQ(c->SeriesCount(), 0u);
}

// A windowBits of 15 + 16 tells zlib to expect a gzip header. The output buffer is fixed at 1 MiB,
// and Z_FINISH must reach Z_STREAM_END in that single call, so a larger body would fail the
// expectation.
std::string Gunzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  // zlib's input pointer is not const; inflate only reads through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  // Trim to the bytes inflate actually wrote.
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

// gzip is used when gzip or "*" is acceptable with a nonzero q. The match ignores case and several
// header lines are read together. An explicit gzip entry overrides "*", and a q that does not
// parse refuses gzip.
TEST(PrometheusHandlerTest, TextWithOrWithoutGzip) {
  Demo d = MakeDemo();
  api::HandlerPtr h = api::prometheus::ExpositionHandler(d.registry);
  const struct {
    std::vector<std::string> accept_encoding;
    bool gzip;
  } cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"deflate, GZIP;q=0.5"}, true},
      {{"br", "gzip"}, true},  // two header lines
      {{"*"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip;q=0, *"}, false},  // the named entry decides
      {{"identity, br"}, false},
      {{"*;q=0"}, false},
      {{"gzip;q=bad"}, false},
  };
  for (const auto& c : cases) {
    api::Headers headers;
    for (const auto& v : c.accept_encoding) headers.Add("Accept-Encoding", v);
    // Another format asked for still gets the text.
    headers.Add("Accept", "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited");
    api::Request r = NewRequest("GET", "/metrics", "", headers);
    ResponseRecorder w;
    h->Serve(w, r);
    // The first header value labels each failure.
    const std::string what = c.accept_encoding.empty() ? "(none)" : c.accept_encoding[0];
    EXPECT_EQ(w.code, 200) << what;
    EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8") << what;
    EXPECT_EQ(w.sent.Get("Content-Encoding"), c.gzip ? "gzip" : "") << what;
    // After gunzip where used, the body must equal kGolden byte for byte.
    EXPECT_EQ(c.gzip ? Gunzip(w.body) : w.body, kGolden) << what;
  }
}

// The collector sends all its samples and then fails. The answer is a 500 whose body is the error
// text alone, with a content type that carries no version.
TEST(PrometheusHandlerTest, GatheringFailureAnswers500WithItsText) {
  auto reg = std::make_shared<Registry>();
  auto col = Constants();
  col->fail = Error::New(ErrorCode::kUnavailable, "figures unavailable");
  ASSERT_TRUE(reg->Register(col).ok());
  api::Request r = NewRequest("GET", "/metrics");
  ResponseRecorder w;
  api::prometheus::ExpositionHandler(reg)->Serve(w, r);
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "An error has occurred while serving metrics:\n\nfigures unavailable\n");
  EXPECT_EQ(w.sent.Get("Content-Type"), "text/plain; charset=utf-8");
}

// Updates and scrapes at once: every update is counted, and each scrape
// sees histograms whose count equals their +Inf bucket.
TEST(PrometheusConcurrencyTest, UpdatesRaceScrapes) {
  auto reg = std::make_shared<Registry>();
  auto c = *CounterVec::New("c_total", "c", {"k"});
  auto h = *HistogramVec::New("h_seconds", "h", {"k"});
  ASSERT_TRUE(reg->Register(c).ok());
  ASSERT_TRUE(reg->Register(h).ok());
  // 4 threads × 2000 updates give 8000 increments and 8000 observations.
  constexpr int kThreads = 4, kPerThread = 2000;
  std::atomic<bool> done{false};
  // The scraper keeps gathering while the workers run. Every histogram sample must carry one
  // cumulative count per bound plus +Inf, even while being updated.
  std::thread scraper([&] {
    while (!done.load()) {
      Result<std::vector<MetricFamily>> got = reg->Gather();
      ASSERT_TRUE(got.ok());
      for (const MetricFamily& f : *got) {
        if (f.type != MetricType::kHistogram) continue;
        for (const Sample& s : f.samples) ASSERT_EQ(s.cumulative.size(), f.buckets.size() + 1);
      }
      (void)WriteText(*got);
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; t++) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        // (i + t) % 50 cycles through 50 keys, and over 2000 iterations every thread uses every
        // key.
        const std::string k = fmt::format("k{}", (i + t) % 50);
        c->WithLabelValues({k})->Inc();
        // Values run from 0 to 0.019 in steps of 0.001.
        h->WithLabelValues({k})->Observe(0.001 * (i % 20));
      }
    });
  }
  for (auto& w : workers) w.join();
  // Set only after all workers have joined.
  done = true;
  scraper.join();
  // With every thread joined, this gather sees the final totals.
  Result<std::vector<MetricFamily>> got = reg->Gather();
  ASSERT_TRUE(got.ok());
  double counted = 0;
  uint64_t observed = 0;
  for (const MetricFamily& f : *got) {
    for (const Sample& s : f.samples) {
      // Counter values are summed across the 50 series; 8000 is exact as a double.
      if (f.type == MetricType::kCounter) counted += s.value;
      // The last cumulative entry is the +Inf bucket, which equals that series' observation count.
      if (f.type == MetricType::kHistogram) observed += s.cumulative.back();
    }
  }
  EXPECT_EQ(counted, kThreads * kPerThread);
  EXPECT_EQ(observed, static_cast<uint64_t>(kThreads * kPerThread));
  // Only the 50 distinct keys made series.
  EXPECT_EQ(c->SeriesCount(), 50u);
}

}  // namespace
}  // namespace brindlow::front::prometheus
