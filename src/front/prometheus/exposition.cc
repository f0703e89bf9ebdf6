/*
 * Renders gathered metric families as Prometheus text: a HELP and TYPE line per family with
 * samples, then one line per series, or for a histogram one line per bucket followed by the _sum
 * and _count lines. Numbers pass through FormatFloat, and label values are escaped after invalid
 * UTF-8 is replaced. Labels are written in the order of their names, the same order SortSamples
 * uses to rank series, so sorted samples read in label order.
 */
#include "front/prometheus/exposition.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <numeric>

#include "base/json_reader.h"

namespace brindlow::front::prometheus {

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return "0";  // negative zero too: a zero carries no sign
  // The shortest round-trip digits, then exponent form ("1.5e-05", "1e+06")
  // when the decimal exponent is below -4 or at least 6, plain otherwise.
  char buf[64];
  // Scientific form without a precision gives the shortest digits that round-trip, e.g.
  // "1.2345e+02" for 123.45; the mantissa digits and the exponent are then rearranged below.
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // 1.5e-05 keeps exponent form as "1.5e-05" and 1e6 becomes "1e+06"; the exponent always has at
  // least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Small numbers get leading zeros: 0.00123 has exponent -3, so "0." plus two zeros plus "123".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const size_t int_digits = static_cast<size_t>(exp) + 1;
  // Digits are split at exp + 1: 123.45 gives "123" and "45"; 1500 has digits "15" and four
  // integer places, so two zeros are appended.
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
  return out;
}

void AppendEscapedHelp(std::string_view text, std::string* out) {
  for (char c : text) {
    if (c == '\\') {
      *out += "\\\\";
    } else if (c == '\n') {
      *out += "\\n";
    } else {
      *out += c;
    }
  }
}

void AppendEscapedLabelValue(std::string_view text, std::string* out) {
  std::string valid;
  // When ReplaceInvalidUTF8 reports a replacement, the repaired copy is escaped instead of the
  // input.
  if (ReplaceInvalidUTF8(text, &valid)) text = valid;
  for (char c : text) {
    if (c == '\\') {
      *out += "\\\\";
    } else if (c == '"') {
      *out += "\\\"";
    } else if (c == '\n') {
      *out += "\\n";
    } else {
      *out += c;
    }
  }
}

namespace {

// Label indexes in the order of their names.
std::vector<size_t> NameOrder(const MetricFamily& f) {
  std::vector<size_t> order(f.label_names.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return f.label_names[a] < f.label_names[b]; });
  return order;
}

// name{labels} or name{labels,le="bound"}; no braces without labels.
void AppendSeriesName(const MetricFamily& f, const std::vector<size_t>& order, const Sample& s,
                      std::string_view suffix, const std::string* le, std::string* out) {
  *out += f.name;
  *out += suffix;
  if (order.empty() && le == nullptr) return;
  *out += '{';
  bool first = true;
  for (size_t i : order) {
    if (!first) *out += ',';
    first = false;
    *out += f.label_names[i];
    *out += "=\"";
    // A sample with fewer label values than names is written with empty values for the missing
    // ones.
    AppendEscapedLabelValue(i < s.label_values.size() ? std::string_view(s.label_values[i]) : std::string_view(), out);
    *out += '"';
  }
  if (le != nullptr) {
    // The le label always comes after the named labels, whatever its place in name order would be.
    if (!first) *out += ',';
    *out += "le=\"";
    *out += *le;
    *out += '"';
  }
  *out += '}';
}

std::string_view TypeName(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

}  // namespace

void SortSamples(MetricFamily* family) {
  const std::vector<size_t> order = NameOrder(*family);
  std::stable_sort(family->samples.begin(), family->samples.end(), [&](const Sample& a, const Sample& b) {
    for (size_t i : order) {
      // Indexes each label value directly, so every sample must carry as many values as the family
      // has names; stable sorting keeps samples with equal labels adjacent in their collection
      // order.
      const int c = a.label_values[i].compare(b.label_values[i]);
      if (c != 0) return c < 0;
    }
    return false;
  });
}

std::string WriteText(const std::vector<MetricFamily>& families) {
  std::string out;
  for (const MetricFamily& f : families) {
    // A family with no samples writes nothing, not even its HELP and TYPE lines.
    if (f.samples.empty()) continue;
    const std::vector<size_t> order = NameOrder(f);
    out += "# HELP ";
    out += f.name;
    out += ' ';
    AppendEscapedHelp(f.help, &out);
    out += "\n# TYPE ";
    out += f.name;
    out += ' ';
    out += TypeName(f.type);
    out += '\n';
    for (const Sample& s : f.samples) {
      if (f.type != MetricType::kHistogram) {
        AppendSeriesName(f, order, s, "", nullptr, &out);
        out += ' ';
        out += FormatFloat(s.value);
        out += '\n';
        continue;
      }
      // One line per finite bound and then the +Inf line, but never more lines than the sample has
      // counts.
      for (size_t b = 0; b <= f.buckets.size() && b < s.cumulative.size(); b++) {
        const std::string le = b < f.buckets.size() ? FormatFloat(f.buckets[b]) : "+Inf";
        AppendSeriesName(f, order, s, "_bucket", &le, &out);
        out += ' ';
        out += std::to_string(s.cumulative[b]);
        out += '\n';
      }
      AppendSeriesName(f, order, s, "_sum", nullptr, &out);
      out += ' ';
      out += FormatFloat(s.sum);
      out += '\n';
      AppendSeriesName(f, order, s, "_count", nullptr, &out);
      out += ' ';
      // The _count line is the last cumulative count, the +Inf bucket; a sample without counts
      // shows 0.
      out += std::to_string(s.cumulative.empty() ? 0 : s.cumulative.back());
      out += '\n';
    }
  }
  return out;
}

}  // namespace brindlow::front::prometheus
