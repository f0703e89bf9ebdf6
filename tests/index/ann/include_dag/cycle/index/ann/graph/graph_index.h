// A graph header that reaches back into the codecs: the edge that closes
// the cycle.
#pragma once

#include "index/ann/ann_types.h"
#include "index/ann/format/snapshot.h"
