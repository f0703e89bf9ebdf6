// The transfer role of a shard: its wiring to the parts, and the settings
// a receiver rebuilds with.
#include "core/service/transfer/internal/local_transfer.h"

#include <filesystem>

namespace brindlow::core {

LocalTransfer::LocalTransfer(TransferParts parts, LocalTransferOptions options)
    : p_(parts), settings_(parts.core.settings), options_(options) {
  // A delete after an export's cut keeps the pair the export may still
  // need (transfer/internal/kept_mappings.h).
  p_.resolver.SetRemovalObserver([keeper = keeper_](int64_t internal_id, std::string_view id) {
    keeper->BeforeRemove(internal_id, id);
  });
}

ShardTransferCapabilities LocalTransfer::Capabilities() const {
  const ShardTransferCapabilities caps = {
      ShardTransferCapability::kPrebuiltSource,      ShardTransferCapability::kStateExport,
      ShardTransferCapability::kMigrationConfig,     ShardTransferCapability::kPrebuiltDestination,
      ShardTransferCapability::kIncomingFiles,       ShardTransferCapability::kStagedIngest,
      ShardTransferCapability::kShardFacts};
  return p_.store.OffersRange32() ? caps.With(ShardTransferCapability::kStoreRange32) : caps;
}

Error LocalTransfer::RangeStoreVectors32From(uint64_t n, Vector32Visitor fn) { return p_.store.Range32From(n, fn); }

Error LocalTransfer::AddVectors32Staged(const std::vector<VectorBatch32>& vectors) {
  return p_.writes.IngestFloat32(vectors, true);
}

bool LocalTransfer::HoldsMetadata() { return p_.metadata.HasAny(); }

bool LocalTransfer::CutsSealedSegments() {
  return settings_.vector_store_kind == config::StoreKind::kSegment && !settings_.vector_path.empty();
}

Result<ANNMigrationConfig> LocalTransfer::PrebuiltANNMigrationConfig() {
  return ANNMigrationConfig{(std::filesystem::path(settings_.vector_path) / "outgoing-ann").string(),
                            settings_.ann_options};
}

Result<ann::Options> LocalTransfer::ANNProfile() { return settings_.ann_options; }

}  // namespace brindlow::core
