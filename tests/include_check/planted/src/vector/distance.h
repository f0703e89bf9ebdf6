// A public header may not include an internal header, even its own module's.
#pragma once

#include "base/strings.h"
#include "vector/internal/kernels.h"
