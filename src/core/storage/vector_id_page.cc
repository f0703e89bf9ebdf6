/*
 * Serves ID walks, counts and pages for any store. Each one uses the store's own range or page
 * operation when its capability says so, and otherwise falls back to ListVectors.
 * SelectVectorPageIDs joins them: without PageVectorIDs it feeds WalkVectorIDs into
 * SelectPageIDsFromRange and carries the walk's error out through a captured variable.
 */
#include "core/storage/vector_id_page.h"

#include <algorithm>
#include <climits>

namespace brindlow::core {

std::vector<std::string> SelectPageIDsFromRange(std::string_view after_id, int64_t limit,
                                                const std::function<void(VectorIDVisitor)>& range_ids) {
  std::vector<std::string> heap;  // max-heap: the largest kept ID at the front
  if (limit <= 0) return heap;
  const size_t cap = static_cast<size_t>(limit);
  range_ids([&](std::string_view id) {
    if (!after_id.empty() && id <= after_id) return true;
    if (heap.size() < cap) {
      heap.emplace_back(id);
      std::push_heap(heap.begin(), heap.end());
    } else if (id < heap.front()) {
      std::pop_heap(heap.begin(), heap.end());
      heap.back().assign(id);
      std::push_heap(heap.begin(), heap.end());
    }
    return true;
  });
  // The heap order is not ascending, so a full sort gives the page order.
  std::sort(heap.begin(), heap.end());
  return heap;
}

Error WalkVectorIDs(const VectorStore& store, VectorIDVisitor fn) {
  if (store.Capabilities().Has(StoreCapability::kRangeIDs)) return store.RangeVectorIDs(fn);
  for (const index::Vector& v : store.ListVectors()) {
    // A visitor returning false ends the walk with success, as a store's own RangeVectorIDs would.
    if (!fn(v.id)) return {};
  }
  return {};
}

Result<int64_t> CountVectorIDs(const VectorStore& store) {
  int64_t n = 0;
  // RangeVectorIDs is called without a capability check; VectorCount checks kRangeIDs first.
  Error err = store.RangeVectorIDs([&n](std::string_view) {
    n++;
    return true;
  });
  if (!err.ok()) return err;
  return n;
}

Result<std::vector<std::string>> SelectVectorPageIDs(const VectorStore& store, std::string_view after_id,
                                                     int64_t limit) {
  if (limit <= 0) return std::vector<std::string>();
  if (store.Capabilities().Has(StoreCapability::kPageIDs)) {
    // PageVectorIDs takes an int, so a larger limit is clamped to INT_MAX.
    return store.PageVectorIDs(after_id, static_cast<int>(std::min<int64_t>(limit, INT_MAX)));
  }
  Error walk_err;
  std::vector<std::string> ids =
      SelectPageIDsFromRange(after_id, limit, [&](VectorIDVisitor fn) { walk_err = WalkVectorIDs(store, fn); });
  if (!walk_err.ok()) return walk_err;
  return ids;
}

}  // namespace brindlow::core
