// ivf -> graph is no edge of the ann folders: planted.
#pragma once

#include "index/ann/graph/graph_index.h"
