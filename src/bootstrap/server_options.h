// The mapping from the loaded configuration to the server's options.
#pragma once

#include "api/server_options.h"
#include "config/config.h"

namespace brindlow::bootstrap {

// Copies every setting field by field and parses the five duration texts
// (read and write timeout 10 s, heartbeat 1 s, election timeout 5 s, cache
// lifetime 15 min when a text is blank or does not parse). A rate limit of
// exactly 0 sets disable_rate_limit. The hooks stay empty. Never fails;
// defaults for unset values are ApplyDefaults' work, not this mapping's.
api::ServerOptions ServerOptions(const config::Config& cfg);

}  // namespace brindlow::bootstrap
