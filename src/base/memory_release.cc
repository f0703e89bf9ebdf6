/*
 * Thin wrappers that tune and trim glibc's process allocator through malloc_trim and mallopt.
 */
#include "base/memory_release.h"

#include <malloc.h>

namespace brindlow {

void ReleaseFreedMemory() { malloc_trim(0); }

void ReturnLargeBlocksPromptly() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 2 << 20);
}

}  // namespace brindlow
