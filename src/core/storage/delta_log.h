// DeltaLog: the append-only log of vector changes that a store may keep
// beside its data, through which resharding and the transfer service follow
// a shard's changes after a known point.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "absl/functional/function_ref.h"
#include "base/error.h"

namespace brindlow::core {

// One change, stamped with the log offset the log assigned (from 1).
struct DeltaRecord {
  uint64_t offset = 0;
  std::string vector_id;
  bool deleted = false;
  std::vector<float> values;  // the upserted values; empty for a delete
};

// Receives one record; an error ends the replay and is returned as it is.
using DeltaVisitor = absl::FunctionRef<Error(const DeltaRecord&)>;

class DeltaLog {
 public:
  virtual ~DeltaLog() = default;

  // Every record with an offset above offset, in log order, each (offset,
  // ID) pair once: the records the log held when the replay began. The
  // callbacks run without the log's lock, so appends go on meanwhile.
  virtual Error ReplaySince(uint64_t offset, DeltaVisitor fn) const = 0;
  // The offset of the last record; 0 when the log is empty.
  virtual uint64_t CurrentOffset() const = 0;
};

}  // namespace brindlow::core
