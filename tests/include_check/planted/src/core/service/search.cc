// The service may include the store's public headers, not its internal
// ones, not even by a relative path: planted.
#include "core/storage/vector_store.h"
#include "../storage/internal/mapped_file.h"
