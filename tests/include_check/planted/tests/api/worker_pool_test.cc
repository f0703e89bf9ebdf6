// tests/api tests the transport too.
#include "api/http/internal/worker_pool.h"
