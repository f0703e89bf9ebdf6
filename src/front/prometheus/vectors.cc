/*
 * Counter and histogram vectors keep one series per label-value combination, found through a
 * SeriesMap and created on first use by a factory callback. Requests reach a series through
 * WithLabelValues and update its atomics directly. Collect copies every series into Sample values
 * inside ForEach, then hands them to the sink once the map's lock is released. Label values with
 * invalid UTF-8 are replaced before lookup, so a series is always keyed by valid text.
 */
#include "front/prometheus/vectors.h"

#include <algorithm>
#include <cmath>

#include "base/json_reader.h"

namespace brindlow::front::prometheus {

namespace {

// Adds d to a double atomic, which has no atomic add here. On a failed exchange cur is reloaded
// with the current value, and the sum is recomputed. The weak form may also fail spuriously, which
// the loop absorbs.
void AtomicAdd(std::atomic<double>& a, double d) {
  double cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, cur + d, std::memory_order_relaxed)) {
  }
}

// The series of values, made valid UTF-8 first when they are not.
template <typename S, typename Make>
S* Lookup(internal::SeriesMap<S>& map, const Desc& d, std::initializer_list<std::string_view> values,
          const Make& make) {
  // A count that differs from the label names yields nullptr rather than a series.
  if (values.size() != d.label_names.size()) return nullptr;
  std::span<const std::string_view> view(values.begin(), values.size());
  std::vector<std::string> valid;
  // The common all-valid case looks up the caller's views directly, with no copies.
  if (!internal::ValidLabelValues(view, &valid)) return map.Get(view, make);
  std::vector<std::string_view> fixed(valid.begin(), valid.end());
  return map.Get(fixed, make);
}

}  // namespace

// The copy into *valid is made lazily, at the first replaced value. Values before it are copied
// unchanged, and later ones are overwritten only when their own replacement happens.
bool internal::ValidLabelValues(std::span<const std::string_view> values, std::vector<std::string>* valid) {
  bool changed = false;
  for (size_t i = 0; i < values.size(); i++) {
    std::string fixed;
    if (!ReplaceInvalidUTF8(values[i], &fixed)) continue;
    if (!changed) valid->assign(values.begin(), values.end());
    changed = true;
    (*valid)[i] = std::move(fixed);
  }
  return changed;
}

void CounterVec::Series::Add(double delta) {
  // Written as a negation so that NaN, which fails every comparison, is rejected along with
  // negatives.
  if (!(delta >= 0)) return;
  // Whole deltas below 9e15 are exact integers in a double, so they go to the integer counter
  // without rounding drift. Add(3) adds 3 to value_, while Add(2.5) or an infinite delta goes to
  // fraction_.
  if (delta == std::floor(delta) && delta < 9e15) {
    value_.fetch_add(static_cast<uint64_t>(delta), std::memory_order_relaxed);
    return;
  }
  AtomicAdd(fraction_, delta);
}

double CounterVec::Series::Value() const {
  // The two atomics are read separately, so the sum need not reflect a single instant.
  return static_cast<double>(value_.load(std::memory_order_relaxed)) + fraction_.load(std::memory_order_relaxed);
}

Result<std::shared_ptr<CounterVec>> CounterVec::New(std::string name, std::string help,
                                                    std::vector<std::string> label_names) {
  Desc d{std::move(name), std::move(help), MetricType::kCounter, std::move(label_names), {}};
  if (Error err = ValidateDesc(d); !err.ok()) return err;
  return std::shared_ptr<CounterVec>(new CounterVec(std::move(d)));
}

CounterVec::Series* CounterVec::WithLabelValues(std::initializer_list<std::string_view> values) {
  return Lookup(series_, desc_, values, [] { return std::make_unique<Series>(); });
}

Error CounterVec::Collect(MetricSink& sink) {
  std::vector<Sample> samples;
  series_.ForEach([&](const std::vector<std::string>& values, const Series& s) {
    samples.push_back(Sample{values, s.Value(), {}, 0});
  });
  for (Sample& s : samples) {
    if (Error err = sink.Add(desc_, std::move(s)); !err.ok()) return err;
  }
  return Error();
}

HistogramVec::Series::Series(const std::vector<double>* bounds)
    : bounds_(bounds), counts_(new std::atomic<uint64_t>[bounds->size() + 1]) {
  for (size_t i = 0; i <= bounds->size(); i++) counts_[i].store(0, std::memory_order_relaxed);
}

void HistogramVec::Series::Observe(double v) {
  // The first bucket whose bound is at least v; NaN lands in +Inf.
  const size_t i = std::isnan(v) ? bounds_->size()
                                 : static_cast<size_t>(std::lower_bound(bounds_->begin(), bounds_->end(), v) -
                                                       bounds_->begin());
  // With the default bounds, v=0.01 lands at index 1 (bounds are inclusive) and v=20 lands at
  // index 11, the +Inf slot. The count and sum are updated separately, so a scrape can see one
  // without the other.
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AtomicAdd(sum_, v);
}

Result<std::shared_ptr<HistogramVec>> HistogramVec::New(std::string name, std::string help,
                                                        std::vector<std::string> label_names,
                                                        std::vector<double> buckets) {
  Desc d{std::move(name), std::move(help), MetricType::kHistogram, std::move(label_names), std::move(buckets)};
  if (Error err = ValidateDesc(d); !err.ok()) return err;
  return std::shared_ptr<HistogramVec>(new HistogramVec(std::move(d)));
}

HistogramVec::Series* HistogramVec::WithLabelValues(std::initializer_list<std::string_view> values) {
  // The factory runs only when the series is missing, and captures this to reach the bucket
  // bounds.
  return Lookup(series_, desc_, values, [this] { return std::make_unique<Series>(&desc_.buckets); });
}

Error HistogramVec::Collect(MetricSink& sink) {
  std::vector<Sample> samples;
  series_.ForEach([&](const std::vector<std::string>& values, const Series& s) {
    Sample out{values, 0, std::vector<uint64_t>(desc_.buckets.size() + 1), s.sum_.load(std::memory_order_relaxed)};
    // The +Inf count is the sum of the buckets read here, so _count and
    // the buckets always agree even while observations arrive.
    uint64_t running = 0;
    for (size_t i = 0; i <= desc_.buckets.size(); i++) {
      running += s.counts_[i].load(std::memory_order_relaxed);
      // Counts {2,0,3,1} give cumulative {2,2,5,6}.
      out.cumulative[i] = running;
    }
    samples.push_back(std::move(out));
  });
  // Sending stops at the first sink error, which is returned, and the remaining samples are
  // dropped.
  for (Sample& s : samples) {
    if (Error err = sink.Add(desc_, std::move(s)); !err.ok()) return err;
  }
  return Error();
}

}  // namespace brindlow::front::prometheus
