// graph -> core, through the internal heap: allowed.
#pragma once

#include "index/ann/internal/heap.h"
