// The start-up trace: with VECTOR_DB_STARTUP_TRACE=true, each phase of a
// start (opening the store, loading saved indexes, the restore) prints its
// duration to standard error, so a slow start can be taken apart.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brindlow::core {

// A duration in short form: "0s" for zero; below a second one unit (ns, µs,
// ms) with an exact fraction, trailing zeros dropped ("1.5µs", "12.3ms");
// from a second on hours, minutes and seconds, the leading zero ones left
// out ("2.5s", "1m2.5s", "1h0m0s"). A negative duration starts with "-".
std::string FormatGoDuration(std::chrono::nanoseconds d);

// Writes "brindlow startup phase=<phase> duration=<elapsed>" to standard
// error when VECTOR_DB_STARTUP_TRACE, trimmed, is "true" in any letter case;
// the variable is read at every call.
void StartupTrace(std::string_view phase, std::chrono::steady_clock::time_point started);

}  // namespace brindlow::core
