// The gRPC status of a vector service error: one switch on the error's code,
// beside the HTTP one (api::StatusFromServiceError), so both front ends
// answer an error of the same kind alike.
#pragma once

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace brindlow::api {

// Invalid argument, not found, already exists, unimplemented and
// unavailable keep their kind; every other code is Internal.
grpc::StatusCode GRPCCodeFromError(const Error& err);
// OK for success; otherwise the code above with the error's whole text.
grpc::Status GRPCStatusFromError(const Error& err);

}  // namespace brindlow::api
