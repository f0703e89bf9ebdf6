// ID walks and pages of any store: its own when it offers them, else built
// from what every store has.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/storage/vector_store.h"

namespace brindlow::core {

// The limit smallest IDs above after_id (every ID when it is empty) that
// range_ids visits, ascending byte-wise. Keeps at most limit IDs in a max-heap;
// the visit is never stopped early. limit 0 or less: nothing, no visit.
std::vector<std::string> SelectPageIDsFromRange(std::string_view after_id, int64_t limit,
                                                const std::function<void(VectorIDVisitor)>& range_ids);

// The store's RangeVectorIDs when it offers one, else the IDs of its
// ListVectors in the listing's order; fn returning false ends the walk.
Error WalkVectorIDs(const VectorStore& store, VectorIDVisitor fn);

// How many IDs the store's RangeVectorIDs visits: a count that reads no
// vector.
Result<int64_t> CountVectorIDs(const VectorStore& store);

// Up to limit IDs after after_id, ascending: the store's PageVectorIDs when
// it offers one, else SelectPageIDsFromRange over WalkVectorIDs. limit 0 or
// less: nothing, and the store is not asked.
Result<std::vector<std::string>> SelectVectorPageIDs(const VectorStore& store, std::string_view after_id,
                                                     int64_t limit);

}  // namespace brindlow::core
