// Handing memory back to the operating system.
#pragma once

namespace brindlow {

// Returns the allocator's free memory to the system at once (malloc_trim),
// so a long copy that frees large buffers after each step keeps its
// resident size at one step's worth instead of the allocator's high mark.
void ReleaseFreedMemory();

// Has the allocator hand blocks of 1 MiB and more back to the system as
// soon as they are freed, and trim a thread's heap once more than 2 MiB lies
// free at its top. By default both marks rise as large blocks come and go,
// and the free space at the top of each thread's heap, which
// ReleaseFreedMemory cannot reach, stays resident: a burst of large answers
// built on many threads would keep tens of MiB per thread. Process-wide;
// calling it again changes nothing.
void ReturnLargeBlocksPromptly();

}  // namespace brindlow
