#include "base/memory_release.h"

#include <malloc.h>

namespace brindlow {

void ReleaseFreedMemory() { malloc_trim(0); }

}  // namespace brindlow
