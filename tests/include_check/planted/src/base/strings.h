// base includes nothing of the tree: planted, an arrow out of base.
#pragma once

#include "vector/distance.h"
