// API-key authentication of gRPC calls. A C++ interceptor cannot refuse a
// call, so every method of every service calls Server::AuthorizeGRPC first,
// before it reads a request stream; these are its parts.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>
#include <grpcpp/support/string_ref.h>

namespace brindlow::api {

using GRPCMetadata = std::multimap<grpc::string_ref, grpc::string_ref>;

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
grpc::Status AuthorizeGRPCCall(bool required, std::string_view current_key, const GRPCMetadata* metadata,
                               std::string_view method);

}  // namespace brindlow::api
