// A private registry of collectors and what it gathers at a scrape.
//
// A collector describes its families once, at registration, and hands over
// their current samples at every scrape; the registry refuses a family
// named twice, checks each sample against its description and sorts the
// result, so the exposition is always well formed.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "front/prometheus/exposition.h"

namespace brindlow::front::prometheus {

// The description of one family.
struct Desc {
  std::string name;
  std::string help;
  MetricType type = MetricType::kCounter;
  std::vector<std::string> label_names;
  std::vector<double> buckets;  // histograms only
};

// Checks names (metric [a-zA-Z_:][a-zA-Z0-9_:]*, label [a-zA-Z_][a-zA-Z0-9_]*
// and not starting with "__"), distinct label names, no "le" label on a
// histogram, and strictly ascending finite buckets.
Error ValidateDesc(const Desc& d);

// Where a collector puts its samples during one scrape.
class MetricSink {
 public:
  // A sample of a described family. Errors: a family this collector did
  // not describe, a sample of the wrong kind, or a label count that differs
  // from the description's.
  Error Add(const Desc& d, Sample s);

 private:
  friend class Registry;
  explicit MetricSink(std::vector<MetricFamily>* families) : families_(families) {}
  std::vector<MetricFamily>* families_;  // the collector's, in the order described
};

class Collector {
 public:
  virtual ~Collector() = default;
  // The families this collector sends, fixed for its life.
  virtual std::vector<Desc> Describe() const = 0;
  // Adds the current samples; an error fails the scrape.
  virtual Error Collect(MetricSink& sink) = 0;
};

class Registry {
 public:
  // Errors: an invalid description, or a family name already registered.
  Error Register(std::shared_ptr<Collector> c);
  // Every family with at least one sample, sorted by name, samples sorted
  // by label values. Errors: a collector's, or two samples of one family
  // with the same label values.
  Result<std::vector<MetricFamily>> Gather() const;

 private:
  struct Entry {
    std::shared_ptr<Collector> collector;
    std::vector<Desc> descs;
  };
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

}  // namespace brindlow::front::prometheus
