// OrderedIDIndex: the set of stored IDs in ascending byte-wise order (unsigned
// bytes, a proper prefix before its extensions), so that stores can list IDs
// in order and page through them without sorting for every request.
//
// OrderedIDMap<Value> is the same index carrying one value per ID, for a
// store that walks its contents in ID order and wants each entry's value
// without a second lookup.
//
// Neither is thread-safe: the owning store's lock guards them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/btree_set.h"
#include "absl/functional/function_ref.h"
#include "absl/strings/string_view.h"

namespace brindlow::core {

namespace ordered_internal {

// Debian's abseil keeps its own string_view type for heterogeneous lookups.
inline absl::string_view Key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

inline const std::string& KeyOf(const std::string& entry) { return entry; }
template <typename Value>
const std::string& KeyOf(const std::pair<const std::string, Value>& entry) {
  return entry.first;
}

// Up to limit keys of tree strictly greater than after_id (every key from the
// smallest when after_id is empty), ascending.
template <typename Tree>
std::vector<std::string> PageAfter(const Tree& tree, std::string_view after_id, int limit) {
  std::vector<std::string> page;
  if (limit <= 0) return page;
  // Reserve no more than the tree can fill: a huge limit must not allocate.
  page.reserve(std::min(static_cast<size_t>(limit), tree.size()));
  // upper_bound passes over after_id itself; an after_id that is not stored
  // starts the page at the next greater ID.
  auto it = after_id.empty() ? tree.begin() : tree.upper_bound(Key(after_id));
  for (; it != tree.end() && page.size() < static_cast<size_t>(limit); ++it) page.push_back(KeyOf(*it));
  return page;
}

}  // namespace ordered_internal

class OrderedIDIndex {
 public:
  OrderedIDIndex() = default;

  // An index holding every key of a map keyed by ID.
  template <typename Map>
  static OrderedIDIndex FromMap(const Map& map) {
    OrderedIDIndex index;
    for (const auto& entry : map) index.tree_.insert(std::string(entry.first));
    return index;
  }

  // Inserts the ID; a present ID changes nothing.
  void Upsert(std::string_view id);
  // Removes the ID if present.
  void Delete(std::string_view id);
  bool Contains(std::string_view id) const;

  // Visits every ID in ascending order until fn returns false.
  void Range(absl::FunctionRef<bool(std::string_view id)> fn) const;

  // Up to limit IDs strictly greater than after_id, ascending; every ID from
  // the smallest when after_id is empty. A limit of 0 or less gives nothing.
  std::vector<std::string> PageAfter(std::string_view after_id, int limit) const {
    return ordered_internal::PageAfter(tree_, after_id, limit);
  }

  size_t Size() const { return tree_.size(); }

 private:
  absl::btree_set<std::string> tree_;
};

template <typename Value>
class OrderedIDMap {
 public:
  // Inserts the ID with value, or replaces the value of a present ID.
  void Upsert(std::string_view id, Value value) {
    auto it = tree_.lower_bound(ordered_internal::Key(id));
    if (it != tree_.end() && it->first == id) {
      it->second = std::move(value);
    } else {
      tree_.emplace_hint(it, std::string(id), std::move(value));
    }
  }
  // Removes the ID if present.
  void Delete(std::string_view id) { tree_.erase(ordered_internal::Key(id)); }

  // Visits every entry in ascending ID order until fn returns false.
  template <typename Fn>
  void Range(Fn&& fn) const {
    for (const auto& [id, value] : tree_) {
      if (!fn(std::string_view(id), value)) return;
    }
  }

  // Range over the entries whose IDs sort strictly after after_id.
  template <typename Fn>
  void RangeAfter(std::string_view after_id, Fn&& fn) const {
    for (auto it = tree_.upper_bound(ordered_internal::Key(after_id)); it != tree_.end(); ++it) {
      if (!fn(std::string_view(it->first), it->second)) return;
    }
  }

  // As OrderedIDIndex::PageAfter.
  std::vector<std::string> PageAfter(std::string_view after_id, int limit) const {
    return ordered_internal::PageAfter(tree_, after_id, limit);
  }

  size_t Size() const { return tree_.size(); }

 private:
  absl::btree_map<std::string, Value> tree_;
};

}  // namespace brindlow::core
