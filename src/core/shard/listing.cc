// Reads: routed gets, the whole listing and its pages, each vector listed
// only by the shard that owns it, with its metadata; and the deletion of
// the strays that those reads pass over.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "core/shard/sharded_service.h"
#include "index/vector_index.h"

namespace brindlow::core {
namespace {

void SortByID(std::vector<index::Vector>& vectors) {
  std::sort(vectors.begin(), vectors.end(),
            [](const index::Vector& a, const index::Vector& b) { return a.id < b.id; });
}

// IDs per page of a shard's own listing while its strays are looked for.
constexpr int64_t kStrayPage = 1024;

}  // namespace

Result<index::Vector> ShardedService::GetVector(const std::string& id) {
  if (shards_.empty()) return index::ErrVectorNotFound;
  return shards_[ShardForID(id)].service->GetVector(id);
}

std::vector<index::Vector> ShardedService::ListVectors() {
  std::vector<index::Vector> out;
  for (size_t i = 0; i < shards_.size(); i++) {
    for (index::Vector& v : shards_[i].service->ListVectors()) {
      if (static_cast<size_t>(ShardForID(v.id)) == i) out.push_back(std::move(v));
    }
  }
  SortByID(out);
  EnrichVectorMetadata(out);
  return out;
}

core::ListVectorsPage ShardedService::ListVectorsPage(const ListVectorsOptions& opts) {
  Result<core::ListVectorsPage> page = ListVectorsPageChecked(opts);
  if (!page.ok()) return {};
  return std::move(*page);
}

Result<core::ListVectorsPage> ShardedService::ListVectorsPageChecked(const ListVectorsOptions& opts) {
  if (opts.limit <= 0) return core::ListVectorsPage{};
  ListVectorsOptions ask = opts;
  ask.limit = opts.limit + 1;
  std::vector<core::ListVectorsPage> pages(shards_.size());
  Error err = ParallelShards([&](size_t i, VectorService& shard) -> Error {
    Result<core::ListVectorsPage> page = ReadVectorsPage(shard, ask);
    if (!page.ok()) return page.error();
    pages[i] = std::move(*page);
    return {};
  });
  if (!err.ok()) return err;

  // A shard that has more beyond its page has not shown what lies after
  // its last ID: past the smallest such ID another shard's entries would
  // skip the ones it has not shown yet. Its strays count here too, since
  // they use up its page.
  std::optional<std::string> bound;
  for (const core::ListVectorsPage& page : pages) {
    if (page.next_cursor.empty()) continue;
    const std::string& last = page.vectors.empty() ? page.next_cursor : page.vectors.back().id;
    if (!bound || last < *bound) bound = last;
  }
  std::vector<index::Vector> kept;
  for (size_t i = 0; i < pages.size(); i++) {
    for (index::Vector& v : pages[i].vectors) {
      if (static_cast<size_t>(ShardForID(v.id)) != i) continue;
      if (bound && v.id > *bound) continue;
      kept.push_back(std::move(v));
    }
  }
  SortByID(kept);
  const bool more = static_cast<int64_t>(kept.size()) > opts.limit || bound.has_value();
  if (static_cast<int64_t>(kept.size()) > opts.limit) kept.resize(static_cast<size_t>(opts.limit));
  if (!opts.ids_only) EnrichVectorMetadata(kept);
  core::ListVectorsPage out;
  if (more) out.next_cursor = kept.empty() ? *bound : kept.back().id;
  out.vectors = std::move(kept);
  return out;
}

Result<int64_t> ShardedService::DeleteStrays() {
  // Another holder may be the layout migrated from, still serving the
  // vectors that are strays here.
  for (size_t i = 0; i < shards_.size(); i++) {
    if (shards_[i].holders->layouts.load() > 1) {
      return WrapText(ErrShardHeldElsewhere, fmt::format("shard {} is still held by another layout", i));
    }
  }
  std::atomic<int64_t> deleted{0};
  Error err = ParallelShards([&](size_t i, VectorService& shard) -> Error {
    std::vector<std::string> strays;
    for (std::string after;;) {
      Result<core::ListVectorsPage> page = ReadVectorsPage(shard, {after, kStrayPage, /*ids_only=*/true});
      if (!page.ok()) return page.error();
      strays.clear();
      for (const index::Vector& v : page->vectors) {
        if (!Owns(i, v.id)) strays.push_back(v.id);
      }
      // Deleted after the page is read: the cursor is an ID, so the next
      // page starts where this one ended whatever it deleted.
      for (const std::string& id : strays) {
        Error gone = shard.DeleteVector(id);
        if (!gone.ok() && !gone.Is(index::ErrVectorNotFound)) return gone;
        if (gone.ok()) deleted.fetch_add(1);
      }
      if (page->next_cursor.empty() || page->next_cursor <= after) return {};
      after = std::move(page->next_cursor);
    }
  });
  if (!err.ok()) return err;
  return deleted.load();
}

void ShardedService::EnrichVectorMetadata(std::vector<index::Vector>& vectors) const {
  std::vector<std::vector<size_t>> groups(shards_.size());
  for (size_t p = 0; p < vectors.size(); p++) groups[ShardForID(vectors[p].id)].push_back(p);
  for (size_t i = 0; i < groups.size(); i++) {
    if (groups[i].empty()) continue;
    VectorService& shard = *shards_[i].service;
    const ServiceCapabilities caps = shard.Capabilities();
    if (caps.Has(ServiceCapability::kMetadataBatchRead)) {
      std::vector<std::string> ids;
      ids.reserve(groups[i].size());
      for (size_t p : groups[i]) ids.push_back(vectors[p].id);
      Result<std::map<std::string, std::map<std::string, std::string>>> md = shard.VectorMetadataBatch(ids);
      if (!md.ok()) continue;
      for (size_t p : groups[i]) {
        auto it = md->find(vectors[p].id);
        if (it != md->end()) vectors[p].metadata = std::move(it->second);
      }
    } else if (caps.Has(ServiceCapability::kMetadataRead)) {
      for (size_t p : groups[i]) {
        Result<std::map<std::string, std::string>> md = shard.VectorMetadata(vectors[p].id);
        if (md.ok()) vectors[p].metadata = std::move(*md);
      }
    }
  }
}

}  // namespace brindlow::core
