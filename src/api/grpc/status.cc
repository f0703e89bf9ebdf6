#include "api/grpc/status.h"

namespace brindlow::api {

grpc::StatusCode GRPCCodeFromError(const Error& err) {
  switch (err.code()) {
    case ErrorCode::kOk:
      return grpc::StatusCode::OK;
    case ErrorCode::kInvalidArgument:
      return grpc::StatusCode::INVALID_ARGUMENT;
    case ErrorCode::kNotFound:
      return grpc::StatusCode::NOT_FOUND;
    case ErrorCode::kAlreadyExists:
      return grpc::StatusCode::ALREADY_EXISTS;
    case ErrorCode::kUnimplemented:
      return grpc::StatusCode::UNIMPLEMENTED;
    case ErrorCode::kUnavailable:
      return grpc::StatusCode::UNAVAILABLE;
    case ErrorCode::kResourceExhausted:
      return grpc::StatusCode::RESOURCE_EXHAUSTED;
    case ErrorCode::kFailedPrecondition:
    case ErrorCode::kCanceled:
    case ErrorCode::kDataLoss:
    case ErrorCode::kIOError:
    case ErrorCode::kInternal:
      break;
  }
  return grpc::StatusCode::INTERNAL;
}

grpc::Status GRPCStatusFromError(const Error& err) {
  if (err.ok()) return grpc::Status::OK;
  return grpc::Status(GRPCCodeFromError(err), err.message());
}

}  // namespace brindlow::api
