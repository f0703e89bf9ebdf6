// gRPC statuses as this server answers them: the codes of the protocol,
// and the status of a vector service error: one switch on the error's
// code, beside the HTTP one (api::StatusFromServiceError), so both front
// ends answer an error of the same kind alike.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace brindlow::api {

// The status codes of the gRPC protocol, by their numbers on the wire.
enum class GRPCCode : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// A call's outcome: a code and, unless OK, a message for the client.
class GRPCStatus {
 public:
  GRPCStatus() = default;  // OK
  GRPCStatus(GRPCCode code, std::string message) : code_(code), message_(std::move(message)) {}

  bool ok() const { return code_ == GRPCCode::kOk; }
  GRPCCode code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  GRPCCode code_ = GRPCCode::kOk;
  std::string message_;
};

// Invalid argument, not found, already exists, unimplemented and
// unavailable keep their kind; every other code is Internal.
GRPCCode GRPCCodeFromError(const Error& err);
// OK for success; otherwise the code above with the error's whole text.
GRPCStatus GRPCStatusFromError(const Error& err);

}  // namespace brindlow::api
