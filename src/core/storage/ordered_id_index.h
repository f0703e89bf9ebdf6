// OrderedIDIndex: the set of stored IDs in ascending byte-wise order (unsigned
// bytes, a proper prefix before its extensions), so that stores can list IDs
// in order and page through them without sorting for every request.
//
// Not thread-safe: the owning store's lock guards it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/functional/function_ref.h"

namespace brindlow::core {

class OrderedIDIndex {
 public:
  OrderedIDIndex() = default;

  // An index holding every key of a map keyed by ID.
  template <typename Map>
  static OrderedIDIndex FromMap(const Map& map) {
    OrderedIDIndex index;
    for (const auto& entry : map) index.tree_.insert(index.tree_.end(), std::string(entry.first));
    return index;
  }

  // Inserts the ID; a present ID changes nothing.
  void Upsert(std::string_view id);
  // Removes the ID if present.
  void Delete(std::string_view id);
  bool Contains(std::string_view id) const;

  // Visits every ID in ascending order until fn returns false.
  void Range(absl::FunctionRef<bool(std::string_view id)> fn) const;

  // Up to limit IDs strictly greater than afterID, ascending; every ID from
  // the smallest when afterID is empty. A limit of 0 or less gives nothing.
  std::vector<std::string> PageAfter(std::string_view afterID, int limit) const;

  size_t Size() const { return tree_.size(); }

 private:
  absl::btree_set<std::string> tree_;
};

}  // namespace brindlow::core
