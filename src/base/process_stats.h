// Figures of the running process for operators: memory from the allocator
// and the kernel, and the number of threads.
#pragma once

#include <cstdint>
#include <string_view>

namespace brindlow {

struct ProcessMemory {
  uint64_t heap_bytes = 0;   // the allocator's heap, free chunks inside it included
  uint64_t alloc_bytes = 0;  // bytes of live allocations
  uint64_t sys_bytes = 0;    // resident memory obtained from the system
};

// Heap figures from glibc's mallinfo2 (all arenas, mapped chunks
// included); sys_bytes is VmRSS of /proc/self/status. A figure that cannot
// be read is 0.
ProcessMemory ReadProcessMemory();

// The process's thread count ("Threads:" of /proc/self/status); 0 when it
// cannot be read.
int64_t ProcessThreadCount();

// The value of a "Name:\tvalue unit" line of a /proc status text, in the
// line's own unit ("kB" lines multiplied out to bytes); false when absent.
bool ProcStatusValue(std::string_view status, std::string_view name, uint64_t* out);

}  // namespace brindlow
