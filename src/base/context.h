// Context: the cancellation a caller hands to work that may outlive its
// interest, such as a request whose client can go away. It is a stop token:
// the work checks or waits on it and gives up with ErrCanceled.
#pragma once

#include <stop_token>

#include "base/error.h"

namespace brindlow {

using Context = std::stop_token;

// The work was given up because its context was cancelled.
inline const Error ErrCanceled = Error::New(ErrorCode::kCanceled, "context canceled");

}  // namespace brindlow
