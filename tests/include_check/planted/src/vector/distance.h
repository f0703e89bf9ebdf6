// A public header may include its own module's internal one.
#pragma once

#include "base/strings.h"
#include "vector/internal/kernels.h"
