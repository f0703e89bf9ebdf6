// Page selection over an unordered walk of IDs, for a store that can visit
// its IDs but cannot page them itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/storage/vector_store.h"

namespace brindlow::core {

// The limit smallest IDs above after_id (every ID when it is empty) that
// range_ids visits, ascending byte-wise. Keeps at most limit IDs in a max-heap;
// the visit is never stopped early. limit 0 or less: nothing, no visit.
std::vector<std::string> SelectPageIDsFromRange(std::string_view after_id, int64_t limit,
                                                const std::function<void(VectorIDVisitor)>& range_ids);

}  // namespace brindlow::core
