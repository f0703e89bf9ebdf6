// topKAccumulator: keeps the k best (smallest-distance) results of one query.
//
// A bounded max-heap on Distance alone, the largest kept distance at the
// root. Once k results are held, a new one enters only when it is strictly
// closer than the root, so among equal distances at the boundary the result
// added first stays. One accumulator serves one query on one thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/service/vector_service.h"

namespace brindlow::core {

class topKAccumulator {
 public:
  topKAccumulator() = default;
  explicit topKAccumulator(int64_t limit) { Reset(limit); }

  // Empties the accumulator and sets a new limit, keeping the storage. The
  // room made up front is bounded: k comes from the request, and a large
  // configured maximum must not let one request reserve a huge list.
  void Reset(int64_t limit) {
    limit_ = limit > 0 ? static_cast<size_t>(limit) : 0;
    items_.clear();
    items_.reserve(std::min<size_t>(limit_, kMaxReserve));
  }

  // The largest kept distance once full: a candidate at this distance or
  // farther cannot enter. Infinity while there is room.
  double Bound() const { return items_.size() < limit_ ? INFINITY : items_.front().Distance; }

  void Add(std::string id, double distance) {
    if (limit_ == 0) return;
    if (items_.size() < limit_) {
      items_.push_back(SearchResult{std::move(id), distance});
      siftUp(items_.size() - 1);
      return;
    }
    if (distance < items_.front().Distance) replaceTop(SearchResult{std::move(id), distance});
  }
  void Add(SearchResult r) { Add(std::move(r.ID), r.Distance); }

  // Puts r at the root and restores the heap downwards.
  void replaceTop(SearchResult r) {
    items_.front() = std::move(r);
    size_t i = 0;
    const size_t n = items_.size();
    for (;;) {
      size_t left = 2 * i + 1;
      if (left >= n) break;
      size_t child = left;
      size_t right = left + 1;
      if (right < n && items_[left].Distance < items_[right].Distance) child = right;
      if (!(items_[child].Distance > items_[i].Distance)) break;
      std::swap(items_[child], items_[i]);
      i = child;
    }
  }

  // Sorted by ascending distance (ties in no defined order), each distance
  // replaced by its square root. Hands over the accumulator's storage.
  std::vector<SearchResult> Results() {
    std::sort(items_.begin(), items_.end(),
              [](const SearchResult& a, const SearchResult& b) { return a.Distance < b.Distance; });
    for (SearchResult& r : items_) r.Distance = std::sqrt(r.Distance);
    return std::move(items_);
  }

  // Sorted by ascending distance, then ascending ID; raw distances.
  std::vector<SearchResult> ResultsRaw() {
    std::sort(items_.begin(), items_.end(), [](const SearchResult& a, const SearchResult& b) {
      if (a.Distance != b.Distance) return a.Distance < b.Distance;
      return a.ID < b.ID;
    });
    return std::move(items_);
  }

  size_t size() const { return items_.size(); }
  size_t limit() const { return limit_; }

 private:
  void siftUp(size_t i) {
    while (i > 0) {
      size_t parent = (i - 1) / 2;
      if (!(items_[i].Distance > items_[parent].Distance)) break;
      std::swap(items_[i], items_[parent]);
      i = parent;
    }
  }

  static constexpr size_t kMaxReserve = 1024;

  size_t limit_ = 0;
  std::vector<SearchResult> items_;
};

}  // namespace brindlow::core
