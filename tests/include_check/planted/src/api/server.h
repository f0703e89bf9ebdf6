// A header the known-leak list names, leaking another internal header
// than the one the list allows it.
#pragma once

#include "api/internal/answers.h"
