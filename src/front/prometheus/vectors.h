// Counter and histogram vectors: one series per combination of label
// values, created on first use and kept for the vector's life.
//
// A request finds its series with one hash lookup under a shared lock and
// updates atomics, without allocating once the series exists. A scrape
// copies the series' values under the same shared lock and formats them
// after releasing it, so scrapes never hold up requests for longer than a
// copy. Label values that are not valid UTF-8 are stored with each invalid
// byte replaced by U+FFFD.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include "front/prometheus/registry.h"

namespace brindlow::front::prometheus {

// The default histogram buckets, in seconds.
inline const std::vector<double> kDefaultBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

namespace internal {

// Label values to series, with lookups by views of the values.
template <typename S>
class SeriesMap {
 public:
  using Key = std::vector<std::string>;
  using View = std::span<const std::string_view>;

  template <typename Make>
  S* Get(View values, const Make& make);
  // Calls f(values, series) for every series under the shared lock.
  template <typename F>
  void ForEach(const F& f) const {
    std::shared_lock lock(mu_);
    for (const auto& [k, s] : map_) f(k, *s);
  }
  size_t size() const {
    std::shared_lock lock(mu_);
    return map_.size();
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(View v) const;
    size_t operator()(const Key& k) const;
  };
  struct Eq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                        [](const auto& x, const auto& y) { return std::string_view(x) == std::string_view(y); });
    }
  };

  mutable std::shared_mutex mu_;
  absl::flat_hash_map<Key, std::unique_ptr<S>, Hash, Eq> map_;
};

// Fills *valid with the values made valid UTF-8 when any is not; false when
// all are valid already.
bool ValidLabelValues(std::span<const std::string_view> values, std::vector<std::string>* valid);

template <typename Range>
size_t HashLabelValues(const Range& values) {
  size_t h = values.size();
  for (const auto& v : values) h = absl::Hash<std::pair<size_t, std::string_view>>{}({h, std::string_view(v)});
  return h;
}

}  // namespace internal

class CounterVec : public Collector {
 public:
  class Series {
   public:
    void Inc() { value_.fetch_add(1, std::memory_order_relaxed); }
    // Counters only go up: a negative or NaN delta is ignored.
    void Add(double delta);
    double Value() const;

   private:
    std::atomic<uint64_t> value_{0};      // whole increments
    std::atomic<double> fraction_{0};     // the rest of Add
  };

  // Errors: an invalid name or label name.
  static Result<std::shared_ptr<CounterVec>> New(std::string name, std::string help,
                                                 std::vector<std::string> label_names);

  // The series of the label values, in the order of the label names;
  // nullptr when their count differs.
  Series* WithLabelValues(std::initializer_list<std::string_view> values);
  size_t SeriesCount() const { return series_.size(); }

  std::vector<Desc> Describe() const override { return {desc_}; }
  Error Collect(MetricSink& sink) override;

 private:
  explicit CounterVec(Desc d) : desc_(std::move(d)) {}
  Desc desc_;
  internal::SeriesMap<Series> series_;
};

class HistogramVec : public Collector {
 public:
  class Series {
   public:
    explicit Series(const std::vector<double>* bounds);
    void Observe(double v);

   private:
    friend class HistogramVec;
    const std::vector<double>* bounds_;
    std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, the last one +Inf
    std::atomic<double> sum_{0};
  };

  // Errors: an invalid name or label name ("le" included), or buckets that
  // are not finite and strictly ascending.
  static Result<std::shared_ptr<HistogramVec>> New(std::string name, std::string help,
                                                   std::vector<std::string> label_names,
                                                   std::vector<double> buckets = kDefaultBuckets);

  Series* WithLabelValues(std::initializer_list<std::string_view> values);
  size_t SeriesCount() const { return series_.size(); }

  std::vector<Desc> Describe() const override { return {desc_}; }
  Error Collect(MetricSink& sink) override;

 private:
  explicit HistogramVec(Desc d) : desc_(std::move(d)) {}
  Desc desc_;
  internal::SeriesMap<Series> series_;
};

// Template definitions.

template <typename S>
size_t internal::SeriesMap<S>::Hash::operator()(View v) const {
  return HashLabelValues(v);
}

template <typename S>
size_t internal::SeriesMap<S>::Hash::operator()(const Key& k) const {
  return HashLabelValues(k);
}

template <typename S>
template <typename Make>
S* internal::SeriesMap<S>::Get(View values, const Make& make) {
  {
    std::shared_lock lock(mu_);
    auto it = map_.find(values);
    if (it != map_.end()) return it->second.get();
  }
  Key key(values.begin(), values.end());
  std::unique_ptr<S> fresh = make();
  std::unique_lock lock(mu_);
  auto [it, inserted] = map_.try_emplace(std::move(key), nullptr);
  if (inserted) it->second = std::move(fresh);
  return it->second.get();
}

}  // namespace brindlow::front::prometheus
