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

Result<ANNMigrationConfig> LocalTransfer::PrebuiltANNMigrationConfig() {
  return ANNMigrationConfig{(std::filesystem::path(settings_.vector_path) / "outgoing-ann").string(),
                            settings_.ann_options};
}

Result<ann::Options> LocalTransfer::ANNProfile() { return settings_.ann_options; }

}  // namespace brindlow::core
