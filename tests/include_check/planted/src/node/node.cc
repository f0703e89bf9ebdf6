// node may include storage, not its internals: planted.
#include "core/storage/internal/mapped_file.h"
