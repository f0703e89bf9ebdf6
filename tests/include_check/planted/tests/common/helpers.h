// The shared test helpers may include no internal header: planted.
#pragma once

#include "api/internal/answers.h"
