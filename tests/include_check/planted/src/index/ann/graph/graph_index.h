// graph -> core, through the internal heap: allowed, a leak the list knows.
#pragma once

#include "index/ann/internal/heap.h"
