// api includes its own internal header; the transport's internal one and
// a store header are planted.
#include "api/internal/answers.h"
#include "api/http/internal/worker_pool.h"
#include "core/storage/vector_store.h"
