// End-of-data and file-state error values shared by every binary reader and
// writer (the index snapshots and the storage records alike). Callers compare
// them by identity.
#pragma once

#include "base/error.h"

namespace brindlow {

// End of data where a field begins.
inline const Error ErrEOF = Error::New(ErrorCode::kDataLoss, "EOF");
// End of data inside a field.
inline const Error ErrUnexpectedEOF = Error::New(ErrorCode::kDataLoss, "unexpected EOF");
// A destination that accepted fewer bytes than given, without an error.
inline const Error ErrShortWrite = Error::New(ErrorCode::kIOError, "short write");
// A caller's buffer smaller than what it is asked to hold.
inline const Error ErrShortBuffer = Error::New(ErrorCode::kInvalidArgument, "short buffer");
// An operation on a file (or a file-backed object) after it was closed.
inline const Error ErrFileClosed = Error::New(ErrorCode::kUnavailable, "file already closed");

}  // namespace brindlow
