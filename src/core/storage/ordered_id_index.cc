#include "core/storage/ordered_id_index.h"

#include <algorithm>

#include "absl/strings/string_view.h"

namespace brindlow::core {
namespace {

// Debian's abseil keeps its own string_view type for heterogeneous lookups.
absl::string_view Key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

}  // namespace

void OrderedIDIndex::Upsert(std::string_view id) {
  auto it = tree_.lower_bound(Key(id));
  if (it != tree_.end() && *it == id) return;
  tree_.insert(it, std::string(id));
}

void OrderedIDIndex::Delete(std::string_view id) { tree_.erase(Key(id)); }

bool OrderedIDIndex::Contains(std::string_view id) const { return tree_.contains(Key(id)); }

void OrderedIDIndex::Range(absl::FunctionRef<bool(std::string_view id)> fn) const {
  for (const std::string& id : tree_) {
    if (!fn(id)) return;
  }
}

std::vector<std::string> OrderedIDIndex::PageAfter(std::string_view afterID, int limit) const {
  std::vector<std::string> page;
  if (limit <= 0) return page;
  // Reserve no more than the set can fill: a huge limit must not allocate.
  page.reserve(std::min(static_cast<size_t>(limit), tree_.size()));
  // upper_bound skips afterID itself; an afterID that is not stored starts
  // the page at the next greater ID.
  auto it = afterID.empty() ? tree_.begin() : tree_.upper_bound(Key(afterID));
  for (; it != tree_.end() && page.size() < static_cast<size_t>(limit); ++it) page.push_back(*it);
  return page;
}

}  // namespace brindlow::core
