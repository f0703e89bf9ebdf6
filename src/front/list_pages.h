// The pages of a vector listing, the same in both front ends: the cursor
// (the last ID of a page in URL-safe base64 without padding) and the
// largest page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace brindlow::front {

// The list cursor could not be decoded.
inline const Error ErrInvalidCursor = Error::New(ErrorCode::kInvalidArgument, "illegal base64 data");

// Base64 URL-safe text of the ID without padding; "" for "".
std::string EncodeListVectorsCursor(std::string_view id);
// Decodes without padding, then with it; ErrInvalidCursor on failure.
Result<std::string> DecodeListVectorsCursor(std::string_view cursor);

// The largest listing page for a dimension: about 3 MiB of full vectors at
// 8 bytes a value (gRPC's doubles; as JSON about 2.5 times that), between 1
// and 10000.
int64_t ListVectorsLimitForDim(int64_t max_vector_dim);

}  // namespace brindlow::front
