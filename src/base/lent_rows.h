// Lent rows: single-precision rows that their owner (the memory store)
// lends to a reader (the graph index) so that the reader keeps a pointer to
// them instead of a copy of its own.
//
// A lent row keeps its place and its values until the reader hands it back:
// the owner writes a changed vector into a fresh row and frees a deleted
// one only once every reader that borrowed the row has returned it. The
// same row may be lent more than once (an index being rebuilt beside the
// one in use); each loan is returned once.
#pragma once

#include <cstdint>
#include <span>

namespace brindlow {

struct LentRow {
  std::span<const float> values;  // the row itself
  uint64_t handle = 0;            // the owner's name for the loan, for ReturnRows
};

class RowLender {
 public:
  virtual ~RowLender() = default;

  // Hands back one loan of each row. Any thread may call it, holding any of
  // its own locks: it takes only a lock of its own that no other one nests
  // inside, and never waits for the owner's writers.
  virtual void ReturnRows(std::span<const uint64_t> handles) = 0;
};

}  // namespace brindlow
