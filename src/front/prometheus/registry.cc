/*
 * Validates family descriptions, collects samples into described families, and keeps the
 * collectors a registry gathers from. Register checks all of a collector's descriptions against
 * each other and against the families already registered before storing any of them. Gather runs
 * each collector against fresh families built from its stored descriptions, drops families left
 * empty, sorts families by name and samples by labels, and then rejects duplicate series. The
 * mutex guards only the entry list.
 */
#include "front/prometheus/registry.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/json_reader.h"

namespace brindlow::front::prometheus {

namespace {

bool NameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool NameChar(char c) { return NameStart(c) || (c >= '0' && c <= '9'); }

bool ValidMetricName(std::string_view n) {
  // A metric name may start with ":" while a label name may not, and neither may start with a
  // digit.
  if (n.empty() || !(NameStart(n[0]) || n[0] == ':')) return false;
  return std::all_of(n.begin(), n.end(), [](char c) { return NameChar(c) || c == ':'; });
}

bool ValidLabelName(std::string_view n) {
  if (n.empty() || !NameStart(n[0]) || n.substr(0, 2) == "__") return false;
  return std::all_of(n.begin(), n.end(), NameChar);
}

Error Invalid(const std::string& text) { return Error::New(ErrorCode::kInvalidArgument, text); }

}  // namespace

Error ValidateDesc(const Desc& d) {
  if (!ValidMetricName(d.name)) return Invalid("prometheus: invalid metric name \"" + d.name + "\"");
  std::set<std::string> seen;
  for (const std::string& l : d.label_names) {
    if (!ValidLabelName(l)) return Invalid("prometheus: " + d.name + ": invalid label name \"" + l + "\"");
    if (!seen.insert(l).second) return Invalid("prometheus: " + d.name + ": duplicate label name \"" + l + "\"");
    // The le label is refused on histograms because the text writer appends its own le label to
    // each bucket line.
    if (d.type == MetricType::kHistogram && l == "le") {
      return Invalid("prometheus: " + d.name + ": \"le\" is reserved in histograms");
    }
  }
  if (d.type != MetricType::kHistogram) {
    if (!d.buckets.empty()) return Invalid("prometheus: " + d.name + ": buckets on a metric that is not a histogram");
    return Error();
  }
  for (size_t i = 0; i < d.buckets.size(); i++) {
    if (!std::isfinite(d.buckets[i]) || (i > 0 && d.buckets[i] <= d.buckets[i - 1])) {
      return Invalid("prometheus: " + d.name + ": buckets must be finite and strictly ascending");
    }
  }
  return Error();
}

Error MetricSink::Add(const Desc& d, Sample s) {
  // Families are found by name in this collector's list, so a Desc built anew with the same name
  // matches; its type and the label count must then agree.
  auto it = std::find_if(families_->begin(), families_->end(), [&](const MetricFamily& f) { return f.name == d.name; });
  if (it == families_->end()) return Invalid("prometheus: collected metric \"" + d.name + "\" was not described");
  if (it->type != d.type) return Invalid("prometheus: collected metric \"" + d.name + "\" has another type");
  if (s.label_values.size() != it->label_names.size()) {
    return Invalid("prometheus: collected metric \"" + d.name + "\" has " + std::to_string(s.label_values.size()) +
                   " label values, want " + std::to_string(it->label_names.size()));
  }
  // A histogram needs one count per bound plus +Inf, with counts that never decrease: bounds {0.1,
  // 1} need three counts, such as {2, 5, 5}.
  if (d.type == MetricType::kHistogram &&
      (s.cumulative.size() != it->buckets.size() + 1 || !std::is_sorted(s.cumulative.begin(), s.cumulative.end()))) {
    return Invalid("prometheus: collected histogram \"" + d.name + "\" has bucket counts that do not fit");
  }
  // Label values become valid UTF-8 before duplicates are looked for, so
  // two values the text would show alike are one series or an error.
  for (std::string& v : s.label_values) {
    std::string valid;
    if (ReplaceInvalidUTF8(v, &valid)) v = std::move(valid);
  }
  it->samples.push_back(std::move(s));
  return Error();
}

Error Registry::Register(std::shared_ptr<Collector> c) {
  // Describe runs before the lock is taken; on any error nothing is stored, since the entry is
  // appended only at the end.
  std::vector<Desc> descs = c->Describe();
  std::lock_guard lock(mu_);
  std::set<std::string> names;
  for (const Entry& e : entries_) {
    for (const Desc& d : e.descs) names.insert(d.name);
  }
  for (const Desc& d : descs) {
    if (Error err = ValidateDesc(d); !err.ok()) return err;
    // The one set also catches a name repeated within this collector's own descriptions.
    if (!names.insert(d.name).second) {
      return Error::New(ErrorCode::kAlreadyExists, "prometheus: metric \"" + d.name + "\" is already registered");
    }
  }
  entries_.push_back(Entry{std::move(c), std::move(descs)});
  return Error();
}

Result<std::vector<MetricFamily>> Registry::Gather() const {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    // The entries are copied under the lock and collected outside it, so a slow Collect does not
    // block Register, and the copied shared pointers keep collectors alive during the scrape.
    entries = entries_;
  }
  std::vector<MetricFamily> all;
  for (const Entry& e : entries) {
    std::vector<MetricFamily> mine;
    for (const Desc& d : e.descs) {
      mine.push_back(MetricFamily{d.name, d.help, d.type, d.label_names, d.buckets, {}});
    }
    MetricSink sink(&mine);
    if (Error err = e.collector->Collect(sink); !err.ok()) return err;
    for (MetricFamily& f : mine) {
      if (!f.samples.empty()) all.push_back(std::move(f));
    }
  }
  std::sort(all.begin(), all.end(), [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  for (MetricFamily& f : all) {
    SortSamples(&f);
    // SortSamples puts equal label values next to each other, so comparing neighbors finds any
    // duplicate.
    for (size_t i = 1; i < f.samples.size(); i++) {
      if (f.samples[i].label_values == f.samples[i - 1].label_values) {
        return Invalid("prometheus: collected metric \"" + f.name +
                       "\" was collected before with the same label values");
      }
    }
  }
  return all;
}

}  // namespace brindlow::front::prometheus
