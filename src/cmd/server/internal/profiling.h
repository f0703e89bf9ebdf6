// The diagnostic listener beside the server: plain text pages about the
// process (threads, memory, CPU time, command line) under "/debug/pprof/",
// on the address in VECTOR_DB_PPROF_ADDR. It never touches the vector
// service and has no authentication, so a non-loopback address is warned
// about.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brindlow::cmd {

// The listener's address as VECTOR_DB_PPROF_ADDR gives it, checked before
// anything starts: blank (no listener), or "host:port", ":port" or
// "[v6]:port" with a port from 1 to 65535. Anything else is an error naming
// the variable and the value; an address that is busy or does not resolve
// is found only when the listener binds.
Error CheckProfilingAddr(std::string_view addr);

// Starts the listener when addr (trimmed) is not blank; it closes when stop
// fires or when the returned operation is called (a second call is
// harmless). A listener that cannot bind logs "pprof server stopped: %v"
// and nothing else happens.
std::function<void()> StartOptionalProfilingServer(std::stop_token stop, std::string_view addr,
                                                   const std::function<void(std::string_view)>& log);

// True when the listen address names only loopback interfaces.
bool IsLoopbackListenAddr(std::string_view addr);

}  // namespace brindlow::cmd
