// node may include storage, not its internals: planted.
#include "core/storage/internal/mapped_file.h"
// node sits below both front ends: a front end's header is planted.
#include "api/server.h"
