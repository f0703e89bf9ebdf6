// The bounded fan-out behind every multi-shard operation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/error.h"

namespace brindlow::core::shard_internal {

// Runs fn(i) once for every i below tasks, at most width calls at once (1
// when width <= 0), and returns when all have finished; no task is
// cancelled by another's failure. The caller runs tasks itself beside at
// most width - 1 threads started for this call alone, so a fan-out inside
// a task never waits for a thread its parent holds; a thread the system
// refuses leaves its tasks to the others. The errors are joined in the
// order the tasks failed.
Error RunTasks(size_t tasks, int64_t width, const std::function<Error(size_t)>& fn);

}  // namespace brindlow::core::shard_internal
