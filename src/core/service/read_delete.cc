// Get, list, pages and delete.
#include <algorithm>
#include <climits>

#include "absl/strings/ascii.h"
#include "core/service/service.h"

namespace brindlow::core {

namespace {

bool IsBlank(std::string_view s) { return absl::StripAsciiWhitespace(absl::string_view(s.data(), s.size())).empty(); }

}  // namespace

Result<index::Vector> Service::GetVector(const std::string& id) {
  if (IsBlank(id)) return ErrInvalidID;
  return vectorStore_->GetVector(id);
}

std::vector<index::Vector> Service::ListVectors() {
  std::vector<index::Vector> all = vectorStore_->ListVectors();
  auto byID = [](const index::Vector& a, const index::Vector& b) { return a.ID < b.ID; };
  if (!std::is_sorted(all.begin(), all.end(), byID)) std::sort(all.begin(), all.end(), byID);
  return all;
}

std::vector<std::string> selectPageIDsFromRange(std::string_view afterID, int64_t limit,
                                                const std::function<void(VectorIDVisitor)>& rangeIDs) {
  std::vector<std::string> heap;  // max-heap: the largest kept ID at the front
  if (limit <= 0) return heap;
  const size_t cap = static_cast<size_t>(limit);
  rangeIDs([&](std::string_view id) {
    if (!afterID.empty() && id <= afterID) return true;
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

void Service::rangeVectorIDs(VectorIDVisitor fn) const {
  if (auto* ranger = dynamic_cast<VectorIDRanger*>(vectorStore_.get())) {
    ranger->RangeVectorIDs(fn);
    return;
  }
  for (const index::Vector& v : vectorStore_->ListVectors()) {
    if (!fn(v.ID)) return;
  }
}

std::vector<std::string> Service::selectVectorPageIDs(std::string_view afterID, int64_t limit) const {
  if (limit <= 0) return {};
  if (auto* pager = dynamic_cast<VectorIDPager*>(vectorStore_.get())) {
    return pager->PageVectorIDs(afterID, static_cast<int>(std::min<int64_t>(limit, INT_MAX)));
  }
  return selectPageIDsFromRange(afterID, limit, [this](VectorIDVisitor fn) { rangeVectorIDs(fn); });
}

ListVectorsPage Service::ListVectorsPage(const ListVectorsOptions& opts) {
  core::ListVectorsPage page;
  if (opts.Limit <= 0) return page;
  const int64_t limit = std::min<int64_t>(opts.Limit, INT_MAX - 1);
  std::vector<std::string> ids = selectVectorPageIDs(opts.AfterID, limit + 1);
  const size_t count = std::min<size_t>(ids.size(), static_cast<size_t>(limit));
  page.Vectors.reserve(count);
  for (size_t i = 0; i < count; i++) {
    if (opts.IDsOnly) {
      page.Vectors.push_back(index::Vector{ids[i], {}, {}});
      continue;
    }
    // A vector deleted since its ID was selected is left out.
    auto v = vectorStore_->GetVector(ids[i]);
    if (v.ok()) page.Vectors.push_back(std::move(*v));
  }
  // The cursor is the last selected ID, not the last vector read: a page
  // whose vectors were all deleted meanwhile must not end the listing.
  if (ids.size() > count && count > 0) page.NextCursor = ids[count - 1];
  return page;
}

Error Service::DeleteVector(const std::string& id) {
  if (IsBlank(id)) return ErrInvalidID;
  std::lock_guard lock(persistMu_);

  auto stored = vectorStore_->GetVector(id);
  if (!stored.ok()) return stored.error();
  const index::Vector& v = *stored;

  if (Error err = index_->DeleteVector(id); !err.ok()) return err;
  if (Error err = vectorStore_->DeleteVector(id); !err.ok()) {
    (void)index_->AddVector(v);
    return err;
  }
  auto internal = assignID(id);
  if (!internal.ok()) {
    (void)vectorStore_->UpsertVector(v);
    (void)index_->AddVector(v);
    return internal.error();
  }
  deleteANNVector(*internal);
  // Per-metric indexes drop the internal ID here once they exist.

  // Undoing the steps below puts the vector back into the ANN index under
  // its internal ID (the one it still has, or a fresh one once the mapping
  // is gone) rather than rebuilding the whole index.
  auto restore = [&]() {
    (void)vectorStore_->UpsertVector(v);
    (void)index_->AddVector(v);
    auto again = assignID(id);
    if (again.ok()) {
      (void)addANNVector(*again, v.Values);
    } else {
      rebuildANNLocked();
    }
  };
  if (Error err = removeID(id); !err.ok()) {
    restore();
    return err;
  }
  if (!usesPersistentVectorStore()) {
    if (Error err = appendWALBatch({walOp{"delete", id, {}, {}, {}}}); !err.ok()) {
      restore();
      return err;
    }
  }
  maybeCompactANNAfterDeleteLocked();
  // The ID's metadata and full-text entries are removed here once they exist.
  annCheckpointDirty_ = true;
  return maybeSnapshot();
}

}  // namespace brindlow::core
