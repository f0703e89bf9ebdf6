#include "core/storage/memory_vector_store.h"

#include <cassert>
#include <mutex>

#include "vector/distance.h"

namespace brindlow::core {

using ordered_internal::Key;

SharedValues32 MemoryVectorStore::FindLocked(std::string_view id) const {
  auto it = vectors_.find(Key(id));
  return it == vectors_.end() ? nullptr : it->second;
}

Error MemoryVectorStore::UpsertVector(const index::Vector& v) { return UpsertVectors(std::span(&v, 1)); }

Error MemoryVectorStore::UpsertVectors(std::span<const index::Vector> vectors) {
  if (vectors.empty()) return {};
  // Narrow outside the lock; only pointers change hands under it.
  std::vector<SharedValues32> lists;
  lists.reserve(vectors.size());
  for (const index::Vector& v : vectors) {
    lists.push_back(std::make_shared<const std::vector<float>>(vector::ToFloat32(v.values)));
  }
  {
    std::unique_lock lock(mu_);
    for (size_t i = 0; i < vectors.size(); i++) {
      const std::string& id = vectors[i].id;
      ordered_.Upsert(id, lists[i]);
      // The replaced list, if any, goes back into lists[i] and is released
      // after the lock.
      std::swap(vectors_[id], lists[i]);
    }
    assert(ordered_.Size() == vectors_.size());
  }
  return {};
}

Result<index::Vector> MemoryVectorStore::GetVector(std::string_view id) const {
  SharedValues32 values;
  {
    std::shared_lock lock(mu_);
    values = FindLocked(id);
  }
  if (!values) return index::ErrVectorNotFound;
  return index::Vector{std::string(id), vector::ToFloat64(*values), {}};
}

Result<SharedValues32> MemoryVectorStore::GetVectorReadOnly32(std::string_view id) const {
  std::shared_lock lock(mu_);
  SharedValues32 values = FindLocked(id);
  if (!values) return index::ErrVectorNotFound;
  return values;
}

Error MemoryVectorStore::DeleteVector(std::string_view id) {
  SharedValues32 released;  // declared first: freed after the lock is dropped
  std::unique_lock lock(mu_);
  auto it = vectors_.find(Key(id));
  if (it == vectors_.end()) return index::ErrVectorNotFound;
  released = std::move(it->second);
  vectors_.erase(it);
  ordered_.Delete(id);
  return {};
}

std::vector<std::pair<std::string, SharedValues32>> MemoryVectorStore::OrderedEntries() const {
  std::vector<std::pair<std::string, SharedValues32>> entries;
  std::shared_lock lock(mu_);
  entries.reserve(ordered_.Size());
  ordered_.Range([&](std::string_view id, const SharedValues32& values) {
    entries.emplace_back(id, values);
    return true;
  });
  return entries;
}

std::vector<index::Vector> MemoryVectorStore::ListVectors() const {
  // Take references under the lock and widen after it: the lists are immutable.
  std::vector<std::pair<std::string, SharedValues32>> entries = OrderedEntries();
  std::vector<index::Vector> out;
  out.reserve(entries.size());
  for (auto& [id, values] : entries) out.push_back(index::Vector{std::move(id), vector::ToFloat64(*values), {}});
  return out;
}

Error MemoryVectorStore::RangeVectorsByID32(Vector32Visitor fn) const {
  for (const auto& [id, values] : OrderedEntries()) {
    if (!fn(id, *values)) break;
  }
  return {};
}

Result<int64_t> MemoryVectorStore::VectorCount() const {
  std::shared_lock lock(mu_);
  return static_cast<int64_t>(vectors_.size());
}

Error MemoryVectorStore::RangeVectors32(Vector32Visitor fn) const { return RangeVectors32From(0, fn); }

Error MemoryVectorStore::RangeVectors32From(uint64_t n, Vector32Visitor fn) const {
  std::shared_lock lock(mu_);
  uint64_t skipped = 0;
  ordered_.Range([&](std::string_view id, const SharedValues32& values) {
    if (skipped < n) {
      skipped++;
      return true;
    }
    return fn(id, *values);
  });
  return {};
}

Error MemoryVectorStore::RangeVectorIDs(VectorIDVisitor fn) const {
  std::shared_lock lock(mu_);
  ordered_.Range([&](std::string_view id, const SharedValues32&) { return fn(id); });
  return {};
}

Result<std::vector<std::string>> MemoryVectorStore::PageVectorIDs(std::string_view after_id, int limit) const {
  std::shared_lock lock(mu_);
  return ordered_.PageAfter(after_id, limit);
}

}  // namespace brindlow::core
