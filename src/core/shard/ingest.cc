// Writes: routed adds and deletes, the batch add with its compensation, and
// the two streams.
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/shard/sharded_service.h"
#include "index/vector_index.h"

namespace brindlow::core {
namespace {

using Metadata = std::map<std::string, std::string>;

// One shard's part of a batch, and what the shard held of its IDs before.
struct ShardPart {
  std::vector<index::Vector> plain;
  std::vector<index::Vector> with_metadata;
  // The version each ID had before the call; absent for an ID the call
  // creates.
  std::map<std::string, std::optional<index::Vector>, std::less<>> before;
  // The shard took some of the part: all of it, or the plain vectors before
  // its metadata call failed.
  bool touched = false;
};

// Notes in part.before what the shard holds of each ID of the part, values
// and metadata, so that compensation can put it back.
Error ReadPreviousVersions(VectorService& shard, ShardPart& part) {
  std::vector<std::string> found;
  for (const auto* list : {&part.plain, &part.with_metadata}) {
    for (const index::Vector& v : *list) {
      if (part.before.count(v.id)) continue;
      Result<index::Vector> held = shard.GetVector(v.id);
      if (!held.ok()) {
        if (!held.error().Is(index::ErrVectorNotFound)) return held.error();
        part.before.emplace(v.id, std::nullopt);
        continue;
      }
      held->id = v.id;
      part.before.emplace(v.id, std::move(*held));
      found.push_back(v.id);
    }
  }
  if (found.empty()) return {};
  const ServiceCapabilities caps = shard.Capabilities();
  if (caps.Has(ServiceCapability::kMetadataBatchRead)) {
    Result<std::map<std::string, Metadata>> md = shard.VectorMetadataBatch(found);
    if (!md.ok()) return md.error();
    for (auto& [id, pairs] : *md) {
      auto it = part.before.find(id);
      if (it != part.before.end() && it->second) it->second->metadata = std::move(pairs);
    }
  } else if (caps.Has(ServiceCapability::kMetadataRead)) {
    for (const std::string& id : found) {
      Result<Metadata> md = shard.VectorMetadata(id);
      if (!md.ok()) return md.error();
      part.before[id]->metadata = std::move(*md);
    }
  }
  return {};
}

Error AddPart(VectorService& shard, ShardPart& part) {
  if (!part.plain.empty()) {
    if (Error err = shard.AddVectors(part.plain); !err.ok()) return err;
    part.touched = true;
  }
  if (part.with_metadata.empty()) return {};
  const ServiceCapabilities caps = shard.Capabilities();
  if (caps.Has(ServiceCapability::kBatchMetadataIngest)) {
    std::vector<index::Vector> vectors;
    std::vector<Metadata> metadata;
    vectors.reserve(part.with_metadata.size());
    metadata.reserve(part.with_metadata.size());
    for (const index::Vector& v : part.with_metadata) {
      vectors.push_back(index::Vector{v.id, v.values, {}});
      metadata.push_back(v.metadata);
    }
    return shard.AddVectorsWithMetadata(vectors, metadata);
  }
  if (caps.Has(ServiceCapability::kMetadataIngest)) {
    for (const index::Vector& v : part.with_metadata) {
      if (Error err = shard.AddVectorWithMetadata(v.id, v.values, v.metadata); !err.ok()) return err;
    }
    return {};
  }
  return ErrShardMetadataUnsupported;
}

// Puts a shard that took its part back as it was: an ID the call created
// is deleted, one it replaced gets its earlier values and metadata again
// (deleted first, so no pair of the failed call stays). Best effort: the
// results are not the caller's error.
void Compensate(VectorService& shard, const ShardPart& part) {
  const bool metadata_ingest = shard.Capabilities().Has(ServiceCapability::kMetadataIngest);
  for (const auto& [id, before] : part.before) {
    (void)shard.DeleteVector(id);
    if (!before) continue;
    if (!before->metadata.empty() && metadata_ingest) {
      (void)shard.AddVectorWithMetadata(id, before->values, before->metadata);
    } else {
      (void)shard.AddVector(id, before->values);
    }
  }
}

}  // namespace

Error ShardedService::AddVector(const std::string& id, const std::vector<double>& values) {
  if (shards_.empty()) return ErrNoShardsConfigured;
  return shards_[ShardForID(id)].service->AddVector(id, values);
}

Error ShardedService::AddVectorWithMetadata(const std::string& id, const std::vector<double>& values,
                                            const std::map<std::string, std::string>& metadata) {
  if (shards_.empty()) return ErrNoShardsConfigured;
  VectorService& shard = *shards_[ShardForID(id)].service;
  if (shard.Capabilities().Has(ServiceCapability::kMetadataIngest)) {
    return shard.AddVectorWithMetadata(id, values, metadata);
  }
  // As the batch add: no metadata needs no capability, and metadata the
  // shard cannot keep is refused rather than dropped.
  if (metadata.empty()) return shard.AddVector(id, values);
  return ErrShardMetadataUnsupported;
}

Error ShardedService::AddVectors(const std::vector<index::Vector>& vectors) {
  if (vectors.empty()) return ErrInvalidValues;
  if (shards_.empty()) return ErrNoShardsConfigured;
  std::vector<ShardPart> parts(shards_.size());
  for (const index::Vector& v : vectors) {
    ShardPart& part = parts[ShardForID(v.id)];
    (v.metadata.empty() ? part.plain : part.with_metadata).push_back(v);
  }
  Error err = ParallelShards([&parts](size_t i, VectorService& shard) -> Error {
    ShardPart& part = parts[i];
    if (part.plain.empty() && part.with_metadata.empty()) return {};
    if (Error err = ReadPreviousVersions(shard, part); !err.ok()) return err;
    if (Error err = AddPart(shard, part); !err.ok()) return err;
    part.touched = true;
    return {};
  });
  if (err.ok()) return {};
  // A shard whose own call failed undid that call itself, but not a plain
  // part it took before: every shard that took anything is put back, so the
  // failed call leaves nothing.
  for (size_t i = 0; i < parts.size(); i++) {
    if (parts[i].touched) Compensate(*shards_[i].service, parts[i]);
  }
  return err;
}

Error ShardedService::AddVectorsWithMetadata(const std::vector<index::Vector>& vectors,
                                             const std::vector<std::map<std::string, std::string>>& metadata) {
  if (metadata.size() != vectors.size()) {
    return Error::New(ErrorCode::kInvalidArgument, fmt::format("metadata count {} does not match vector count {}",
                                                               metadata.size(), vectors.size()));
  }
  std::vector<index::Vector> paired = vectors;
  for (size_t i = 0; i < paired.size(); i++) paired[i].metadata = metadata[i];
  return AddVectors(paired);
}

Error ShardedService::AddVectorsStream(const VectorBatchSource& next) {
  if (!next) return ErrInvalidValues;
  for (;;) {
    Result<std::optional<std::vector<index::Vector>>> batch = next();
    if (!batch.ok()) return batch.error();
    if (!batch->has_value()) return {};
    if ((*batch)->empty()) continue;
    if (Error err = AddVectors(**batch); !err.ok()) return err;
  }
}

Error ShardedService::AddVectorsStream32(const VectorBatch32Source& next) {
  if (!next) return ErrInvalidValues;
  for (;;) {
    Result<std::optional<std::vector<VectorBatch32>>> batch = next();
    if (!batch.ok()) return batch.error();
    if (!batch->has_value()) return {};
    if ((*batch)->empty()) continue;
    if (shards_.empty()) return ErrNoShardsConfigured;
    std::vector<std::vector<VectorBatch32>> groups(shards_.size());
    for (VectorBatch32& v : **batch) groups[ShardForID(v.id)].push_back(std::move(v));
    // No compensation: the groups other shards took stay.
    Error err = ParallelShards([&groups](size_t i, VectorService& shard) -> Error {
      if (groups[i].empty()) return {};
      if (!shard.Capabilities().Has(ServiceCapability::kFloat32Batch)) return ErrShardFloat32Unsupported;
      return shard.AddVectors32(groups[i]);
    });
    if (!err.ok()) return err;
  }
}

Error ShardedService::DeleteVector(const std::string& id) {
  if (shards_.empty()) return index::ErrVectorNotFound;
  return shards_[ShardForID(id)].service->DeleteVector(id);
}

}  // namespace brindlow::core
