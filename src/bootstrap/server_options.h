// The mapping from the loaded configuration to the server's options.
#pragma once

#include "config/config.h"
#include "front/server_options.h"

namespace brindlow::bootstrap {

// Fills every field from its setting, through a table of the settings'
// rows and the fields they land in (checked when it compiles: each setting
// fills one field its kind fits, and none is left out but those of the
// admin console's Kubernetes controller and of metering). The durations
// are parsed (a text that is blank or does not parse gives the setting's
// default) and the store kind resolved. A rate limit of exactly 0 sets
// disable_rate_limit. The hooks stay empty. Never fails; defaults for unset
// values are ApplyDefaults' work, not this mapping's.
front::ServerOptions ServerOptions(const config::Config& cfg);

}  // namespace brindlow::bootstrap
