// The distance heaps and candidate selection of the graph search.
//
// Both heaps are plain binary heaps over an array that compare distances
// only, never slots; the exact sift rules below fix which of several equal
// distances surfaces first, so results with ties are the same on every
// platform (std::priority_queue leaves that order to the library).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace brindlow::ann {

// A slot number and its distance.
struct DistancePair {
  int32_t id = 0;
  double distance = 0;
};

// Before(a, b): a belongs nearer the top than b (strictly).
template <typename Before>
class DistHeap {
 public:
  void Push(DistancePair p) {
    items_.push_back(p);
    size_t i = items_.size() - 1;
    while (i > 0) {
      const size_t parent = (i - 1) / 2;
      if (!Before{}(items_[i], items_[parent])) break;
      std::swap(items_[i], items_[parent]);
      i = parent;
    }
  }

  DistancePair Pop() {
    const size_t last = items_.size() - 1;
    std::swap(items_[0], items_[last]);
    Down(0, last);
    DistancePair top = items_.back();
    items_.pop_back();
    return top;
  }

  // Overwrites the top and restores the heap over all positions.
  void ReplaceTop(DistancePair p) {
    items_[0] = p;
    Down(0, items_.size());
  }

  const DistancePair& Peek() const { return items_[0]; }
  // Position i of the heap's array: 0 is the top, 1 and 2 its children.
  const DistancePair& At(size_t i) const { return items_[i]; }
  size_t Len() const { return items_.size(); }
  bool Empty() const { return items_.empty(); }
  void Clear() { items_.clear(); }
  size_t Capacity() const { return items_.capacity(); }
  // Keeps the storage unless it is smaller than n.
  void Reserve(size_t n) {
    if (items_.capacity() < n) {
      std::vector<DistancePair> fresh;
      fresh.reserve(n);
      items_.swap(fresh);
    }
    items_.clear();
  }

 private:
  // Moves position i down within the first n positions.
  void Down(size_t i, size_t n) {
    for (;;) {
      const size_t left = 2 * i + 1;
      if (left >= n) return;
      size_t child = left;
      const size_t right = left + 1;
      if (right < n && Before{}(items_[right], items_[left])) child = right;
      if (!Before{}(items_[child], items_[i])) return;
      std::swap(items_[i], items_[child]);
      i = child;
    }
  }

  std::vector<DistancePair> items_;
};

struct SmallerDistance {
  bool operator()(const DistancePair& a, const DistancePair& b) const { return a.distance < b.distance; }
};
struct LargerDistance {
  bool operator()(const DistancePair& a, const DistancePair& b) const { return a.distance > b.distance; }
};

// Smallest distance on top.
using MinDistHeap = DistHeap<SmallerDistance>;
// Largest distance on top.
using MaxDistHeap = DistHeap<LargerDistance>;

// Moves the limit nearest pairs, in ascending distance, to the front by
// repeated selection; among equal distances the earliest wins. The order of
// the rest is unspecified. limit must not exceed pairs.size().
inline void SelectNearest(std::span<DistancePair> pairs, size_t limit) {
  for (size_t i = 0; i < limit; ++i) {
    size_t best = i;
    for (size_t j = i + 1; j < pairs.size(); ++j) {
      if (pairs[j].distance < pairs[best].distance) best = j;
    }
    if (best != i) std::swap(pairs[i], pairs[best]);
  }
}

// SelectNearest's result, the same pairs in the same places (the rest
// included), without its limit x n scan: a search selects a few hundred of
// thousands of candidates. A heap of elements ordered by (distance, current
// place) gives each step the pair the scan would take, and replays the swap
// that moves the pair from the step's place to where the taken one was.
// Small inputs, and inputs with a NaN distance (no order to keep a heap
// by), take the scan itself. Keeps its buffers between calls.
class NearestSelector {
 public:
  void Select(std::span<DistancePair> pairs, size_t limit) {
    const size_t n = pairs.size();
    if (limit == 0) return;
    if (n <= kScanMax || limit <= 2 || HasNaN(pairs)) {
      SelectNearest(pairs, limit);
      return;
    }
    original_.assign(pairs.begin(), pairs.end());
    heap_.resize(n);
    where_.resize(n);
    place_.resize(n);
    at_.resize(n);
    for (uint32_t e = 0; e < n; ++e) heap_[e] = where_[e] = place_[e] = at_[e] = e;
    for (size_t i = n / 2; i > 0; --i) SiftDown(i - 1);
    for (uint32_t i = 0; i < limit; ++i) {
      const uint32_t taken = heap_[0];
      RemoveTop();
      const uint32_t from = place_[taken];
      if (from == i) continue;
      const uint32_t moved = at_[i];
      at_[i] = taken;
      place_[taken] = i;
      at_[from] = moved;
      place_[moved] = from;
      SiftDown(where_[moved]);  // its place only grew
    }
    for (size_t p = 0; p < n; ++p) pairs[p] = original_[at_[p]];
  }

 private:
  // Below this many pairs the scan is as quick.
  static constexpr size_t kScanMax = 64;

  static bool HasNaN(std::span<const DistancePair> pairs) {
    for (const DistancePair& p : pairs) {
      if (std::isnan(p.distance)) return true;
    }
    return false;
  }
  bool Before(uint32_t a, uint32_t b) const {
    const double da = original_[a].distance, db = original_[b].distance;
    return da < db || (da == db && place_[a] < place_[b]);
  }
  void Put(size_t i, uint32_t e) {
    heap_[i] = e;
    where_[e] = static_cast<uint32_t>(i);
  }
  void SiftDown(size_t i) {
    const size_t n = heap_.size();
    const uint32_t e = heap_[i];
    for (;;) {
      size_t child = 2 * i + 1;
      if (child >= n) break;
      if (child + 1 < n && Before(heap_[child + 1], heap_[child])) ++child;
      if (!Before(heap_[child], e)) break;
      Put(i, heap_[child]);
      i = child;
    }
    Put(i, e);
  }
  void RemoveTop() {
    const uint32_t last = heap_.back();
    heap_.pop_back();
    if (heap_.empty()) return;
    Put(0, last);
    SiftDown(0);
  }

  std::vector<DistancePair> original_;
  std::vector<uint32_t> heap_;   // elements (indexes into original_)
  std::vector<uint32_t> where_;  // each element's index in heap_
  std::vector<uint32_t> place_;  // each element's place in pairs
  std::vector<uint32_t> at_;     // the element at each place
};

// The entry-point draws: a small generator of our own (SplitMix64) so the
// same seed gives the same graph on every platform and standard library.
class SeededRandom {
 public:
  explicit SeededRandom(int64_t seed = 0) : state_(static_cast<uint64_t>(seed)) {}

  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // Uniform in [0, n), n > 0, without modulo bias.
  uint32_t Uniform(uint32_t n) {
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    uint64_t x;
    do {
      x = Next();
    } while (x >= limit);
    return static_cast<uint32_t>(x % n);
  }

 private:
  uint64_t state_;
};

}  // namespace brindlow::ann
