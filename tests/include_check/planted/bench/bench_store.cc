// The benchmarks time internals.
#include "core/storage/internal/mapped_file.h"
