// Another module's tests may not: planted.
#include "core/storage/internal/mapped_file.h"
