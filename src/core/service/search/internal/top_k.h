// TopKAccumulator: keeps the k best (smallest-distance) results of one query.
//
// A bounded max-heap, the worst kept result at the root. By default it
// orders by distance alone: once k results are held, a new one enters only
// when it is strictly closer than the root, so among equal distances at the
// boundary the result added first stays. With ties by ID it orders by
// (distance, ID), so the k kept are the first k of that order whatever the
// order of the adds. One accumulator serves one query on one thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/service/vector_service.h"

namespace brindlow::core {

class TopKAccumulator {
 public:
  enum class Ties { kAny, kByID };

  TopKAccumulator() = default;
  explicit TopKAccumulator(int64_t limit, Ties ties = Ties::kAny) : ties_by_id_(ties == Ties::kByID) {
    Reset(limit);
  }

  // Empties the accumulator and sets a new limit, keeping the storage. The
  // room made up front is bounded: k comes from the request, and a large
  // configured maximum must not let one request reserve a huge list.
  void Reset(int64_t limit) {
    limit_ = limit > 0 ? static_cast<size_t>(limit) : 0;
    items_.clear();
    items_.reserve(std::min<size_t>(limit_, kMaxReserve));
  }
  // Reset with a new order of ties.
  void Reset(int64_t limit, Ties ties) {
    ties_by_id_ = ties == Ties::kByID;
    Reset(limit);
  }

  // The largest kept distance once full: a candidate at this distance or
  // farther cannot enter. Infinity while there is room.
  double Bound() const { return items_.size() < limit_ ? INFINITY : items_.front().distance; }

  // Whether a result at distance d could enter (its ID aside); false for NaN.
  bool Admits(double d) const { return ties_by_id_ ? d <= Bound() : d < Bound(); }

  void Add(std::string id, double distance) {
    if (limit_ == 0) return;
    if (items_.size() < limit_) {
      items_.push_back(SearchResult{std::move(id), distance});
      SiftUp(items_.size() - 1);
      return;
    }
    const SearchResult& top = items_.front();
    if (distance < top.distance || (ties_by_id_ && distance == top.distance && id < top.id)) {
      ReplaceTop(SearchResult{std::move(id), distance});
    }
  }
  void Add(SearchResult r) { Add(std::move(r.id), r.distance); }

  // Puts r at the root and restores the heap downwards.
  void ReplaceTop(SearchResult r) {
    items_.front() = std::move(r);
    size_t i = 0;
    const size_t n = items_.size();
    for (;;) {
      size_t left = 2 * i + 1;
      if (left >= n) break;
      size_t child = left;
      size_t right = left + 1;
      if (right < n && Worse(items_[right], items_[left])) child = right;
      if (!Worse(items_[child], items_[i])) break;
      std::swap(items_[child], items_[i]);
      i = child;
    }
  }

  // Sorted by ascending distance, then ascending ID, each distance replaced
  // by its square root. Hands over the accumulator's storage.
  std::vector<SearchResult> Results() {
    std::vector<SearchResult> out = ResultsRaw();
    for (SearchResult& r : out) r.distance = std::sqrt(r.distance);
    return out;
  }

  // Sorted by ascending distance, then ascending ID; raw distances.
  std::vector<SearchResult> ResultsRaw() {
    std::sort(items_.begin(), items_.end(), [](const SearchResult& a, const SearchResult& b) {
      if (a.distance != b.distance) return a.distance < b.distance;
      return a.id < b.id;
    });
    return std::move(items_);
  }

  size_t size() const { return items_.size(); }
  size_t limit() const { return limit_; }

 private:
  void SiftUp(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!Worse(items_[i], items_[parent])) break;
      std::swap(items_[i], items_[parent]);
      i = parent;
    }
  }

  // a belongs nearer the root than b.
  bool Worse(const SearchResult& a, const SearchResult& b) const {
    if (a.distance > b.distance) return true;
    return ties_by_id_ && a.distance == b.distance && a.id > b.id;
  }

  static constexpr size_t kMaxReserve = 1024;

  bool ties_by_id_ = false;
  size_t limit_ = 0;
  std::vector<SearchResult> items_;
};

}  // namespace brindlow::core
