// A codec header on the allowed edge format -> graph.
#pragma once

#include "index/ann/graph/graph_index.h"
