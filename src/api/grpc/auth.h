// API-key authentication of gRPC calls: every method of every service is
// authorized before its request is read.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "api/grpc/status.h"

namespace brindlow::api {

// A call's metadata: its header fields, names in lower case as HTTP/2
// sends them.
using GRPCMetadata = std::multimap<std::string_view, std::string_view>;

// The one method a client may call without a key.
inline constexpr std::string_view kGRPCHealthMethod = "/brindlow.VectorService/Health";

// The key a call presents: the first "x-api-key" value, trimmed, even when
// blank (then "authorization" is not read); else the credentials of the
// first "authorization" value when it starts with "bearer " in any case;
// else "". Metadata keys match in any case.
std::string GRPCAuthKeyFromMetadata(const GRPCMetadata& metadata);

// required: authentication is on, and on for gRPC. Then every method but
// Health needs metadata (else Unauthenticated "missing credentials") whose
// key validates against current_key (else Unauthenticated "unauthorized");
// a blank current key validates nothing, so it refuses every such call.
GRPCStatus AuthorizeGRPCCall(bool required, std::string_view current_key, const GRPCMetadata* metadata,
                             std::string_view method);

}  // namespace brindlow::api
