// Counts heap allocations made through operator new in a benchmark program,
// so a search loop can show that it allocates nothing once warm. Linking
// alloc_counter.cc replaces the global operator new and delete.
#pragma once

#include <cstdint>

namespace brindlow::bench {

// Allocations so far in this process.
uint64_t AllocationCount();

}  // namespace brindlow::bench
