// The gathered form of metrics and the Prometheus text exposition (format
// 0.0.4) that scrapers and the tools around them expect.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brindlow::front::prometheus {

inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

enum class MetricType { kCounter, kGauge, kHistogram };

// One series at the moment of a scrape. Counters and gauges use value;
// histograms use cumulative (one count per upper bound, then the +Inf
// count, which is also the total) and sum.
struct Sample {
  std::vector<std::string> label_values;  // in the order of the family's label names
  double value = 0;
  std::vector<uint64_t> cumulative;
  double sum = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<std::string> label_names;
  std::vector<double> buckets;  // histogram upper bounds, ascending, without +Inf
  std::vector<Sample> samples;
};

// A number in the shortest form that reads back exactly, with an exponent
// of at least two digits below 1e-4 and from 1e+06 on ("1e-05", "1.5e+06");
// "0" for either zero; "+Inf", "-Inf" and "NaN" for the special values.
std::string FormatFloat(double v);

// HELP text escaping: backslash and newline.
void AppendEscapedHelp(std::string_view text, std::string* out);
// Label value escaping: backslash, double quote and newline; bytes that are
// not valid UTF-8 are written as U+FFFD.
void AppendEscapedLabelValue(std::string_view text, std::string* out);

// Sorts the samples of each family by their label values, the labels taken
// in the order of their names, as the text shows them.
void SortSamples(MetricFamily* family);

// The text exposition of families in the given order. Labels are written in
// the order of their names; histograms end with le="+Inf", _sum and _count.
std::string WriteText(const std::vector<MetricFamily>& families);

}  // namespace brindlow::front::prometheus
