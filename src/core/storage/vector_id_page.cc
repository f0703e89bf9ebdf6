#include "core/storage/vector_id_page.h"

#include <algorithm>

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
  std::sort(heap.begin(), heap.end());
  return heap;
}

}  // namespace brindlow::core
