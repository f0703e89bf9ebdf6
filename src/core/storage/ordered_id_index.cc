/*
 * Maintains a btree set of IDs for membership tests and for visiting them in ascending order.
 */
#include "core/storage/internal/ordered_id_index.h"

namespace brindlow::core {

using ordered_internal::Key;

void OrderedIDIndex::Upsert(std::string_view id) {
  auto it = tree_.lower_bound(Key(id));
  if (it != tree_.end() && *it == id) return;
  // The position lower_bound found also serves as the insertion hint, so the new ID is placed
  // without a second search.
  tree_.insert(it, std::string(id));
}

void OrderedIDIndex::Delete(std::string_view id) { tree_.erase(Key(id)); }

bool OrderedIDIndex::Contains(std::string_view id) const { return tree_.contains(Key(id)); }

void OrderedIDIndex::Range(absl::FunctionRef<bool(std::string_view id)> fn) const {
  for (const std::string& id : tree_) {
    if (!fn(id)) return;
  }
}

}  // namespace brindlow::core
