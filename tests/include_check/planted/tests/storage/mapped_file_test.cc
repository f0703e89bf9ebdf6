// A module's tests may include its internal headers.
#include "core/storage/internal/mapped_file.h"
