// WALReplicator: the outside component that receives the write-ahead log.
#pragma once

#include <string_view>

#include "base/error.h"

namespace brindlow::core {

// Receives each non-empty batch of log lines as the exact bytes the local log
// will get, once per batch and before the local append; an error aborts the
// append. What it does with them (send them to peers, keep them) is its own
// business: no implementation is part of this program.
class WALReplicator {
 public:
  virtual ~WALReplicator() = default;
  virtual Error ReplicateWAL(std::string_view bytes) = 0;
};

}  // namespace brindlow::core
