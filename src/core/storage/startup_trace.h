// The start-up trace: with VECTOR_DB_STARTUP_TRACE=true, each phase of a
// start (opening the store, loading saved indexes, the restore) prints its
// duration to standard error, so a slow start can be taken apart.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brindlow::core {

// A duration as Go prints it: "0s", "1.5µs", "12.3ms", "1m2.5s".
std::string FormatGoDuration(std::chrono::nanoseconds d);

// Writes "brindlow startup phase=<phase> duration=<elapsed>" to standard
// error when VECTOR_DB_STARTUP_TRACE, trimmed, is "true" in any letter case;
// the variable is read at every call.
void StartupTrace(std::string_view phase, std::chrono::steady_clock::time_point started);

}  // namespace brindlow::core
