// core::ShardTransfer: what a shard offers for moving data between shard
// layouts, a role of its own beside VectorService (which hands it out
// through Transfer()). Every operation is optional and declared here; an
// implementation derives from ShardTransferBase and lists what it offers.
#pragma once

#include <cstdint>

#include "base/capabilities.h"

namespace brindlow::core {

enum class ShardTransferCapability : uint8_t {
  kDestinationBuilds,  // DestinationPrebuiltBuilds
  kMigrationPageLimit,  // MigrationPageLimit
  // VectorService::VectorCount counts exactly the vectors this shard owns
  // (no strays), so a migration may sum counts instead of paging IDs. No
  // operation of its own.
  kAuthoritativeCount,
};
using ShardTransferCapabilities = CapabilitySet<ShardTransferCapability>;

class ShardTransfer {
 public:
  virtual ~ShardTransfer() = default;

  virtual ShardTransferCapabilities Capabilities() const = 0;

  // kDestinationBuilds: how many prebuilt segments the shard built on its
  // own side from records it was sent.
  virtual uint64_t DestinationPrebuiltBuilds() = 0;

  // kMigrationPageLimit: the most entries the shard answers in one listing
  // page; 0 or less sets no limit.
  virtual int64_t MigrationPageLimit() = 0;
};

// Offers nothing; every operation answers its neutral value.
class ShardTransferBase : public ShardTransfer {
 public:
  ShardTransferCapabilities Capabilities() const override { return {}; }
  uint64_t DestinationPrebuiltBuilds() override { return 0; }
  int64_t MigrationPageLimit() override { return 0; }
};

}  // namespace brindlow::core
