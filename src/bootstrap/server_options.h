// The mapping from the loaded configuration to the server's options.
#pragma once

#include "config/config.h"
#include "front/server_options.h"

namespace brindlow::bootstrap {

// Copies every setting field by field, parses the five duration texts (a
// text that is blank or does not parse gives the setting's default) and
// resolves the store kind. A rate limit of exactly 0 sets
// disable_rate_limit. The hooks stay empty. Never fails; defaults for unset
// values are ApplyDefaults' work, not this mapping's.
front::ServerOptions ServerOptions(const config::Config& cfg);

}  // namespace brindlow::bootstrap
