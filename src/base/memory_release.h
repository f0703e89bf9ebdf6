// Handing memory back to the operating system.
#pragma once

namespace brindlow {

// Returns the allocator's free memory to the system at once (malloc_trim),
// so a long copy that frees large buffers after each step keeps its
// resident size at one step's worth instead of the allocator's high mark.
void ReleaseFreedMemory();

}  // namespace brindlow
