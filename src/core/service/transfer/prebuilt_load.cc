// Bulk load of an empty shard from another shard's export: the ID mappings
// out and in, the vectors stored without the approximate index, and the
// prebuilt graph published over them.
#include <algorithm>
#include <mutex>
#include <numeric>

#include "core/service/internal/write_path.h"
#include "core/service/transfer/internal/local_transfer.h"
#include "fmt/format.h"
#include "index/ann/format/snapshot.h"
#include "index/ann/graph/graph_index.h"
#include "index/ann/transfer/prebuilt_publish.h"

namespace brindlow::core {

bool LocalTransfer::CanApplyPrebuilt() const {
  return p_.store.persistent() &&
         p_.ann.Current()->Capabilities().Has(ann::AnnCapability::kPrebuiltPublish) &&
         p_.resolver.resolver().Capabilities().Has(ResolverCapability::kMerge);
}

Result<std::vector<IDMappingEntry>> LocalTransfer::ExportIDMappings(const std::vector<std::string>& ids) {
  if (!p_.resolver.resolver().Capabilities().Has(ResolverCapability::kCheckpoint)) return ErrMappingExportUnsupported;
  auto all = p_.resolver.resolver().SnapshotSorted();
  if (!all.ok()) return all.error();
  std::vector<IDMappingEntry> out;
  if (ids.empty()) {
    out.reserve(all->size());
    for (IDResolverEntry& e : *all) out.push_back(IDMappingEntry{std::move(e.id), e.internal_id});
    return out;
  }
  std::vector<std::string_view> wanted(ids.begin(), ids.end());
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  // Both lists ascend by public ID: one merge walk.
  out.reserve(wanted.size());
  auto it = all->begin();
  for (std::string_view id : wanted) {
    it = std::lower_bound(it, all->end(), id, [](const IDResolverEntry& e, std::string_view v) { return e.id < v; });
    if (it == all->end() || it->id != id) return ErrMappingIDsMissing;
    out.push_back(IDMappingEntry{it->id, it->internal_id});
  }
  return out;
}

Error LocalTransfer::ImportIDMappings(const std::vector<IDMappingEntry>& entries) {
  if (entries.empty()) return {};
  if (!p_.resolver.resolver().Capabilities().Has(ResolverCapability::kMerge)) return ErrMappingImportUnsupported;
  std::lock_guard lock(p_.core.write_mu);
  return p_.resolver.resolver().MergeIDMappings(entries);
}

Error LocalTransfer::PersistVectorsForPrebuiltANN(const std::vector<index::Vector>& vectors) {
  if (vectors.empty()) return ErrInvalidValues;
  std::lock_guard lock(p_.core.write_mu);
  if (p_.ann.Current()->Stats().nodes != 0) return ErrStagingNotEmpty;
  std::vector<std::string> ids;
  ids.reserve(vectors.size());
  for (const index::Vector& v : vectors) ids.push_back(v.id);
  if (auto mapped = ExportIDMappings(ids); !mapped.ok()) {
    return Wrap(mapped.error(), "prebuilt ANN vector staging requires imported ID mappings");
  }

  // The vectors go through the write path as an ingest does, without the
  // main ANN index: a failure before the log puts back what the store
  // held before under the same IDs, and metadata is set and logged after
  // the vectors' own lines, as ingest sets it.
  WriteBatch batch(vectors);
  batch.SetPrebuiltStaging();
  std::vector<Metadata> metadata;
  if (std::any_of(vectors.begin(), vectors.end(), [](const index::Vector& v) { return !v.metadata.empty(); })) {
    metadata.reserve(vectors.size());
    for (const index::Vector& v : vectors) metadata.push_back(v.metadata);
    batch.SetMetadata(metadata, true);
  }
  if (Error err = p_.writes.PrepareBatch(batch); !err.ok()) return err;
  if (Error err = p_.writes.IngestLocked(batch); !err.ok()) return err;
  p_.writes.MaybeSnapshot();
  return {};
}

Result<std::shared_ptr<ann::ApproximateIndex>> LocalTransfer::EmptyPublicationIndexLocked() const {
  std::shared_ptr<ann::ApproximateIndex> idx = p_.ann.Current();
  if (!idx->Capabilities().Has(ann::AnnCapability::kPrebuiltPublish)) return ErrPublicationNotSegmented;
  if (idx->Stats().nodes != 0) return ErrPublicationNotEmpty;
  return idx;
}

Error LocalTransfer::CheckPrebuiltIDsLocked(std::span<const int64_t> internal_ids) const {
  std::vector<std::string> names(internal_ids.size());
  for (size_t i = 0; i < internal_ids.size(); i++) {
    auto public_id = p_.resolver.Lookup(internal_ids[i]);
    if (!public_id.ok()) return public_id.error();
    if (!public_id->has_value()) {
      return WrapText(ErrPrebuiltUnmappedID,
                      fmt::format("{} {}", ErrPrebuiltUnmappedID.message(), internal_ids[i]));
    }
    names[i] = std::move(**public_id);
  }
  auto missing = [](const std::string& id, const Error& why) {
    return WrapText(why, fmt::format("prebuilt ANN snapshot references missing vector \"{}\": {}", id, why.message()),
                    ErrorCode::kFailedPrecondition);
  };
  if (!p_.store.store().Capabilities().Has(StoreCapability::kRangeIDs)) {
    for (const std::string& id : names) {
      if (auto stored = p_.store.store().GetVector(id); !stored.ok()) return missing(id, stored.error());
    }
    return {};
  }
  // Presence from one walk of the stored IDs, merged with the wanted ones
  // in byte order: reading every vector only to learn that it is there
  // cost as much as the rest of the load.
  std::vector<uint32_t> order(names.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return names[a] < names[b]; });
  std::vector<bool> found(names.size());
  size_t at = 0;
  if (Error err = p_.store.store().RangeVectorIDs([&](std::string_view id) {
        while (at < order.size() && names[order[at]] < id) at++;
        while (at < order.size() && names[order[at]] == id) found[order[at++]] = true;
        return at < order.size();
      });
      !err.ok()) {
    return err;
  }
  // The first missing one in internal-ID order, as a check by reads names it.
  for (size_t i = 0; i < names.size(); i++) {
    if (!found[i]) return missing(names[i], index::ErrVectorNotFound);
  }
  return {};
}

