/*
 * Turns a service Error into the gRPC status a call answers: the error's code picks a gRPC code
 * through one switch, and the error's message goes along unless it is OK.
 */
#include "api/grpc/status.h"

namespace brindlow::api {

GRPCCode GRPCCodeFromError(const Error& err) {
  switch (err.code()) {
    case ErrorCode::kOk:
      return GRPCCode::kOk;
    case ErrorCode::kInvalidArgument:
      return GRPCCode::kInvalidArgument;
    case ErrorCode::kNotFound:
      return GRPCCode::kNotFound;
    case ErrorCode::kAlreadyExists:
      return GRPCCode::kAlreadyExists;
    case ErrorCode::kUnimplemented:
      return GRPCCode::kUnimplemented;
    case ErrorCode::kUnavailable:
      return GRPCCode::kUnavailable;
    case ErrorCode::kResourceExhausted:
      return GRPCCode::kResourceExhausted;
    // These cases, and any code value the switch does not list, leave it for the Internal below.
    case ErrorCode::kFailedPrecondition:
    case ErrorCode::kCanceled:
    case ErrorCode::kDataLoss:
    case ErrorCode::kIOError:
    case ErrorCode::kInternal:
      break;
  }
  return GRPCCode::kInternal;
}

GRPCStatus GRPCStatusFromError(const Error& err) {
  if (err.ok()) return GRPCStatus();
  return GRPCStatus(GRPCCodeFromError(err), err.message());
}

}  // namespace brindlow::api
