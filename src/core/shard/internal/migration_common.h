// What the copies of a migration between shard layouts share
// (migration.cc, migration_paged.cc, migration_native.cc).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "core/service/vector_service.h"
#include "core/vector_batch.h"
#include "index/vector.h"

namespace brindlow::core::migration_internal {

// BRINDLOW_RESHARD_CHECKPOINT_DIR as it is; empty when unset.
std::string CheckpointDir();

// The vectors of a write that may repeat one an interrupted run made: an ID
// the shard holds with the same contents (values and metadata, by checksum)
// is dropped; one it holds otherwise is deleted from the shard so the write
// that follows replaces it. A read or delete that fails is the error.
Result<std::vector<index::Vector>> DropHeldCopies(VectorService& shard, std::vector<index::Vector> vectors);
// The same for a float32 batch (the source vectors carry no metadata).
Result<std::vector<VectorBatch32>> DropHeldCopies32(VectorService& shard, std::vector<VectorBatch32> vectors);

}  // namespace brindlow::core::migration_internal