Error LocalTransfer::PublishDecodedLocked(ann::ApproximateIndex& idx, std::shared_ptr<ann::GraphIndex> segment) {
  std::vector<int64_t> ids = segment->NodeIDs();
  std::sort(ids.begin(), ids.end());
  Error err = CheckPrebuiltIDsLocked(ids);
  if (err.ok()) err = idx.PublishPrebuiltSegment(segment);
  if (!err.ok()) {
    (void)segment->Close();  // releases a file mapping now
    return err;
  }
  // The checkpoint is due and the snapshot policy runs.
  p_.ann.MarkCheckpointDirty();
  p_.writes.MaybeSnapshot();
  return {};
}

Error LocalTransfer::PublishPrebuiltANNSnapshot(std::vector<uint8_t> snapshot) {
  std::lock_guard lock(p_.core.write_mu);
  auto idx = EmptyPublicationIndexLocked();
  if (!idx.ok()) return idx.error();
  // Decoded once: the checks and the publication see the same segment.
  auto decoded = ann::DecodePrebuiltSnapshot(std::move(snapshot));
  if (!decoded.ok()) return decoded.error();
  if (Error err = ann::CheckPrebuiltValuesFinite(**decoded); !err.ok()) {
    (void)(*decoded)->Close();
    return err;
  }
  return PublishDecodedLocked(**idx, std::move(decoded).value());
}

Error LocalTransfer::PublishPrebuiltANNSnapshotFile(const std::string& path, const ann::SegmentManifest& manifest) {
  std::lock_guard lock(p_.core.write_mu);
  auto idx = EmptyPublicationIndexLocked();
  if (!idx.ok()) return idx.error();
  // Verified and decoded once, for the checks and the publication alike.
  auto opened = ann::OpenPrebuiltSnapshotFile(path, manifest);
  if (!opened.ok()) return Wrap(opened.error(), "validate prebuilt ANN snapshot file");
  return PublishDecodedLocked(**idx, std::move(opened).value());
}

}  // namespace brindlow::core
