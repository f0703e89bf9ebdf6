// Get, list and pages (the delete is in write_path.cc).
#include <algorithm>
#include <climits>

#include "base/strings.h"
#include "core/service/service.h"

namespace brindlow::core {

Result<index::Vector> Service::GetVector(const std::string& id) {
  if (IsAsciiBlank(id)) return ErrInvalidID;
  return vector_store_->GetVector(id);
}

std::vector<index::Vector> Service::ListVectors() {
  std::vector<index::Vector> all = vector_store_->ListVectors();
  auto by_id = [](const index::Vector& a, const index::Vector& b) { return a.id < b.id; };
  if (!std::is_sorted(all.begin(), all.end(), by_id)) std::sort(all.begin(), all.end(), by_id);
  return all;
}

namespace {

// A page of store's IDs after opts.after_id with their vectors. A vector
// deleted since its ID was selected is left out; one the store cannot read
// is the error when strict, else left out too.
Result<ListVectorsPage> ReadPage(const VectorStore& store, const ListVectorsOptions& opts, bool strict) {
  core::ListVectorsPage page;
  if (opts.limit <= 0) return page;
  const int64_t limit = std::min<int64_t>(opts.limit, INT_MAX - 1);
  Result<std::vector<std::string>> selected = SelectVectorPageIDs(store, opts.after_id, limit + 1);
  if (!selected.ok()) return selected.error();
  const std::vector<std::string>& ids = *selected;
  const size_t count = std::min<size_t>(ids.size(), static_cast<size_t>(limit));
  page.vectors.reserve(count);
  for (size_t i = 0; i < count; i++) {
    if (opts.ids_only) {
      page.vectors.push_back(index::Vector{ids[i], {}, {}});
      continue;
    }
    auto v = store.GetVector(ids[i]);
    if (v.ok()) {
      page.vectors.push_back(std::move(*v));
    } else if (strict && !v.error().Is(index::ErrVectorNotFound)) {
      return v.error();
    }
  }
  // The cursor is the last selected ID, not the last vector read: a page
  // whose vectors were all deleted meanwhile must not end the listing.
  if (ids.size() > count && count > 0) page.next_cursor = ids[count - 1];
  return page;
}

}  // namespace

ListVectorsPage Service::ListVectorsPage(const ListVectorsOptions& opts) {
  // A page carries no error: a store that cannot list its IDs lists none.
  Result<core::ListVectorsPage> page = ReadPage(*vector_store_, opts, /*strict=*/false);
  if (!page.ok()) return {};
  return std::move(*page);
}

Result<ListVectorsPage> Service::ListVectorsPageChecked(const ListVectorsOptions& opts) {
  // A vector the store cannot read fails the page: a copy reading pages
  // would otherwise pass over it unseen.
  return ReadPage(*vector_store_, opts, /*strict=*/true);
}

}  // namespace brindlow::core
